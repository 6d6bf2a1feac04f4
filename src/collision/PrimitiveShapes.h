#pragma once
// The three shapes given by a few numbers. Each turns one particle into exactly
// one contact, whatever the distance: contacts are speculative and the solve
// decides during the step whether a contact pushes.
//
// All three work in the collider's unscaled local frame. The transform's scale
// is folded into the shape's own dimensions (centre and box extents per axis;
// a sphere's radius by the smallest axis scale, a capsule's by the largest
// scale across its axis) so that the shape stays a sphere, a box or a capsule
// under any non-uniform scale, rather than becoming an ellipsoid whose closest
// point has no closed form.
#include "collision/Shape.h"
#include "math/MathTypes.h"

namespace Quor
{
class SphereShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeSphere; }
    // A particle at the exact centre is pushed out along the collider's local
    // +y: every direction is equally short there, and a fixed one keeps the
    // contact finite and the same from step to step.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // Centre; radius = size.x; is2D.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    Vector3 center = Vector3::Zero(); ///< in the collider's local frame, before scale
    float radius = 0.0f;              ///< scaled by the transform's smallest axis scale
    bool is2D = false;                ///< an outline in the local xy plane: particles are tested in z = 0
};

class BoxShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeBox; }
    // Inside, the face of least depth wins (x before y before z on ties; never
    // z for a 2D box); outside, the closest point is the particle clamped to
    // the box.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // Centre; size; is2D.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    Vector3 center = Vector3::Zero(); ///< in the collider's local frame, before scale
    Vector3 size = Vector3::Zero();   ///< full edge lengths, scaled per axis by the transform
    bool is2D = false;                ///< a rectangle in the local xy plane
};

class CapsuleShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeCapsule; }
    // A particle on the capsule's inner segment (its centre included) is
    // pushed out along a fixed axis across the capsule: the local +y, or +x
    // for a capsule along y. Both lie in the xy plane, so a 2D capsule keeps
    // its contacts in its plane.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // Centre; radius = size.x; height = size.y; direction = size.z truncated
    // toward zero; is2D.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    Vector3 center = Vector3::Zero(); ///< in the collider's local frame, before scale
    float radius = 0.0f;              ///< scaled by the larger of the two scales across the axis
    float height = 0.0f;              ///< end to end, caps included; scaled by the scale along the axis
    int32_t direction = 0;            ///< axis: 0 x, 1 y, 2 z
    bool is2D = false;                ///< an outline in the local xy plane
};
} // namespace Quor
