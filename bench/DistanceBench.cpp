// Distance and chain constraints: the packet paths (eight-wide where the
// processor has AVX2, four-wide) against the one-constraint path on a
// 256 x 256 cloth, and the exact chain solver on a 10 000-particle chain.
//
//   quor_bench --benchmark_filter='^BM_Distance|^BM_ChainSolve'
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/RawChainConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "core/CpuFeatures.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{
using namespace Quor;

constexpr float kDt = 1.0f / 60.0f;

// A side x side particle grid held by structural distance constraints (rest
// length 1), stretched to spacing 1.1 so that every constraint does work.
// The constraints are coloured into four batches without shared particles
// (horizontal even/odd, vertical even/odd), each after the previous one.
struct ClothScene
{
    explicit ClothScene(int side)
        : solver(side * side), start(static_cast<size_t>(side * side)), positions(start.size()),
          deltas(start.size(), Vector4::Zero()), counts(start.size(), 0), invMasses(start.size(), 1.0f)
    {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                start[static_cast<size_t>(y * side + x)] =
                    Vector4(1.1f * static_cast<float>(x), 0.0f, 1.1f * static_cast<float>(y), 0.0f);
        positions = start;
        solver.positions = positions.data();
        solver.invMasses = invMasses.data();
        solver.positionDeltas = deltas.data();
        solver.positionConstraintCounts = counts.data();

        for (int y = 0; y < side; ++y)
            for (int x = 0; x + 1 < side; ++x)
                Add(x % 2, y * side + x, y * side + x + 1);
        for (int y = 0; y + 1 < side; ++y)
            for (int x = 0; x < side; ++x)
                Add(2 + y % 2, y * side + x, (y + 1) * side + x);

        size_t most = 0;
        for (const auto& c : indices)
            most = std::max(most, c.size() / 2);
        rest.assign(most, 1.0f);
        for (size_t i = 0; i < most; ++i)
        {
            stiffnesses.push_back(0.0f);
            stiffnesses.push_back(0.05f);
        }

        for (int c = 0; c < 4; ++c)
        {
            auto batch = std::make_shared<RawDistanceConstraintBatch>();
            const int n = static_cast<int>(indices[c].size() / 2);
            batch->data->particleIndices = indices[c].data();
            batch->data->restLengths = rest.data();
            batch->data->stiffnesses = stiffnesses.data();
            batch->data->count = n;
            batch->data->ResizeLambdas(n);
            batch->activeCount = n;
            if (c > 0)
                batch->SetDependency(batches.back());
            Group().AddBatch(batch);
            batches.push_back(batch);
            constraints += n;
        }
        Group().UpdateState();
    }

    void Add(int colour, int a, int b)
    {
        indices[colour].push_back(a);
        indices[colour].push_back(b);
    }

    BatchedConstraintGroup<DistanceConstraintData>& Group()
    {
        return static_cast<BatchedConstraintGroup<DistanceConstraintData>&>(
            *solver.GetConstraintGroup(Distance));
    }

    // Back to the stretched grid, so every pass does the same work.
    void Reset() { std::copy(start.begin(), start.end(), positions.begin()); }

    Solver solver;
    AlignedVector<Vector4> start;
    AlignedVector<Vector4> positions;
    AlignedVector<Vector4> deltas;
    std::vector<int> counts;
    std::vector<float> invMasses;
    std::vector<int32_t> indices[4];
    std::vector<float> rest;
    std::vector<float> stiffnesses;
    std::vector<std::shared_ptr<RawDistanceConstraintBatch>> batches;
    int constraints = 0;
};

