#pragma once
// A collider given by a signed distance field, shared with the host's field
// box (and with any other shape that uses the same field). The collider's
// transform places the field; a scale other than uniform stretches it, and
// distances are then measured with the smallest axis scale.
#include "collision/Shape.h"
#include "math/MathTypes.h"

#include <memory>

namespace Quor
{
class DistanceField;

class DistanceFieldShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeDistanceField; }
    // One contact whatever the distance, from the field's value and gradient
    // at the particle. None without a field, or from a field without nodes:
    // it has no surface, and its sample (the largest float, no gradient)
    // would give a contact without a direction. Where the gradient vanishes
    // (a point of symmetry deep inside or outside) the particle is pushed
    // along the field's local +y, a fixed direction that keeps the contact
    // finite and the same from step to step.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // The field comes from SetShapeDistanceField; the record carries nothing
    // for this shape.
    void FromAdaptor(const ShapeAdaptor&) override {}

    std::shared_ptr<DistanceField> distanceField;
};
} // namespace Quor
