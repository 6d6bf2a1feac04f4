#pragma once
// Test support shared by the solver, constraint and interface suites: host-side
// particle arrays bound to a solver (through the C interface or straight into
// an internal solver), hosts that own their solver, frame helpers, profiler
// sample collection and a scoped worker-pool size.
#include "api/ObjHandle.h"
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "math/MathTypes.h"
#include "quor/quor.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace QuorCoreTest
{
using Quor::AlignedVector;
using Quor::Quaternion;
using Quor::Vector4;

// The C handle of a solver is the solver object itself.
inline Quor::Solver* Internal(QuorSolver* solver)
{
    return reinterpret_cast<Quor::Solver*>(solver);
}

inline QuorVector4* C(Vector4* v)
{
    return reinterpret_cast<QuorVector4*>(v);
}

inline QuorQuaternion* C(Quaternion* q)
{
    return reinterpret_cast<QuorQuaternion*>(q);
}

// The per-particle arrays a host can hand to a solver, one bit each. A solver
// treats an array it was not given as absent (no renderable output without
// renderable arrays, no wind without winds, ...), so which arrays a test binds
// is part of what it sets up.
enum ParticleField : uint32_t
{
    kPositions = 1u << 0,
    kRestPositions = 1u << 1,
    kPreviousPositions = 1u << 2,
    kRenderablePositions = 1u << 3,
    kOrientations = 1u << 4,
    kRestOrientations = 1u << 5,
    kPreviousOrientations = 1u << 6,
    kRenderableOrientations = 1u << 7,
    kVelocities = 1u << 8,
    kAngularVelocities = 1u << 9,
    kInvMasses = 1u << 10,
    kInvRotationalMasses = 1u << 11,
    kInverseInertia = 1u << 12,
    kForces = 1u << 13,
    kTorques = 1u << 14,
    kWinds = 1u << 15,
    kPositionDeltas = 1u << 16,
    kOrientationDeltas = 1u << 17,
    kPositionCounts = 1u << 18,
    kOrientationCounts = 1u << 19,
    kPhases = 1u << 20,
    kAnisotropies = 1u << 21,
    kPrincipalRadii = 1u << 22,
    kNormals = 1u << 23,
};
using ParticleFields = uint32_t;
constexpr ParticleFields kAllParticleFields = (1u << 24) - 1u;

// Which arrays a host binds, and the start values in which the suites differ.
// Every other array starts as: positions, velocities, forces and accumulators
// zero, orientations identity (orientation deltas zero), inverse masses 1,
// phases 0.
struct ParticleSetup
{
    ParticleFields fields = kAllParticleFields;
    Vector4 inverseInertia = Vector4(1, 1, 1, 0);
    Vector4 principalRadius = Vector4(1, 1, 1, 0);
    Vector4 normal = Vector4::Zero();
    float invRotationalMass = 0.0f;

    // Every array bound: the host of the interface and step-schedule tests.
    static ParticleSetup Everything() { return {}; }

    // What a host that only steps constraints binds: the state the step
    // integrates and the accumulators it projects into, with up-facing normals
    // (aerodynamics reads them) and no render, rest or shape arrays.
    static ParticleSetup Stepping()
    {
        ParticleSetup s;
        s.fields = kPositions | kPreviousPositions | kVelocities | kAngularVelocities | kInverseInertia |
                   kForces | kTorques | kWinds | kPositionDeltas | kNormals | kOrientations |
                   kPreviousOrientations | kOrientationDeltas | kInvMasses | kInvRotationalMasses | kPhases |
                   kPositionCounts | kOrientationCounts;
        s.inverseInertia = Vector4::Ones();
        s.normal = Vector4(0, 1, 0, 0);
        return s;
    }

    // A rope or cloth of distance-like constraints: as Stepping, without
    // winds, normals and the orientation accumulators.
    static ParticleSetup Rope()
    {
        ParticleSetup s = Stepping();
        s.fields &= ~(kWinds | kNormals | kOrientationDeltas | kOrientationCounts);
        s.normal = Vector4::Zero();
        return s;
    }

    // What the end-of-frame work (interpolation, normals, principal axes,
    // bounds) reads and writes. Radii and inertia start at zero and particles
    // respond to rotation, so a test sees exactly the shapes it sets.
    static ParticleSetup Frame()
    {
        ParticleSetup s;
        s.fields = kPositions | kVelocities | kRenderablePositions | kPrincipalRadii | kNormals |
                   kAnisotropies | kInverseInertia | kOrientations | kRenderableOrientations | kInvMasses |
                   kInvRotationalMasses | kPhases;
        s.inverseInertia = Vector4::Zero();
        s.principalRadius = Vector4::Zero();
        s.invRotationalMass = 1.0f;
        return s;
    }

    // Just what constraint projection reads and writes, for driving batches
    // directly: positions, inverse masses and the position accumulators.
    static ParticleSetup Projection()
    {
        ParticleSetup s;
        s.fields = kPositions | kInvMasses | kPositionDeltas | kPositionCounts;
        return s;
    }
};

// Every per-particle array of a solver, owned by the "host" and aligned as the
// library expects (`count` elements, three anisotropy axes per particle).
// Bind hands the arrays of the setup to a solver, through the C interface or
// straight into an internal solver's fields; an array outside the setup is
// still allocated but never bound. Copyable, for comparing before and after.
struct HostParticles
{
    explicit HostParticles(int n, const ParticleSetup& setup = ParticleSetup::Everything())
        : count(n), fields(setup.fields), positions(n, Vector4::Zero()), restPositions(n, Vector4::Zero()),
          previousPositions(n, Vector4::Zero()), renderablePositions(n, Vector4::Zero()),
          orientations(n, Quaternion::Identity()), restOrientations(n, Quaternion::Identity()),
          previousOrientations(n, Quaternion::Identity()), renderableOrientations(n, Quaternion::Identity()),
          velocities(n, Vector4::Zero()), angularVelocities(n, Vector4::Zero()), invMasses(n, 1.0f),
          invRotationalMasses(n, setup.invRotationalMass), inverseInertia(n, setup.inverseInertia),
          forces(n, Vector4::Zero()), torques(n, Vector4::Zero()), winds(n, Vector4::Zero()),
          positionDeltas(n, Vector4::Zero()), orientationDeltas(n, Quaternion(0, 0, 0, 0)),
          positionCounts(n, 0), orientationCounts(n, 0), phases(n, 0), anisotropies(3 * n, Vector4::Zero()),
          principalRadii(n, setup.principalRadius), normals(n, setup.normal)
    {
    }

    bool Binds(ParticleField f) const { return (fields & f) != 0; }

    void Bind(QuorSolver* s)
    {
        if (Binds(kPositions))
            SetParticlePositions(s, C(positions.data()));
        if (Binds(kRestPositions))
            SetRestPositions(s, C(restPositions.data()));
        if (Binds(kPreviousPositions))
            SetParticlePreviousPositions(s, C(previousPositions.data()));
        if (Binds(kRenderablePositions))
            SetRenderableParticlePositions(s, C(renderablePositions.data()));
        if (Binds(kOrientations))
            SetParticleOrientations(s, C(orientations.data()));
        if (Binds(kRestOrientations))
            SetRestOrientations(s, C(restOrientations.data()));
        if (Binds(kPreviousOrientations))
            SetParticlePreviousOrientations(s, C(previousOrientations.data()));
        if (Binds(kRenderableOrientations))
            SetRenderableParticleOrientations(s, C(renderableOrientations.data()));
        if (Binds(kVelocities))
            SetParticleVelocities(s, C(velocities.data()));
        if (Binds(kAngularVelocities))
            SetParticleAngularVelocities(s, C(angularVelocities.data()));
        if (Binds(kInvMasses))
            SetParticleInverseMasses(s, invMasses.data());
        if (Binds(kInvRotationalMasses))
            SetParticleInverseRotationalMasses(s, invRotationalMasses.data());
        if (Binds(kInverseInertia))
            SetParticleInverseInertiaTensors(s, C(inverseInertia.data()));
        if (Binds(kForces))
            SetParticleExternalForces(s, C(forces.data()));
        if (Binds(kTorques))
            SetParticleExternalTorques(s, C(torques.data()));
        if (Binds(kWinds))
            SetParticleWinds(s, C(winds.data()));
        if (Binds(kPositionDeltas))
            SetParticlePositionDeltas(s, C(positionDeltas.data()));
        if (Binds(kOrientationDeltas))
            SetParticleOrientationDeltas(s, C(orientationDeltas.data()));
        if (Binds(kPositionCounts))
            SetParticlePositionConstraintCounts(s, positionCounts.data());
        if (Binds(kOrientationCounts))
            SetParticleOrientationConstraintCounts(s, orientationCounts.data());
        if (Binds(kPhases))
            SetParticlePhases(s, phases.data());
        if (Binds(kAnisotropies))
            SetParticleAnisotropies(s, C(anisotropies.data()));
        if (Binds(kPrincipalRadii))
            SetParticlePrincipalRadii(s, C(principalRadii.data()));
        if (Binds(kNormals))
            SetParticleNormals(s, C(normals.data()));
    }

    // The same arrays, bound straight into an internal solver's fields. Tests
    // that need one unbound reset the field afterwards.
    void Bind(Quor::Solver& s)
    {
        if (Binds(kPositions))
            s.positions = positions.data();
        if (Binds(kRestPositions))
            s.restPositions = restPositions.data();
        if (Binds(kPreviousPositions))
            s.previousPositions = previousPositions.data();
        if (Binds(kRenderablePositions))
            s.renderablePositions = renderablePositions.data();
        if (Binds(kOrientations))
            s.orientations = orientations.data();
        if (Binds(kRestOrientations))
            s.restOrientations = restOrientations.data();
        if (Binds(kPreviousOrientations))
            s.previousOrientations = previousOrientations.data();
        if (Binds(kRenderableOrientations))
            s.renderableOrientations = renderableOrientations.data();
        if (Binds(kVelocities))
            s.velocities = velocities.data();
        if (Binds(kAngularVelocities))
            s.angularVelocities = angularVelocities.data();
        if (Binds(kInvMasses))
            s.invMasses = invMasses.data();
        if (Binds(kInvRotationalMasses))
            s.invRotationalMasses = invRotationalMasses.data();
        if (Binds(kInverseInertia))
            s.inverseInertiaTensors = inverseInertia.data();
        if (Binds(kForces))
            s.externalForces = forces.data();
        if (Binds(kTorques))
            s.externalTorques = torques.data();
        if (Binds(kWinds))
            s.winds = winds.data();
        if (Binds(kPositionDeltas))
            s.positionDeltas = positionDeltas.data();
        if (Binds(kOrientationDeltas))
            s.orientationDeltas = orientationDeltas.data();
        if (Binds(kPositionCounts))
            s.positionConstraintCounts = positionCounts.data();
        if (Binds(kOrientationCounts))
            s.orientationConstraintCounts = orientationCounts.data();
        if (Binds(kPhases))
            s.phases = phases.data();
        if (Binds(kAnisotropies))
            s.anisotropies = anisotropies.data();
        if (Binds(kPrincipalRadii))
            s.principalRadii = principalRadii.data();
        if (Binds(kNormals))
            s.normals = normals.data();
    }

    void ActivateAll(QuorSolver* s)
    {
        const std::vector<int32_t> all = FirstIndices(count);
        ASSERT_EQ(SetActiveParticles(s, all.data(), count), count);
    }

    // Zeroes the position accumulators, for reusing one solver across many
    // cases (a solver holds the worker pool, costly to start again and again).
    void ClearAccumulators()
    {
        std::fill(positionDeltas.begin(), positionDeltas.end(), Vector4::Zero());
        std::fill(positionCounts.begin(), positionCounts.end(), 0);
    }

    bool AllFinite() const
    {
        for (int i = 0; i < count; ++i)
            if (!positions[static_cast<size_t>(i)].allFinite() ||
                !velocities[static_cast<size_t>(i)].allFinite())
                return false;
        return true;
    }

    // 0 .. n - 1.
    static std::vector<int32_t> FirstIndices(int n)
    {
        std::vector<int32_t> indices(static_cast<size_t>(std::max(n, 0)));
        std::iota(indices.begin(), indices.end(), 0);
        return indices;
    }

    int count;
    ParticleFields fields;
    AlignedVector<Vector4> positions, restPositions, previousPositions, renderablePositions;
    AlignedVector<Quaternion> orientations, restOrientations, previousOrientations, renderableOrientations;
    AlignedVector<Vector4> velocities, angularVelocities;
    std::vector<float> invMasses, invRotationalMasses;
    AlignedVector<Vector4> inverseInertia, forces, torques, winds, positionDeltas;
    AlignedVector<Quaternion> orientationDeltas;
    std::vector<int32_t> positionCounts, orientationCounts, phases;
    AlignedVector<Vector4> anisotropies, principalRadii, normals;
};

// The batched group of `type` of an internal solver, as its data type.
template <typename Data> Quor::BatchedConstraintGroup<Data>& GroupOf(Quor::Solver& solver, int type)
{
    return static_cast<Quor::BatchedConstraintGroup<Data>&>(*solver.GetConstraintGroup(type));
}

// A host with its own solver, driven through the C interface: the solver is
// created for the arrays, every particle is active, and gravity and sleeping
// are off unless a test turns them on, so a constraint test sees only what its
// constraints do.
class HostSolver : public HostParticles
{
public:
    explicit HostSolver(int n, const ParticleSetup& setup = ParticleSetup::Stepping())
        : HostParticles(n, setup), solver(CreateSolver(n))
    {
        Bind(solver);
        const std::vector<int32_t> all = FirstIndices(n);
        SetActiveParticles(solver, all.data(), n);
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.gravity[0] = p.gravity[1] = p.gravity[2] = 0.0f;
        p.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &p);
    }
    ~HostSolver() { DestroySolver(solver); }
    HostSolver(const HostSolver&) = delete;
    HostSolver& operator=(const HostSolver&) = delete;

    // Gravity along y only.
    void SetGravity(float y)
    {
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.gravity[1] = y;
        SetSolverParameters(solver, &p);
    }
    void SetDamping(float damping)
    {
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.damping = damping;
        SetSolverParameters(solver, &p);
    }
    // Evaluation order and iterations of a group; its other parameters stay.
    void SetGroup(int type, int evaluationOrder, int iterations)
    {
        ConstraintGroupParameters g;
        GetConstraintGroupParameters(solver, type, &g);
        g.evaluationOrder = evaluationOrder;
        g.iterations = iterations;
        SetConstraintGroupParameters(solver, type, &g);
    }

    // One substep as a host runs it: collision detection, then the step.
    void Step(float dt)
    {
        QuorHandle* task = CollisionDetection(solver, dt);
        Complete(task);
        DestroyBatch(task);
        task = ::Step(solver, dt);
        Complete(task);
        DestroyBatch(task);
    }

    Quor::Solver& Internal() { return *reinterpret_cast<Quor::Solver*>(solver); }
    template <typename Data> Quor::BatchedConstraintGroup<Data>& Group(int type)
    {
        return GroupOf<Data>(Internal(), type);
    }

    QuorSolver* const solver;
};

