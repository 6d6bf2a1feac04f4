// Cost of the per-frame solver work outside the step: carrying the frame's
// motion into the particles, producing the render data, and the bounds query.
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <vector>

using namespace Quor;

namespace
{
// Host arrays for n particles, all active, bound into a solver.
struct BenchScene
{
    // The arrays get their final size in the initialiser list, and the body then gives the solver
    // raw pointers into them. Resizing one later would leave the solver with a stale pointer.
    // Anisotropies take three entries per particle.
    explicit BenchScene(int n)
        : solver(n), positions(n), velocities(n), renderablePositions(n), radii(n), normals(n),
          anisotropies(3 * static_cast<size_t>(n)), orientations(n), renderableOrientations(n),
          startPositions(n), startOrientations(n), invMasses(n, 1.0f), phases(n, 1)
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-10.0f, 10.0f);
        for (int i = 0; i < n; ++i)
        {
            positions[i] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            // The start lies 0.01 away in x, so interpolation has a real distance to cover.
            startPositions[i] = positions[i] + Vector4(0.01f, 0.0f, 0.0f, 0.0f);
            velocities[i] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            radii[i] = Vector4(0.1f, 0.1f, 0.1f, 0.0f);
            // The angle is at most one radian either way about y, while the start orientation is
            // the identity, so rotations differ as well.
            orientations[i] = Quaternion(Eigen::AngleAxisf(0.1f * u(rng), Vector3(0, 1, 0)));
            startOrientations[i] = Quaternion::Identity();
        }
        solver.positions = positions.data();
        solver.velocities = velocities.data();
        solver.renderablePositions = renderablePositions.data();
        solver.principalRadii = radii.data();
        solver.normals = normals.data();
        solver.anisotropies = anisotropies.data();
        solver.orientations = orientations.data();
        solver.renderableOrientations = renderableOrientations.data();
        solver.invMasses = invMasses.data();
        solver.phases = phases.data();
        std::vector<int> active(static_cast<size_t>(n));
        // Lists the indices 0 to n - 1, which makes every particle active.
        std::iota(active.begin(), active.end(), 0);
        solver.SetActiveParticles(active.data(), n);
    }

    Solver solver;
    AlignedVector<Vector4> positions, velocities, renderablePositions, radii, normals, anisotropies;
    AlignedVector<Quaternion> orientations, renderableOrientations;
    AlignedVector<Vector4> startPositions;
    AlignedVector<Quaternion> startOrientations;
    std::vector<float> invMasses;
    std::vector<int> phases;
};

// ApplyFrame with every factor on, for a frame that translates and spins.
void BM_ApplyFrame(benchmark::State& state)
{
    BenchScene scene(static_cast<int>(state.range(0)));
    Solver& s = scene.solver;
    // Places the frame at the origin, unscaled and unrotated, before the first update, so that
    // update has a pose to move on from.
    s.InitializeFrame(Vector4::Zero(), Vector4::Ones(), Quaternion::Identity());
    float t = 0.0f;
    for (auto _ : state)
    {
        // t keeps growing, so every iteration moves the frame 1/60 further along x and turns it
        // 1/60 radian more. With a constant pose there would be no motion to carry over.
        t += 1.0f / 60.0f;
        s.UpdateFrame(Vector4(t, 0, 0, 0), Vector4::Ones(),
                      Quaternion(Eigen::AngleAxisf(t, Vector3(0, 1, 0))), 1.0f / 60.0f);
        // Must follow UpdateFrame, which supplies the motion applied here. Both calls are timed.
        s.ApplyFrame(0.5f, 0.5f, 1.0f, 1.0f, 1.0f / 60.0f);
        benchmark::DoNotOptimize(scene.positions.data());
    }
    state.counters["workers"] = s.taskManager->WorkerCount();
    // Each iteration handles range(0) particles, so the reported rate is particles per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyFrame)->Arg(1000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ApplyPositionInterpolation: interpolation, normals (no triangles) and principal axes.
void BM_ApplyPositionInterpolation(benchmark::State& state)
{
    BenchScene scene(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        // The start arrays are filled once by BenchScene, so each iteration is given the same
        // starting poses.
        scene.solver.ApplyPositionInterpolation(scene.startPositions.data(), scene.startOrientations.data(),
                                                0.02f, 0.01f);
        benchmark::DoNotOptimize(scene.renderablePositions.data());
    }
    state.counters["workers"] = scene.solver.taskManager->WorkerCount();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyPositionInterpolation)
    ->Arg(1000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// UpdateBounds: chunked accumulation and the 4-ary reduction.
void BM_UpdateBounds(benchmark::State& state)
{
    BenchScene scene(static_cast<int>(state.range(0)));
    // BenchScene only sizes the renderable positions, and no interpolation runs here to fill them.
    // They are copied before timing, so the bounds cover real points within 10 of the origin on
    // each axis.
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i)
        scene.renderablePositions[i] = scene.positions[i];
    for (auto _ : state)
    {
        scene.solver.UpdateBounds(nullptr);
        // Marks the bounds as used, so the compiler cannot discard the result.
        benchmark::DoNotOptimize(scene.solver.bounds);
    }
    state.counters["workers"] = scene.solver.taskManager->WorkerCount();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The small count shows mostly the fixed cost of handing out work, the large one how the work
// scales.
BENCHMARK(BM_UpdateBounds)->Arg(1000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace
