// Closest points on triangles and segments. Random cases are checked two independent ways: the
// result must be at least as close to p as every point of a dense sampling of the primitive, and
// it must satisfy the projection condition of a convex set, (p − q)·(x − q) ≤ 0 for every corner x
// (which, the set being the hull of its corners, certifies q as the exact closest point).
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
// Coordinates are O(1); single-precision rounding in the region tests and the final a + s·e0 + t·e1
// stays within a few 1e-7. 1e-5 is a margin of roughly 50.
constexpr float kTolerance = 1e-5f;

bool AllFinite(const Vector4& v)
{
    return v.allFinite();
}

// Barycentric parameters (s, t) of q in the triangle's plane, and its distance from that plane,
// solved in double precision as an independent reference.
struct PlaneCoordinates
{
    double s, t, offPlane;
};

PlaneCoordinates Locate(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& q)
{
    const Eigen::Vector3d e0 = (b - a).head<3>().cast<double>();
    const Eigen::Vector3d e1 = (c - a).head<3>().cast<double>();
    const Eigen::Vector3d d = (q - a).head<3>().cast<double>();
    Eigen::Matrix<double, 3, 2> basis;
    basis << e0, e1;
    const Eigen::Vector2d st = (basis.transpose() * basis).ldlt().solve(basis.transpose() * d);
    return {st[0], st[1], (basis * st - d).norm()};
}

float SampledTriangleDistance(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& p, int n)
{
    float best = std::numeric_limits<float>::max();
    for (int i = 0; i <= n; ++i)
        for (int j = 0; i + j <= n; ++j)
        {
            const float s = float(i) / n, t = float(j) / n;
            best = std::min(best, (a + s * (b - a) + t * (c - a) - p).norm());
        }
    return best;
}

float SampledSegmentDistance(const Vector4& a, const Vector4& b, const Vector4& p, int n)
{
    float best = std::numeric_limits<float>::max();
    for (int i = 0; i <= n; ++i)
        best = std::min(best, (a + (float(i) / n) * (b - a) - p).norm());
    return best;
}

TEST(NearestPointOnTri, RandomTrianglesAgainstSamplingAndProjectionCondition)
{
    MathTest::RandomGeometry rng(31);
    int triangles = 0;
    while (triangles < 300)
    {
        const Vector4 a = rng.Point(), b = rng.Point(), c = rng.Point();
        // Well-shaped triangles only, so the double-precision location of q is well conditioned;
        // thin and degenerate ones have their own tests.
        const float area2 = (b - a).head<3>().cross((c - a).head<3>()).norm();
        if (area2 < 0.2f * std::max({(b - a).squaredNorm(), (c - a).squaredNorm(), (c - b).squaredNorm()}))
            continue;
        ++triangles;
        const Vector3 normal = (b - a).head<3>().cross((c - a).head<3>()).normalized();
        for (int n = 0; n < 20; ++n)
        {
            // Barycentric weights well outside [0, 1] reach all seven regions; the normal offset
            // lifts p off the plane on either side.
            const float u = rng.Uniform(-1.5f, 2.5f), v = rng.Uniform(-1.5f, 2.5f);
            Vector4 p = a + u * (b - a) + v * (c - a);
            p.head<3>() += rng.Uniform(-1.0f, 1.0f) * normal;

            const Vector4 q = NearestPointOnTri(a, b, c, p);
            ASSERT_TRUE(AllFinite(q));
            EXPECT_EQ(q.w(), 0.0f);

            const PlaneCoordinates loc = Locate(a, b, c, q);
            EXPECT_LE(loc.offPlane, kTolerance);
            EXPECT_GE(loc.s, -kTolerance);
            EXPECT_GE(loc.t, -kTolerance);
            EXPECT_LE(loc.s + loc.t, 1.0 + kTolerance);

            for (const Vector4* x : {&a, &b, &c})
                EXPECT_LE((p - q).dot(*x - q), kTolerance) << "not the closest point";

            EXPECT_LE((q - p).norm(), SampledTriangleDistance(a, b, c, p, 40) + kTolerance);
        }
    }
}

