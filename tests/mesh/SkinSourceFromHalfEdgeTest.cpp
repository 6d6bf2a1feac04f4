// A half-edge mesh as the source of a binding: faces walked through their half-edges, corners at the
// welded vertices, masks read through the render triangles, broken records binding nothing.
#include "MeshFixtures.h"
#include "SkinTestMeshes.h"

#include "mesh/HalfEdgeMesh.h"

#include <gtest/gtest.h>

namespace Quor
{
namespace
{
using QuorMeshTest::HostMesh;
using QuorMeshTest::RenderMesh;

// A 4 x 4-cell dome whose middle column of vertices is duplicated: the cells left of x = 0.5 use one
// copy, those right of it the other, as a texture seam arrives. Render masks: 1 on the left copies,
// 2 on the right ones (and on everything right of the seam).
struct SeamedDome
{
    RenderMesh render;
    std::vector<uint32_t> masks;
};

SeamedDome MakeSeamedDome()
{
    constexpr int n = 4;
    SeamedDome dome;
    std::vector<int32_t> left((n + 1) * (n + 1)), right((n + 1) * (n + 1));
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
        {
            const Vector3 p = SkinTest::Dome(static_cast<float>(i) / n, static_cast<float>(j) / n);
            const int k = j * (n + 1) + i;
            left[k] = dome.render.AddVertex(p.x(), p.y(), p.z());
            dome.masks.push_back(2 * i > n ? 2u : 1u);
            right[k] = left[k];
            if (2 * i == n)
            {
                right[k] = dome.render.AddVertex(p.x(), p.y(), p.z());
                dome.masks.push_back(2u);
            }
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const std::vector<int32_t>& side = 2 * i < n ? left : right;
            const auto at = [&](int a, int b) { return side[b * (n + 1) + a]; };
            dome.render.AddTriangle(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            dome.render.AddTriangle(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    return dome;
}

HalfEdgeMesh& Internal(HostMesh& host)
{
    return *reinterpret_cast<HalfEdgeMesh*>(host.mesh);
}

SkinTest::TargetMesh TargetAt(const RenderMesh& render, uint32_t mask)
{
    SkinTest::TargetMesh target;
    for (int v = 0; v < render.VertexCount(); ++v)
        target.Add(Vector3(render.positions[3 * v], render.positions[3 * v + 1], render.positions[3 * v + 2]),
                   Vector3::UnitZ(), Vector3::UnitX(), mask);
    return target;
}

TEST(SkinSourceFromHalfEdge, FacesAreWalkedAtTheirWeldedCornersWithRenderMasks)
{
    const SeamedDome dome = MakeSeamedDome();
    HostMesh host;
    host.Build(dome.render);
    ASSERT_EQ(GetVertexCount(host.mesh), 25); // the seam welded

    SkinSourceStorage storage;
    SkinSourceView view;
    ASSERT_TRUE(GatherSkinSource(Internal(host), dome.render.indices.data(), dome.render.VertexCount(),
                                 Matrix4::Identity(), storage, view));
    ASSERT_EQ(view.faceCount, 32);
    // Each face's corners are, in order, the welded vertices of its render triangle's corners.
    for (int f = 0; f < view.faceCount; ++f)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(view.faceCorners[3 * f + k], host.visualMap[dome.render.indices[3 * f + k]]) << f;

    // Every render vertex binds to a triangle that has it as a corner, at height 0.
    SkinTest::TargetMesh target = TargetAt(dome.render, 3u);
    TriangleSkinMap map;
    map.Bind(view, target.View(), dome.masks.data(), target.masks.data());
    ASSERT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
        EXPECT_NEAR(map.PositionCoords()[i].z(), 0.0f, 1e-5f);

    // Masks come from the render vertices: with bit 2 only, the seam's vertices (whose left copies
    // have bit 1) bind to faces right of the seam, which use the copies with bit 2.
    target = TargetAt(dome.render, 2u);
    map.Bind(view, target.View(), dome.masks.data(), target.masks.data());
    ASSERT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
    {
        const int f = map.SkinnedTriangles()[i];
        const int32_t* r = dome.render.indices.data() + 3 * f;
        EXPECT_NE(dome.masks[r[0]] | dome.masks[r[1]] | dome.masks[r[2]], 1u) << "face " << f;
    }
}

TEST(SkinSourceFromHalfEdge, FaceSlotsNotInUseCarryNothing)
{
    // Generate skips the third triangle (it repeats the directed edge 0 -> 1 of the first) and leaves
    // its face slot as the host filled it.
    RenderMesh render = QuorMeshTest::Quad();
    render.AddTriangle(0, 1, 3);
    HostMesh host;
    host.Build(render);
    ASSERT_EQ(host.Info().nonManifold, 1);

    SkinSourceStorage storage;
    SkinSourceView view;
    ASSERT_TRUE(GatherSkinSource(Internal(host), render.indices.data(), render.VertexCount(),
                                 Matrix4::Identity(), storage, view));
    EXPECT_EQ(view.faceCorners[6], -1);

    const std::vector<uint32_t> masks(4, 1u);
    const SkinTest::TargetMesh target = TargetAt(render, 1u);
    TriangleSkinMap map;
    map.Bind(view, target.View(), masks.data(), target.masks.data());
    EXPECT_EQ(map.GetSkinnedVertexCount(), 4);
    for (int f : map.SkinnedTriangles())
        EXPECT_LT(f, 2);
}

TEST(SkinSourceFromHalfEdge, RecordsPointingOutsideTheirArraysBindNothing)
{
    const RenderMesh render = QuorMeshTest::Quad();
    struct Case
    {
        const char* name;
        void (*breakIt)(HostMesh&);
    };
    const Case cases[] = {
        {"end vertex past the vertices", [](HostMesh& h) { h.halfEdges[1].endVertex = 9; }},
        {"next half-edge past the array", [](HostMesh& h) { h.halfEdges[4].nextHalfEdge = 100; }},
        {"face half-edge negative", [](HostMesh& h) { h.faces[1].halfEdge = -3; }},
    };
    for (const Case& c : cases)
    {
        HostMesh host;
        host.Build(render);
        c.breakIt(host);
        SkinSourceStorage storage;
        SkinSourceView view;
        EXPECT_FALSE(GatherSkinSource(Internal(host), render.indices.data(), render.VertexCount(),
                                      Matrix4::Identity(), storage, view))
            << c.name;
        EXPECT_EQ(view.faceCount, 0) << c.name;
    }
}
} // namespace
} // namespace Quor
