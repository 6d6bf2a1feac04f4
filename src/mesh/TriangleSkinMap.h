#pragma once
// Binding of the vertices of one render mesh (the target, a detailed garment) to the triangles of a
// simulated mesh (the source, the coarse cloth): per bound vertex, the source triangle and three
// (u, v, h) triples, for the vertex position and for points 0.1 along its normal and its tangent.
// A triple stands for P(b) + h·N(b) with weights b = (u, v, 1 − u − v) on the triangle's corner
// positions P and (unnormalised) corner normals N, so a host can carry the target along with the
// deformed source by evaluating the same formula.
#include "math/MathTypes.h"

#include <cstdint>
#include <vector>

namespace Quor
{
class HalfEdgeMesh;
class Mesh;
// One source triangle while a binding is computed: its corners, the unit normals of its corners,
// the coordinates of the three points of the target vertex being tried, and the OR of the masks of
// its three render vertices.
struct TriangleSkinData
{
    Vector3 p0, p1, p2;
    Vector3 n0, n1, n2;
    Vector3 positionCoords;
    Vector3 normalCoords;
    Vector3 tangentCoords;
    uint32_t mask = 0;
};

// The source of a binding, already reduced to triangles: corner vertices and their smooth
// normals in the source's own space, with the render triangles that give each face its masks.
// Every pointer covers the count beside it; nothing here is owned.
struct SkinSourceView
{
    const Vector3* positions = nullptr; // one per (welded) vertex
    const Vector3* normals = nullptr;   // one per (welded) vertex, the smooth normal
    int vertexCount = 0;
    const int32_t* faceCorners = nullptr; // three welded vertex indices per face
    int faceCount = 0;
    const int32_t* renderTriangles = nullptr; // three render vertex indices per face
    int renderVertexCount = 0;                // how many entries the source masks hold
    Matrix4 transform = Matrix4::Identity();  // the mesh's affine transform
};

// The target of a binding: its render vertices with their normals and tangents.
struct SkinTargetView
{
    const float* vertices = nullptr; // three floats per vertex
    const float* normals = nullptr;  // three floats per vertex
    const float* tangents = nullptr; // four floats per vertex
    int vertexCount = 0;
    Matrix4 transform = Matrix4::Identity();
};

// The storage behind a SkinSourceView gathered from a half-edge mesh.
struct SkinSourceStorage
{
    std::vector<Vector3> positions;
    std::vector<Vector3> normals;
    std::vector<int32_t> corners;
};

// A source view of a half-edge mesh: the welded vertex positions, their smooth normals and the three
// end vertices of each face's half-edges; `renderTriangles` (three per face) and `renderVertexCount`
// say which source masks each face reads. Faces that are not in use (slots of triangles that
// generation skipped) get corners of -1, so they carry nothing. False, with the view left empty,
// when the mesh's records point outside their arrays.
bool GatherSkinSource(const HalfEdgeMesh& mesh, const int32_t* renderTriangles, int renderVertexCount,
                      const Matrix4& transform, SkinSourceStorage& storage, SkinSourceView& outView);

class TriangleSkinMap
{
public:
    // Distance of the normal and tangent points from the vertex, in mesh units.
    static constexpr float kPointOffset = 0.1f;
    static constexpr int kMaxIterations = 50;
    static constexpr float kTolerance = 1e-5f;

    // Recomputes the whole binding of `target`'s render vertices to the faces of `source`'s
    // half-edge mesh; `sourceMasks` holds one mask per source render vertex, `targetMasks` one per
    // target render vertex. Without a source, a target, a source half-edge mesh whose records hold
    // together, the source's render triangles or the target's vertices, normals and tangents, the
    // map is left empty.
    void Bind(const Mesh* source, const Mesh* target, const uint32_t* sourceMasks,
              const uint32_t* targetMasks);

    // The binding from already gathered views. Empties the map first; binds nothing when an array
    // it needs is missing.
    void Bind(const SkinSourceView& source, const SkinTargetView& target, const uint32_t* sourceMasks,
              const uint32_t* targetMasks);

