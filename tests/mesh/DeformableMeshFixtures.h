#pragma once
// Render meshes and the half-edge assets generated from them, kept as a host
// keeps them: every array host-owned and sized with room for the vertices a
// tear adds.
#include "mesh/HalfEdgeMesh.h"
#include "mesh/Mesh.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace DeformTest
{
using Quor::HalfEdgeMesh;
using Quor::Vector3;

// A render mesh's arrays, with room for `room` vertices.
struct RenderMesh
{
    int vertexCount = 0;
    int room = 0;
    std::vector<int32_t> triangles;
    std::vector<float> vertices; // 3 per vertex
    std::vector<float> normals;  // 3 per vertex
    std::vector<float> tangents; // 4 per vertex
    std::vector<float> colours;  // 4 per vertex
    std::vector<float> uv0;      // 2 per vertex

    int TriangleCount() const { return static_cast<int>(triangles.size() / 3); }
    Vector3 Position(int v) const
    {
        return Vector3(vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]);
    }
    Vector3 Normal(int v) const { return Vector3(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]); }
    Vector3 Tangent(int v) const
    {
        return Vector3(tangents[4 * v], tangents[4 * v + 1], tangents[4 * v + 2]);
    }

    void Bind(QuorDeformableMesh* mesh)
    {
        SetDeformableMeshData(mesh, triangles.data(), vertices.data(), normals.data(), tangents.data(),
                              colours.data(), uv0.data(), nullptr, nullptr, nullptr);
    }
};

// A flat grid of `columns` x `rows` quads in the xy plane (spacing `spacing`,
// corner at the origin), wound counter-clockwise seen from +z. Render vertex
// (i, j) is j * (columns + 1) + i. With seam >= 0 the vertices of column
// `seam` are duplicated after the grid's (as a texture seam duplicates them)
// and the quads right of the seam use the copies. Attributes: normals -z
// (so that a test sees them written), tangents (9, 9, 9, 7), colours and
// texture coordinates that differ for every vertex.
inline RenderMesh MakeGrid(int columns, int rows, float spacing, int seam = -1, int extraRoom = 16)
{
    RenderMesh m;
    const int w = columns + 1;
    const int gridVertices = w * (rows + 1);
    m.vertexCount = gridVertices + (seam >= 0 ? rows + 1 : 0);
    m.room = m.vertexCount + extraRoom;
    m.vertices.assign(3 * static_cast<size_t>(m.room), -1.0f);
    m.normals.assign(3 * static_cast<size_t>(m.room), -1.0f);
    m.tangents.assign(4 * static_cast<size_t>(m.room), -1.0f);
    m.colours.assign(4 * static_cast<size_t>(m.room), -1.0f);
    m.uv0.assign(2 * static_cast<size_t>(m.room), -1.0f);
    auto setVertex = [&](int v, int i, int j)
    {
        m.vertices[3 * v] = i * spacing;
        m.vertices[3 * v + 1] = j * spacing;
        m.vertices[3 * v + 2] = 0.0f;
        m.normals[3 * v] = 0.0f;
        m.normals[3 * v + 1] = 0.0f;
        m.normals[3 * v + 2] = -1.0f;
        for (int k = 0; k < 3; ++k)
            m.tangents[4 * v + k] = 9.0f;
        m.tangents[4 * v + 3] = 7.0f;
        for (int k = 0; k < 4; ++k)
            m.colours[4 * v + k] = 0.25f * k + 0.001f * v;
        m.uv0[2 * v] = static_cast<float>(i) / columns + (v >= gridVertices ? 0.5f : 0.0f);
        m.uv0[2 * v + 1] = static_cast<float>(j) / rows;
    };
    for (int j = 0; j <= rows; ++j)
        for (int i = 0; i <= columns; ++i)
            setVertex(j * w + i, i, j);
    if (seam >= 0)
        for (int j = 0; j <= rows; ++j)
            setVertex(gridVertices + j, seam, j);
    auto id = [&](int i, int j, bool rightOfSeam)
    {
        if (seam >= 0 && i == seam && rightOfSeam)
            return gridVertices + j;
        return j * w + i;
    };
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
        {
            const bool right = i >= seam;
            const int a = id(i, j, right), b = id(i + 1, j, right), c = id(i + 1, j + 1, right),
                      d = id(i, j + 1, right);
            m.triangles.insert(m.triangles.end(), {a, b, c, a, c, d});
        }
    return m;
}

// The half-edge mesh of a render mesh, generated into host arrays. Visual
// map, rest normals and tangents have `room` entries (one per render vertex a
// tear may add); vertices and inverse orientations room for `room` too.
// Rest normals are +z and rest tangents +x, as the flat grids above are made.
struct HalfEdgeAsset
{
    HalfEdgeMesh mesh;
    std::vector<HalfEdge> halfEdges;
    std::vector<HalfEdgeVertex> vertices;
    std::vector<HalfEdgeFace> faces;
    std::vector<Vector3> normals;
    std::vector<Quor::UnalignedVector4> tangents;
    std::vector<Quor::UnalignedQuaternion> inverseOrientations;
    std::vector<int> visualMap;

    explicit HalfEdgeAsset(const RenderMesh& render)
    {
        const Vector3* positions = reinterpret_cast<const Vector3*>(render.vertices.data());
        const int indexCount = static_cast<int>(render.triangles.size());
        mesh.CalculatePrimitiveCounts(positions, render.triangles.data(), render.vertexCount, indexCount);
        const size_t room = static_cast<size_t>(render.room);
        halfEdges.resize(static_cast<size_t>(mesh.halfEdgeCount));
        vertices.resize(std::max(static_cast<size_t>(mesh.vertexCount), room));
        faces.resize(static_cast<size_t>(mesh.faceCount));
        normals.assign(room, Vector3(0, 0, 1));
        tangents.assign(room, Quor::UnalignedVector4(1, 0, 0, 1));
        inverseOrientations.assign(vertices.size(), Quor::UnalignedQuaternion::Identity());
        visualMap.assign(room, -1);
        mesh.SetHalfEdges(halfEdges.data(), mesh.halfEdgeCount);
        mesh.SetVertices(vertices.data(), mesh.vertexCount);
        mesh.SetFaces(faces.data(), mesh.faceCount);
        mesh.SetNormals(normals.data());
        mesh.SetTangents(tangents.data());
        mesh.SetInverseOrientations(inverseOrientations.data());
        mesh.SetVisualMap(visualMap.data());
        mesh.Generate(positions, render.triangles.data(), render.vertexCount, indexCount, Vector3(1, 1, 1));
    }

    QuorHalfEdgeMesh* Handle() { return mesh.ToHandle(); }
    int VertexCount() const { return mesh.vertexCount; }
    Vector3 Position(int h) const { return HalfEdgeMesh::Position(vertices[static_cast<size_t>(h)]); }
};

// Bytes of a vector, for comparing a host array before and after a call.
template <typename T> std::vector<unsigned char> Bytes(const std::vector<T>& v)
{
    std::vector<unsigned char> out(v.size() * sizeof(T));
    if (!out.empty())
        std::memcpy(out.data(), v.data(), out.size());
    return out;
}
} // namespace DeformTest