void SetCounters(benchmark::State& state, int constraints, int workers)
{
    state.counters["constraints/s"] =
        benchmark::Counter(static_cast<double>(constraints) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["constraints"] = constraints;
    state.counters["workers"] = workers;
}

// The Distance group's Gauss-Seidel pass, as the step runs it: the four
// batches' packets spread over the worker pool, batch after batch.
// Arguments: packets (2 = packets two at a time on the eight-wide kernels
// where the processor has AVX2, 1 = the four-wide packets alone, 0 = one
// constraint at a time) and the pool's worker count (no pool is alive between
// runs, so the scene's solver starts a fresh one of that size).
void BM_DistanceGaussSeidelPass256x256(benchmark::State& state)
{
    const bool packets = state.range(0) != 0;
    RawDistanceConstraintBatch::SetPacketPathEnabled(packets);
    Avx2Switch::SetEnabled(state.range(0) == 2);
    SetWorkerCountOverride(static_cast<int>(state.range(1)));
    ClothScene scene(256);
    SetWorkerCountOverride(-1);
    scene.Group().EvaluateGaussSeidel(kDt); // warm-up: tasks, caches
    for (auto _ : state)
    {
        state.PauseTiming();
        scene.Reset();
        state.ResumeTiming();
        scene.Group().EvaluateGaussSeidel(kDt);
        benchmark::ClobberMemory();
    }
    RawDistanceConstraintBatch::SetPacketPathEnabled(true);
    Avx2Switch::SetEnabled(true);
    SetCounters(state, scene.constraints, scene.solver.taskManager->WorkerCount());
}
BENCHMARK(BM_DistanceGaussSeidelPass256x256)
    ->ArgNames({"packets", "workers"})
    ->ArgsProduct({{2, 1, 0}, {0, 1, 3, 7}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same packets on the calling thread only, batch after batch: the kernels
// without the spread over threads. Arguments: packets (1 = packet path, 0 =
// one constraint at a time), apply (1 = evaluate and apply each packet as the
// Gauss-Seidel pass does, 0 = evaluate only, the part the packet path speeds
// up; the accumulators are cleared outside the timed region).
void BM_DistanceBatchesOneThread256x256(benchmark::State& state)
{
    const bool packets = state.range(0) != 0;
    const bool apply = state.range(1) != 0;
    RawDistanceConstraintBatch::SetPacketPathEnabled(packets);
    ClothScene scene(256);
    auto& group = scene.Group();
    for (auto _ : state)
    {
        state.PauseTiming();
        scene.Reset();
        std::fill(scene.deltas.begin(), scene.deltas.end(), Vector4::Zero());
        std::fill(scene.counts.begin(), scene.counts.end(), 0);
        state.ResumeTiming();
        for (auto& batch : scene.batches)
        {
            const int active = batch->activeCount;
            for (int start = 0; start <= active; start += 4)
            {
                const int n = std::min(start + 4, active) - start;
                batch->EvaluateConstraint(group, start, n, kDt);
                if (apply)
                    batch->ApplyConstraint(group, start, n, kDt);
            }
        }
        benchmark::ClobberMemory();
    }
    RawDistanceConstraintBatch::SetPacketPathEnabled(true);
    SetCounters(state, scene.constraints, 0);
}
BENCHMARK(BM_DistanceBatchesOneThread256x256)
    ->ArgNames({"packets", "apply"})
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// One evaluation and apply of a single chain of state.range(0) particles,
// bent in a zigzag and stretched by 1 %, so that the normals differ and every
// segment is violated.
void BM_ChainSolve(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Solver solver(n);
    AlignedVector<Vector4> start(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        start[static_cast<size_t>(k)] =
            Vector4(0.0707f * static_cast<float>(k), k % 2 ? 0.0707f : 0.0f, 0.0f, 0.0f) * 1.01f;
    AlignedVector<Vector4> positions = start;
    AlignedVector<Vector4> deltas(start.size(), Vector4::Zero());
    std::vector<int> counts(start.size(), 0);
    std::vector<float> invMasses(start.size(), 1.0f);
    invMasses[0] = 0.0f;
    solver.positions = positions.data();
    solver.invMasses = invMasses.data();
    solver.positionDeltas = deltas.data();
    solver.positionConstraintCounts = counts.data();

    std::vector<int32_t> indices(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        indices[static_cast<size_t>(k)] = k;
    const float lengths[2] = {0.0f, 0.1f};
    const int32_t first = 0;
    const int32_t count = n;
    RawChainConstraintBatch batch;
    batch.data->particleIndices = indices.data();
    batch.data->lengths = lengths;
    batch.data->firstIndex = &first;
    batch.data->numIndices = &count;
    batch.data->count = 1;
    batch.data->ResizeLambdas(1);
    batch.activeCount = 1;
    auto& group =
        static_cast<BatchedConstraintGroup<ChainConstraintData>&>(*solver.GetConstraintGroup(Chain));

    batch.EvaluateConstraint(group, 0, 1, kDt); // warm-up: grows the scratch once
    batch.ApplyConstraint(group, 0, 1, kDt);
    for (auto _ : state)
    {
        state.PauseTiming();
        std::copy(start.begin(), start.end(), positions.begin());
        state.ResumeTiming();
        batch.EvaluateConstraint(group, 0, 1, kDt);
        batch.ApplyConstraint(group, 0, 1, kDt);
        benchmark::ClobberMemory();
    }
    state.counters["particles/s"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChainSolve)->ArgName("particles")->Arg(10000)->Unit(benchmark::kMicrosecond);
} // namespace
