/*
 * Rebuilds the grid from scratch: each triangle whose corners exist is boxed, given a level by the
 * size of that box, and its index is filed in the cells the box covers at that level.
 */
#include "collision/TriangleGrid.h"

#include "core/Assert.h"
#include "math/Bounds.h"

#include <vector>

namespace Quor
{
void TriangleGrid::Build(const Vector4* vertices, const int32_t* triangles, int vertexCount,
                         int triangleCount)
{
    Reset();
    if (triangleCount <= 0 || !vertices || !triangles)
        return;
    cellIndices.reserve(static_cast<size_t>(triangleCount));
    std::vector<CellIndex> indices;
    for (int t = 0; t < triangleCount; ++t)
    {
        const bool valid = PrimitiveInRange(triangles, t, 3, vertexCount);
        QUOR_ASSERT(valid, "a triangle-mesh shape's triangle names a vertex index outside its vertices");
        if (!valid)
            continue;
        Bounds box;
        for (int k = 0; k < 3; ++k)
            box.Encapsulate(vertices[triangles[3 * t + k]]);
        const Vector4 e = box.max - box.min;
        // Extents are in mesh units, so a box of 1 by 2 by 0 gives 3 * 0.33 = 0.99.
        const int level = GridLevelForSize((e.x() + e.y() + e.z()) * 0.33f, minCellSize);
        CellIndicesForBoundsAtLevel<false>(indices, box, level, 10);
        for (const CellIndex& index : indices)
            GetCell(index).items.push_back(t);
    }
}
} // namespace Quor
