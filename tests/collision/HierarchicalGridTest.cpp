// The sparse multi-level grid: level and cell arithmetic, making and finding
// cells, compaction, and bounds queries against a brute-force reference.
#include "collision/HierarchicalGrid.h"

#include "GridTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

void StartCountingAllocations();
long StopCountingAllocations();

namespace Quor
{
namespace
{
using GridTest::Box;
using GridTest::ExpectedCells;
using GridTest::ExpectInvariants;
using GridTest::QueryVisits;
using IntGrid = HierarchicalGrid<int>;

// ---------------------------------------------------------------------------
// Levels

TEST(HierarchicalGridLevels, GridLevelForSizeIsTheCeilingOfTheSinglePrecisionLogarithm)
{
    struct Case
    {
        float size, minSize;
        int level;
    };
    const Case cases[] = {
        {1.0f, 0.01f, 0},
        {0.5f, 0.01f, -1},
        {0.3f, 0.01f, -1},
        {1.5f, 0.01f, 1},
        {2.0f, 0.01f, 1},
        {3.0f, 0.01f, 2},
        {1000.0f, 0.01f, 10},
        {1024.0f, 0.01f, 10},
        {0.0f, 0.5f, -1},    // below the minimum: the minimum's level
        {0.001f, 0.01f, -6}, // log2 0.01 = -6.64
        {-4.0f, 0.01f, -6},  // negative sizes take the minimum too
        {0.99f, 0.01f, 0},   // ceil of -0.0145
        // Just above a power of two, ln(x) * 1.442695 in floats lands on the
        // other side of the integer from an exact log2 (or a double log).
        {0x1.000002p+3f, 0.01f, 3},   // exact: 4
        {0x1.000002p+13f, 0.01f, 14}, // exact: 13
        {0x1.000002p+15f, 0.01f, 16}, // exact: 15
    };
    for (const Case& c : cases)
        EXPECT_EQ(IntGrid::GridLevelForSize(c.size, c.minSize), c.level) << "size " << c.size;
}

TEST(HierarchicalGridLevels, CellSizeOfLevelIsTwoToTheLevel)
{
    const std::pair<int, float> cases[] = {{-7, 0.0078125f}, {-1, 0.5f}, {0, 1.0f}, {1, 2.0f}, {10, 1024.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(IntGrid::CellSizeOfLevel(c.first), c.second) << "level " << c.first;
}

// ---------------------------------------------------------------------------
// Cells of a box

TEST(HierarchicalGridCells, CellIndicesForBoundsAtLevelCases)
{
    struct Case
    {
        const char* what;
        Bounds bounds;
        int level, maxPerAxis;
        bool planar;
        std::vector<CellIndex> cells;
    };
    const Case cases[] = {
        {"-0.1 at level 0 is cell -1 (floor, not truncation)",
         Box(-0.1f, -0.1f, 0.1f, -0.1f, -0.1f, 0.1f),
         0,
         10,
         false,
         {{-1, -1, 0, 0}}},
        {"x outermost, z innermost",
         Box(0.5f, 0.0f, -0.5f, 1.5f, 0.0f, 0.49f),
         0,
         10,
         false,
         {{0, 0, -1, 0}, {0, 0, 0, 0}, {1, 0, -1, 0}, {1, 0, 0, 0}}},
        {"a corner on a cell edge belongs to the cell above it",
         Box(0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f),
         0,
         10,
         false,
         {{0, 0, 0, 0}, {1, 0, 0, 0}}},
        {"cells of level -1 are half a unit",
         Box(0.25f, -0.25f, 0.0f, 0.75f, -0.25f, 0.0f),
         -1,
         10,
         false,
         {{0, -1, 0, -1}, {1, -1, 0, -1}}},
        {"cells of level 2 are four units",
         Box(-5.0f, 3.9f, 8.0f, -3.0f, 4.0f, 8.0f),
         2,
         10,
         false,
         {{-2, 0, 2, 2}, {-2, 1, 2, 2}, {-1, 0, 2, 2}, {-1, 1, 2, 2}}},
        {"at most maxPerAxis per axis, from the low corner",
         Box(-3.5f, 0.0f, 0.0f, 7.0f, 0.0f, 0.0f),
         0,
         2,
         false,
         {{-4, 0, 0, 0}, {-3, 0, 0, 0}}},
        {"one cell per axis", Box(0.0f, 0.0f, 0.0f, 9.0f, 9.0f, 9.0f), 1, 1, false, {{0, 0, 0, 1}}},
        {"an inverted box is the cell of its low corner",
         Box(2.5f, 2.5f, 2.5f, -2.5f, -2.5f, -2.5f),
         0,
         10,
         false,
         {{2, 2, 2, 0}}},
        {"planar: no z loop, z is 0",
         Box(0.5f, 0.5f, 7.0f, 1.5f, 1.5f, 9.0f),
         0,
         10,
         true,
         {{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}}},
    };
    for (const Case& c : cases)
    {
        // Filled beforehand: the call clears it.
        std::vector<CellIndex> out(5, CellIndex{9, 9, 9, 9});
        if (c.planar)
            IntGrid::CellIndicesForBoundsAtLevel<true>(out, c.bounds, c.level, c.maxPerAxis);
        else
            IntGrid::CellIndicesForBoundsAtLevel<false>(out, c.bounds, c.level, c.maxPerAxis);
        EXPECT_EQ(out, c.cells) << c.what;
    }
}

TEST(HierarchicalGridCells, CellIndicesMatchTheGeometricReferenceOnRandomBoxes)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> coordinate(-40.0f, 40.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> levels(-4, 4), caps(1, 10);
    std::vector<CellIndex> out;
    for (int i = 0; i < 2000; ++i)
    {
        const int level = levels(rng);
        const int cap = caps(rng);
        const float s = std::ldexp(1.0f, level);
        const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
        // Sizes from zero to about 14 cells, so that the cap matters about half the time;
        // every eighth box starts exactly on a cell boundary.
        Vector4 size(unit(rng), unit(rng), unit(rng), 0.0f);
        size *= (i % 5 == 0 ? 0.0f : 14.0f * s);
        Bounds b(lo, lo + size);
        if (i % 8 == 0)
            b.min.x() = std::floor(b.min.x() / s) * s;
        const bool planar = i % 3 == 0;
        if (planar)
            IntGrid::CellIndicesForBoundsAtLevel<true>(out, b, level, cap);
        else
            IntGrid::CellIndicesForBoundsAtLevel<false>(out, b, level, cap);
        ASSERT_EQ(out, ExpectedCells(b, level, cap, planar)) << "box " << i;
    }
}

TEST(HierarchicalGridCells, CoordinatesBeyondTheIntRangeSaturate)
{
    std::vector<CellIndex> out;
    // A collider never given bounds has the empty box: corners at +-FLT_MAX, inverted.
    IntGrid::CellIndicesForBoundsAtLevel<false>(out, Bounds(), -1, 10);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 2147483520);

    const float inf = std::numeric_limits<float>::infinity();
    IntGrid::CellIndicesForBoundsAtLevel<true>(out, Box(-inf, 0.0f, 0.0f, inf, 0.0f, 0.0f), 0, 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].x, INT_MIN);
    EXPECT_EQ(out[2].x, INT_MIN + 2);
}

TEST(HierarchicalGridCells, GetCellBoundsCoversTheCellAndKeepsTheFourthLanes)
{
    struct Case
    {
        CellIndex index;
        Vector4 min, max;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 0, 7}, {1, 1, 1, -7}},
        {{-3, 2, 0, -1}, {-1.5f, 1, 0, 7}, {-1, 1.5f, 0.5f, -7}},
        {{1, -1, 5, 3}, {8, -8, 40, 7}, {16, 0, 48, -7}},
    };
    for (const Case& c : cases)
    {
        Bounds out(Vector4(0, 0, 0, 7), Vector4(0, 0, 0, -7));
        IntGrid::GetCellBounds(out, c.index);
        EXPECT_EQ(out.min, c.min) << c.index;
        EXPECT_EQ(out.max, c.max) << c.index;
    }
}

