// Cosserat rods stepped through the public interface: 100 rods of 100
// segments (10 000 segments, 10 100 particles), each clamped at its root
// (position and orientation fixed) and released level under gravity.
//
// Rod r runs along +z from (r % 10, r / 10, 0) * 0.5, segment length 0.01;
// node 0 of each rod is fixed, the others have inverse mass 100 (the tip
// 200) and inverse rotational mass 100; segment i's frame is node i's
// orientation. 10 000 stretch-shear constraints (compliance 0) and 9 900
// bend-twist constraints (compliances 1e-4, 1e-4, 1e-3), each kind in two
// batches by the parity of the segment across all rods, odd after even.
// Both groups sequential with 4 iterations; every other group disabled, so
// the figure is the rods and the step's per-particle stages. dt = 1/240,
// damping 0, sleeping off.
//
// One benchmark iteration is one step (CollisionDetection + Complete, Step +
// Complete), in ms. Ten warm-up steps; every 60 steps the start state is put
// back with the timer paused, so the rods stay in their early motion.
//
//   quor_bench --benchmark_filter='^BM_Rods'
//
// RelWithDebInfo build (-O2), medians of 3 repetitions, 2026-12-24, the
// 15-thread AMD EPYC virtual machine of the README, shared with other builds
// (load average about 5): 1 thread 3.65 ms per step (5.4 M constraints/s),
// all threads (8) 0.65 ms per step (30.8 M constraints/s), 5.6 times faster.
#include "BenchThreads.h"

