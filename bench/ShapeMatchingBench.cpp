// Shape matching through the public interface: 1 000 clusters of 27 particles
// (3 x 3 x 3 blocks at spacing 0.1, on a 10 x 10 x 10 lattice of blocks 0.5
// apart), all clusters in one batch (they share no particle), stiffness 0.5,
// falling under the default gravity. Each block starts squashed to 60 % of its
// height and spinning at 2 rad/s, so that every evaluation has a shape to
// restore and a rotation to follow. The shape-matching group asks for 4
// sequential iterations; every other group is left at its defaults (there are
// no other constraints and no colliders). dt = 1/240, damping 0, sleeping off.
//
// One benchmark iteration is one step as a host runs it: CollisionDetection +
// Complete + Step + Complete. Every 60 steps the start state is put back with
// the timer paused.
//   ShapeMatching/1000x27/elastic/iterations:4/threads:T
//   ShapeMatching/1000x27/plastic/iterations:4/threads:T   yield 0.05, creep
//       0.1, recovery 0.5 per second, maximum 0.5: the rest data of every
//       cluster is recomputed at every evaluation (recovery)
// The time column is ms per step. Counters: clusters, particles, threads.
//
//   quor_bench --benchmark_filter='^ShapeMatching'
#include "BenchThreads.h"

