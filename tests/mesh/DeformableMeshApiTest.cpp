// The exported deformable-mesh functions: null handles, the solver's
// ownership of its meshes, and the skin batch a mesh keeps.
#include "DeformableMeshFixtures.h"
#include "api/ObjHandle.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/CookedSkinConstraintBatch.h"
#include "solver/Solver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace DeformTest;

namespace
{
Quor::Solver* Internal(QuorSolver* s)
{
    return reinterpret_cast<Quor::Solver*>(s);
}

Quor::Mesh* Internal(QuorDeformableMesh* m)
{
    return reinterpret_cast<Quor::Mesh*>(m);
}

long References(QuorHandle* box)
{
    return Quor::ObjHandle<Quor::ConstraintBatchBase>::Shared(box).use_count() - 1;
}

// A live solver with one mesh bound to a small cloth, and buffers that no
// call below may write.
struct Live
{
    Live() : render(MakeGrid(2, 2, 1.0f)), asset(render)
    {
        solver = CreateSolver(asset.VertexCount());
        mesh = CreateDeformableMesh(solver, asset.Handle(), nullptr, nullptr, nullptr, render.room,
                                    render.vertexCount);
        render.Bind(mesh);
        matrices.assign(32, 1.0f);
        out.assign(8, -7);
    }
    ~Live() { DestroySolver(solver); }
    // The welded vertex at the middle of the cloth, (1, 1).
    int Welded() const { return asset.visualMap[4]; }

    RenderMesh render;
    HalfEdgeAsset asset;
    QuorSolver* solver = nullptr;
    QuorDeformableMesh* mesh = nullptr;
    std::vector<float> matrices;
    std::vector<int32_t> out;
    BoneWeight weights[16] = {};
};
} // namespace

// Every function given a null handle returns its empty value, writes nothing
// and leaves the live solver and mesh passed beside the null one alone.
TEST(DeformableMeshApi, NullHandlesDoNothing)
{
    Live live;
    const float point[3] = {1, 1, 0}, normal[3] = {1, 0, 0};
    int32_t count = 8;
    const std::vector<float> vertices = live.render.vertices;
    const std::vector<int32_t> triangles = live.render.triangles;

    EXPECT_EQ(
        CreateDeformableMesh(nullptr, live.asset.Handle(), nullptr, live.matrices.data(), nullptr, 10, 9),
        nullptr);
    EXPECT_FALSE(TearDeformableMeshAtVertex(nullptr, 0, point, normal, live.out.data(), &count));
    EXPECT_EQ(count, 8);

    const std::pair<std::string, std::function<void()>> calls[] = {
        {"DestroyDeformableMesh(null, mesh)", [&] { DestroyDeformableMesh(nullptr, live.mesh); }},
        {"DestroyDeformableMesh(solver, null)", [&] { DestroyDeformableMesh(live.solver, nullptr); }},
        {"SetDeformableMeshData",
         [&]
         {
             SetDeformableMeshData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
         }},
        {"SetDeformableMeshParticleIndices",
         [&] { SetDeformableMeshParticleIndices(nullptr, live.out.data()); }},
        {"SetDeformableMeshSkinMap", [&] { SetDeformableMeshSkinMap(nullptr, live.mesh, nullptr); }},
        {"SetDeformableMeshTBNUpdate", [&] { SetDeformableMeshTBNUpdate(nullptr, 1, true); }},
        {"SetDeformableMeshTransform", [&] { SetDeformableMeshTransform(nullptr, live.matrices.data()); }},
        {"SetDeformableMeshAnimationData",
         [&] { SetDeformableMeshAnimationData(nullptr, live.matrices.data(), live.weights, 2); }},
        {"SetDeformableMeshBoneTransforms",
         [&] { SetDeformableMeshBoneTransforms(nullptr, live.matrices.data()); }},
        {"ForceDeformableMeshSkeletalSkinning", [&] { ForceDeformableMeshSkeletalSkinning(nullptr); }},
        {"UpdateSkeletalAnimation", [&] { UpdateSkeletalAnimation(nullptr); }},
        {"SkinDeformableMeshes", [&] { SkinDeformableMeshes(nullptr); }},
    };
    for (const auto& call : calls)
    {
        SCOPED_TRACE(call.first);
        call.second();
        EXPECT_EQ(Internal(live.solver)->GetDeformableMeshCount(), 1);
    }
    EXPECT_EQ(live.out, std::vector<int32_t>(8, -7));
    EXPECT_EQ(live.matrices, std::vector<float>(32, 1.0f));
    EXPECT_EQ(live.render.vertices, vertices);
    EXPECT_EQ(live.render.triangles, triangles);
    // The live mesh still works.
    count = 8;
    EXPECT_TRUE(TearDeformableMeshAtVertex(live.mesh, live.Welded(), point, normal, live.out.data(), &count));
}

