// Poses with non-uniform scale: the cached matrices, the in-place mappings, inversion and blending.
#include "math/RandomGeometry.h"
#include "math/Transform.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
// Checked while compiling, so a member change that alters the alignment stops the build before any
// test runs; a stricter alignment than 16 fails as well.
static_assert(alignof(Transform) == 16, "transforms live in aligned collider records");

// Scale factors stay between 0.3 and 3, so no axis is flattened or mirrored and the inverse
// mappings, which divide by the scale, magnify rounding error by little more than three. That
// keeps the absolute tolerances below meaningful.
Transform RandomTransform(MathTest::RandomGeometry& rng, bool uniformScale)
{
    // Drawn even when the scale is non-uniform, so removing or moving this draw shifts the values
    // every later call gets from rng.
    const float s = rng.Uniform(0.3f, 3.0f);
    const Vector4 scale =
        uniformScale ? Vector4(s, s, s, 1)
                     : Vector4(rng.Uniform(0.3f, 3.0f), rng.Uniform(0.3f, 3.0f), rng.Uniform(0.3f, 3.0f), 1);
    return Transform(rng.Point(-5, 5), scale, rng.Rotation());
}

TEST(Transform, DefaultIsTheIdentity)
{
    const Transform t;
    EXPECT_EQ(t.translation, Vector4::Zero());
    EXPECT_EQ(t.scale, Vector4::Ones());
    EXPECT_EQ(t.rotation.coeffs(), Quaternion::Identity().coeffs());
    EXPECT_EQ(t.rotationMatrix, Matrix4::Identity());
    EXPECT_EQ(t.inverseRotationMatrix, Matrix4::Identity());
}

TEST(Transform, ConstructorFixesTheFourthLanesAndDerivesBothMatrices)
{
    // The components are w, x, y, z. Their squares sum to 0.99, so they need normalising before
    // they describe a rotation.
    const Quaternion q = Quaternion(0.3f, -0.5f, 0.1f, 0.8f).normalized();
    // The 5 and 7 are deliberately not the values those lanes must hold: a constructor that merely
    // copied its arguments would fail the next two checks.
    const Transform t(Vector4(1, 2, 3, 5), Vector4(2, 3, 4, 7), q);
    EXPECT_EQ(t.translation, Vector4(1, 2, 3, 0));
    EXPECT_EQ(t.scale, Vector4(2, 3, 4, 1));
    EXPECT_EQ(t.rotation.coeffs(), q.coeffs()); // stored as given, not normalised again

    // Upper-left block rotates like the quaternion; identity outside it; the inverse its transpose.
    for (const Vector3& v : {Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0.3f, -2, 5)})
        EXPECT_LE((t.rotationMatrix.topLeftCorner<3, 3>() * v - q * v).norm(), 1e-5f);
    EXPECT_EQ(t.rotationMatrix.row(3), Eigen::RowVector4f(0, 0, 0, 1));
    EXPECT_EQ(t.rotationMatrix.col(3), Vector4(0, 0, 0, 1));
    // Exact equality is possible because transposing only moves elements, whereas a numerically
    // computed inverse could differ in the last bits.
    EXPECT_EQ(t.inverseRotationMatrix, t.rotationMatrix.transpose());
}

