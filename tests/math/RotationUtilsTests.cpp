// Reciprocal guard, ellipsoid radius, frame construction and swing–twist splitting.
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
TEST(IEEEInvert, ZeroOfEitherSignGivesPositiveInfinity)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        float x, expected;
    };
    const Case cases[] = {{0.0f, inf}, {-0.0f, inf}, {4.0f, 0.25f}, {-2.0f, -0.5f}, {inf, 0.0f}};
    for (const Case& c : cases)
        EXPECT_EQ(IEEEInvert(c.x), c.expected) << "x = " << c.x;
    // The sign matters to the slab tests: 1/−0 would be −∞.
    EXPECT_FALSE(std::signbit(IEEEInvert(-0.0f)));
}

TEST(EllipsoidRadius, PointAtTheRadiusLiesOnTheSurface)
{
    // Independent check: r·d, taken into the ellipsoid's frame, satisfies Σ (xᵢ / radiusᵢ)² = 1.
    MathTest::RandomGeometry rng(51);
    for (int n = 0; n < 1000; ++n)
    {
        const Quaternion orientation = rng.Rotation();
        const Vector4 radii(rng.Uniform(0.1f, 3.0f), rng.Uniform(0.1f, 3.0f), rng.Uniform(0.1f, 3.0f), 1.0f);
        const Vector3 d3 = rng.UnitVec3();
        const Vector4 direction(d3.x(), d3.y(), d3.z(), 0.0f);
        const float r = EllipsoidRadius(direction, orientation, radii);
        const Vector3 local = orientation.toRotationMatrix().transpose() * (r * d3);
        EXPECT_NEAR(local.cwiseQuotient(radii.head<3>()).squaredNorm(), 1.0f, 1e-5f);
        EXPECT_GE(r, radii.head<3>().minCoeff() * (1.0f - 1e-6f));
        EXPECT_LE(r, radii.head<3>().maxCoeff() * (1.0f + 1e-6f));
    }
}

TEST(EllipsoidRadius, AxisDirectionsAndDegenerateDirections)
{
    const Vector4 radii(1, 2, 3, 1);
    const Quaternion identity = Quaternion::Identity();
    EXPECT_FLOAT_EQ(EllipsoidRadius(Vector4(0, 1, 0, 0), identity, radii), 2.0f);
    EXPECT_FLOAT_EQ(EllipsoidRadius(Vector4(0, 0, -1, 0), identity, radii), 3.0f);
    // Rotated a quarter turn about z, the ellipsoid's y axis points along world −x.
    const Quaternion quarter(Eigen::AngleAxisf(float(M_PI / 2), Vector3::UnitZ()));
    EXPECT_NEAR(EllipsoidRadius(Vector4(-1, 0, 0, 0), quarter, radii), 2.0f, 1e-5f);
    // No direction to measure along: the first radius stands in.
    EXPECT_FLOAT_EQ(EllipsoidRadius(Vector4(0, 0, 0, 0), identity, radii), 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FLOAT_EQ(EllipsoidRadius(Vector4(nan, 0, 0, 0), identity, radii), 1.0f);
}

TEST(GetOrientationQuaternion, BuildsTheFrameOfTwoDirections)
{
    MathTest::RandomGeometry rng(52);
    for (int n = 0; n < 1000; ++n)
    {
        const Vector4 a0 = rng.Point(-2, 2), b0 = rng.Point(-2, 2);
        Vector4 a = a0, b = b0;
        const Quaternion q = GetOrientationQuaternion(a, b);
        EXPECT_NEAR(q.norm(), 1.0f, 1e-5f);

        // a normalised in place; b replaced by its unit part orthogonal to a (Gram-Schmidt).
        const Vector3 aHat = a0.head<3>().normalized();
        Vector3 bOrtho = b0.head<3>() - b0.head<3>().dot(aHat) * aHat;
        bOrtho.normalize();
        EXPECT_LE((a.head<3>() - aHat).norm(), 1e-5f);
        EXPECT_LE((b.head<3>() - bOrtho).norm(), 1e-4f);
        EXPECT_EQ(b.w(), 0.0f);

        // The rotation carries the local axes onto the frame: +Y → a, +Z → b, +X → a × b.
        EXPECT_LE((q * Vector3::UnitY() - aHat).norm(), 1e-4f);
        EXPECT_LE((q * Vector3::UnitZ() - bOrtho).norm(), 1e-4f);
        EXPECT_LE((q * Vector3::UnitX() - aHat.cross(bOrtho)).norm(), 1e-4f);
    }
}

TEST(GetOrientationQuaternion, ZeroPrimaryDirectionIsLeftAlone)
{
    Vector4 a = Vector4::Zero(), b(0, 0, 1, 0);
    GetOrientationQuaternion(a, b);
    EXPECT_EQ(a, Vector4::Zero());
}

TEST(SwingTwist, SplitsAnyRotationIntoPerpendicularSwingAndAxialTwist)
{
    MathTest::RandomGeometry rng(53);
    for (int n = 0; n < 2000; ++n)
    {
        const Quaternion q = rng.Rotation();
        const Vector3 axis = rng.UnitVec3();
        Quaternion swing, twist;
        SwingTwist(q, axis, swing, twist);
        EXPECT_NEAR(twist.norm(), 1.0f, 1e-5f);
        EXPECT_NEAR(swing.norm(), 1.0f, 1e-5f);
        // Recomposes to q (as a rotation: sign ignored).
        EXPECT_LE(MathTest::AngleBetween(swing * twist, q), 1e-5);
        // The twist rotates about the axis itself, and the swing about an axis perpendicular to it.
        EXPECT_LE(twist.vec().cross(axis).norm(), 1e-5f);
        EXPECT_LE(std::fabs(swing.vec().dot(axis)), 1e-5f);
    }
}

TEST(SwingTwist, PureTwistsAndPureSwings)
{
    const Vector3 axis = Vector3(1, 2, -2).normalized();
    const Vector3 perpendicular = axis.unitOrthogonal();
    Quaternion swing, twist;

    const Quaternion aboutAxis(Eigen::AngleAxisf(1.2f, axis));
    SwingTwist(aboutAxis, axis, swing, twist);
    EXPECT_TRUE(twist.coeffs().isApprox(aboutAxis.coeffs(), 1e-6f));
    EXPECT_LE(MathTest::AngleBetween(swing, Quaternion::Identity()), 1e-6);

    const Quaternion aboutPerpendicular(Eigen::AngleAxisf(2.5f, perpendicular));
    SwingTwist(aboutPerpendicular, axis, swing, twist);
    EXPECT_LE(MathTest::AngleBetween(twist, Quaternion::Identity()), 1e-6);
    EXPECT_TRUE(swing.coeffs().isApprox(aboutPerpendicular.coeffs(), 1e-6f));
}

TEST(SwingTwist, HalfTurnAboutAPerpendicularAxisHasNoTwist)
{
    // The projection onto the axis is the zero quaternion here; normalising it would leave both
    // parts zero, which are no rotations at all.
    const Vector3 axis = Vector3::UnitZ();
    const Quaternion halfTurn(0.0f, 1.0f, 0.0f, 0.0f); // w, x, y, z: a half turn about x
    Quaternion swing, twist;
    SwingTwist(halfTurn, axis, swing, twist);
    EXPECT_EQ(twist.coeffs(), Quaternion::Identity().coeffs());
    EXPECT_EQ(swing.coeffs(), halfTurn.coeffs());
    EXPECT_LE(MathTest::AngleBetween(swing * twist, halfTurn), 1e-7);
}
} // namespace
} // namespace Quor
