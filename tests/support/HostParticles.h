#pragma once
// Test support shared by the solver, constraint and interface suites: host-side
// particle arrays bound through the C interface, frame helpers, profiler
// sample collection and a scoped worker-pool size.
#include "api/ObjHandle.h"
#include "constraints/ConstraintBatch.h"
#include "math/MathTypes.h"
#include "quor/quor.h"
#include "solver/Solver.h"
#include "solver/TaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace QuorTest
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

// Every per-particle array the step reads or writes, owned by the "host" and
// aligned as the library expects. Particles start at rest at the origin with
// unit inverse mass, identity orientation and no rotational response.
struct HostParticles
{
    explicit HostParticles(int n)
        : count(n), positions(n, Vector4::Zero()), restPositions(n, Vector4::Zero()),
          previousPositions(n, Vector4::Zero()), renderablePositions(n, Vector4::Zero()),
          orientations(n, Quaternion::Identity()), restOrientations(n, Quaternion::Identity()),
          previousOrientations(n, Quaternion::Identity()), renderableOrientations(n, Quaternion::Identity()),
          velocities(n, Vector4::Zero()), angularVelocities(n, Vector4::Zero()), invMasses(n, 1.0f),
          invRotationalMasses(n, 0.0f), inverseInertia(n, Vector4(1, 1, 1, 0)), forces(n, Vector4::Zero()),
          torques(n, Vector4::Zero()), winds(n, Vector4::Zero()), positionDeltas(n, Vector4::Zero()),
          orientationDeltas(n, Quaternion(0, 0, 0, 0)), positionCounts(n, 0), orientationCounts(n, 0),
          phases(n, 0), anisotropies(3 * n, Vector4::Zero()), principalRadii(n, Vector4(1, 1, 1, 0)),
          normals(n, Vector4::Zero())
    {
    }

    void Bind(QuorSolver* s)
    {
        SetParticlePositions(s, C(positions.data()));
        SetRestPositions(s, C(restPositions.data()));
        SetParticlePreviousPositions(s, C(previousPositions.data()));
        SetRenderableParticlePositions(s, C(renderablePositions.data()));
        SetParticleOrientations(s, C(orientations.data()));
        SetRestOrientations(s, C(restOrientations.data()));
        SetParticlePreviousOrientations(s, C(previousOrientations.data()));
        SetRenderableParticleOrientations(s, C(renderableOrientations.data()));
        SetParticleVelocities(s, C(velocities.data()));
        SetParticleAngularVelocities(s, C(angularVelocities.data()));
        SetParticleInverseMasses(s, invMasses.data());
        SetParticleInverseRotationalMasses(s, invRotationalMasses.data());
        SetParticleInverseInertiaTensors(s, C(inverseInertia.data()));
        SetParticleExternalForces(s, C(forces.data()));
        SetParticleExternalTorques(s, C(torques.data()));
        SetParticleWinds(s, C(winds.data()));
        SetParticlePositionDeltas(s, C(positionDeltas.data()));
        SetParticleOrientationDeltas(s, C(orientationDeltas.data()));
        SetParticlePositionConstraintCounts(s, positionCounts.data());
        SetParticleOrientationConstraintCounts(s, orientationCounts.data());
        SetParticlePhases(s, phases.data());
        SetParticleAnisotropies(s, C(anisotropies.data()));
        SetParticlePrincipalRadii(s, C(principalRadii.data()));
        SetParticleNormals(s, C(normals.data()));
    }

    void ActivateAll(QuorSolver* s)
    {
        std::vector<int32_t> all(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            all[static_cast<size_t>(i)] = i;
        ASSERT_EQ(SetActiveParticles(s, all.data(), count), count);
    }

    int count;
    AlignedVector<Vector4> positions, restPositions, previousPositions, renderablePositions;
    AlignedVector<Quaternion> orientations, restOrientations, previousOrientations, renderableOrientations;
    AlignedVector<Vector4> velocities, angularVelocities;
    std::vector<float> invMasses, invRotationalMasses;
    AlignedVector<Vector4> inverseInertia, forces, torques, winds, positionDeltas;
    AlignedVector<Quaternion> orientationDeltas;
    std::vector<int32_t> positionCounts, orientationCounts, phases;
    AlignedVector<Vector4> anisotropies, principalRadii, normals;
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
} // namespace QuorTest
