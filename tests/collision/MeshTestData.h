#pragma once
// Mesh data as a host keeps it for a triangle- or edge-mesh collider (three
// floats per vertex, a flat index array), and the shape record that hands it
// over.
#include "quor/quor.h"
#include "math/MathTypes.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace Quor::MeshTest
{
struct MeshSoup
{
    std::vector<float> vertices;  ///< three per vertex
    std::vector<int32_t> indices; ///< three per triangle or two per edge

    Vector4 Vertex(int32_t i) const
    {
        const size_t k = 3 * static_cast<size_t>(i);
        return Vector4(vertices[k], vertices[k + 1], vertices[k + 2], 0.0f);
    }
    // Appends p's first three lanes; returns the new vertex's index.
    int Add(const Vector4& p)
    {
        vertices.insert(vertices.end(), {p.x(), p.y(), p.z()});
        return static_cast<int>(vertices.size() / 3) - 1;
    }
    // The number of primitives of `corners` corners (3 triangles, 2 edges).
    int Count(int corners) const { return static_cast<int>(indices.size()) / corners; }
};

// The shape record of a mesh over the host's arrays, which must outlive it.
inline ShapeAdaptor MeshAdaptor(const std::vector<float>& vertices, const std::vector<int32_t>& indices,
                                bool is2D = false)
{
    ShapeAdaptor a;
    std::memset(&a, 0, sizeof(a));
    a.data.pointer = vertices.data();
    a.indices.pointer = indices.data();
    a.dataCount = static_cast<int32_t>(vertices.size() / 3);
    a.indexCount = static_cast<int32_t>(indices.size());
    a.is2D = is2D ? 1 : 0;
    return a;
}
} // namespace Quor::MeshTest