// Meshes are created on a solver, listed in creation order and destroyed only
// through their own solver; destroying one keeps the order of the rest.
TEST(DeformableMeshApi, SolverOwnsItsMeshesInOrder)
{
    RenderMesh render = MakeGrid(2, 2, 1.0f);
    HalfEdgeAsset asset(render);
    QuorSolver* a = CreateSolver(asset.VertexCount());
    QuorSolver* b = CreateSolver(asset.VertexCount());
    std::vector<QuorDeformableMesh*> meshes;
    for (int k = 0; k < 4; ++k)
        meshes.push_back(CreateDeformableMesh(a, asset.Handle(), nullptr, nullptr, nullptr, render.room, k));
    QuorDeformableMesh* other =
        CreateDeformableMesh(b, asset.Handle(), nullptr, nullptr, nullptr, render.room, 1);

    DestroyDeformableMesh(a, other); // belongs to b: nothing
    EXPECT_EQ(Internal(a)->GetDeformableMeshCount(), 4);
    EXPECT_EQ(Internal(b)->GetDeformableMeshCount(), 1);
    EXPECT_EQ(Internal(other)->GetVertexCount(), 1);

    DestroyDeformableMesh(a, meshes[1]);
    ASSERT_EQ(Internal(a)->GetDeformableMeshCount(), 3);
    EXPECT_EQ(Internal(a)->GetDeformableMesh(0), Internal(meshes[0]));
    EXPECT_EQ(Internal(a)->GetDeformableMesh(1), Internal(meshes[2]));
    EXPECT_EQ(Internal(a)->GetDeformableMesh(2), Internal(meshes[3]));
    DestroyDeformableMesh(a, meshes[1]); // already gone: nothing
    EXPECT_EQ(Internal(a)->GetDeformableMeshCount(), 3);
    DestroySolver(a);
    DestroySolver(b);
}

// Counts are clamped: no negative vertex count or room, and no more vertices
// in use than there is room for.
TEST(DeformableMeshApi, CreationClampsTheCounts)
{
    QuorSolver* s = CreateSolver(4);
    struct Case
    {
        int32_t room, used, expectedRoom, expectedUsed;
    };
    const Case cases[] = {{10, 4, 10, 4}, {-3, 2, 0, 0}, {5, -1, 5, 0}, {3, 9, 3, 3}};
    for (const Case& c : cases)
    {
        Quor::Mesh* m = Internal(CreateDeformableMesh(s, nullptr, nullptr, nullptr, nullptr, c.room, c.used));
        EXPECT_EQ(m->GetMaxVertexCount(), c.expectedRoom);
        EXPECT_EQ(m->GetVertexCount(), c.expectedUsed);
    }
    DestroySolver(s);
}