TEST(Transform, MappingsMatchTheirDefinitionsAndKeepTheFourthLane)
{
    MathTest::RandomGeometry rng(81);
    for (int n = 0; n < 200; ++n)
    {
        const Transform t = RandomTransform(rng, false);
        const Vector3 p = rng.Vec3(-4, 4);
        // An arbitrary fourth lane exposes a mapping that resets it to 0 or 1 or lets the scale or
        // translation reach it.
        const float w = rng.Uniform(-3, 3);
        const Vector4 v(p.x(), p.y(), p.z(), w);
        // Reference: the quaternion rotating 3-vectors directly.
        const Vector3 translation = t.translation.head<3>(), scale = t.scale.head<3>();
        // The expected values use the conjugate as the inverse rotation, which holds only for a
        // unit quaternion.
        const Quaternion& q = t.rotation;

        struct Case
        {
            const char* name;
            void (Transform::*op)(Vector4&) const;
            Vector3 expected;
        };
        // Order matters in these formulas. With scale (2, 1, 1) and a quarter turn about z, (1, 0,
        // 0) scales to (2, 0, 0) and rotates to (0, 2, 0). Undoing it must unrotate to (2, 0, 0)
        // before dividing; dividing first would end at (2, 0, 0) instead of (1, 0, 0).
        const Case cases[] = {
            {"TransformPointUnscaled", &Transform::TransformPointUnscaled, translation + q * p},
            {"InverseTransformPointUnscaled", &Transform::InverseTransformPointUnscaled,
             q.conjugate() * (p - translation)},
            {"TransformDirection", &Transform::TransformDirection, q * p},
            {"TransformVector", &Transform::TransformVector, q * scale.cwiseProduct(p)},
            {"InverseTransformVector", &Transform::InverseTransformVector,
             (q.conjugate() * p).cwiseQuotient(scale)},
            {"InverseTransformPoint", &Transform::InverseTransformPoint,
             (q.conjugate() * (p - translation)).cwiseQuotient(scale)},
        };
        for (const Case& c : cases)
        {
            // The mappings overwrite their argument, so each case starts from a fresh copy.
            Vector4 out = v;
            (t.*c.op)(out);
            EXPECT_LE((out.head<3>() - c.expected).norm(), 1e-4f) << c.name;
            EXPECT_FLOAT_EQ(out.w(), w) << c.name;
        }
    }
}

TEST(Transform, ForwardAndInverseMappingsUndoEachOther)
{
    MathTest::RandomGeometry rng(82);
    for (int n = 0; n < 200; ++n)
    {
        const Transform t = RandomTransform(rng, false);
        const Vector4 p = rng.Point(-4, 4);

        // The scaled forward point mapping is TransformVector plus the translation.
        Vector4 v = p;
        t.TransformVector(v);
        // The translation's fourth lane is 0, so this addition leaves v's own unchanged and the
        // four-lane comparison below stays valid.
        v += t.translation;
        t.InverseTransformPoint(v);
        EXPECT_LE((v - p).norm(), 1e-4f);

        // Starting again from p keeps the rounding error of one round trip out of the next.
        v = p;
        t.TransformPointUnscaled(v);
        t.InverseTransformPointUnscaled(v);
        EXPECT_LE((v - p).norm(), 1e-4f);

        v = p;
        t.TransformVector(v);
        t.InverseTransformVector(v);
        EXPECT_LE((v - p).norm(), 1e-4f);
    }
}

// Applies the transform's own scale-then-rotate-then-translate mapping.
Vector4 Apply(const Transform& t, Vector4 p)
{
    // p is a by-value copy, so the in-place mapping leaves the caller's point intact for the later
    // comparison.
    t.TransformVector(p);
    return p + t.translation;
}

