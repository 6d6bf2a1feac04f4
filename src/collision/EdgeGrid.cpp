/*
 * Rebuilds the grid from scratch, putting each in-range edge's index into the cells its box
 * overlaps, at a level chosen from the box's size.
 */
#include "collision/EdgeGrid.h"

#include "collision/TriangleGrid.h"
#include "core/Assert.h"
#include "math/Bounds.h"

#include <vector>

namespace Quor
{
template <bool Planar>
void EdgeGrid::Build(const Vector4* vertices, const int32_t* edges, int vertexCount, int edgeCount)
{
    Reset();
    if (edgeCount <= 0 || !vertices || !edges)
        return;
    cellIndices.reserve(static_cast<size_t>(edgeCount));
    std::vector<CellIndex> indices;
    for (int e = 0; e < edgeCount; ++e)
    {
        const bool valid = PrimitiveInRange(edges, e, 2, vertexCount);
        QUOR_ASSERT(valid, "an edge-mesh shape's edge names a vertex index outside its vertices");
        if (!valid)
            continue;
        Bounds box;
        box.FromEdge(vertices[edges[2 * e]].head<3>(), vertices[edges[2 * e + 1]].head<3>(), 0.0f);
        const Vector4 extent = box.max - box.min;
        // Extents (4, 2, 0) give 3 when planar (level 2, cells of 4) but 1.98 in 3D (level 1,
        // cells of 2).
        const float size =
            Planar ? (extent.x() + extent.y()) * 0.5f : (extent.x() + extent.y() + extent.z()) * 0.33f;
        // The minCellSize floor keeps the logarithm finite for a zero-length edge.
        const int level = GridLevelForSize(size, minCellSize);
        // A cell is at least 0.33 of the longest extent, so an edge spans at most five per axis,
        // within the cap of 10.
        CellIndicesForBoundsAtLevel<Planar>(indices, box, level, 10);
        for (const CellIndex& index : indices)
            GetCell(index).items.push_back(e);
    }
}

template void EdgeGrid::Build<true>(const Vector4*, const int32_t*, int, int);
template void EdgeGrid::Build<false>(const Vector4*, const int32_t*, int, int);
} // namespace Quor
