#pragma once
// A sparse multi-level spatial hash: cubic cells of edge 2^level at any
// integer level, made on demand, each holding a list of items. Objects are
// filed at the level matching their size, so big and small ones share one
// structure. The collider broadphase, the particle grid and the mesh shapes'
// triangle and edge grids derive from it.
#include "collision/CellIndex.h"
#include "core/Assert.h"
#include "math/Bounds.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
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

        // Removes every item equal to `value`, which must not be one of the
        // cell's own items (the removal moves them).
        void Erase(const T& value);
    };

    // Most lookups of a query miss (a query visits 8 cells on every populated
    // level, and few of them exist), and a miss in an empty bucket ends at
    // once, so the table is kept sparse: at 0.25 entries per bucket instead of
    // the default 1, a query over 10 000 colliders takes about 40 % less time,
    // for four 8-byte buckets per cell.
    HierarchicalGrid() { cellIndices.max_load_factor(0.25f); }
    virtual ~HierarchicalGrid() = default;

    // Forgets every cell and its items.
    virtual void Reset()
    {
        cellIndices.clear();
        cells.clear();
        levelPopulation.clear();
        m_spareItems.clear();
        m_spareEntries.clear();
        m_spareLevels.clear();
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
    // The cell coordinates CellIndicesForBoundsAtLevel covers on each axis,
    // [lo, hi] (planar: z is 0).
    template <bool Planar>
    static void CellRangeForBoundsAtLevel(const Bounds& bounds, int level, int maxPerAxis, int32_t lo[3],
                                          int32_t hi[3]);
    // The indices of the cells of `level` with coordinates in [lo, hi], in
    // CellIndicesForBoundsAtLevel's order. `out` is cleared first.
    static void CellIndicesInRange(std::vector<CellIndex>& out, const int32_t lo[3], const int32_t hi[3],
                                   int level);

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

    // For each populated level in ascending order: the items of every cell
    // that `bounds` overlaps, however many cells per axis that is, sorted
    // without repeats and passed to callback(items, planar) as BoundsQuery
    // does. Where the box covers more cells of a level than the level has,
    // the level's cells are scanned instead of looked up, so a query never
    // costs more than a pass over the grid. Reads only.
    template <typename Callback>
    void CoveringBoundsQuery(Callback&& callback, std::vector<T>& results, const Bounds& bounds,
                             bool planar) const;

    // BoundsQuery handing out pointers to the items in the cells instead of
    // copies, in the same order and without repeats (of equal items one is
    // kept), passed to callback(const std::vector<const T*>& items, bool
    // planar). For items whose copies are dear or shared between threads (a
    // shared pointer's count is one cache line that every query would write).
    // The pointers are valid until the grid is next modified.
    template <typename Callback>
    void BoundsQueryItems(Callback&& callback, std::vector<CellIndex>& scratch,
                          std::vector<const T*>& results, const Bounds& bounds, bool planar) const;

    // What BoundsQueryItems found on each level for the last box, by the
    // cells it covered there: a box that covers the same cells of a level
    // finds the same items. Valid while the grid is not modified; Forget
    // before a query after a change.
    struct ItemQueryCache
    {
        struct Level
        {
            int level = 0;
            int32_t lo[3] = {0, 0, 0};
            int32_t hi[3] = {0, 0, 0};
            bool valid = false;
            std::vector<const T*> found;
        };
        std::vector<Level> levels;
        std::vector<CellIndex> scratch;
        void Forget()
        {
            for (Level& level : levels)
                level.valid = false;
        }
    };
    // BoundsQueryItems through the cache: the same lists, in the same order,
    // looked up again only on a level where the box covers other cells than
    // the last. Neighbouring boxes (the cells of one range of a particle
    // grid) mostly cover the same cells of a broadphase of larger colliders.
    template <typename Callback>
    void BoundsQueryItems(Callback&& callback, ItemQueryCache& cache, const Bounds& bounds,
                          bool planar) const;

    // The box of a cell; the fourth lanes of `out` are left as they are.
    static void GetCellBounds(Bounds& out, const CellIndex& index);

    // Drops the cells that hold nothing, and levels left with no cell; the
    // others keep their order.
    void RemoveEmptyCells();
    // RemoveEmptyCells in two stages, for a caller that renumbers on several
    // threads: DropEmptyCells does all but the renumbering of the map entries
    // of the cells that slid down and returns the first of them (the cell
    // count when none moved); RenumberCells(begin, end) renumbers the entries
    // of cells [begin, end), any ranges at once, and every cell from the
    // returned one on must be renumbered before the grid is used.
    size_t DropEmptyCells();
    void RenumberCells(size_t begin, size_t end);

    float minCellSize = 0.01f;
    std::unordered_map<CellIndex, uint32_t, CellIndexHash> cellIndices;
    std::vector<Cell> cells;
    std::map<int, uint32_t> levelPopulation;

private:
    // The cell coordinates the item queries look at on `level` for `bounds`,
    // and the items of those cells, sorted as the items themselves are,
    // without repeats.
    static void ItemQueryRange(const Bounds& bounds, int level, bool planar, int32_t lo[3], int32_t hi[3]);
    void LevelItems(std::vector<CellIndex>& scratch, std::vector<const T*>& results, const int32_t lo[3],
                    const int32_t hi[3], int level) const;
    // Hands a level's items to the callback once each. Shared pointers order
    // and compare by the address they hold, integers by value: both what the
    // callers expect.
    template <typename Callback> static void ReportUnique(Callback& callback, std::vector<T>& results, bool planar)
    {
        std::sort(results.begin(), results.end());
        results.erase(std::unique(results.begin(), results.end()), results.end());
        const std::vector<T>& found = results;
        callback(found, planar);
    }

    using Entry = typename std::unordered_map<CellIndex, uint32_t, CellIndexHash>::node_type;
    // What dropped cells leave behind, for the next cells to be made: their
    // item lists (with their room) and their map entries. Particles that
    // cross a cell boundary back and forth every frame would otherwise free
    // and allocate both each time. Never more than the most cells the grid
    // has held at once.
    std::vector<std::vector<T>> m_spareItems;
    std::vector<Entry> m_spareEntries;
    // Likewise the entries of levels left without cells.
    using LevelEntry = typename std::map<int, uint32_t>::node_type;
    std::vector<LevelEntry> m_spareLevels;
};

