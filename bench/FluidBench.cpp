// A dam break: a block of fluid particles released against one wall of a
// closed box twice its width, stepped through the C interface at 120 Hz with
// 4 density iterations. One benchmark iteration is one step: CollisionDetection
// (particle grid, fluid neighbour pairs, wall contacts) + Step (the density
// solve and the wall contacts). Swept over the particle count and the threads.
//
//   quor_bench --benchmark_filter='^BM_FluidDamBreak'
//
// BM_FluidDamBreakCorrected is the same dam break with viscosity, vorticity
// confinement and atmospheric drag and pressure on, and the end of a frame
// (ApplyPositionInterpolation: the fluid's smoothed positions and ellipsoids)
// after every step; it reports the step's velocity-correction stage and the
// frame's end separately. BM_FluidDamBreakFiveIterations takes five density
// iterations, as the reference figures did.
#include "BenchThreads.h"
#include "QuorHost.h"
#include "StageProfile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{
using namespace QuorHost;

constexpr float kSpacing = 0.1f;
constexpr float kDt = 1.0f / 120.0f;
constexpr int kIterations = 4;

// Block dimensions (x, y, z) for a particle count: 25 layers high, the
// footprint as square as the count allows.
struct BlockSize
{
    int nx, ny, nz;
};

BlockSize BlockFor(int n)
{
    switch (n)
    {
    case 10000:
        return {20, 25, 20};
    case 50000:
        return {40, 25, 50};
    default:
        return {80, 25, n / 2000};
    }
}

class DamBreak
{
public:
    explicit DamBreak(int n, bool corrected = false, int iterations = kIterations)
        : m_block(BlockFor(n)), m_sim(n), m_fluid(n)
    {
        Particles& particles = m_sim.GetParticles();
        int i = 0;
        for (int y = 0; y < m_block.ny; ++y)
            for (int z = 0; z < m_block.nz; ++z)
                for (int x = 0; x < m_block.nx; ++x, ++i)
                {
                    particles.Place(i,
                                    Vec((static_cast<float>(x) + 0.5f) * kSpacing,
                                        (static_cast<float>(y) + 0.5f) * kSpacing,
                                        (static_cast<float>(z) + 0.5f) * kSpacing),
                                    1.0f, 0.5f * kSpacing);
                    m_fluid.MakeFluid(particles, i, kSpacing);
                    if (corrected)
                    {
                        m_fluid.viscosities[static_cast<size_t>(i)] = 0.05f;
                        m_fluid.vorticityConfinement[static_cast<size_t>(i)] = 0.2f;
                        m_fluid.drag[static_cast<size_t>(i)] = 1.0f;
                        m_fluid.pressure[static_cast<size_t>(i)] = 0.1f;
                    }
                }
        m_sim.ActivateRange(n);
        m_fluid.Bind(m_sim.Solver());
        const float d = kSpacing;
        AddClosedBox(m_colliders, Vec(2.0f * m_block.nx * d, 1.6f * m_block.ny * d, m_block.nz * d));
        m_sim.SetGroup(QuorConstraintDensity, iterations, 1);
        SolverParameters parameters = m_sim.GetParameters();
        parameters.sleepThreshold = 0.0f;
        m_sim.SetParameters(parameters);
    }

    void Step()
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        CompleteAndRelease(CollisionDetection(m_sim.Solver(), kDt));
        const Clock::time_point detected = Clock::now();
        CompleteAndRelease(::Step(m_sim.Solver(), kDt));
        const Clock::time_point stepped = Clock::now();
        detectionSeconds += std::chrono::duration<double>(detected - start).count();
        stepSeconds += std::chrono::duration<double>(stepped - detected).count();
    }

    // The end of a frame after the step: renderable positions, the fluid's
    // smoothing and ellipsoids, principal axes.
    void EndFrame()
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        ApplyPositionInterpolation(m_sim.Solver(), nullptr, nullptr, 0.0f, 0.0f);
        frameEndSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Wall time spent in each of the calls since the last reset.
    double detectionSeconds = 0.0, stepSeconds = 0.0, frameEndSeconds = 0.0;

    int Pairs() const
    {
        // The density group's constraints are its fluid particles; the pairs
        // are not exported, so the count stands in.
        return GetConstraintCount(m_sim.Solver(), QuorConstraintDensity);
    }

private:
    BlockSize m_block;
    Simulation m_sim;
    FluidArrays m_fluid;
    Colliders m_colliders;
};

