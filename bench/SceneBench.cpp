// Whole-scene benchmarks through the public interface, built with the same
// host code as the demo (QuorHost.h): cloth grids of distance + bend constraints, a long
// rope of distance constraints against one chain constraint, and the thread
// scaling of a 256 x 256 cloth.
//
// One benchmark iteration is one frame of 4 substeps, each a completed
// CollisionDetection and Step (4 Steps), plus the frame's UpdateFrame,
// ApplyFrame and ApplyPositionInterpolation. Reported per benchmark:
//   ms_per_step         wall time of a frame / 4 (a Step with its collision
//                       detection and its share of the frame work)
//   particle_it_per_s   particles x global iterations x steps per second
//   threads             threads that work a step (the pool's workers + the caller)
// Names give the scene size, the substeps per frame, the group iterations and
// the thread count.
#include "BenchThreads.h"
#include "QuorHost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace QuorHost;
using QuorBench::kAllThreads;
using QuorBench::UsePool;

constexpr int kSubsteps = 4;
constexpr int kIterations = 4;
constexpr float kFrameTime = 1.0f / 60.0f;
constexpr int kWarmupFrames = 3;
// Frames between restores of the initial state: the scene stays in its early,
// lively motion instead of settling, and the restore is not timed.
constexpr int kFramesPerRun = 60;

// Copies of the arrays a run changes, so the scene can be put back.
class Snapshot
{
public:
    explicit Snapshot(const Particles& particles)
        : m_positions(Copy(particles.positions)), m_previous(Copy(particles.previousPositions)),
          m_velocities(Copy(particles.velocities))
    {
    }
    void Restore(Particles& particles) const
    {
        std::copy(m_positions.begin(), m_positions.end(), particles.positions.begin());
        std::copy(m_previous.begin(), m_previous.end(), particles.previousPositions.begin());
        std::copy(m_velocities.begin(), m_velocities.end(), particles.velocities.begin());
    }

private:
    static std::vector<QuorVector4> Copy(const AlignedArray<QuorVector4>& array)
    {
        return std::vector<QuorVector4>(array.data(), array.data() + array.size());
    }
    std::vector<QuorVector4> m_positions, m_previous, m_velocities;
};

