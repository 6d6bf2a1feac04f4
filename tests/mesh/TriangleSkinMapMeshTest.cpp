// Binding deformable meshes as a host does, through the C interface: a garment grid bound to a coarse
// cloth grid, the binding read out and applied by the host to the moved cloth, transforms, missing
// inputs, and the pass that runs with the solver's mesh skinning.
#include "DeformableMeshFixtures.h"

#include "core/Profiler.h"
#include "mesh/TriangleSkinMap.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
using DeformTest::HalfEdgeAsset;
using DeformTest::MakeGrid;
using DeformTest::RenderMesh;
using Quor::Matrix3;
using Quor::Vector3;

constexpr float kGarmentHeight = 0.02f;

// A coarse cloth (4 x 4 quads of 0.25, a seam at column 2) and a garment over it (8 x 8 quads of
// 0.12, offset so that no garment vertex sits on a cloth edge), 0.02 above it, normals +z, tangents +x.
struct Scene
{
    QuorSolver* solver = CreateSolver(16);
    RenderMesh cloth = MakeGrid(4, 4, 0.25f, 2);
    HalfEdgeAsset asset{cloth};
    RenderMesh garment = MakeGrid(8, 8, 0.12f);
    QuorDeformableMesh* source = nullptr;
    QuorDeformableMesh* target = nullptr;
    std::vector<uint32_t> sourceMasks, targetMasks;
    QuorTriangleSkinMap* map = CreateTriangleSkinMap();

    Scene()
    {
        for (int v = 0; v < cloth.vertexCount; ++v)
            for (int k = 0; k < 3; ++k)
                cloth.normals[3 * v + k] = k == 2 ? 1.0f : 0.0f;
        for (int v = 0; v < garment.vertexCount; ++v)
        {
            garment.vertices[3 * v] += 0.02f;
            garment.vertices[3 * v + 1] += 0.03f;
            garment.vertices[3 * v + 2] = kGarmentHeight;
            for (int k = 0; k < 3; ++k)
            {
                garment.normals[3 * v + k] = k == 2 ? 1.0f : 0.0f;
                garment.tangents[4 * v + k] = k == 0 ? 1.0f : 0.0f;
            }
        }
        source = CreateDeformableMesh(solver, asset.Handle(), nullptr, nullptr, nullptr, cloth.room,
                                      cloth.vertexCount);
        target = CreateDeformableMesh(solver, nullptr, nullptr, nullptr, nullptr, garment.room,
                                      garment.vertexCount);
        cloth.Bind(source);
        garment.Bind(target);
        sourceMasks.assign(static_cast<size_t>(cloth.room), 1u);
        targetMasks.assign(static_cast<size_t>(garment.room), 1u);
    }
    ~Scene()
    {
        DestroyTriangleSkinMap(map);
        DestroySolver(solver);
    }

    void BindAll() { Bind(map, source, target, sourceMasks.data(), targetMasks.data()); }
};

struct ReadOut
{
    std::vector<int32_t> vertices, triangles;
    std::vector<SkinCoordinates> positions, normals, tangents;
};

ReadOut Read(QuorTriangleSkinMap* map)
{
    const size_t n = static_cast<size_t>(GetSkinnedVertexCount(map));
    ReadOut r{std::vector<int32_t>(n), std::vector<int32_t>(n), std::vector<SkinCoordinates>(n),
              std::vector<SkinCoordinates>(n), std::vector<SkinCoordinates>(n)};
    GetSkinInfo(map, r.vertices.data(), r.triangles.data(), r.positions.data(), r.normals.data(),
                r.tangents.data());
    return r;
}

// The host's deformation: the formula on the render triangle of the same index as the face.
Vector3 Apply(const RenderMesh& cloth, int triangle, const SkinCoordinates& c)
{
    const float w[3] = {c.u, c.v, 1.0f - c.u - c.v};
    Vector3 P = Vector3::Zero(), N = Vector3::Zero();
    for (int k = 0; k < 3; ++k)
    {
        const int r = cloth.triangles[3 * triangle + k];
        P += w[k] * cloth.Position(r);
        N += w[k] * cloth.Normal(r);
    }
    return P + c.h * N;
}