// ---------------------------------------------------------------------------
// Making, finding and compacting cells

TEST(HierarchicalGridStore, GetCellMakesEachCellOnceAndFindCellNeverMakesOne)
{
    IntGrid grid;
    EXPECT_EQ(grid.minCellSize, 0.01f);
    const CellIndex a{1, 2, 3, 0}, sameXyzOtherLevel{1, 2, 3, 1}, b{-1, 0, 0, 0};

    EXPECT_EQ(grid.FindCell(a), nullptr);
    EXPECT_TRUE(grid.cells.empty());

    IntGrid::Cell& made = grid.GetCell(a);
    EXPECT_EQ(made.index, a);
    EXPECT_TRUE(made.items.empty());
    EXPECT_GE(made.items.capacity(), 20u);
    made.items.push_back(5);

    grid.GetCell(sameXyzOtherLevel);
    grid.GetCell(b);
    EXPECT_EQ(grid.GetCell(a).items, std::vector<int>{5}); // found again, not made anew
    ASSERT_EQ(grid.cells.size(), 3u);
    EXPECT_EQ(grid.cells[1].index, sameXyzOtherLevel);
    EXPECT_EQ(grid.levelPopulation, (std::map<int, uint32_t>{{0, 2}, {1, 1}}));
    ExpectInvariants(grid, false);

    const IntGrid& view = grid;
    ASSERT_NE(view.FindCell(a), nullptr);
    EXPECT_EQ(view.FindCell(a), &grid.cells[0]);
    EXPECT_EQ(view.FindCell(CellIndex{1, 2, 3, 2}), nullptr);
    EXPECT_EQ(grid.cells.size(), 3u);
}

TEST(HierarchicalGridStore, EraseRemovesEveryCopyAndKeepsTheRestInOrder)
{
    IntGrid::Cell cell;
    cell.items = {4, 1, 4, 2, 4, 3};
    cell.Erase(4);
    EXPECT_EQ(cell.items, (std::vector<int>{1, 2, 3}));
    cell.Erase(9);
    EXPECT_EQ(cell.items, (std::vector<int>{1, 2, 3}));
}

TEST(HierarchicalGridStore, RemoveEmptyCellsKeepsTheInvariantsAndTheOrderOfTheRest)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> coordinate(-6, 6), level(-2, 3), percent(0, 99);
    for (int round = 0; round < 20; ++round)
    {
        IntGrid grid;
        for (int i = 0; i < 300; ++i)
            grid.GetCell(CellIndex{coordinate(rng), coordinate(rng), coordinate(rng), level(rng)})
                .items.push_back(i);
        // Empty a share that grows with the round, up to every cell of some levels.
        const int emptyShare = round * 5;
        const int wipedLevel = level(rng);
        for (IntGrid::Cell& cell : grid.cells)
        {
            if (percent(rng) < emptyShare || cell.index.level == wipedLevel)
                cell.items.clear();
        }
        std::vector<CellIndex> expectedOrder;
        for (const IntGrid::Cell& cell : grid.cells)
        {
            if (!cell.items.empty())
                expectedOrder.push_back(cell.index);
        }

        grid.RemoveEmptyCells();
        ExpectInvariants(grid, true);
        std::vector<CellIndex> order;
        for (const IntGrid::Cell& cell : grid.cells)
            order.push_back(cell.index);
        EXPECT_EQ(order, expectedOrder) << "round " << round;
        EXPECT_EQ(grid.levelPopulation.count(wipedLevel), 0u);

        // The renumbered map still leads every lookup to the right cell.
        for (const CellIndex& index : expectedOrder)
        {
            const IntGrid::Cell* cell = grid.FindCell(index);
            ASSERT_NE(cell, nullptr);
            EXPECT_EQ(cell->index, index);
        }
    }
}

