// The collider broadphase: the box and level a collider is filed under, its
// removal, queries against a brute-force reference built from the filed
// cells, concurrent queries under the shared lock, and the process-wide
// instance's lifetime.
#include "collision/ColliderGrid.h"

#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"

#include "GridTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace Quor
{
namespace
{
using GridTest::Box;
using GridTest::ExpectedCells;
using GridTest::ExpectInvariants;
using GridTest::QueryVisits;
using ColliderPtr = std::shared_ptr<Collider>;
using Found = std::vector<std::vector<const Collider*>>; // per reported level, the colliders in order

ColliderPtr MakeCollider(const Bounds& bounds, const Vector4* velocity = nullptr,
                         const float* stickDistance = nullptr)
{
    auto collider = std::make_shared<Collider>();
    collider->bounds = bounds;
    if (velocity)
    {
        collider->rigidbody = std::make_shared<Rigidbody>();
        collider->rigidbody->velocity = *velocity;
    }
    if (stickDistance)
    {
        collider->material = std::make_shared<CollisionMaterial>();
        collider->material->stickDistance = *stickDistance;
    }
    return collider;
}

Found Query(const ColliderGrid& grid, const Bounds& q, bool planar, std::vector<CellIndex>& scratch,
            std::vector<ColliderPtr>& results)
{
    Found found;
    grid.BoundsQuery(
        [&found](const std::vector<ColliderPtr>& items, bool)
        {
            found.emplace_back();
            for (const ColliderPtr& item : items)
                found.back().push_back(item.get());
        },
        scratch, results, q, planar);
    return found;
}

Found Query(const ColliderGrid& grid, const Bounds& q, bool planar)
{
    std::vector<CellIndex> scratch;
    std::vector<ColliderPtr> results;
    return Query(grid, q, planar, scratch, results);
}

// What a query must report, from the cells each collider says it is filed in:
// per level that any of them uses, ascending, the colliders with a visited
// cell, by address.
Found Expected(const std::vector<ColliderPtr>& colliders, const Bounds& q, bool planar)
{
    std::map<int, std::set<const Collider*>> byLevel;
    for (const ColliderPtr& collider : colliders)
    {
        for (const CellIndex& c : collider->cells)
        {
            byLevel[c.level];
            if (QueryVisits(c, q, planar))
                byLevel[c.level].insert(collider.get());
        }
    }
    Found out;
    for (const auto& level : byLevel)
        out.emplace_back(level.second.begin(), level.second.end());
    return out;
}

// The level a box of extent e is filed at: the smallest whose cells are at
// least a third (0.33) of its summed extent, and never below half a unit.
int ExpectedLevel(const Vector4& e)
{
    const float wanted = std::max((e.x() + e.y() + e.z()) * 0.33f, 0.5f);
    int level = -1;
    while (std::ldexp(1.0f, level) < wanted)
        ++level;
    return level;
}

// Every cell the collider is filed in holds it, and its cells are exactly the
// ones its grid box touches at its level, at most 10 per axis.
void ExpectFiledUnderItsGridBounds(const ColliderGrid& grid, const ColliderPtr& collider)
{
    ASSERT_FALSE(collider->cells.empty());
    const int level = collider->cells.front().level;
    EXPECT_EQ(level, ExpectedLevel(collider->gridBounds.max - collider->gridBounds.min));
    EXPECT_EQ(collider->cells, ExpectedCells(collider->gridBounds, level, 10, false));
    for (const CellIndex& c : collider->cells)
    {
        const ColliderGrid::Cell* cell = grid.FindCell(c);
        ASSERT_NE(cell, nullptr) << c;
        EXPECT_EQ(std::count(cell->items.begin(), cell->items.end(), collider), 1) << c;
    }
}

// ---------------------------------------------------------------------------
// Filing one collider

TEST(ColliderGridAdd, TheFiledBoxIsSweptPaddedAndClampedCases)
{
    struct Case
    {
        const char* what;
        Bounds bounds;
        bool hasBody;
        Vector4 velocity;
        bool hasMaterial;
        float stickDistance;
        float dt;
        Bounds gridBounds;
        int level;
        size_t cellCount;
    };
    const Vector4 none = Vector4::Zero();
    const Case cases[] = {
        {"no rigidbody, no material: the collider's own box", Box(1, 0, -1, 2, 0.5f, 0), false, none, false,
         0, 0.02f, Box(1, 0, -1, 2, 0.5f, 0), 0, 2 * 1 * 2},
        {"a zero-sized box: level -1, one cell", Box(0.3f, -0.2f, 5, 0.3f, -0.2f, 5), false, none, false, 0,
         0.02f, Box(0.3f, -0.2f, 5, 0.3f, -0.2f, 5), -1, 1},
        {"moving at (10, 0, 0) for 0.02: 0.2 further in x", Box(0, 0, 0, 1, 1, 1), true, Vector4(10, 0, 0, 0),
         false, 0, 0.02f, Box(0, 0, 0, 1.2f, 1, 1), 1, 1},
        {"moving backwards: the low side grows", Box(0, 0, 0, 1, 1, 1), true, Vector4(0, -10, 0, 0), false, 0,
         0.02f, Box(0, -0.2f, 0, 1, 1, 1), 1, 1 * 2 * 1},
        {"a thin box sweeps at most four times its width, about the swept centre", Box(0, 0, 0, 0.04f, 1, 1),
         true, Vector4(10, 0, 0, 0), false, 0, 0.02f, Box(0.04f, 0, 0, 0.2f, 1, 1), 0, 1 * 2 * 2},
        {"a zero-sized moving box collapses to the centre of its sweep", Box(1, 1, 1, 1, 1, 1), true,
         Vector4(10, 0, 0, 0), false, 0, 0.02f, Box(1.1f, 1, 1, 1.1f, 1, 1), -1, 1},
        {"the level takes 0.33 of the summed extent, not a third", Box(0, 0, 0, 1.01f, 1.01f, 1.01f), false,
         none, false, 0, 0.02f, Box(0, 0, 0, 1.01f, 1.01f, 1.01f), 0, 2 * 2 * 2},
        {"a rigidbody at rest changes nothing", Box(-2, -2, -2, -1, -1, -1), true, none, false, 0, 0.02f,
         Box(-2, -2, -2, -1, -1, -1), 0, 8},
        {"stick distance pads every side", Box(0, 0, 0, 1, 1, 1), false, none, true, 0.25f, 0.02f,
         Box(-0.25f, -0.25f, -0.25f, 1.25f, 1.25f, 1.25f), 1, 2 * 2 * 2},
        {"a large stick distance is clamped too", Box(0, 0, 0, 1, 1, 1), false, none, true, 5.0f, 0.02f,
         Box(-1.5f, -1.5f, -1.5f, 2.5f, 2.5f, 2.5f), 2, 2 * 2 * 2},
        {"sweep and pad together", Box(0, 0, 0, 1, 1, 1), true, Vector4(0, 0, 5, 0), true, 0.1f, 0.1f,
         Box(-0.1f, -0.1f, -0.1f, 1.1f, 1.1f, 1.6f), 1, 2 * 2 * 2},
    };
    for (const Case& c : cases)
    {
        ColliderGrid grid;
        const ColliderPtr collider = MakeCollider(c.bounds, c.hasBody ? &c.velocity : nullptr,
                                                  c.hasMaterial ? &c.stickDistance : nullptr);
        grid.AddCollider(collider, c.dt);
        SCOPED_TRACE(c.what);
        // Within rounding of the sweep and clamp arithmetic on numbers of order 1.
        const float error =
            std::max((collider->gridBounds.min - c.gridBounds.min).head<3>().cwiseAbs().maxCoeff(),
                     (collider->gridBounds.max - c.gridBounds.max).head<3>().cwiseAbs().maxCoeff());
        EXPECT_LE(error, 1e-6f) << "filed under " << collider->gridBounds.min.transpose() << " .. "
                                << collider->gridBounds.max.transpose();
        ASSERT_FALSE(collider->cells.empty());
        EXPECT_EQ(collider->cells.front().level, c.level);
        EXPECT_EQ(collider->cells.size(), c.cellCount);
        ExpectFiledUnderItsGridBounds(grid, collider);
        EXPECT_EQ(collider->bounds.min, c.bounds.min) << "the host's box is not touched";
        ExpectInvariants(grid, true);
    }
}

TEST(ColliderGridAdd, TheStickDistancePadsTheFourthLanesToo)
{
    // A box that has an extent in its fourth lane keeps the padding there.
    ColliderGrid grid;
    const float stick = 0.5f;
    const ColliderPtr collider =
        MakeCollider(Bounds(Vector4(0, 0, 0, 1.0f), Vector4(1, 1, 1, 2.0f)), nullptr, &stick);
    grid.AddCollider(collider, 0.02f);
    EXPECT_FLOAT_EQ(collider->gridBounds.min.w(), 0.5f);
    EXPECT_FLOAT_EQ(collider->gridBounds.max.w(), 2.5f);
}

TEST(ColliderGridAdd, ANullColliderChangesNothing)
{
    ColliderGrid grid;
    grid.AddCollider(nullptr, 0.02f);
    grid.RemoveCollider(nullptr);
    EXPECT_TRUE(grid.cells.empty());
    EXPECT_TRUE(grid.levelPopulation.empty());
}

TEST(ColliderGridAdd, AddingAgainWithoutRemovingLeavesTheOldCellsHoldingTheCollider)
{
    ColliderGrid grid;
    const ColliderPtr collider = MakeCollider(Box(0, 0, 0, 0.5f, 0.5f, 0.5f));
    grid.AddCollider(collider, 0.02f);
    const std::vector<CellIndex> before = collider->cells;
    collider->bounds = Box(10, 10, 10, 10.5f, 10.5f, 10.5f);
    grid.AddCollider(collider, 0.02f);
    ASSERT_NE(collider->cells, before);
    for (const CellIndex& c : before)
        EXPECT_EQ(grid.FindCell(c)->items.size(), 1u) << c;
    ExpectFiledUnderItsGridBounds(grid, collider);
    EXPECT_EQ(collider.use_count(), long(1 + before.size() + collider->cells.size()));
}

// ---------------------------------------------------------------------------
// Removing

TEST(ColliderGridRemove, RemovingLeavesEmptyCellsUntilTheyAreDroppedAndThenTheLevelIsNotVisited)
{
    ColliderGrid grid;
    const ColliderPtr small = MakeCollider(Box(0.1f, 0.1f, 0.1f, 0.2f, 0.2f, 0.2f)); // level -1
    const ColliderPtr large = MakeCollider(Box(0, 0, 0, 8, 8, 8));                   // level 3
    const ColliderPtr neighbour = MakeCollider(Box(0.1f, 0.1f, 0.1f, 0.3f, 0.3f, 0.3f));
    grid.AddCollider(small, 0.02f);
    grid.AddCollider(large, 0.02f);
    const Bounds q = Box(0, 0, 0, 0.4f, 0.4f, 0.4f);
    EXPECT_EQ(Query(grid, q, false), (Found{{small.get()}, {large.get()}}));

    const std::vector<CellIndex> smallCells = small->cells;
    grid.RemoveCollider(small);
    EXPECT_EQ(small->cells, smallCells) << "the collider keeps its list";
    EXPECT_EQ(small.use_count(), 1) << "no cell holds it any more";
    for (const CellIndex& c : smallCells)
    {
        ASSERT_NE(grid.FindCell(c), nullptr) << "emptied cells stay until they are dropped";
        EXPECT_TRUE(grid.FindCell(c)->items.empty());
    }
    EXPECT_EQ(Query(grid, q, false), (Found{{}, {large.get()}}));

    grid.RemoveEmptyCellsLocked();
    ExpectInvariants(grid, true);
    EXPECT_EQ(grid.levelPopulation.count(-1), 0u);
    EXPECT_EQ(Query(grid, q, false), (Found{{large.get()}}));

    // A collider sharing cells with another takes only itself out.
    grid.AddCollider(small, 0.02f);
    grid.AddCollider(neighbour, 0.02f);
    grid.RemoveCollider(small);
    grid.RemoveEmptyCellsLocked();
    EXPECT_EQ(Query(grid, q, false), (Found{{neighbour.get()}, {large.get()}}));
    ExpectFiledUnderItsGridBounds(grid, neighbour);
}

TEST(ColliderGridRemove, TheGridKeepsAFiledColliderAliveUntilItIsRemovedEvenThroughItsOwnReference)
{
    ColliderGrid grid;
    // Made apart from its control block, so that the collider's memory is
    // freed as soon as the last strong reference goes (and a sanitizer sees
    // any later use), not when the weak one does.
    ColliderPtr collider(new Collider);
    collider->bounds = Box(0, 0, 0, 1, 1, 1);
    const ColliderPtr twin = MakeCollider(collider->bounds); // filed after it in the same cells
    const std::weak_ptr<Collider> watch = collider;
    grid.AddCollider(collider, 0.02f);
    grid.AddCollider(twin, 0.02f);
    ASSERT_GT(twin->cells.size(), 1u);
    collider.reset();
    EXPECT_FALSE(watch.expired()) << "the cells hold it";

    // Removed through one of the cells' own references: erasing it from the
    // first cell moves the twin into that very slot, so a removal that kept
    // using the caller's reference would take the twin out of the other cells.
    grid.RemoveCollider(grid.GetCell(twin->cells.front()).items.front());
    EXPECT_TRUE(watch.expired());
    for (const CellIndex& c : twin->cells)
    {
        const ColliderGrid::Cell* cell = grid.FindCell(c);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->items, std::vector<ColliderPtr>{twin}) << c;
    }
}

// ---------------------------------------------------------------------------
// Random scenes against the reference

struct RandomScene
{
    std::vector<ColliderPtr> colliders;

    explicit RandomScene(unsigned seed, int count)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f), unit(0.0f, 1.0f);
        std::uniform_int_distribution<int> kind(0, 9);
        for (int i = 0; i < count; ++i)
        {
            const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            // Sizes spread over four orders of magnitude, one in ten zero.
            const float scale = std::pow(10.0f, unit(rng) * 4.0f - 2.0f);
            const Vector4 size = kind(rng) == 0
                                     ? Vector4(Vector4::Zero())
                                     : Vector4(Vector4(unit(rng), unit(rng), unit(rng), 0) * scale);
            const int k = kind(rng);
            const Vector4 velocity =
                (Vector4(unit(rng), unit(rng), unit(rng), 0.0f) - Vector4::Constant(0.5f)) * 40.0f;
            const float stick = unit(rng) * 0.3f;
            colliders.push_back(MakeCollider(Bounds(lo, lo + size), k < 3 ? &velocity : nullptr,
                                             k % 2 == 0 ? &stick : nullptr));
        }
    }

    static std::vector<Bounds, Eigen::aligned_allocator<Bounds>> Queries(unsigned seed, int count)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> coordinate(-32.0f, 32.0f), unit(0.0f, 1.0f);
        std::vector<Bounds, Eigen::aligned_allocator<Bounds>> out;
        for (int i = 0; i < count; ++i)
        {
            const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            const float scale = std::pow(10.0f, unit(rng) * 3.0f - 2.0f);
            out.emplace_back(lo, lo + Vector4(unit(rng), unit(rng), unit(rng), 0.0f) * scale);
        }
        return out;
    }
};

