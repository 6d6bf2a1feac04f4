#pragma once
// Test support for scenes walled in by boxes: axis-aligned box colliders made,
// filed in the broadphase and torn down through the C interface the way a host
// does it.
#include "support/HostParticles.h"

#include <cstring>
#include <vector>

namespace QuorCoreTest
{
// The box colliders of one scene. Release them before the scene destroys its
// solver; the destructor releases whatever is left.
class StaticBoxes
{
public:
    StaticBoxes() = default;
    ~StaticBoxes() { Release(); }
    StaticBoxes(const StaticBoxes&) = delete;
    StaticBoxes& operator=(const StaticBoxes&) = delete;

    // A box of edges `size` centred at `centre`, unrotated and unscaled, filed
    // under its own box.
    void Add(const Vector4& centre, const Vector4& size)
    {
        QuorHandle* shape = CreateShape(QuorShapeBox);
        ShapeAdaptor sa;
        std::memset(&sa, 0, sizeof(sa));
        for (int k = 0; k < 3; ++k)
            sa.size[k] = size[k];
        UpdateShape(shape, &sa);
        QuorHandle* collider = CreateCollider();
        ColliderAdaptor ca;
        std::memset(&ca, 0, sizeof(ca));
        ca.rotation.w = 1.0f;
        for (int k = 0; k < 3; ++k)
        {
            ca.translation[k] = centre[k];
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = centre[k] - 0.5f * size[k];
            ca.boundsMax[k] = centre[k] + 0.5f * size[k];
        }
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        AddCollider(collider);
        m_shapes.push_back(shape);
        m_colliders.push_back(collider);
    }

    // Takes every box out of the broadphase and destroys it.
    void Release()
    {
        for (QuorHandle* collider : m_colliders)
        {
            RemoveCollider(collider);
            DestroyCollider(collider);
        }
        for (QuorHandle* shape : m_shapes)
            DestroyShape(shape);
        m_colliders.clear();
        m_shapes.clear();
    }

private:
    std::vector<QuorHandle*> m_shapes, m_colliders;
};
} // namespace QuorCoreTest