TEST(TriangleSkinMapMeshes, GarmentFollowsTheMovedClothThroughTheReadOutBinding)
{
    Scene scene;
    scene.BindAll();
    const ReadOut binding = Read(scene.map);
    ASSERT_EQ(static_cast<int>(binding.vertices.size()), scene.garment.vertexCount);
    for (const SkinCoordinates& c : binding.positions)
        EXPECT_NEAR(c.h, kGarmentHeight, 1e-6f); // flat cloth: |N| = 1

    // The host moves the cloth rigidly (its render vertices and normals) and re-deforms the garment.
    const Matrix3 R = Eigen::AngleAxisf(0.9f, Vector3(0.2f, 1.0f, 0.4f).normalized()).toRotationMatrix();
    const Vector3 shift(-1.0f, 2.0f, 0.25f);
    RenderMesh moved = scene.cloth;
    for (int v = 0; v < moved.vertexCount; ++v)
    {
        const Vector3 p = R * scene.cloth.Position(v) + shift, n = R * scene.cloth.Normal(v);
        for (int k = 0; k < 3; ++k)
        {
            moved.vertices[3 * v + k] = p[k];
            moved.normals[3 * v + k] = n[k];
        }
    }
    for (size_t i = 0; i < binding.vertices.size(); ++i)
    {
        const int j = binding.vertices[i];
        const Vector3 expected = R * scene.garment.Position(j) + shift;
        const Vector3 position = Apply(moved, binding.triangles[i], binding.positions[i]);
        EXPECT_LT((position - expected).norm(), 1e-4f) << "garment vertex " << j;
        const Vector3 normal =
            (Apply(moved, binding.triangles[i], binding.normals[i]) - position).normalized();
        const Vector3 tangent =
            (Apply(moved, binding.triangles[i], binding.tangents[i]) - position).normalized();
        EXPECT_GT(normal.dot(R * Vector3::UnitZ()), 1.0f - 1e-5f) << "garment vertex " << j;
        EXPECT_GT(tangent.dot(R * Vector3::UnitX()), 1.0f - 1e-5f) << "garment vertex " << j;
    }
}

TEST(TriangleSkinMapMeshes, EachMeshIsTakenThroughTheInverseOfItsTransform)
{
    struct Case
    {
        const char* name;
        bool moveSource, moveTarget;
        float expectedHeight;
    };
    // A translation by +1 in z: the target's vertices are taken 1 lower, the source's corners too.
    const Case cases[] = {
        {"target moved", false, true, kGarmentHeight - 1.0f},
        {"source moved", true, false, kGarmentHeight + 1.0f},
        {"both moved", true, true, kGarmentHeight},
    };
    float lift[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}; // column-major: translation (0, 0, 1)
    for (const Case& c : cases)
    {
        Scene scene;
        if (c.moveSource)
            SetDeformableMeshTransform(scene.source, lift);
        if (c.moveTarget)
            SetDeformableMeshTransform(scene.target, lift);
        scene.BindAll();
        const ReadOut binding = Read(scene.map);
        ASSERT_EQ(static_cast<int>(binding.vertices.size()), scene.garment.vertexCount) << c.name;
        for (const SkinCoordinates& p : binding.positions)
            EXPECT_NEAR(p.h, c.expectedHeight, 1e-5f) << c.name;
    }
}

