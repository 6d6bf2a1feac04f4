#pragma once
// A sparse multi-level spatial hash: cubic cells of edge 2^level at any
// integer level, made on demand, each holding a list of items. Objects are
// filed at the level matching their size, so big and small ones share one
// structure. The collider broadphase, the particle grid and the mesh shapes'
// triangle and edge grids derive from it.
#include "collision/CellIndex.h"
#include "math/Bounds.h"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace Quor
{
template <typename T> class HierarchicalGrid
{
public:
    struct Cell
    {
        CellIndex index;
        std::vector<T> items;

        // Removes every item equal to `value`.
        void Erase(const T& value);
    };

    virtual ~HierarchicalGrid() = default;

    // Forgets every cell and its items.
    virtual void Reset()
    {
        cellIndices.clear();
        cells.clear();
        levelPopulation.clear();
    }

    // ceil(log2(max(size, minSize))), log2 as ln(x) * 1.442695 in single precision.
    static int GridLevelForSize(float size, float minSize);
    // 2^level.
    static float CellSizeOfLevel(int level);

    // The cell at `index`, made (with room for 20 items) if it does not exist.
    // References to cells stay valid only until the next cell is made.
    Cell& GetCell(const CellIndex& index);
    // The cell at `index`, or null; never makes one.
    const Cell* FindCell(const CellIndex& index) const;
    void IncreaseLevelPopulation(int level);

    // The indices of the cells at `level` that `bounds` overlaps, at most
    // maxPerAxis per axis counted from the low corner, x outermost, z
    // innermost (planar: z = 0 and no z loop). `out` is cleared first.
    template <bool Planar>
    static void CellIndicesForBoundsAtLevel(std::vector<CellIndex>& out, const Bounds& bounds, int level,
                                            int maxPerAxis);

    // For each populated level in ascending order: the items of the (at most)
    // 2 x 2 x 2 cells (planar: 2 x 2) from the cell holding bounds.min,
    // sorted (by value; shared pointers by address) without repeats, passed
    // to callback(const std::vector<T>& items, bool planar), even when empty.
    // `scratch` and `results` are the caller's buffers, so that a query
    // allocates nothing once they have grown. Reads only: any number of
    // queries may run at once, none while the grid is modified.
    template <typename Callback>
    void BoundsQuery(Callback&& callback, std::vector<CellIndex>& scratch, std::vector<T>& results,
                     const Bounds& bounds, bool planar) const;

    // The box of a cell; the fourth lanes of `out` are left as they are.
    static void GetCellBounds(Bounds& out, const CellIndex& index);

    // Drops the cells that hold nothing, and levels left with no cell; the
    // others keep their order.
    void RemoveEmptyCells();

    float minCellSize = 0.01f;
    std::unordered_map<CellIndex, uint32_t, CellIndexHash> cellIndices;
    std::vector<Cell> cells;
    std::map<int, uint32_t> levelPopulation;
};
} // namespace Quor