// The box a collider is filed under lies within its padded sweep, is centred
// on it, and is at most four times the collider's extent on each axis.
void ExpectGridBoundsWithinItsSweep(const Collider& c, float dt)
{
    Bounds sweep = c.bounds;
    if (c.rigidbody)
    {
        sweep.Encapsulate(c.bounds.min + c.rigidbody->velocity * dt);
        sweep.Encapsulate(c.bounds.max + c.rigidbody->velocity * dt);
    }
    const float pad = c.material ? c.material->stickDistance : 0.0f;
    const Vector4 extent = c.bounds.max - c.bounds.min;
    for (int axis = 0; axis < 3; ++axis)
    {
        const float tolerance = 1e-5f * (1.0f + std::abs(sweep.min[axis]) + std::abs(sweep.max[axis]) + pad);
        EXPECT_GE(c.gridBounds.min[axis], sweep.min[axis] - pad - tolerance);
        EXPECT_LE(c.gridBounds.max[axis], sweep.max[axis] + pad + tolerance);
        EXPECT_NEAR(c.gridBounds.min[axis] + c.gridBounds.max[axis], sweep.min[axis] + sweep.max[axis],
                    tolerance);
        const float filed = c.gridBounds.max[axis] - c.gridBounds.min[axis];
        EXPECT_LE(filed, 4.0f * extent[axis] + tolerance);
        EXPECT_NEAR(filed, std::min(4.0f * extent[axis], sweep.max[axis] - sweep.min[axis] + 2 * pad),
                    tolerance);
    }
}

