// A granular box: N self-colliding grains settled in a heap on a ground box,
// stepped through the C interface (CollisionDetection + Step: the particle
// grid, particle-particle and particle-collider contacts, their solve). Swept
// over N and the number of threads; the figure is ms per step and, as a
// counter, seconds per particle, whose growth from 10 000 to 1 000 000 grains shows
// whether the cost is linear in the particles.
//
//   quor_bench --benchmark_filter='^BM_Granular'
#include "BenchThreads.h"
#include "QuorHost.h"
#include "StageProfile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using namespace QuorHost;

constexpr float kRadius = 0.05f;
constexpr float kDt = 1.0f / 60.0f;

// Grains on a cubic lattice of spacing 2.2 r above the ground, each a little
// off the lattice so the heap is not a crystal.
class Granular
{
public:
    // grainOrder: the evaluation order of the grain-grain contacts.
    explicit Granular(int n, int grainOrder = 0) : m_sim(n)
    {
        Particles& particles = m_sim.GetParticles();
        const int side = static_cast<int>(std::ceil(std::cbrt(static_cast<double>(n))));
        const float spacing = 2.2f * kRadius;
        const int32_t phase = MakePhase(kDefaultParticleGroup, QuorPhaseSelfCollide);
        uint32_t seed = 12345u;
        auto jitter = [&seed]
        {
            seed = seed * 1664525u + 1013904223u;
            return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f * kRadius;
        };
        for (int i = 0; i < n; ++i)
        {
            const int x = i % side, z = (i / side) % side, y = i / (side * side);
            particles.Place(i,
                            Vec(spacing * static_cast<float>(x) + jitter(),
                                kRadius + spacing * static_cast<float>(y),
                                spacing * static_cast<float>(z) + jitter()),
                            1.0f, kRadius);
            particles.phases[i] = phase;
        }
        m_sim.ActivateRange(n);
        const float extent = spacing * static_cast<float>(side);
        m_colliders.AddBox(Vec(0.5f * extent, -0.5f, 0.5f * extent), Vec(extent + 2, 1, extent + 2),
                           QuorQuaternion{0, 0, 0, 1}, 0);
        m_sim.SetGroup(QuorConstraintParticleCollision, 2, grainOrder);
        m_sim.SetGroup(QuorConstraintCollision, 2);
        SolverParameters parameters = m_sim.GetParameters();
        parameters.sleepThreshold = 0.0f;
        m_sim.SetParameters(parameters);
    }

    void Step()
    {
        CompleteAndRelease(CollisionDetection(m_sim.Solver(), kDt));
        CompleteAndRelease(::Step(m_sim.Solver(), kDt));
    }

private:
    Simulation m_sim;
    Colliders m_colliders;
};

void RunGranularBox(benchmark::State& state, int grainOrder)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    {
        Granular box(n, grainOrder);
        // Settle into contact first: the figure is the resting heap.
        for (int s = 0; s < 10; ++s)
            box.Step();
        for (auto _ : state)
            box.Step();
    }
    QuorBench::UseDefaultPool();
    state.counters["threads"] = threads;
    state.counters["particles"] = n;
    state.counters["perParticle"] = benchmark::Counter(
        static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The stages of the same steps as the library's profiler sees them: for
// each sample name, the busiest thread's time in it per step, in ms. For a
// stage that runs on one thread that is the stage's length; for one shared
// by the team, its longest share. The step's wall time is the benchmark's.
void RunGranularBoxStages(benchmark::State& state, int grainOrder)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    QuorBench::StageProfile profile;
    {
        Granular box(n, grainOrder);
        for (int s = 0; s < 10; ++s)
            box.Step();
        for (auto _ : state)
            profile.Record(state, [&box] { box.Step(); });
    }
    profile.Report(state);
    QuorBench::UseDefaultPool();
    state.counters["threads"] = threads;
}

void BM_GranularBoxStages(benchmark::State& state)
{
    RunGranularBoxStages(state, 0);
}

void BM_GranularBoxParallelOrderStages(benchmark::State& state)
{
    RunGranularBoxStages(state, 1);
}

// Grain contacts one after another (sequential order), the friction in
// parallel order.
void BM_GranularBox(benchmark::State& state)
{
    RunGranularBox(state, 0);
}

// Grain contacts in parallel order as well: both contact groups' passes are
// then spread over the threads.
void BM_GranularBoxParallelOrder(benchmark::State& state)
{
    RunGranularBox(state, 1);
}

BENCHMARK(BM_GranularBox)
    ->ArgNames({"particles", "threads"})
    ->ArgsProduct({{10000, 100000}, {1, 2, 4, QuorBench::kAllThreads}})
    ->Args({1000000, 1})
    ->Args({1000000, QuorBench::kAllThreads})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GranularBoxParallelOrder)
    ->ArgNames({"particles", "threads"})
    ->ArgsProduct({{10000, 100000}, {1, QuorBench::kAllThreads}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GranularBoxStages)
    ->ArgNames({"particles", "threads"})
    ->ArgsProduct({{100000}, {1, QuorBench::kAllThreads}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GranularBoxParallelOrderStages)
    ->ArgNames({"particles", "threads"})
    ->ArgsProduct({{100000}, {1, QuorBench::kAllThreads}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
