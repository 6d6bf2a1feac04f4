#include "math/Bounds.h"

#include "math/Transform.h"

namespace Quor
{
void Bounds::TransformBy(const Transform& t)
{
    // Arvo's column method: each axis of the box contributes the smaller and the larger of its two
    // endpoints times the matching column of the scaled rotation, per output lane. Exact for the
    // box's eight corners, and cheaper than transforming them.
    Matrix4 m = t.rotationMatrix * t.scale.asDiagonal();
    Vector4 newMin = t.translation;
    Vector4 newMax = t.translation;
    for (int i = 0; i < 3; ++i)
    {
        const Vector4 column = m.col(i);
        const Vector4 a = column * min[i];
        const Vector4 b = column * max[i];
        newMin += a.cwiseMin(b);
        newMax += a.cwiseMax(b);
    }
    min = newMin;
    max = newMax;
}
} // namespace Quor
