// Axis-aligned boxes: construction, growth, transformation, clamping and segment tests.
#include "math/Bounds.h"
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"
#include "math/Transform.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
static_assert(alignof(Bounds) == 16, "boxes sit in SSE registers and aligned arrays");
static_assert(sizeof(Bounds) == 32, "two four-float corners, nothing else");

// An empty box is inverted, with min above max in x, y and z, so taking the minimum and maximum
// with the first point replaces both corners without a special case.
TEST(Bounds, DefaultIsEmptyAndFirstPointSetsBothCorners)
{
    Bounds box;
    EXPECT_EQ(box.min, Vector4(FLT_MAX, FLT_MAX, FLT_MAX, 0.0f));
    EXPECT_EQ(box.max, Vector4(-FLT_MAX, -FLT_MAX, -FLT_MAX, 0.0f));
    // The extremes are finite rather than infinite, so arithmetic on an empty box does not start
    // from infinities, whose difference would be NaN.
    EXPECT_TRUE(std::isfinite(box.min.x()) && std::isfinite(box.max.x()));

    // The fourth lanes start at 0 rather than inverted, so they keep 0 on one side.
    box.Encapsulate(Vector4(1.0f, -2.0f, 3.0f, 5.0f));
    EXPECT_EQ(box.min, Vector4(1.0f, -2.0f, 3.0f, 0.0f));
    EXPECT_EQ(box.max, Vector4(1.0f, -2.0f, 3.0f, 5.0f));

    // The mirror case: a negative fourth lane lowers min.w to -2 while max.w keeps its starting 0.
    Bounds negative;
    negative.Encapsulate(Vector4(0.5f, 0.5f, 0.5f, -2.0f));
    EXPECT_EQ(negative.min.w(), -2.0f);
    EXPECT_EQ(negative.max.w(), 0.0f);
}

TEST(Bounds, EncapsulateContainsEveryPoint)
{
    MathTest::RandomGeometry rng(71);
    Bounds box;
    // Vector4 needs 16-byte alignment, which the default allocator does not guarantee before
    // C++17.
    std::vector<Vector4, Eigen::aligned_allocator<Vector4>> points;
    for (int i = 0; i < 100; ++i)
    {
        points.push_back(rng.Point(-10, 10));
        box.Encapsulate(points.back());
    }
    // The reference covers three axes, because the fourth lanes start at 0 and so need not equal
    // the extremes of the points. Equality is exact since minimum and maximum pick an input value
    // without rounding.
    for (int axis = 0; axis < 3; ++axis)
    {
        float lo = FLT_MAX, hi = -FLT_MAX;
        for (const Vector4& p : points)
        {
            lo = std::min(lo, p[axis]);
            hi = std::max(hi, p[axis]);
        }
        EXPECT_EQ(box.min[axis], lo);
        EXPECT_EQ(box.max[axis], hi);
    }
}

// FromParticle boxes two positions and grows the result by the radius in each lane. In y,
// positions 2 and -1 with radius 0.5 give -1.5 to 2.5, the longest extent at 4; in the fourth lane
// 0 becomes -0.5 to 0.5.
TEST(Bounds, FromParticleGrowsAllLanesFromEdgeKeepsTheFourth)
{
    Bounds box;
    box.FromParticle(Vector4(0, 2, 0, 0), Vector4(1, -1, 2, 0), Vector4::Constant(0.5f));
    EXPECT_EQ(box.min, Vector4(-0.5f, -1.5f, -0.5f, -0.5f));
    EXPECT_EQ(box.max, Vector4(1.5f, 2.5f, 2.5f, 0.5f));
    EXPECT_FLOAT_EQ(box.LongestAxis(), 4.0f);

    // Distinct marker values, so the test notices if FromEdge writes the fourth lanes. In x, the
    // ends 1 and 3 with radius 0.25 give 0.75 to 3.25.
    box.min.w() = -7.0f;
    box.max.w() = 9.0f;
    box.FromEdge(Vector3(1, 5, -1), Vector3(3, 4, -2), 0.25f);
    EXPECT_EQ(box.min, Vector4(0.75f, 3.75f, -2.25f, -7.0f));
    EXPECT_EQ(box.max, Vector4(3.25f, 5.25f, -0.75f, 9.0f));
}

TEST(Bounds, LongestAxisCountsTheFourthLane)
{
    // The particle grid grows the fourth lane by the particle's radius and reads it back here.
    Bounds box(Vector4(0, 0, 0, -10), Vector4(1, 2, 3, 10));
    // The extents are 1, 2, 3 and 20, so the fourth lane wins. In the flat box below it is 0 and y
    // wins with 4.
    EXPECT_FLOAT_EQ(box.LongestAxis<false>(), 20.0f);
    Bounds flat(Vector4(0, 0, 0, 0), Vector4(1, 4, 3, 0));
    EXPECT_FLOAT_EQ(flat.LongestAxis(), 4.0f);
}

