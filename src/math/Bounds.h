#pragma once
// An axis-aligned box in four-float vectors. All arithmetic is lane-wise over the
// four lanes so that it maps onto single SSE instructions; only x, y and z carry
// geometry and the fourth lane rides along (callers such as the particle grid
// grow it with a particle's radius and read it back through LongestAxis).
#include "math/MathTypes.h"

#include <algorithm>

namespace Quor
{
struct Transform;

struct Bounds
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    Vector4 min; ///< lower corner
    Vector4 max; ///< upper corner

    /// An empty, inverted box, so that the first Encapsulate sets both corners. Finite
    /// extremes rather than infinities keep centre and extent arithmetic free of inf − inf.
    Bounds() : min(FLT_MAX, FLT_MAX, FLT_MAX, 0.0f), max(-FLT_MAX, -FLT_MAX, -FLT_MAX, 0.0f) {}

    Bounds(const Vector4& inMin, const Vector4& inMax) : min(inMin), max(inMax) {}

    // FromParticle and FromEdge are setters on an existing box rather than static factories:
    // FromEdge leaves the fourth lanes as they were, which only means something for a box that
    // already exists, and a setter lets the hot per-particle loops refill a box in place.

    /// Box of a particle swept from a to b, grown by extent in every lane (the fourth included).
    void FromParticle(const Vector4& a, const Vector4& b, const Vector4& extent)
    {
        min = a.cwiseMin(b) - extent;
        max = a.cwiseMax(b) + extent;
    }

    /// Box of a segment from a to b with the given radius; the fourth lanes keep their values.
    void FromEdge(const Vector3& a, const Vector3& b, float radius)
    {
        min.head<3>() = a.cwiseMin(b).array() - radius;
        max.head<3>() = a.cwiseMax(b).array() + radius;
    }

    /// Grows the box to contain p (all four lanes).
    void Encapsulate(const Vector4& p)
    {
        min = min.cwiseMin(p);
        max = max.cwiseMax(p);
    }

    /// Replaces the box by the axis-aligned box of its image under t (scale, rotation, then
    /// translation). The fourth lanes of the result are 0.
    void TransformBy(const Transform& t);

    /// Shrinks the box about its centre so that no extent exceeds size (lane-wise).
    void Clamp(const Vector4& size)
    {
        const Vector4 centre = (max + min) * 0.5f;
        const Vector4 halfExtent = (max - min).cwiseMin(size) * 0.5f;
        min = centre - halfExtent;
        max = centre + halfExtent;
    }

    /// Slab test of the segment origin → origin + direction, given the lane-wise reciprocal of the
    /// direction, so that the segment spans parameters [0, 1]. The planar variant tests x and y
    /// only. A segment starting inside the box, or touching it at one parameter, hits.
    template <bool planar> bool IntersectRay(const Vector4& origin, const Vector4& inverseDirection) const
    {
        const Vector4 t1 = (min - origin).cwiseProduct(inverseDirection);
        const Vector4 t2 = (max - origin).cwiseProduct(inverseDirection);
        const Vector4 tNear = t1.cwiseMin(t2);
        const Vector4 tFar = t1.cwiseMax(t2);
        constexpr int axes = planar ? 2 : 3;
        const float nearest = tNear.head<axes>().maxCoeff();
        const float farthest = tFar.head<axes>().minCoeff();
        return farthest >= std::max(0.0f, nearest) && nearest <= 1.0f;
    }

    /// The largest extent over all four lanes, the fourth included. Only the all-lane variant
    /// exists; the flag is kept so call sites say which one they mean.
    template <bool planar = false> float LongestAxis() const
    {
        static_assert(!planar, "only the all-lane LongestAxis exists");
        return (max - min).maxCoeff();
    }
};
} // namespace Quor
