// Principal-axis analysis of point clouds and its exported entry point. The reference is an
// independent double-precision eigen-decomposition of the covariance.
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"
#include "quor/quor.h"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <vector>

namespace Quor
{
namespace
{
struct Analysis
{
    Vector3 centroid = Vector3::Constant(-99.0f); // sentinel: tells whether it was written
    Quaternion orientation = Quaternion(0.5f, 0.5f, 0.5f, 0.5f);
    Vector3 radii = Vector3::Constant(-99.0f);
};

Analysis Analyze(const std::vector<float>& points, float maxAnisotropy, float radius, const Vector3& normal)
{
    Analysis r;
    AnalyzePointCloud(points.data(), int(points.size() / 3), maxAnisotropy, radius, normal, r.centroid,
                      Eigen::Map<Quaternion>(r.orientation.coeffs().data()), r.radii);
    return r;
}

// Points r·(σ ⊙ u) + centre with u uniform in the unit cube: a cloud whose principal axes are the
// columns of r with variances proportional to σ².
std::vector<float> StretchedCloud(MathTest::RandomGeometry& rng, const Matrix3& r, const Vector3& sigma,
                                  const Vector3& centre, int count)
{
    std::vector<float> points;
    for (int i = 0; i < count; ++i)
    {
        const Vector3 p = centre + r * sigma.cwiseProduct(rng.Vec3());
        points.insert(points.end(), {p.x(), p.y(), p.z()});
    }
    return points;
}

TEST(GetPointCloudCentroid, MeanOfThePointsAndZeroForNone)
{
    const std::vector<float> points = {1, 2, 3, 3, 2, 1, -1, 5, 2};
    EXPECT_TRUE(GetPointCloudCentroid(points.data(), 3).isApprox(Vector3(1, 3, 2)));
    EXPECT_TRUE(GetPointCloudCentroid(points.data(), 1).isApprox(Vector3(1, 2, 3)));
    EXPECT_EQ(GetPointCloudCentroid(points.data(), 0), Vector3::Zero());
    EXPECT_EQ(GetPointCloudCentroid(nullptr, 0), Vector3::Zero());
}

TEST(AnalyzePointCloud, MatchesReferenceDecompositionOfTheCovariance)
{
    MathTest::RandomGeometry rng(61);
    const float radius = 0.5f, maxAnisotropy = 4.0f;
    for (int n = 0; n < 200; ++n)
    {
        const Matrix3 r = rng.Rotation().toRotationMatrix();
        const Vector3 sigma(3.0f, rng.Uniform(1.0f, 2.0f), rng.Uniform(0.1f, 0.8f));
        const std::vector<float> points = StretchedCloud(rng, r, sigma, rng.Vec3(-5, 5), 64);
        const Vector3 normal = rng.UnitVec3();
        const Analysis a = Analyze(points, maxAnisotropy, radius, normal);

        // Reference in double: centroid, covariance, eigen-decomposition (ascending order).
        const int count = int(points.size() / 3);
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int i = 0; i < count; ++i)
            mean += Eigen::Vector3f(points[3 * i], points[3 * i + 1], points[3 * i + 2]).cast<double>();
        mean /= count;
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (int i = 0; i < count; ++i)
        {
            const Eigen::Vector3d d =
                Eigen::Vector3f(points[3 * i], points[3 * i + 1], points[3 * i + 2]).cast<double>() - mean;
            covariance += d * d.transpose();
        }
        covariance /= count;
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> reference(covariance);
        const Eigen::Vector3d values = reference.eigenvalues().reverse();

        EXPECT_LE((a.centroid.cast<double>() - mean).norm(), 1e-5);
        for (int i = 0; i < 3; ++i)
        {
            // Variances relative to the widest, floored at 1/maxAnisotropy, times radius.
            const double expected = std::max(values[i], values[0] / maxAnisotropy) / values[0] * radius;
            EXPECT_NEAR(a.radii[i], expected, 1e-4 * radius) << "axis " << i;
        }
        EXPECT_FLOAT_EQ(a.radii.x(), radius);

        // The orientation's columns are the principal axes (up to sign; the spread along each is
        // distinct enough here for the axes to be well defined), and the least spread one faces
        // the reference normal.
        const Matrix3 axes = a.orientation.toRotationMatrix();
        EXPECT_NEAR(a.orientation.norm(), 1.0f, 1e-5f);
        for (int i = 0; i < 3; ++i)
            EXPECT_GE(std::fabs(axes.col(i).cast<double>().dot(reference.eigenvectors().col(2 - i))), 0.999)
                << "axis " << i;
        EXPECT_GE(axes.col(2).dot(normal), 0.0f);
    }
}

TEST(AnalyzePointCloud, ReversingTheReferenceNormalTurnsHalfAboutTheWidestAxis)
{
    MathTest::RandomGeometry rng(62);
    for (int n = 0; n < 50; ++n)
    {
        const Matrix3 r = rng.Rotation().toRotationMatrix();
        const std::vector<float> points = StretchedCloud(rng, r, Vector3(2.0f, 1.0f, 0.3f), rng.Vec3(), 40);
        const Vector3 normal = rng.UnitVec3();
        const Analysis forward = Analyze(points, 3.0f, 1.0f, normal);
        const Analysis backward = Analyze(points, 3.0f, 1.0f, -normal);

        EXPECT_EQ(forward.centroid, backward.centroid);
        EXPECT_EQ(forward.radii, backward.radii);
        const Matrix3 f = forward.orientation.toRotationMatrix();
        const Matrix3 b = backward.orientation.toRotationMatrix();
        EXPECT_LE((f.col(0) - b.col(0)).norm(), 1e-5f);
        EXPECT_LE((f.col(1) + b.col(1)).norm(), 1e-5f);
        EXPECT_LE((f.col(2) + b.col(2)).norm(), 1e-5f);
        const Quaternion halfTurnAboutWidest(Eigen::AngleAxisf(float(M_PI), f.col(0)));
        EXPECT_LE(MathTest::AngleBetween(halfTurnAboutWidest * forward.orientation, backward.orientation),
                  1e-4);
    }
}

TEST(AnalyzePointCloud, AnisotropyIsBoundedByTheLimit)
{
    // A flat disc of points: the thin axis would get radius 0 without the floor.
    MathTest::RandomGeometry rng(63);
    const std::vector<float> points =
        StretchedCloud(rng, Matrix3::Identity(), Vector3(1, 1, 0), Vector3::Zero(), 50);
    const Analysis a = Analyze(points, 5.0f, 2.0f, Vector3::UnitZ());
    EXPECT_FLOAT_EQ(a.radii.x(), 2.0f);
    EXPECT_GT(a.radii.y(), 2.0f / 5.0f);
    EXPECT_FLOAT_EQ(a.radii.z(), 2.0f / 5.0f);
    // The thin axis is z, turned towards +z.
    EXPECT_GE((a.orientation * Vector3::UnitZ()).z(), 0.9999f);
}

// The shape arguments decide the radii and orientation only: the centroid of the points is
// written whenever there are points, and left alone when there are none.
TEST(AnalyzePointCloud, InvalidArgumentsGiveTheSphereAndStillTheCentroid)
{
    const std::vector<float> points = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    const Vector3 mean(0.25f, 0.5f, 0.75f);
    const Vector3 unwritten = Analysis().centroid;
    struct Case
    {
        const char* name;
        int count;
        float maxAnisotropy, radius;
        Vector3 centroid;
    };
    const Case cases[] = {
        {"no points", 0, 3.0f, 0.5f, unwritten},        {"negative count", -4, 3.0f, 0.5f, unwritten},
        {"zero radius", 4, 3.0f, 0.0f, mean},           {"negative radius", 4, 3.0f, -1.0f, mean},
        {"zero anisotropy limit", 4, 0.0f, 0.5f, mean}, {"negative anisotropy limit", 4, -2.0f, 0.5f, mean},
    };
    for (const Case& c : cases)
    {
        Analysis r;
        AnalyzePointCloud(points.data(), c.count, c.maxAnisotropy, c.radius, Vector3::UnitZ(), r.centroid,
                          Eigen::Map<Quaternion>(r.orientation.coeffs().data()), r.radii);
        EXPECT_EQ(r.radii, Vector3::Constant(c.radius)) << c.name;
        EXPECT_EQ(r.orientation.coeffs(), Quaternion::Identity().coeffs()) << c.name;
        EXPECT_TRUE(r.centroid.isApprox(c.centroid)) << c.name << ": " << r.centroid.transpose();
    }
}

TEST(AnalyzePointCloud, CloudWithoutSpreadIsASphereAtThePoint)
{
    // One point, or many copies of one point: no principal axes, and the radii formula would be
    // 0/0. The copies are chosen so that their rounded mean differs from them by an ulp, which
    // leaves a covariance of pure rounding error.
    MathTest::RandomGeometry rng(64);
    for (int copies : {1, 2, 3, 7, 10, 33})
        for (int n = 0; n < 20; ++n)
        {
            const Vector3 p = rng.Vec3(-100.0f, 100.0f);
            std::vector<float> points;
            for (int i = 0; i < copies; ++i)
                points.insert(points.end(), {p.x(), p.y(), p.z()});
            const Analysis a = Analyze(points, 3.0f, 0.25f, Vector3::UnitY());
            EXPECT_EQ(a.radii, Vector3::Constant(0.25f)) << copies << " copies of " << p.transpose();
            EXPECT_EQ(a.orientation.coeffs(), Quaternion::Identity().coeffs());
            EXPECT_LE((a.centroid - p).cwiseAbs().maxCoeff(), 1e-4f * p.cwiseAbs().maxCoeff());
        }
}

TEST(GetPointCloudAnisotropy, ForwardsUnalignedHostBuffers)
{
    MathTest::RandomGeometry rng(65);
    const std::vector<float> cloud = StretchedCloud(rng, rng.Rotation().toRotationMatrix(),
                                                    Vector3(2.0f, 1.0f, 0.5f), Vector3(1, 2, 3), 30);
    const Vector3 normal = rng.UnitVec3();
    const Analysis expected = Analyze(cloud, 3.0f, 0.7f, normal);

    // Every buffer starts one float past a 16-byte boundary.
    alignas(16) float buffer[4 + 3 * 30 + 4 * 4];
    float* points = buffer + 1;
    std::copy(cloud.begin(), cloud.end(), points);
    alignas(16) float out[4 * 4];
    float* normalIn = out + 1;
    float centroid[4], radii[4], orientation[5];
    normalIn[0] = normal.x();
    normalIn[1] = normal.y();
    normalIn[2] = normal.z();
    GetPointCloudAnisotropy(points, 30, 3.0f, 0.7f, normalIn, centroid + 1, orientation + 1, radii + 1);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(centroid[1 + i], expected.centroid[i]);
        EXPECT_EQ(radii[1 + i], expected.radii[i]);
    }
    // Host order x, y, z, w.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(orientation[1 + i], expected.orientation.coeffs()[i]);

    // Without points: the sphere and the identity, and the host's centroid stays as it was.
    float keep[3] = {7, 8, 9};
    GetPointCloudAnisotropy(nullptr, 0, 3.0f, 0.7f, nullptr, keep, orientation, radii);
    EXPECT_EQ(keep[0], 7.0f);
    EXPECT_EQ(keep[2], 9.0f);
    EXPECT_EQ(radii[0], 0.7f);
    EXPECT_EQ(radii[2], 0.7f);
    EXPECT_EQ(orientation[3], 1.0f);
    EXPECT_EQ(orientation[0], 0.0f);

    // An anisotropy limit of 0 still gives the host the centroid of its points.
    float centre[3] = {7, 8, 9};
    GetPointCloudAnisotropy(points, 30, 0.0f, 0.7f, normalIn, centre, orientation, radii);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(centre[i], expected.centroid[i]);
    EXPECT_EQ(radii[1], 0.7f);
}
} // namespace
} // namespace Quor