// An internal solver with the host's arrays bound straight into its fields,
// for tests that drive groups and batches without the C interface. Its
// parameters are the solver's defaults and no particle is active; by default
// only the arrays that constraint projection touches are bound.
class DirectHost : public HostParticles
{
public:
    explicit DirectHost(int n, const ParticleSetup& setup = ParticleSetup::Projection())
        : HostParticles(n, setup), solver(n)
    {
        Bind(solver);
    }
    DirectHost(const DirectHost&) = delete;
    DirectHost& operator=(const DirectHost&) = delete;

    template <typename Data> Quor::BatchedConstraintGroup<Data>& Group(int type)
    {
        return GroupOf<Data>(solver, type);
    }

    Quor::Solver solver;
};

// The solver's parameters, read through the C interface.
inline SolverParameters Parameters(QuorSolver* s)
{
    SolverParameters p;
    GetSolverParameters(s, &p);
    return p;
}

// Waits for a task box and releases it.
inline void Finish(QuorHandle* task)
{
    ASSERT_NE(task, nullptr);
    Complete(task);
    DestroyBatch(task);
}

// One substep as a host drives it: collision detection, then the step.
inline void RunFrame(QuorSolver* s, float dt)
{
    Finish(CollisionDetection(s, dt));
    Finish(Step(s, dt));
}