TEST(Bounds, TransformByEdgeCases)
{
    // The fourth lanes hold 3 and 4 so that the expected zeros prove they were cleared, not merely
    // left alone.
    const Bounds unit(Vector4(0, 0, 0, 3), Vector4(1, 2, 3, 4));
    struct Case
    {
        const char* name;
        Transform t;
        Vector4 min, max;
    };
    // A quarter turn sends (x, y) to (-y, x). With x in 0..1 and y in 0..2, the new x runs from -2
    // to 0, or 8 to 10 after the shift by 10, and the new y from 0 to 1.
    const Quaternion quarterZ(Eigen::AngleAxisf(float(M_PI / 2), Vector3::UnitZ()));
    const Case cases[] = {
        {"identity keeps the box, zeroes the fourth lanes", Transform(), {0, 0, 0, 0}, {1, 2, 3, 0}},
        {"quarter turn about z swaps the x and y extents",
         Transform(Vector4(10, 0, 0, 0), Vector4::Ones(), quarterZ),
         {8, 0, 0, 0},
         {10, 1, 3, 0}},
        {"scale (2, 1, 1) doubles x about the translated origin",
         Transform(Vector4(5, -1, 0, 0), Vector4(2, 1, 1, 1), Quaternion::Identity()),
         {5, -1, 0, 0},
         {7, 1, 3, 0}},
        {"negative scale mirrors",
         Transform(Vector4::Zero(), Vector4(-1, 1, 1, 1), Quaternion::Identity()),
         {-1, 0, 0, 0},
         {0, 2, 3, 0}},
    };
    for (const Case& c : cases)
    {
        Bounds box = unit;
        box.TransformBy(c.t);
        // A small tolerance is needed because the sine and cosine of the rounded quarter turn are
        // not exactly 1 and 0.
        EXPECT_LE((box.min - c.min).cwiseAbs().maxCoeff(), 1e-6f) << c.name << ": " << box.min.transpose();
        EXPECT_LE((box.max - c.max).cwiseAbs().maxCoeff(), 1e-6f) << c.name << ": " << box.max.transpose();
    }
}

// An affine map turns the box into a parallelepiped whose extremes lie at mapped corners, so the
// box of the eight corners is the exact answer and not just a bound.
TEST(Bounds, TransformByEqualsTheBoxOfTheTransformedCorners)
{
    // Reference: map each of the 8 corners with translation + R·(scale ⊙ p), R from the quaternion
    // directly, and take their box.
    MathTest::RandomGeometry rng(72);
    for (int n = 0; n < 500; ++n)
    {
        // The absolute value keeps the upper corner at or above the lower one, so the random box
        // is never inverted.
        const Vector4 lo = rng.Point(-3, 1), extent = rng.Point(0, 2).cwiseAbs();
        Bounds box(lo, lo + extent);
        const Quaternion q = rng.Rotation();
        const Vector3 scale(rng.Uniform(0.2f, 3.0f), rng.Uniform(0.2f, 3.0f), rng.Uniform(0.2f, 3.0f));
        const Vector3 translation = rng.Vec3(-5, 5);
        const Transform t(Vector4(translation.x(), translation.y(), translation.z(), 0),
                          Vector4(scale.x(), scale.y(), scale.z(), 1), q);

        Vector3 refMin = Vector3::Constant(FLT_MAX), refMax = Vector3::Constant(-FLT_MAX);
        const Matrix3 r = q.toRotationMatrix();
        for (int corner = 0; corner < 8; ++corner)
        {
            // Each bit of the index picks max or min for one axis: corner 5 is binary 101, which
            // takes max x, min y and max z.
            const Vector3 p((corner & 1) ? box.max.x() : box.min.x(),
                            (corner & 2) ? box.max.y() : box.min.y(),
                            (corner & 4) ? box.max.z() : box.min.z());
            const Vector3 mapped = translation + r * scale.cwiseProduct(p);
            refMin = refMin.cwiseMin(mapped);
            refMax = refMax.cwiseMax(mapped);
        }
        // TransformBy changes the box in place, so it has to run after the reference has read the
        // original corners.
        box.TransformBy(t);
        EXPECT_LE((box.min.head<3>() - refMin).cwiseAbs().maxCoeff(), 1e-5f);
        EXPECT_LE((box.max.head<3>() - refMax).cwiseAbs().maxCoeff(), 1e-5f);
        EXPECT_EQ(box.min.w(), 0.0f);
        EXPECT_EQ(box.max.w(), 0.0f);
    }
}

// Clamp limits each extent to the given size and keeps the centre. With size 4, the x extent of 10
// about centre 5 becomes 3 to 7, while the y and z extents of 2 and 4 already fit.
TEST(Bounds, ClampShrinksAboutTheCentre)
{
    const Bounds original(Vector4(0, 0, 0, 0), Vector4(10, 2, 4, 0));
    struct Case
    {
        const char* name;
        Vector4 size, min, max;
    };
    const Case cases[] = {
        {"larger than every extent: unchanged", Vector4::Constant(100), {0, 0, 0, 0}, {10, 2, 4, 0}},
        {"zero: collapsed to the centre", Vector4::Zero(), {5, 1, 2, 0}, {5, 1, 2, 0}},
        {"only the long axis is cut", Vector4::Constant(4), {3, 0, 0, 0}, {7, 2, 4, 0}},
    };
    for (const Case& c : cases)
    {
        Bounds box = original;
        box.Clamp(c.size);
        EXPECT_LE((box.min - c.min).cwiseAbs().maxCoeff(), 1e-6f) << c.name;
        EXPECT_LE((box.max - c.max).cwiseAbs().maxCoeff(), 1e-6f) << c.name;
    }
}

