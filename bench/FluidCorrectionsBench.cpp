// The fluid passes that run beside the density solve, on a resting block of
// 50 000 fluid particles (50 x 20 x 50 at spacing 0.1, smoothing radius 0.2:
// about 33 neighbours within reach of each, 0.8 M neighbour pairs), on 1 and
// on all threads:
//   - VelocityCorrections: viscosity, vorticity, normals, confinement, drag
//     and pressure (the three passes of one step);
//   - LaplacianSmoothing: smoothed positions and ellipsoids (end of a frame);
//   - DiffuseAdvection: 10 000 diffuse particles averaging the velocities;
//   - DensitySolve: one application of the density group, for scale.
// Each pass is called as the solver calls it, from one thread that completes
// its task chain with the help of the pool.
#include "BenchThreads.h"

#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "particles/DensityConstraintGroup.h"
#include "solver/Solver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Quor;

constexpr int kSideX = 50, kSideY = 20, kSideZ = 50;
constexpr int kParticles = kSideX * kSideY * kSideZ;
constexpr int kDiffuse = 10000;
constexpr float kSpacing = 0.1f;
constexpr float kDt = 1.0f / 60.0f;

// The density of a particle inside an endless cubic lattice of the block's
// spacing: the block is at rest density.
float LatticeDensity()
{
    // Offsets of up to two spacings along each axis cover the smoothing radius of 0.2. Of the 125
    // offsets, 33 satisfy x * x + y * y + z * z <= 4, counting the particle itself at zero
    // distance.
    SphPoly6Kernel poly6;
    float sum = 0.0f;
    for (int x = -2; x <= 2; ++x)
        for (int y = -2; y <= 2; ++y)
            for (int z = -2; z <= 2; ++z)
                sum +=
                    poly6.W(kSpacing * std::sqrt(static_cast<float>(x * x + y * y + z * z)), 2.0f * kSpacing);
    return sum;
}

// Owns the arrays that the solver and its density group see only as raw pointers. They must not be
// resized after the constructor has bound them. The passes reset them by assigning arrays of equal
// size, which copies into the storage already there and keeps the pointers good.
struct FluidScene
{
    // Sizes differ: anisotropies has three entries per particle, diffuse and diffuseOut have
    // kDiffuse entries, and the others have one per particle.
    AlignedVector<Vector4> positions, renderable, velocities, startVelocities, radii, normals, winds,
        anisotropies, vorticities, fluidData, diffuse, diffuseOut, previous, angular, inertia, forces,
        torques;
    AlignedVector<Quaternion> orientations, previousOrientations;
    std::vector<int> phases, diffuseCounts;
    std::vector<float> invMasses, invRotationalMasses, smoothing, rest, viscosity, tension, confinement, drag,
        pressure;
    // Declared last, so it is destroyed first, while the arrays it points into still exist.
    std::unique_ptr<Solver> solver;