// Cells made and dropped round after round in one grid: the dropped cells'
// lists and map entries are reused, so a new cell starts empty, every lookup
// still leads to its own cell, and a grid that cycles through the same number
// of cells allocates nothing once it has done so.
TEST(HierarchicalGridStore, CellsMadeAfterDroppedOnesStartEmptyAndAllocateNothing)
{
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> coordinate(-8, 8), level(-1, 1);
    IntGrid grid;
    // The checks allocate; the counted rounds make them only at the end.
    const auto cycle = [&](int round, bool check)
    {
        // 200 cells made (some already there), each given the round's items,
        // then every other cell emptied and dropped.
        for (int i = 0; i < 200; ++i)
        {
            IntGrid::Cell& cell =
                grid.GetCell(CellIndex{coordinate(rng), coordinate(rng), coordinate(rng), level(rng)});
            for (int item : cell.items)
                EXPECT_EQ(item / 1000, round) << "a cell holds an item of an earlier round";
            cell.items.push_back(round * 1000 + i);
        }
        for (size_t k = 0; k < grid.cells.size(); ++k)
            if (k % 2 == 0 || grid.cells[k].items.front() / 1000 != round)
                grid.cells[k].items.clear();
        grid.RemoveEmptyCells();
        if (check)
            ExpectInvariants(grid, true);
        for (const IntGrid::Cell& cell : grid.cells)
        {
            const IntGrid::Cell* found = grid.FindCell(cell.index);
            ASSERT_EQ(found, &cell);
        }
        // The survivors are emptied for the next round: they are dropped then.
        for (IntGrid::Cell& cell : grid.cells)
            cell.items.clear();
        grid.RemoveEmptyCells();
        EXPECT_TRUE(grid.cells.empty());
        EXPECT_TRUE(grid.cellIndices.empty());
    };
    for (int round = 0; round < 20; ++round)
        cycle(round, true);
    StartCountingAllocations();
    for (int round = 20; round < 40; ++round)
        cycle(round, false);
    EXPECT_EQ(StopCountingAllocations(), 0);
    cycle(40, true);
}

// ---------------------------------------------------------------------------
// Bounds queries

// Items filed at random levels under random boxes, with the cells each was
// filed in, so that the reference can decide from those cells alone.
struct FiledItems
{
    IntGrid grid;
    std::vector<std::vector<CellIndex>> cellsOf;

    void File(int item, const Bounds& b, int level, bool planar)
    {
        std::vector<CellIndex> cells;
        if (planar)
            IntGrid::CellIndicesForBoundsAtLevel<true>(cells, b, level, 10);
        else
            IntGrid::CellIndicesForBoundsAtLevel<false>(cells, b, level, 10);
        for (const CellIndex& c : cells)
            grid.GetCell(c).items.push_back(item);
        if (cellsOf.size() <= size_t(item))
            cellsOf.resize(size_t(item) + 1);
        cellsOf[size_t(item)] = cells;
    }

    // `count` cubes of edge 0.7, their lower corners drawn from `coordinate`,
    // filed in 3D at levels -1 to 2 in turn.
    void FileScatteredCubes(int count, std::mt19937& rng, std::uniform_real_distribution<float>& coordinate)
    {
        for (int item = 0; item < count; ++item)
        {
            const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            File(item, Bounds(lo, lo + Vector4::Constant(0.7f)), item % 4 - 1, false);
        }
    }

    // Per filed level, ascending: the items with a visited cell at that level.
    std::vector<std::vector<int>> Expected(const Bounds& q, bool planar) const
    {
        std::map<int, std::set<int>> byLevel;
        for (size_t item = 0; item < cellsOf.size(); ++item)
        {
            for (const CellIndex& c : cellsOf[item])
            {
                byLevel[c.level]; // every populated level is reported
                if (QueryVisits(c, q, planar))
                    byLevel[c.level].insert(int(item));
            }
        }
        std::vector<std::vector<int>> out;
        for (const auto& level : byLevel)
            out.emplace_back(level.second.begin(), level.second.end());
        return out;
    }

    std::vector<std::vector<int>> Query(const Bounds& q, bool planar) const
    {
        std::vector<std::vector<int>> out;
        std::vector<CellIndex> scratch;
        std::vector<int> results;
        grid.BoundsQuery(
            [&](const std::vector<int>& items, bool planarFlag)
            {
                EXPECT_EQ(planarFlag, planar);
                out.push_back(items);
            },
            scratch, results, q, planar);
        return out;
    }
};

