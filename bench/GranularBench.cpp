// A granular box: N self-colliding grains settled in a heap on a ground box,
// stepped through the C interface (CollisionDetection + Step: the particle
// grid, particle-particle and particle-collider contacts, their solve). Swept
// over N and the number of threads; the figure is ms per step and, as a
// counter, seconds per particle, whose growth from 10 000 to 1 000 000 grains shows
// whether the cost is linear in the particles. Every run times the same
// steps (a fixed count after the same settling), so that runs on different
// numbers of threads measure the same heap.
//
//   quor_bench --benchmark_filter='^BM_Granular'
#include "BenchThreads.h"
#include "QuorHost.h"
#include "StageProfile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
using namespace QuorHost;

constexpr float kRadius = 0.05f;
constexpr float kDt = 1.0f / 60.0f;
constexpr int kLayers = 8;

// A heap at rest: a slab of kLayers layers of grains on a square lattice of
// spacing 2.05 r just above the floor of a box whose walls touch the outer
// grains, each grain a little off the lattice so the heap is not a crystal,
// with sand-like friction and the lower grain of a contact weighed more along
// gravity, as a host sets up a pile. (A cube of frictionless grains on an
// open ground box, as this scene once was, slumps, spreads over the edge and
// falls: its steps grew several times dearer within a second, so that a run
// of one thread, which takes fewer steps in the same time, measured another
// scene than a run of eight.)
class Granular
{
public:
    // grainOrder: the evaluation order of the grain-grain contacts.
    explicit Granular(int n, int grainOrder = 0) : m_sim(n)
    {
        Particles& particles = m_sim.GetParticles();
        const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n) / kLayers)));
        const float spacing = 2.05f * kRadius;
        const float inset = kRadius + 0.05f * kRadius;
        const int32_t phase = MakePhase(kDefaultParticleGroup, QuorPhaseSelfCollide);
        uint32_t seed = 12345u;
        auto jitter = [&seed]
        {
            seed = seed * 1664525u + 1013904223u;
            return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.04f * kRadius;
        };
        for (int i = 0; i < n; ++i)
        {
            const int x = i % side, z = (i / side) % side, y = i / (side * side);
            particles.Place(i,
                            Vec(inset + spacing * static_cast<float>(x) + jitter(),
                                kRadius + spacing * static_cast<float>(y),
                                inset + spacing * static_cast<float>(z) + jitter()),
                            1.0f, kRadius);
            particles.phases[i] = phase;
        }
        m_sim.ActivateRange(n);
        const int layers = (n + side * side - 1) / (side * side);
        const float width = spacing * static_cast<float>(side - 1) + 2.0f * inset;
        AddClosedBox(m_colliders, Vec(width, spacing * static_cast<float>(layers) + 1.0f, width));
        const CollisionMaterial sand{0.5f, 0.7f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        for (int k = 0; k < 6; ++k)
            m_colliders.SetMaterial(k, sand);
        m_material = CreateCollisionMaterial();
        UpdateCollisionMaterial(m_material, &sand);
        std::vector<QuorHandle*> materials(static_cast<size_t>(n), m_material);
        std::vector<int32_t> all(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            all[static_cast<size_t>(i)] = i;
        SetCollisionMaterials(m_sim.Solver(), materials.data(), all.data(), n);
        m_sim.SetGroup(QuorConstraintParticleCollision, 2, grainOrder);
        m_sim.SetGroup(QuorConstraintCollision, 2);
        SolverParameters parameters = m_sim.GetParameters();
        parameters.sleepThreshold = 0.0f;
        parameters.shockPropagation = 0.9f;
        m_sim.SetParameters(parameters);
    }
    ~Granular() { DestroyCollisionMaterial(m_material); }
    Granular(const Granular&) = delete;
    Granular& operator=(const Granular&) = delete;

    void Step()
    {
        const auto start = std::chrono::steady_clock::now();
        CompleteAndRelease(CollisionDetection(m_sim.Solver(), kDt));
        const auto detected = std::chrono::steady_clock::now();
        CompleteAndRelease(::Step(m_sim.Solver(), kDt));
        const auto stepped = std::chrono::steady_clock::now();
        detectionSeconds += std::chrono::duration<double>(detected - start).count();
        stepSeconds += std::chrono::duration<double>(stepped - detected).count();
    }

    // Wall time in each half of the steps since the last reset.
    double detectionSeconds = 0.0, stepSeconds = 0.0;

    // The grains' mean speed, in mm/s: near 0 for a heap at rest.
    double MeanSpeedMillimetres()
    {
        const Particles& particles = m_sim.GetParticles();
        double sum = 0.0;
        const size_t n = particles.velocities.size();
        for (size_t i = 0; i < n; ++i)
        {
            const QuorVector4& v = particles.velocities[i];
            sum += std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y +
                             static_cast<double>(v.z) * v.z);
        }
        return n ? 1e3 * sum / static_cast<double>(n) : 0.0;
    }

private:
    Simulation m_sim;
    Colliders m_colliders;
    QuorHandle* m_material = nullptr;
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
        box.detectionSeconds = box.stepSeconds = 0.0;
        for (auto _ : state)
            box.Step();
        const double steps = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        state.counters["detection_ms"] = 1e3 * box.detectionSeconds / steps;
        state.counters["step_ms"] = 1e3 * box.stepSeconds / steps;
        state.counters["speed_mm_s"] = box.MeanSpeedMillimetres();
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

// Timed steps per run: the heap stays at rest for some thirty steps after
// the settling and these.
constexpr int kTimedSteps = 20;
constexpr int kTimedStepsOfAMillion = 4;

BENCHMARK(BM_GranularBox)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{10000, 100000}, {1, 2, 4, QuorBench::kAllThreads}});
BENCHMARK(BM_GranularBox)
    ->Apply(QuorBench::TimedSteps<kTimedStepsOfAMillion>)
    ->ArgsProduct({{1000000}, {1, QuorBench::kAllThreads}});
BENCHMARK(BM_GranularBoxParallelOrder)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{10000, 100000}, {1, 2, 4, QuorBench::kAllThreads}});
BENCHMARK(BM_GranularBoxParallelOrder)
    ->Apply(QuorBench::TimedSteps<kTimedStepsOfAMillion>)
    ->ArgsProduct({{1000000}, {1, QuorBench::kAllThreads}});
BENCHMARK(BM_GranularBoxStages)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{100000}, {1, QuorBench::kAllThreads}});
BENCHMARK(BM_GranularBoxParallelOrderStages)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{100000}, {1, QuorBench::kAllThreads}});
} // namespace
