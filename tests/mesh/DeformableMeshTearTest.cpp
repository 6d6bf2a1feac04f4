// Tearing: a vertex split along a plane, its render corners on the plane's
// positive side moved to new render vertices, or nothing at all changed.
#include "DeformableMeshFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace DeformTest;

namespace
{
constexpr int kQuads = 4; // a 4 x 4 cloth of unit quads, 5 x 5 vertices
constexpr int kWidth = kQuads + 1;

int GridVertex(int i, int j)
{
    return j * kWidth + i;
}

// A cloth with a deformable mesh on it. `extraRoom` is how many render
// vertices the arrays hold beyond the cloth's; maxVertexCount says the same.
class TearCloth
{
public:
    explicit TearCloth(int seam = -1, int extraRoom = 16)
        : render(MakeGrid(kQuads, kQuads, 1.0f, seam, extraRoom)), asset(render)
    {
        solver = CreateSolver(asset.VertexCount());
        mesh = CreateDeformableMesh(solver, asset.Handle(), nullptr, nullptr, nullptr, render.room,
                                    render.vertexCount);
        render.Bind(mesh);
    }
    ~TearCloth() { DestroySolver(solver); }
    TearCloth(const TearCloth&) = delete;
    TearCloth& operator=(const TearCloth&) = delete;

    int MeshVertexCount() const { return reinterpret_cast<const Quor::Mesh*>(mesh)->GetVertexCount(); }
    // The welded vertex at grid point (i, j).
    int Welded(int i, int j) const { return asset.visualMap[static_cast<size_t>(GridVertex(i, j))]; }

    Vector3 Centroid(int t) const
    {
        Vector3 c = Vector3::Zero();
        for (int k = 0; k < 3; ++k)
            c += render.Position(render.triangles[static_cast<size_t>(3 * t + k)]);
        return c / 3.0f;
    }

    // Everything a tear may write, as bytes.
    std::vector<std::vector<unsigned char>> Snapshot() const
    {
        return {Bytes(render.triangles), Bytes(render.vertices), Bytes(render.normals),
                Bytes(render.tangents),  Bytes(render.colours),  Bytes(render.uv0),
                Bytes(asset.halfEdges),  Bytes(asset.vertices),  Bytes(asset.faces),
                Bytes(asset.normals),    Bytes(asset.tangents),  Bytes(asset.inverseOrientations),
                Bytes(asset.visualMap)};
    }

    RenderMesh render;
    HalfEdgeAsset asset;
    QuorSolver* solver = nullptr;
    QuorDeformableMesh* mesh = nullptr;
};

// The half-edges around welded vertex `vertex` that a split along the faces
// `faces` changes: in each face the one that ends at the vertex, the one that
// leaves it, and their pairs; sorted, without repeats.
std::vector<int32_t> ExpectedUpdated(const HalfEdgeAsset& a, int vertex, const std::vector<int>& faces)
{
    std::set<int32_t> out;
    for (int f : faces)
        for (int k = 0; k < 3; ++k)
        {
            const HalfEdge& in = a.halfEdges[static_cast<size_t>(3 * f + k)];
            if (in.endVertex != vertex)
                continue;
            const HalfEdge& leaving = a.halfEdges[static_cast<size_t>(in.nextHalfEdge)];
            out.insert({in.index, in.pair, leaving.index, leaving.pair});
        }
    return std::vector<int32_t>(out.begin(), out.end());
}

// The render triangles that use render vertex r and whose centroid lies on
// the positive side of the plane n . x = n . p.
std::vector<int> TrianglesOnSide(const TearCloth& c, int r, const Vector3& p, const Vector3& n)
{
    std::vector<int> out;
    for (int t = 0; t < c.render.TriangleCount(); ++t)
    {
        bool uses = false;
        for (int k = 0; k < 3; ++k)
            uses = uses || c.render.triangles[static_cast<size_t>(3 * t + k)] == r;
        if (uses && n.dot(c.Centroid(t) - p) > 0.0f)
            out.push_back(t);
    }
    return out;
}

bool Tear(TearCloth& c, int vertex, const Vector3& point, const Vector3& normal, std::vector<int32_t>& out)
{
    int32_t count = static_cast<int32_t>(out.size());
    const bool torn =
        TearDeformableMeshAtVertex(c.mesh, vertex, point.data(), normal.data(), out.data(), &count);
    if (torn)
        out.resize(static_cast<size_t>(count));
    return torn;
}
} // namespace

