// Bounds of the active particles (chunked accumulation and the 4-ary
// reduction) and the inverse inertia tensors of ellipsoidal particles.
#include "FrameFixtures.h"

#include "quor/quor.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <random>

using namespace Quor;
using namespace QuorTest;

namespace
{
// The box a direct pass over the active particles gives.
Bounds DirectBounds(const Solver& solver, const HostParticles& host)
{
    Bounds b;
    for (int p : solver.activeParticles)
    {
        const Vector4 r = Vector4::Constant(host.principalRadii[p].x());
        b.min = b.min.cwiseMin(host.renderablePositions[p] - r);
        b.max = b.max.cwiseMax(host.renderablePositions[p] + r);
    }
    return b;
}

// Union of entries first .. last - 1 (as far as the list goes); first must exist.
Bounds Union(const AlignedVector<Bounds>& list, size_t first, size_t last)
{
    Bounds b = list[first];
    for (size_t i = first + 1; i < last && i < list.size(); ++i)
    {
        b.min = b.min.cwiseMin(list[i].min);
        b.max = b.max.cwiseMax(list[i].max);
    }
    return b;
}

AlignedVector<Bounds> RandomBoxes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    std::uniform_real_distribution<float> size(0.0f, 10.0f);
    AlignedVector<Bounds> list(n);
    for (Bounds& b : list)
    {
        b.min = Vector4(u(rng), u(rng), u(rng), u(rng));
        b.max = b.min + Vector4(size(rng), size(rng), size(rng), size(rng));
    }
    return list;
}

void ExpectSameBox(const Bounds& actual, const Bounds& expected, const std::string& what)
{
    // min and max are exact operations: the order of the reduction cannot change the result.
    EXPECT_EQ(actual.min, expected.min) << what;
    EXPECT_EQ(actual.max, expected.max) << what;
}

// A scene of `active` active particles at random renderable positions with
// random radii, scattered among inactive ones that lie far outside.
struct BoundsScene
{
    explicit BoundsScene(int active, unsigned seed = 42)
        : capacity(active + active / 2 + 3), solver(capacity), host(capacity, ParticleSetup::Frame())
    {
        host.Bind(solver);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-50.0f, 50.0f);
        std::uniform_real_distribution<float> radius(0.0f, 2.0f);
        for (int i = 0; i < capacity; ++i)
        {
            host.renderablePositions[i] = Vector4(u(rng), u(rng), u(rng), u(rng));
            host.principalRadii[i] = Vector4(radius(rng), 100.0f, 100.0f, 0.0f); // only x counts
        }
        std::vector<int> indices(static_cast<size_t>(capacity));
        std::iota(indices.begin(), indices.end(), 0);
        std::shuffle(indices.begin(), indices.end(), rng);
        indices.resize(static_cast<size_t>(active));
        for (int i = 0; i < capacity; ++i)
        {
            if (std::find(indices.begin(), indices.end(), i) == indices.end())
                host.renderablePositions[i] = Vector4::Constant(1e6f);
        }
        solver.SetActiveParticles(indices.data(), active);
    }

    int capacity;
    Solver solver;
    HostParticles host;
};

class BoundsSizeTest : public ::testing::TestWithParam<int>
{
};

TEST_P(BoundsSizeTest, BoundsMatchADirectPassOverTheActiveParticles)
{
    const int n = GetParam();
    BoundsScene scene(n);
    scene.solver.UpdateBounds(nullptr);

    ExpectSameBox(scene.solver.bounds, DirectBounds(scene.solver, scene.host), "n = " + std::to_string(n));
    EXPECT_EQ(scene.solver.GetBoundsChunks().size(), static_cast<size_t>((n + 63) / 64));
}

INSTANTIATE_TEST_SUITE_P(ActiveCounts, BoundsSizeTest, ::testing::Values(1, 63, 64, 65, 200, 1000));

