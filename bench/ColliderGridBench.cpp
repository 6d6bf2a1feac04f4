// The collider broadphase: bounds queries as contact generation makes them
// (one small box per particle-grid cell) over 10 000 filed colliders, on one
// thread and on several at once under one shared hold, and filing colliders,
// into an empty grid and as the host moves them (remove, then add again).
//
// The scene: 10 000 colliders in a 200-unit cube, sizes log-uniform from 0.05
// to 20 units, one in ten zero-sized, a third on moving rigidbodies and half
// with a stick distance, so they spread over seven levels. Inputs cycle
// through tables prepared before timing.
#include "collision/ColliderGrid.h"
#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace Quor;

constexpr int kColliders = 10000;
constexpr int kQueries = 4096; // a power of two, cycled with a mask
constexpr float kDt = 0.02f;

std::vector<std::shared_ptr<Collider>> MakeColliders(unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f), unit(0.0f, 1.0f);
    std::vector<std::shared_ptr<Collider>> colliders;
    for (int i = 0; i < kColliders; ++i)
    {
        auto c = std::make_shared<Collider>();
        const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
        const float scale = 0.05f * std::pow(400.0f, unit(rng));
        const Vector4 size = i % 10 == 0 ? Vector4(Vector4::Zero())
                                         : Vector4(Vector4(unit(rng), unit(rng), unit(rng), 0.0f) * scale);
        c->bounds = Bounds(lo, lo + size);
        if (i % 3 == 0)
        {
            c->rigidbody = std::make_shared<Rigidbody>();
            c->rigidbody->velocity =
                Vector4(unit(rng) - 0.5f, unit(rng) - 0.5f, unit(rng) - 0.5f, 0.0f) * 20.0f;
        }
        if (i % 2 == 0)
        {
            c->material = std::make_shared<Quor::CollisionMaterial>();
            c->material->stickDistance = 0.05f;
        }
        colliders.push_back(std::move(c));
    }
    return colliders;
}

// The filed scene, built once and shared by every query benchmark and thread.
struct QueryScene
{
    std::shared_ptr<ColliderGrid> grid = std::make_shared<ColliderGrid>();
    std::vector<std::shared_ptr<Collider>> colliders = MakeColliders(1);
    std::vector<Bounds, Eigen::aligned_allocator<Bounds>> queries;

    QueryScene()
    {
        for (const auto& c : colliders)
            grid->AddCollider(c, kDt);
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> coordinate(-100.0f, 100.0f);
        for (int i = 0; i < kQueries; ++i)
        {
            // The box of the particles of one particle-grid cell, half a unit across.
            const Vector4 lo(coordinate(rng), coordinate(rng), coordinate(rng), 0.0f);
            queries.emplace_back(lo, lo + Vector4(0.5f, 0.5f, 0.5f, 0.0f));
        }
    }

    static QueryScene& Get()
    {
        static QueryScene scene;
        return scene;
    }
};

// ns per query and thread (real time); with several threads each runs its own
// queries at once, as the workers of a contact generation do. `found` is the mean number of colliders
// reported per query over all levels, `levels` the populated levels each query visits.
void BM_ColliderGridBoundsQuery_10000Colliders(benchmark::State& state)
{
    QueryScene& scene = QueryScene::Get();
    const ColliderGrid& grid = *scene.grid;
    std::vector<CellIndex> scratch;
    std::vector<std::shared_ptr<Collider>> results;
    size_t found = 0;
    const auto count = [&found](const std::vector<std::shared_ptr<Collider>>& items, bool)
    { found += items.size(); };
    // Warm-up: grows this thread's buffers, as a contact generation's scratch has grown.
    for (const Bounds& q : scene.queries)
        grid.BoundsQuery(count, scratch, results, q, false);
    found = 0;

    size_t i = size_t(state.thread_index()) * 577;
    for (auto _ : state)
    {
        grid.BoundsQuery(count, scratch, results, scene.queries[i++ & (kQueries - 1)], false);
        benchmark::DoNotOptimize(found);
    }

    state.counters["found"] =
        benchmark::Counter(double(found) / double(state.iterations()), benchmark::Counter::kAvgThreads);
    state.counters["levels"] =
        benchmark::Counter(double(grid.levelPopulation.size()), benchmark::Counter::kAvgThreads);
    state.counters["ns_per_query"] = benchmark::Counter(
        double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads,
        benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColliderGridBoundsQuery_10000Colliders)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

// Filing 10 000 colliders into an empty grid; ns per collider. The grid is
// emptied with the timer stopped.
void BM_ColliderGridAddCollider_10000IntoEmpty(benchmark::State& state)
{
    const auto colliders = MakeColliders(3);
    ColliderGrid grid;
    for (auto _ : state)
    {
        state.PauseTiming();
        grid.Reset();
        state.ResumeTiming();
        for (const auto& c : colliders)
            grid.AddCollider(c, kDt);
        benchmark::DoNotOptimize(grid.cells.data());
    }
    state.counters["cells"] = double(grid.cells.size());
    state.counters["ns_per_collider"] = benchmark::Counter(
        double(state.iterations()) * kColliders, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations() * kColliders);
}
BENCHMARK(BM_ColliderGridAddCollider_10000IntoEmpty)->Unit(benchmark::kMillisecond);

// The host moving one collider of a filed scene of 10 000: RemoveCollider,
// a new box, AddCollider; the emptied cells are dropped once per 10 000 moves,
// as the solver's interpolation stage does once a frame. ns per move.
void BM_ColliderGridMoveCollider_10000Filed(benchmark::State& state)
{
    const auto colliders = MakeColliders(4);
    ColliderGrid grid;
    for (const auto& c : colliders)
        grid.AddCollider(c, kDt);
    const Vector4 step(0.3f, -0.2f, 0.1f, 0.0f);
    size_t i = 0;
    float direction = 1.0f;
    for (auto _ : state)
    {
        Collider& c = *colliders[i];
        grid.RemoveCollider(colliders[i]);
        c.bounds.min += step * direction;
        c.bounds.max += step * direction;
        grid.AddCollider(colliders[i], kDt);
        if (++i == colliders.size())
        {
            // Back and forth, so that the scene keeps its extent.
            i = 0;
            direction = -direction;
            grid.RemoveEmptyCellsLocked();
        }
    }
    state.counters["ns_per_move"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColliderGridMoveCollider_10000Filed)->Unit(benchmark::kNanosecond);
} // namespace