    FluidScene()
        : positions(kParticles), renderable(kParticles), velocities(kParticles), startVelocities(kParticles),
          radii(kParticles, Vector4::Constant(0.5f * kSpacing)), normals(kParticles, Vector4::Zero()),
          winds(kParticles, Vector4(1.0f, 0.0f, 0.5f, 0.0f)), anisotropies(3 * kParticles, Vector4::Zero()),
          vorticities(kParticles, Vector4::Zero()), fluidData(kParticles, Vector4::Zero()), diffuse(kDiffuse),
          diffuseOut(kDiffuse), previous(kParticles), angular(kParticles, Vector4::Zero()),
          inertia(kParticles, Vector4::Zero()), forces(kParticles, Vector4::Zero()),
          torques(kParticles, Vector4::Zero()), orientations(kParticles, Quaternion::Identity()),
          previousOrientations(kParticles, Quaternion::Identity()),
          phases(kParticles, MakePhase(1, QuorPhaseSelfCollide | QuorPhaseFluid)), diffuseCounts(kDiffuse),
          invMasses(kParticles, 1.0f), invRotationalMasses(kParticles, 0.0f),
          smoothing(kParticles, 2.0f * kSpacing), rest(kParticles, LatticeDensity()),
          viscosity(kParticles, 0.05f), tension(kParticles, 0.0f), confinement(kParticles, 0.2f),
          drag(kParticles, 1.0f), pressure(kParticles, 0.1f), solver(std::make_unique<Solver>(kParticles))
    {
        // The seed is fixed, so every thread count is measured on the same block.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> jitter(-0.003f, 0.003f);
        std::uniform_real_distribution<float> speed(-0.5f, 0.5f);
        for (int i = 0; i < kParticles; ++i)
        {
            // x runs fastest, then y, then z. Particle 1234 gets x = 34, y = 24 % 20 = 4 and z =
            // 1, and 1 * 1000 + 4 * 50 + 34 leads back to 1234.
            const int x = i % kSideX, y = (i / kSideX) % kSideY, z = i / (kSideX * kSideY);
            Vector4 p;
            // The constant shift equals the largest jitter, so coordinates do not fall below zero:
            // the first column lies between 0 and 0.006.
            p.x() = kSpacing * x + 0.003f + jitter(rng);
            p.y() = kSpacing * y + 0.003f + jitter(rng);
            p.z() = kSpacing * z + 0.003f + jitter(rng);
            p.w() = 0.0f;
            positions[static_cast<size_t>(i)] = p;
            renderable[static_cast<size_t>(i)] = p;
            Vector4 v;
            v.x() = speed(rng);
            v.y() = speed(rng);
            v.z() = speed(rng);
            v.w() = 0.0f;
            startVelocities[static_cast<size_t>(i)] = v;
        }
        // startVelocities stays untouched from here on, as the copy from which the benchmarks
        // restore velocities.
        velocities = startVelocities;
        // Diffuse particles are scattered over the block's extent of 5 by 2 by 5, so they have
        // fluid around them to average.
        std::uniform_real_distribution<float> ux(0.0f, kSideX * kSpacing), uy(0.0f, kSideY * kSpacing),
            uz(0.0f, kSideZ * kSpacing);
        for (Vector4& d : diffuse)
        {
            d.x() = ux(rng);
            d.y() = uy(rng);
            d.z() = uz(rng);
            d.w() = 0.0f;
        }

        Solver& s = *solver;
        // All the pointers are set before the particles are activated and the first detection
        // runs, since both work on the bound solver.
        s.positions = positions.data();
        s.renderablePositions = renderable.data();
        s.velocities = velocities.data();
        s.principalRadii = radii.data();
        s.normals = normals.data();
        s.winds = winds.data();
        s.anisotropies = anisotropies.data();
        s.orientations = orientations.data();
        s.phases = phases.data();
        s.invMasses = invMasses.data();
        // What the step's integration reads and writes besides.
        s.previousPositions = previous.data();
        s.previousOrientations = previousOrientations.data();
        s.angularVelocities = angular.data();
        s.inverseInertiaTensors = inertia.data();
        s.invRotationalMasses = invRotationalMasses.data();
        s.externalForces = forces.data();
        s.externalTorques = torques.data();
        DensityConstraintGroup& g = s.GetDensityGroup();
        g.smoothingRadii = smoothing.data();
        g.restDensities = rest.data();
        g.viscosities = viscosity.data();
        g.surfaceTension = tension.data();
        g.vorticityConfinement = confinement.data();
        g.atmosphericDrag = drag.data();
        g.atmosphericPressure = pressure.data();
        g.vorticities = vorticities.data();
        g.fluidData = fluidData.data();
        // Only the density group: the neighbour search finds fluid pairs only.
        for (auto& group : s.constraintGroups)
            group->parameters.enabled = 0;
        // Has to come after the loop, which switches off every group in the list.
        g.parameters.enabled = 1;
        std::vector<int> all(kParticles);
        std::iota(all.begin(), all.end(), 0);
        s.SetActiveParticles(all.data(), kParticles);
        // Detection must be complete before the density group is applied, because the group works
        // on the pairs it finds. RunFluidPass does not detect again, so the passes it times keep
        // using the pairs found here.
        Complete(s.CollisionDetection(kDt));
        g.Apply(kDt);
    }

