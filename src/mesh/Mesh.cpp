#include "mesh/Mesh.h"

#include "constraints/CookedSkinConstraintBatch.h"
#include "constraints/ParticleArrays.h"
#include "core/Assert.h"
#include "core/TaskManager.h"
#include "mesh/HalfEdgeMesh.h"
#include "mesh/TriangleSkinMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quor
{
namespace
{
// Vertex loops: a chunk of 64 vertices is a few microseconds of work, long
// enough that claiming it costs little, short enough to balance a mesh of a
// few thousand vertices over every thread.
constexpr int kVertexGrain = 64;
// Bones: a product of two 4×4 matrices each, so small chunks would be all
// overhead; skeletons of up to this many bones are composed inline.
constexpr int kBoneGrain = 32;

// Waits for a loop that ParallelFor handed back (nothing if it ran inline).
void Finish(const std::shared_ptr<Task>& task)
{
    if (task)
        TaskManager::GetInstance()->Complete(task);
}

// Host arrays of three floats per element carry no alignment: read and write
// them lane by lane. The fourth lane is `w`.
inline Vector4 LoadPoint3(const float* p, float w)
{
    Vector4 v;
    v[0] = p[0];
    v[1] = p[1];
    v[2] = p[2];
    v[3] = w;
    return v;
}

inline void StoreXYZ(float* out, const Vector4& v)
{
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
}

inline Quaternion LoadQuaternion(const float* q)
{
    Quaternion out;
    std::memcpy(out.coeffs().data(), q, sizeof(float) * 4);
    return out;
}

// The rotation of `q` as a 4×4 matrix with the identity's last row and column.
inline Matrix4 RotationMatrix(const Quaternion& q)
{
    Matrix4 m = Matrix4::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    return m;
}

// The path from a render vertex to the particle that moves it: the visual map
// names the half-edge vertex, the mesh's particle indices its particle. Both
// steps come from the host, so checked builds test them before they index.
struct VisualVertexLookup
{
    const int* visualMap;
    int heVertices;
    const int32_t* indices;
    int capacity;

    int HalfEdgeVertex(int v) const
    {
        const int h = visualMap[v];
        QUOR_ASSERT(h >= 0 && h < heVertices, "visual map entry out of range (below the half-edge "
                                              "mesh's vertex count)");
        return h;
    }
    int Particle(int h) const
    {
        const int p = indices[h];
        QUOR_ASSERT(p >= 0 && p < capacity,
                    "deformable mesh particle index out of range (must be below capacity)");
        return p;
    }
};
} // namespace

Matrix4 LoadMatrix(const float* columnMajor)
{
    Matrix4 m;
    std::memcpy(m.data(), columnMajor, sizeof(float) * 16);
    // An affine transform: whatever the host left in the last row, points keep
    // w = 1 and directions w = 0 through it.
    m(3, 0) = 0.0f;
    m(3, 1) = 0.0f;
    m(3, 2) = 0.0f;
    m(3, 3) = 1.0f;
    return m;
}

Mesh::Mesh(const ParticleArrays* inParticles, HalfEdgeMesh* inHalfEdge,
           std::shared_ptr<CookedSkinConstraintBatch> inSkinBatch, const Matrix4& inTransform,
           const int32_t* inParticleIndices, int inMaxVertexCount, int inVertexCount)
    : particles(inParticles), halfEdge(inHalfEdge), skinBatch(std::move(inSkinBatch)),
      particleIndices(inParticleIndices), maxVertexCount(std::max(inMaxVertexCount, 0)),
      vertexCount(std::clamp(inVertexCount, 0, std::max(inMaxVertexCount, 0)))
{
    SetTransform(inTransform);
}

void Mesh::SetMeshData(int32_t* inIndices, float* inVertices, float* inNormals, float* inTangents,
                       float* inColours, float* uv0, float* uv1, float* uv2, float* uv3)
{
    triangles = inIndices;
    vertices = inVertices;
    normals = inNormals;
    tangents = inTangents;
    colours = inColours;
    uvs[0] = uv0;
    uvs[1] = uv1;
    uvs[2] = uv2;
    uvs[3] = uv3;
}

void Mesh::SetSkinMap(Mesh* sourceMesh, TriangleSkinMap* map)
{
    skinSource = sourceMesh;
    skinMap = map;
}

void Mesh::ForgetSkinSource(const Mesh* source)
{
    if (skinSource == source)
    {
        skinSource = nullptr;
        skinMap = nullptr;
    }
}

void Mesh::SetTransform(const Matrix4& inTransform)
{
    transform = inTransform;
    transform.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;
    UpdateNormalMatrix();
}

void Mesh::UpdateNormalMatrix()
{
    // Normals stay perpendicular to the surface under a non-uniform scale only
    // when they go through the inverse transpose of the linear part.
    const Matrix3 linear = transform.topLeftCorner<3, 3>();
    normalMatrix.setZero();
    normalMatrix.topLeftCorner<3, 3>() = linear.inverse().transpose();
}

void Mesh::SetMeshAnimationData(const float* inBindPoses, const BoneWeight* weights, int boneCount)
{
    // Everything is built aside first, so that running out of memory leaves the
    // mesh with its previous skeleton rather than with lists of unequal length.
    const int bones = inBindPoses ? std::max(boneCount, 0) : 0;
    AlignedVector<Matrix4> poses(static_cast<size_t>(bones));
    for (int b = 0; b < bones; ++b)
        poses[static_cast<size_t>(b)] = LoadMatrix(inBindPoses + 16 * static_cast<size_t>(b));
    AlignedVector<Matrix4> transforms = poses;
    AlignedVector<Matrix4> scratch(static_cast<size_t>(bones));
    std::vector<BoneWeight> newWeights;
    if (weights)
        newWeights.assign(weights, weights + vertexCount);

    bindPoses.swap(poses);
    boneTransforms.swap(transforms);
    skinMatrices.swap(scratch);
    boneWeights.swap(newWeights);
}

void Mesh::SetBoneTransforms(const float* inTransforms)
{
    if (!inTransforms)
        return;
    for (size_t b = 0; b < boneTransforms.size(); ++b)
        boneTransforms[b] = LoadMatrix(inTransforms + 16 * b);
}

void Mesh::UpdateSkinning()
{
    UpdateDirectSkinning();
    if (skinMap)
        skinMap->UpdateSkinning(skinSource, this);
}

void Mesh::UpdateDirectSkinning()
{
    if (normalUpdate == 0)
    {
        RecalculateNormals();
        if (updateTangents)
            SkinTangentBasis(false, true);
    }
    else if (normalUpdate == 1)
    {
        SkinTangentBasis(true, updateTangents != 0);
    }
}

void Mesh::RecalculateNormals()
{
    if (!halfEdge || !halfEdge->visualMap || !normals || !particleIndices || !particles ||
        !particles->normals)
        return;
    const VisualVertexLookup lookup{halfEdge->visualMap, halfEdge->vertexCount, particleIndices,
                                    particles->capacity};
    const Vector4* particleNormals = particles->normals;
    float* out = normals;
    const Matrix4 N = normalMatrix;
    Finish(ParallelFor(
        [=](int begin, int end)
        {
            for (int v = begin; v < end; ++v)
            {
                const int p = lookup.Particle(lookup.HalfEdgeVertex(v));
                Vector4 n = particleNormals[p];
                n[3] = 0.0f;
                StoreXYZ(out + 3 * static_cast<size_t>(v), N * n);
            }
        },
        vertexCount, "Mesh::RecalculateNormals", nullptr, kVertexGrain));
}

void Mesh::SkinTangentBasis(bool skinNormals, bool skinTangents)
{
    if (!halfEdge || !halfEdge->visualMap || !halfEdge->inverseOrientations || !particleIndices ||
        !particles || !particles->orientations)
        return;
    float* outNormals = skinNormals && halfEdge->normals ? normals : nullptr;
    float* outTangents = skinTangents && halfEdge->tangents ? tangents : nullptr;
    if (!outNormals && !outTangents)
        return;
    const VisualVertexLookup lookup{halfEdge->visualMap, halfEdge->vertexCount, particleIndices,
                                    particles->capacity};
    const float* restNormals = reinterpret_cast<const float*>(halfEdge->normals);
    const float* restTangents = reinterpret_cast<const float*>(halfEdge->tangents);
    const float* restInverse = reinterpret_cast<const float*>(halfEdge->inverseOrientations);
    const Quaternion* orientations = particles->orientations;
    const Matrix4 N = normalMatrix;
    Finish(ParallelFor(
        [=](int begin, int end)
        {
            for (int v = begin; v < end; ++v)
            {
                const int h = lookup.HalfEdgeVertex(v);
                const int p = lookup.Particle(h);
                // The particle's rotation away from its rest orientation, seen
                // through the normal matrix: it carries the rest basis along.
                const Quaternion rest = LoadQuaternion(restInverse + 4 * static_cast<size_t>(h));
                const Matrix4 Q = N * RotationMatrix(orientations[p] * rest);
                const size_t vi = static_cast<size_t>(v);
                if (outNormals)
                    StoreXYZ(outNormals + 3 * vi, Q * LoadPoint3(restNormals + 3 * vi, 0.0f));
                if (outTangents)
                    StoreXYZ(outTangents + 4 * vi, Q * LoadPoint3(restTangents + 4 * vi, 0.0f));
            }
        },
        vertexCount, "Mesh::SkinTangentBasis", nullptr, kVertexGrain));
}

void Mesh::UpdateSkeletalSkinning()
{
    if (!halfEdge || boneTransforms.empty() || bindPoses.size() != boneTransforms.size())
        return;
    if (!vertices || !halfEdge->visualMap || !halfEdge->vertices)
        return;
    // Weights come one per render vertex; a vertex without one is not skinned.
    const int count = std::min(vertexCount, static_cast<int>(boneWeights.size()));
    if (count <= 0)
        return;

    const int bones = static_cast<int>(boneTransforms.size());
    Matrix4* skin = skinMatrices.data();
    const Matrix4* current = boneTransforms.data();
    const Matrix4* poses = bindPoses.data();
    Finish(ParallelFor(
        [=](int begin, int end)
        {
            for (int b = begin; b < end; ++b)
                skin[b] = current[b] * poses[b];
        },
        bones, "Mesh::TransformBones", nullptr, kBoneGrain));

    const int* visualMap = halfEdge->visualMap;
    const HalfEdgeMesh::Vertex* restVertices = halfEdge->vertices;
    const int heVertices = halfEdge->vertexCount;
    const float* restNormals = reinterpret_cast<const float*>(halfEdge->normals);
    const float* restTangents = reinterpret_cast<const float*>(halfEdge->tangents);
    float* outVertices = vertices;
    float* outNormals = restNormals ? normals : nullptr;
    float* outTangents = restTangents ? tangents : nullptr;
    const BoneWeight* weights = boneWeights.data();
    const Matrix4 T = transform;
    const Matrix4 M = normalMatrix;
    Finish(ParallelFor(
        [=](int begin, int end)
        {
            for (int v = begin; v < end; ++v)
            {
                const BoneWeight& w = weights[v];
                // Linear blend of the skinning matrices, element by element. A
                // bone of weight 0 contributes nothing, so its index is not read
                // (hosts fill unused slots with anything).
                Matrix4 S = Matrix4::Zero();
                for (int k = 0; k < 4; ++k)
                {
                    if (w.weights[k] == 0.0f)
                        continue;
                    const int b = w.boneIndices[k];
                    QUOR_ASSERT(b >= 0 && b < bones, "bone index out of range (below the mesh's bone count)");
                    S += w.weights[k] * skin[b];
                }
                S.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;

                const int h = visualMap[v];
                QUOR_ASSERT(h >= 0 && h < heVertices, "visual map entry out of range (below the half-edge "
                                                      "mesh's vertex count)");
                const size_t vi = static_cast<size_t>(v);
                StoreXYZ(outVertices + 3 * vi, T * (S * LoadPoint3(restVertices[h].position, 1.0f)));
                if (outNormals)
                {
                    Vector4 n = S * LoadPoint3(restNormals + 3 * vi, 0.0f);
                    const float length2 = n.squaredNorm();
                    if (length2 > 0.0f)
                        n /= std::sqrt(length2);
                    StoreXYZ(outNormals + 3 * vi, M * n);
                }
                if (outTangents)
                    StoreXYZ(outTangents + 4 * vi, M * (S * LoadPoint3(restTangents + 4 * vi, 0.0f)));
            }
            (void)bones;
            (void)heVertices;
        },
        count, "Mesh::SkeletalSkinning", nullptr, kVertexGrain));
}

bool Mesh::TearAtVertex(int vertex, const Plane& plane, std::vector<int>& updated)
{
    updated.clear();
    if (!halfEdge || vertex < 0 || vertex >= halfEdge->vertexCount)
        return false;
    if (!triangles || !vertices || !halfEdge->visualMap || !halfEdge->faces || !halfEdge->halfEdges ||
        !halfEdge->vertices)
        return false;
    // A vertex that no face uses has no fan to walk.
    if (halfEdge->vertices[vertex].halfEdge < 0)
        return false;

    const Vector3* renderPositions = reinterpret_cast<const Vector3*>(vertices);
    std::vector<HalfEdgeMesh::Face*> firstSide;
    std::vector<HalfEdgeMesh::Face*> secondSide;
    halfEdge->Bisect(vertex, plane, renderPositions, triangles, firstSide, secondSide);
    if (secondSide.empty())
        return false;

    // The render corner of each face on the first side that sits at the vertex.
    const int* visualMap = halfEdge->visualMap;
    std::vector<int> corners;
    corners.reserve(firstSide.size());
    for (const HalfEdgeMesh::Face* face : firstSide)
    {
        const int32_t* corner = triangles + 3 * static_cast<size_t>(face->index);
        for (int k = 0; k < 3; ++k)
        {
            QUOR_ASSERT(corner[k] >= 0 && corner[k] < vertexCount,
                        "render triangle index out of range (below the mesh's vertex count)");
            if (visualMap[corner[k]] == vertex)
            {
                corners.push_back(corner[k]);
                break;
            }
        }
    }
    std::sort(corners.begin(), corners.end());
    corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
    if (static_cast<int64_t>(vertexCount) + static_cast<int64_t>(corners.size()) >= maxVertexCount)
        return false;
    // Weights, when the mesh has one per vertex, follow their vertex. The list
    // grows here, before anything changes, so that running out of memory
    // leaves the mesh as it was.
    const bool copyWeights = !boneWeights.empty() && static_cast<int>(boneWeights.size()) == vertexCount;
    if (copyWeights)
        boneWeights.reserve(boneWeights.size() + corners.size());

    // The split lists at most four half-edges per face; with room for them it
    // cannot fail half-way for want of memory.
    updated.reserve(4 * firstSide.size());
    if (!halfEdge->SplitVertex(vertex, plane, renderPositions, firstSide, updated))
        return false;
    const int created = halfEdge->vertexCount - 1;

    for (const int r : corners)
    {
        const int n = vertexCount;
        const size_t rs = static_cast<size_t>(r);
        const size_t ns = static_cast<size_t>(n);
        std::copy_n(vertices + 3 * rs, 3, vertices + 3 * ns);
        if (normals)
            std::copy_n(normals + 3 * rs, 3, normals + 3 * ns);
        if (tangents)
            std::copy_n(tangents + 4 * rs, 4, tangents + 4 * ns);
        if (colours)
            std::copy_n(colours + 4 * rs, 4, colours + 4 * ns);
        for (float* uv : uvs)
            if (uv)
                std::copy_n(uv + 2 * rs, 2, uv + 2 * ns);
        if (halfEdge->normals)
            halfEdge->normals[ns] = halfEdge->normals[rs];
        if (halfEdge->tangents)
            halfEdge->tangents[ns] = halfEdge->tangents[rs];
        halfEdge->visualMap[ns] = created;
        if (copyWeights)
        {
            const BoneWeight weight = boneWeights[rs];
            boneWeights.push_back(weight);
        }
        for (const HalfEdgeMesh::Face* face : firstSide)
        {
            int32_t* corner = triangles + 3 * static_cast<size_t>(face->index);
            for (int k = 0; k < 3; ++k)
                if (corner[k] == r)
                {
                    corner[k] = n;
                    break;
                }
        }
        ++vertexCount;
    }
    return true;
}
} // namespace Quor
