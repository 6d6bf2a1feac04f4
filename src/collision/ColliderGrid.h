#pragma once
#include "collision/Collider.h"
#include "collision/HierarchicalGrid.h"
#include "core/ReadersWriterLock.h"

#include <memory>

namespace Quor
{
// The process-wide collider broadphase, shared by every solver (each keeps it
// alive). The host files colliders with AddCollider and takes them out with
// RemoveCollider; contact generation queries it with BoundsQuery.
//
// Solvers of one process may step on different threads while the host files
// colliders, so the grid carries a readers-writer lock: the functions that
// modify it take it exclusively, and a contact generation holds it shared
// (LockShared / UnlockShared, which need not be called on the same thread)
// across all its queries.
class ColliderGrid : public HierarchicalGrid<std::shared_ptr<Collider>>
{
public:
    // The live grid, or a new empty one when no holder is left.
    static std::shared_ptr<ColliderGrid> GetInstance();

    // Files `collider` under its bounds, swept by its rigidbody's velocity
    // over dt, padded by its material's stick distance and clamped to four
    // times its extent, at the level of the box's mean extent, in at most 10
    // cells per axis. Nothing for a null collider.
    void AddCollider(const std::shared_ptr<Collider>& collider, float dt);
    // Takes `collider` out of the cells it was filed in; emptied cells stay
    // until RemoveEmptyCells.
    void RemoveCollider(const std::shared_ptr<Collider>& collider);
    // The grid's RemoveEmptyCells under the exclusive lock.
    void RemoveEmptyCellsLocked();

    void LockShared() { m_lock.LockShared(); }
    void UnlockShared() { m_lock.UnlockShared(); }

private:
    ReadersWriterLock m_lock;
};
} // namespace Quor
