#pragma once
#include <memory>

namespace Quor
{
// The process-wide collider broadphase, kept alive by every solver. It files no
// colliders yet.
class ColliderGrid
{
public:
    static std::shared_ptr<ColliderGrid> GetInstance();
    void RemoveEmptyCells() {}
};
} // namespace Quor
