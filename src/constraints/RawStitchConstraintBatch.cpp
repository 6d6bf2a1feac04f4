/*
 * Pulls pairs of particles together until they coincide, as far as their compliance allows.
 * Evaluation solves the stitches of a packet one by one, updating each multiplier and adding both
 * corrections to the particle accumulators. The apply step then moves the same particles, so it
 * has to follow evaluation.
 */
#include "constraints/RawStitchConstraintBatch.h"

#include "constraints/Corrections.h"

namespace Quor
{
void SolveStitch(const Vector4& pa, const Vector4& pb, float wa, float wb, float alphaTilde, float& lambda,
                 Vector4& deltaA, Vector4& deltaB)
{
    Vector4 d = pa - pb;
    // Clearing the fourth lane keeps it out of the distance and leaves it zero in both deltas.
    d.w() = 0.0f;
    const float length = d.norm();
    // With wa = wb = 1, no compliance and length 2, this is about -1, so each particle moves 1 and
    // they meet midway.
    const float deltaLambda = (-length - alphaTilde * lambda) / (wa + wb + alphaTilde + float_epsilon);
    const Vector4 n = d / (length + float_epsilon);
    deltaA = wa * deltaLambda * n;
    deltaB = -wb * deltaLambda * n;
    lambda += deltaLambda;
}

void RawStitchConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    StitchConstraintData& d = *data;
    count = BeginPacket(d, start, count, dt, d.lambdas.size());
    ParticleArrays& particles = *group.particles;
    const float dtSquared = dt * dt;
    for (int i = start; i < start + count; ++i)
    {
        const int a = d.particleIndices[2 * i];
        const int b = d.particleIndices[2 * i + 1];
        QUOR_ASSERT(a >= 0 && a < particles.capacity && b >= 0 && b < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");
        Vector4 deltaA;
        Vector4 deltaB;
        SolveStitch(particles.positions[a], particles.positions[b], particles.invMasses[a],
                    particles.invMasses[b], d.stiffnesses[i] / dtSquared, d.lambdas[static_cast<size_t>(i)],
                    deltaA, deltaB);
        AccumulateCorrection(particles, a, deltaA);
        AccumulateCorrection(particles, b, deltaB);
    }
}

void RawStitchConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    group.particles->ApplyPositionDeltas(data->particleIndices + 2 * start, 2 * count,
                                         group.parameters.SORFactor);
}
} // namespace Quor
