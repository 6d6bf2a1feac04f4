// Exported functions: deformable meshes (created on a solver, owned by it).
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "constraints/CookedSkinConstraintBatch.h"
#include "core/TaskManager.h"
#include "mesh/HalfEdgeMesh.h"
#include "mesh/Mesh.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace Quor;

namespace
{
// A solver handle is the solver's own address in disguise, not a box as in ObjHandle, so no kind
// is stored that could be checked here. A null handle stays null, which is why callers test the
// result before using it.
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}

inline Mesh* AsMesh(QuorDeformableMesh* handle)
{
    return Mesh::FromHandle(handle);
}

// Lets a host leave out the transform when creating a mesh: null gives the identity.
// SetDeformableMeshTransform treats null differently and keeps the transform the mesh already has.
inline Matrix4 MatrixOrIdentity(const float* columnMajor)
{
    return columnMajor ? LoadMatrix(columnMajor) : Matrix4::Identity();
}
} // namespace

// Each body below runs inside Guarded, so that an exception such as a failed allocation does not
// cross the C interface into the host. A null solver or mesh handle makes a call do nothing, or
// return null or false where it has a result.
extern "C"
{

    QUOR_API_ATTR QuorDeformableMesh* CreateDeformableMesh(QuorSolver* solver, QuorHalfEdgeMesh* halfEdgeMesh,
                                                           QuorHandle* skinBatch, const float* transform,
                                                           const int32_t* particleIndices,
                                                           int32_t maxVertexCount, int32_t vertexCount)
    {
        // The first argument is what the host gets if the body throws. The lambda spells out its
        // return type because it returns both nullptr and a typed pointer, from which the compiler
        // could not deduce a single type.
        return Guarded(nullptr,
                       [&]() -> QuorDeformableMesh*
                       {
                           Solver* s = AsSolver(solver);
                           if (!s)
                               return nullptr;
                           // Only a skin batch skins particles to a mesh; a box of
                           // another kind of batch (or of no batch) gives none.
                           std::shared_ptr<CookedSkinConstraintBatch> batch =
                               std::dynamic_pointer_cast<CookedSkinConstraintBatch>(
                                   ObjHandle<ConstraintBatchBase>::Shared(skinBatch));
                           // The batch may be null here, either because the host passed none or
                           // because the cast above rejected it; the mesh is still created. Moving
                           // it hands over this function's shared reference, so the batch can
                           // outlive the host's box if the solver keeps that reference.
                           Mesh* mesh = s->CreateDeformableMesh(HalfEdgeMesh::FromHandle(halfEdgeMesh),
                                                                std::move(batch), MatrixOrIdentity(transform),
                                                                particleIndices, maxVertexCount, vertexCount);
                           return mesh->ToHandle();
                       });
    }

    // The solver owns the mesh, so destruction goes through it instead of deleting the handle
    // here. If either handle is null, nothing is destroyed.
    QUOR_API_ATTR void DestroyDeformableMesh(QuorSolver* solver, QuorDeformableMesh* mesh)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (s && mesh)
                    s->DestroyDeformableMesh(AsMesh(mesh));
            });
    }

    // Only the mesh handle is tested; the array pointers are passed on exactly as given. Seven of
    // them are float pointers in a row, so a swapped pair would compile without complaint: keep
    // this order in step with Mesh::SetMeshData.
    QUOR_API_ATTR void SetDeformableMeshData(QuorDeformableMesh* mesh, int32_t* triangles, float* vertices,
                                             float* normals, float* tangents, float* colours, float* uv0,
                                             float* uv1, float* uv2, float* uv3)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                    m->SetMeshData(triangles, vertices, normals, tangents, colours, uv0, uv1, uv2, uv3);
            });
    }

    QUOR_API_ATTR void SetDeformableMeshParticleIndices(QuorDeformableMesh* mesh,
                                                        const int32_t* particleIndices)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                    m->SetParticleIndices(particleIndices);
            });
    }

    QUOR_API_ATTR void SetDeformableMeshSkinMap(QuorDeformableMesh* mesh, QuorDeformableMesh* sourceMesh,
                                                struct QuorTriangleSkinMap* skinMap)
    {
        Guarded(
            [&]
            {
                // The cast reinterprets the host's pointer without converting or copying the
                // record behind it, so QuorTriangleSkinMap and TriangleSkinMap must keep the same
                // layout.
                if (Mesh* m = AsMesh(mesh))
                    m->SetSkinMap(AsMesh(sourceMesh), reinterpret_cast<TriangleSkinMap*>(skinMap));
            });
    }

    QUOR_API_ATTR void SetDeformableMeshTBNUpdate(QuorDeformableMesh* mesh, int32_t normalUpdate,
                                                  bool updateTangents)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                {
                    // Both settings are written straight into the mesh's fields, and no
                    // recalculation is started here. The flag is stored as 1 or 0.
                    m->normalUpdate = normalUpdate;
                    m->updateTangents = updateTangents ? 1 : 0;
                }
            });
    }

    QUOR_API_ATTR void SetDeformableMeshTransform(QuorDeformableMesh* mesh, const float* transform)
    {
        Guarded(
            [&]
            {
                Mesh* m = AsMesh(mesh);
                // Null means no change here, so the identity fallback of MatrixOrIdentity is
                // deliberately not used.
                if (m && transform)
                    m->SetTransform(LoadMatrix(transform));
            });
    }

    QUOR_API_ATTR void SetDeformableMeshAnimationData(QuorDeformableMesh* mesh, const float* bindPoses,
                                                      const BoneWeight* weights, int32_t boneCount)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                    m->SetMeshAnimationData(bindPoses, weights, boneCount);
            });
    }

    // No bone count comes with this array, unlike SetDeformableMeshAnimationData, which receives
    // one together with the bind poses and weights.
    QUOR_API_ATTR void SetDeformableMeshBoneTransforms(QuorDeformableMesh* mesh, const float* boneTransforms)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                    m->SetBoneTransforms(boneTransforms);
            });
    }

    // Acts on one mesh, whereas UpdateSkeletalAnimation takes a solver and leaves the work to it.
    QUOR_API_ATTR void ForceDeformableMeshSkeletalSkinning(QuorDeformableMesh* mesh)
    {
        Guarded(
            [&]
            {
                if (Mesh* m = AsMesh(mesh))
                    m->UpdateSkeletalSkinning();
            });
    }

    QUOR_API_ATTR void UpdateSkeletalAnimation(QuorSolver* solver)
    {
        Guarded(
            [&]
            {
                if (Solver* s = AsSolver(solver))
                    s->UpdateSkeletalAnimation();
            });
    }

    QUOR_API_ATTR void SkinDeformableMeshes(QuorSolver* solver)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s)
                    return;
                // The solver may return no task, in which case there is nothing to complete.
                // Otherwise the local shared reference keeps the task alive while the task manager
                // completes it, so the host never has to handle the task itself.
                if (std::shared_ptr<Task> task = s->SkinDeformableMeshes(nullptr))
                    s->taskManager->Complete(task);
            });
    }

    // Returns true only if the mesh reports a tear. On every false return the output array and the
    // count stay as the host left them, because they are written only after the tear has
    // succeeded.
    QUOR_API_ATTR bool TearDeformableMeshAtVertex(QuorDeformableMesh* mesh, int32_t vertex,
                                                  const float* planePoint, const float* planeNormal,
                                                  int32_t* outIndices, int32_t* inOutCount)
    {
        return Guarded(false,
                       [&]() -> bool
                       {
                           Mesh* m = AsMesh(mesh);
                           if (!m || !planePoint || !planeNormal)
                               return false;
                           const Vector3 point(planePoint[0], planePoint[1], planePoint[2]);
                           const Vector3 normal(planeNormal[0], planeNormal[1], planeNormal[2]);
                           // A zero or non-finite normal has no side to cut along.
                           const float length = normal.norm();
                           // This also turns down finite normals whose squared length leaves the
                           // range of a float: (1e20, 0, 0) has an infinite length here. It must
                           // come before the division below.
                           if (!(length > 0.0f) || !std::isfinite(length) || !point.allFinite())
                               return false;
                           // The host's normal need not be of unit length: (0, 3, 4) has length 5
                           // and becomes (0, 0.6, 0.8).
                           const Plane plane(normal / length, point);

                           std::vector<int> updated;
                           if (!m->TearAtVertex(vertex, plane, updated))
                               return false;
                           if (inOutCount)
                           {
                               // On entry the count is the room in outIndices, on return the
                               // number of indices written. With room for 4 and 6 updated entries,
                               // 4 are copied and the count becomes 4. A negative count or a null
                               // array counts as no room, so nothing is copied and the count
                               // becomes 0.
                               const int room = outIndices ? std::max(*inOutCount, 0) : 0;
                               const int written = std::min(room, static_cast<int>(updated.size()));
                               std::copy_n(updated.begin(), written, outIndices);
                               *inOutCount = written;
                           }
                           return true;
                       });
    }

} // extern "C"