TEST(NearestPointOnTri, ExamplesOnTheUnitRightTriangle)
{
    const Vector4 a(0, 0, 0, 0), b(1, 0, 0, 0), c(0, 1, 0, 0);
    struct Case
    {
        Vector4 p, expected;
    };
    const Case cases[] = {
        {{0.25f, 0.25f, 1, 0}, {0.25f, 0.25f, 0, 0}}, // above the interior
        {{2, 2, 0, 0}, {0.5f, 0.5f, 0, 0}},           // beyond the hypotenuse
        {{-1, -1, 0, 0}, a},                          // beyond corner a
        {{3, -1, 0, 0}, b},                           // beyond corner b
        {{-1, 3, 0, 0}, c},                           // beyond corner c
        {{0.5f, -2, 0.5f, 0}, {0.5f, 0, 0, 0}},       // beside edge a–b
        {{-2, 0.5f, -0.5f, 0}, {0, 0.5f, 0, 0}},      // beside edge a–c
        {{0.3f, 0.2f, 0, 0}, {0.3f, 0.2f, 0, 0}},     // on the triangle itself
    };
    for (const Case& k : cases)
    {
        const Vector4 q = NearestPointOnTri(a, b, c, k.p);
        EXPECT_LE((q - k.expected).norm(), 1e-6f) << "p = " << k.p.transpose() << " gave " << q.transpose();
    }
}

TEST(NearestPointOnTri, FourthLaneOfTheQueryDoesNotMoveTheResult)
{
    // The dot products run over four lanes; with the triangle's fourth lanes 0, p's fourth lane only
    // adds a constant to the squared distance and cannot change the minimiser.
    MathTest::RandomGeometry rng(32);
    for (int n = 0; n < 200; ++n)
    {
        const Vector4 a = rng.Point(), b = rng.Point(), c = rng.Point();
        Vector4 p = rng.Point(-2.0f, 2.0f);
        const Vector4 flat = NearestPointOnTri(a, b, c, p);
        p.w() = rng.Uniform(-5.0f, 5.0f);
        EXPECT_TRUE((NearestPointOnTri(a, b, c, p) - flat).norm() <= 1e-6f);
    }
}

// Corners that are collinear or coincide leave no interior and make the region formulas divide by
// zero. The answer must be the closest point of the hull (the longest edge), never NaN.
TEST(NearestPointOnTri, DegenerateTrianglesReduceToTheirLongestEdge)
{
    struct Case
    {
        const char* name;
        Vector4 a, b, c, hullStart, hullEnd;
    };
    const Vector4 o(0, 0, 0, 0), x1(1, 0, 0, 0), x2(2, 0, 0, 0), x3(3, 0, 0, 0);
    const Case cases[] = {
        {"middle corner between the others", o, x1, x3, o, x3},
        {"first corner in the middle", x1, o, x3, o, x3},
        {"last corner in the middle", o, x3, x2, o, x3},
        {"a = b", o, o, x2, o, x2},
        {"a = c", x2, o, x2, o, x2},
        {"b = c", o, x2, x2, o, x2},
        {"all three equal", x1, x1, x1, x1, x1},
    };
    MathTest::RandomGeometry rng(33);
    for (const Case& k : cases)
        for (int n = 0; n < 200; ++n)
        {
            const Vector4 p = rng.Point(-2.0f, 5.0f);
            const Vector4 q = NearestPointOnTri(k.a, k.b, k.c, p);
            ASSERT_TRUE(AllFinite(q)) << k.name;
            EXPECT_LE((q - NearestPointOnEdge(k.hullStart, k.hullEnd, p)).norm(), 1e-6f) << k.name;
        }
}

TEST(NearestPointOnTri, RandomCollinearAndSliverTrianglesStayOnTheHull)
{
    MathTest::RandomGeometry rng(34);
    for (int n = 0; n < 500; ++n)
    {
        const Vector4 a = rng.Point(), b = rng.Point();
        // c on the line through a and b (possibly outside the segment), optionally lifted off it by
        // far less than single precision can resolve against the edge lengths.
        Vector4 c = a + rng.Uniform(-1.0f, 2.0f) * (b - a);
        if (n % 2)
            c.head<3>() += 1e-6f * rng.UnitVec3();
        const Vector4 p = rng.Point(-2.0f, 2.0f);
        const Vector4 q = NearestPointOnTri(a, b, c, p);
        ASSERT_TRUE(AllFinite(q));
        const float sampled = SampledTriangleDistance(a, b, c, p, 200);
        // The sampling resolves the hull to 1/200 of its length, about 0.02 here.
        EXPECT_LE((q - p).norm(), sampled + 1e-5f);
        EXPECT_GE((q - p).norm(), sampled - 0.03f);
    }
}

// Independent double-precision reference: the projection onto the plane if it falls inside,
// otherwise the closest of the three edges.
Eigen::Vector3d ReferenceSegmentPoint(const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                      const Eigen::Vector3d& p)
{
    const Eigen::Vector3d e = b - a;
    const double length2 = e.squaredNorm();
    const double t = length2 > 0.0 ? std::clamp((p - a).dot(e) / length2, 0.0, 1.0) : 0.0;
    return a + t * e;
}