// An inner vertex of the cloth cut along x = 2: its six faces are three on
// each side; the three on the positive side get a new render vertex (a copy
// of every attribute), the others and every other triangle keep theirs.
TEST(DeformableMeshTear, SplitsExactlyTheVertexAndTheTrianglesOnThePositiveSide)
{
    TearCloth c;
    const int r = GridVertex(2, 2);
    const int welded = c.Welded(2, 2);
    const Vector3 point(2, 2, 0), normal(1, 0, 0);
    const std::vector<int> moved = TrianglesOnSide(c, r, point, normal);
    ASSERT_EQ(moved.size(), 3u);
    const std::vector<int32_t> expectedUpdated = ExpectedUpdated(c.asset, welded, moved);
    const RenderMesh before = c.render;
    const int heVertices = c.asset.VertexCount();
    const int n = c.render.vertexCount;

    std::vector<int32_t> updated(64, -7);
    ASSERT_TRUE(Tear(c, welded, point, normal, updated));

    EXPECT_EQ(c.MeshVertexCount(), n + 1);
    EXPECT_EQ(c.asset.VertexCount(), heVertices + 1);
    EXPECT_EQ(updated, expectedUpdated);
    for (int t = 0; t < c.render.TriangleCount(); ++t)
        for (int k = 0; k < 3; ++k)
        {
            const int was = before.triangles[static_cast<size_t>(3 * t + k)];
            const bool movedHere = was == r && std::count(moved.begin(), moved.end(), t) > 0;
            EXPECT_EQ(c.render.triangles[static_cast<size_t>(3 * t + k)], movedHere ? n : was)
                << "triangle " << t << " corner " << k;
        }
    // The new render vertex is a copy of the old one, mapped to the new welded vertex.
    EXPECT_TRUE(
        std::equal(&c.render.vertices[3 * r], &c.render.vertices[3 * r + 3], &c.render.vertices[3 * n]));
    EXPECT_TRUE(std::equal(&c.render.normals[3 * r], &c.render.normals[3 * r + 3], &c.render.normals[3 * n]));
    EXPECT_TRUE(
        std::equal(&c.render.tangents[4 * r], &c.render.tangents[4 * r + 4], &c.render.tangents[4 * n]));
    EXPECT_TRUE(std::equal(&c.render.colours[4 * r], &c.render.colours[4 * r + 4], &c.render.colours[4 * n]));
    EXPECT_TRUE(std::equal(&c.render.uv0[2 * r], &c.render.uv0[2 * r + 2], &c.render.uv0[2 * n]));
    EXPECT_EQ(c.asset.visualMap[static_cast<size_t>(n)], heVertices);
    EXPECT_EQ(c.asset.normals[static_cast<size_t>(n)], c.asset.normals[static_cast<size_t>(r)]);
    EXPECT_EQ(c.asset.tangents[static_cast<size_t>(n)], c.asset.tangents[static_cast<size_t>(r)]);
    EXPECT_EQ(c.asset.Position(heVertices), c.asset.Position(welded));
    // Past the new vertex nothing was written.
    EXPECT_TRUE(std::equal(before.vertices.begin() + 3 * (n + 1), before.vertices.end(),
                           c.render.vertices.begin() + 3 * (n + 1)));
    EXPECT_EQ(c.asset.visualMap[static_cast<size_t>(n + 1)], -1);
    // In the half-edge mesh the moved faces end at the new vertex, the others still at the old.
    for (int t = 0; t < c.render.TriangleCount(); ++t)
        for (int k = 0; k < 3; ++k)
        {
            const int end = c.asset.halfEdges[static_cast<size_t>(3 * t + k)].endVertex;
            const bool movedFace = std::count(moved.begin(), moved.end(), t) > 0;
            if (movedFace)
                EXPECT_NE(end, welded) << "face " << t;
            else
                EXPECT_NE(end, heVertices) << "face " << t;
        }
}

