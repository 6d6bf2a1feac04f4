// Pins through the public interface: 10 000 particles, each pinned (position
// and orientation) to one collider, one step per iteration with every other
// group disabled. Scenes: the step alone with the pin group off (the baseline
// to subtract), pins on a collider without a rigidbody (an animated character
// holding cloth), and pins on one shared dynamic rigidbody, where every pin
// pushes the same body under its lock. Swept over 1 thread and all threads.
//
//   quor_bench --benchmark_filter='^BM_Pin'
#include "BenchThreads.h"
#include "quor/quor.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace
{
using Vec4 = Eigen::Vector4f;
template <typename T> using Aligned = std::vector<T, Eigen::aligned_allocator<T>>;

constexpr int kParticles = 10000;
constexpr float kDt = 1.0f / 60.0f;

enum Scene
{
    kNoPins = 0,
    kCollider = 1,
    kRigidbody = 2,
};

struct PinnedParticles
{
    explicit PinnedParticles(Scene scene)
        : solver(CreateSolver(kParticles)), positions(kParticles), start(kParticles),
          previous(kParticles, Vec4::Zero()), velocities(kParticles, Vec4::Zero()),
          angular(kParticles, Vec4::Zero()), inertia(kParticles, Vec4::Ones()),
          forces(kParticles, Vec4::Zero()), torques(kParticles, Vec4::Zero()),
          deltas(kParticles, Vec4::Zero()), orientations(kParticles), previousOrientations(kParticles),
          orientationDeltas(kParticles, Vec4::Zero()), invMasses(kParticles, 1.0f),
          invRotationalMasses(kParticles, 1.0f), counts(kParticles, 0), orientationCounts(kParticles, 0),
          phases(kParticles, 1), indices(kParticles), offsets(kParticles),
          rests(kParticles, Vec4(0, 0, 0, 1)), stiffnesses(2 * kParticles, 0.0f)
    {
        // A 100 x 100 sheet hanging from a collider, every particle a little
        // off its pin point so that each pin does work.
        for (int i = 0; i < kParticles; ++i)
        {
            const float x = 0.02f * static_cast<float>(i % 100), z = 0.02f * static_cast<float>(i / 100);
            offsets[static_cast<size_t>(i)] = Vec4(x, -0.5f, z, 0.0f);
            start[static_cast<size_t>(i)] =
                Vec4(x + 0.01f * std::sin(static_cast<float>(i)), -0.45f, z, 0.0f);
            orientations[static_cast<size_t>(i)] = Vec4(0.0f, std::sin(0.1f), 0.0f, std::cos(0.1f));
        }
        previousOrientations = orientations;
        startOrientations = orientations;
        std::iota(indices.begin(), indices.end(), 0);
        positions = start;

        SetParticlePositions(solver, C(positions));
        SetParticlePreviousPositions(solver, C(previous));
        SetParticleVelocities(solver, C(velocities));
        SetParticleAngularVelocities(solver, C(angular));
        SetParticleInverseInertiaTensors(solver, C(inertia));
        SetParticleExternalForces(solver, C(forces));
        SetParticleExternalTorques(solver, C(torques));
        SetParticlePositionDeltas(solver, C(deltas));
        SetParticleOrientations(solver, Q(orientations));
        SetParticlePreviousOrientations(solver, Q(previousOrientations));
        SetParticleOrientationDeltas(solver, Q(orientationDeltas));
        SetParticleInverseMasses(solver, invMasses.data());
        SetParticleInverseRotationalMasses(solver, invRotationalMasses.data());
        SetParticlePositionConstraintCounts(solver, counts.data());
        SetParticleOrientationConstraintCounts(solver, orientationCounts.data());
        SetParticlePhases(solver, phases.data());
        SetActiveParticles(solver, indices.data(), kParticles);
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &p);
        for (int type = 0; type < QuorConstraintTypeCount; ++type)
        {
            ConstraintGroupParameters g;
            GetConstraintGroupParameters(solver, type, &g);
            g.enabled = type == QuorConstraintPin && scene != kNoPins;
            SetConstraintGroupParameters(solver, type, &g);
        }

        collider = CreateCollider();
        ColliderAdaptor pose{};
        pose.rotation = {0.0f, std::sin(0.2f), 0.0f, std::cos(0.2f)};
        pose.translation[1] = 1.0f;
        pose.scale[0] = pose.scale[1] = pose.scale[2] = 1.0f;
        UpdateCollider(collider, &pose);
        if (scene == kRigidbody)
        {
            body = CreateRigidbody();
            SetColliderRigidbody(collider, body);
            bodyState.rotation = pose.rotation;
            bodyState.centerOfMass[1] = 1.0f;
            bodyState.inverseInertiaTensor[0] = bodyState.inverseInertiaTensor[1] =
                bodyState.inverseInertiaTensor[2] = 0.5f;
            bodyState.inverseMass = 0.1f;
            UpdateRigidbody(body, &bodyState);
        }
        std::vector<QuorHandle*> boxes(kParticles, collider);
        batch = CreateBatch(QuorConstraintPin);
        SetPinConstraints(batch, indices.data(), C(offsets), Q(rests), boxes.data(), stiffnesses.data(),
                          kParticles);
        SetActiveConstraints(batch, kParticles);
        AddBatch(solver, batch);
        QuorHandle* task = CollisionDetection(solver, kDt); // takes the batch in
        Complete(task);
        DestroyBatch(task);
    }
    ~PinnedParticles()
    {
        DestroySolver(solver);
        DestroyBatch(batch);
        DestroyCollider(collider);
        DestroyRigidbody(body);
    }

    // Back to the perturbed sheet at rest and the body at rest, so that every
    // step does the same work.
    void Reset()
    {
        positions = start;
        orientations = startOrientations;
        std::fill(velocities.begin(), velocities.end(), Vec4::Zero());
        std::fill(angular.begin(), angular.end(), Vec4::Zero());
        if (body)
            UpdateRigidbody(body, &bodyState);
    }

    void Step()
    {
        QuorHandle* task = ::Step(solver, kDt);
        Complete(task);
        DestroyBatch(task);
    }

    static QuorVector4* C(Aligned<Vec4>& v) { return reinterpret_cast<QuorVector4*>(v.data()); }
    static QuorQuaternion* Q(Aligned<Vec4>& v) { return reinterpret_cast<QuorQuaternion*>(v.data()); }

    QuorSolver* solver;
    Aligned<Vec4> positions, start, previous, velocities, angular, inertia, forces, torques, deltas;
    Aligned<Vec4> orientations, startOrientations, previousOrientations, orientationDeltas;
    std::vector<float> invMasses, invRotationalMasses;
    std::vector<int32_t> counts, orientationCounts, phases, indices;
    Aligned<Vec4> offsets, rests;
    std::vector<float> stiffnesses;
    QuorHandle* collider = nullptr;
    QuorHandle* body = nullptr;
    QuorHandle* batch = nullptr;
    RigidbodyAdaptor bodyState{};
};

// Arguments: scene (0 no pins, 1 collider without rigidbody, 2 shared dynamic
// rigidbody) and threads (1, or 0 for all: the default pool).
void BM_PinStep10k(benchmark::State& state)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(1)));
    {
        PinnedParticles scene(static_cast<Scene>(state.range(0)));
        scene.Step(); // warm-up: tasks, caches
        for (auto _ : state)
        {
            state.PauseTiming();
            scene.Reset();
            state.ResumeTiming();
            scene.Step();
        }
        state.counters["threads"] = threads;
        state.counters["pins"] = state.range(0) == kNoPins ? 0 : kParticles;
    }
    QuorBench::UseDefaultPool();
}
BENCHMARK(BM_PinStep10k)
    ->ArgNames({"scene", "threads"})
    ->ArgsProduct({{kNoPins, kCollider, kRigidbody}, {1, QuorBench::kAllThreads}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