#include "quor/quor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace
{
constexpr int kRods = 100;
constexpr int kSegments = 100;
constexpr float kSegmentLength = 0.01f;
constexpr float kDt = 1.0f / 240.0f;
constexpr int kIterations = 4;

// 16-byte aligned host storage for QuorVector4 and QuorQuaternion arrays.
template <typename T> struct AlignedArray
{
    explicit AlignedArray(size_t n, const T& value)
        : size(n), data(static_cast<T*>(std::aligned_alloc(16, ((n * sizeof(T) + 15) / 16) * 16)))
    {
        for (size_t i = 0; i < n; ++i)
            data[i] = value;
    }
    ~AlignedArray() { std::free(data); }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    void CopyFrom(const AlignedArray& other)
    {
        for (size_t i = 0; i < size; ++i)
            data[i] = other.data[i];
    }
    size_t size;
    T* data;
};

struct RodForest
{
    static constexpr int kParticles = kRods * (kSegments + 1);

    RodForest()
        : positions(kParticles, QuorVector4{0, 0, 0, 0}), startPositions(kParticles, QuorVector4{0, 0, 0, 0}),
          previous(kParticles, QuorVector4{0, 0, 0, 0}), velocities(kParticles, QuorVector4{0, 0, 0, 0}),
          angular(kParticles, QuorVector4{0, 0, 0, 0}), inertia(kParticles, QuorVector4{1, 1, 1, 0}),
          forces(kParticles, QuorVector4{0, 0, 0, 0}), torques(kParticles, QuorVector4{0, 0, 0, 0}),
          positionDeltas(kParticles, QuorVector4{0, 0, 0, 0}),
          orientations(kParticles, QuorQuaternion{0, 0, 0, 1}),
          previousOrientations(kParticles, QuorQuaternion{0, 0, 0, 1}),
          orientationDeltas(kParticles, QuorQuaternion{0, 0, 0, 0}),
          identity(kRods * kSegments, QuorQuaternion{0, 0, 0, 1}), invMasses(kParticles, 100.0f),
          invRotationalMasses(kParticles, 100.0f), positionCounts(kParticles, 0),
          orientationCounts(kParticles, 0), phases(kParticles, 0), active(kParticles)
    {
        for (int r = 0; r < kRods; ++r)
            for (int i = 0; i <= kSegments; ++i)
            {
                const int p = Node(r, i);
                positions.data[p] =
                    QuorVector4{0.5f * static_cast<float>(r % 10), 0.5f * static_cast<float>(r / 10),
                                kSegmentLength * static_cast<float>(i), 0.0f};
                if (i == 0)
                    invMasses[p] = invRotationalMasses[p] = 0.0f;
                if (i == kSegments)
                {
                    invMasses[p] = 200.0f;
                    invRotationalMasses[p] = 0.0f;
                }
            }
        startPositions.CopyFrom(positions);
        for (int p = 0; p < kParticles; ++p)
            active[p] = p;

        for (int parity = 0; parity < 2; ++parity)
        {
            Kind& s = stretchShear[parity];
            Kind& b = bendTwist[parity];
            for (int r = 0; r < kRods; ++r)
            {
                for (int i = parity; i < kSegments; i += 2)
                {
                    s.indices.insert(s.indices.end(), {Node(r, i), Node(r, i + 1)});
                    s.frames.push_back(Node(r, i));
                    s.lengths.push_back(kSegmentLength);
                    s.compliances.insert(s.compliances.end(), {0.0f, 0.0f, 0.0f});
                }
                for (int i = parity; i + 1 < kSegments; i += 2)
                {
                    b.frames.insert(b.frames.end(), {Node(r, i), Node(r, i + 1)});
                    b.compliances.insert(b.compliances.end(), {1e-4f, 1e-4f, 1e-3f});
                }
            }
            s.box = CreateBatch(QuorConstraintStretchShear);
            s.count = static_cast<int32_t>(s.lengths.size());
            SetStretchShearConstraints(s.box, s.indices.data(), s.frames.data(), s.lengths.data(),
                                       identity.data, s.compliances.data(), s.count);
            b.box = CreateBatch(QuorConstraintBendTwist);
            b.count = static_cast<int32_t>(b.frames.size() / 2);
            SetBendTwistConstraints(b.box, b.frames.data(), identity.data, b.compliances.data(), b.count);
            constraints += s.count + b.count;
        }
    }

    ~RodForest()
    {
        for (Kind* k : {&stretchShear[0], &stretchShear[1], &bendTwist[0], &bendTwist[1]})
            DestroyBatch(k->box);
    }

    static int Node(int rod, int i) { return rod * (kSegments + 1) + i; }

    // A solver for the current pool size, the rods added and taken in.
    QuorSolver* CreateRodSolver()
    {
        QuorSolver* solver = CreateSolver(kParticles);
        SetParticlePositions(solver, positions.data);
        SetParticlePreviousPositions(solver, previous.data);
        SetParticleVelocities(solver, velocities.data);
        SetParticleAngularVelocities(solver, angular.data);
        SetParticleInverseInertiaTensors(solver, inertia.data);
        SetParticleExternalForces(solver, forces.data);
        SetParticleExternalTorques(solver, torques.data);
        SetParticlePositionDeltas(solver, positionDeltas.data);
        SetParticleOrientations(solver, orientations.data);
        SetParticlePreviousOrientations(solver, previousOrientations.data);
        SetParticleOrientationDeltas(solver, orientationDeltas.data);
        SetParticleInverseMasses(solver, invMasses.data());
        SetParticleInverseRotationalMasses(solver, invRotationalMasses.data());
        SetParticlePositionConstraintCounts(solver, positionCounts.data());
        SetParticleOrientationConstraintCounts(solver, orientationCounts.data());
        SetParticlePhases(solver, phases.data());
        SetActiveParticles(solver, active.data(), kParticles);
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.sleepThreshold = 0.0f;
        p.damping = 0.0f;
        SetSolverParameters(solver, &p);
        for (int type = 0; type < QuorConstraintTypeCount; ++type)
        {
            ConstraintGroupParameters g;
            GetConstraintGroupParameters(solver, type, &g);
            const bool rod = type == QuorConstraintStretchShear || type == QuorConstraintBendTwist;
            g.enabled = rod ? 1 : 0;
            g.evaluationOrder = 0;
            g.iterations = kIterations;
            SetConstraintGroupParameters(solver, type, &g);
        }
        for (int parity = 0; parity < 2; ++parity)
        {
            SetActiveConstraints(stretchShear[parity].box, stretchShear[parity].count);
            SetActiveConstraints(bendTwist[parity].box, bendTwist[parity].count);
            AddBatch(solver, stretchShear[parity].box);
            AddBatch(solver, bendTwist[parity].box);
        }
        SetDependency(stretchShear[1].box, stretchShear[0].box);
        SetDependency(bendTwist[1].box, bendTwist[0].box);
        return solver;
    }

    void Reset()
    {
        positions.CopyFrom(startPositions);
        for (size_t i = 0; i < velocities.size; ++i)
        {
            velocities.data[i] = angular.data[i] = QuorVector4{0, 0, 0, 0};
            orientations.data[i] = QuorQuaternion{0, 0, 0, 1};
        }
    }

    struct Kind
    {
        std::vector<int32_t> indices, frames;
        std::vector<float> lengths, compliances;
        int32_t count = 0;
        QuorHandle* box = nullptr;
    };

    AlignedArray<QuorVector4> positions, startPositions, previous, velocities, angular, inertia, forces,
        torques, positionDeltas;
    AlignedArray<QuorQuaternion> orientations, previousOrientations, orientationDeltas, identity;
    std::vector<float> invMasses, invRotationalMasses;
    std::vector<int32_t> positionCounts, orientationCounts, phases, active;
    Kind stretchShear[2], bendTwist[2];
    int constraints = 0;
};

void StepOnce(QuorSolver* solver)
{
    QuorHandle* task = CollisionDetection(solver, kDt);
    Complete(task);
    DestroyBatch(task);
    task = Step(solver, kDt);
    Complete(task);
    DestroyBatch(task);
}

void BM_Rods(benchmark::State& state)
{
    const int threads = QuorBench::UsePool(static_cast<int>(state.range(0)));
    {
        RodForest forest;
        QuorSolver* solver = forest.CreateRodSolver();
        for (int warm = 0; warm < 10; ++warm)
            StepOnce(solver);
        int steps = 0;
        for (auto _ : state)
        {
            if (++steps % 60 == 0)
            {
                state.PauseTiming();
                forest.Reset();
                state.ResumeTiming();
            }
            StepOnce(solver);
        }
        state.counters["threads"] = threads;
        state.counters["segments"] = kRods * kSegments;
        state.counters["constraints"] = forest.constraints;
        state.SetItemsProcessed(state.iterations() * forest.constraints);
        DestroySolver(solver);
    }
    QuorBench::UseDefaultPool();
}
} // namespace

BENCHMARK(BM_Rods)
    ->Name("BM_Rods/100x100segments/iterations:4")
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(QuorBench::kAllThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
