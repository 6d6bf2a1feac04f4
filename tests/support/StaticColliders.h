#pragma once
// Test support for scenes with fixed colliders (box walls, a sphere): colliders
// made, filed in the broadphase and torn down through the C interface the way a
// host does it.
#include "support/HostParticles.h"

#include <cstring>
#include <vector>

namespace QuorCoreTest
{
// The fixed colliders of one scene. Release them before the scene destroys its
// solver; the destructor releases whatever is left.
class StaticColliders
{
public:
    StaticColliders() = default;
    ~StaticColliders() { Release(); }
    StaticColliders(const StaticColliders&) = delete;
    StaticColliders& operator=(const StaticColliders&) = delete;

    // A box of edges `size` centred at `centre`, unrotated and unscaled, filed
    // under its own box; its phase excludes the particles of group `phase`.
    void Add(const Vector4& centre, const Vector4& size, int32_t phase = 0)
    {
        Add(QuorShapeBox, centre, size, phase);
    }

    // A collider of a box (size: its edges) or a sphere (size: radius, 0, 0).
    void Add(int type, const Vector4& centre, const Vector4& size, int32_t phase)
    {
        QuorHandle* shape = CreateShape(type);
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
            const float half = type == QuorShapeBox ? 0.5f * size[k] : size.x();
            ca.translation[k] = centre[k];
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = centre[k] - half;
            ca.boundsMax[k] = centre[k] + half;
        }
        ca.phase = phase;
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        AddCollider(collider);
        m_shapes.push_back(shape);
        m_colliders.push_back(collider);
    }

    // The k-th collider added, for a test to give it a material or a body.
    QuorHandle* Collider(size_t k) const { return m_colliders.at(k); }

    // Takes every collider out of the broadphase and destroys it.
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