// The <true> form ignores z, so a segment passing above the box hits in the plane and misses in
// space. Touching counts as a hit: from x = -1 to 0 the box is entered at t = 1, the segment's
// end. From -3 to -1 it would be entered at t = 1.5, which is past the end.
TEST(Bounds, IntersectRaySegmentCases)
{
    const Bounds box(Vector4(0, 0, 0, 0), Vector4(1, 1, 1, 0));
    struct Case
    {
        const char* name;
        Vector4 start, end;
        bool planar, spatial;
    };
    const Case cases[] = {
        {"crosses the box", {-1, 0.5f, 0.5f, 0}, {2, 0.5f, 0.5f, 0}, true, true},
        {"ends before reaching it", {-3, 0.5f, 0.5f, 0}, {-1, 0.5f, 0.5f, 0}, false, false},
        {"points away", {-1, 0.5f, 0.5f, 0}, {-2, 0.5f, 0.5f, 0}, false, false},
        {"starts inside", {0.5f, 0.5f, 0.5f, 0}, {0.6f, 0.5f, 0.5f, 0}, true, true},
        {"ends exactly on a face", {-1, 0.5f, 0.5f, 0}, {0, 0.5f, 0.5f, 0}, true, true},
        {"diagonal through a corner region", {-1, -1, -1, 0}, {2, 2, 2, 0}, true, true},
        {"misses beside it", {-1, 2, 0.5f, 0}, {2, 2, 0.5f, 0}, false, false},
        {"passes above it in z", {-1, 0.5f, 5, 0}, {2, 0.5f, 5, 0}, true, false},
        {"vertical drop onto it", {0.5f, 0.5f, 3, 0}, {0.5f, 0.5f, -3, 0}, true, true},
        {"vertical drop beside it", {1.5f, 0.5f, 3, 0}, {1.5f, 0.5f, -3, 0}, false, false},
    };
    for (const Case& c : cases)
    {
        // Axis-parallel segments have zero direction lanes; IEEEInvert turns them into +∞ so the
        // slab of that axis spans everything or nothing.
        const Vector4 d = c.end - c.start;
        const Vector4 inverse(IEEEInvert(d.x()), IEEEInvert(d.y()), IEEEInvert(d.z()), IEEEInvert(d.w()));
        EXPECT_EQ(box.IntersectRay<true>(c.start, inverse), c.planar) << c.name;
        EXPECT_EQ(box.IntersectRay<false>(c.start, inverse), c.spatial) << c.name;
    }
}

TEST(Bounds, IntersectRayAgreesWithSampledSegment)
{
    // Dense sampling of the segment: any sample inside the box means a hit. The sampling can only
    // miss grazing hits, so those are skipped by requiring a clear margin either way.
    MathTest::RandomGeometry rng(73);
    const Bounds box(Vector4(-0.5f, -0.5f, -0.5f, 0), Vector4(0.5f, 0.5f, 0.5f, 0));
    int hits = 0, misses = 0;
    for (int n = 0; n < 3000; ++n)
    {
        const Vector4 start = rng.Point(-2, 2), end = rng.Point(-2, 2);
        // For each sample this is the largest of |x|, |y|, |z| minus the half size 0.5: negative
        // inside, positive outside. The point (0.7, 0, 0) gives 0.2 and the centre gives -0.5.
        float closest = FLT_MAX; // Chebyshev distance of the nearest sample outside the box
        // With coordinates between -2 and 2 a segment spans at most 4 per axis, so 400 steps move
        // at most 0.01 per axis. That is below the 0.02 margin, so a hit cannot slip between
        // samples unnoticed.
        for (int i = 0; i <= 400; ++i)
        {
            const Vector4 p = start + (float(i) / 400) * (end - start);
            closest = std::min(closest, (p.head<3>().cwiseAbs() - Vector3::Constant(0.5f)).maxCoeff());
        }
        if (std::fabs(closest) < 0.02f)
            continue;
        const Vector4 d = end - start;
        const Vector4 inverse(IEEEInvert(d.x()), IEEEInvert(d.y()), IEEEInvert(d.z()), 0.0f);
        const bool expected = closest < 0.0f;
        EXPECT_EQ(box.IntersectRay<false>(start, inverse), expected);
        (expected ? hits : misses)++;
    }
    // Skipped segments are not counted, so these floors make sure that both outcomes were really
    // exercised.
    EXPECT_GT(hits, 100);
    EXPECT_GT(misses, 100);
}
} // namespace
} // namespace Quor
