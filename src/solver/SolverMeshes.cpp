// The solver's deformable meshes: it owns them, and runs their skinning over
// the worker threads, one mesh per chunk (each mesh splits its own vertex
// loops further).
#include "solver/Solver.h"

#include "constraints/CookedSkinConstraintBatch.h"
#include "core/TaskManager.h"
#include "mesh/Mesh.h"

#include <algorithm>

namespace Quor
{
Mesh* Solver::CreateDeformableMesh(HalfEdgeMesh* halfEdge,
                                   std::shared_ptr<CookedSkinConstraintBatch> skinBatch,
                                   const Matrix4& transform, const int32_t* particleIndices,
                                   int maxVertexCount, int vertexCount)
{
    // Room first, so that the new mesh cannot be lost between its creation
    // and its entry in the list.
    meshes.reserve(meshes.size() + 1);
    meshes.push_back(std::make_unique<Mesh>(this, halfEdge, std::move(skinBatch), transform, particleIndices,
                                            maxVertexCount, vertexCount));
    return meshes.back().get();
}

bool Solver::DestroyDeformableMesh(Mesh* mesh)
{
    const auto found = std::find_if(meshes.begin(), meshes.end(),
                                    [mesh](const std::unique_ptr<Mesh>& m) { return m.get() == mesh; });
    if (found == meshes.end())
        return false;
    // A mesh that reads this one through a skin map would otherwise keep a
    // dangling pointer to it.
    for (const std::unique_ptr<Mesh>& other : meshes)
        other->ForgetSkinSource(mesh);
    meshes.erase(found);
    return true;
}

void Solver::UpdateSkeletalAnimation()
{
    std::shared_ptr<Task> task = ParallelFor(
        [this](int begin, int end)
        {
            for (int i = begin; i < end; ++i)
                meshes[static_cast<size_t>(i)]->UpdateSkeletalSkinning();
        },
        GetDeformableMeshCount(), "SkeletalAnimation", nullptr, 1);
    if (task)
        taskManager->Complete(task);
}

std::shared_ptr<Task> Solver::SkinDeformableMeshes(const std::shared_ptr<Task>& after)
{
    return ParallelFor(
        [this](int begin, int end)
        {
            for (int i = begin; i < end; ++i)
                meshes[static_cast<size_t>(i)]->UpdateSkinning();
        },
        GetDeformableMeshCount(), "MeshSkinning", after, 1);
}
} // namespace Quor