TEST(HierarchicalGridQuery, MatchesTheBruteForceReferenceOnRandomItems)
{
    for (const bool planar : {false, true})
    {
        std::mt19937 rng(planar ? 31 : 29);
        std::uniform_real_distribution<float> coordinate(-20.0f, 20.0f), unit(0.0f, 1.0f);
        std::uniform_int_distribution<int> levels(-3, 4);
        FiledItems filed;
        for (int item = 0; item < 400; ++item)
        {
            const int level = levels(rng);
            const float s = std::ldexp(1.0f, level);
            const Vector4 lo(coordinate(rng), coordinate(rng), planar ? 0.0f : coordinate(rng), 0.0f);
            const Vector4 size = item % 7 == 0 ? Vector4(Vector4::Zero())
                                               : Vector4(Vector4(unit(rng), unit(rng), unit(rng), 0) * 3 * s);
            filed.File(item, Bounds(lo, lo + size), level, planar);
        }
        // A few items twice in the same cells, which the query must report once.
        for (int item = 0; item < 400; item += 37)
        {
            for (const CellIndex& c : filed.cellsOf[size_t(item)])
                filed.grid.GetCell(c).items.push_back(item);
        }

        const size_t cellCount = filed.grid.cells.size();
        int nonEmpty = 0;
        for (int i = 0; i < 500; ++i)
        {
            const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            const Vector4 size = Vector4(unit(rng), unit(rng), unit(rng), 0.0f) * (i % 2 ? 4.0f : 40.0f);
            const Bounds q(lo, lo + size);
            const auto found = filed.Query(q, planar);
            ASSERT_EQ(found, filed.Expected(q, planar)) << "query " << i << (planar ? " (planar)" : "");
            for (const auto& level : found)
                nonEmpty += !level.empty();
        }
        EXPECT_EQ(filed.grid.cells.size(), cellCount) << "a query made cells";
        EXPECT_GT(nonEmpty, 500) << "the queries should find something on many levels";
    }
}

// The query through a cache of the last box's cells answers as the plain one
// does, box after box: along a walk of small neighbouring boxes (which mostly
// cover the cells of the box before, as the cells of a particle grid do),
// with jumps, on both kinds of query, and after the grid changes and the
// cache is told to forget.
TEST(HierarchicalGridQuery, TheCachedItemQueryAnswersAsThePlainOne)
{
    for (const bool planar : {false, true})
    {
        SCOPED_TRACE(planar ? "planar" : "spatial");
        std::mt19937 rng(planar ? 41 : 43);
        std::uniform_real_distribution<float> coordinate(-8.0f, 8.0f), unit(0.0f, 1.0f);
        std::uniform_int_distribution<int> levels(-1, 3);
        FiledItems filed;
        for (int item = 0; item < 300; ++item)
        {
            const int level = levels(rng);
            const Vector4 lo(coordinate(rng), coordinate(rng), planar ? 0.0f : coordinate(rng), 0.0f);
            const Vector4 size = Vector4(unit(rng), unit(rng), unit(rng), 0) * std::ldexp(2.0f, level);
            filed.File(item, Bounds(lo, lo + size), level, planar);
        }
        // Each level's items, by value.
        const auto into = [planar](std::vector<std::vector<int>>& out)
        {
            return [&out, planar](const std::vector<const int*>& items, bool flag)
            {
                EXPECT_EQ(flag, planar);
                out.emplace_back();
                for (const int* item : items)
                    out.back().push_back(*item);
            };
        };
        const auto plain = [&](const Bounds& q)
        {
            std::vector<CellIndex> scratch;
            std::vector<const int*> results;
            std::vector<std::vector<int>> out;
            filed.grid.BoundsQueryItems(into(out), scratch, results, q, planar);
            return out;
        };
        IntGrid::ItemQueryCache cache;
        const auto cached = [&](const Bounds& q)
        {
            std::vector<std::vector<int>> out;
            filed.grid.BoundsQueryItems(into(out), cache, q, planar);
            return out;
        };
        Bounds last;
        const auto walk = [&](int steps)
        {
            Vector4 at(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            for (int i = 0; i < steps; ++i)
            {
                // Steps of a tenth of a unit, a jump now and then.
                at += i % 50 == 49 ? Vector4(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f)
                                   : Vector4(0.1f * unit(rng), 0.05f * unit(rng), 0.02f * unit(rng), 0.0f);
                last = Bounds(at, at + Vector4(0.2f, 0.2f, 0.2f, 0.0f) * (1.0f + unit(rng)));
                ASSERT_EQ(cached(last), plain(last)) << "step " << i;
            }
        };
        walk(400);
        // A change to the grid: an item joins the cell of the last box's low
        // corner on every level, and a level is added.
        std::vector<int> populated;
        for (const auto& level : filed.grid.levelPopulation)
            populated.push_back(level.first);
        for (const int level : populated)
        {
            const float inverseSize = 1.0f / IntGrid::CellSizeOfLevel(level);
            const CellIndex corner{FloorToCell(last.min.x() * inverseSize),
                                   FloorToCell(last.min.y() * inverseSize),
                                   planar ? 0 : FloorToCell(last.min.z() * inverseSize), level};
            filed.grid.GetCell(corner).items.push_back(1000 + level);
        }
        filed.grid.GetCell(CellIndex{0, 0, 0, 5}).items.push_back(2000);
        cache.Forget();
        // The box the cache holds first: it must be looked up again.
        EXPECT_EQ(cached(last), plain(last));
        walk(400);
    }
}

TEST(HierarchicalGridQuery, ALargeBoxSeesOnlyTheFirstTwoCellsPerAxisOfEachLevel)
{
    // One item per cell of a 4 x 4 x 4 block at level 0 (item = 100 x + 10 y + z)
    // and a block of 4 x 4 at level 1 on z = 0 (item = 1000 + 10 x + y).
    IntGrid grid;
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y)
        {
            for (int z = 0; z < 4; ++z)
                grid.GetCell(CellIndex{x, y, z, 0}).items.push_back(100 * x + 10 * y + z);
            grid.GetCell(CellIndex{x, y, 0, 1}).items.push_back(1000 + 10 * x + y);
        }
    const Bounds q = Box(0.5f, 0.5f, 0.5f, 7.5f, 7.5f, 7.5f);
    std::vector<CellIndex> scratch;
    std::vector<int> results;
    std::vector<std::vector<int>> spatial, planar;
    grid.BoundsQuery([&](const std::vector<int>& items, bool) { spatial.push_back(items); }, scratch, results,
                     q, false);
    grid.BoundsQuery([&](const std::vector<int>& items, bool) { planar.push_back(items); }, scratch, results,
                     q, true);

    const std::vector<std::vector<int>> expectedSpatial = {{0, 1, 10, 11, 100, 101, 110, 111},
                                                           {1000, 1001, 1010, 1011}};
    const std::vector<std::vector<int>> expectedPlanar = {{0, 10, 100, 110}, {1000, 1001, 1010, 1011}};
    EXPECT_EQ(spatial, expectedSpatial);
    EXPECT_EQ(planar, expectedPlanar);
}

