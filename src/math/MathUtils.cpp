#include "math/MathUtils.h"

#include "core/Assert.h"

namespace Quor
{
Vector3 GetPointCloudCentroid(const float* points, int count)
{
    if (count <= 0)
        return Vector3::Zero();
    QUOR_ASSERT(points != nullptr, "GetPointCloudCentroid: null points with a positive count");
    Vector3 sum = Vector3::Zero();
    for (int i = 0; i < count; ++i)
        sum += Eigen::Map<const Vector3>(points + 3 * i);
    return sum / static_cast<float>(count);
}

void AnalyzePointCloud(const float* points, int count, float maxAnisotropy, float radius,
                       const Eigen::Ref<const Vector3>& referenceNormal, Eigen::Ref<Vector3> outCentroid,
                       Eigen::Map<Quaternion> outOrientation, Eigen::Ref<Vector3> outRadii)
{
    if (count <= 0)
    {
        outRadii.setConstant(radius);
        outOrientation = Quaternion::Identity();
        return;
    }

    // The centroid depends on the points alone, so it is written whatever the shape arguments.
    const Vector3 centroid = GetPointCloudCentroid(points, count);
    outCentroid = centroid;
    if (radius <= 0.0f || maxAnisotropy <= 0.0f)
    {
        outRadii.setConstant(radius);
        outOrientation = Quaternion::Identity();
        return;
    }

    const Eigen::Map<const Vector3> first(points);
    bool allEqual = true;
    Matrix3 covariance = Matrix3::Zero();
    for (int i = 0; i < count; ++i)
    {
        const Eigen::Map<const Vector3> point(points + 3 * i);
        allEqual = allEqual && point == first;
        const Vector3 d = point - centroid;
        covariance += d * d.transpose();
    }
    covariance /= static_cast<float>(count);

    Vector3 values;
    Matrix3 axes;
    EigenSolve(covariance, values, axes);
    const float widest = values.x();

    // A cloud without spread has no principal axes, and the radii formula below would be 0/0.
    // Points that are all equal are tested directly: their rounded centroid can differ from them
    // by an ulp, which would leave a rank-one covariance of pure rounding error and so a needle
    // along an arbitrary direction instead of the sphere such a cloud stands for.
    if (allEqual || !(widest > 0.0f))
    {
        outRadii.setConstant(radius);
        outOrientation = Quaternion::Identity();
        return;
    }

    // Turn the axis of least spread to the side of the reference normal; negating two columns
    // keeps the basis right-handed (a half turn about the widest axis).
    if (axes.col(2).dot(referenceNormal) < 0.0f)
    {
        axes.col(2) = -axes.col(2);
        axes.col(1) = -axes.col(1);
    }

    // The eigenvalues are variances and are used as they are, without a square root, so the ratio
    // of two radii is the square of the ratio of the spreads. The floor bounds the anisotropy.
    const float shortest = widest / maxAnisotropy;
    for (int i = 0; i < 3; ++i)
        outRadii[i] = std::max(values[i], shortest) / widest * radius;

    outOrientation = Quaternion(axes);
}

Quaternion GetOrientationQuaternion(Vector4& ioA, Vector4& ioB)
{
    ioA.normalize();
    Vector4 x = ioA.cross3(ioB);
    x.w() = 0.0f;
    x.normalize();
    Vector4 z = x.cross3(ioA);
    z.w() = 0.0f;
    ioB = z;

    Matrix3 frame;
    frame.col(0) = x.head<3>();
    frame.col(1) = ioA.head<3>();
    frame.col(2) = z.head<3>();
    return Quaternion(frame);
}

void SwingTwist(const Quaternion& q, const Vector3& axis, Quaternion& outSwing, Quaternion& outTwist)
{
    // Projecting q's vector part onto the axis keeps exactly the rotation about it.
    const float d = q.vec().dot(axis);
    const Vector3 twistAxis = d * axis;
    outTwist = Quaternion(q.w(), twistAxis.x(), twistAxis.y(), twistAxis.z());
    // The projection vanishes only for a half turn about an axis perpendicular to `axis`: such a q
    // contains no twist at all. Normalising would leave a zero twist and hence a zero swing, neither
    // of them a rotation, and q = swing ⊗ twist would fail; the identity twist keeps it.
    if (outTwist.coeffs().squaredNorm() == 0.0f)
    {
        outTwist = Quaternion::Identity();
        outSwing = q;
        return;
    }
    outTwist.normalize();
    outSwing = q * outTwist.conjugate();
}

void BarycentricCoordinates(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& p,
                            Vector3& outWeights)
{
    const Vector3 e0 = c - a;
    const Vector3 e1 = b - a;
    const Vector3 e2 = p - a;
    const float d00 = e0.dot(e0);
    const float d01 = e0.dot(e1);
    const float d02 = e0.dot(e2);
    const float d11 = e1.dot(e1);
    const float d12 = e1.dot(e2);
    const float den = d00 * d11 - d01 * d01;
    if (den == 0.0f)
        return;
    const float gamma = (d11 * d02 - d01 * d12) / den; // weight of c
    const float beta = (d00 * d12 - d02 * d01) / den;  // weight of b
    outWeights = Vector3(1.0f - gamma - beta, beta, gamma);
}

namespace detail
{
Vector4 NearestPointOnDegenerateTri(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p)
{
    // The closest of the three edges. For collinear corners the edges together are the longest
    // edge, so this is the closest point of the hull; coincident corners give that corner. For a
    // sliver it is the closest boundary point, off by at most half its width.
    const Vector4 onAB = NearestPointOnEdge(a, b, p);
    const Vector4 onAC = NearestPointOnEdge(a, c, p);
    const Vector4 onBC = NearestPointOnEdge(b, c, p);
    const float dAB = (onAB - p).squaredNorm();
    const float dAC = (onAC - p).squaredNorm();
    const float dBC = (onBC - p).squaredNorm();
    if (dAB <= dAC && dAB <= dBC)
        return onAB;
    return dAC <= dBC ? onAC : onBC;
}
} // namespace detail
} // namespace Quor
