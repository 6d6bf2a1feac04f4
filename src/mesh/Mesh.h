#pragma once
// A render mesh of the host that follows the simulation: its normals and
// tangents turn with the particles it maps to (through the visual map of the
// simulated object's half-edge mesh), its vertices can be skinned to bones,
// and it can be torn along a plane at a vertex. Every render array belongs to
// the host; the mesh keeps pointers and the bone lists it was given.
#include "math/MathTypes.h"
#include "quor/quor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Quor
{
struct ParticleArrays;
class HalfEdgeMesh;
class CookedSkinConstraintBatch;
class TriangleSkinMap;

class Mesh
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // `particles` is the owning solver's particle data; the skin batch is kept
    // alive by the mesh, so releasing its box does not leave a dangling pointer.
    Mesh(const ParticleArrays* particles, HalfEdgeMesh* halfEdge,
         std::shared_ptr<CookedSkinConstraintBatch> skinBatch, const Matrix4& transform,
         const int32_t* particleIndices, int maxVertexCount, int vertexCount);

    // The host's handle is the mesh itself (owned by its solver, not boxed).
    static Mesh* FromHandle(QuorDeformableMesh* handle) { return reinterpret_cast<Mesh*>(handle); }
    QuorDeformableMesh* ToHandle() { return reinterpret_cast<QuorDeformableMesh*>(this); }

    // --- bindings ------------------------------------------------------------------
    void SetParticleIndices(const int32_t* indices) { particleIndices = indices; }
    void SetMeshData(int32_t* indices, float* vertices, float* normals, float* tangents, float* colours,
                     float* uv0, float* uv1, float* uv2, float* uv3);
    void SetSkinMap(Mesh* sourceMesh, TriangleSkinMap* skinMap);
    void SetTransform(const Matrix4& transform);
    // `boneCount` bind poses (16 floats each, column-major) and one weight record
    // per current render vertex. Bone transforms start as the bind poses. A
    // count <= 0 or a null pose array leaves the mesh without bones; null weights
    // leave it without weights (skeletal skinning then does nothing).
    void SetMeshAnimationData(const float* bindPoses, const BoneWeight* weights, int boneCount);
    // Reads as many matrices as the mesh has bones (none without bones).
    void SetBoneTransforms(const float* transforms);

    int GetBoneCount() const { return static_cast<int>(boneTransforms.size()); }
    int GetVertexCount() const { return vertexCount; }
    int GetMaxVertexCount() const { return maxVertexCount; }
    HalfEdgeMesh* GetHalfEdge() const { return halfEdge; }
    const ParticleArrays* GetParticles() const { return particles; }
    CookedSkinConstraintBatch* GetSkinBatch() const { return skinBatch.get(); }
    const Matrix4& GetTransform() const { return transform; }
    Mesh* GetSkinSource() const { return skinSource; }
    TriangleSkinMap* GetSkinMap() const { return skinMap; }
    const std::vector<BoneWeight>& GetBoneWeights() const { return boneWeights; }
    // The bound render arrays (null until set).
    const int32_t* GetTriangles() const { return triangles; }
    const float* GetVertices() const { return vertices; }
    const float* GetNormals() const { return normals; }
    const float* GetTangents() const { return tangents; }

    // --- skinning --------------------------------------------------------------------
    // The mesh's per-frame update after a step: its direct skinning, then the
    // pass of a bound skin map over this mesh and its source.
    void UpdateSkinning();
    // Normals and tangents from the particles, as `normalUpdate` chooses.
    void UpdateDirectSkinning();
    // Linear blend skinning of the rest pose by the bones, into the mesh's space.
    void UpdateSkeletalSkinning();

    // Splits half-edge vertex `vertex` along `plane`: the render corners of the
    // faces on the plane's positive side get new render vertices. `updated`
    // receives the half-edges whose neighbourhood changed. False, with nothing
    // changed, when the plane does not separate the faces, the render arrays
    // have no room, or the half-edge split fails.
    bool TearAtVertex(int vertex, const Eigen::Hyperplane<float, 3>& plane, std::vector<int>& updated);

    // Forgets `source` as the skin map's source (it is being destroyed).
    void ForgetSkinSource(const Mesh* source);

    // 0: normals from the particle normals, tangents from the particle
    // orientations; 1: both rotated from the rest state by the particle
    // orientations; anything else: neither.
    int normalUpdate = 0;
    // Whether tangents are written (a bool kept in a 32-bit word).
    int32_t updateTangents = 0;

private:
    void RecalculateNormals();
    void SkinTangentBasis(bool skinNormals, bool skinTangents);
    void UpdateNormalMatrix();

    const ParticleArrays* particles;
    HalfEdgeMesh* halfEdge;
    // The local-to-solver transform (affine), and the inverse transpose of its
    // upper-left 3×3 block in the upper-left of a 4×4 with zeros elsewhere, so
    // that directions with w = 0 stay four-wide through it.
    Matrix4 transform;
    Matrix4 normalMatrix;
    AlignedVector<Matrix4> boneTransforms;
    AlignedVector<Matrix4> bindPoses;
    std::vector<BoneWeight> boneWeights;
    // bone transforms · bind poses, rebuilt by each skeletal skinning; sized
    // with the bones so that skinning allocates nothing.
    AlignedVector<Matrix4> skinMatrices;
    std::shared_ptr<CookedSkinConstraintBatch> skinBatch;
    const int32_t* particleIndices;

    int32_t* triangles = nullptr;                         // three per triangle
    float* vertices = nullptr;                            // three floats per vertex
    float* normals = nullptr;                             // three floats per vertex
    float* tangents = nullptr;                            // four floats per vertex
    float* colours = nullptr;                             // four floats per vertex
    float* uvs[4] = {nullptr, nullptr, nullptr, nullptr}; // two floats per vertex each

    int maxVertexCount;
    int vertexCount;

    TriangleSkinMap* skinMap = nullptr;
    Mesh* skinSource = nullptr;
};

// The 16 floats of a host matrix (column-major) as the library's matrix.
Matrix4 LoadMatrix(const float* columnMajor);
} // namespace Quor