Eigen::Vector3d ReferenceTrianglePoint(const Vector4& af, const Vector4& bf, const Vector4& cf,
                                       const Vector4& pf)
{
    const Eigen::Vector3d a = af.head<3>().cast<double>(), b = bf.head<3>().cast<double>(),
                          c = cf.head<3>().cast<double>(), p = pf.head<3>().cast<double>();
    Eigen::Vector3d best = ReferenceSegmentPoint(a, b, p);
    for (const Eigen::Vector3d& q : {ReferenceSegmentPoint(a, c, p), ReferenceSegmentPoint(b, c, p)})
        if ((q - p).squaredNorm() < (best - p).squaredNorm())
            best = q;
    const Eigen::Vector3d n = (b - a).cross(c - a);
    if (n.squaredNorm() > 0.0)
    {
        const Eigen::Vector3d projected = p - n * ((p - a).dot(n) / n.squaredNorm());
        if ((b - a).cross(projected - a).dot(n) >= 0.0 && (c - b).cross(projected - b).dot(n) >= 0.0 &&
            (a - c).cross(projected - c).dot(n) >= 0.0)
            best = projected;
    }
    return best;
}

// Thin triangles (relative width from 1e-7 to 1e-1) are where A·C − B² cancels. Unguarded, the region
// formulas miss by the size of the triangle at a width of 1e-4; the distance must stay within 1e-3
// of the exact one across the whole range (the worst seen is about 2e-4).
TEST(NearestPointOnTri, ThinTrianglesStayAccurate)
{
    MathTest::RandomGeometry rng(36);
    for (float width : {1e-7f, 1e-5f, 1e-4f, 1e-3f, 3e-3f, 1e-2f, 1e-1f})
    {
        double worst = 0.0;
        for (int n = 0; n < 10000; ++n)
        {
            const Vector4 a = rng.Point(), b = rng.Point();
            Vector4 c = a + rng.Uniform(-1.0f, 2.0f) * (b - a);
            c.head<3>() += width * (b - a).norm() * rng.UnitVec3();
            const Vector4 p = rng.Point(-2.0f, 2.0f);
            const Vector4 q = NearestPointOnTri(a, b, c, p);
            ASSERT_TRUE(AllFinite(q));
            const Eigen::Vector3d pd = p.head<3>().cast<double>();
            const double exact = (ReferenceTrianglePoint(a, b, c, p) - pd).norm();
            worst = std::max(worst, std::fabs((q.head<3>().cast<double>() - pd).norm() - exact));
        }
        EXPECT_LE(worst, 1e-3) << "relative width " << width;
    }
}

TEST(NearestPointOnEdge, RandomSegmentsAgainstSamplingAndProjectionCondition)
{
    MathTest::RandomGeometry rng(35);
    for (int n = 0; n < 3000; ++n)
    {
        const Vector4 a = rng.Point(), b = rng.Point();
        const Vector4 p = rng.Point(-2.0f, 2.0f);
        const Vector4 q = NearestPointOnEdge(a, b, p);
        // On the segment: collinear with a and b and between them.
        const Vector4 e = b - a;
        const float along = (q - a).dot(e) / e.squaredNorm();
        EXPECT_GE(along, -kTolerance);
        EXPECT_LE(along, 1.0f + kTolerance);
        EXPECT_LE((a + along * e - q).norm(), kTolerance);
        // Closest: projection condition at both ends, and no sample closer.
        EXPECT_LE((p - q).dot(a - q), kTolerance);
        EXPECT_LE((p - q).dot(b - q), kTolerance);
        EXPECT_LE((q - p).norm(), SampledSegmentDistance(a, b, p, 1000) + kTolerance);
    }
}

TEST(NearestPointOnEdge, ExamplesAndZeroLengthSegment)
{
    const Vector4 a(0, 0, 0, 0), b(2, 0, 0, 0);
    EXPECT_EQ(NearestPointOnEdge(a, b, Vector4(1, 1, 0, 0)), Vector4(1, 0, 0, 0));
    EXPECT_EQ(NearestPointOnEdge(a, b, Vector4(-1, 1, 0, 0)), a);
    EXPECT_EQ(NearestPointOnEdge(a, b, Vector4(3, 0, 0, 0)), b);
    EXPECT_EQ(NearestPointOnEdge(b, b, Vector4(5, 1, 0, 0)), b);
}
} // namespace
} // namespace Quor
