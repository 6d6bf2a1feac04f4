#pragma once
// Small numerical routines shared by the constraint, collision, fluid, mesh and
// distance-field code. Every routine is a pure function of its arguments: no
// state, no locks, no heap, so any number of threads may call them at once.
// The hot ones (eigen-decomposition, rotation extraction, closest points,
// ellipsoid radius) are inline so the per-particle loops that call them can
// keep everything in registers.
#include "math/MathTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Quor
{
/// 1/x, or +∞ when x compares equal to 0 (either sign), so that slab tests treat an axis-parallel
/// ray the same way whichever zero its direction carries.
inline float IEEEInvert(float x)
{
    return x == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / x;
}

/// Eigenvalues of a symmetric 3×3 matrix, largest first. Closed trigonometric form (Smith 1961):
/// one square root, one atan2 and one sincos instead of an iterative solver, so that fluid
/// anisotropy can afford one decomposition per particle per step.
inline Vector3 EigenValues(const Matrix3& A)
{
    const float a01 = A(0, 1), a02 = A(0, 2), a12 = A(1, 2);
    const float shift = A.trace() * 0.33333334f;
    const float b00 = A(0, 0) - shift;
    const float b11 = A(1, 1) - shift;
    const float b22 = A(2, 2) - shift;

    const float q =
        (b00 * b00 + b11 * b11 + b22 * b22 + 2.0f * (a01 * a01 + a02 * a02 + a12 * a12)) * 0.16666667f;
    const float p = std::sqrt(q);
    // Half the determinant of A − shift·I.
    const float r =
        ((b11 * b22 - a12 * a12) * b00 - b22 * a01 * a01 - b11 * a02 * a02) * 0.5f + a01 * a12 * a02;

    // atan2 rather than acos(r / p³): no division, and rounding that pushes |r| past p³ cannot
    // leave the function's domain.
    const float phi = std::atan2(std::sqrt(std::max(0.0f, q * q * q - r * r)), r) * 0.33333334f;
    const float c = std::cos(phi);
    const float s = std::sin(phi);

    float v0 = shift + 2.0f * p * c;
    float v1 = shift - p * c - 1.7320508f * p * s;
    float v2 = shift - p * c + 1.7320508f * p * s;
    // φ ∈ [0, π/3] orders them v0 ≥ v2 ≥ v1 in exact arithmetic; sort anyway so rounding near
    // the ends of that range cannot break the largest-first contract.
    if (v0 < v1)
        std::swap(v0, v1);
    if (v1 < v2)
        std::swap(v1, v2);
    if (v0 < v1)
        std::swap(v0, v1);
    return Vector3(v0, v1, v2);
}

/// Unit eigenvector of a symmetric 3×3 matrix for the eigenvalue λ. The rows of A − λI span at
/// most a plane, so the longest cross product of two of them is normal to it; picking the longest
/// keeps the best-conditioned pair. (1, 0, 0) when A − λI vanishes entirely.
inline Vector3 EigenVector(const Matrix3& A, float lambda)
{
    // Symmetric entries taken from the upper triangle.
    const Vector3 r0(A(0, 0) - lambda, A(0, 1), A(0, 2));
    const Vector3 r1(A(0, 1), A(1, 1) - lambda, A(1, 2));
    const Vector3 r2(A(0, 2), A(1, 2), A(2, 2) - lambda);

    const Vector3 c0 = r1.cross(r2);
    const Vector3 c1 = r2.cross(r0);
    const Vector3 c2 = r0.cross(r1);
    const float d0 = c0.squaredNorm();
    const float d1 = c1.squaredNorm();
    const float d2 = c2.squaredNorm();

    // On equal lengths the lower index wins.
    Vector3 best = c0;
    float bestLength2 = d0;
    if (d1 > bestLength2)
    {
        best = c1;
        bestLength2 = d1;
    }
    if (d2 > bestLength2)
    {
        best = c2;
        bestLength2 = d2;
    }
    if (bestLength2 == 0.0f)
        return Vector3::UnitX();
    // For a very small (or very large) matrix the squared length of the cross product leaves the
    // normal float range: a subnormal has too few bits to give a unit vector on division, an
    // overflow would give zero. Rescaling by the largest component first changes only rounding.
    if (!(bestLength2 >= FLT_MIN && bestLength2 <= FLT_MAX))
        best /= best.cwiseAbs().maxCoeff();
    return best.normalized();
}

namespace detail
{
// Makes `v` a unit vector orthogonal to the unit vector `u`, by one Gram-Schmidt step.
//
// When all three eigenvalues (nearly) coincide, the closed form cannot tell them apart (its error
// near a repeated root grows like the square root of float_epsilon, far beyond float_epsilon), so
// EigenVector may hand back practically the same vector for two different values even though their
// difference exceeds float_epsilon. Projecting would then leave rounding noise, or nothing, and a
// basis with a zero or skewed column. A remainder that short only arises for such a nearly scalar
// matrix, where every unit vector orthogonal to u is an eigenvector, so the unitOrthogonal rule
// picks one. The cut-off (the raw vector within about 6 degrees of u) also bounds the
// non-orthogonality left by normalising a short remainder to about 10·float_epsilon.
inline Vector3 OrthogonalisedAgainst(const Vector3& u, Vector3 v)
{
    v -= u.dot(v) * u;
    const float length2 = v.squaredNorm();
    if (!(length2 >= 0.01f))
        return u.unitOrthogonal();
    return v / std::sqrt(length2);
}
} // namespace detail

/// Eigen-decomposition of a symmetric 3×3 matrix: values largest first, column k of vectors the
/// unit eigenvector of values[k], the columns a right-handed orthonormal basis.
///
/// The eigenvector of the better separated end value (largest or smallest) comes straight from
/// EigenVector, whose rows are then best conditioned; a second one from EigenVector, re-orthogonalised
/// against the first; the third is their cross product. When the other two values (nearly)
/// coincide, every unit vector orthogonal to the first is an eigenvector and the cross products of
/// the rows would be pure rounding noise, so Eigen's unitOrthogonal rule picks one.
inline void EigenSolve(const Matrix3& A, Vector3& outValues, Matrix3& outVectors)
{
    outValues = EigenValues(A);
    const float l0 = outValues.x(), l1 = outValues.y(), l2 = outValues.z();

    Vector3 e0, e1, e2;
    if (l0 - l1 > l1 - l2)
    {
        e0 = EigenVector(A, l0);
        if (l1 - l2 < float_epsilon)
            e2 = e0.unitOrthogonal();
        else
            e2 = detail::OrthogonalisedAgainst(e0, EigenVector(A, l2));
        e1 = e2.cross(e0);
    }
    else
    {
        e2 = EigenVector(A, l2);
        if (l0 - l1 < float_epsilon)
            e1 = e2.unitOrthogonal();
        else
            e1 = detail::OrthogonalisedAgainst(e2, EigenVector(A, l1));
        e0 = e1.cross(e2);
    }
    outVectors.col(0) = e0;
    outVectors.col(1) = e1;
    outVectors.col(2) = e2;
}

/// The rotation part of a deformation matrix (upper-left 3×3 block of A), by the robust iteration
/// of Müller, Bender, Chentanez and Macklin, "A Robust Method to Extract the Rotational Part of
/// Deformations" (2016). Each step rotates q by the axis-angle that reduces the torque between q's
/// axes and A's columns; it never passes through a reflection, stays stable for degenerate and
/// inverted A, and converges in a few steps when warm-started from the previous frame's rotation.
/// At most maxIterations steps; it stops early once the correction falls below float_epsilon.
inline void ExtractRotationFromMatrix(const Matrix4& A, Quaternion& ioQ, unsigned maxIterations)
{
    // Only the upper-left 3×3 block of A takes part (its fourth row would meet the zero fourth row
    // of R), so the columns are taken as 3-vectors: the same sums as over four lanes, with less
    // work on the iteration's serial dependency chain.
    const Vector3 a0 = A.col(0).head<3>();
    const Vector3 a1 = A.col(1).head<3>();
    const Vector3 a2 = A.col(2).head<3>();
    for (unsigned iteration = 0; iteration < maxIterations; ++iteration)
    {
        const Matrix3 R = ioQ.toRotationMatrix();
        const Vector3 torque = R.col(0).cross(a0) + R.col(1).cross(a1) + R.col(2).cross(a2);
        const float alignment = R.col(0).dot(a0) + R.col(1).dot(a1) + R.col(2).dot(a2);
        const Vector3 omega = torque / (std::fabs(alignment) + float_epsilon);

        const float w = omega.norm();
        if (w < float_epsilon)
            break;
        // The axis-angle quaternion (sin(w/2)·ω/w, cos(w/2)), applied on the left.
        const float halfAngle = 0.5f * w;
        const Vector3 v = (std::sin(halfAngle) / w) * omega;
        ioQ = Quaternion(std::cos(halfAngle), v.x(), v.y(), v.z()) * ioQ;
        ioQ.normalize();
    }
}

/// Mean of `count` points packed as 3-float triples. The zero vector when count ≤ 0: an empty cloud
/// has no mean, and zero keeps every caller's arithmetic finite.
Vector3 GetPointCloudCentroid(const float* points, int count);

/// Principal-axis ellipsoid of a point cloud (packed 3-float triples). Writes the centroid, the
/// orientation (x, y, z, w; any alignment) of the eigenvector basis of the covariance, and radii
/// proportional to the covariance's eigenvalues, the widest equal to `radius` and none below
/// radius / maxAnisotropy. The axis of least spread is turned to the side of referenceNormal.
/// With radius or maxAnisotropy not above 0, or a cloud without spread (one point, or all points
/// equal): radii (radius, radius, radius) and the identity orientation. The centroid is written
/// whenever count > 0; with no points it is left unwritten.
void AnalyzePointCloud(const float* points, int count, float maxAnisotropy, float radius,
                       const Eigen::Ref<const Vector3>& referenceNormal, Eigen::Ref<Vector3> outCentroid,
                       Eigen::Map<Quaternion> outOrientation, Eigen::Ref<Vector3> outRadii);

// Finite differences used by the velocity update, the frame tracking and rigidbody spin.
inline void DifferentiateLinear(const Vector4& a, const Vector4& b, Vector4& out, float dt)
{
    out = (a - b) / dt;
}

// Angular velocity that turns qb into qa over dt: the vector part of
// qa * conj(qb), times 2 / dt. out.w is left as it is.
inline void DifferentiateAngular(const Quaternion& qa, const Quaternion& qb, Vector4& out, float dt)
{
    const Quaternion q = qa * qb.conjugate();
    const float s = 2.0f / dt;
    out.x() = q.x() * s;
    out.y() = q.y() * s;
    out.z() = q.z() * s;
}

/// The rate of change of orientation q under angular velocity omega: 0.5 (omega, 0) ⊗ q, all four
/// coefficients. Times dt it is the orientation correction that turns q by omega over dt.
inline Quaternion AngularVelocityToSpinQuaternion(const Quaternion& q, const Vector4& omega)
{
    const Quaternion w(0.0f, omega.x(), omega.y(), omega.z());
    Quaternion spin = w * q;
    spin.coeffs() *= 0.5f;
    return spin;
}

/// Whether principal radii are those of a sphere: the same on all three axes.
inline bool IsSphere(const Vector4& radii)
{
    return radii.x() == radii.y() && radii.y() == radii.z();
}

/// Distance from the centre of an ellipsoid (orientation, radii along its own axes) to its surface
/// along the given unit direction. Falls back to radii.x for a zero (or non-finite) direction.
/// Radii must carry 1 in the fourth lane so that lane adds nothing.
inline float EllipsoidRadius(const Vector4& direction, const Quaternion& orientation, const Vector4& radii)
{
    // A sphere's radius is the same along every direction, whatever its
    // orientation (which is then not read).
    if (IsSphere(radii))
        return radii.x();
    const Vector3 local = orientation.conjugate() * direction.head<3>();
    const Vector4 scaled = Vector4(local.x(), local.y(), local.z(), 0.0f).cwiseQuotient(radii);
    const float s = scaled.squaredNorm();
    if (s > float_epsilon)
        return std::sqrt(1.0f / s);
    return radii.x();
}

/// Orthonormal frame from a primary direction a and a secondary direction b: normalises a in place,
/// overwrites b with its part orthogonal to a (unit length, fourth lane 0), and returns the rotation
/// that maps local +X to a × b, +Y to a and +Z to the new b.
Quaternion GetOrientationQuaternion(Vector4& ioA, Vector4& ioB);

/// Splits q into a swing and a twist about the unit axis, with q = swing ⊗ twist and twist the
/// part of q that rotates about the axis. A half turn about a perpendicular axis has no twist:
/// twist = identity, swing = q.
void SwingTwist(const Quaternion& q, const Vector3& axis, Quaternion& outSwing, Quaternion& outTwist);

/// Barycentric weights (of a, b, c) of p's projection onto the plane of the triangle. A degenerate
/// triangle (collinear corners) has no such weights and leaves outWeights as it was.
void BarycentricCoordinates(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& p,
                            Vector3& outWeights);

/// a·w.x + b·w.y + c·w.z
inline Vector3 BarycentricInterpolation(const Vector3& a, const Vector3& b, const Vector3& c,
                                        const Vector3& w)
{
    return a * w.x() + b * w.y() + c * w.z();
}

/// a·w.x + b·w.y + c·w.z
inline float BarycentricInterpolation(float a, float b, float c, const Vector3& w)
{
    return a * w.x() + b * w.y() + c * w.z();
}

/// a·w.x + b·w.y + c·w.z, all four lanes.
inline Vector4 BarycentricInterpolation(const Vector4& a, const Vector4& b, const Vector4& c,
                                        const Vector3& w)
{
    return a * w.x() + b * w.y() + c * w.z();
}

/// 1 / |w|²: the factor by which a correction applied at a barycentric point must be scaled so
/// that distributing it to the corners by the same weights moves the point by the full amount.
inline float BarycentricExtrapolationScale(const Vector3& w)
{
    return 1.0f / w.squaredNorm();
}

/// Closest point of the segment a–b to p, on four lanes. A zero-length segment returns a.
inline Vector4 NearestPointOnEdge(const Vector4& a, const Vector4& b, const Vector4& p)
{
    const Vector4 e = b - a;
    const float along = (p - a).dot(e);
    if (along <= 0.0f)
        return a;
    if ((p - b).dot(e) >= 0.0f)
        return b;
    return a + (along / e.squaredNorm()) * e;
}

namespace detail
{
// Out of line: degenerate triangles are rare and should not bloat every inlined call site.
Vector4 NearestPointOnDegenerateTri(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p);

// Weight of b for the closest point on edge b–c, given the projection numerator
// n > 0 and m = |b − c|² (the weight of c is one minus it).
inline float EdgeBCWeight(float n, float m)
{
    return n >= m ? 1.0f : n / m;
}

// The region beyond the corner where the parameter `first` would go negative:
// the closest point lies on edge b–c or on the edge from a along `second`.
// Written for corner c, (A, B, C, d, e) as in NearestPointOnTri; corner b is the
// same call with A and C, d and e, and the two outputs swapped.
inline void BeyondCorner(float A, float B, float C, float d, float e, float& first, float& second)
{
    const float u = C + e;
    const float v = B + d;
    if (u > v)
    {
        first = EdgeBCWeight(u - v, A - 2.0f * B + C);
        second = 1.0f - first;
    }
    else
    {
        first = 0.0f;
        second = u <= 0.0f ? 1.0f : (e >= 0.0f ? 0.0f : -e / C);
    }
}
} // namespace detail

/// Closest point of the triangle a, b, c to p, on four lanes (Eberly, "Distance Between Point and
/// Triangle in 3D": minimise over the parameter plane, then clamp to one of seven regions).
///
/// A triangle whose corners are collinear or coincide has no interior; its hull is its longest
/// edge (a single point when all corners coincide), and the result is the closest point of that
/// hull, never NaN. Slivers too thin for single precision to resolve get the closest point of their
/// boundary.
inline Vector4 NearestPointOnTri(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p)
{
    const Vector4 e0 = b - a;
    const Vector4 e1 = c - a;
    const Vector4 D = a - p;
    const float A = e0.dot(e0);
    const float B = e0.dot(e1);
    const float C = e1.dot(e1);
    const float d = e0.dot(D);
    const float e = e1.dot(D);
    const float det = A * C - B * B;

    // det = A·C·sin²θ, θ the angle at a. A·C − B² cancels, leaving a rounding error of up to
    // 4·float_epsilon·A·C (measured on exactly collinear corners), so as θ shrinks s/det and t/det
    // turn to noise: at 1e-4 rad the raw formulas miss by the size of the triangle. Below
    // 256·float_epsilon·A·C (θ under about 0.3°) the closest boundary point is used instead; its
    // error, at most half the sliver's width, is there smaller than that of the formulas. The
    // comparison also catches a = b, a = c, b = c (det exactly 0) and NaN input.
    if (!(det > 256.0f * float_epsilon * A * C))
        return detail::NearestPointOnDegenerateTri(a, b, c, p);

    const float s = B * e - C * d;
    const float t = B * d - A * e;
    float sOut, tOut;
    // Every division below is by a quantity that its branch has shown to be positive (det by the
    // test above; A, C and m by the comparisons that lead there), so none can produce NaN.
    if (s + t <= det)
    {
        if (s >= 0.0f && t >= 0.0f)
        {
            const float invDet = 1.0f / det;
            sOut = s * invDet;
            tOut = t * invDet;
        }
        else if (s >= 0.0f) // t < 0: closest on edge a–b
        {
            tOut = 0.0f;
            sOut = d >= 0.0f ? 0.0f : (-d >= A ? 1.0f : -d / A);
        }
        else if (t < 0.0f && d < 0.0f) // beyond corner a, towards edge a–b
        {
            tOut = 0.0f;
            sOut = -d >= A ? 1.0f : -d / A;
        }
        else // closest on edge a–c
        {
            sOut = 0.0f;
            tOut = e >= 0.0f ? 0.0f : (-e >= C ? 1.0f : -e / C);
        }
    }
    else if (s < 0.0f) // beyond corner c
    {
        detail::BeyondCorner(A, B, C, d, e, sOut, tOut);
    }
    else if (t < 0.0f) // beyond corner b: the same with the roles of the two edges swapped
    {
        detail::BeyondCorner(C, B, A, e, d, tOut, sOut);
    }
    else // closest on edge b–c
    {
        const float n = C + e - B - d;
        sOut = n <= 0.0f ? 0.0f : detail::EdgeBCWeight(n, A - 2.0f * B + C);
        tOut = 1.0f - sOut;
    }
    return a + sOut * e0 + tOut * e1;
}
} // namespace Quor