// The mesh keeps the skin batch it was given alive and lets it go when it is
// destroyed, by DestroyDeformableMesh or with its solver; a batch of another
// kind, a task box or no box gives it none.
TEST(DeformableMeshApi, KeepsItsSkinBatchUntilDestroyed)
{
    QuorHandle* skin = CreateBatch(QuorConstraintSkin);
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    QuorHandle* task = CreateEmpty();
    QuorSolver* s = CreateSolver(4);
    EXPECT_EQ(References(skin), 1);

    QuorDeformableMesh* kept = CreateDeformableMesh(s, nullptr, skin, nullptr, nullptr, 4, 4);
    QuorDeformableMesh* alsoKept = CreateDeformableMesh(s, nullptr, skin, nullptr, nullptr, 4, 4);
    EXPECT_EQ(References(skin), 3);
    EXPECT_EQ(static_cast<Quor::ConstraintBatchBase*>(Internal(kept)->GetSkinBatch()),
              Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(skin));
    EXPECT_EQ(Internal(CreateDeformableMesh(s, nullptr, distance, nullptr, nullptr, 4, 4))->GetSkinBatch(),
              nullptr);
    EXPECT_EQ(Internal(CreateDeformableMesh(s, nullptr, task, nullptr, nullptr, 4, 4))->GetSkinBatch(),
              nullptr);
    EXPECT_EQ(Internal(CreateDeformableMesh(s, nullptr, nullptr, nullptr, nullptr, 4, 4))->GetSkinBatch(),
              nullptr);
    EXPECT_EQ(References(distance), 1);

    DestroyDeformableMesh(s, kept);
    EXPECT_EQ(References(skin), 2);
    // Released by the host, the batch lives on in the mesh.
    DestroyBatch(skin);
    EXPECT_NE(Internal(alsoKept)->GetSkinBatch(), nullptr);
    EXPECT_EQ(Internal(alsoKept)->GetSkinBatch()->GetConstraintType(), Quor::Skin);
    DestroySolver(s); // frees the remaining meshes and with them the batch (a leak shows under ASan)
    DestroyBatch(distance);
    DestroyBatch(task);
}

// Destroying the solver frees every mesh with its bone lists; the render
// arrays stay the host's and are not touched.
TEST(DeformableMeshApi, DestroyingTheSolverFreesItsMeshes)
{
    QuorHandle* skin = CreateBatch(QuorConstraintSkin);
    RenderMesh render = MakeGrid(3, 3, 1.0f);
    HalfEdgeAsset asset(render);
    QuorSolver* s = CreateSolver(asset.VertexCount());
    std::vector<BoneWeight> weights(static_cast<size_t>(render.vertexCount),
                                    BoneWeight{{0, 0, 0, 0}, {1, 0, 0, 0}});
    std::vector<float> poses(16 * 3, 0.0f);
    for (int k = 0; k < 10; ++k)
    {
        QuorDeformableMesh* m =
            CreateDeformableMesh(s, asset.Handle(), skin, nullptr, nullptr, render.room, render.vertexCount);
        SetDeformableMeshAnimationData(m, poses.data(), weights.data(), 3);
    }
    EXPECT_EQ(References(skin), 11);
    const std::vector<float> vertices = render.vertices;
    DestroySolver(s);
    EXPECT_EQ(References(skin), 1);
    EXPECT_EQ(render.vertices, vertices);
    DestroyBatch(skin);
}

// A mesh that reads another through a skin map forgets it when that mesh is
// destroyed, instead of keeping a dangling pointer.
TEST(DeformableMeshApi, DestroyingASkinSourceUnbindsItFromItsTargets)
{
    QuorSolver* s = CreateSolver(4);
    QuorDeformableMesh* source = CreateDeformableMesh(s, nullptr, nullptr, nullptr, nullptr, 4, 4);
    QuorDeformableMesh* target = CreateDeformableMesh(s, nullptr, nullptr, nullptr, nullptr, 4, 4);
    QuorDeformableMesh* other = CreateDeformableMesh(s, nullptr, nullptr, nullptr, nullptr, 4, 4);
    int mapStandIn = 0; // the mesh only stores the map's pointer
    auto* map = reinterpret_cast<struct QuorTriangleSkinMap*>(&mapStandIn);
    SetDeformableMeshSkinMap(target, source, map);
    SetDeformableMeshSkinMap(other, target, map);
    EXPECT_EQ(Internal(target)->GetSkinSource(), Internal(source));

    DestroyDeformableMesh(s, source);
    EXPECT_EQ(Internal(target)->GetSkinSource(), nullptr);
    EXPECT_EQ(Internal(target)->GetSkinMap(), nullptr);
    EXPECT_EQ(Internal(other)->GetSkinSource(), Internal(target));
    DestroySolver(s);
}