// Only the step (no collision detection): batches added since the last
// collision detection are not taken in.
inline void RunStep(QuorSolver* s, float dt)
{
    Finish(Step(s, dt));
}

// Group parameters through the C interface.
inline ConstraintGroupParameters GroupParameters(QuorSolver* s, int type)
{
    ConstraintGroupParameters p;
    GetConstraintGroupParameters(s, type, &p);
    return p;
}

inline void SetGroup(QuorSolver* s, int type, int evaluationOrder, int iterations, bool enabled,
                     float sor = 1.0f)
{
    ConstraintGroupParameters p;
    p.evaluationOrder = evaluationOrder;
    p.iterations = iterations;
    p.SORFactor = sor;
    p.enabled = enabled ? 1 : 0;
    SetConstraintGroupParameters(s, type, &p);
}

inline void DisableAllGroups(QuorSolver* s)
{
    for (int type = 0; type < QuorConstraintTypeCount; ++type)
    {
        ConstraintGroupParameters p = GroupParameters(s, type);
        p.enabled = 0;
        SetConstraintGroupParameters(s, type, &p);
    }
}

// Makes every particle a sphere of `radius` in `phase`, binds the arrays to
// `solver` and activates them all, with sleeping off so that a particle
// coming to rest against a collider keeps being stepped.
inline void BindActiveSpheres(HostParticles& particles, QuorSolver* solver, float radius, int32_t phase)
{
    for (int i = 0; i < particles.count; ++i)
    {
        particles.principalRadii[static_cast<size_t>(i)] = Vector4(radius, radius, radius, 0);
        particles.phases[static_cast<size_t>(i)] = phase;
    }
    particles.Bind(solver);
    particles.ActivateAll(solver);
    SolverParameters p = Parameters(solver);
    p.sleepThreshold = 0.0f;
    SetSolverParameters(solver, &p);
}

