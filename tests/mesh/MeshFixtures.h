#pragma once
// Render meshes for the half-edge tests, a host that builds a half-edge mesh through the exported
// functions the way an application does (count, allocate, bind, generate), and a checker of every
// link the generated records must satisfy.
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QuorMeshTest
{
struct RenderMesh
{
    std::vector<float> positions; // three per render vertex
    std::vector<int32_t> indices; // three per triangle

    int32_t VertexCount() const { return static_cast<int32_t>(positions.size() / 3); }
    int32_t IndexCount() const { return static_cast<int32_t>(indices.size()); }
    // Element by element: GCC 12 at -O3 takes an initializer-list insert into
    // an empty vector for an overflow (-Wstringop-overflow) that cannot happen.
    int32_t AddVertex(float x, float y, float z)
    {
        positions.push_back(x);
        positions.push_back(y);
        positions.push_back(z);
        return VertexCount() - 1;
    }
    void AddTriangle(int32_t a, int32_t b, int32_t c)
    {
        indices.push_back(a);
        indices.push_back(b);
        indices.push_back(c);
    }
};

inline RenderMesh SingleTriangle()
{
    RenderMesh m;
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 0, 0);
    m.AddVertex(0, 1, 0);
    m.AddTriangle(0, 1, 2);
    return m;
}

// The unit square in z = 0 as two triangles on four shared render vertices.
inline RenderMesh Quad()
{
    RenderMesh m;
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 0, 0);
    m.AddVertex(1, 1, 0);
    m.AddVertex(0, 1, 0);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(0, 2, 3);
    return m;
}

// The same square with each triangle on its own three render vertices (six at four positions), as a
// render mesh with a hard edge or a texture seam along the diagonal arrives.
inline RenderMesh QuadWithSeam()
{
    RenderMesh m;
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 0, 0);
    m.AddVertex(1, 1, 0);
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 1, 0);
    m.AddVertex(0, 1, 0);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(3, 4, 5);
    return m;
}

// Corners at the origin and on the unit axes, counter-clockwise seen from outside (volume 1/6).
inline RenderMesh Tetrahedron()
{
    RenderMesh m;
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 0, 0);
    m.AddVertex(0, 1, 0);
    m.AddVertex(0, 0, 1);
    m.AddTriangle(0, 2, 1);
    m.AddTriangle(0, 1, 3);
    m.AddTriangle(0, 3, 2);
    m.AddTriangle(1, 2, 3);
    return m;
}

inline RenderMesh Reversed(RenderMesh m)
{
    for (std::size_t t = 0; t < m.indices.size(); t += 3)
        std::swap(m.indices[t + 1], m.indices[t + 2]);
    return m;
}