TEST(BoundsTest, TwoParticlesGiveTheirBoxesGrownByTheFirstRadius)
{
    Solver solver(2);
    HostParticles host(2, ParticleSetup::Frame());
    host.Bind(solver);
    host.renderablePositions[0] = Vector4(0, 0, 0, 0);
    host.renderablePositions[1] = Vector4(1, 2, 3, 0);
    host.principalRadii[0] = Vector4(0.5f, 9, 9, 0);
    host.principalRadii[1] = Vector4(1.0f, 9, 9, 0);
    ActivateFirst(solver, 2);

    float lo[3];
    float hi[3];
    ::GetBounds(reinterpret_cast<QuorSolver*>(&solver), lo, hi);
    EXPECT_EQ(lo[0], -0.5f);
    EXPECT_EQ(lo[1], -0.5f);
    EXPECT_EQ(lo[2], -0.5f);
    EXPECT_EQ(hi[0], 2.0f);
    EXPECT_EQ(hi[1], 3.0f);
    EXPECT_EQ(hi[2], 4.0f);
}

TEST(BoundsTest, NoActiveParticlesGiveTheEmptyBoxEvenAfterEarlierBounds)
{
    BoundsScene scene(100);
    scene.solver.UpdateBounds(nullptr);
    ASSERT_LT(scene.solver.bounds.min.x(), 1e6f);

    scene.solver.SetActiveParticles(nullptr, 0);
    float lo[3];
    float hi[3];
    ::GetBounds(reinterpret_cast<QuorSolver*>(&scene.solver), lo, hi);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(lo[k], 3.4028235e38f);
        EXPECT_EQ(hi[k], -3.4028235e38f);
    }
    EXPECT_TRUE(scene.solver.GetBoundsChunks().empty());
}

TEST(BoundsTest, ChunkListIsReusedBetweenCalls)
{
    // Once sized for the largest active count, later queries keep its storage.
    BoundsScene scene(1000);
    scene.solver.UpdateBounds(nullptr);
    const Bounds* storage = scene.solver.GetBoundsChunks().data();
    const size_t reserved = scene.solver.GetBoundsChunks().capacity();

    std::vector<int> fewer(scene.solver.activeParticles.begin(), scene.solver.activeParticles.begin() + 200);
    std::vector<int> all = scene.solver.activeParticles;
    for (int round = 0; round < 3; ++round)
    {
        scene.solver.SetActiveParticles(fewer.data(), 200);
        scene.solver.UpdateBounds(nullptr);
        EXPECT_EQ(scene.solver.GetBoundsChunks().size(), 4u);
        ExpectSameBox(scene.solver.bounds, DirectBounds(scene.solver, scene.host), "200 after 1000");

        scene.solver.SetActiveParticles(all.data(), 1000);
        scene.solver.UpdateBounds(nullptr);
        ExpectSameBox(scene.solver.bounds, DirectBounds(scene.solver, scene.host), "1000 again");

        EXPECT_EQ(scene.solver.GetBoundsChunks().data(), storage);
        EXPECT_EQ(scene.solver.GetBoundsChunks().capacity(), reserved);
    }
}

TEST(BoundsTest, AccumulationWaitsForThePrecedingTask)
{
    // The positions are only written by the task the bounds are chained after;
    // fewer particles than one grain still go through the task graph then.
    for (const int n : {10, 300})
    {
        BoundsScene scene(n);
        std::vector<int> active = scene.solver.activeParticles;
        HostParticles& host = scene.host;
        for (int p : active)
            host.renderablePositions[p] = Vector4::Zero();
        const std::shared_ptr<Task> move = scene.solver.taskManager->CreateTask(
            [&host, &active]()
            {
                for (int p : active)
                    host.renderablePositions[p] = Vector4(static_cast<float>(p), 1.0f, -2.0f, 0.0f);
            },
            "MoveParticles", true);

        scene.solver.UpdateBounds(move);

        EXPECT_TRUE(move->IsComplete());
        ExpectSameBox(scene.solver.bounds, DirectBounds(scene.solver, scene.host),
                      "n = " + std::to_string(n));
    }
}

