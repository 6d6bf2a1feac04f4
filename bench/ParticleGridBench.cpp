// The solver's particle grid over 100 000 particles: re-binning when 1 % of
// the particles change cell against building the grid afresh, and the
// neighbour search of particles resting in a box, on 1 and 8 threads.
//
// The scene: 100 000 particles of radius 0.05 on a 50 x 50 x 40 lattice of
// spacing 0.1 (cells of 0.125, so about one particle per cell), each touching
// its six neighbours, all of one self-colliding group. In the fluid variant
// every particle is a fluid particle with smoothing radius 0.2 (cells of
// 0.25): about 33 neighbours within reach of each.
#include "BenchThreads.h"

#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace
{
using namespace Quor;

constexpr int kSideX = 50, kSideY = 50, kSideZ = 40;
constexpr int kParticles = kSideX * kSideY * kSideZ;
constexpr float kSpacing = 0.1f;
constexpr float kDt = 0.01f;

// Host arrays and a solver bound to them; the solver takes the pool that
// UsePool set up.
struct LatticeScene
{
    AlignedVector<Vector4> positions, velocities, restPositions, radii;
    AlignedVector<Quaternion> orientations;
    std::vector<int> phases;
    std::vector<float> smoothing;
    std::unique_ptr<Solver> solver;

    explicit LatticeScene(bool fluid)
        : positions(kParticles), velocities(kParticles, Vector4::Zero()),
          restPositions(kParticles, Vector4::Zero()), radii(kParticles, Vector4(0.05f, 0.05f, 0.05f, 0.0f)),
          orientations(kParticles, Quaternion::Identity()),
          phases(kParticles, MakePhase(1, QuorPhaseSelfCollide | (fluid ? QuorPhaseFluid : 0))),
          smoothing(kParticles, 0.2f), solver(std::make_unique<Solver>(kParticles))
    {
        // Just off the cell boundaries, so that rounding never decides a cell.
        for (int i = 0; i < kParticles; ++i)
        {
            const int x = i % kSideX, y = (i / kSideX) % kSideY, z = i / (kSideX * kSideY);
            positions[static_cast<size_t>(i)] =
                Vector4(kSpacing * x + 0.003f, kSpacing * y + 0.003f, kSpacing * z + 0.003f, 0.0f);
        }
        solver->positions = positions.data();
        solver->velocities = velocities.data();
        solver->restPositions = restPositions.data();
        solver->principalRadii = radii.data();
        solver->orientations = orientations.data();
        solver->phases = phases.data();
        solver->GetDensityGroup().smoothingRadii = smoothing.data();
        solver->dimensionMask = Vector4(1, 1, 1, 0);
        std::vector<int> all(kParticles);
        std::iota(all.begin(), all.end(), 0);
        solver->SetActiveParticles(all.data(), kParticles);
    }

    ParticleGrid& Grid() { return solver->GetParticleGrid(); }
    void Complete(const std::shared_ptr<Task>& task) { solver->taskManager->Complete(task); }
    void Update(ParticleGrid& grid)
    {
        Complete(grid.Update(solver->GetDensityGroup(), positions.data(), velocities.data(), radii.data(),
                             phases.data(), solver->activeParticles, kDt));
    }
    void Search()
    {
        auto& contacts =
            static_cast<ParticleCollisionConstraintGroup&>(*solver->GetConstraintGroup(ParticleCollision));
        Complete(Grid().UpdateNeighbourLists(contacts, solver->GetDensityGroup(), positions.data(),
                                             velocities.data(), restPositions.data(), radii.data(),
                                             phases.data(), kDt));
    }
    size_t Contacts()
    {
        return static_cast<ParticleCollisionConstraintGroup&>(*solver->GetConstraintGroup(ParticleCollision))
            .contacts.size();
    }
};

void SetCounters(benchmark::State& state, int threads)
{
    state.counters["threads"] = threads;
    state.counters["particles"] = kParticles;
}

// Re-binning after 1 % of the particles moved one cell along x: every
// iteration moves the same 1 000 particles, forth and back on alternate
// iterations, so the scene keeps its shape. The keys of all 100 000 are
// computed; 1 000 change cell.
void BM_ParticleGridUpdate_100000Particles_1PercentMoving(benchmark::State& state)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        LatticeScene scene(false);
        scene.Update(scene.Grid());
        state.counters["cells"] = double(scene.Grid().cells.size());
        std::mt19937 rng(1);
        std::vector<int> movers(kParticles);
        std::iota(movers.begin(), movers.end(), 0);
        std::shuffle(movers.begin(), movers.end(), rng);
        movers.resize(kParticles / 100);
        float direction = 1.0f;
        const auto move = [&]
        {
            for (int p : movers)
                scene.positions[static_cast<size_t>(p)].x() += direction * 0.125f;
            direction = -direction;
        };
        // Warm-up: both directions once, so the grid has made the cells it will use.
        for (int k = 0; k < 2; ++k)
        {
            move();
            scene.Update(scene.Grid());
        }
        for (auto _ : state)
        {
            state.PauseTiming();
            move();
            state.ResumeTiming();
            scene.Update(scene.Grid());
        }
        SetCounters(state, threads);
    }
    QuorBench::UseDefaultPool();
}

// The same grid built from nothing: a fresh grid, made with the timer
// stopped, files all 100 000 particles.
void BM_ParticleGridRebuild_100000Particles(benchmark::State& state)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        LatticeScene scene(false);
        for (auto _ : state)
        {
            state.PauseTiming();
            auto fresh = std::make_unique<ParticleGrid>(scene.solver.get(), kParticles);
            state.ResumeTiming();
            scene.Update(*fresh);
            state.PauseTiming();
            fresh.reset();
            state.ResumeTiming();
        }
        SetCounters(state, threads);
    }
    QuorBench::UseDefaultPool();
}

// The neighbour search over the resting lattice: contacts (solid) or fluid
// pairs (fluid) of every particle, in the grid's nine passes.
void NeighbourLists(benchmark::State& state, bool fluid)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        LatticeScene scene(fluid);
        scene.Update(scene.Grid());
        for (int k = 0; k < 3; ++k)
            scene.Search();
        for (auto _ : state)
            scene.Search();
        state.counters["contacts"] = double(scene.Contacts());
        state.counters["interactions"] = double(scene.solver->GetDensityGroup().interactions.size());
        state.counters["packets"] = double(scene.solver->GetDensityGroup().packetEnds.size());
        SetCounters(state, threads);
    }
    QuorBench::UseDefaultPool();
}

void BM_ParticleGridNeighbourLists_100000Resting_Solid(benchmark::State& state)
{
    NeighbourLists(state, false);
}
void BM_ParticleGridNeighbourLists_100000Resting_Fluid(benchmark::State& state)
{
    NeighbourLists(state, true);
}

BENCHMARK(BM_ParticleGridUpdate_100000Particles_1PercentMoving)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleGridRebuild_100000Particles)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleGridNeighbourLists_100000Resting_Solid)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParticleGridNeighbourLists_100000Resting_Fluid)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
