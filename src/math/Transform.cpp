/*
 * Derives new transforms through the three-value constructor, which rebuilds both cached matrices
 * from the new rotation.
 */
#include "math/Transform.h"

namespace Quor
{
Transform Transform::Inverse() const
{
    // Unrotated, translation x = 4 with scale 2 gives -2, so 4 maps back to -2 + 4 / 2 = 0.
    const Vector4 inverseTranslation = inverseRotationMatrix * translation.cwiseQuotient(-scale);
    return Transform(inverseTranslation, scale.cwiseInverse(), rotation.conjugate());
}

Transform Transform::Interpolate(const Transform& other, float positionT, float scaleT, float rotationT) const
{
    // Eigen's slerp takes the shorter arc, whichever sign other's quaternion carries.
    return Transform(other.translation * positionT + translation * (1.0f - positionT),
                     other.scale * scaleT + scale * (1.0f - scaleT),
                     rotation.slerp(rotationT, other.rotation));
}
} // namespace Quor
