#include "mesh/HalfEdgeMesh.h"

#include "math/Hash.h"

#include "core/Assert.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace Quor
{
namespace
{
inline bool InRange(int index, int count)
{
    return static_cast<unsigned>(index) < static_cast<unsigned>(count);
}

// Smallest power of two that leaves a hash table of `entries` at most half full.
inline std::size_t TableSize(std::size_t entries)
{
    std::size_t size = 16;
    while (size < 2 * entries)
        size *= 2;
    return size;
}

// Welding: a map from a position (exact float equality) to its welded vertex, by open addressing.
// A position with a NaN coordinate equals nothing, not even itself, so it is never looked up: it
// becomes a vertex of its own, exactly as float equality would have it.
class PositionMap
{
public:
    explicit PositionMap(std::size_t entries) : slots(TableSize(entries), -1), mask(slots.size() - 1) {}

    // The welded vertex of `p`; a new position becomes the next welded vertex, first seen at input
    // vertex `firstInput`.
    int FindOrInsert(const Vector3* positions, const Vector3& p, int firstInput, std::vector<int>& firsts)
    {
        if (std::isnan(p.x()) || std::isnan(p.y()) || std::isnan(p.z()))
        {
            firsts.push_back(firstInput);
            return static_cast<int>(firsts.size()) - 1;
        }
        const std::uint64_t key = HashPosition(p.x(), p.y(), p.z());
        for (std::size_t slot = key & mask;; slot = (slot + 1) & mask)
        {
            const int welded = slots[slot];
            if (welded < 0)
            {
                firsts.push_back(firstInput);
                slots[slot] = static_cast<int>(firsts.size()) - 1;
                return slots[slot];
            }
            if (positions[firsts[welded]] == p)
                return welded;
        }
    }

private:
    std::vector<int> slots;
    std::size_t mask;
};

// Directed edges (start, end) of welded vertices to the face half-edge that runs along them.
class EdgeMap
{
public:
    explicit EdgeMap(std::size_t entries) : slots(TableSize(entries)), mask(slots.size() - 1) {}

    static std::uint64_t Key(int start, int end)
    {
        return (std::uint64_t(std::uint32_t(start)) << 32) | std::uint32_t(end);
    }

    bool Contains(std::uint64_t key) const { return Find(key) >= 0; }

    int Find(std::uint64_t key) const
    {
        for (std::size_t slot = HashMix(key) & mask;; slot = (slot + 1) & mask)
        {
            if (slots[slot].halfEdge < 0)
                return -1;
            if (slots[slot].key == key)
                return slots[slot].halfEdge;
        }
    }

    void Insert(std::uint64_t key, int halfEdge)
    {
        std::size_t slot = HashMix(key) & mask;
        while (slots[slot].halfEdge >= 0)
            slot = (slot + 1) & mask;
        slots[slot] = {key, halfEdge};
    }

private:
    struct Slot
    {
        std::uint64_t key = 0;
        int halfEdge = -1;
    };
    std::vector<Slot> slots;
    std::size_t mask;
};

// The whole topology of a triangle list, built without touching the mesh's arrays, so that
// Generate can first check that the result fits and CalculatePrimitiveCounts can count exactly
// what Generate will write.
struct Topology
{
    std::vector<int> welded;  // per input vertex: its welded vertex
    std::vector<int> firsts;  // per welded vertex: the first input vertex at its position
    std::vector<int> corners; // per written face, three welded corners
    std::vector<int> pairs;   // per face half-edge: the half-edge of the reverse edge, or -1
    int borderCount = 0;
    bool skipped = false;
};

// False when the input cannot be read as given: a negative count, a missing array, or an index
// outside 0 .. vertexCount - 1 (it would read past the host's positions).
bool BuildTopology(const Vector3* positions, const int* indices, int vertexCount, int indexCount,
                   Topology& out)
{
    if (vertexCount < 0 || indexCount < 0)
        return false;
    const int triangleCount = indexCount / 3;
    if ((vertexCount > 0 && !positions) || (triangleCount > 0 && !indices))
        return false;
    for (int i = 0; i < 3 * triangleCount; ++i)
        if (!InRange(indices[i], vertexCount))
            return false;

    // Welded vertices are numbered in order of first appearance among the input vertices.
    out.welded.resize(static_cast<std::size_t>(vertexCount));
    out.firsts.reserve(static_cast<std::size_t>(vertexCount));
    {
        PositionMap map(static_cast<std::size_t>(vertexCount));
        for (int i = 0; i < vertexCount; ++i)
            out.welded[i] = map.FindOrInsert(positions, positions[i], i, out.firsts);
    }

    // A triangle that repeats a directed edge, of an earlier face or of its own (all three corners
    // welded into one vertex), would leave two half-edges on one edge-map entry: one of them could
    // never be paired. It is skipped and reported as non-manifold.
    EdgeMap edges(3 * static_cast<std::size_t>(triangleCount));
    out.corners.reserve(3 * static_cast<std::size_t>(triangleCount));
    for (int t = 0; t < triangleCount; ++t)
    {
        const int c0 = out.welded[indices[3 * t]];
        const int c1 = out.welded[indices[3 * t + 1]];
        const int c2 = out.welded[indices[3 * t + 2]];
        const std::uint64_t k0 = EdgeMap::Key(c2, c0), k1 = EdgeMap::Key(c0, c1), k2 = EdgeMap::Key(c1, c2);
        if (k0 == k1 || edges.Contains(k0) || edges.Contains(k1) || edges.Contains(k2))
        {
            out.skipped = true;
            continue;
        }
        const int e = static_cast<int>(out.corners.size());
        edges.Insert(k0, e);
        edges.Insert(k1, e + 1);
        edges.Insert(k2, e + 2);
        out.corners.push_back(c0);
        out.corners.push_back(c1);
        out.corners.push_back(c2);
    }

    // Half-edge e + k runs from corner k - 1 to corner k; its pair runs the other way.
    const int faceHalfEdges = static_cast<int>(out.corners.size());
    out.pairs.resize(static_cast<std::size_t>(faceHalfEdges));
    for (int h = 0; h < faceHalfEdges; ++h)
    {
        const int face = h / 3, k = h % 3;
        const int end = out.corners[h];
        const int start = out.corners[3 * face + (k + 2) % 3];
        out.pairs[h] = edges.Find(EdgeMap::Key(end, start));
        if (out.pairs[h] < 0)
            ++out.borderCount;
    }
    return true;
}
} // namespace

void HalfEdgeMesh::SetHalfEdges(HalfEdge* array, int count)
{
    halfEdges = array;
    halfEdgeCount = std::max(count, 0);
}

void HalfEdgeMesh::SetVertices(Vertex* array, int count)
{
    vertices = array;
    vertexCount = std::max(count, 0);
}

void HalfEdgeMesh::SetFaces(Face* array, int count)
{
    faces = array;
    faceCount = std::max(count, 0);
}

bool HalfEdgeMesh::IsFaceInUse(int face) const
{
    return faces[face].index == face;
}

int HalfEdgeMesh::GetHalfEdgeStartVertex(const HalfEdge& halfEdge) const
{
    int before = halfEdge.pair;
    if (halfEdge.face >= 0)
    {
        const int next = halfEdge.nextHalfEdge;
        before = InRange(next, halfEdgeCount) ? halfEdges[next].nextHalfEdge : -1;
    }
    const bool linked = InRange(before, halfEdgeCount);
    QUOR_ASSERT(linked, "a half-edge links outside the half-edge array (check loaded half-edge records with "
                        "ValidateHalfEdgeMesh)");
    return linked ? halfEdges[before].endVertex : -1;
}

void HalfEdgeMesh::CalculatePrimitiveCounts(const Vector3* positions, const int* indices, int inVertexCount,
                                            int indexCount)
{
    Topology topology;
    // Counting on welded vertices, with the same triangles skipped as Generate skips, makes the
    // counts exact: a seam of duplicated render vertices is one edge, not two borders.
    if (!BuildTopology(positions, indices, inVertexCount, indexCount, topology) ||
        static_cast<std::int64_t>(indexCount) + topology.borderCount > std::numeric_limits<int>::max())
    {
        faceCount = halfEdgeCount = vertexCount = 0;
        return;
    }
    faceCount = indexCount / 3;
    vertexCount = static_cast<int>(topology.firsts.size());
    halfEdgeCount = indexCount + topology.borderCount;
}

void HalfEdgeMesh::Generate(const Vector3* positions, const int* indices, int inVertexCount, int indexCount,
                            const Vector3& scale)
{
    if (vertexCount > inVertexCount || indexCount < 0 || indexCount / 3 != faceCount ||
        halfEdgeCount < 3 * (indexCount / 3))
        return;
    Topology topology;
    if (!BuildTopology(positions, indices, inVertexCount, indexCount, topology))
        return;
    const int weldedCount = static_cast<int>(topology.firsts.size());
    const int writtenFaces = static_cast<int>(topology.corners.size()) / 3;
    const std::int64_t writtenHalfEdges = std::int64_t(3) * writtenFaces + topology.borderCount;
    // The bound arrays must hold everything that will be written; counts from
    // CalculatePrimitiveCounts always do.
    if (weldedCount > vertexCount || writtenHalfEdges > halfEdgeCount || (weldedCount > 0 && !vertices) ||
        (writtenHalfEdges > 0 && !halfEdges) || (writtenFaces > 0 && !faces))
        return;

    std::vector<Vector3> smoothNormals;
    smoothNormals.reserve(static_cast<std::size_t>(vertexCount));

    info = HalfEdgeMeshInfo{0.0f, 0.0f, 0, 1, 0};
    info.nonManifold = topology.skipped ? 1 : 0;

    for (int w = 0; w < weldedCount; ++w)
    {
        const Vector3 p = positions[topology.firsts[w]].cwiseProduct(scale);
        vertices[w] = Vertex{w, -1, {p.x(), p.y(), p.z()}};
    }
    if (visualMap)
        std::copy(topology.welded.begin(), topology.welded.end(), visualMap);

    for (int f = 0; f < writtenFaces; ++f)
    {
        const int e = 3 * f;
        const int* c = &topology.corners[e];
        for (int k = 0; k < 3; ++k)
            halfEdges[e + k] = HalfEdge{e + k, k, f, e + (k + 1) % 3, -1, c[k]};
        // Each vertex keeps its last outgoing face half-edge; boundary vertices get a border one below.
        vertices[c[0]].halfEdge = e + 1;
        vertices[c[1]].halfEdge = e + 2;
        vertices[c[2]].halfEdge = e;
        faces[f] = Face{f, e};

        const Vector3 p0 = Position(vertices[c[0]]), p1 = Position(vertices[c[1]]),
                      p2 = Position(vertices[c[2]]);
        info.area += 0.5f * (p1 - p0).cross(p2 - p0).norm();
        // Signed volume of the tetrahedron to the origin; the sum over a closed surface is its volume.
        info.volume += p0.cross(p1).dot(p2) / 6.0f;
    }

    int next = 3 * writtenFaces;
    for (int h = 0; h < 3 * writtenFaces; ++h)
    {
        if (topology.pairs[h] >= 0)
        {
            halfEdges[h].pair = topology.pairs[h];
            continue;
        }
        const int start = topology.corners[3 * (h / 3) + (h % 3 + 2) % 3];
        halfEdges[next] = HalfEdge{next, -1, -1, -1, h, start};
        halfEdges[h].pair = next;
        vertices[halfEdges[h].endVertex].halfEdge = next;
        ++next;
    }
    info.borderEdgeCount = topology.borderCount;
    info.closed = topology.borderCount == 0 ? 1 : 0;

    // Around a boundary vertex as many borders enter as leave (every face half-edge without a pair
    // into it matches one out of it), so the vertex's half-edge is now a border one.
    for (int b = 3 * writtenFaces; b < next; ++b)
        halfEdges[b].nextHalfEdge = vertices[halfEdges[b].endVertex].halfEdge;

    // Only the vertices just written: slots past them (a vertex array bound larger than the welded
    // count) hold whatever the host had there.
    CalculateRestOrientations(smoothNormals, weldedCount);
}

std::vector<Vector3> HalfEdgeMesh::GetSmoothNormals() const
{
    std::vector<Vector3> result;
    CalculateSmoothNormals(result);
    return result;
}

void HalfEdgeMesh::CalculateSmoothNormals(std::vector<Vector3>& result) const
{
    result.assign(static_cast<std::size_t>(vertexCount), Vector3::Zero());
    if (!faces || !halfEdges || !vertices)
        return;
    for (int f = 0; f < faceCount; ++f)
    {
        // Slots of triangles that Generate skipped keep whatever the host had there: only faces whose
        // three half-edges name them as their face are real.
        const int h0 = faces[f].halfEdge;
        if (!IsFaceInUse(f) || !InRange(h0, halfEdgeCount) || halfEdges[h0].face != f)
            continue;
        const int h1 = halfEdges[h0].nextHalfEdge;
        if (!InRange(h1, halfEdgeCount) || halfEdges[h1].face != f)
            continue;
        const int h2 = halfEdges[h1].nextHalfEdge;
        if (!InRange(h2, halfEdgeCount) || halfEdges[h2].face != f)
            continue;
        const int v0 = halfEdges[h0].endVertex, v1 = halfEdges[h1].endVertex, v2 = halfEdges[h2].endVertex;
        const bool inRange = InRange(v0, vertexCount) && InRange(v1, vertexCount) && InRange(v2, vertexCount);
        QUOR_ASSERT(inRange, "a half-edge ends at a vertex outside the vertex array (check loaded "
                             "half-edge records with ValidateHalfEdgeMesh)");
        if (!inRange)
            continue;
        const Vector3 p0 = Position(vertices[v0]);
        // Twice the face's area in length: the sum weights each face by its area.
        const Vector3 n = (Position(vertices[v1]) - p0).cross(Position(vertices[v2]) - p0);
        result[v0] += n;
        result[v1] += n;
        result[v2] += n;
    }
    for (Vector3& n : result)
        if (n.squaredNorm() > 0.0f)
            n.normalize();
}

void HalfEdgeMesh::CalculateRestOrientations()
{
    std::vector<Vector3> normals;
    CalculateRestOrientations(normals, vertexCount);
}

void HalfEdgeMesh::CalculateRestOrientations(std::vector<Vector3>& smooth, int count)
{
    if (!inverseOrientations || !vertices)
        return;
    CalculateSmoothNormals(smooth);
    for (int v = 0; v < count; ++v)
    {
        const int h = vertices[v].halfEdge;
        // A vertex of no face (unused by the triangles, or only by skipped ones) has neither a normal
        // nor an edge to orient by: it rests unrotated.
        if (h < 0 || !halfEdges)
        {
            inverseOrientations[v] = UnalignedQuaternion::Identity();
            continue;
        }
        const bool linked = InRange(h, halfEdgeCount) && InRange(halfEdges[h].endVertex, vertexCount);
        QUOR_ASSERT(linked, "a vertex's half-edge, or that half-edge's end vertex, lies outside its array "
                            "(check loaded half-edge records with ValidateHalfEdgeMesh)");
        if (!linked)
            continue;
        const Vector3 t = Position(vertices[halfEdges[h].endVertex]) - Position(vertices[v]);
        Vector4 normal(smooth[v].x(), smooth[v].y(), smooth[v].z(), 0.0f);
        Vector4 tangent(t.x(), t.y(), t.z(), 0.0f);
        const Quaternion q = GetOrientationQuaternion(normal, tangent);
        inverseOrientations[v] = UnalignedQuaternion(q.conjugate());
    }
}

std::vector<HalfEdgeMesh::Face*> HalfEdgeMesh::GetAdjacentFaces(int vertex) const
{
    std::vector<Face*> result;
    if (!vertices || !halfEdges || !InRange(vertex, vertexCount))
        return result;
    const int start = vertices[vertex].halfEdge;
    if (!InRange(start, halfEdgeCount))
        return result;
    // Each turn moves to the next half-edge leaving the vertex; a fan has at most as many of them as
    // there are half-edges, so records that never lead back to the start cannot loop forever.
    int h = start;
    for (int turn = 0; turn < halfEdgeCount; ++turn)
    {
        const int p = halfEdges[h].pair;
        if (!InRange(p, halfEdgeCount))
            break;
        const int face = halfEdges[p].face;
        if (faces && InRange(face, faceCount) && IsFaceInUse(face))
            result.push_back(&faces[face]);
        h = halfEdges[p].nextHalfEdge;
        if (!InRange(h, halfEdgeCount) || h == start)
            break;
    }
    return result;
}

void HalfEdgeMesh::Bisect(int vertex, const Plane& plane, const Vector3* renderPositions,
                          const int* renderIndices, std::vector<Face*>& firstSide,
                          std::vector<Face*>& secondSide) const
{
    for (Face* face : GetAdjacentFaces(vertex))
    {
        bool touches = false;
        int h = face->halfEdge;
        for (int k = 0; k < 3 && InRange(h, halfEdgeCount); ++k)
        {
            touches = touches || halfEdges[h].endVertex == vertex;
            h = halfEdges[h].nextHalfEdge;
        }
        if (!touches || face->index < 0)
            continue;
        const int* triangle = renderIndices + 3 * static_cast<std::ptrdiff_t>(face->index);
        const Vector3 centroid =
            (renderPositions[triangle[0]] + renderPositions[triangle[1]] + renderPositions[triangle[2]]) /
            3.0f;
        // A centroid exactly on the plane belongs to the second side.
        if (plane.signedDistance(centroid) > 0.0f)
            firstSide.push_back(face);
        else
            secondSide.push_back(face);
    }
}

bool HalfEdgeMesh::SplitVertex(int vertex, const Plane& /*plane*/, const Vector3* /*positions*/,
                               const std::vector<Face*>& splitFaces, std::vector<int>& updated)
{
    if (splitFaces.empty() || !vertices || !halfEdges || !InRange(vertex, vertexCount))
        return false;
    const Vertex& original = vertices[vertex];
    Vertex added{
        vertexCount, original.halfEdge, {original.position[0], original.position[1], original.position[2]}};
    for (const Face* face : splitFaces)
    {
        // The face's half-edge into the vertex, and the one out of it (its next).
        int in = face->halfEdge;
        for (int k = 0; k < 3 && InRange(in, halfEdgeCount) && halfEdges[in].endVertex != vertex; ++k)
            in = halfEdges[in].nextHalfEdge;
        if (!InRange(in, halfEdgeCount) || halfEdges[in].endVertex != vertex)
            continue;
        const int out = halfEdges[in].nextHalfEdge;
        if (!InRange(out, halfEdgeCount))
            continue;
        halfEdges[in].endVertex = added.index;
        added.halfEdge = halfEdges[out].index;
        updated.push_back(halfEdges[in].index);
        updated.push_back(halfEdges[in].pair);
        updated.push_back(halfEdges[out].index);
        updated.push_back(halfEdges[out].pair);
    }
    std::sort(updated.begin(), updated.end());
    updated.erase(std::unique(updated.begin(), updated.end()), updated.end());

    vertices[vertexCount] = added;
    if (inverseOrientations)
        inverseOrientations[vertexCount] = inverseOrientations[vertex];
    ++vertexCount;
    info.closed = 0;
    return true;
}

bool HalfEdgeMesh::Validate(int renderVertexCount) const
{
    if ((halfEdgeCount > 0 && !halfEdges) || (vertexCount > 0 && !vertices) || (faceCount > 0 && !faces))
        return false;
    // The records the library follows are those reachable from the faces in use and from the vertices,
    // through next and pair. Slots that Generate left unwritten (those of skipped triangles) hold what
    // the host had there and are never followed, so they are not checked.
    std::vector<bool> reached(static_cast<std::size_t>(halfEdgeCount), false);
    std::vector<int> pending;
    auto reach = [&](int h)
    {
        if (!InRange(h, halfEdgeCount))
            return false;
        if (!reached[h])
        {
            reached[h] = true;
            pending.push_back(h);
        }
        return true;
    };
    for (int f = 0; f < faceCount; ++f)
        if (IsFaceInUse(f) && !reach(faces[f].halfEdge))
            return false;
    for (int v = 0; v < vertexCount; ++v)
    {
        if (!InRange(vertices[v].index, vertexCount))
            return false;
        if (vertices[v].halfEdge != -1 && !reach(vertices[v].halfEdge))
            return false;
    }
    while (!pending.empty())
    {
        const HalfEdge& e = halfEdges[pending.back()];
        pending.pop_back();
        const bool faceInUse = e.face == -1 || (InRange(e.face, faceCount) && IsFaceInUse(e.face));
        if (!InRange(e.index, halfEdgeCount) || e.indexInFace < -1 || e.indexInFace > 2 || !faceInUse ||
            !InRange(e.endVertex, vertexCount) || !reach(e.nextHalfEdge) || !reach(e.pair))
            return false;
    }
    if (visualMap)
        for (int i = 0; i < renderVertexCount; ++i)
            if (!InRange(visualMap[i], vertexCount))
                return false;
    return true;
}

} // namespace Quor