TEST(HierarchicalGridQuery, EveryPopulatedLevelIsReportedInAscendingOrderEvenWhenNothingIsFound)
{
    IntGrid grid;
    grid.GetCell(CellIndex{0, 0, 0, 3}).items.push_back(3);
    grid.GetCell(CellIndex{0, 0, 0, -2}).items.push_back(-2);
    grid.GetCell(CellIndex{50, 0, 0, 0}).items.push_back(0); // far from the query
    grid.GetCell(CellIndex{0, 0, 0, 1});                     // an empty cell still makes its level populated
    std::vector<CellIndex> scratch;
    std::vector<int> results;
    std::vector<std::vector<int>> found;
    grid.BoundsQuery([&](const std::vector<int>& items, bool) { found.push_back(items); }, scratch, results,
                     Box(0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f), false);
    EXPECT_EQ(found, (std::vector<std::vector<int>>{{-2}, {}, {}, {3}}));

    // Once the level-0 cell is emptied and dropped, level 0 is no longer visited.
    grid.GetCell(CellIndex{50, 0, 0, 0}).Erase(0);
    grid.RemoveEmptyCells();
    found.clear();
    grid.BoundsQuery([&](const std::vector<int>& items, bool) { found.push_back(items); }, scratch, results,
                     Box(0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f), false);
    EXPECT_EQ(found, (std::vector<std::vector<int>>{{-2}, {3}}));

    IntGrid empty;
    int calls = 0;
    empty.BoundsQuery([&](const std::vector<int>&, bool) { ++calls; }, scratch, results,
                      Box(0, 0, 0, 1, 1, 1), false);
    EXPECT_EQ(calls, 0);
}

