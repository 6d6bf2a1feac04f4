#pragma once
// Checks shared by the hierarchical grid and collider grid tests: the grid's
// bookkeeping invariants, and a geometric reference for which cells a query or
// a filed box must touch, written without the floor arithmetic of the grid.
#include "collision/HierarchicalGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace Quor::GridTest
{
// Every cell has exactly one map entry, holding its position; the level counts
// match the cells; with `compacted`, no level is listed without a cell and no
// cell is empty.
template <typename T> void ExpectInvariants(const HierarchicalGrid<T>& grid, bool compacted)
{
    ASSERT_EQ(grid.cellIndices.size(), grid.cells.size());
    std::map<int, uint32_t> counted;
    for (size_t i = 0; i < grid.cells.size(); ++i)
    {
        const auto entry = grid.cellIndices.find(grid.cells[i].index);
        ASSERT_NE(entry, grid.cellIndices.end()) << "cell " << i << " has no map entry";
        EXPECT_EQ(entry->second, i) << "cell " << i << " is listed at another position";
        ++counted[grid.cells[i].index.level];
        if (compacted)
        {
            EXPECT_FALSE(grid.cells[i].items.empty()) << "cell " << i << " is empty";
        }
    }
    EXPECT_EQ(grid.levelPopulation, counted);
    for (const auto& level : grid.levelPopulation)
        EXPECT_GT(level.second, 0u) << "level " << level.first;
}

// Whether the interval of cell c at size s on one axis, [c s, (c + 1) s), is
// one of the first `perAxis` cells that [lo, hi] touches, counted from the one
// holding lo: it reaches past lo, starts at or below hi, and starts no more
// than perAxis - 1 cells above the one holding lo.
inline bool AxisVisits(int c, float s, float lo, float hi, int perAxis)
{
    const double start = double(c) * s;
    return start + s > lo && start <= hi && start - double(perAxis - 1) * s <= lo;
}

// Whether a query (2 cells per axis) with box q visits cell c.
inline bool QueryVisits(const CellIndex& c, const Bounds& q, bool planar)
{
    const float s = std::ldexp(1.0f, c.level);
    if (planar && c.z != 0)
        return false;
    return AxisVisits(c.x, s, q.min.x(), q.max.x(), 2) && AxisVisits(c.y, s, q.min.y(), q.max.y(), 2) &&
           (planar || AxisVisits(c.z, s, q.min.z(), q.max.z(), 2));
}

// The cells on one axis that box [lo, hi] touches at size s, at most perAxis
// from the low one, found by walking candidates rather than by floor.
inline std::vector<int> AxisCells(float s, float lo, float hi, int perAxis)
{
    std::vector<int> out;
    const int from = int(std::trunc(lo / s)) - 2;
    const int to = int(std::trunc(std::max(lo, hi) / s)) + 2;
    for (int c = from; c <= to; ++c)
    {
        if (AxisVisits(c, s, lo, std::max(lo, hi), perAxis))
            out.push_back(c);
    }
    return out;
}

// The cells, in the grid's order (x outermost, z innermost), that box b
// touches at `level`, at most perAxis per axis.
inline std::vector<CellIndex> ExpectedCells(const Bounds& b, int level, int perAxis, bool planar)
{
    const float s = std::ldexp(1.0f, level);
    std::vector<CellIndex> out;
    for (int x : AxisCells(s, b.min.x(), b.max.x(), perAxis))
        for (int y : AxisCells(s, b.min.y(), b.max.y(), perAxis))
        {
            if (planar)
            {
                out.push_back(CellIndex{x, y, 0, level});
                continue;
            }
            for (int z : AxisCells(s, b.min.z(), b.max.z(), perAxis))
                out.push_back(CellIndex{x, y, z, level});
        }
    return out;
}

inline Bounds Box(float x0, float y0, float z0, float x1, float y1, float z1)
{
    return Bounds(Vector4(x0, y0, z0, 0.0f), Vector4(x1, y1, z1, 0.0f));
}
} // namespace Quor::GridTest

namespace Quor
{
inline std::ostream& operator<<(std::ostream& os, const CellIndex& c)
{
    return os << "(" << c.x << ", " << c.y << ", " << c.z << " @ " << c.level << ")";
}
} // namespace Quor