TEST(BoundsTest, ChunksAndReductionLevels)
{
    // 200 particles: four chunk entries folded in one level, so entry 0 holds
    // the union and entries 1-3 keep their own boxes. 1000 particles: sixteen
    // entries, folded 16 -> 4 -> 1: after the first level entries 4, 8 and 12
    // hold the unions of their quads, and the second level folds those into 0.
    // The profiler is read only on a pool without workers, where nothing else
    // records; if a pool with workers was already alive, the counts are skipped.
    ScopedWorkerCount pool(0);
    ScopedProfiler profile;
    for (const int n : {200, 1000})
    {
        BoundsScene scene(n);
        scene.solver.UpdateBounds(nullptr);
        const AlignedVector<Bounds>& chunks = scene.solver.GetBoundsChunks();

        // The boxes of the chunks as the accumulation made them, recomputed here.
        AlignedVector<Bounds> own((n + 63) / 64);
        for (int i = 0; i < n; ++i)
        {
            const int p = scene.solver.activeParticles[static_cast<size_t>(i)];
            const Vector4 r = Vector4::Constant(scene.host.principalRadii[p].x());
            Bounds& b = own[static_cast<size_t>(i / 64)];
            b.min = b.min.cwiseMin(scene.host.renderablePositions[p] - r);
            b.max = b.max.cwiseMax(scene.host.renderablePositions[p] + r);
        }
        ASSERT_EQ(chunks.size(), own.size());
        ExpectSameBox(chunks[0], Union(own, 0, own.size()), "entry 0");
        for (size_t i = 1; i < own.size(); ++i)
        {
            if (i % 4 == 0)
                ExpectSameBox(chunks[i], Union(own, i, i + 4), "quad entry " + std::to_string(i));
            else
                ExpectSameBox(chunks[i], own[i], "leaf entry " + std::to_string(i));
        }
    }
    if (pool.Workers() == 0)
    {
        EXPECT_GE(SampleCount("AccumulateBounds"), 2);
        EXPECT_GE(SampleCount("ReduceBounds"), 3);
    }
}

TEST(BoundsTest, FewerThanTwoChunksNeedNoReduction)
{
    // The profiler is read only on a pool without workers, where nothing else
    // records; if a pool with workers was already alive, the counts are skipped.
    ScopedWorkerCount pool(0);
    ScopedProfiler profile;
    for (const int n : {1, 63, 64})
    {
        BoundsScene scene(n);
        scene.solver.UpdateBounds(nullptr);
        ExpectSameBox(scene.solver.bounds, DirectBounds(scene.solver, scene.host),
                      "n = " + std::to_string(n));
    }
    if (pool.Workers() == 0)
    {
        EXPECT_GE(SampleCount("AccumulateBounds"), 3);
        EXPECT_EQ(SampleCount("ReduceBounds"), 0);
    }
}

TEST(BoundsReductionTest, EntryZeroEndsAsTheUnionOfAnyListLength)
{
    // The pool must outlive the tasks (a solver normally keeps it alive).
    const std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    for (const size_t n : {2u, 3u, 4u, 5u, 16u, 17u, 63u, 64u, 65u, 300u, 1025u})
    {
        AlignedVector<Bounds> list = RandomBoxes(n, static_cast<unsigned>(n));
        const Bounds expected = Union(list, 0, n);
        manager->Complete(BoundsReduction(list, nullptr));
        ExpectSameBox(list[0], expected, "n = " + std::to_string(n));
    }
}

TEST(BoundsReductionTest, ShortListsReturnThePrecedingTaskUntouched)
{
    std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    const std::shared_ptr<Task> after = manager->CreateTask(nullptr, "", true);
    for (const size_t n : {0u, 1u})
    {
        AlignedVector<Bounds> list = RandomBoxes(n, 7);
        const AlignedVector<Bounds> before = list;
        EXPECT_EQ(BoundsReduction(list, after), after);
        EXPECT_EQ(BoundsReduction(list, nullptr), nullptr);
        for (size_t i = 0; i < n; ++i)
            ExpectSameBox(list[i], before[i], "unchanged");
    }
    manager->Complete(after);
}