TEST(Transform, InverseIsExactWhenScaleAndRotationCommute)
{
    // The inverse is itself a scale-then-rotate transform, so it undoes t exactly when scaling
    // and rotating commute: uniform scale, no rotation, or a rotation about an axis whose
    // perpendicular plane is scaled uniformly. Otherwise it is visibly off.
    struct Case
    {
        const char* name;
        Vector4 scale;
        Quaternion rotation;
        // Selects which of two well separated bounds applies: at most 1e-4 for an exact inverse,
        // more than 0.1 otherwise.
        bool exact;
    };
    const Quaternion aboutZ(Eigen::AngleAxisf(0.9f, Vector3::UnitZ()));
    const Quaternion aboutX(Eigen::AngleAxisf(0.9f, Vector3::UnitX()));
    const Quaternion general = Quaternion(0.2f, 0.4f, -0.6f, 0.66f).normalized();
    // Both (2, 2, 5) cases turn by the same angle and differ only in axis. About z the rotation
    // mixes x and y, both scaled by 2, so the order is irrelevant; about x it mixes y and z,
    // scaled by 2 and 5, so it is not.
    const Case cases[] = {
        {"uniform scale, general rotation", {1.7f, 1.7f, 1.7f, 1}, general, true},
        {"non-uniform scale, no rotation", {0.5f, 2.0f, 3.0f, 1}, Quaternion::Identity(), true},
        {"scale (2, 2, 5), rotation about z", {2, 2, 5, 1}, aboutZ, true},
        {"scale (2, 2, 5), rotation about x", {2, 2, 5, 1}, aboutX, false},
        {"non-uniform scale, general rotation", {0.5f, 2.0f, 3.0f, 1}, general, false},
    };
    MathTest::RandomGeometry rng(83);
    for (const Case& c : cases)
    {
        const Transform t(Vector4(1, -2, 3, 0), c.scale, c.rotation);
        const Transform inverse = t.Inverse();
        EXPECT_EQ(inverse.translation.w(), 0.0f) << c.name;
        EXPECT_EQ(inverse.scale.w(), 1.0f) << c.name;
        EXPECT_EQ(inverse.inverseRotationMatrix, inverse.rotationMatrix.transpose()) << c.name;
        float worst = 0.0f;
        for (int n = 0; n < 50; ++n)
        {
            const Vector4 p = rng.Point(-3, 3);
            // Tracks the largest error over both orders of composition. An exact case must
            // therefore hold at every sampled point, while an inexact one needs just one point
            // that is clearly off.
            worst = std::max(
                {worst, (Apply(inverse, Apply(t, p)) - p).norm(), (Apply(t, Apply(inverse, p)) - p).norm()});
        }
        if (c.exact)
            EXPECT_LE(worst, 1e-4f) << c.name;
        else
            EXPECT_GT(worst, 0.1f) << c.name;
    }
}

TEST(Transform, InterpolateEndpointsAndMidpoint)
{
    MathTest::RandomGeometry rng(84);
    for (int n = 0; n < 100; ++n)
    {
        const Transform a = RandomTransform(rng, false), b = RandomTransform(rng, false);

        const Transform atZero = a.Interpolate(b, 0, 0, 0);
        // Equality is exact at 0 but has a tolerance at 1, since a blend of the form a + s(b − a)
        // returns a for s = 0 yet may round for s = 1.
        EXPECT_EQ(atZero.translation, a.translation);
        EXPECT_EQ(atZero.scale, a.scale);
        EXPECT_LE(MathTest::AngleBetween(atZero.rotation, a.rotation), 1e-6);

        const Transform atOne = a.Interpolate(b, 1, 1, 1);
        EXPECT_LE((atOne.translation - b.translation).norm(), 1e-5f);
        EXPECT_LE((atOne.scale - b.scale).norm(), 1e-5f);
        EXPECT_LE(MathTest::AngleBetween(atOne.rotation, b.rotation), 1e-5);

        // Each parameter drives its own part; slerp halves the angle between the rotations.
        const Transform mixed = a.Interpolate(b, 0.5f, 0.0f, 0.5f);
        EXPECT_LE((mixed.translation - 0.5f * (a.translation + b.translation)).norm(), 1e-5f);
        // The zero passed as the second parameter belongs to the scale, which must stay at a's
        // value while the other two parts move.
        EXPECT_EQ(mixed.scale, a.scale);
        const double total = MathTest::AngleBetween(a.rotation, b.rotation);
        // Both distances are needed: many rotations lie half the total angle from a, but being
        // equally far from b as well puts the result on the shortest arc. For a total of 2
        // radians, each must be 1.
        EXPECT_NEAR(MathTest::AngleBetween(a.rotation, mixed.rotation), total / 2, 1e-4);
        EXPECT_NEAR(MathTest::AngleBetween(mixed.rotation, b.rotation), total / 2, 1e-4);
        // Built through the constructor: matrices follow the blended rotation.
        EXPECT_LE((mixed.rotationMatrix.topLeftCorner<3, 3>() - mixed.rotation.toRotationMatrix()).norm(),
                  1e-6f);
    }
}
} // namespace
} // namespace Quor