    int GetSkinnedVertexCount() const { return static_cast<int>(m_vertices.size()); }

    // Copies every list into the host's buffers (each at least GetSkinnedVertexCount() long; the
    // coordinate buffers hold three floats per entry). A null buffer is skipped.
    void GetSkinInfo(int32_t* outVertices, int32_t* outTriangles, float* outPositions, float* outNormals,
                     float* outTangents) const;

    // Replaces the lists with the first `count` entries of the buffers. A count <= 0, or a null
    // buffer with entries to read, empties the map. The entries are not checked here: nothing in the
    // map knows the meshes they will be used with; whatever reads them against a mesh checks them.
    void SetSkinInfo(const int32_t* vertices, const int32_t* triangles, const float* positions,
                     const float* normals, const float* tangents, int count);

    // The per-frame pass over the binding for a source with `sourceFaceCount` faces and a target
    // with `targetVertexCount` render vertices: a parallel loop ("TriangleSkinMap::Update", grain
    // 128) over the entries, complete when this returns. It moves no vertex (the host deforms its
    // target itself); it checks every entry against the pair and returns how many fit (vertex below
    // the target's count, triangle below the source's), so that a binding loaded for other meshes
    // shows before anything reads it. Nothing runs, and 0 is returned, when the target has fewer
    // render vertices than the map has entries.
    int UpdateSkinning(int sourceFaceCount, int targetVertexCount) const;

    // The same pass for a mesh pair: nothing (0) without both meshes or without a source half-edge
    // mesh; otherwise against the source's face count and the target's render vertex count.
    int UpdateSkinning(const Mesh* source, const Mesh* target) const;

    const std::vector<int32_t>& SkinnedVertices() const { return m_vertices; }
    const std::vector<int32_t>& SkinnedTriangles() const { return m_triangles; }
    const std::vector<Vector3>& PositionCoords() const { return m_positions; }
    const std::vector<Vector3>& NormalCoords() const { return m_normals; }
    const std::vector<Vector3>& TangentCoords() const { return m_tangents; }

    // (u, v, h) with x = P(b) + h·N(b) by damped fixed-point iteration: the point is projected onto
    // the triangle's plane along the normal interpolated at the current weights, and the weights
    // move towards those of the projection. Always returns true.
    static bool FindSkinBarycentricCoords(const TriangleSkinData& triangle, const Vector3& point,
                                          Vector3& outCoords, int maxIterations, float tolerance);

    // Fills the triangle's three coordinate triples for a vertex's position, normal point and
    // tangent point.
    static void CalculateTriangleSkinning(TriangleSkinData& triangle, const Vector3& position,
                                          const Vector3& normalPoint, const Vector3& tangentPoint);

    // Sum over the three weights of the squared distance by which each lies outside [0, 1].
    static float GetBarycentricError(const Vector3& coords);

    // How badly the triangle carries the vertex whose unit normal is `targetNormal`: outside
    // weights, disagreement of the normal field where the triangle faces away, and height relative
    // to the triangle's size.
    static float GetTriangleMappingError(const TriangleSkinData& triangle, const Vector3& targetNormal);

    // The source triangles of a binding: one record per face, in face order, in the space the
    // binding works in. A face whose corners or render vertices fall outside the view's counts
    // gets mask 0, so no vertex binds to it.
    static void BuildSkinTriangles(const SkinSourceView& source, const uint32_t* sourceMasks,
                                   std::vector<TriangleSkinData>& outTriangles);

private:
    void Clear();
    // Bind's search, on readable inputs, appending to the emptied lists.
    void BindAll(const SkinSourceView& source, const SkinTargetView& target, const uint32_t* sourceMasks,
                 const uint32_t* targetMasks);

    std::vector<int32_t> m_vertices;
    std::vector<int32_t> m_triangles;
    std::vector<Vector3> m_positions;
    std::vector<Vector3> m_normals;
    std::vector<Vector3> m_tangents;
};
} // namespace Quor