// Each refusal returns false and leaves every array of the render mesh and
// the half-edge mesh as it was, and the vertex count too.
TEST(DeformableMeshTear, RefusesWithNothingChanged)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        std::string name;
        int extraRoom;
        int vertex; // grid vertex (2, 2) when -100
        Vector3 point;
        Vector3 normal;
        bool nullPoint;
    };
    const Case cases[] = {
        {"every face on the positive side", 16, -100, Vector3(-10, 0, 0), Vector3(1, 0, 0), false},
        {"every face on the negative side", 16, -100, Vector3(10, 0, 0), Vector3(1, 0, 0), false},
        {"no room: the new vertex would reach maxVertexCount", 1, -100, Vector3(2, 2, 0), Vector3(1, 0, 0),
         false},
        {"no room at all", 0, -100, Vector3(2, 2, 0), Vector3(1, 0, 0), false},
        {"negative vertex", 16, -1, Vector3(2, 2, 0), Vector3(1, 0, 0), false},
        {"vertex past the half-edge mesh", 16, kWidth * kWidth, Vector3(2, 2, 0), Vector3(1, 0, 0), false},
        {"zero normal", 16, -100, Vector3(2, 2, 0), Vector3(0, 0, 0), false},
        {"NaN normal", 16, -100, Vector3(2, 2, 0), Vector3(nan, 0, 0), false},
        {"NaN point", 16, -100, Vector3(nan, 2, 0), Vector3(1, 0, 0), false},
        {"no plane point", 16, -100, Vector3(2, 2, 0), Vector3(1, 0, 0), true},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        TearCloth c(-1, k.extraRoom);
        const int vertex = k.vertex == -100 ? c.Welded(2, 2) : k.vertex;
        const auto before = c.Snapshot();
        const int count = c.MeshVertexCount();
        const int heCount = c.asset.VertexCount();
        std::vector<int32_t> out(8, -7);
        int32_t room = 8;
        EXPECT_FALSE(TearDeformableMeshAtVertex(c.mesh, vertex, k.nullPoint ? nullptr : k.point.data(),
                                                k.normal.data(), out.data(), &room));
        EXPECT_TRUE(c.Snapshot() == before);
        EXPECT_EQ(c.MeshVertexCount(), count);
        EXPECT_EQ(c.asset.VertexCount(), heCount);
        EXPECT_EQ(room, 8);
        EXPECT_EQ(out, std::vector<int32_t>(8, -7));
    }
}

// A mesh without its half-edge mesh or its render arrays cannot tear.
TEST(DeformableMeshTear, RefusesWithoutHalfEdgeMeshOrRenderArrays)
{
    TearCloth c;
    const Vector3 point(2, 2, 0), normal(1, 0, 0);
    QuorDeformableMesh* unwelded = CreateDeformableMesh(c.solver, nullptr, nullptr, nullptr, nullptr,
                                                        c.render.room, c.render.vertexCount);
    c.render.Bind(unwelded);
    QuorDeformableMesh* unbound = CreateDeformableMesh(c.solver, c.asset.Handle(), nullptr, nullptr, nullptr,
                                                       c.render.room, c.render.vertexCount);
    const auto before = c.Snapshot();
    int32_t room = 0;
    EXPECT_FALSE(
        TearDeformableMeshAtVertex(unwelded, c.Welded(2, 2), point.data(), normal.data(), nullptr, &room));
    EXPECT_FALSE(
        TearDeformableMeshAtVertex(unbound, c.Welded(2, 2), point.data(), normal.data(), nullptr, &room));
    EXPECT_TRUE(c.Snapshot() == before);
}

