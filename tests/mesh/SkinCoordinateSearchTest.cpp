// The coordinate search and the error measures that choose a triangle for a vertex: closed forms on
// flat triangles, recovery of known coordinates on curved normal fields, finite results where the
// normal field cannot reach the triangle's plane.
#include "SkinTestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Quor
{
namespace
{
using SkinTest::MakeTriangle;

constexpr int kIterations = TriangleSkinMap::kMaxIterations;
constexpr float kTolerance = TriangleSkinMap::kTolerance;

Vector3 Reproduce(const TriangleSkinData& t, const Vector3& coords)
{
    const Vector3 w(coords.x(), coords.y(), 1.0f - coords.x() - coords.y());
    const Vector3 P = t.p0 * w.x() + t.p1 * w.y() + t.p2 * w.z();
    const Vector3 N = t.n0 * w.x() + t.n1 * w.y() + t.n2 * w.z();
    return P + coords.z() * N;
}

struct FlatCase
{
    Vector3 weights; // of p0, p1, p2
    float height;
};

TEST(FindSkinBarycentricCoords, FlatNormalFieldGivesTheWeightsAndTheHeight)
{
    // All corner normals equal the face normal: every projection is the orthogonal one, so the
    // weights are those of the point's foot and h its distance from the plane (|N| = 1).
    const TriangleSkinData t = MakeTriangle(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(0, 1, 0.5f),
                                            Vector3::Zero(), Vector3::Zero(), Vector3::Zero());
    const Vector3 n = (t.p1 - t.p0).cross(t.p2 - t.p0).normalized();
    TriangleSkinData flat = t;
    flat.n0 = flat.n1 = flat.n2 = n;

    const FlatCase cases[] = {
        {{0.2f, 0.3f, 0.5f}, 0.0f},    // inside, on the surface
        {{0.2f, 0.3f, 0.5f}, 0.1f},    // the normal point of that vertex
        {{1.0f, 0.0f, 0.0f}, 0.0f},    // a corner
        {{1.4f, -0.2f, -0.2f}, -0.3f}, // outside, below
        {{-1.0f, 0.5f, 1.5f}, 2.0f},   // far outside, high above
    };
    for (const FlatCase& c : cases)
    {
        const Vector3 x =
            flat.p0 * c.weights.x() + flat.p1 * c.weights.y() + flat.p2 * c.weights.z() + c.height * n;
        Vector3 coords;
        EXPECT_TRUE(TriangleSkinMap::FindSkinBarycentricCoords(flat, x, coords, kIterations, kTolerance));
        EXPECT_NEAR(coords.x(), c.weights.x(), 1e-5f) << c.weights.transpose() << " h " << c.height;
        EXPECT_NEAR(coords.y(), c.weights.y(), 1e-5f) << c.weights.transpose() << " h " << c.height;
        EXPECT_NEAR(coords.z(), c.height, 1e-5f) << c.weights.transpose() << " h " << c.height;
    }
}

TEST(FindSkinBarycentricCoords, RecoversKnownCoordinatesOnCurvedNormalFields)
{
    // Corner normals tilted up to about 25 degrees from the face normal, points built from known
    // (weights, height) by the formula itself. Heights stay below a fifth of the triangle's size,
    // where the projection is a contraction and the search converges.
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto random3 = [&] { return Vector3(unit(engine), unit(engine), unit(engine)); };
    float worstReproduction = 0.0f;
    int tested = 0;
    while (tested < 500)
    {
        const Vector3 p0 = random3(), p1 = random3(), p2 = random3();
        const Vector3 cross = (p1 - p0).cross(p2 - p0);
        const float size = ((p1 - p0).norm() + (p2 - p0).norm() + (p2 - p1).norm()) / 3.0f;
        if (cross.norm() < 0.3f * size * size) // well shaped only
            continue;
        ++tested;
        const Vector3 n = cross.normalized();
        const auto tilted = [&] { return (n + 0.45f * random3()).normalized(); };
        TriangleSkinData t = MakeTriangle(p0, p1, p2, tilted(), tilted(), tilted());
        for (Vector3* corner : {&t.n0, &t.n1, &t.n2})
            if (corner->dot(n) < 0.9f) // keep within about 25 degrees
                *corner = (*corner + 2.0f * n).normalized();
        const float u = 0.5f * (unit(engine) + 1.0f), v = 0.5f * (unit(engine) + 1.0f) * (1.0f - u);
        const float h = 0.2f * size * unit(engine);
        const Vector3 x = Reproduce(t, Vector3(u, v, h));

        Vector3 coords;
        TriangleSkinMap::FindSkinBarycentricCoords(t, x, coords, kIterations, kTolerance);
        const float miss = (Reproduce(t, coords) - x).norm();
        worstReproduction = std::max(worstReproduction, miss / size);
        // The search stops once a step moves the weights by less than sqrt(1e-5) = 3.2e-3; with the
        // moderate tilts and heights used here the weights left are within about that step.
        EXPECT_NEAR(coords.x(), u, 3.2e-3f);
        EXPECT_NEAR(coords.y(), v, 3.2e-3f);
    }
    // The reproduced point misses by what the weights miss, times the triangle's size.
    EXPECT_LT(worstReproduction, 3.2e-3f);
}

struct DegenerateCase
{
    const char* name;
    TriangleSkinData triangle;
    Vector3 point;
};

TEST(FindSkinBarycentricCoords, NormalFieldParallelToThePlaneGivesFiniteCoordinates)
{
    const Vector3 x(0.3f, 0.2f, 0.4f);
    const Vector3 zero = Vector3::Zero();
    const DegenerateCase cases[] = {
        {"normals in the plane",
         MakeTriangle(zero, Vector3::UnitX(), Vector3::UnitY(), Vector3::UnitX(), Vector3::UnitX(),
                      Vector3::UnitX()),
         x},
        {"normals in the plane, point on it",
         MakeTriangle(zero, Vector3::UnitX(), Vector3::UnitY(), Vector3::UnitY(), Vector3::UnitY(),
                      Vector3::UnitY()),
         Vector3(0.2f, 0.2f, 0.0f)},
        {"normals that cancel at the centre",
         MakeTriangle(zero, Vector3::UnitX(), Vector3::UnitY(), Vector3::UnitZ(), -Vector3::UnitZ(), zero),
         x},
        {"normals almost in the plane",
         MakeTriangle(zero, Vector3::UnitX(), Vector3::UnitY(), Vector3(1, 0, 1e-7f).normalized(),
                      Vector3(0, 1, -1e-7f).normalized(), Vector3(-1, 0, 1e-7f).normalized()),
         x},
        {"all corners at one point",
         MakeTriangle(zero, zero, zero, Vector3::UnitZ(), Vector3::UnitZ(), Vector3::UnitZ()), x},
        {"collinear corners",
         MakeTriangle(zero, Vector3::UnitX(), 2.0f * Vector3::UnitX(), Vector3::UnitZ(), Vector3::UnitZ(),
                      Vector3::UnitZ()),
         x},
    };
    for (const DegenerateCase& c : cases)
    {
        Vector3 coords(NAN, NAN, NAN);
        EXPECT_TRUE(
            TriangleSkinMap::FindSkinBarycentricCoords(c.triangle, c.point, coords, kIterations, kTolerance));
        EXPECT_TRUE(coords.allFinite()) << c.name << ": " << coords.transpose();
        EXPECT_TRUE(std::isfinite(TriangleSkinMap::GetBarycentricError(coords))) << c.name;
    }

    // With the field in the plane from the start, no projection exists at all: the search keeps its
    // starting weights, and the height is measured along the field.
    Vector3 coords;
    TriangleSkinMap::FindSkinBarycentricCoords(cases[0].triangle, x, coords, kIterations, kTolerance);
    EXPECT_FLOAT_EQ(coords.x(), 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(coords.y(), 1.0f / 3.0f);
    EXPECT_NEAR(coords.z(), x.x() - 1.0f / 3.0f, 1e-6f);
}

TEST(CalculateTriangleSkinning, FillsThePositionNormalAndTangentTriples)
{
    const Vector3 z = Vector3::UnitZ();
    TriangleSkinData t = MakeTriangle(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0), z, z, z);
    const Vector3 p(0.25f, 0.25f, 0.0f);
    TriangleSkinMap::CalculateTriangleSkinning(t, p, p + 0.1f * z, p + 0.1f * Vector3::UnitX());
    // The weights are those of p0, p1 (the third is implied).
    EXPECT_NEAR(t.positionCoords.x(), 0.5f, 1e-6f);
    EXPECT_NEAR(t.positionCoords.y(), 0.25f, 1e-6f);
    EXPECT_NEAR(t.positionCoords.z(), 0.0f, 1e-6f);
    EXPECT_NEAR(t.normalCoords.x(), 0.5f, 1e-6f);
    EXPECT_NEAR(t.normalCoords.y(), 0.25f, 1e-6f);
    EXPECT_NEAR(t.normalCoords.z(), 0.1f, 1e-6f);
    EXPECT_NEAR(t.tangentCoords.x(), 0.4f, 1e-6f);
    EXPECT_NEAR(t.tangentCoords.y(), 0.35f, 1e-6f);
    EXPECT_NEAR(t.tangentCoords.z(), 0.0f, 1e-6f);
}

TEST(GetBarycentricError, SquaresHowFarEachWeightLiesOutsideTheUnitRange)
{
    struct Case
    {
        float u, v, expected;
    };
    const Case cases[] = {
        {0.2f, 0.3f, 0.0f},   // inside
        {0.0f, 0.0f, 0.0f},   // a corner (w = 1)
        {0.5f, 0.5f, 0.0f},   // on an edge (w = 0)
        {1.5f, 0.0f, 0.5f},   // u above 1 by 0.5, w = -0.5 below 0 by 0.5
        {-0.5f, 0.5f, 0.25f}, // u below 0 by 0.5, w = 1
        {2.0f, 2.0f, 11.0f},  // u, v above 1 by 1 each, w = -3 below 0 by 3: 1 + 1 + 9
    };
    for (const Case& c : cases)
        EXPECT_NEAR(TriangleSkinMap::GetBarycentricError(Vector3(c.u, c.v, 0.7f)), c.expected, 1e-6f)
            << c.u << ", " << c.v;
}

TEST(GetTriangleMappingError, WeighsOutsideWeightsNormalDisagreementAndRelativeHeight)
{
    const Vector3 z = Vector3::UnitZ();
    // Corners of an equilateral triangle of side 2: mean edge length L = 2.
    TriangleSkinData t =
        MakeTriangle(Vector3(0, 0, 0), Vector3(2, 0, 0), Vector3(1, std::sqrt(3.0f), 0), z, z, z);

    // Inside, height 0.5: only the height term, (0.5 / 2) · 0.3.
    t.positionCoords = Vector3(0.3f, 0.3f, 0.5f);
    t.normalCoords = Vector3(2.0f, 0.0f, 0.6f); // outside, but the vertex normal agrees with the face
    EXPECT_NEAR(TriangleSkinMap::GetTriangleMappingError(t, z), 0.075f, 1e-6f);

    // A vertex normal along the plane: a = 0.5, so half the normal point's error (1 + 1 = 2) counts.
    EXPECT_NEAR(TriangleSkinMap::GetTriangleMappingError(t, Vector3::UnitX()), 0.075f + 1.0f, 1e-6f);

    // Outside position weights (error 0.5) also scale the height term: 0.5 + 0.25 · (2.5 · 0.5 + 0.3).
    t.positionCoords = Vector3(1.5f, 0.0f, -0.5f);
    EXPECT_NEAR(TriangleSkinMap::GetTriangleMappingError(t, -z), 0.5f + 0.25f * 1.55f, 1e-6f);

    // A triangle without size carries nothing: its error is never below the initial best.
    TriangleSkinData point = MakeTriangle(Vector3::Ones(), Vector3::Ones(), Vector3::Ones(), z, z, z);
    point.positionCoords = Vector3(0.3f, 0.3f, 0.0f);
    EXPECT_FALSE(TriangleSkinMap::GetTriangleMappingError(point, z) < std::numeric_limits<float>::max());
}
} // namespace
} // namespace Quor
