#pragma once
// The edges of an edge-mesh shape filed by size in a hierarchical grid; a 2D
// mesh is filed in planar cells (z = 0), as its particles query it.
#include "collision/HierarchicalGrid.h"
#include "math/MathTypes.h"

#include <cstdint>

namespace Quor
{
class EdgeGrid : public HierarchicalGrid<int>
{
public:
    // Files edge e (endpoints edges[2e], edges[2e + 1]) at the level of its
    // box's mean extent, over x and y when planar (x 0.5) or x, y and z (x
    // 0.33), in at most 10 cells per axis, after forgetting every earlier
    // edge. An edge naming a vertex outside [0, vertexCount) is not filed (a
    // checked build stops there).
    template <bool Planar>
    void Build(const Vector4* vertices, const int32_t* edges, int vertexCount, int edgeCount);
};

extern template void EdgeGrid::Build<true>(const Vector4*, const int32_t*, int, int);
extern template void EdgeGrid::Build<false>(const Vector4*, const int32_t*, int, int);
} // namespace Quor