// The out array takes at most the count the caller gives; the tear itself
// does not depend on it.
TEST(DeformableMeshTear, WritesNoMoreIndicesThanTheCallerHasRoomFor)
{
    struct Case
    {
        std::string name;
        int32_t room;
        bool array;
        bool count;
        int32_t written; // -1: all of them
    };
    const Case cases[] = {{"room for three", 3, true, true, 3}, {"room for all", 64, true, true, -1},
                          {"no room", 0, true, true, 0},        {"negative room", -5, true, true, 0},
                          {"no array", 64, false, true, 0},     {"no count", 64, true, false, 0}};
    const Vector3 point(2, 2, 0), normal(1, 0, 0);
    std::vector<int32_t> all;
    {
        TearCloth c;
        all.assign(64, -7);
        ASSERT_TRUE(Tear(c, c.Welded(2, 2), point, normal, all));
        ASSERT_GT(all.size(), 3u);
    }
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        TearCloth c;
        std::vector<int32_t> out(80, -7);
        int32_t room = k.room;
        ASSERT_TRUE(TearDeformableMeshAtVertex(c.mesh, c.Welded(2, 2), point.data(), normal.data(),
                                               k.array ? out.data() : nullptr, k.count ? &room : nullptr));
        EXPECT_EQ(c.MeshVertexCount(), c.render.vertexCount + 1);
        const int32_t written = k.written < 0 ? static_cast<int32_t>(all.size()) : k.written;
        if (k.count)
            EXPECT_EQ(room, written);
        else
            EXPECT_EQ(room, k.room);
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + written, out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + written, out.end(), [](int32_t i) { return i == -7; }));
    }
}

// At a texture seam one welded vertex has two render vertices: a cut across
// the seam gives each its own copy, so both need room.
TEST(DeformableMeshTear, SeamVertexGetsACopyOfEachRenderVertexOnTheCutSide)
{
    const Vector3 point(2, 2, 0), normal(0, 1, 0);
    {
        // Two new render vertices would reach maxVertexCount.
        TearCloth c(2, 2);
        const auto before = c.Snapshot();
        int32_t room = 0;
        EXPECT_FALSE(
            TearDeformableMeshAtVertex(c.mesh, c.Welded(2, 2), point.data(), normal.data(), nullptr, &room));
        EXPECT_TRUE(c.Snapshot() == before);
    }
    TearCloth c(2, 3);
    const int welded = c.Welded(2, 2);
    const int left = GridVertex(2, 2);
    const int right = kWidth * kWidth + 2; // the seam copy of row 2
    ASSERT_EQ(c.asset.visualMap[static_cast<size_t>(right)], welded);
    const std::vector<int> movedLeft = TrianglesOnSide(c, left, point, normal);
    const std::vector<int> movedRight = TrianglesOnSide(c, right, point, normal);
    ASSERT_EQ(movedLeft.size(), 1u);
    ASSERT_EQ(movedRight.size(), 2u);
    const int n = c.render.vertexCount;
    int32_t room = 0;
    ASSERT_TRUE(TearDeformableMeshAtVertex(c.mesh, welded, point.data(), normal.data(), nullptr, &room));

    EXPECT_EQ(c.MeshVertexCount(), n + 2);
    EXPECT_EQ(c.asset.VertexCount(), kWidth * kWidth + 1);
    // Ascending order: the lower render index gets the first new slot.
    for (int t : movedLeft)
        EXPECT_EQ(std::count(&c.render.triangles[3 * t], &c.render.triangles[3 * t + 3], n), 1);
    for (int t : movedRight)
        EXPECT_EQ(std::count(&c.render.triangles[3 * t], &c.render.triangles[3 * t + 3], n + 1), 1);
    EXPECT_EQ(c.render.uv0[2 * n], c.render.uv0[2 * left]);
    EXPECT_EQ(c.render.uv0[2 * (n + 1)], c.render.uv0[2 * right]);
    EXPECT_EQ(c.asset.visualMap[static_cast<size_t>(n)], kWidth * kWidth);
    EXPECT_EQ(c.asset.visualMap[static_cast<size_t>(n + 1)], kWidth * kWidth);
}