template <typename T> void HierarchicalGrid<T>::Cell::Erase(const T& value)
{
    items.erase(std::remove(items.begin(), items.end(), value), items.end());
}

template <typename T> int HierarchicalGrid<T>::GridLevelForSize(float size, float minSize)
{
    // The constant is 1/ln 2 rounded as written; in single precision it puts
    // a few sizes just above a power of two on a different level than an
    // exact log2 would, and every grid must agree on those.
    const float x = std::max(size, minSize);
    return static_cast<int>(std::ceil(std::log(x) * 1.442695f));
}

template <typename T> float HierarchicalGrid<T>::CellSizeOfLevel(int level)
{
    return std::ldexp(1.0f, level);
}

template <typename T> typename HierarchicalGrid<T>::Cell& HierarchicalGrid<T>::GetCell(const CellIndex& index)
{
    const auto found = cellIndices.find(index);
    if (found != cellIndices.end())
        return cells[found->second];

    // Each step leaves the grid as it was if the next one throws, so that an
    // allocation failure cannot break the one-entry-per-cell invariant.
    Cell cell;
    cell.index = index;
    if (!m_spareItems.empty())
    {
        cell.items = std::move(m_spareItems.back());
        m_spareItems.pop_back();
        cell.items.clear();
    }
    else
    {
        cell.items.reserve(20);
    }
    const uint32_t position = static_cast<uint32_t>(cells.size());
    cells.push_back(std::move(cell));
    try
    {
        if (!m_spareEntries.empty())
        {
            Entry entry = std::move(m_spareEntries.back());
            m_spareEntries.pop_back();
            entry.key() = index;
            entry.mapped() = position;
            cellIndices.insert(std::move(entry));
        }
        else
        {
            cellIndices.emplace(index, position);
        }
    }
    catch (...)
    {
        cells.pop_back();
        throw;
    }
    try
    {
        IncreaseLevelPopulation(index.level);
    }
    catch (...)
    {
        cellIndices.erase(index);
        cells.pop_back();
        throw;
    }
    return cells.back();
}

