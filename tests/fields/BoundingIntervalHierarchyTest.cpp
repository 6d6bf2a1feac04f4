// The hierarchy's signed distance against brute force over every triangle, its
// tree structure, and its pseudo-normals.
#include "FieldMeshes.h"
#include "fields/BoundingIntervalHierarchy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

using namespace Quor;
using namespace Quor::FieldTest;

namespace
{
BoundingIntervalHierarchy Build(const Mesh& m, float ratio = 0.7f, int32_t maxDepth = 10)
{
    BoundingIntervalHierarchy bih;
    bih.Build(ratio, maxDepth, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
    return bih;
}

Vector4 At(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}

std::vector<Mesh> ClosedMeshes()
{
    return {Icosphere(3), Cube(4), Torus(), Cube(1, 0.5, Eigen::Vector3d(0.3, -0.2, 0.1), true)};
}

// The closest distance is exact: the hierarchy only skips subtrees that cannot hold a
// closer triangle, so it must agree with the scan of all triangles to rounding (1e-5 on
// meshes of unit size, where the distances themselves are computed in float). The sign
// must agree with the winding number everywhere the point is clear of the surface by
// more than float noise; the points sit at least 0.002 from vertices and edges.
TEST(BoundingIntervalHierarchy, SignedDistanceMatchesBruteForceAroundClosedMeshes)
{
    for (const Mesh& m : ClosedMeshes())
    {
        SCOPED_TRACE(m.name);
        const BoundingIntervalHierarchy bih = Build(m);
        ASSERT_GT(bih.Nodes().size(), 1u) << "the mesh should be split into a tree";
        int inside = 0, outside = 0;
        for (const Vector4& p : PointsAround(m, 3000, 7))
        {
            const float expected = BruteForceSignedDistance(m, p);
            const float d = bih.DistanceToSurface(p);
            ASSERT_NEAR(std::abs(d), std::abs(expected), 1e-5f) << p.transpose();
            if (std::abs(expected) > 1e-4f)
            {
                ASSERT_EQ(d < 0.0f, expected < 0.0f) << "sign differs at " << p.transpose() << ": " << d;
                (d < 0.0f ? inside : outside)++;
            }
        }
        EXPECT_GT(inside, 300);
        EXPECT_GT(outside, 300);
    }
}

TEST(BoundingIntervalHierarchy, PointsOnTheSurfaceAndDeepInsideAndOutside)
{
    const Mesh cube = Cube(2);
    const BoundingIntervalHierarchy bih = Build(cube);
    struct Case
    {
        const char* name;
        Vector4 p;
        float expected;
    } cases[] = {
        {"centre", At(0, 0, 0), -0.5f},
        {"on a face", At(0.5f, 0.1f, -0.2f), 0.0f},
        {"on an edge", At(0.5f, 0.5f, 0.3f), 0.0f},
        {"on a corner", At(0.5f, 0.5f, 0.5f), 0.0f},
        {"above a face", At(0.1f, 2.5f, 0.0f), 2.0f},
        {"beyond an edge", At(1.5f, 1.5f, 0.0f), std::sqrt(2.0f)},
        {"beyond a corner", At(-1.5f, -1.5f, -1.5f), std::sqrt(3.0f)},
        {"just inside a face", At(0.2f, 0.1f, -0.499f), -0.001f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const float d = bih.DistanceToSurface(c.p);
        EXPECT_NEAR(d, c.expected, 2e-6f);
        if (c.expected == 0.0f)
        {
            EXPECT_FALSE(std::signbit(d)) << "a point on the surface counts as outside";
        }
    }
}

// One or two triangles never split: the root is a leaf holding them, and the query
// takes the nearer one with the sign of its interpolated pseudo-normal.
TEST(BoundingIntervalHierarchy, OneOrTwoTrianglesStayInTheRootLeaf)
{
    Mesh two;
    two.Add({0, 0, 0});
    two.Add({1, 0, 0});
    two.Add({0, 1, 0});
    two.Add({0, 0, 3});
    two.Add({1, 0, 3});
    two.Add({0, 1, 3});
    two.Triangle(0, 1, 2); // normal +z
    two.Triangle(3, 5, 4); // normal −z
    for (int32_t count : {1, 2})
    {
        Mesh m = two;
        m.triangles.resize(3 * static_cast<size_t>(count));
        const BoundingIntervalHierarchy bih = Build(m);
        ASSERT_EQ(bih.Nodes().size(), 1u);
        EXPECT_EQ(bih.Nodes()[0].triangles.size(), static_cast<size_t>(count));
        EXPECT_FLOAT_EQ(bih.DistanceToSurface(At(0.2f, 0.2f, 1.0f)), 1.0f);
        EXPECT_FLOAT_EQ(bih.DistanceToSurface(At(0.2f, 0.2f, -0.5f)), -0.5f);
    }
    const BoundingIntervalHierarchy bih = Build(two);
    // Nearer the upper triangle, which faces down: positive below it, negative above.
    EXPECT_FLOAT_EQ(bih.DistanceToSurface(At(0.2f, 0.2f, 2.0f)), 1.0f);
    EXPECT_FLOAT_EQ(bih.DistanceToSurface(At(0.2f, 0.2f, 3.25f)), -0.25f);
}

TEST(BoundingIntervalHierarchy, DepthLimitAndRejectedSplits)
{
    const Mesh sphere = Icosphere(2);
    // maxDepth 0: the root is processed once, so at most the root and its two children.
    const BoundingIntervalHierarchy shallow = Build(sphere, 0.7f, 0);
    EXPECT_EQ(shallow.Nodes().size(), 3u);
    EXPECT_TRUE(Build(sphere, 0.7f, -1).Nodes().empty());
    EXPECT_FLOAT_EQ(Build(sphere, 0.7f, -1).DistanceToSurface(At(0, 0, 0)), FLT_MAX);

    // Five copies of one triangle: every centroid equals the mean, all go left, and the
    // split is rejected.
    Mesh same;
    same.Add({0, 0, 0});
    same.Add({1, 0, 0});
    same.Add({0, 1, 0});
    for (int k = 0; k < 5; ++k)
        same.Triangle(0, 1, 2);
    const BoundingIntervalHierarchy bih = Build(same);
    ASSERT_EQ(bih.Nodes().size(), 1u);
    EXPECT_EQ(bih.Nodes()[0].triangles.size(), 5u);

    // A ratio below one half can never be met: nothing splits, and distances are unchanged.
    const BoundingIntervalHierarchy flat = Build(sphere, 0.4f);
    EXPECT_EQ(flat.Nodes().size(), 1u);
    const BoundingIntervalHierarchy tree = Build(sphere);
    for (const Vector4& p : PointsAround(sphere, 200, 3))
        EXPECT_EQ(flat.DistanceToSurface(p), tree.DistanceToSurface(p));
}

// What pruning relies on: every triangle sits in exactly one leaf, inner nodes hold
// none, and each inner node's two bounds really bound its children's vertices.
TEST(BoundingIntervalHierarchy, IntervalsBoundTheirChildrenAndLeavesPartitionTheTriangles)
{
    for (const Mesh& m : ClosedMeshes())
    {
        SCOPED_TRACE(m.name);
        const BoundingIntervalHierarchy bih = Build(m);
        const auto& nodes = bih.Nodes();
        std::multiset<int32_t> seen;
        std::function<void(int32_t, std::vector<int32_t>&)> collect =
            [&](int32_t i, std::vector<int32_t>& out)
        {
            if (nodes[i].firstChild < 0)
            {
                out.insert(out.end(), nodes[i].triangles.begin(), nodes[i].triangles.end());
                return;
            }
            collect(nodes[i].firstChild, out);
            collect(nodes[i].firstChild + 1, out);
        };
        size_t leaves = 0, largest = 0;
        for (size_t i = 0; i < nodes.size(); ++i)
        {
            const BIHNode& n = nodes[i];
            if (n.firstChild < 0)
            {
                ++leaves;
                largest = std::max(largest, n.triangles.size());
                seen.insert(n.triangles.begin(), n.triangles.end());
                continue;
            }
            EXPECT_TRUE(n.triangles.empty());
            ASSERT_GT(n.firstChild, static_cast<int32_t>(i));
            ASSERT_LT(n.firstChild + 1, static_cast<int32_t>(nodes.size()));
            std::vector<int32_t> left, right;
            collect(n.firstChild, left);
            collect(n.firstChild + 1, right);
            for (int32_t t : left)
                for (int c = 0; c < 3; ++c)
                    EXPECT_LE(m.Vertex(m.triangles[3 * t + c])[n.axis], n.leftMax);
            for (int32_t t : right)
                for (int c = 0; c < 3; ++c)
                    EXPECT_GE(m.Vertex(m.triangles[3 * t + c])[n.axis], n.rightMin);
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(m.TriangleCount()));
        for (int32_t t = 0; t < m.TriangleCount(); ++t)
            EXPECT_EQ(seen.count(t), 1u);
        // These meshes are well shaped and small enough for ten levels, so splits keep
        // going until a node holds a handful of triangles (at most 4 measured).
        EXPECT_LE(largest, 8u) << leaves << " leaves";
    }
}

// The angle-weighted pseudo-normal of a cube corner is the diagonal, whatever the
// triangulation; split seams share it because vertices merge by position.
TEST(BoundingIntervalHierarchy, PseudoNormalsOfCubeCornersAreDiagonalAndSharedAcrossSeams)
{
    for (bool seams : {false, true})
    {
        const Mesh cube = Cube(1, 0.5, Eigen::Vector3d::Zero(), seams);
        const BoundingIntervalHierarchy bih = Build(cube);
        ASSERT_EQ(bih.Normals().size(), static_cast<size_t>(cube.VertexCount()));
        for (int32_t i = 0; i < cube.VertexCount(); ++i)
        {
            const Vector3 expected = cube.Vertex(i).head<3>().normalized();
            EXPECT_LT((bih.Normals()[i] - expected).norm(), 1e-6f) << "vertex " << i;
            for (int32_t j = 0; j < i; ++j)
                if (cube.Vertex(j) == cube.Vertex(i))
                {
                    EXPECT_EQ(bih.Normals()[j], bih.Normals()[i]) << "vertices " << j << " and " << i;
                }
        }
    }
}

// A sliver with collinear corners and a triangle with a repeated vertex have corners
// whose cosine rounds past ±1; the normals must stay finite and the signs right.
TEST(BoundingIntervalHierarchy, DegenerateTrianglesLeaveNormalsFinite)
{
    Mesh m = Cube(1);
    const int32_t a = m.Add({-0.5, -0.5, 0.5}), b = m.Add({0.0, -0.5, 0.5}), c = m.Add({0.5, -0.5, 0.5});
    m.Triangle(a, b, c); // collinear along a cube edge
    m.Triangle(a, a, c); // zero-length edge
    m.Triangle(0, 0, 0); // a point
    const BoundingIntervalHierarchy bih = Build(m);
    for (const Vector3& n : bih.Normals())
        EXPECT_TRUE(n.allFinite());
    for (const Vector4& p : PointsAround(Cube(1), 600, 11))
    {
        const float expected = BruteForceSignedDistance(Cube(1), p);
        if (std::abs(expected) > 1e-4f)
        {
            EXPECT_EQ(bih.DistanceToSurface(p) < 0.0f, expected < 0.0f) << p.transpose();
        }
    }
}

TEST(BoundingIntervalHierarchy, MinSignedDistanceKeepsTheSmallerMagnitude)
{
    EXPECT_EQ(BoundingIntervalHierarchy::MinSignedDistance(-1.0f, 2.0f), -1.0f);
    EXPECT_EQ(BoundingIntervalHierarchy::MinSignedDistance(3.0f, -2.0f), -2.0f);
    EXPECT_EQ(BoundingIntervalHierarchy::MinSignedDistance(2.0f, -2.0f), -2.0f) << "b wins ties";
}

TEST(BoundingIntervalHierarchy, RebuildReplacesTheMesh)
{
    BoundingIntervalHierarchy bih = Build(Icosphere(2));
    const Mesh small = Cube(1, 0.25);
    bih.Build(0.7f, 10, small.vertices.data(), small.triangles.data(), small.VertexCount(),
              small.TriangleCount());
    EXPECT_NEAR(bih.DistanceToSurface(At(0, 0, 0)), -0.25f, 1e-6f);
    EXPECT_EQ(bih.Normals().size(), static_cast<size_t>(small.VertexCount()));
}
} // namespace
