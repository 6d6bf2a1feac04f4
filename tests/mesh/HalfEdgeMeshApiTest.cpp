// The exported half-edge functions at their edges: a NULL mesh, NULL buffers beside a live mesh,
// negative counts, and a NULL scale.
#include "MeshFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace QuorMeshTest;

namespace
{
// Every function given a NULL mesh: the counts answer -1, validation false, and the rest do nothing,
// in particular they write none of the buffers passed beside the NULL mesh.
TEST(HalfEdgeMeshApi, NullMeshTable)
{
    const RenderMesh quad = Quad();
    std::vector<HalfEdge> halfEdges(10);
    std::vector<HalfEdgeVertex> vertices(4);
    std::vector<HalfEdgeFace> faces(2);
    // Sixteen floats are four for each of the quad's 4 vertices. This one buffer stands in for
    // normals, tangents and orientations alike, since no call may write it.
    std::vector<float> floats(16, -3.0f);
    std::vector<int32_t> ints(4, -3);
    // Filling every byte with 0x5A makes each int32 field read 0x5A5A5A5A, the value kUntouched
    // has to equal for the index checks after the loop to hold.
    std::memset(halfEdges.data(), 0x5A, halfEdges.size() * sizeof(HalfEdge));
    std::memset(vertices.data(), 0x5A, vertices.size() * sizeof(HalfEdgeVertex));
    std::memset(faces.data(), 0x5A, faces.size() * sizeof(HalfEdgeFace));
    HalfEdgeMeshInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    const float scale[3] = {1, 1, 1};

    struct Case
    {
        std::string name;
        std::function<int32_t()> call;
        int32_t expected;
    };
    // Gives a void call the table's signature. The 0 it returns always matches the expected 0, so
    // for these rows the real check is the buffer comparison after the loop. The inner lambda
    // copies f because the parameter is gone once none returns.
    auto none = [](std::function<void()> f) -> std::function<int32_t()>
    {
        return [f]
        {
            f();
            return 0;
        };
    };
    const std::vector<Case> cases = {
        {"DestroyHalfEdgeMesh", none([] { DestroyHalfEdgeMesh(nullptr); }), 0},
        {"SetHalfEdges", none([&] { SetHalfEdges(nullptr, halfEdges.data(), 10); }), 0},
        {"SetVertices", none([&] { SetVertices(nullptr, vertices.data(), 4); }), 0},
        {"SetFaces", none([&] { SetFaces(nullptr, faces.data(), 2); }), 0},
        {"SetNormals", none([&] { SetNormals(nullptr, floats.data()); }), 0},
        {"SetTangents", none([&] { SetTangents(nullptr, floats.data()); }), 0},
        {"SetInverseOrientations", none([&] { SetInverseOrientations(nullptr, floats.data()); }), 0},
        {"SetVisualMap", none([&] { SetVisualMap(nullptr, ints.data()); }), 0},
        {"GetHalfEdgeCount", [] { return GetHalfEdgeCount(nullptr); }, -1},
        {"GetVertexCount", [] { return GetVertexCount(nullptr); }, -1},
        {"GetFaceCount", [] { return GetFaceCount(nullptr); }, -1},
        {"GetHalfEdgeMeshInfo", none([&] { GetHalfEdgeMeshInfo(nullptr, &info); }), 0},
        {"CalculatePrimitiveCounts",
         none([&] { CalculatePrimitiveCounts(nullptr, quad.positions.data(), quad.indices.data(), 4, 6); }),
         0},
        {"Generate",
         none([&] { Generate(nullptr, quad.positions.data(), quad.indices.data(), 4, 6, scale); }), 0},
        {"ValidateHalfEdgeMesh", [] { return ValidateHalfEdgeMesh(nullptr, 4) ? 1 : 0; }, 0},
    };
    // All rows run against the same buffers, so the checks below notice a write by any of them but
    // cannot tell which row made it.
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.name;

    // A second struct with the same byte fill lets memcmp cover the whole summary, padding
    // included.
    HalfEdgeMeshInfo fill;
    std::memset(&fill, 0x5A, sizeof(fill));
    EXPECT_EQ(0, std::memcmp(&info, &fill, sizeof(info)));
    for (const HalfEdge& h : halfEdges)
        EXPECT_EQ(h.index, kUntouched);
    for (const HalfEdgeVertex& v : vertices)
        EXPECT_EQ(v.index, kUntouched);
    for (const HalfEdgeFace& f : faces)
        EXPECT_EQ(f.index, kUntouched);
    EXPECT_EQ(floats, std::vector<float>(16, -3.0f));
    EXPECT_EQ(ints, std::vector<int32_t>(4, -3));
}

TEST(HalfEdgeMeshApi, NegativeBindCountsBindNothing)
{
    HostMesh host;
    // Building first leaves counts of 10, 4 and 2 in place, so the zeros below can only come from
    // the negative binds.
    host.Build(Quad());
    SetHalfEdges(host.mesh, host.halfEdges.data(), -1);
    SetVertices(host.mesh, host.vertices.data(), INT32_MIN);
    SetFaces(host.mesh, host.faces.data(), -7);
    // A live mesh with nothing bound answers 0, which keeps it distinct from the -1 of a NULL
    // mesh.
    EXPECT_EQ(GetHalfEdgeCount(host.mesh), 0);
    EXPECT_EQ(GetVertexCount(host.mesh), 0);
    EXPECT_EQ(GetFaceCount(host.mesh), 0);
    // Nothing bound is nothing to check.
    EXPECT_TRUE(ValidateHalfEdgeMesh(host.mesh, 0));
}

TEST(HalfEdgeMeshApi, NullInfoBufferAndNullScale)
{
    const RenderMesh render = Tetrahedron();
    HostMesh host;
    host.Allocate(render);
    // There is no output to compare here: returning without a crash is the check.
    GetHalfEdgeMeshInfo(host.mesh, nullptr);
    // No scale is the unit scale.
    Generate(host.mesh, render.positions.data(), render.indices.data(), render.VertexCount(),
             render.IndexCount(), nullptr);
    // Volume grows with the cube of a uniform scale, so a scale of 2 would give 8/6 and a scale of
    // 0 would give 0.
    EXPECT_NEAR(host.Info().volume, 1.0f / 6.0f, 1e-7f);
    // The four corners are distinct, so nothing welds and stored vertex 1 is expected to match
    // render vertex 1, whose coordinates start at float 3.
    EXPECT_EQ(0, std::memcmp(host.vertices[1].position, &render.positions[3], 3 * sizeof(float)));
}

// Generate without a visual map or orientation array writes the records and leaves those alone.
TEST(HalfEdgeMeshApi, UnboundOptionalArraysAreNotWritten)
{
    const RenderMesh render = Quad();
    HostMesh host;
    host.Allocate(render);
    // Unbinding has to follow Allocate, which binds these arrays, and come before Generate.
    SetVisualMap(host.mesh, nullptr);
    SetInverseOrientations(host.mesh, nullptr);
    host.Generate(render);
    // Consistent links show that generation really ran; otherwise the untouched arrays below would
    // prove nothing.
    EXPECT_TRUE(LinksConsistent(host));
    EXPECT_EQ(host.visualMap, std::vector<int32_t>(4, kUntouched));
    EXPECT_EQ(host.inverseOrientations, std::vector<float>(16, -7.0f));
}
} // namespace
