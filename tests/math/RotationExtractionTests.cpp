// Rotation extraction from deformation matrices, checked against the polar decomposition: for
// A = R·S with S symmetric positive definite, the rotation part of A is exactly R.
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"

#include <Eigen/SVD>
#include <gtest/gtest.h>

namespace Quor
{
namespace
{
Matrix4 Embed(const Matrix3& m)
{
    Matrix4 a = Matrix4::Zero();
    a.topLeftCorner<3, 3>() = m;
    return a;
}

// Random symmetric positive stretch with principal stretches in [lo, hi].
Matrix3 RandomStretch(MathTest::RandomGeometry& rng, float lo, float hi)
{
    const Matrix3 q = rng.Rotation().toRotationMatrix();
    const Vector3 sigma(rng.Uniform(lo, hi), rng.Uniform(lo, hi), rng.Uniform(lo, hi));
    return q * sigma.asDiagonal() * q.transpose();
}

// Single-precision rotations carry about float_epsilon of angular noise; 1e-5 rad leaves a margin
// of ~80 for the accumulated products of the iteration (the worst case observed is 5e-7).
constexpr double kConvergedAngle = 1e-5;

TEST(ExtractRotationFromMatrix, RecoversRotationOfStretchedRotations)
{
    MathTest::RandomGeometry rng(21);
    for (int n = 0; n < 2000; ++n)
    {
        const Quaternion r = rng.Rotation();
        const Matrix4 a = Embed(r.toRotationMatrix() * RandomStretch(rng, 0.5f, 2.0f));
        // A cold start from the identity, up to a half turn away: the iteration converges linearly,
        // at a rate set by the stretch's condition number (4 here), so give it room.
        Quaternion q = Quaternion::Identity();
        ExtractRotationFromMatrix(a, q, 100);
        EXPECT_LE(MathTest::AngleBetween(q, r), kConvergedAngle);
        EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
    }
}

TEST(ExtractRotationFromMatrix, AgreesWithSingularValueDecomposition)
{
    // The polar rotation U·Vᵀ from a double-precision SVD, for general matrices of positive
    // determinant (not built as R·S, so no rotation is known in advance).
    MathTest::RandomGeometry rng(22);
    int tested = 0;
    while (tested < 500)
    {
        Matrix3 m;
        for (int i = 0; i < 3; ++i)
            m.col(i) = rng.Vec3();
        const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m.cast<double>(),
                                                    Eigen::ComputeFullU | Eigen::ComputeFullV);
        // Well-conditioned and orientation-preserving only: the polar rotation of an inverted or
        // nearly singular matrix is not unique, and convergence slows with the condition number.
        const Eigen::Vector3d sv = svd.singularValues();
        if (m.determinant() <= 0.0f || sv[2] < 0.25 * sv[0])
            continue;
        ++tested;
        const Eigen::Matrix3d polar = svd.matrixU() * svd.matrixV().transpose();
        Quaternion q = Quaternion::Identity();
        ExtractRotationFromMatrix(Embed(m), q, 200);
        EXPECT_LE(MathTest::AngleBetween(q, Quaternion(polar.cast<float>())), 1e-4);
    }
}

TEST(ExtractRotationFromMatrix, WarmStartConvergesInAFewIterations)
{
    // Shape matching restarts from the previous frame's rotation; a frame's motion is small, so a
    // few iterations must remove most of the gap.
    MathTest::RandomGeometry rng(23);
    for (int n = 0; n < 1000; ++n)
    {
        const Quaternion r = rng.Rotation();
        const Matrix4 a = Embed(r.toRotationMatrix() * RandomStretch(rng, 0.5f, 2.0f));
        const Quaternion start = Quaternion(Eigen::AngleAxisf(0.1f, rng.UnitVec3())) * r;
        Quaternion q = start;
        ExtractRotationFromMatrix(a, q, 4);
        const double before = MathTest::AngleBetween(start, r);
        const double after = MathTest::AngleBetween(q, r);
        EXPECT_LT(after, 0.5 * before);
        ExtractRotationFromMatrix(a, q, 60);
        EXPECT_LE(MathTest::AngleBetween(q, r), kConvergedAngle);
    }
}

TEST(ExtractRotationFromMatrix, PureRotationIsAFixedPoint)
{
    MathTest::RandomGeometry rng(24);
    for (int n = 0; n < 200; ++n)
    {
        const Quaternion r = rng.Rotation();
        Quaternion q = Quaternion::Identity();
        ExtractRotationFromMatrix(Embed(r.toRotationMatrix()), q, 100);
        EXPECT_LE(MathTest::AngleBetween(q, r), kConvergedAngle);
    }
}

TEST(ExtractRotationFromMatrix, OnlyTheUpperLeftBlockTakesPart)
{
    MathTest::RandomGeometry rng(25);
    const Quaternion r = rng.Rotation();
    const Matrix3 m = r.toRotationMatrix() * RandomStretch(rng, 0.5f, 2.0f);
    Matrix4 clean = Embed(m);
    Matrix4 dirty = clean;
    dirty.row(3) = Eigen::RowVector4f(7.0f, -3.0f, 2.0f, 9.0f);
    dirty.col(3) = Vector4(5.0f, 4.0f, -6.0f, 9.0f);
    Quaternion qClean = Quaternion::Identity();
    Quaternion qDirty = Quaternion::Identity();
    ExtractRotationFromMatrix(clean, qClean, 30);
    ExtractRotationFromMatrix(dirty, qDirty, 30);
    EXPECT_EQ(qClean.coeffs(), qDirty.coeffs());
}

TEST(ExtractRotationFromMatrix, LeavesGuessUnchangedWithoutWork)
{
    const Quaternion guess = Quaternion(Eigen::AngleAxisf(0.7f, Vector3(1, 2, 3).normalized()));
    Matrix4 zeroBlock = Matrix4::Zero();
    zeroBlock(3, 3) = 5.0f; // outside the block: must not count
    struct Case
    {
        const char* name;
        Matrix4 a;
        unsigned iterations;
    };
    const Case cases[] = {
        {"zero block: no torque, stops at once", zeroBlock, 10},
        {"zero iterations", Embed(Matrix3::Identity()), 0},
    };
    for (const Case& c : cases)
    {
        Quaternion q = guess;
        ExtractRotationFromMatrix(c.a, q, c.iterations);
        EXPECT_EQ(q.coeffs(), guess.coeffs()) << c.name;
    }

    // Starting at the answer, the correction is rounding noise and the guess stays put.
    Quaternion q = guess;
    ExtractRotationFromMatrix(Embed(guess.toRotationMatrix()), q, 10);
    EXPECT_LE(MathTest::AngleBetween(q, guess), kConvergedAngle);
}
} // namespace
} // namespace Quor
