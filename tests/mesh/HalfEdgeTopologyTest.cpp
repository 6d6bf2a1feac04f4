// What the library derives from a generated mesh: smooth normals, rest orientations, the faces
// around a vertex, their sides of a plane and the split of a vertex; and how it treats records a
// host loaded, whole or corrupted.
#include "MeshFixtures.h"

#include "core/Assert.h"
#include "mesh/HalfEdgeMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace QuorMeshTest;
using Quor::HalfEdgeMesh;
using Quor::Quaternion;
using Quor::Vector3;

namespace
{
HalfEdgeMesh& Internal(const HostMesh& host)
{
    return *HalfEdgeMesh::FromHandle(host.mesh);
}

Quaternion RestOrientation(const HostMesh& host, int32_t v)
{
    const float* q = &host.inverseOrientations[4 * v];
    // Stored as the inverse: conjugate back.
    return Quaternion(q[3], -q[0], -q[1], -q[2]);
}

TEST(HalfEdgeSmoothNormals, AreaWeightedAtTheCornersOfATetrahedron)
{
    HostMesh host;
    host.Build(Tetrahedron());
    const std::vector<Vector3> normals = Internal(host).GetSmoothNormals();
    ASSERT_EQ(normals.size(), 4u);
    // At a unit-axis corner the two axis faces (area 1/2, normals -y and -z for the x corner) and the
    // slanted face (area sqrt(3)/2, normal (1, 1, 1)/sqrt(3)) sum to the axis itself.
    const Vector3 expected[4] = {-Vector3::Ones().normalized(), Vector3::UnitX(), Vector3::UnitY(),
                                 Vector3::UnitZ()};
    for (int32_t r = 0; r < 4; ++r)
    {
        const Vector3 n = normals[host.visualMap[r]];
        EXPECT_LT((n - expected[r]).norm(), 1e-6f) << "corner " << r << ": " << n.transpose();
    }
}

TEST(HalfEdgeSmoothNormals, FollowTheSphereOnAnIcosphere)
{
    const RenderMesh render = Icosphere(2);
    HostMesh host;
    host.Build(render);
    const std::vector<Vector3> normals = Internal(host).GetSmoothNormals();
    // Every vertex is on the unit sphere, and its ring of faces is symmetric about the radius up to the
    // uneven face sizes that subdivision leaves (which tilt the area-weighted sum by about 1.4 degrees
    // at most here): the normal is within 2 degrees of the radius. A face ring summed with the wrong
    // weights or the wrong winding misses by far more.
    for (int32_t v = 0; v < GetVertexCount(host.mesh); ++v)
    {
        const Vector3 radial = HalfEdgeMesh::Position(host.vertices[v]).normalized();
        EXPECT_NEAR(normals[v].norm(), 1.0f, 1e-5f);
        EXPECT_GT(normals[v].dot(radial), std::cos(2.0f * float(M_PI) / 180.0f)) << "vertex " << v;
    }
}

// The skipped triangle's face slot is never read, even when what the host left there looks like a
// face, and a vertex of no face keeps a zero normal.
TEST(HalfEdgeSmoothNormals, SkipTheSlotsOfSkippedTriangles)
{
    const RenderMesh render = NonManifoldFan();
    HostMesh host;
    host.Build(render);
    ASSERT_EQ(host.WrittenFaces(), 2);
    for (const HalfEdgeFace stale :
         {HalfEdgeFace{kUntouched, kUntouched}, HalfEdgeFace{2, 6}, HalfEdgeFace{2, 0}})
    {
        SCOPED_TRACE(testing::Message() << "slot holds (" << stale.index << ", " << stale.halfEdge << ")");
        host.faces[2] = stale;
        const std::vector<Vector3> normals = Internal(host).GetSmoothNormals();
        for (int32_t r = 0; r < 4; ++r)
            EXPECT_LT((normals[host.visualMap[r]] - Vector3::UnitZ()).norm(), 1e-6f) << "render vertex " << r;
        EXPECT_EQ(normals[host.visualMap[4]], Vector3::Zero());
    }
}

// Each vertex rests in the frame whose +Y is its smooth normal and whose +Z is the direction along its
// half-edge, made orthogonal to the normal. A vertex of no face rests unrotated.
TEST(HalfEdgeRestOrientations, FrameOfNormalAndEdge)
{
    RenderMesh withUnused = Icosphere(1);
    withUnused.AddVertex(3, 3, 3);
    for (const RenderMesh& render : {Tetrahedron(), withUnused, NonManifoldFan()})
    {
        HostMesh host;
        host.Build(render);
        const std::vector<Vector3> normals = Internal(host).GetSmoothNormals();
        for (int32_t v = 0; v < GetVertexCount(host.mesh); ++v)
        {
            SCOPED_TRACE(testing::Message() << "vertex " << v);
            const Quaternion q = RestOrientation(host, v);
            EXPECT_NEAR(q.norm(), 1.0f, 1e-5f);
            const int32_t h = host.vertices[v].halfEdge;
            if (h < 0)
            {
                EXPECT_EQ(q.coeffs(), Quaternion::Identity().coeffs());
                continue;
            }
            const Vector3 n = normals[v];
            const Vector3 t = HalfEdgeMesh::Position(host.vertices[host.halfEdges[h].endVertex]) -
                              HalfEdgeMesh::Position(host.vertices[v]);
            const Vector3 tangent = (t - t.dot(n) * n).normalized();
            EXPECT_LT((q * Vector3::UnitY() - n).norm(), 1e-5f);
            EXPECT_LT((q * Vector3::UnitZ() - tangent).norm(), 1e-5f);
        }
    }
}

std::set<int32_t> FaceVertices(const HostMesh& host, const HalfEdgeFace& face)
{
    const HalfEdge& e0 = host.halfEdges[face.halfEdge];
    const HalfEdge& e1 = host.halfEdges[e0.nextHalfEdge];
    const HalfEdge& e2 = host.halfEdges[e1.nextHalfEdge];
    return {e0.endVertex, e1.endVertex, e2.endVertex};
}

TEST(HalfEdgeAdjacentFaces, WholeFanInOrder)
{
    const RenderMesh spheres = Icosphere(1);
    HostMesh host;
    host.Build(spheres);
    int32_t ringSizes[7] = {};
    for (int32_t v = 0; v < GetVertexCount(host.mesh); ++v)
    {
        SCOPED_TRACE(testing::Message() << "vertex " << v);
        const std::vector<HalfEdgeFace*> fan = Internal(host).GetAdjacentFaces(v);
        int32_t touching = 0;
        for (int32_t f = 0; f < host.WrittenFaces(); ++f)
            touching += FaceVertices(host, host.faces[f]).count(v) ? 1 : 0;
        ASSERT_EQ(static_cast<int32_t>(fan.size()), touching);
        ASSERT_GE(fan.size(), 5u);
        ASSERT_LE(fan.size(), 6u);
        ++ringSizes[fan.size()];
        std::set<const HalfEdgeFace*> distinct(fan.begin(), fan.end());
        EXPECT_EQ(distinct.size(), fan.size());
        // Neighbours in the list (cyclically) share an edge: the vertex and one more.
        for (std::size_t i = 0; i < fan.size(); ++i)
        {
            const std::set<int32_t> a = FaceVertices(host, *fan[i]);
            const std::set<int32_t> b = FaceVertices(host, *fan[(i + 1) % fan.size()]);
            EXPECT_TRUE(a.count(v));
            std::vector<int32_t> shared;
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
            EXPECT_EQ(shared.size(), 2u);
        }
    }
    // 12 icosahedron corners of valence 5, 30 edge midpoints of valence 6.
    EXPECT_EQ(ringSizes[5], 12);
    EXPECT_EQ(ringSizes[6], 30);
}

TEST(HalfEdgeAdjacentFaces, OpenFanAtABoundary)
{
    HostMesh host;
    host.Build(Quad());
    // Render vertex 0 and 2 are on both triangles, 1 and 3 on one each.
    const std::size_t expected[4] = {2, 1, 2, 1};
    for (int32_t r = 0; r < 4; ++r)
        EXPECT_EQ(Internal(host).GetAdjacentFaces(host.visualMap[r]).size(), expected[r])
            << "render vertex " << r;
    // A vertex of no face, and one outside the array, have no faces.
    HostMesh fan;
    fan.Build(NonManifoldFan());
    EXPECT_TRUE(Internal(fan).GetAdjacentFaces(fan.visualMap[4]).empty());
    EXPECT_TRUE(Internal(fan).GetAdjacentFaces(-1).empty());
    EXPECT_TRUE(Internal(fan).GetAdjacentFaces(GetVertexCount(fan.mesh)).empty());
}

TEST(HalfEdgeBisect, SidesByRenderCentroid)
{
    const RenderMesh render = Quad();
    HostMesh host;
    host.Build(render);
    const auto* positions = reinterpret_cast<const Vector3*>(render.positions.data());
    const int32_t v = host.visualMap[0];
    struct Case
    {
        std::string name;
        Quor::Plane plane;
        std::vector<int32_t> first, second;
    };
    const std::vector<Case> cases = {
        // Centroids (2/3, 1/3) and (1/3, 2/3) on either side of x = y.
        {"diagonal", Quor::Plane(Vector3(1, -1, 0).normalized(), 0.0f), {0}, {1}},
        {"diagonal, other way", Quor::Plane(Vector3(-1, 1, 0).normalized(), 0.0f), {1}, {0}},
        // x = 2/3 passes exactly through the first centroid: on the plane counts as the second side.
        {"through a centroid", Quor::Plane(Vector3::UnitX(), -(2.0f / 3.0f)), {}, {0, 1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<HalfEdgeFace*> first, second;
        Internal(host).Bisect(v, c.plane, positions, render.indices.data(), first, second);
        std::vector<int32_t> firstIndices, secondIndices;
        for (const HalfEdgeFace* f : first)
            firstIndices.push_back(f->index);
        for (const HalfEdgeFace* f : second)
            secondIndices.push_back(f->index);
        std::sort(firstIndices.begin(), firstIndices.end());
        std::sort(secondIndices.begin(), secondIndices.end());
        EXPECT_EQ(firstIndices, c.first);
        EXPECT_EQ(secondIndices, c.second);
    }
}

// A host mesh whose vertex and orientation arrays have room for `extra` more vertices, as tearing needs.
void GrowVertexRoom(HostMesh& host, int32_t extra)
{
    const int32_t count = GetVertexCount(host.mesh);
    host.vertices.resize(host.vertices.size() + extra, HalfEdgeVertex{kUntouched, kUntouched, {0, 0, 0}});
    host.inverseOrientations.resize(host.inverseOrientations.size() + 4 * extra, -7.0f);
    SetVertices(host.mesh, host.vertices.data(), count);
    SetInverseOrientations(host.mesh, host.inverseOrientations.data());
}

TEST(HalfEdgeSplitVertex, EmptyFaceListChangesNothing)
{
    HostMesh host;
    host.Build(Quad());
    GrowVertexRoom(host, 1);
    const std::vector<HalfEdge> before = host.halfEdges;
    std::vector<int32_t> updated;
    EXPECT_FALSE(Internal(host).SplitVertex(0, Quor::Plane(Vector3::UnitX(), 0.0f), nullptr, {}, updated));
    EXPECT_EQ(GetVertexCount(host.mesh), 4);
    EXPECT_EQ(host.Info().closed, 0); // the quad is open anyway; compare the records
    EXPECT_EQ(0, std::memcmp(before.data(), host.halfEdges.data(), before.size() * sizeof(HalfEdge)));
    EXPECT_EQ(host.vertices[4].index, kUntouched);
    EXPECT_TRUE(updated.empty());

    HostMesh closed;
    closed.Build(Tetrahedron());
    GrowVertexRoom(closed, 1);
    EXPECT_FALSE(Internal(closed).SplitVertex(0, Quor::Plane(Vector3::UnitX(), 0.0f), nullptr, {}, updated));
    EXPECT_EQ(closed.Info().closed, 1);
}

TEST(HalfEdgeSplitVertex, NewVertexTakesTheGivenFaces)
{
    HostMesh host;
    host.Build(Tetrahedron());
    GrowVertexRoom(host, 1);
    const int32_t v = host.visualMap[0];
    std::vector<HalfEdgeFace*> fan = Internal(host).GetAdjacentFaces(v);
    ASSERT_EQ(fan.size(), 3u);
    std::vector<HalfEdgeFace*> moved = {fan[0], fan[1]};
    // The half-edges into and out of the vertex in the moved faces, with their pairs, are the ones
    // whose neighbourhood changes.
    std::set<int32_t> expectedUpdated;
    std::vector<int32_t> incoming;
    for (const HalfEdgeFace* f : moved)
        for (int32_t k = 0; k < 3; ++k)
        {
            const HalfEdge& in = host.halfEdges[f->halfEdge + k];
            if (in.endVertex != v)
                continue;
            const HalfEdge& out = host.halfEdges[in.nextHalfEdge];
            incoming.push_back(in.index);
            expectedUpdated.insert({in.index, in.pair, out.index, out.pair});
        }
    ASSERT_EQ(incoming.size(), 2u);

    std::vector<int32_t> updated;
    ASSERT_TRUE(Internal(host).SplitVertex(v, Quor::Plane(Vector3::UnitX(), 0.0f), nullptr, moved, updated));
    EXPECT_EQ(GetVertexCount(host.mesh), 5);
    EXPECT_EQ(host.Info().closed, 0);
    EXPECT_EQ(updated, std::vector<int32_t>(expectedUpdated.begin(), expectedUpdated.end()));
    const HalfEdgeVertex& added = host.vertices[4];
    EXPECT_EQ(added.index, 4);
    EXPECT_EQ(0, std::memcmp(added.position, host.vertices[v].position, sizeof(added.position)));
    EXPECT_EQ(host.halfEdges[added.halfEdge].face, moved.back()->index);
    for (int32_t in : incoming)
        EXPECT_EQ(host.halfEdges[in].endVertex, 4);
    EXPECT_EQ(
        0, std::memcmp(&host.inverseOrientations[16], &host.inverseOrientations[4 * v], 4 * sizeof(float)));
}

// Records a host loaded back validate exactly when every index the library follows is in range.
TEST(HalfEdgeValidate, LoadedRecordsWithOneCorruptField)
{
    const RenderMesh render = NonManifoldFan();
    HostMesh source;
    source.Build(render);
    const int32_t renderCount = render.VertexCount();
    struct Case
    {
        std::string name;
        std::function<void(HostMesh&)> corrupt;
        bool valid;
    };
    const int32_t H = GetHalfEdgeCount(source.mesh), V = GetVertexCount(source.mesh),
                  F = GetFaceCount(source.mesh);
    const std::vector<Case> cases = {
        {"as stored", [](HostMesh&) {}, true},
        {"unused face slot zeroed",
         [](HostMesh& m) {
             m.faces[2] = HalfEdgeFace{0, 0};
         },
         true},
        {"pair past the end", [H](HostMesh& m) { m.halfEdges[1].pair = H; }, false},
        {"negative next", [](HostMesh& m) { m.halfEdges[7].nextHalfEdge = -1; }, false},
        {"end vertex past the end", [V](HostMesh& m) { m.halfEdges[2].endVertex = V; }, false},
        {"face past the end", [F](HostMesh& m) { m.halfEdges[0].face = F; }, false},
        {"face naming the unused slot", [](HostMesh& m) { m.halfEdges[0].face = 2; }, false},
        {"indexInFace 3", [](HostMesh& m) { m.halfEdges[4].indexInFace = 3; }, false},
        {"own index negative", [](HostMesh& m) { m.halfEdges[3].index = -2; }, false},
        {"vertex half-edge past the end", [H](HostMesh& m) { m.vertices[1].halfEdge = H; }, false},
        {"vertex index negative", [](HostMesh& m) { m.vertices[0].index = -1; }, false},
        {"face half-edge negative", [](HostMesh& m) { m.faces[1].halfEdge = -1; }, false},
        {"visual map past the vertices", [V](HostMesh& m) { m.visualMap[4] = V; }, false},
        {"visual map negative", [](HostMesh& m) { m.visualMap[0] = -1; }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Load the stored records into fresh arrays, as from an asset file, and bind them to a new mesh.
        HostMesh loaded;
        loaded.Bind(H, V, F, renderCount);
        loaded.halfEdges = source.halfEdges;
        loaded.vertices = source.vertices;
        loaded.faces = source.faces;
        loaded.visualMap = source.visualMap;
        c.corrupt(loaded);
        SetHalfEdges(loaded.mesh, loaded.halfEdges.data(), H);
        SetVertices(loaded.mesh, loaded.vertices.data(), V);
        SetFaces(loaded.mesh, loaded.faces.data(), F);
        SetVisualMap(loaded.mesh, loaded.visualMap.data());
        EXPECT_EQ(ValidateHalfEdgeMesh(loaded.mesh, renderCount), c.valid);
        if (c.valid)
        {
            EXPECT_EQ(Internal(loaded).GetSmoothNormals(), Internal(source).GetSmoothNormals());
        }
    }

    // The visual map is checked only as far as the host says it reaches, and only when bound.
    HostMesh partial;
    partial.Build(render);
    partial.visualMap[4] = -5;
    EXPECT_TRUE(ValidateHalfEdgeMesh(partial.mesh, 4));
    EXPECT_FALSE(ValidateHalfEdgeMesh(partial.mesh, 5));
    SetVisualMap(partial.mesh, nullptr);
    EXPECT_TRUE(ValidateHalfEdgeMesh(partial.mesh, 5));
    // A bound count without its array cannot be followed.
    SetFaces(partial.mesh, nullptr, 3);
    EXPECT_FALSE(ValidateHalfEdgeMesh(partial.mesh, 0));
}

// Records with an index out of range are a broken host contract: checked builds stop with a message
// that names the check to run; other builds skip what they cannot follow.
TEST(HalfEdgeValidate, ReadersOnCorruptRecords)
{
    HostMesh host;
    host.Build(Quad());
    host.halfEdges[1].endVertex = 1000;
    HostMesh vertexLink;
    vertexLink.Build(Quad());
    vertexLink.vertices[2].halfEdge = 1000;
    if (QUOR_ASSERTS_ENABLED)
    {
        EXPECT_DEATH(Internal(host).GetSmoothNormals(), "ValidateHalfEdgeMesh");
        EXPECT_DEATH(Internal(vertexLink).CalculateRestOrientations(), "ValidateHalfEdgeMesh");
    }
    else
    {
        EXPECT_EQ(Internal(host).GetSmoothNormals().size(), 4u);
        Internal(vertexLink).CalculateRestOrientations();
    }
}
} // namespace

namespace
{
TEST(HalfEdgeStartVertex, FaceAndBorderHalfEdges)
{
    HostMesh host;
    host.Build(Quad());
    const HalfEdgeMesh& mesh = Internal(host);
    for (int32_t h = 0; h < host.WrittenHalfEdges(); ++h)
    {
        const HalfEdge& e = host.halfEdges[h];
        // The pair runs the other way: it ends where this one starts.
        EXPECT_EQ(mesh.GetHalfEdgeStartVertex(e), host.halfEdges[e.pair].endVertex) << "half-edge " << h;
        if (e.face >= 0)
        {
            EXPECT_EQ(mesh.GetHalfEdgeStartVertex(e),
                      host.halfEdges[3 * e.face + (e.indexInFace + 2) % 3].endVertex);
        }
    }
}
} // namespace
