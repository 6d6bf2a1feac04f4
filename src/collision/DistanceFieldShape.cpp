#include "collision/DistanceFieldShape.h"

#include "collision/ShapeContact.h"
#include "fields/DistanceField.h"

#include <cfloat>
#include <cmath>

namespace Quor
{
void DistanceFieldShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                           const Vector4& position, const Vector4& /*velocity*/,
                                           const Quaternion& orientation, const Vector4& radii,
                                           int particleIndex, float /*dt*/, ColliderRefs& colliders,
                                           ContactList& contacts) const
{
    const DistanceField* field = distanceField.get();
    if (!field || field->GetDistanceFieldNodeCount() == 0)
        return;
    // The particle in the field's own units.
    Vector4 x = position;
    transform.InverseTransformPoint(x);
    x.w() = 0.0f;
    const Vector4 sample = field->Sample(x);
    const float d = sample.w();
    // The gradient is taken along the leaf's normalised coordinates; cells
    // are cubes, so its direction is the field's.
    Vector4 n(sample.x(), sample.y(), sample.z(), 0.0f);
    const float length = n.norm();
    n = length > FLT_MIN ? Vector4(n / length) : Vector4(0.0f, 1.0f, 0.0f, 0.0f);
    const Vector4 surface = x - n * d;
    const float smallestScale = transform.scale.head<3>().minCoeff();
    AppendShapeContact(collider, transform, surface.cwiseProduct(transform.scale), n, d * smallestScale,
                       orientation, radii, particleIndex, colliders, contacts);
}
} // namespace Quor