// An icosahedron subdivided `levels` times and pushed onto the unit sphere, counter-clockwise seen
// from outside. Midpoints are shared, so the render vertices are already welded.
inline RenderMesh Icosphere(int levels)
{
    RenderMesh m;
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    const float raw[12][3] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                              {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    auto addUnit = [&m](float x, float y, float z)
    {
        const float n = std::sqrt(x * x + y * y + z * z);
        return m.AddVertex(x / n, y / n, z / n);
    };
    for (const auto& p : raw)
        addUnit(p[0], p[1], p[2]);
    m.indices = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                 4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                 6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int level = 0; level < levels; ++level)
    {
        std::map<std::pair<int32_t, int32_t>, int32_t> midpoints;
        auto midpoint = [&](int32_t a, int32_t b)
        {
            const auto key = std::minmax(a, b);
            const auto found = midpoints.find(key);
            if (found != midpoints.end())
                return found->second;
            const float* pa = &m.positions[3 * a];
            const float* pb = &m.positions[3 * b];
            const int32_t v = addUnit(pa[0] + pb[0], pa[1] + pb[1], pa[2] + pb[2]);
            midpoints.emplace(key, v);
            return v;
        };
        std::vector<int32_t> finer;
        for (std::size_t i = 0; i < m.indices.size(); i += 3)
        {
            const int32_t a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            finer.insert(finer.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        m.indices = std::move(finer);
    }
    return m;
}

// An n × n grid of unit cells in z = 0, split at column `seam` into two halves that each have their
// own render vertices along the seam column (duplicated positions, as a UV seam gives).
inline RenderMesh GridWithSeam(int n, int seam)
{
    RenderMesh m;
    std::vector<int32_t> left((n + 1) * (n + 1), -1), right((n + 1) * (n + 1), -1);
    auto vertex = [&](int i, int j, bool rightHalf)
    {
        std::vector<int32_t>& ids = rightHalf && i == seam ? right : left;
        int32_t& id = ids[j * (n + 1) + i];
        if (id < 0)
            id = m.AddVertex(static_cast<float>(i), static_cast<float>(j), 0.0f);
        return id;
    };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const bool r = i >= seam;
            const int32_t a = vertex(i, j, r), b = vertex(i + 1, j, r), c = vertex(i + 1, j + 1, r),
                          d = vertex(i, j + 1, r);
            m.AddTriangle(a, b, c);
            m.AddTriangle(a, c, d);
        }
    return m;
}

// Three triangles on one edge (0, 1): the third runs the edge in the same direction as the first,
// so it is a non-manifold edge that Generate must skip.
inline RenderMesh NonManifoldFan()
{
    RenderMesh m;
    m.AddVertex(0, 0, 0);
    m.AddVertex(1, 0, 0);
    m.AddVertex(0.5f, 1, 0);
    m.AddVertex(0.5f, -1, 0);
    m.AddVertex(0.5f, 0, 1);
    m.AddTriangle(0, 1, 2);
    m.AddTriangle(1, 0, 3);
    m.AddTriangle(0, 1, 4);
    return m;
}

// What slots that Generate must not write hold before it runs.
constexpr int32_t kUntouched = 0x5A5A5A5A;

// A host that builds a half-edge mesh as an application does: counts, allocates, binds, generates.
struct HostMesh
{
    QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
    std::vector<HalfEdge> halfEdges;
    std::vector<HalfEdgeVertex> vertices;
    std::vector<HalfEdgeFace> faces;
    std::vector<int32_t> visualMap;
    std::vector<float> inverseOrientations;

    HostMesh() = default;
    HostMesh(const HostMesh&) = delete;
    HostMesh& operator=(const HostMesh&) = delete;
    ~HostMesh() { DestroyHalfEdgeMesh(mesh); }

    // Counts and binds arrays of exactly the counted sizes, filled with kUntouched.
    void Allocate(const RenderMesh& render)
    {
        CalculatePrimitiveCounts(mesh, render.positions.data(), render.indices.data(), render.VertexCount(),
                                 render.IndexCount());
        Bind(GetHalfEdgeCount(mesh), GetVertexCount(mesh), GetFaceCount(mesh), render.VertexCount());
    }

    void Bind(int32_t halfEdgeCount, int32_t vertexCount, int32_t faceCount, int32_t renderVertexCount)
    {
        halfEdges.assign(static_cast<std::size_t>(halfEdgeCount), HalfEdge{});
        vertices.assign(static_cast<std::size_t>(vertexCount), HalfEdgeVertex{});
        faces.assign(static_cast<std::size_t>(faceCount), HalfEdgeFace{});
        visualMap.assign(static_cast<std::size_t>(renderVertexCount), kUntouched);
        inverseOrientations.assign(4 * static_cast<std::size_t>(vertexCount), -7.0f);
        Fill(halfEdges);
        Fill(vertices);
        Fill(faces);
        SetHalfEdges(mesh, halfEdges.data(), halfEdgeCount);
        SetVertices(mesh, vertices.data(), vertexCount);
        SetFaces(mesh, faces.data(), faceCount);
        SetVisualMap(mesh, visualMap.data());
        SetInverseOrientations(mesh, inverseOrientations.data());
    }

    // Every byte 0x5A (an empty array has no storage to fill).
    template <typename T> static void Fill(std::vector<T>& records)
    {
        if (!records.empty())
            std::memset(records.data(), 0x5A, records.size() * sizeof(T));
    }

    void Generate(const RenderMesh& render, std::array<float, 3> scale = {1, 1, 1})
    {
        ::Generate(mesh, render.positions.data(), render.indices.data(), render.VertexCount(),
                   render.IndexCount(), scale.data());
    }

    void Build(const RenderMesh& render, std::array<float, 3> scale = {1, 1, 1})
    {
        Allocate(render);
        Generate(render, scale);
    }

    HalfEdgeMeshInfo Info() const
    {
        HalfEdgeMeshInfo info;
        GetHalfEdgeMeshInfo(mesh, &info);
        return info;
    }

    // The half-edge slots Generate wrote: face half-edges of the faces it kept, then borders.
    int32_t WrittenHalfEdges() const { return 3 * WrittenFaces() + Info().borderEdgeCount; }
    int32_t WrittenFaces() const
    {
        int32_t f = 0;
        while (f < static_cast<int32_t>(faces.size()) && faces[f].index == f)
            ++f;
        return f;
    }
};

inline int32_t StartVertex(const std::vector<HalfEdge>& halfEdges, const HalfEdge& h)
{
    if (h.face < 0)
        return halfEdges[h.pair].endVertex;
    return halfEdges[halfEdges[h.nextHalfEdge].nextHalfEdge].endVertex;
}

// Every link of the written records: each half-edge's own index, its pair (in range, reciprocal,
// running the other way), its next (the face cycle of three, or the border continuing where this one
// ends), its face and indexInFace; each vertex's index and outgoing half-edge; each face's half-edge.
inline testing::AssertionResult LinksConsistent(const HostMesh& host)
{
    const std::vector<HalfEdge>& he = host.halfEdges;
    const int32_t faceCount = host.WrittenFaces();
    const int32_t count = host.WrittenHalfEdges();
    const int32_t vertexCount = static_cast<int32_t>(host.vertices.size());
    auto fail = [](int32_t i, const char* what)
    { return testing::AssertionFailure() << "half-edge " << i << ": " << what; };
    if (count > static_cast<int32_t>(he.size()))
        return testing::AssertionFailure() << "more half-edges written than bound";
    for (int32_t i = 0; i < count; ++i)
    {
        const HalfEdge& h = he[i];
        if (h.index != i)
            return fail(i, "index is not its position");
        if (h.pair < 0 || h.pair >= count || h.nextHalfEdge < 0 || h.nextHalfEdge >= count ||
            h.endVertex < 0 || h.endVertex >= vertexCount)
            return fail(i, "a link lies outside the written records");
        const HalfEdge& pair = he[h.pair];
        if (pair.pair != i)
            return fail(i, "pair is not reciprocal");
        if (pair.endVertex != StartVertex(he, h) || StartVertex(he, pair) != h.endVertex)
            return fail(i, "pair does not run the other way");
        if (i < 3 * faceCount)
        {
            if (h.face != i / 3 || h.indexInFace != i % 3 || h.nextHalfEdge != 3 * (i / 3) + (i % 3 + 1) % 3)
                return fail(i, "face half-edge not in its face's cycle");
        }
        else
        {
            if (h.face != -1 || h.indexInFace != -1)
                return fail(i, "border half-edge with a face");
            if (pair.face < 0)
                return fail(i, "border paired with a border");
            const HalfEdge& next = he[h.nextHalfEdge];
            if (next.face != -1 || StartVertex(he, next) != h.endVertex)
                return fail(i, "border's next does not continue the boundary");
        }
    }
    for (int32_t v = 0; v < vertexCount; ++v)
    {
        const HalfEdgeVertex& vertex = host.vertices[v];
        if (vertex.index != v)
            return testing::AssertionFailure() << "vertex " << v << ": index is not its position";
        if (vertex.halfEdge == -1)
            continue;
        if (vertex.halfEdge < 0 || vertex.halfEdge >= count || StartVertex(he, he[vertex.halfEdge]) != v)
            return testing::AssertionFailure() << "vertex " << v << ": half-edge does not leave it";
    }
    for (int32_t f = 0; f < faceCount; ++f)
        if (host.faces[f].halfEdge != 3 * f)
            return testing::AssertionFailure() << "face " << f << ": first half-edge is not 3f";
    return testing::AssertionSuccess();
}
} // namespace QuorMeshTest
