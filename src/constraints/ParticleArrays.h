#pragma once
// The particle state that constraints read and correct: the host's per-particle
// arrays and the delta accumulators, without the rest of the solver. Constraint
// kinds see only this and a StepContext, so they sit below the solver.
#include "core/Assert.h"
#include "math/MathTypes.h"

#include <cstdint>

namespace Quor
{
struct Transform;

// Every host array a solver binds, written once: (setter, C element type,
// field, element type inside the library). The fields below and the exported
// setters are generated from it, so the two lists cannot drift apart.
#define QUOR_HOST_PARTICLE_ARRAYS(X)                                                                         \
    X(SetParticlePositions, QuorVector4, positions, Vector4)                                                 \
    X(SetRestPositions, QuorVector4, restPositions, Vector4)                                                 \
    X(SetParticlePreviousPositions, QuorVector4, previousPositions, Vector4)                                 \
    X(SetRenderableParticlePositions, QuorVector4, renderablePositions, Vector4)                             \
    X(SetParticleOrientations, QuorQuaternion, orientations, Quaternion)                                     \
    X(SetRestOrientations, QuorQuaternion, restOrientations, Quaternion)                                     \
    X(SetParticlePreviousOrientations, QuorQuaternion, previousOrientations, Quaternion)                     \
    X(SetRenderableParticleOrientations, QuorQuaternion, renderableOrientations, Quaternion)                 \
    X(SetParticleVelocities, QuorVector4, velocities, Vector4)                                               \
    X(SetParticleAngularVelocities, QuorVector4, angularVelocities, Vector4)                                 \
    X(SetParticleInverseMasses, float, invMasses, float)                                                     \
    X(SetParticleInverseRotationalMasses, float, invRotationalMasses, float)                                 \
    X(SetParticleInverseInertiaTensors, QuorVector4, inverseInertiaTensors, Vector4)                         \
    X(SetParticleExternalForces, QuorVector4, externalForces, Vector4)                                       \
    X(SetParticleExternalTorques, QuorVector4, externalTorques, Vector4)                                     \
    X(SetParticleWinds, QuorVector4, winds, Vector4)                                                         \
    X(SetParticlePositionDeltas, QuorVector4, positionDeltas, Vector4)                                       \
    X(SetParticleOrientationDeltas, QuorQuaternion, orientationDeltas, Quaternion)                           \
    X(SetParticlePositionConstraintCounts, int32_t, positionConstraintCounts, int)                           \
    X(SetParticleOrientationConstraintCounts, int32_t, orientationConstraintCounts, int)                     \
    X(SetParticlePhases, int32_t, phases, int)                                                               \
    X(SetParticleAnisotropies, QuorVector4, anisotropies, Vector4)                                           \
    X(SetParticlePrincipalRadii, QuorVector4, principalRadii, Vector4)                                       \
    X(SetParticleNormals, QuorVector4, normals, Vector4)

struct ParticleArrays
{
    // Number of particles every array holds.
    int capacity = 0;
    // The reference frame the positions and orientations are expressed in
    // (solver space to world space), for constraints that reach world-space
    // objects; null reads as the identity. The solver points it at its own
    // current frame.
    const Transform* frame = nullptr;

#define QUOR_DECLARE_PARTICLE_ARRAY(Setter, CType, Field, Type) Type* Field = nullptr;
    QUOR_HOST_PARTICLE_ARRAYS(QUOR_DECLARE_PARTICLE_ARRAY)
#undef QUOR_DECLARE_PARTICLE_ARRAY

    // Delta accumulation. Not atomic: callers arrange that no two threads touch
    // the same particle at once.
    void AccumulatePositionDelta(int p, const Vector4& delta)
    {
        QUOR_ASSERT(
            positionDeltas && positionConstraintCounts,
            "position deltas and position constraint counts must be bound before constraints are solved");
        QUOR_ASSERT(p >= 0 && p < capacity,
                    "constraint particle index out of range (must be below capacity)");
        positionDeltas[p] += delta;
        positionConstraintCounts[p] += 1;
    }
    void AccumulateOrientationDelta(int p, const Quaternion& delta)
    {
        QUOR_ASSERT(orientationDeltas && orientationConstraintCounts,
                    "orientation deltas and counts must be bound before rotational constraints are solved");
        QUOR_ASSERT(p >= 0 && p < capacity,
                    "constraint particle index out of range (must be below capacity)");
        orientationDeltas[p].coeffs() += delta.coeffs();
        orientationConstraintCounts[p] += 1;
    }
    void ApplyPositionDelta(int p, float factor)
    {
        QUOR_ASSERT(p >= 0 && p < capacity,
                    "constraint particle index out of range (must be below capacity)");
        const int n = positionConstraintCounts[p];
        if (n > 0)
        {
            positions[p] += positionDeltas[p] * factor / static_cast<float>(n);
            positionDeltas[p].setZero();
            positionConstraintCounts[p] = 0;
        }
    }
    // ApplyPositionDelta for each of `count` particle indices, in order: the
    // apply step of every kind whose constraints list their particles in a row.
    void ApplyPositionDeltas(const int32_t* indices, int count, float factor)
    {
        for (int i = 0; i < count; ++i)
            ApplyPositionDelta(indices[i], factor);
    }
    void ApplyOrientationDelta(int p, float factor)
    {
        QUOR_ASSERT(p >= 0 && p < capacity,
                    "constraint particle index out of range (must be below capacity)");
        const int n = orientationConstraintCounts[p];
        if (n > 0)
        {
            orientations[p].coeffs() += orientationDeltas[p].coeffs() * factor / static_cast<float>(n);
            orientations[p].normalize();
            orientationDeltas[p].coeffs().setZero();
            orientationConstraintCounts[p] = 0;
        }
    }
};

// What one pass of a constraint kind needs besides its own data: the particle
// state, the time step with its square (computed once per step), and the
// relaxation factor of the group being applied.
struct StepContext
{
    ParticleArrays* particles = nullptr;
    float dt = 0.0f;
    float dtSquared = 0.0f;
    float sorFactor = 1.0f;
    // Changes with every step (never 0), so that what a pass learns of its
    // host arrays is trusted within the step only.
    uint32_t serial = 1;
    // Set by the step for a sequential pass that starts with no particle
    // holding an accumulated correction. Such a pass leaves none behind
    // between its packets: a packet that accumulates applies at once, and
    // batches that run at the same time share no particle. So its in-place
    // kernels need not look at the counts. False (look) unless the step
    // found every count zero at the start of the pass.
    bool nothingPending = false;
};
} // namespace Quor