// The scene's collision detection and step, in milliseconds per timed step.
void ReportStageTimes(benchmark::State& state, const DamBreak& scene)
{
    const double steps = static_cast<double>(state.iterations());
    state.counters["detection_ms"] = 1e3 * scene.detectionSeconds / steps;
    state.counters["step_ms"] = 1e3 * scene.stepSeconds / steps;
}

void RunDamBreak(benchmark::State& state, int iterations)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    int fluid = 0;
    {
        DamBreak scene(n, false, iterations);
        // The first steps, while the column starts to fall.
        for (int s = 0; s < 5; ++s)
            scene.Step();
        scene.detectionSeconds = scene.stepSeconds = 0.0;
        for (auto _ : state)
            scene.Step();
        fluid = scene.Pairs();
        ReportStageTimes(state, scene);
    }
    QuorBench::UseDefaultPool();
    state.counters["threads"] = threads;
    state.counters["particles"] = n;
    state.counters["fluid"] = fluid;
}

void BM_FluidDamBreak(benchmark::State& state)
{
    RunDamBreak(state, kIterations);
}

// The reference figures were taken with five density iterations: the same
// dam break at equal iterations.
void BM_FluidDamBreakFiveIterations(benchmark::State& state)
{
    RunDamBreak(state, 5);
}

// Timed steps per run, after the same first steps: the column falls and
// spreads, so runs that time different numbers of steps (one thread takes
// fewer in the same time) would measure different moments of the dam break.
constexpr int kTimedSteps = 60;
constexpr int kTimedStepsOf200k = 15;

BENCHMARK(BM_FluidDamBreakFiveIterations)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{10000, 50000}, {1, QuorBench::kAllThreads, 15}});

// The dam break's steps with the library's profiler on: per sample name, the
// busiest thread's ms per step.
void BM_FluidDamBreakStages(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    QuorBench::StageProfile profile;
    {
        DamBreak scene(n);
        for (int s = 0; s < 5; ++s)
            scene.Step();
        for (auto _ : state)
            profile.Record(state, [&scene] { scene.Step(); });
    }
    profile.Report(state);
    QuorBench::UseDefaultPool();
    state.counters["threads"] = threads;
}

BENCHMARK(BM_FluidDamBreakStages)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{10000, 50000}, {1, QuorBench::kAllThreads, 15}});

// The profiler's record of the step's "ApplyInternalForces" stage (the
// velocity corrections), in milliseconds per step.
double CorrectionMillis()
{
    std::vector<ProfileInfo> samples(static_cast<size_t>(GetProfilingInfoCount()));
    GetProfilingInfo(samples.data(), static_cast<int32_t>(samples.size()));
    double micros = 0.0;
    int stages = 0;
    for (const ProfileInfo& info : samples)
        if (std::strncmp(info.name, "ApplyInternalForces", sizeof info.name) == 0 && info.end > info.start)
        {
            micros += info.end - info.start;
            ++stages;
        }
    return stages ? micros / stages / 1000.0 : 0.0;
}

void BM_FluidDamBreakCorrected(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    double corrections = 0.0;
    {
        DamBreak scene(n, true);
        for (int s = 0; s < 5; ++s)
        {
            scene.Step();
            scene.EndFrame();
        }
        scene.detectionSeconds = scene.stepSeconds = scene.frameEndSeconds = 0.0;
        ClearProfiler();
        EnableProfiler(true);
        for (auto _ : state)
        {
            scene.Step();
            scene.EndFrame();
        }
        EnableProfiler(false);
        corrections = CorrectionMillis();
        ClearProfiler();
        ReportStageTimes(state, scene);
        state.counters["frame_end_ms"] =
            1e3 * scene.frameEndSeconds / static_cast<double>(state.iterations());
    }
    QuorBench::UseDefaultPool();
    state.counters["corrections_ms"] = corrections;
    state.counters["threads"] = threads;
    state.counters["particles"] = n;
}

BENCHMARK(BM_FluidDamBreakCorrected)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{50000}, {1, QuorBench::kAllThreads}});

BENCHMARK(BM_FluidDamBreak)
    ->Apply(QuorBench::TimedSteps<kTimedSteps>)
    ->ArgsProduct({{10000, 50000}, {1, QuorBench::kAllThreads}})
    ->Args({10000, 2})
    ->Args({10000, 4})
    // Fifteen threads, as the reference figures were taken with.
    ->Args({10000, 15})
    ->Args({50000, 15});
BENCHMARK(BM_FluidDamBreak)
    ->Apply(QuorBench::TimedSteps<kTimedStepsOf200k>)
    ->ArgsProduct({{200000}, {1, 2, 4, QuorBench::kAllThreads}});
} // namespace