template <typename T>
const typename HierarchicalGrid<T>::Cell* HierarchicalGrid<T>::FindCell(const CellIndex& index) const
{
    const auto found = cellIndices.find(index);
    return found == cellIndices.end() ? nullptr : &cells[found->second];
}

template <typename T> void HierarchicalGrid<T>::IncreaseLevelPopulation(int level)
{
    const auto found = levelPopulation.find(level);
    if (found != levelPopulation.end())
    {
        ++found->second;
        return;
    }
    if (m_spareLevels.empty())
    {
        levelPopulation.emplace(level, 1u);
        return;
    }
    LevelEntry entry = std::move(m_spareLevels.back());
    m_spareLevels.pop_back();
    entry.key() = level;
    entry.mapped() = 1u;
    levelPopulation.insert(std::move(entry));
}

template <typename T>
template <bool Planar>
void HierarchicalGrid<T>::CellRangeForBoundsAtLevel(const Bounds& bounds, int level, int maxPerAxis,
                                                    int32_t lo[3], int32_t hi[3])
{
    // s is a power of two, so multiplying by its reciprocal is exact and gives
    // the same coordinates as dividing.
    const float inverseSize = 1.0f / CellSizeOfLevel(level);
    constexpr int kAxes = Planar ? 2 : 3;
    for (int axis = 0; axis < 3; ++axis)
        lo[axis] = hi[axis] = 0;
    for (int axis = 0; axis < kAxes; ++axis)
    {
        lo[axis] = FloorToCell(bounds.min[axis] * inverseSize);
        const int64_t span = static_cast<int64_t>(FloorToCell(bounds.max[axis] * inverseSize)) - lo[axis];
        hi[axis] = lo[axis] + static_cast<int32_t>(std::clamp<int64_t>(span, 0, std::max(maxPerAxis - 1, 0)));
    }
}

template <typename T>
template <bool Planar>
void HierarchicalGrid<T>::CellIndicesForBoundsAtLevel(std::vector<CellIndex>& out, const Bounds& bounds,
                                                      int level, int maxPerAxis)
{
    int32_t lo[3];
    int32_t hi[3];
    CellRangeForBoundsAtLevel<Planar>(bounds, level, maxPerAxis, lo, hi);
    CellIndicesInRange(out, lo, hi, level);
}

template <typename T>
void HierarchicalGrid<T>::CellIndicesInRange(std::vector<CellIndex>& out, const int32_t lo[3],
                                             const int32_t hi[3], int level)
{
    out.clear();
    size_t count = 1;
    for (int axis = 0; axis < 3; ++axis)
        count *= static_cast<size_t>(static_cast<int64_t>(hi[axis]) - lo[axis] + 1);
    out.reserve(count);

    // Saturation keeps hi below INT32_MAX, so the loops cannot overflow. A
    // planar range has z in [0, 0].
    for (int32_t x = lo[0]; x <= hi[0]; ++x)
        for (int32_t y = lo[1]; y <= hi[1]; ++y)
            for (int32_t z = lo[2]; z <= hi[2]; ++z)
                out.push_back(CellIndex{x, y, z, level});
}