// Tearing every vertex of a row along the row cuts the cloth in two: no
// render vertex and no welded vertex is shared by a triangle above the cut
// and one below it.
TEST(DeformableMeshTear, TearingAlongARowCutsTheClothInTwo)
{
    TearCloth c;
    const Vector3 normal(0, 1, 0);
    for (int i = 0; i < kWidth; ++i)
    {
        SCOPED_TRACE("grid vertex " + std::to_string(i) + ", 2");
        const Vector3 point(static_cast<float>(i), 2, 0);
        int32_t room = 0;
        EXPECT_TRUE(
            TearDeformableMeshAtVertex(c.mesh, c.Welded(i, 2), point.data(), normal.data(), nullptr, &room));
    }
    EXPECT_EQ(c.MeshVertexCount(), c.render.vertexCount + kWidth);
    EXPECT_EQ(c.asset.VertexCount(), kWidth * kWidth + kWidth);

    std::set<int> renderAbove, renderBelow, weldedAbove, weldedBelow;
    for (int t = 0; t < c.render.TriangleCount(); ++t)
    {
        const bool above = c.Centroid(t).y() > 2.0f;
        for (int k = 0; k < 3; ++k)
        {
            (above ? renderAbove : renderBelow).insert(c.render.triangles[static_cast<size_t>(3 * t + k)]);
            (above ? weldedAbove : weldedBelow)
                .insert(c.asset.halfEdges[static_cast<size_t>(3 * t + k)].endVertex);
        }
    }
    for (int v : renderAbove)
        EXPECT_EQ(renderBelow.count(v), 0u) << "render vertex " << v << " on both sides";
    for (int v : weldedAbove)
        EXPECT_EQ(weldedBelow.count(v), 0u) << "welded vertex " << v << " on both sides";
    // The render mesh and the half-edge mesh agree on every corner.
    for (int t = 0; t < c.render.TriangleCount(); ++t)
    {
        std::multiset<int> fromRender, fromHalfEdges;
        for (int k = 0; k < 3; ++k)
        {
            fromRender.insert(
                c.asset.visualMap[static_cast<size_t>(c.render.triangles[static_cast<size_t>(3 * t + k)])]);
            fromHalfEdges.insert(c.asset.halfEdges[static_cast<size_t>(3 * t + k)].endVertex);
        }
        EXPECT_EQ(fromRender, fromHalfEdges) << "triangle " << t;
    }
}

// A torn vertex keeps its original's bone weights, so skinning moves it with
// its original.
TEST(DeformableMeshTear, TornVertexIsSkinnedLikeItsOriginal)
{
    TearCloth c;
    std::vector<BoneWeight> weights;
    for (int v = 0; v < c.render.vertexCount; ++v)
    {
        const float b = c.render.Position(v).x() / kQuads;
        weights.push_back(BoneWeight{{0, 1, 0, 0}, {1.0f - b, b, 0.0f, 0.0f}});
    }
    std::vector<float> poses(32, 0.0f);
    for (int b = 0; b < 2; ++b)
        for (int d = 0; d < 4; ++d)
            poses[static_cast<size_t>(16 * b + 5 * d)] = 1.0f;
    SetDeformableMeshAnimationData(c.mesh, poses.data(), weights.data(), 2);
    std::vector<float> bones = poses;
    bones[16 + 14] = 2.0f; // bone 1 lifts along z by 2
    SetDeformableMeshBoneTransforms(c.mesh, bones.data());

    const int r = GridVertex(3, 2);
    const Vector3 point(3, 2, 0), normal(1, 0, 0);
    int32_t room = 0;
    ASSERT_TRUE(
        TearDeformableMeshAtVertex(c.mesh, c.Welded(3, 2), point.data(), normal.data(), nullptr, &room));
    const int n = c.render.vertexCount;
    ForceDeformableMeshSkeletalSkinning(c.mesh);
    EXPECT_NEAR(c.render.vertices[3 * r + 2], 1.5f, 1e-6f);
    EXPECT_EQ(c.render.Position(n), c.render.Position(r));
}
