#include "collision/ColliderGrid.h"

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

// TEMPORARY: filled in with the grid itself.
void ColliderGrid::AddCollider(const std::shared_ptr<Collider>&, float) {}
void ColliderGrid::RemoveCollider(const std::shared_ptr<Collider>&) {}
void ColliderGrid::RemoveEmptyCellsLocked() {}
} // namespace Quor
