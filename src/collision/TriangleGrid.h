#pragma once
// The triangles of a triangle-mesh shape filed by size in a hierarchical grid,
// so that a particle's query visits the few cells around it instead of every
// triangle.
#include "collision/HierarchicalGrid.h"
#include "math/MathTypes.h"

#include <cstdint>

namespace Quor
{
// Whether primitive `index` of `corners` corners per primitive names only
// vertices that exist. The host's index arrays are trusted by everything else,
// but an index past the vertices would read outside them on every query.
inline bool PrimitiveInRange(const int32_t* indices, int index, int corners, int vertexCount)
{
    for (int k = 0; k < corners; ++k)
    {
        const int32_t v = indices[index * corners + k];
        if (v < 0 || v >= vertexCount)
            return false;
    }
    return true;
}

class TriangleGrid : public HierarchicalGrid<int>
{
public:
    // Files triangle t (corners triangles[3t .. 3t + 2]) at the level of its
    // box's mean extent (x 0.33), in at most 10 cells per axis, after
    // forgetting every earlier triangle. A triangle naming a vertex outside
    // [0, vertexCount) is not filed, so no query ever reaches it (a checked
    // build stops there).
    void Build(const Vector4* vertices, const int32_t* triangles, int vertexCount, int triangleCount);
};
} // namespace Quor