TEST(TriangleSkinMapMeshes, MissingMeshesOrArraysLeaveTheMapEmpty)
{
    struct Case
    {
        const char* name;
        void (*call)(Scene&);
    };
    const Case cases[] = {
        {"no source",
         [](Scene& s) { Bind(s.map, nullptr, s.target, s.sourceMasks.data(), s.targetMasks.data()); }},
        {"no target",
         [](Scene& s) { Bind(s.map, s.source, nullptr, s.sourceMasks.data(), s.targetMasks.data()); }},
        {"source without a half-edge mesh",
         [](Scene& s) { Bind(s.map, s.target, s.target, s.targetMasks.data(), s.targetMasks.data()); }},
        {"no source masks", [](Scene& s) { Bind(s.map, s.source, s.target, nullptr, s.targetMasks.data()); }},
        {"no target masks", [](Scene& s) { Bind(s.map, s.source, s.target, s.sourceMasks.data(), nullptr); }},
        {"target arrays unset",
         [](Scene& s)
         {
             SetDeformableMeshData(s.target, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
             s.BindAll();
         }},
        {"source triangles unset",
         [](Scene& s)
         {
             SetDeformableMeshData(s.source, nullptr, s.cloth.vertices.data(), s.cloth.normals.data(),
                                   s.cloth.tangents.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
             s.BindAll();
         }},
        {"source records broken",
         [](Scene& s)
         {
             s.asset.halfEdges[3].nextHalfEdge = 1 << 20;
             s.BindAll();
         }},
    };
    for (const Case& c : cases)
    {
        Scene scene;
        scene.BindAll(); // a binding the failed one must replace
        ASSERT_GT(GetSkinnedVertexCount(scene.map), 0);
        c.call(scene);
        EXPECT_EQ(GetSkinnedVertexCount(scene.map), 0) << c.name;
    }
    // A null map is ignored.
    Scene scene;
    Bind(nullptr, scene.source, scene.target, scene.sourceMasks.data(), scene.targetMasks.data());
}

TEST(TriangleSkinMapMeshes, MeshSkinningRunsTheMapsPassAndMovesNoVertex)
{
    Scene scene;
    scene.BindAll();
    SetDeformableMeshSkinMap(scene.target, scene.source, scene.map);
    SetDeformableMeshTBNUpdate(scene.target, 2, false); // the target's own update writes nothing
    const std::vector<float> before = scene.garment.vertices;

    Quor::Profiler& profiler = Quor::GetProfiler();
    profiler.SetEnabled(true);
    profiler.Clear();
    SkinDeformableMeshes(scene.solver);
    std::vector<ProfileInfo> infos(static_cast<size_t>(profiler.GetInfoCount()));
    profiler.GetProfilingInfo(infos.data(), static_cast<int>(infos.size()));
    profiler.SetEnabled(false);
    profiler.Clear();
    int samples = 0;
    for (const ProfileInfo& info : infos)
        if (std::strncmp(info.name, "TriangleSkinMap::Update", sizeof(info.name)) == 0)
        {
            ++samples;
            EXPECT_EQ(info.info & 0xFFu, 2u);
        }
    EXPECT_GT(samples, 0);
    EXPECT_EQ(scene.garment.vertices, before);

    // Against the meshes it runs with, the pass counts the entries that fit them.
    const auto* map = reinterpret_cast<const Quor::TriangleSkinMap*>(scene.map);
    const auto* source = reinterpret_cast<const Quor::Mesh*>(scene.source);
    const auto* target = reinterpret_cast<const Quor::Mesh*>(scene.target);
    EXPECT_EQ(map->UpdateSkinning(source, target), scene.garment.vertexCount);
    EXPECT_EQ(map->UpdateSkinning(nullptr, target), 0);
    EXPECT_EQ(map->UpdateSkinning(target, target), 0); // a source without a half-edge mesh
    // A binding loaded for a larger cloth: the entries naming faces this cloth lacks do not fit.
    ReadOut binding = Read(scene.map);
    binding.triangles[0] = 32;
    binding.triangles[1] = 1000;
    SetSkinInfo(scene.map, binding.vertices.data(), binding.triangles.data(), binding.positions.data(),
                binding.normals.data(), binding.tangents.data(),
                static_cast<int32_t>(binding.vertices.size()));
    EXPECT_EQ(map->UpdateSkinning(source, target), scene.garment.vertexCount - 2);
}
} // namespace