    DensityConstraintGroup& Group() { return solver->GetDensityGroup(); }
    void Complete(const std::shared_ptr<Task>& task)
    {
        // A null task means there is nothing to wait for and is passed over.
        if (task)
            solver->taskManager->Complete(task);
    }
};

// Called while the scene is still alive, as the pair count is read from the density group's
// interactions.
void SetCounters(benchmark::State& state, int threads, FluidScene& scene)
{
    state.counters["threads"] = threads;
    state.counters["particles"] = kParticles;
    state.counters["pairs"] = static_cast<double>(scene.Group().interactions.size());
}

// Calls pass(scene, true) to do the work and pass(scene, false) to undo it. The scene is created
// after UsePool and destroyed before UseDefaultPool, so its solver lives entirely under the chosen
// pool; the inner braces are there for that order.
template <typename Pass> void RunFluidPass(benchmark::State& state, Pass pass)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        FluidScene scene;
        // An untimed first run, so that first-use costs stay out of the measurement. The density
        // benchmark also relies on it to save its starting positions.
        pass(scene, true);
        for (auto _ : state)
        {
            // Only the reset falls in the pause. Without it each run would start from the output
            // of the one before, and the iterations would not measure the same work.
            state.PauseTiming();
            pass(scene, false);
            state.ResumeTiming();
            pass(scene, true);
        }
        SetCounters(state, threads, scene);
    }
    QuorBench::UseDefaultPool();
}

// `run` false: put back what the pass changes, with the timer paused.
void BM_FluidVelocityCorrections_50000Particles(benchmark::State& state)
{
    RunFluidPass(state,
                 [](FluidScene& scene, bool run)
                 {
                     if (run)
                     {
                         scene.Group().ApplyVelocityCorrections(kDt);
                         return;
                     }
                     // What the density solve clears before every correction.
                     scene.velocities = scene.startVelocities;
                     std::fill(scene.vorticities.begin(), scene.vorticities.end(), Vector4::Zero());
                     std::fill(scene.normals.begin(), scene.normals.end(), Vector4::Zero());
                     // This buffer belongs to the group and not to the scene. Filling it clears
                     // the values and keeps its size.
                     auto& gradients = scene.Group().vorticityGradients;
                     std::fill(gradients.begin(), gradients.end(), Vector4::Zero());
                 });
}

void BM_FluidLaplacianSmoothing_50000Particles(benchmark::State& state)
{
    RunFluidPass(state,
                 [](FluidScene& scene, bool run)
                 {
                     // The reset copies the unsmoothed positions back, so that smoothing is not
                     // applied again to its own result.
                     if (run)
                         scene.Group().LaplacianSmoothing();
                     else
                         scene.renderable = scene.positions;
                 });
}

void BM_FluidDiffuseAdvection_50000Particles_10000Diffuse(benchmark::State& state)
{
    RunFluidPass(state,
                 [](FluidScene& scene, bool run)
                 {
                     // Results go to diffuseOut and diffuseCounts, separate from the diffuse
                     // positions passed in, so a call with run false does nothing.
                     if (run)
                         scene.solver->InterpolateDiffuseParticles(
                             scene.velocities.data(), scene.diffuse.data(), scene.diffuseOut.data(),
                             scene.diffuseCounts.data(), kDiffuse);
                 });
}