TEST(ColliderGridScene, RandomCollidersAreFoundExactlyAsTheirFiledCellsSay)
{
    ColliderGrid grid;
    RandomScene scene(41, 600);
    for (const ColliderPtr& collider : scene.colliders)
        grid.AddCollider(collider, 0.02f);
    for (const ColliderPtr& collider : scene.colliders)
    {
        ExpectGridBoundsWithinItsSweep(*collider, 0.02f);
        ExpectFiledUnderItsGridBounds(grid, collider);
    }
    ExpectInvariants(grid, true);
    EXPECT_GE(grid.levelPopulation.size(), 8u) << "sizes should spread over many levels";

    const auto queries = RandomScene::Queries(43, 400);
    std::vector<CellIndex> scratch;
    std::vector<ColliderPtr> results;
    size_t hits = 0;
    for (size_t i = 0; i < queries.size(); ++i)
    {
        for (const bool planar : {false, true})
        {
            const Found found = Query(grid, queries[i], planar, scratch, results);
            ASSERT_EQ(found, Expected(scene.colliders, queries[i], planar))
                << "query " << i << " planar " << planar;
            for (const auto& level : found)
                hits += level.size();
        }
    }
    EXPECT_GT(hits, 400u);

    // Take out every other collider: the rest are found as before, the removed
    // ones nowhere, and compaction keeps the order of the cells that stay.
    std::vector<ColliderPtr> kept;
    for (size_t i = 0; i < scene.colliders.size(); ++i)
    {
        if (i % 2)
            grid.RemoveCollider(scene.colliders[i]);
        else
            kept.push_back(scene.colliders[i]);
    }
    std::vector<CellIndex> order;
    for (const ColliderGrid::Cell& cell : grid.cells)
    {
        if (!cell.items.empty())
            order.push_back(cell.index);
    }
    grid.RemoveEmptyCellsLocked();
    ExpectInvariants(grid, true);
    std::vector<CellIndex> compacted;
    for (const ColliderGrid::Cell& cell : grid.cells)
        compacted.push_back(cell.index);
    EXPECT_EQ(compacted, order);
    for (size_t i = 0; i < queries.size(); ++i)
        ASSERT_EQ(Query(grid, queries[i], false, scratch, results), Expected(kept, queries[i], false)) << i;
    for (size_t i = 1; i < scene.colliders.size(); i += 2)
        EXPECT_EQ(scene.colliders[i].use_count(), 1) << "collider " << i << " is still in a cell";
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(ColliderGridThreads, ManyReadersUnderTheSharedLockSeeWhatOneThreadSees)
{
    ColliderGrid grid;
    RandomScene scene(7, 400);
    for (const ColliderPtr& collider : scene.colliders)
        grid.AddCollider(collider, 0.02f);
    const auto queries = RandomScene::Queries(8, 300);
    std::vector<Found> reference;
    for (const Bounds& q : queries)
        reference.push_back(Query(grid, q, false));

    constexpr int kThreads = 8;
    std::vector<std::vector<Found>> seen(kThreads);
    std::atomic<int> ready{0};
    // One hold for all readers, taken here and released by whichever reader
    // leaves last, as a contact generation's stage does.
    grid.LockShared();
    std::atomic<int> left{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                std::vector<CellIndex> scratch;
                std::vector<ColliderPtr> results;
                seen[size_t(t)].resize(queries.size());
                for (size_t i = 0; i < queries.size(); ++i)
                {
                    // Each thread starts at its own place in the list.
                    const size_t k = (i + size_t(t) * 37) % queries.size();
                    seen[size_t(t)][k] = Query(grid, queries[k], false, scratch, results);
                }
                if (left.fetch_add(1) == kThreads - 1)
                    grid.UnlockShared();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[size_t(t)], reference) << "thread " << t;

    // The hold was released by a reader thread: the writer gets in.
    grid.RemoveEmptyCellsLocked();
}

TEST(ColliderGridThreads, ReadersUnderTheSharedLockWhileAWriterFilesAndRemoves)
{
    ColliderGrid grid;
    // Static colliders stay filed throughout; the writer keeps moving the others.
    RandomScene fixed(13, 150), moving(14, 100);
    for (const ColliderPtr& collider : fixed.colliders)
        grid.AddCollider(collider, 0.02f);
    const auto queries = RandomScene::Queries(15, 200);

    std::atomic<bool> stop{false};
    std::atomic<long> readerQueries{0};
    std::thread writer(
        [&]
        {
            std::mt19937 rng(99);
            std::uniform_real_distribution<float> shift(-0.5f, 0.5f);
            // At least 60 rounds, and on until the readers have queried 60 times
            // between the writes, however the threads are scheduled.
            for (int round = 0; round < 60 || readerQueries.load() < 60; ++round)
            {
                for (const ColliderPtr& collider : moving.colliders)
                {
                    grid.RemoveCollider(collider);
                    // Changed only while no query can see it: between the two calls it is
                    // in no cell, and the grid's lock orders these writes before the next reader.
                    const Vector4 d(shift(rng), shift(rng), shift(rng), 0.0f);
                    collider->bounds.min += d;
                    collider->bounds.max += d;
                    grid.AddCollider(collider, 0.02f);
                }
                grid.RemoveEmptyCellsLocked();
            }
            stop = true;
        });

    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
    {
        readers.emplace_back(
            [&, t]
            {
                std::vector<CellIndex> scratch;
                std::vector<ColliderPtr> results;
                size_t i = size_t(t) * 31;
                do
                {
                    const Bounds& q = queries[i++ % queries.size()];
                    grid.LockShared();
                    // Under the hold nothing moves: every collider reported has a visited
                    // cell at the reported level, and every fixed collider that should be
                    // found is found.
                    std::map<int, std::set<const Collider*>> reported;
                    grid.BoundsQuery(
                        [&](const std::vector<ColliderPtr>& items, bool)
                        {
                            for (const ColliderPtr& item : items)
                            {
                                const bool visited =
                                    std::any_of(item->cells.begin(), item->cells.end(),
                                                [&](const CellIndex& c) { return QueryVisits(c, q, false); });
                                EXPECT_TRUE(visited);
                                reported[item->cells.front().level].insert(item.get());
                            }
                        },
                        scratch, results, q, false);
                    for (const auto& level : Expected(fixed.colliders, q, false))
                    {
                        for (const Collider* c : level)
                            EXPECT_EQ(reported[c->cells.front().level].count(c), 1u);
                    }
                    grid.UnlockShared();
                    readerQueries.fetch_add(1);
                } while (!stop.load());
            });
    }
    writer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GE(readerQueries.load(), 60);
    ExpectInvariants(grid, true);
    for (const ColliderPtr& collider : moving.colliders)
        ExpectFiledUnderItsGridBounds(grid, collider);
}

// ---------------------------------------------------------------------------
// The process-wide instance

TEST(ColliderGridInstance, OneGridWhileHeldAndANewEmptyOneAfterTheLastHolderLetsGo)
{
    std::shared_ptr<ColliderGrid> first = ColliderGrid::GetInstance();
    std::shared_ptr<ColliderGrid> second = ColliderGrid::GetInstance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);

    const ColliderPtr collider = MakeCollider(Box(0, 0, 0, 1, 1, 1));
    first->AddCollider(collider, 0.02f);
    EXPECT_GT(collider.use_count(), 1);
    const std::weak_ptr<ColliderGrid> watch = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(collider.use_count(), 1) << "the old grid's cells let the collider go";

    const std::shared_ptr<ColliderGrid> fresh = ColliderGrid::GetInstance();
    EXPECT_TRUE(fresh->cells.empty());
    EXPECT_TRUE(fresh->levelPopulation.empty());
    EXPECT_TRUE(fresh->cellIndices.empty());
}

TEST(ColliderGridInstance, ThreadsAskingAtOnceShareOneGrid)
{
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<ColliderGrid>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                got[size_t(t)] = ColliderGrid::GetInstance();
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 1; t < kThreads; ++t)
        EXPECT_EQ(got[size_t(t)], got[0]);
}
} // namespace
} // namespace Quor
