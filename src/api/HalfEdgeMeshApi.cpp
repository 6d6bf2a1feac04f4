// Exported functions: half-edge meshes. The handle is the HalfEdgeMesh itself (a plain object the
// host creates and destroys); the host's records are the mesh's own types, so arrays pass through
// unchanged. Host float arrays carry no alignment promise and are viewed as packed vectors.
#include "quor/quor.h"

#include "api/Boundary.h"
#include "mesh/HalfEdgeMesh.h"

using namespace Quor;

namespace
{
inline HalfEdgeMesh* AsMesh(QuorHalfEdgeMesh* handle)
{
    return HalfEdgeMesh::FromHandle(handle);
}

inline const Vector3* AsVectors(const float* array)
{
    return reinterpret_cast<const Vector3*>(array);
}
} // namespace

QuorHalfEdgeMesh* CreateHalfEdgeMesh(void)
{
    return Guarded([] { return (new HalfEdgeMesh())->ToHandle(); });
}

void DestroyHalfEdgeMesh(QuorHalfEdgeMesh* mesh)
{
    delete AsMesh(mesh);
}

void SetHalfEdges(QuorHalfEdgeMesh* mesh, HalfEdge* halfEdges, int32_t count)
{
    if (mesh)
        AsMesh(mesh)->SetHalfEdges(halfEdges, count);
}

void SetVertices(QuorHalfEdgeMesh* mesh, HalfEdgeVertex* vertices, int32_t count)
{
    if (mesh)
        AsMesh(mesh)->SetVertices(vertices, count);
}

void SetFaces(QuorHalfEdgeMesh* mesh, HalfEdgeFace* faces, int32_t count)
{
    if (mesh)
        AsMesh(mesh)->SetFaces(faces, count);
}

void SetNormals(QuorHalfEdgeMesh* mesh, float* normals)
{
    if (mesh)
        AsMesh(mesh)->SetNormals(reinterpret_cast<Vector3*>(normals));
}

void SetTangents(QuorHalfEdgeMesh* mesh, float* tangents)
{
    if (mesh)
        AsMesh(mesh)->SetTangents(reinterpret_cast<UnalignedVector4*>(tangents));
}

void SetInverseOrientations(QuorHalfEdgeMesh* mesh, float* inverseOrientations)
{
    if (mesh)
        AsMesh(mesh)->SetInverseOrientations(reinterpret_cast<UnalignedQuaternion*>(inverseOrientations));
}

void SetVisualMap(QuorHalfEdgeMesh* mesh, int32_t* visualMap)
{
    if (mesh)
        AsMesh(mesh)->SetVisualMap(visualMap);
}

int32_t GetHalfEdgeCount(QuorHalfEdgeMesh* mesh)
{
    return mesh ? AsMesh(mesh)->halfEdgeCount : -1;
}

int32_t GetVertexCount(QuorHalfEdgeMesh* mesh)
{
    return mesh ? AsMesh(mesh)->vertexCount : -1;
}

int32_t GetFaceCount(QuorHalfEdgeMesh* mesh)
{
    return mesh ? AsMesh(mesh)->faceCount : -1;
}

void GetHalfEdgeMeshInfo(QuorHalfEdgeMesh* mesh, HalfEdgeMeshInfo* info)
{
    if (mesh && info)
        *info = AsMesh(mesh)->info;
}

void CalculatePrimitiveCounts(QuorHalfEdgeMesh* mesh, const float* positions, const int32_t* indices,
                              int32_t vertexCount, int32_t indexCount)
{
    if (!mesh)
        return;
    // Counting allocates its maps; out of memory, the counts stay as they were.
    Guarded(
        [&]
        { AsMesh(mesh)->CalculatePrimitiveCounts(AsVectors(positions), indices, vertexCount, indexCount); });
}

void Generate(QuorHalfEdgeMesh* mesh, const float* positions, const int32_t* indices, int32_t vertexCount,
              int32_t indexCount, const float* scale)
{
    if (!mesh)
        return;
    const Vector3 s = scale ? Vector3(scale[0], scale[1], scale[2]) : Vector3::Ones();
    // The whole topology is built before the first write, so running out of memory changes nothing.
    Guarded([&] { AsMesh(mesh)->Generate(AsVectors(positions), indices, vertexCount, indexCount, s); });
}

bool ValidateHalfEdgeMesh(QuorHalfEdgeMesh* mesh, int32_t renderVertexCount)
{
    return mesh && AsMesh(mesh)->Validate(renderVertexCount);
}