template <typename T>
template <typename Callback>
void HierarchicalGrid<T>::BoundsQuery(Callback&& callback, std::vector<CellIndex>& scratch,
                                      std::vector<T>& results, const Bounds& bounds, bool planar) const
{
    for (const auto& level : levelPopulation)
    {
        if (planar)
            CellIndicesForBoundsAtLevel<true>(scratch, bounds, level.first, 2);
        else
            CellIndicesForBoundsAtLevel<false>(scratch, bounds, level.first, 2);

        results.clear();
        for (const CellIndex& index : scratch)
        {
            if (const Cell* cell = FindCell(index))
                results.insert(results.end(), cell->items.begin(), cell->items.end());
        }
        ReportUnique(callback, results, planar);
    }
}

template <typename T>
template <typename Callback>
void HierarchicalGrid<T>::CoveringBoundsQuery(Callback&& callback, std::vector<T>& results,
                                              const Bounds& bounds, bool planar) const
{
    const int axes = planar ? 2 : 3;
    for (const auto& level : levelPopulation)
    {
        const float inverseSize = 1.0f / CellSizeOfLevel(level.first);
        int32_t lo[3] = {0, 0, 0};
        int32_t hi[3] = {0, 0, 0};
        double covered = 1.0;
        for (int axis = 0; axis < axes; ++axis)
        {
            lo[axis] = FloorToCell(bounds.min[axis] * inverseSize);
            hi[axis] = std::max(lo[axis], FloorToCell(bounds.max[axis] * inverseSize));
            covered *= static_cast<double>(hi[axis]) - static_cast<double>(lo[axis]) + 1.0;
        }

        results.clear();
        const auto take = [&](const Cell& cell)
        { results.insert(results.end(), cell.items.begin(), cell.items.end()); };
        if (covered <= static_cast<double>(level.second))
        {
            for (int32_t x = lo[0]; x <= hi[0]; ++x)
                for (int32_t y = lo[1]; y <= hi[1]; ++y)
                    for (int32_t z = lo[2]; z <= hi[2]; ++z)
                        if (const Cell* cell = FindCell(CellIndex{x, y, z, level.first}))
                            take(*cell);
        }
        else
        {
            for (const Cell& cell : cells)
            {
                const CellIndex& c = cell.index;
                if (c.level == level.first && c.x >= lo[0] && c.x <= hi[0] && c.y >= lo[1] && c.y <= hi[1] &&
                    c.z >= lo[2] && c.z <= hi[2])
                    take(cell);
            }
        }
        ReportUnique(callback, results, planar);
    }
}

template <typename T>
template <typename Callback>
void HierarchicalGrid<T>::BoundsQueryItems(Callback&& callback, std::vector<CellIndex>& scratch,
                                           std::vector<const T*>& results, const Bounds& bounds,
                                           bool planar) const
{
    for (const auto& level : levelPopulation)
    {
        int32_t lo[3];
        int32_t hi[3];
        ItemQueryRange(bounds, level.first, planar, lo, hi);
        LevelItems(scratch, results, lo, hi, level.first);
        const std::vector<const T*>& found = results;
        callback(found, planar);
    }
}

template <typename T>
void HierarchicalGrid<T>::ItemQueryRange(const Bounds& bounds, int level, bool planar, int32_t lo[3],
                                         int32_t hi[3])
{
    if (planar)
        CellRangeForBoundsAtLevel<true>(bounds, level, 2, lo, hi);
    else
        CellRangeForBoundsAtLevel<false>(bounds, level, 2, lo, hi);
}

template <typename T>
void HierarchicalGrid<T>::LevelItems(std::vector<CellIndex>& scratch, std::vector<const T*>& results,
                                     const int32_t lo[3], const int32_t hi[3], int level) const
{
    CellIndicesInRange(scratch, lo, hi, level);
    results.clear();
    for (const CellIndex& index : scratch)
    {
        if (const Cell* cell = FindCell(index))
            for (const T& item : cell->items)
                results.push_back(&item);
    }
    // Ordered and compared as the items themselves are.
    std::sort(results.begin(), results.end(), [](const T* a, const T* b) { return *a < *b; });
    results.erase(
        std::unique(results.begin(), results.end(), [](const T* a, const T* b) { return *a == *b; }),
        results.end());
}