// Runs frames of `sim` in the timed loop and reports the counters.
void RunFrames(benchmark::State& state, Simulation& sim, int threads)
{
    FrameDriver driver(sim.Solver(), sim.GetParticles(), kSubsteps, kFrameTime);
    driver.Initialize();
    const Snapshot initial(sim.GetParticles());
    for (int frame = 0; frame < kWarmupFrames; ++frame)
        driver.Advance();
    initial.Restore(sim.GetParticles());

    int framesSinceRestore = 0;
    double frameMs = 0.0;
    for (auto _ : state)
    {
        if (framesSinceRestore == kFramesPerRun)
        {
            state.PauseTiming();
            initial.Restore(sim.GetParticles());
            framesSinceRestore = 0;
            state.ResumeTiming();
        }
        driver.Advance();
        frameMs += driver.LastFrameMs();
        ++framesSinceRestore;
    }

    const double particles = static_cast<double>(sim.Active().size());
    // Timed by the frame driver around each frame, so it is a plain number of
    // milliseconds (the library's own rate counters would print it as seconds).
    state.counters["ms_per_step"] = frameMs / (static_cast<double>(state.iterations()) * kSubsteps);
    state.counters["particle_it_per_s"] = benchmark::Counter(particles * kIterations * kSubsteps,
                                                             benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = threads;
    state.counters["particles"] = particles;
    state.counters["constraints"] = sim.ConstraintCount();
    state.counters["batches"] = sim.BatchCount();
}

void UseBenchParameters(Simulation& sim)
{
    SolverParameters parameters = sim.GetParameters();
    parameters.damping = 0.1f;
    // Keep every particle awake: a resting particle gains only g * dt per
    // substep, below the default sleep threshold, and a sleeping scene would
    // measure less work.
    parameters.sleepThreshold = 0.0f;
    sim.SetParameters(parameters);
}

// A side x side cloth, level, pinned at two corners: structural and shear
// distance constraints and bend triples along rows and columns.
void BM_Cloth(benchmark::State& state, int side, int threads)
{
    const int usedThreads = UsePool(threads);
    {
        ClothDesc desc;
        desc.nx = side;
        desc.ny = side;
        desc.spacing = 1.0f / static_cast<float>(side);
        desc.origin = Vec(-0.5f, 1.0f, 0.0f);
        desc.inverseMass = 1.0f;
        desc.bendCompliance = 1.0e-4f;
        desc.pins = {{0, 0}, {side - 1, 0}};
        const Cloth cloth = BuildClothGrid(desc);

        Simulation sim(cloth.Count());
        sim.GetParticles().PlaceAll(cloth.positions, cloth.inverseMasses);
        sim.ActivateRange(cloth.Count());
        sim.AddConstraints(QuorConstraintDistance, cloth.distances);
        sim.AddConstraints(QuorConstraintBend, cloth.bends);
        sim.SetGroup(QuorConstraintDistance, kIterations);
        sim.SetGroup(QuorConstraintBend, kIterations);
        UseBenchParameters(sim);
        RunFrames(state, sim, usedThreads);
    }
    QuorBench::UseDefaultPool();
}

// A rope of 10 000 segments pinned at one end and released level: either
// 10 000 distance constraints (two colours) or one chain constraint over all
// 10 001 particles (solved by one thread, whatever the pool).
void BM_Rope(benchmark::State& state, QuorConstraintType type, int threads)
{
    constexpr int kSegments = 10000;
    const int usedThreads = UsePool(threads);
    {
        const Rope rope = BuildRope(Vec(0, 1, 0), Vec(1, 0, 0), kSegments, 1.0e-3f);
        Simulation sim(rope.Count());
        sim.GetParticles().PlaceAll(rope.positions, 1.0f);
        sim.GetParticles().Pin(0);
        sim.ActivateRange(rope.Count());
        sim.AddConstraints(type, type == QuorConstraintChain ? rope.chain : rope.distances);
        sim.SetGroup(type, kIterations);
        UseBenchParameters(sim);
        RunFrames(state, sim, usedThreads);
    }
    QuorBench::UseDefaultPool();
}

std::string ThreadsName(int threads)
{
    return threads == kAllThreads ? "all" : std::to_string(threads);
}

std::string ClothName(const char* family, int side, int threads)
{
    char name[160];
    std::snprintf(name, sizeof name, "%s/%dx%d/distance+bend/substeps:%d/iterations:%d/threads:%s", family,
                  side, side, kSubsteps, kIterations, ThreadsName(threads).c_str());
    return name;
}

const bool registered = []
{
    auto configure = [](benchmark::internal::Benchmark* b)
    { b->UseRealTime()->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime(); };
    for (int side : {64, 128, 256, 512})
        for (int threads : {1, kAllThreads})
            configure(benchmark::RegisterBenchmark(ClothName("SceneCloth", side, threads).c_str(), BM_Cloth,
                                                   side, threads));
    for (QuorConstraintType type : {QuorConstraintDistance, QuorConstraintChain})
        for (int threads : {1, kAllThreads})
        {
            char name[160];
            std::snprintf(name, sizeof name,
                          "SceneRope/10000segments/%s/substeps:%d/iterations:%d/threads:%s",
                          type == QuorConstraintChain ? "chain" : "distance", kSubsteps, kIterations,
                          ThreadsName(threads).c_str());
            configure(benchmark::RegisterBenchmark(name, BM_Rope, type, threads));
        }
    for (int threads : {1, 2, 4, kAllThreads})
        configure(benchmark::RegisterBenchmark(ClothName("SceneClothScaling", 256, threads).c_str(), BM_Cloth,
                                               256, threads));
    return true;
}();
} // namespace
