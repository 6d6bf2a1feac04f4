#include "collision/ColliderGrid.h"

#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"

#include <mutex>

namespace Quor
{
std::shared_ptr<ColliderGrid> ColliderGrid::GetInstance()
{
    // Serialised so that solvers created on two threads at once share one grid.
    static std::mutex mutex;
    static std::weak_ptr<ColliderGrid> instance;
    std::lock_guard<std::mutex> guard(mutex);
    std::shared_ptr<ColliderGrid> grid = instance.lock();
    if (!grid)
    {
        grid = std::make_shared<ColliderGrid>();
        instance = grid;
    }
    return grid;
}

namespace
{
// The exclusive hold of a modifying call, released however the call leaves
// (a new cell may fail to allocate).
class ExclusiveHold
{
public:
    explicit ExclusiveHold(ReadersWriterLock& lock) noexcept : m_lock(lock) { m_lock.Lock(); }
    ~ExclusiveHold() { m_lock.Unlock(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    ReadersWriterLock& m_lock;
};
} // namespace

void ColliderGrid::AddCollider(const std::shared_ptr<Collider>& collider, float dt)
{
    if (!collider)
        return;
    ExclusiveHold hold(m_lock);
    Collider& c = *collider;

    c.gridBounds = c.bounds;
    if (c.rigidbody)
    {
        // Another solver's step may be pushing impulses into the body right
        // now; its own lock keeps the read whole.
        Rigidbody& body = *c.rigidbody;
        body.lock.lock();
        const Vector4 velocity = body.velocity;
        body.lock.unlock();
        // Cover where the collider will be after dt as well as where it is.
        const Vector4 sweep = velocity * dt;
        c.gridBounds.Encapsulate(c.bounds.min + sweep);
        c.gridBounds.Encapsulate(c.bounds.max + sweep);
    }
    if (c.material)
    {
        // Adhesion reaches stickDistance beyond the surface.
        const Vector4 pad = Vector4::Constant(c.material->stickDistance);
        c.gridBounds.min -= pad;
        c.gridBounds.max += pad;
    }
    // A fast or very sticky small collider would otherwise be filed across
    // many cells at a coarse level.
    c.gridBounds.Clamp((c.bounds.max - c.bounds.min) * 4.0f);

    // Not taken out of the cells it was filed in before: moving a collider is
    // RemoveCollider, then AddCollider.
    c.cells.clear();
    const Vector4 extent = c.gridBounds.max - c.gridBounds.min;
    const int level = GridLevelForSize((extent.x() + extent.y() + extent.z()) * 0.33f, 0.5f);
    CellIndicesForBoundsAtLevel<false>(c.cells, c.gridBounds, level, 10);
    for (const CellIndex& index : c.cells)
        GetCell(index).items.push_back(collider);
}

void ColliderGrid::RemoveCollider(const std::shared_ptr<Collider>& collider)
{
    if (!collider)
        return;
    // Our own reference: the caller's may be one of the items about to go.
    const std::shared_ptr<Collider> removed = collider;
    ExclusiveHold hold(m_lock);
    for (const CellIndex& index : removed->cells)
        GetCell(index).Erase(removed);
}

void ColliderGrid::RemoveEmptyCellsLocked()
{
    ExclusiveHold hold(m_lock);
    RemoveEmptyCells();
}
} // namespace Quor
