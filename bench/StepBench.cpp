// The bare step pipeline: 100 000 active particles under gravity with every
// constraint group disabled, so the figure is the cost of the per-particle
// stages (prediction, velocity and position update) and of the task graph.
// Swept over the size of the worker pool: 0 workers is the calling thread alone.
//
//   quor_bench --benchmark_filter='^BM_Step'
#include "constraints/ConstraintType.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <vector>

namespace
{
using namespace Quor;

struct FallingParticles
{
    // The other arrays take their length from positions.size(), which works because positions is
    // declared first and members are initialised in declaration order.
    explicit FallingParticles(int n)
        : positions(static_cast<size_t>(n)), previous(positions.size(), Vector4::Zero()),
          velocities(positions.size(), Vector4::Zero()), angular(positions.size(), Vector4::Zero()),
          inertia(positions.size(), Vector4::Ones()), forces(positions.size(), Vector4::Zero()),
          torques(positions.size(), Vector4::Zero()), orientations(positions.size(), Quaternion::Identity()),
          previousOrientations(positions.size(), Quaternion::Identity()), invMasses(positions.size(), 1.0f),
          invRotationalMasses(positions.size(), 1.0f), phases(positions.size(), 0), active(positions.size())
    {
        // x repeats every 317 particles (i = 1000 gives 49), so many particles coincide. That does
        // not matter here, as no constraint group is enabled to separate them.
        for (int i = 0; i < n; ++i)
            positions[static_cast<size_t>(i)] = Vector4(static_cast<float>(i % 317), 1000.0f, 0.0f, 0.0f);
        std::iota(active.begin(), active.end(), 0);
        solver = std::make_unique<Solver>(n);
        // The solver gets raw pointers into the vectors, which must not be resized from here on.
        solver->positions = positions.data();
        solver->previousPositions = previous.data();
        solver->velocities = velocities.data();
        solver->angularVelocities = angular.data();
        solver->inverseInertiaTensors = inertia.data();
        solver->externalForces = forces.data();
        solver->externalTorques = torques.data();
        solver->orientations = orientations.data();
        solver->previousOrientations = previousOrientations.data();
        solver->invMasses = invMasses.data();
        solver->invRotationalMasses = invRotationalMasses.data();
        solver->phases = phases.data();
        solver->SetActiveParticles(active.data(), n);
        // With a zero threshold slow particles are not put to sleep, which would shrink the
        // measured work.
        solver->parameters.sleepThreshold = 0.0f;
        for (int type = 0; type < ConstraintTypeCount; ++type)
            solver->GetConstraintGroup(type)->parameters.enabled = 0;
        // Filled after the pointer was handed over; writing elements in place does not move the
        // storage.
        for (auto& w : angular)
            w = Vector4(0.1f, 0.2f, 0.3f, 0.0f);
    }

    AlignedVector<Vector4> positions, previous, velocities, angular, inertia, forces, torques;
    AlignedVector<Quaternion> orientations, previousOrientations;
    std::vector<float> invMasses, invRotationalMasses;
    std::vector<int> phases, active;
    // Declared last, so it is destroyed first, while the arrays it points to still exist.
    std::unique_ptr<Solver> solver;
};

void BM_Step100kParticlesNoConstraints(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    // Set before the scene builds its solver. The override is lifted with -1 only after the inner
    // block has destroyed that solver.
    SetWorkerCountOverride(workers);
    {
        const int n = 100000;
        FallingParticles scene(n);
        const float dt = 1.0f / 240.0f;
        for (int warm = 0; warm < 5; ++warm)
        {
            // Detection is completed before Step is called, as in the timed loop. These five
            // rounds keep first-use costs out of the figures.
            scene.solver->taskManager->Complete(scene.solver->CollisionDetection(dt));
            scene.solver->taskManager->Complete(scene.solver->Step(dt));
        }
        for (auto _ : state)
        {
            scene.solver->taskManager->Complete(scene.solver->CollisionDetection(dt));
            scene.solver->taskManager->Complete(scene.solver->Step(dt));
        }
        state.counters["threads"] = workers + 1;
        // A rate divides by the elapsed seconds and kInvert flips the result: 200 steps in 0.5 s
        // give 0.2 / 0.5 = 0.4, inverted to 2.5 ms per step.
        state.counters["ms_per_step"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["particles_per_s"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate);
    }
    SetWorkerCountOverride(-1);
}
// The calling thread works too, so these arguments mean 1, 2, 4 and 8 threads. Real time is used
// because the caller's CPU time would miss the workers' share.
BENCHMARK(BM_Step100kParticlesNoConstraints)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