void BM_FluidDensitySolve_50000Particles(benchmark::State& state)
{
    // Declared out here because the scene exists only inside RunFluidPass, while the saved
    // positions must last from one call of the lambda to the next.
    AlignedVector<Vector4> start;
    RunFluidPass(state,
                 [&start](FluidScene& scene, bool run)
                 {
                     // Filled on the first call, the untimed run, before Apply moves anything.
                     // Later calls find it filled and leave it alone.
                     if (start.empty())
                         start = scene.positions;
                     if (run)
                         scene.Group().Apply(kDt);
                     else
                         scene.positions = start;
                 });
}

// Whole steps (collision detection, then the step with one density
// application and the corrections), as a host runs them. The profiler tells
// how long the step's "ApplyInternalForces" stage took: there the corrections
// run as phases of the step's team.
void BM_FluidStep_50000Particles(benchmark::State& state)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        FluidScene scene;
        Solver& s = *scene.solver;
        // With gravity's y component at zero, the block is not pulled down during the steps.
        s.parameters.gravity[1] = 0.0f;
        s.parameters.sleepThreshold = 0.0f;
        scene.Group().parameters.iterations = 1;
        // Taken after the constructor's density application, so every iteration starts from those
        // slightly relaxed positions.
        const AlignedVector<Vector4> start = scene.positions;
        Profiler& profiler = GetProfiler();
        double stageMicros = 0.0;
        int stages = 0;
        std::vector<ProfileInfo> samples;
        for (auto _ : state)
        {
            state.PauseTiming();
            // Positions and velocities go back to their starting values while the timer is paused,
            // so that the motion of one step does not build up over the iterations.
            scene.positions = start;
            scene.velocities = scene.startVelocities;
            // Cleared before recording starts, so the samples read below belong to this iteration
            // alone.
            profiler.Clear();
            profiler.SetEnabled(true);
            state.ResumeTiming();
            // Detection is completed before Step is called, because the step solves the contacts
            // and pairs it finds.
            scene.Complete(s.CollisionDetection(kDt));
            scene.Complete(s.Step(kDt));
            state.PauseTiming();
            // Recording stops before the count is taken, so the number of samples cannot grow
            // between sizing the array and filling it.
            profiler.SetEnabled(false);
            samples.resize(static_cast<size_t>(profiler.GetInfoCount()));
            profiler.GetProfilingInfo(samples.data(), static_cast<int>(samples.size()));
            for (const ProfileInfo& info : samples)
            {
                // strnlen stops at the end of the fixed-size field, so a name that fills it
                // without a terminator is still read correctly.
                const std::string name(info.name, strnlen(info.name, sizeof info.name));
                // Samples with no duration are left out of both the sum and the count, so they do
                // not pull the mean down.
                if (name == "ApplyInternalForces" && info.end > info.start)
                {
                    stageMicros += info.end - info.start;
                    ++stages;
                }
            }
            state.ResumeTiming();
        }
        SetCounters(state, threads, scene);
        // The mean per recorded sample, turned from microseconds into milliseconds: three samples
        // totalling 6000 give 2.0. With no sample it reports 0 instead of dividing by zero.
        state.counters["internal_forces_ms"] = stages ? stageMicros / stages / 1000.0 : 0.0;
    }
    QuorBench::UseDefaultPool();
}

// Wall time is used because the work is shared with pool threads, whose effort the calling
// thread's CPU time would not show.
void Threads(benchmark::internal::Benchmark* b)
{
    b->ArgName("threads")->Arg(1)->Arg(QuorBench::kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
}
} // namespace

// Threads registers each benchmark once per thread count. The argument arrives as state.range(0),
// which RunFluidPass and BM_FluidStep_50000Particles hand to UsePool.
BENCHMARK(BM_FluidVelocityCorrections_50000Particles)->Apply(Threads);
BENCHMARK(BM_FluidLaplacianSmoothing_50000Particles)->Apply(Threads);
BENCHMARK(BM_FluidDiffuseAdvection_50000Particles_10000Diffuse)->Apply(Threads);
BENCHMARK(BM_FluidDensitySolve_50000Particles)->Apply(Threads);
BENCHMARK(BM_FluidStep_50000Particles)->Apply(Threads);
