#pragma once
// Closest points on the primitive shapes, computed a different way from the
// library and in double precision, for the contact tests.
//
// Each reference works in the collider's unscaled local frame on the offset d
// of the particle from the shape's scaled centre, and on the shape as its
// dimensions come out of the scale rules (the sphere's radius by the smallest
// axis scale, the capsule's by the largest scale across its axis): that shape,
// not the ellipsoid a non-uniform scale would make of a true sphere, is the one
// the contacts describe.
//
// The sphere and the capsule are searched over their parametrised surfaces (a
// dense grid, then a compass search down to far below float precision); their
// normal is the cross product of the surface's tangents there, turned outward
// by a membership test, so that it stays accurate for a particle on the surface
// where (d − q) / s would divide rounding by nearly nothing. Inside or outside
// comes from the same membership test. The box takes the nearest of its faces,
// each face point being d clamped to that face's rectangle.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quor::ShapeTest
{
using Vec3d = Eigen::Vector3d;

constexpr double kPi = 3.14159265358979323846;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Closest
{
    Vec3d q = Vec3d::Zero(); ///< closest surface point, relative to the centre
    Vec3d n = Vec3d::Zero(); ///< outward unit normal of the surface at q
    double s = 0.0;          ///< signed distance from the particle's centre, negative inside: d = q + s·n
    /// How far d is from the points where the closest point stops being unique (the sphere's
    /// centre, the capsule's inner segment, a box's face boundary seen from inside, the surface
    /// seen from outside a box). The normal is only defined to about (rounding of d) / this.
    double conditioning = kInfinity;
};

/// A patch's closest point and its surface normal there, unoriented; the normal is zero where the
/// parametrisation is singular (a pole).
struct PatchPoint
{
    Vec3d q;
    Vec3d n;
};

/// One parameter of a patch: the range the starting grid covers, and whether the search is held
/// to it (a true edge of the patch) or may run on past it (an angle, which wraps round).
struct Range
{
    double lo, hi;
    bool clamped;
    double Hold(double x) const { return clamped ? std::clamp(x, lo, hi) : x; }
};

/// The point of a smooth patch p(u, v) nearest to d: the best of a grid, then a compass search whose
/// steps halve until they are far below float precision.
template <class Patch> PatchPoint ClosestOnPatch(const Patch& patch, const Vec3d& d, Range ru, Range rv)
{
    constexpr int kGrid = 24;
    double bestU = ru.lo, bestV = rv.lo, best = kInfinity;
    for (int i = 0; i <= kGrid; ++i)
        for (int j = 0; j <= kGrid; ++j)
        {
            const double u = ru.lo + (ru.hi - ru.lo) * i / kGrid, v = rv.lo + (rv.hi - rv.lo) * j / kGrid;
            const double f = (patch(u, v) - d).squaredNorm();
            if (f < best)
            {
                best = f;
                bestU = u;
                bestV = v;
            }
        }
    double stepU = (ru.hi - ru.lo) / kGrid, stepV = (rv.hi - rv.lo) / kGrid;
    const double endU = 1e-15 * (ru.hi - ru.lo + 1.0), endV = 1e-15 * (rv.hi - rv.lo + 1.0);
    for (int iteration = 0; iteration < 200000 && (stepU > endU || stepV > endV); ++iteration)
    {
        const double tryU[4] = {bestU + stepU, bestU - stepU, bestU, bestU};
        const double tryV[4] = {bestV, bestV, bestV + stepV, bestV - stepV};
        bool moved = false;
        for (int k = 0; k < 4; ++k)
        {
            const double u = ru.Hold(tryU[k]), v = rv.Hold(tryV[k]);
            const double f = (patch(u, v) - d).squaredNorm();
            if (f < best)
            {
                best = f;
                bestU = u;
                bestV = v;
                moved = true;
            }
        }
        if (!moved)
        {
            stepU *= 0.5;
            stepV *= 0.5;
        }
    }
    constexpr double h = 1e-5;
    const Vec3d tangentU = patch(bestU + h, bestV) - patch(bestU - h, bestV);
    const Vec3d tangentV = patch(bestU, bestV + h) - patch(bestU, bestV - h);
    const Vec3d cross = tangentU.cross(tangentV);
    const bool singular = !(cross.norm() > 1e-9 * tangentU.norm() * tangentV.norm());
    return {patch(bestU, bestV), singular ? Vec3d::Zero() : Vec3d(cross.normalized())};
}

/// The nearer of two patch points.
inline PatchPoint Nearer(const PatchPoint& a, const PatchPoint& b, const Vec3d& d)
{
    return (a.q - d).squaredNorm() <= (b.q - d).squaredNorm() ? a : b;
}

/// Part of the sphere of radius r about o in spherical angles about the pole p (e1, e2 completing
/// the frame): o + r (cos θ p + sin θ (cos φ e1 + sin φ e2)).
inline auto SpherePatch(const Vec3d& o, double r, const Vec3d& p, const Vec3d& e1, const Vec3d& e2)
{
    return [=](double theta, double phi) -> Vec3d
    { return o + r * (std::cos(theta) * p + std::sin(theta) * (std::cos(phi) * e1 + std::sin(phi) * e2)); };
}

// A search that reaches a pole with the wrong azimuth stays there (no step in θ helps, and steps in
// φ move nothing), so every spherical piece is searched with two parametrisations whose poles lie
// a quarter turn apart: a minimum cannot be near a pole of both.
constexpr Range kAngle{-kPi, kPi, false};

/// Fills s and n of a smooth convex shape from its closest point and the patch normal there.
template <class Inside> Closest OrientedResult(const PatchPoint& p, const Vec3d& d, Inside inside)
{
    Closest c;
    c.q = p.q;
    const double distance = (d - c.q).norm();
    c.s = inside(d) ? -distance : distance;
    if (p.n.squaredNorm() > 0.0)
    {
        // Outward: a short step along it leaves the shape.
        const double step = 1e-6 * (c.q.norm() + 1.0);
        c.n = inside(c.q + step * p.n) ? -p.n : p.n;
    }
    else
        c.n = (d - c.q) / c.s;
    return c;
}

/// Sphere of radius rs about the origin.
inline Closest SphereClosest(const Vec3d& d, double rs)
{
    const Vec3d o = Vec3d::Zero(), x = Vec3d::UnitX(), y = Vec3d::UnitY(), z = Vec3d::UnitZ();
    const Range polar{0.0, kPi, false};
    const PatchPoint p = Nearer(ClosestOnPatch(SpherePatch(o, rs, z, x, y), d, polar, kAngle),
                                ClosestOnPatch(SpherePatch(o, rs, x, y, z), d, polar, kAngle), d);
    Closest c = OrientedResult(p, d, [rs](const Vec3d& v) { return v.squaredNorm() < rs * rs; });
    c.conditioning = d.norm();
    return c;
}

/// Capsule along axis a: the points within rc of the segment from −halfSegment to +halfSegment on
/// that axis. Its surface is a cylinder and two hemispherical caps.
inline Closest CapsuleClosest(const Vec3d& d, double rc, double halfSegment, int a)
{
    const Vec3d axis = Vec3d::Unit(a), across1 = Vec3d::Unit((a + 1) % 3), across2 = Vec3d::Unit((a + 2) % 3);
    const auto cylinder = [&](double z, double phi) -> Vec3d
    { return z * axis + rc * (std::cos(phi) * across1 + std::sin(phi) * across2); };
    PatchPoint p = ClosestOnPatch(cylinder, d, Range{-halfSegment, halfSegment, true}, kAngle);
    for (const double sign : {1.0, -1.0})
    {
        const Vec3d o = sign * halfSegment * axis;
        // Pole on the axis: the cap is θ up to a quarter turn either way.
        p = Nearer(p,
                   ClosestOnPatch(SpherePatch(o, rc, sign * axis, across1, across2), d,
                                  Range{-0.5 * kPi, 0.5 * kPi, true}, kAngle),
                   d);
        // Pole across the axis: the cap is both angles within half a turn.
        p = Nearer(p,
                   ClosestOnPatch(SpherePatch(o, rc, across1, across2, sign * axis), d, Range{0.0, kPi, true},
                                  Range{0.0, kPi, true}),
                   d);
    }
    const auto inside = [&](const Vec3d& x)
    {
        const double along = x.dot(axis);
        const double radial2 = (x - along * axis).squaredNorm();
        return (std::abs(along) <= halfSegment && radial2 < rc * rc) ||
               (x - halfSegment * axis).squaredNorm() < rc * rc ||
               (x + halfSegment * axis).squaredNorm() < rc * rc;
    };
    Closest c = OrientedResult(p, d, inside);
    c.conditioning = c.s + rc; // distance from the inner segment
    return c;
}

/// Box of half extents h about the origin; a 2D box is the rectangle of its x and y extents.
inline Closest BoxClosest(const Vec3d& d, const Vec3d& h, bool is2D)
{
    const int axes = is2D ? 2 : 3;
    double best = kInfinity, second = kInfinity;
    Vec3d bestPoint = Vec3d::Zero(), bestFace = Vec3d::Zero();
    for (int i = 0; i < axes; ++i)
        for (double sign : {1.0, -1.0})
        {
            Vec3d p = d;
            for (int j = 0; j < axes; ++j)
                p[j] = std::clamp(d[j], -h[j], h[j]);
            p[i] = sign * h[i];
            const double distance = (p - d).norm();
            if (distance < best)
            {
                second = best;
                best = distance;
                bestPoint = p;
                bestFace = sign * Vec3d::Unit(i);
            }
            else if (distance < second)
                second = distance;
        }
    bool inside = true;
    for (int j = 0; j < axes; ++j)
        inside = inside && std::abs(d[j]) <= h[j];
    Closest c;
    c.q = bestPoint;
    c.s = inside ? -best : best;
    // Inside, out through the face; outside, straight from the closest point (exact in double, as q
    // is d with some coordinates replaced).
    c.n = inside || best == 0.0 ? bestFace : Vec3d((d - bestPoint) / best);
    if (inside)
        c.conditioning = second - best;
    else
    {
        // Outside a face (one coordinate beyond the box) the normal is that face's whatever the
        // distance, until rounding could carry another coordinate past the box: the margin to that
        // counts. Outside an edge or a corner the normal turns with d, by rounding over s.
        int beyond = 0;
        double margin = kInfinity;
        for (int j = 0; j < axes; ++j)
        {
            if (std::abs(d[j]) > h[j])
                ++beyond;
            else
                margin = std::min(margin, h[j] - std::abs(d[j]));
        }
        c.conditioning = beyond == 1 ? std::max(best, margin) : best;
    }
    return c;
}

/// Distance from an ellipsoid's centre to its surface along the unit direction n, found by
/// bisection on the ellipsoid's implicit function; rotation maps the ellipsoid's axes to the frame
/// of n.
inline double EllipsoidExtent(const Vec3d& n, const Eigen::Matrix3d& rotation, const Vec3d& radii)
{
    const auto inside = [&](double t)
    { return (rotation.transpose() * (t * n)).cwiseQuotient(radii).squaredNorm() <= 1.0; };
    double lo = 0.0, hi = radii.maxCoeff() * 1.5;
    for (int i = 0; i < 200; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        (inside(mid) ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}
} // namespace Quor::ShapeTest
