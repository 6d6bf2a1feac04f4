#pragma once
#include "collision/CellIndex.h"
#include "collision/Shape.h"
#include "math/Bounds.h"
#include "math/MathTypes.h"
#include "math/Transform.h"
#include "quor/quor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Quor
{
class Rigidbody;
class CollisionMaterial;

// The host's solid object as particles see it: a shape at a world pose,
// world bounds for the broadphase, a contact thickness, and optionally a
// rigidbody that takes the reaction impulses and a material.
class alignas(16) Collider
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Pose, bounds, id, thickness, phase and trigger flag from the host's
    // record. Shape, rigidbody, material and broadphase filing are untouched.
    void FromAdaptor(const ColliderAdaptor& adaptor);
    // The shape's contacts with one particle; nothing without a shape.
    void GenerateContacts(const Transform& solverSpaceTransform, const Vector4& position,
                          const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                          int particleIndex, float dt, ColliderRefs& colliders, ContactList& contacts) const;

    int32_t id = 0;
    std::shared_ptr<Shape> shape;
    std::shared_ptr<Rigidbody> rigidbody;
    std::shared_ptr<CollisionMaterial> material;
    float thickness = 0.0f;
    // Particles whose group equals this get no contacts with the collider.
    int32_t phase = 0;
    // Contacts are reported but not solved.
    bool isTrigger = false;
    // World-space box from the host.
    Bounds bounds;
    // The box the broadphase last filed the collider under.
    Bounds gridBounds;
    // World pose of the shape.
    Transform transform;
    // Broadphase cells that hold the collider.
    std::vector<CellIndex> cells;
};
} // namespace Quor
