/*
 * Sets up a solver over particle arrays held in vectors and gives tests short calls to configure
 * and advance it. The constructor fills the arrays with neutral values, hands their addresses to
 * the solver, activates the particles and turns gravity and sleeping off. Tests then write to the
 * public arrays, adjust parameters, call Step and read the results from the same arrays. The
 * addresses are passed once, so the vectors must not be resized afterwards.
 */
#pragma once
// A host as the C interface sees one: it owns every particle array, binds them
// to a solver and steps it with CollisionDetection + Step.
#include "constraints/BatchedConstraintGroup.h"
#include "math/MathTypes.h"
#include "quor/quor.h"
#include "solver/Solver.h"

#include <numeric>
#include <vector>

namespace QuorTest
{
class ConstraintHost
{
public:
    // Particles start at rest at the origin with inverse mass 1 and inverse rotational mass 0.
    // Orientations start as identity, but the orientation deltas start with four zero components,
    // because they are sums to which corrections are added.
    explicit ConstraintHost(int n)
        : count(n), positions(n, Quor::Vector4::Zero()), previousPositions(n, Quor::Vector4::Zero()),
          velocities(n, Quor::Vector4::Zero()), angularVelocities(n, Quor::Vector4::Zero()),
          inverseInertia(n, Quor::Vector4::Ones()), forces(n, Quor::Vector4::Zero()),
          torques(n, Quor::Vector4::Zero()), winds(n, Quor::Vector4::Zero()),
          deltas(n, Quor::Vector4::Zero()), normals(n, Quor::Vector4(0, 1, 0, 0)),
          orientations(n, Quor::Quaternion::Identity()),
          previousOrientations(n, Quor::Quaternion::Identity()),
          orientationDeltas(n, Quor::Quaternion(0, 0, 0, 0)), invMasses(n, 1.0f),
          invRotationalMasses(n, 0.0f), phases(n, 0), counts(n, 0), orientationCounts(n, 0)
    {
        solver = CreateSolver(n);
        SetParticlePositions(solver, V(positions));
        SetParticlePreviousPositions(solver, V(previousPositions));
        SetParticleVelocities(solver, V(velocities));
        SetParticleAngularVelocities(solver, V(angularVelocities));
        SetParticleInverseInertiaTensors(solver, V(inverseInertia));
        SetParticleExternalForces(solver, V(forces));
        SetParticleExternalTorques(solver, V(torques));
        SetParticleWinds(solver, V(winds));
        SetParticlePositionDeltas(solver, V(deltas));
        SetParticleNormals(solver, V(normals));
        SetParticleOrientations(solver, Q(orientations));
        SetParticlePreviousOrientations(solver, Q(previousOrientations));
        SetParticleOrientationDeltas(solver, Q(orientationDeltas));
        SetParticleInverseMasses(solver, invMasses.data());
        SetParticleInverseRotationalMasses(solver, invRotationalMasses.data());
        SetParticlePhases(solver, phases.data());
        SetParticlePositionConstraintCounts(solver, counts.data());
        SetParticleOrientationConstraintCounts(solver, orientationCounts.data());
        std::vector<int32_t> active(static_cast<size_t>(n));
        // Activates the indices 0 to n - 1, so n = 3 gives 0, 1, 2.
        std::iota(active.begin(), active.end(), 0);
        SetActiveParticles(solver, active.data(), n);
        // No gravity and no sleeping unless a test asks for them.
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.gravity[0] = p.gravity[1] = p.gravity[2] = 0.0f;
        p.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &p);
    }
    // Runs before the vectors are destroyed, so the arrays still exist while the solver shuts
    // down.
    ~ConstraintHost() { DestroySolver(solver); }
    // A copy would hold the same solver pointer and destroy it a second time.
    ConstraintHost(const ConstraintHost&) = delete;
    ConstraintHost& operator=(const ConstraintHost&) = delete;

    // Reads the current parameters first so that the others survive the write. Only the y
    // component changes; x and z keep the zeros from the constructor.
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
    // The relaxation factor and the enabled flag keep their current values, because the struct is
    // read before two of its fields are replaced.
    void SetGroup(int type, int evaluationOrder, int iterations)
    {
        ConstraintGroupParameters g;
        GetConstraintGroupParameters(solver, type, &g);
        g.evaluationOrder = evaluationOrder;
        g.iterations = iterations;
        SetConstraintGroupParameters(solver, type, &g);
    }

    // One substep as a host runs it.
    void Step(float dt)
    {
        // Detection is completed before the step is scheduled, and each task handle is released
        // after its completion.
        QuorHandle* task = CollisionDetection(solver, dt);
        Complete(task);
        DestroyBatch(task);
        // The leading :: is needed because the member function of the same name hides the C
        // function here.
        task = ::Step(solver, dt);
        Complete(task);
        DestroyBatch(task);
    }

    Quor::Solver& Internal() { return *reinterpret_cast<Quor::Solver*>(solver); }
    // The cast is unchecked: T must be the batch data type that belongs to the given constraint
    // type.
    template <typename T> Quor::BatchedConstraintGroup<T>& Group(int type)
    {
        return static_cast<Quor::BatchedConstraintGroup<T>&>(*Internal().GetConstraintGroup(type));
    }

    // Covers positions and velocities; orientations and angular velocities are not examined.
    bool AllFinite() const
    {
        for (int i = 0; i < count; ++i)
            if (!positions[i].allFinite() || !velocities[i].allFinite())
                return false;
        return true;
    }

    int count;
    Quor::AlignedVector<Quor::Vector4> positions, previousPositions, velocities, angularVelocities,
        inverseInertia, forces, torques, winds, deltas, normals;
    Quor::AlignedVector<Quor::Quaternion> orientations, previousOrientations, orientationDeltas;
    std::vector<float> invMasses, invRotationalMasses;
    std::vector<int32_t> phases, counts, orientationCounts;
    QuorSolver* solver = nullptr;

private:
    // Reinterprets the storage without converting it, which relies on both vector types having the
    // same layout.
    static QuorVector4* V(Quor::AlignedVector<Quor::Vector4>& a)
    {
        return reinterpret_cast<QuorVector4*>(a.data());
    }
    static QuorQuaternion* Q(Quor::AlignedVector<Quor::Quaternion>& a)
    {
        return reinterpret_cast<QuorQuaternion*>(a.data());
    }
};
} // namespace QuorTest
