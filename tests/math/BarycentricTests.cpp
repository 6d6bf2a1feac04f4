// Barycentric coordinates and interpolation: coordinates of an interpolated point must give back
// the weights it was built from, for points off the plane too (they describe its projection).
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
TEST(BarycentricCoordinates, RoundTripThroughInterpolation)
{
    MathTest::RandomGeometry rng(41);
    int tested = 0;
    while (tested < 2000)
    {
        const Vector3 a = rng.Vec3(), b = rng.Vec3(), c = rng.Vec3();
        const Vector3 normal = (b - a).cross(c - a);
        // Well-shaped triangles: the weights' sensitivity to rounding grows as the area shrinks.
        if (normal.norm() <
            0.2f * std::max({(b - a).squaredNorm(), (c - a).squaredNorm(), (c - b).squaredNorm()}))
            continue;
        ++tested;
        // Weights summing to 1, including negative ones (points outside the triangle).
        const float wb = rng.Uniform(-1.0f, 2.0f), wc = rng.Uniform(-1.0f, 2.0f);
        const Vector3 weights(1.0f - wb - wc, wb, wc);
        const Vector3 onPlane = BarycentricInterpolation(a, b, c, weights);
        const Vector3 offPlane = onPlane + rng.Uniform(-2.0f, 2.0f) * normal.normalized();

        for (const Vector3& p : {onPlane, offPlane})
        {
            Vector3 result(-7.0f, -7.0f, -7.0f);
            BarycentricCoordinates(a, b, c, p, result);
            EXPECT_LE((result - weights).cwiseAbs().maxCoeff(), 1e-4f) << "weights " << weights.transpose();
            EXPECT_NEAR(result.sum(), 1.0f, 1e-5f);
        }
    }
}

TEST(BarycentricCoordinates, CornersGetUnitWeights)
{
    const Vector3 a(0.3f, -1.0f, 2.0f), b(1.5f, 0.2f, -0.4f), c(-0.8f, 0.9f, 0.1f);
    const Vector3* corners[] = {&a, &b, &c};
    for (int k = 0; k < 3; ++k)
    {
        Vector3 w;
        BarycentricCoordinates(a, b, c, *corners[k], w);
        EXPECT_LE((w - Vector3::Unit(k)).cwiseAbs().maxCoeff(), 1e-6f)
            << "corner " << k << ": " << w.transpose();
    }
}

TEST(BarycentricCoordinates, DegenerateTriangleLeavesWeightsUnchanged)
{
    // Collinear corners and coincident corners: no plane, so no weights.
    const Vector3 o(0, 0, 0), x1(1, 0, 0), x2(2, 0, 0);
    const Vector3 triangles[][3] = {{o, x1, x2}, {o, o, x2}, {x1, x1, x1}};
    for (const auto& t : triangles)
    {
        Vector3 w(0.25f, -3.0f, 8.0f);
        BarycentricCoordinates(t[0], t[1], t[2], Vector3(0.5f, 1.0f, 0.0f), w);
        EXPECT_EQ(w, Vector3(0.25f, -3.0f, 8.0f));
    }
}

TEST(BarycentricInterpolation, OverloadsAgreeLaneByLane)
{
    MathTest::RandomGeometry rng(42);
    for (int n = 0; n < 100; ++n)
    {
        const Vector4 a = rng.Point(-1, 1, rng.Uniform(-1, 1)), b = rng.Point(-1, 1, rng.Uniform(-1, 1)),
                      c = rng.Point(-1, 1, rng.Uniform(-1, 1));
        const Vector3 w = rng.Vec3();
        const Vector4 v4 = BarycentricInterpolation(a, b, c, w);
        const Vector3 v3 =
            BarycentricInterpolation(Vector3(a.head<3>()), Vector3(b.head<3>()), Vector3(c.head<3>()), w);
        for (int lane = 0; lane < 4; ++lane)
        {
            const float scalar = BarycentricInterpolation(a[lane], b[lane], c[lane], w);
            EXPECT_FLOAT_EQ(v4[lane], scalar) << "lane " << lane;
            if (lane < 3)
            {
                EXPECT_FLOAT_EQ(v3[lane], scalar) << "lane " << lane;
            }
        }
    }
}

TEST(BarycentricExtrapolationScale, SpreadCorrectionMovesThePointByItsFullAmount)
{
    // A correction δ wanted at a barycentric point is spread to the corners as s·wᵢ·δ; the point
    // then moves by Σ wᵢ·(s·wᵢ·δ) = s·|w|²·δ, which must be exactly δ.
    MathTest::RandomGeometry rng(43);
    for (int n = 0; n < 200; ++n)
    {
        const float wb = rng.Uniform(0.0f, 1.0f), wc = rng.Uniform(0.0f, 1.0f - wb);
        const Vector3 w(1.0f - wb - wc, wb, wc);
        const Vector3 delta = rng.Vec3();
        const float s = BarycentricExtrapolationScale(w);
        const Vector3 moved = BarycentricInterpolation(Vector3(s * w.x() * delta), Vector3(s * w.y() * delta),
                                                       Vector3(s * w.z() * delta), w);
        EXPECT_LE((moved - delta).norm(), 1e-5f);
    }
    // At a corner nothing needs scaling.
    EXPECT_FLOAT_EQ(BarycentricExtrapolationScale(Vector3(0, 1, 0)), 1.0f);
}
} // namespace
} // namespace Quor