template <typename T>
template <typename Callback>
void HierarchicalGrid<T>::BoundsQueryItems(Callback&& callback, ItemQueryCache& cache, const Bounds& bounds,
                                           bool planar) const
{
    size_t k = 0;
    for (const auto& level : levelPopulation)
    {
        if (cache.levels.size() <= k)
            cache.levels.emplace_back();
        typename ItemQueryCache::Level& entry = cache.levels[k++];
        int32_t lo[3];
        int32_t hi[3];
        ItemQueryRange(bounds, level.first, planar, lo, hi);
        const bool same = entry.valid && entry.level == level.first && std::equal(lo, lo + 3, entry.lo) &&
                          std::equal(hi, hi + 3, entry.hi);
        if (!same)
        {
            LevelItems(cache.scratch, entry.found, lo, hi, level.first);
            entry.level = level.first;
            std::copy(lo, lo + 3, entry.lo);
            std::copy(hi, hi + 3, entry.hi);
            entry.valid = true;
        }
        const std::vector<const T*>& found = entry.found;
        callback(found, planar);
    }
}

template <typename T> void HierarchicalGrid<T>::GetCellBounds(Bounds& out, const CellIndex& index)
{
    const float size = CellSizeOfLevel(index.level);
    const float corner[3] = {static_cast<float>(index.x) * size, static_cast<float>(index.y) * size,
                             static_cast<float>(index.z) * size};
    for (int axis = 0; axis < 3; ++axis)
    {
        out.min[axis] = corner[axis];
        out.max[axis] = corner[axis] + size;
    }
}

template <typename T> void HierarchicalGrid<T>::RemoveEmptyCells()
{
    const size_t first = DropEmptyCells();
    RenumberCells(first, cells.size());
}

template <typename T> size_t HierarchicalGrid<T>::DropEmptyCells()
{
    // Called every frame, so it works in place and allocates nothing once the
    // spare lists have grown: the map and level entries of empty cells go
    // first, then the survivors slide down in order (swapped, so that the
    // empty cells keep their item lists for reuse); those that moved are
    // renumbered by RenumberCells.
    size_t firstEmpty = cells.size();
    for (size_t i = 0; i < cells.size(); ++i)
    {
        const Cell& cell = cells[i];
        if (!cell.items.empty())
            continue;
        firstEmpty = std::min(firstEmpty, i);
        Entry entry = cellIndices.extract(cell.index);
        if (!entry.empty())
            m_spareEntries.push_back(std::move(entry));
        const auto level = levelPopulation.find(cell.index.level);
        QUOR_ASSERT(level != levelPopulation.end() && level->second > 0,
                    "every cell is counted in its level's population");
        if (--level->second == 0)
            m_spareLevels.push_back(levelPopulation.extract(level));
    }
    if (firstEmpty == cells.size())
        return firstEmpty;

    size_t kept = firstEmpty;
    for (size_t i = firstEmpty; i < cells.size(); ++i)
    {
        if (cells[i].items.empty())
            continue;
        std::swap(cells[kept], cells[i]);
        ++kept;
    }
    for (size_t i = kept; i < cells.size(); ++i)
        m_spareItems.push_back(std::move(cells[i].items));
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(kept), cells.end());
    return std::min(firstEmpty, cells.size());
}

template <typename T> void HierarchicalGrid<T>::RenumberCells(size_t begin, size_t end)
{
    // Lookups only, and each entry written by the one range that holds its
    // cell: ranges may run at once.
    for (size_t i = begin; i < end; ++i)
    {
        const auto entry = cellIndices.find(cells[i].index);
        QUOR_ASSERT(entry != cellIndices.end(), "every cell has its map entry");
        entry->second = static_cast<uint32_t>(i);
    }
}

} // namespace Quor