TEST(BoundsReductionTest, ReductionRunsAfterThePrecedingTask)
{
    std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
    AlignedVector<Bounds> list = RandomBoxes(40, 3);
    Bounds far;
    far.min = Vector4::Constant(-1e5f);
    far.max = Vector4::Constant(1e5f);
    // The preceding task widens the last box; the union must see it.
    const std::shared_ptr<Task> widen =
        manager->CreateTask([&list, far]() { list.back() = far; }, "Widen", false);
    const std::shared_ptr<Task> done = BoundsReduction(list, widen);
    manager->Schedule(widen);
    manager->Complete(done);
    ExpectSameBox(list[0], far, "widened");
}

// ---------------------------------------------------------------------------
// Inverse inertia tensors
// ---------------------------------------------------------------------------

TEST(InertiaTest, InverseInertiaOfSolidEllipsoids)
{
    // Solid ellipsoid, semi-axes (x, y, z), inverse mass w:
    // I⁻¹ = 5w (1/(y²+z²), 1/(x²+z²), 1/(x²+y²)), each denominator at least FLT_EPSILON.
    struct Case
    {
        Vector4 radii;
        float inverseMass;
        Vector4 expected;
    };
    const Case cases[] = {
        {Vector4(1, 1, 1, 0), 2.0f, Vector4(5, 5, 5, 0)},
        {Vector4(0, 0, 0, 0), 2.0f,
         Vector4(10.0f / FLT_EPSILON, 10.0f / FLT_EPSILON, 10.0f / FLT_EPSILON, 0)},
        {Vector4(1, 2, 3, 7), 1.0f, Vector4(5.0f / 13.0f, 5.0f / 10.0f, 5.0f / 5.0f, 0)},
        {Vector4(0.5f, 0.5f, 0.0f, 0), 4.0f, Vector4(80.0f, 80.0f, 40.0f, 0)},
        {Vector4(3, 1, 1, 0), 0.0f, Vector4(0, 0, 0, 0)},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    Solver solver(n);
    HostParticles host(n, ParticleSetup::Frame());
    host.Bind(solver);
    for (int i = 0; i < n; ++i)
    {
        host.principalRadii[i] = cases[i].radii;
        host.invRotationalMasses[i] = cases[i].inverseMass;
        host.inverseInertia[i] = Vector4::Constant(-1.0f);
    }
    // No particle is active: every index below capacity is recomputed.
    ASSERT_EQ(solver.ActiveCount(), 0);

    ::RecalculateInertiaTensors(reinterpret_cast<QuorSolver*>(&solver));

    for (int i = 0; i < n; ++i)
    {
        for (int k = 0; k < 4; ++k)
        {
            const float e = cases[i].expected[k];
            EXPECT_NEAR(host.inverseInertia[i][k], e, 1e-6f * std::max(1.0f, e))
                << "case " << i << ", lane " << k;
        }
    }
}

TEST(InertiaTest, NothingChangesWhileAnyOfTheArraysIsUnbound)
{
    for (int missing = 0; missing < 3; ++missing)
    {
        Solver solver(3);
        HostParticles host(3, ParticleSetup::Frame());
        host.Bind(solver);
        for (int i = 0; i < 3; ++i)
        {
            host.principalRadii[i] = Vector4(1, 1, 1, 0);
            host.inverseInertia[i] = Vector4::Constant(-1.0f);
        }
        if (missing == 0)
            solver.inverseInertiaTensors = nullptr;
        if (missing == 1)
            solver.principalRadii = nullptr;
        if (missing == 2)
            solver.invRotationalMasses = nullptr;

        solver.RecalculateInertiaTensors();

        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(host.inverseInertia[i], Vector4::Constant(-1.0f)) << "missing array " << missing;
    }
}
} // namespace