// Fixes the worker-pool size for the scope and holds the pool so that it stays
// the one the code under test uses. The size only applies to a pool created
// from now on, so nothing else may hold a pool when the scope opens.
class ScopedWorkerCount
{
public:
    explicit ScopedWorkerCount(int workers)
    {
        Quor::SetWorkerCountOverride(workers);
        m_pool = Quor::TaskManager::GetInstance();
    }
    ~ScopedWorkerCount()
    {
        m_pool.reset();
        Quor::SetWorkerCountOverride(-1);
    }
    ScopedWorkerCount(const ScopedWorkerCount&) = delete;
    ScopedWorkerCount& operator=(const ScopedWorkerCount&) = delete;

    int Workers() const { return m_pool->WorkerCount(); }

private:
    std::shared_ptr<Quor::TaskManager> m_pool;
};

// Finished profiler samples whose name starts with `prefix`, in the order in
// which they started. Read only while no other thread records samples (with a
// pool of zero workers, for instance).
inline std::vector<ProfileInfo> Samples(const std::string& prefix)
{
    const int n = GetProfilingInfoCount();
    std::vector<ProfileInfo> all(static_cast<size_t>(std::max(n, 0)));
    GetProfilingInfo(all.data(), n);
    std::vector<ProfileInfo> picked;
    for (const ProfileInfo& info : all)
    {
        const std::string name(info.name, strnlen(info.name, sizeof(info.name)));
        if (name.compare(0, prefix.size(), prefix) == 0)
            picked.push_back(info);
    }
    std::stable_sort(picked.begin(), picked.end(),
                     [](const ProfileInfo& a, const ProfileInfo& b) { return a.start < b.start; });
    return picked;
}

inline std::vector<std::string> SampleNames(const std::string& prefix)
{
    std::vector<std::string> names;
    for (const ProfileInfo& info : Samples(prefix))
        names.emplace_back(info.name, strnlen(info.name, sizeof(info.name)));
    return names;
}

// How many finished samples are named exactly `name`.
inline int SampleCount(const std::string& name)
{
    const std::vector<std::string> names = SampleNames(name);
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

// Profiler on and empty for the scope; off again afterwards.
class ScopedProfiler
{
public:
    ScopedProfiler()
    {
        EnableProfiler(true);
        ClearProfiler();
    }
    ~ScopedProfiler()
    {
        EnableProfiler(false);
        ClearProfiler();
    }
    ScopedProfiler(const ScopedProfiler&) = delete;
    ScopedProfiler& operator=(const ScopedProfiler&) = delete;
};

// A batch box for a library-internal batch object, as CreateBatch would make.
inline QuorHandle* Box(std::shared_ptr<Quor::ConstraintBatchBase> batch)
{
    return Quor::ObjHandle<Quor::ConstraintBatchBase>::Create(std::move(batch));
}
} // namespace QuorCoreTest