TEST(HierarchicalGridQuery, SharedPointersComeSortedByAddressWithoutRepeats)
{
    HierarchicalGrid<std::shared_ptr<int>> grid;
    std::vector<std::shared_ptr<int>> objects;
    for (int i = 0; i < 12; ++i)
        objects.push_back(std::make_shared<int>(i));
    // Every object in two neighbouring cells, in an order unrelated to their addresses.
    std::mt19937 rng(3);
    for (const CellIndex& c : {CellIndex{0, 0, 0, 0}, CellIndex{1, 0, 0, 0}})
    {
        std::vector<std::shared_ptr<int>> shuffled = objects;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        grid.GetCell(c).items = shuffled;
    }
    std::vector<CellIndex> scratch;
    std::vector<std::shared_ptr<int>> results;
    std::vector<const int*> found;
    grid.BoundsQuery(
        [&](const std::vector<std::shared_ptr<int>>& items, bool)
        {
            for (const auto& item : items)
                found.push_back(item.get());
        },
        scratch, results, Box(0.5f, 0.5f, 0.5f, 1.5f, 0.5f, 0.5f), false);
    std::vector<const int*> expected;
    for (const auto& object : objects)
        expected.push_back(object.get());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST(HierarchicalGridQuery, AQueryAllocatesNothingOnceTheCallersBuffersHaveGrown)
{
    FiledItems filed;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    filed.FileScatteredCubes(500, rng, coordinate);
    std::vector<Bounds, Eigen::aligned_allocator<Bounds>> queries;
    for (int i = 0; i < 200; ++i)
    {
        const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
        queries.emplace_back(lo, lo + Vector4::Constant(1.5f));
    }
    std::vector<CellIndex> scratch;
    std::vector<int> results;
    size_t total = 0;
    const auto count = [&total](const std::vector<int>& items, bool) { total += items.size(); };
    for (const Bounds& q : queries) // grows the buffers
        filed.grid.BoundsQuery(count, scratch, results, q, false);
    const size_t firstPass = total;
    ASSERT_GT(firstPass, 0u);

    StartCountingAllocations();
    for (const Bounds& q : queries)
        filed.grid.BoundsQuery(count, scratch, results, q, false);
    for (const Bounds& q : queries)
        filed.grid.BoundsQuery(count, scratch, results, q, true);
    const long allocations = StopCountingAllocations();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(total, 2 * firstPass);
}
// The query that hands out pointers to the cells' items finds what the
// copying query finds, in the same order, pointing at the filed items
// themselves; and it too allocates nothing once its buffers have grown.
TEST(HierarchicalGridQuery, PointersToTheItemsMatchTheCopiesAndAllocateNothing)
{
    FiledItems filed;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> coordinate(-10.0f, 10.0f);
    filed.FileScatteredCubes(500, rng, coordinate);
    std::vector<CellIndex> scratch;
    std::vector<int> copies;
    std::vector<const int*> pointers;
    std::vector<std::vector<int>> byCopy, byPointer;
    const auto queryAll = [&](bool planar, bool record)
    {
        std::mt19937 queries(5);
        for (int i = 0; i < 200; ++i)
        {
            const Vector4 lo(coordinate(queries), coordinate(queries), coordinate(queries), 0.0f);
            const Bounds q(lo, lo + Vector4::Constant(1.5f));
            if (record)
                filed.grid.BoundsQuery([&](const std::vector<int>& items, bool) { byCopy.push_back(items); },
                                       scratch, copies, q, planar);
            filed.grid.BoundsQueryItems(
                [&](const std::vector<const int*>& items, bool)
                {
                    if (!record)
                        return;
                    std::vector<int> values;
                    for (const int* item : items)
                    {
                        // A pointer into one of the grid's cells.
                        bool filedItem = false;
                        for (const auto& cell : filed.grid.cells)
                            filedItem |=
                                item >= cell.items.data() && item < cell.items.data() + cell.items.size();
                        EXPECT_TRUE(filedItem);
                        values.push_back(*item);
                    }
                    byPointer.push_back(values);
                },
                scratch, pointers, q, planar);
        }
    };
    for (bool planar : {false, true})
        queryAll(planar, true);
    ASSERT_FALSE(byCopy.empty());
    size_t found = 0;
    for (const auto& level : byCopy)
        found += level.size();
    EXPECT_GT(found, 100u);
    EXPECT_EQ(byPointer, byCopy);

    StartCountingAllocations();
    queryAll(false, false);
    queryAll(true, false);
    EXPECT_EQ(StopCountingAllocations(), 0);
}
} // namespace
} // namespace Quor