#include "math/MathTypes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace
{
using Quor::AlignedVector;
using Quor::Quaternion;
using Quor::Vector4;
using QuorBench::kAllThreads;

constexpr int kClusters = 1000;
// The constructor derives a particle's place in its block from this value: k % 3, (k / 3) % 3 and
// k / 9 each run over 0, 1, 2 only while there are 27 particles per cluster.
constexpr int kPerCluster = 27;
constexpr int kParticles = kClusters * kPerCluster;
constexpr int kIterations = 4;
constexpr float kDt = 1.0f / 240.0f;
// At kDt = 1/240 s, 60 steps are a quarter of a second of simulated motion between resets.
constexpr int kResetEvery = 60;

// Reinterprets the pointer without copying, so the interface receives the host's own storage. This
// relies on Vector4 and QuorVector4 having the same layout, as the overload below does for
// quaternions.
QuorVector4* C(Vector4* v)
{
    return reinterpret_cast<QuorVector4*>(v);
}
QuorQuaternion* C(Quaternion* q)
{
    return reinterpret_cast<QuorQuaternion*>(q);
}

// The host's arrays and the solver that reads them.
struct ClusterScene
{
    // The initialiser list gives each array its final size; the body then fills them, saves the
    // start state and only after that hands out data() pointers. The setters are called just once,
    // so an array that is resized later would leave a stale pointer behind.
    explicit ClusterScene(bool plastic)
        : positions(kParticles), restPositions(kParticles), previousPositions(kParticles),
          velocities(kParticles, Vector4::Zero()), angularVelocities(kParticles, Vector4::Zero()),
          forces(kParticles, Vector4::Zero()), torques(kParticles, Vector4::Zero()),
          inverseInertia(kParticles, Vector4(1000.0f, 1000.0f, 1000.0f, 0.0f)),
          deltas(kParticles, Vector4::Zero()), orientations(kParticles, Quaternion::Identity()),
          restOrientations(kParticles, Quaternion::Identity()),
          previousOrientations(kParticles, Quaternion::Identity()),
          orientationDeltas(kParticles, Quaternion(0, 0, 0, 0)), invMasses(kParticles, 1.0f),
          invRotationalMasses(kParticles, 1.0f), counts(kParticles, 0), orientationCounts(kParticles, 0),
          phases(kParticles, 0), indices(kParticles), first(kClusters), numIndices(kClusters, kPerCluster),
          orientAll(kClusters, 1), material(5 * kClusters), restComs(kClusters, Vector4::Zero()),
          coms(kClusters, Vector4::Zero()), shapes(kClusters, Quaternion::Identity())
    {
        // One identity list serves twice: as the active particles and as the clusters' particle
        // indices. Cluster c owns the run of 27 that starts at first[c], so cluster 2 holds
        // particles 54 to 80.
        std::iota(indices.begin(), indices.end(), 0);
        const Vector4 omega(0.0f, 2.0f, 1.0f, 0.0f);
        for (int c = 0; c < kClusters; ++c)
        {
            first[c] = c * kPerCluster;
            // The decimal digits of c are the lattice coordinates: c = 345 gives (5, 4, 3) and so
            // the centre (2.5, 2.0, 1.5). A block is 0.2 wide, which leaves a gap of 0.3 to the
            // next one.
            const Vector4 centre(0.5f * static_cast<float>(c % 10), 0.5f * static_cast<float>((c / 10) % 10),
                                 0.5f * static_cast<float>(c / 100), 1.0f);
            for (int k = 0; k < kPerCluster; ++k)
            {
                const int p = c * kPerCluster + k;
                // Offsets are centred on the block, with k = 13 in the middle. For example, k = 5
                // gives 5 % 3 = 2, 5 / 3 = 1 and 5 / 9 = 0, so r = (0.1, 0, -0.1).
                const Vector4 r(0.1f * static_cast<float>(k % 3 - 1),
                                0.1f * static_cast<float>((k / 3) % 3 - 1),
                                0.1f * static_cast<float>(k / 9 - 1), 0.0f);
                restPositions[p] = centre + r;
                // Only the y offset differs from the rest position: 0.1 becomes 0.06. The centre
                // is the same in both arrays, so the block starts deformed but not displaced.
                positions[p] = centre + Vector4(r.x(), 0.6f * r.y(), r.z(), 0.0f);
                // Rigid rotation about the block's centre, taken from the unsquashed offset: r =
                // (0.1, 0, 0) gives (0, 0.1, -0.2). The offsets of a block cancel, so the spin
                // adds no net drift.
                velocities[p] = omega.cross3(r);
                angularVelocities[p] = omega;
            }
            // Five consecutive floats per cluster, stiffness first; cluster 2 uses material[10] to
            // material[14]. The elastic case keeps the stiffness and zeroes the other four.
            const float m[5] = {0.5f, plastic ? 0.05f : 0.0f, plastic ? 0.1f : 0.0f, plastic ? 0.5f : 0.0f,
                                plastic ? 0.5f : 0.0f};
            std::copy(m, m + 5, material.begin() + 5 * c);
        }
        // Saved before the solver exists, so these copies hold the state no step has touched.
        startPositions = positions;
        startVelocities = velocities;
        startAngular = angularVelocities;

        solver = CreateSolver(kParticles);
        SetParticlePositions(solver, C(positions.data()));
        SetRestPositions(solver, C(restPositions.data()));
        SetParticlePreviousPositions(solver, C(previousPositions.data()));
        SetParticleVelocities(solver, C(velocities.data()));
        SetParticleAngularVelocities(solver, C(angularVelocities.data()));
        SetParticleExternalForces(solver, C(forces.data()));
        SetParticleExternalTorques(solver, C(torques.data()));
        SetParticleInverseInertiaTensors(solver, C(inverseInertia.data()));
        SetParticlePositionDeltas(solver, C(deltas.data()));
        SetParticleOrientations(solver, C(orientations.data()));
        SetRestOrientations(solver, C(restOrientations.data()));
        SetParticlePreviousOrientations(solver, C(previousOrientations.data()));
        SetParticleOrientationDeltas(solver, C(orientationDeltas.data()));
        SetParticleInverseMasses(solver, invMasses.data());
        SetParticleInverseRotationalMasses(solver, invRotationalMasses.data());
        SetParticlePositionConstraintCounts(solver, counts.data());
        SetParticleOrientationConstraintCounts(solver, orientationCounts.data());
        SetParticlePhases(solver, phases.data());
        SetActiveParticles(solver, indices.data(), kParticles);

        SolverParameters p;
        // Parameters are read, changed and written back, so that the fields not named here keep
        // the solver's values. The constraint group below is handled the same way.
        GetSolverParameters(solver, &p);
        p.damping = 0.0f;
        p.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &p);
        ConstraintGroupParameters g;
        GetConstraintGroupParameters(solver, QuorConstraintShapeMatching, &g);
        g.evaluationOrder = 0;
        g.iterations = kIterations;
        SetConstraintGroupParameters(solver, QuorConstraintShapeMatching, &g);

        batch = CreateBatch(QuorConstraintShapeMatching);
        SetShapeMatchingConstraints(batch, indices.data(), first.data(), numIndices.data(), orientAll.data(),
                                    material.data(), C(restComs.data()), C(coms.data()), C(shapes.data()),
                                    kClusters);
        SetActiveConstraints(batch, kClusters);
        // Takes both the solver and the batch, so the rest positions and the cluster arrays must
        // be set by now. It runs once here; Reset does not repeat it.
        CalculateRestShapeMatching(solver, batch);
        AddBatch(solver, batch);
    }
    // The body runs before the member arrays are destroyed, so the batch and the solver are gone
    // before the memory they were given is released.
    ~ClusterScene()
    {
        DestroyBatch(batch);
        DestroySolver(solver);
    }

    // Writes into the existing arrays and does not call the setters again. It therefore depends on
    // each assignment being between arrays of equal size, which leaves the storage where the
    // solver was told it is.
    void Reset()
    {
        positions = startPositions;
        velocities = startVelocities;
        angularVelocities = startAngular;
        std::fill(orientations.begin(), orientations.end(), Quaternion::Identity());
        // The cluster rotations go back with the particles; otherwise a rotation from the previous
        // run would meet blocks that are unrotated again.
        std::fill(shapes.begin(), shapes.end(), Quaternion::Identity());
    }

    // Each task is completed before the next is created, and its handle is released with the same
    // call that destroys batches. The member name hides the library function, hence the qualified
    // ::Step.
    void Step()
    {
        QuorHandle* task = CollisionDetection(solver, kDt);
        Complete(task);
        DestroyBatch(task);
        task = ::Step(solver, kDt);
        Complete(task);
        DestroyBatch(task);
    }

    AlignedVector<Vector4> positions, restPositions, previousPositions, velocities, angularVelocities, forces,
        torques, inverseInertia, deltas;
    AlignedVector<Quaternion> orientations, restOrientations, previousOrientations, orientationDeltas;
    std::vector<float> invMasses, invRotationalMasses;
    std::vector<int32_t> counts, orientationCounts, phases, indices, first, numIndices, orientAll;
    std::vector<float> material;
    AlignedVector<Vector4> restComs, coms;
    AlignedVector<Quaternion> shapes;
    AlignedVector<Vector4> startPositions, startVelocities, startAngular;
    // Owned by the scene: created in the constructor body, destroyed in the destructor.
    QuorSolver* solver = nullptr;
    QuorHandle* batch = nullptr;
};

