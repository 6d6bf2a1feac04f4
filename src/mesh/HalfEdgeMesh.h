#pragma once
// The topology of a simulated surface: render triangles welded by position into
// shared vertices, linked through half-edges, with border half-edges closing
// every open boundary. The mesh owns no memory: it points at the host's record
// arrays (which the host keeps, typically as a stored asset) and knows their
// counts. Deformable meshes read its visual map, rest normals, tangents and
// inverse orientations, and split its vertices when cloth tears; skin maps read
// its smooth normals.
//
// Records are the host's own C structs, so the arrays the host binds are used
// as they are, with no copy or conversion.
#include "quor/quor.h"

#include "math/MathTypes.h"

#include <Eigen/Geometry>

#include <vector>

namespace Quor
{
// Host arrays of tangents and quaternions that carry no alignment promise.
using UnalignedVector4 = Eigen::Matrix<float, 4, 1, Eigen::DontAlign>;
using UnalignedQuaternion = Eigen::Quaternion<float, Eigen::DontAlign>;
// A plane as a unit normal n and offset d: signed distance n · x + d.
using Plane = Eigen::Hyperplane<float, 3>;

static_assert(sizeof(UnalignedVector4) == 16 && sizeof(UnalignedQuaternion) == 16,
              "host tangents and quaternions are four packed floats");
static_assert(sizeof(Vector3) == 12, "host normals and positions are three packed floats");

class HalfEdgeMesh
{
public:
    using HalfEdge = ::HalfEdge;
    using Vertex = ::HalfEdgeVertex;
    using Face = ::HalfEdgeFace;

    // The summary of the last Generate; a new mesh is empty, closed and manifold.
    HalfEdgeMeshInfo info{0.0f, 0.0f, 0, 1, 0};
    Face* faces = nullptr;
    HalfEdge* halfEdges = nullptr;
    Vertex* vertices = nullptr;
    int faceCount = 0;
    int halfEdgeCount = 0;
    int vertexCount = 0;
    // One rest normal per render vertex, indexed like the visual map.
    Vector3* normals = nullptr;
    // One rest tangent per render vertex, indexed like the visual map.
    UnalignedVector4* tangents = nullptr;
    // One rest inverse orientation per welded vertex; written by Generate and SplitVertex.
    UnalignedQuaternion* inverseOrientations = nullptr;
    // One entry per render vertex: its welded vertex.
    int* visualMap = nullptr;

    // The host's handle is the mesh itself (a plain object, not a box).
    static HalfEdgeMesh* FromHandle(QuorHalfEdgeMesh* handle)
    {
        return reinterpret_cast<HalfEdgeMesh*>(handle);
    }
    QuorHalfEdgeMesh* ToHandle() { return reinterpret_cast<QuorHalfEdgeMesh*>(this); }

    void SetHalfEdges(HalfEdge* array, int count);
    void SetVertices(Vertex* array, int count);
    void SetFaces(Face* array, int count);
    void SetNormals(Vector3* array) { normals = array; }
    void SetTangents(UnalignedVector4* array) { tangents = array; }
    void SetInverseOrientations(UnalignedQuaternion* array) { inverseOrientations = array; }
    void SetVisualMap(int* array) { visualMap = array; }

    // The welded vertex of a render vertex.
    int GetWeldedIndex(int renderVertex) const { return visualMap[renderVertex]; }
    // The vertex a half-edge leaves: for a face half-edge the end of its next's next, for a border
    // half-edge the end of its pair. -1 when those links lie outside the array.
    int GetHalfEdgeStartVertex(const HalfEdge& halfEdge) const;

    static Vector3 Position(const Vertex& vertex)
    {
        return Vector3(vertex.position[0], vertex.position[1], vertex.position[2]);
    }

    // Sets the counts to allocate for Generate with the same input: faceCount = indexCount / 3,
    // vertexCount = the number of distinct positions, halfEdgeCount = indexCount plus one border
    // half-edge for each directed edge (on welded vertices) that has no reverse. Positions are three
    // packed floats, indices three per triangle. Negative counts, or an index outside
    // 0 .. vertexCount - 1, set all three counts to 0.
    void CalculatePrimitiveCounts(const Vector3* positions, const int* indices, int vertexCount,
                                  int indexCount);
    // Welds, links and pairs the triangles into the bound arrays, writes the visual map and the rest
    // inverse orientations, and fills `info`. Changes nothing when the bound counts cannot hold the
    // result or an index lies outside 0 .. vertexCount - 1.
    void Generate(const Vector3* positions, const int* indices, int vertexCount, int indexCount,
                  const Vector3& scale);

    // Area-weighted vertex normals, one per vertex (zero for a vertex of no face).
    std::vector<Vector3> GetSmoothNormals() const;
    // Rest inverse orientation of every vertex: the conjugate of the frame built from its smooth
    // normal and the direction along its half-edge.
    void CalculateRestOrientations();

    // Faces around a vertex, in fan order.
    std::vector<Face*> GetAdjacentFaces(int vertex) const;
    // Sorts the faces around `vertex` by the side of `plane` their render centroid lies on: positive
    // distance to firstSide, zero or negative to secondSide.
    void Bisect(int vertex, const Plane& plane, const Vector3* renderPositions, const int* renderIndices,
                std::vector<Face*>& firstSide, std::vector<Face*>& secondSide) const;
    // Duplicates `vertex` as a new last vertex that the given faces use instead, and appends to
    // `updated` the sorted, distinct half-edges whose end vertex or pairing changed. The vertex array
    // must have room for one more vertex. False, with nothing changed, for an empty face list.
    bool SplitVertex(int vertex, const Plane& plane, const Vector3* positions,
                     const std::vector<Face*>& faces, std::vector<int>& updated);

    // True when every index the library can follow lies in range: those of the faces in use, of every
    // vertex, of every half-edge reachable from them through next and pair, and the first
    // renderVertexCount entries of the visual map (when it is bound).
    bool Validate(int renderVertexCount) const;
    // A face slot holds a face when its index is its own position; the slots of triangles that
    // Generate skipped keep whatever the host had there.
    bool IsFaceInUse(int face) const;

private:
    // The same, into caller-provided storage (resized to vertexCount), so that Generate can allocate
    // everything before its first write; rest orientations for the first `count` vertices.
    void CalculateSmoothNormals(std::vector<Vector3>& outNormals) const;
    void CalculateRestOrientations(std::vector<Vector3>& scratchNormals, int count);
};
} // namespace Quor
