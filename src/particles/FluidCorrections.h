#pragma once
// The per-particle maths of the fluid velocity corrections and of the
// rendering ellipsoids, as functions of their inputs so that they can be
// checked on their own.
#include "math/MathTypes.h"

namespace Quor
{
// A covariance whose largest eigenvalue is below this fraction of the squared
// radius is treated as zero. A particle whose only neighbour sits at its
// smoothed position has a zero covariance in exact arithmetic; in floats it
// comes out as rounding noise whose largest axis points anywhere, and scaling
// the axes by that noise would draw a needle along a random direction. A
// spread of a hundredth of the radius is far below anything a real neighbour
// configuration gives and far above the rounding of positions a thousand radii
// from the origin.
constexpr float kIsotropicCovarianceFraction = 1.0e-4f;

// The cross product on x, y, z with w = 0.
inline Vector4 Cross3(const Vector4& a, const Vector4& b)
{
    Vector4 c;
    c.x() = a.y() * b.z() - a.z() * b.y();
    c.y() = a.z() * b.x() - a.x() * b.z();
    c.z() = a.x() * b.y() - a.y() * b.x();
    c.w() = 0.0f;
    return c;
}

// The ellipsoid of a fluid particle from the covariance of its neighbours
// around its smoothed position (already divided by the weight sum, in
// simulation units), after Yu and Turk 2013, "Reconstructing surfaces of
// particle-based fluids using anisotropic kernels": the axes are the
// covariance's eigenvectors, the longest with radius `radius` x `scale`, the
// others shorter in proportion to their variances but never below
// 1 / maxAnisotropy of it. `radius` is the particle's radius in simulation
// units, `scale` turns it into rendering units. A (practically) zero
// covariance gives the sphere of that radius on the unit axes.
void EllipsoidFromCovariance(const Matrix3& covariance, float radius, float scale, float maxAnisotropy,
                             Vector4* outAxes);

// The three unit axes, each with radius `radius` in w.
inline void SphereAxes(float radius, Vector4* outAxes)
{
    for (int i = 0; i < 3; ++i)
    {
        outAxes[i] = Vector4::Zero();
        outAxes[i][i] = 1.0f;
        outAxes[i].w() = radius;
    }
}
} // namespace Quor