void BM_ShapeMatching(benchmark::State& state, bool plastic, int threads)
{
    // The pool is chosen before the scene creates its solver, and the inner block destroys the
    // scene before the default pool is put back.
    const int used = QuorBench::UsePool(threads);
    {
        ClusterScene scene(plastic);
        for (int warm = 0; warm < 3; ++warm)
            scene.Step();
        int steps = 0;
        for (auto _ : state)
        {
            // The reset comes before the step of iterations 60, 120 and so on. The first run thus
            // has 3 warm-up and 59 timed steps, and later ones have 60.
            if (++steps % kResetEvery == 0)
            {
                state.PauseTiming();
                scene.Reset();
                state.ResumeTiming();
            }
            scene.Step();
        }
        // Checked once, outside the timed loop: a NaN or infinity in any position turns the result
        // into an error instead of a plausible time.
        bool finite = true;
        for (const Vector4& x : scene.positions)
            finite = finite && x.allFinite();
        if (!finite)
            state.SkipWithError("non-finite positions");
        state.counters["clusters"] = kClusters;
        state.counters["particles"] = kParticles;
        // The count returned by UsePool, since the requested value may be the kAllThreads marker.
        state.counters["threads"] = used;
    }
    QuorBench::UseDefaultPool();
}

// Initialising this constant runs the lambda during static initialisation, which registers the
// four benchmarks before main starts.
const bool registered = []
{
    for (bool plastic : {false, true})
        for (int threads : {1, kAllThreads})
        {
            char name[128];
            std::snprintf(name, sizeof name, "ShapeMatching/%dx%d/%s/iterations:%d/threads:%s", kClusters,
                          kPerCluster, plastic ? "plastic" : "elastic", kIterations,
                          threads == kAllThreads ? "all" : std::to_string(threads).c_str());
            // Wall time is the measure because pool threads share the work; the CPU column covers
            // the whole process, workers included.
            benchmark::RegisterBenchmark(name, BM_ShapeMatching, plastic, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime();
        }
    return true;
}();
} // namespace
