#include "constraints/RawStretchShearConstraintBatch.h"

#include "constraints/Corrections.h"
#include "core/Assert.h"

#include <algorithm>

namespace Quor
{
namespace
{
// The pure quaternion (v, 0).
inline Quaternion Pure(const Vector3& v)
{
    return Quaternion(0.0f, v.x(), v.y(), v.z());
}
} // namespace

void RawStretchShearConstraintBatch::SolveStretchShearConstraint(
    const Vector4& xa, const Vector4& xb, const Quaternion& q, float wa, float wb, float wq, float restLength,
    const Quaternion& localOrientation, const Vector3& alphaTilde, Vector3& lambda, Vector4& deltaA,
    Vector4& deltaB, Quaternion& deltaQ)
{
    // XPBD (Macklin et al. 2016) on the constraint of Kugelstadt and Schoemer
    // 2016, whose gradient is 1 / L for the positions and 2 L for the frame's
    // coefficients after scaling by L: every component shares the weight W,
    // and the sign of the multipliers is such that a positive one pulls a
    // towards b.
    const Vector3 s = localOrientation * Vector3::UnitZ();
    const Quaternion Q = q * localOrientation;
    const float L = restLength;
    const Vector3 segment = (xb - xa).head<3>();
    const Vector3 C = (Q.conjugate() * segment) / (L + float_epsilon) - Vector3::UnitZ();
    const float W = (wa + wb) / (L + float_epsilon) + 4.0f * wq * L + float_epsilon;

    const Vector3 deltaLambda =
        (C - alphaTilde.cwiseProduct(lambda)).cwiseQuotient(alphaTilde + Vector3::Constant(W));
    lambda += deltaLambda;

    const Vector3 v = Q * deltaLambda;
    // Lane by lane: a comma initialiser copying a 3-vector into a 4-vector
    // makes GCC's optimiser warn about reading past the 3-vector.
    deltaA = Vector4(wa * v.x(), wa * v.y(), wa * v.z(), 0.0f);
    deltaB = Vector4(-wb * v.x(), -wb * v.y(), -wb * v.z(), 0.0f);
    // The shear part alone turns the frame (see the declaration).
    const Vector3 shear = Q * Vector3(deltaLambda.x(), deltaLambda.y(), 0.0f);
    deltaQ = Pure(shear) * q * Pure(-s);
    deltaQ.coeffs() *= 2.0f * wq * L;
}

int RawStretchShearConstraintBatch::EndWithMultipliers(int start, int count) const
{
    return start + WithMultipliers(start, count, data->lambdas.size());
}

void RawStretchShearConstraintBatch::Evaluate(ParticleArrays& particles, int start, int end, float dtSquared)
{
    const StretchShearConstraintData& d = *data;
    QUOR_ASSERT(end <= start || (particles.orientations && particles.invRotationalMasses),
                "rods need orientations and inverse rotational masses bound");
    const float inverseDtSquared = 1.0f / dtSquared;
    for (int i = start; i < end; ++i)
    {
        const int a = d.particleIndices[2 * i];
        const int b = d.particleIndices[2 * i + 1];
        const int f = d.frameIndices[i];
        QUOR_ASSERT(a >= 0 && a < particles.capacity && b >= 0 && b < particles.capacity && f >= 0 &&
                        f < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");
        const Vector3 alphaTilde = Eigen::Map<const Vector3>(d.stiffnesses + 3 * i) * inverseDtSquared;
        Vector4 deltaA, deltaB;
        Quaternion deltaQ;
        SolveStretchShearConstraint(particles.positions[a], particles.positions[b], particles.orientations[f],
                                    particles.invMasses[a], particles.invMasses[b],
                                    particles.invRotationalMasses[f], d.restLengths[i],
                                    d.localOrientations[i], alphaTilde, data->lambdas[static_cast<size_t>(i)],
                                    deltaA, deltaB, deltaQ);
        AccumulateNonzeroCorrection(particles, a, deltaA);
        AccumulateNonzeroCorrection(particles, b, deltaB);
        AccumulateNonzeroOrientationCorrection(particles, f, deltaQ);
    }
}

void RawStretchShearConstraintBatch::Apply(ParticleArrays& particles, int start, int end, float factor)
{
    const StretchShearConstraintData& d = *data;
    for (int i = start; i < end; ++i)
    {
        particles.ApplyPositionDelta(d.particleIndices[2 * i], factor);
        particles.ApplyPositionDelta(d.particleIndices[2 * i + 1], factor);
        particles.ApplyOrientationDelta(d.frameIndices[i], factor);
    }
}

void RawStretchShearConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    Evaluate(*group.particles, start, EndWithMultipliers(start, count), dt * dt);
}

void RawStretchShearConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Constraints without a multiplier were not evaluated and have nothing to apply.
    Apply(*group.particles, start, EndWithMultipliers(start, count), group.parameters.SORFactor);
}

void RawStretchShearConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group,
                                             const StepContext& context, int first, int last)
{
    ParticleArrays& particles = *context.particles;
    const bool ran = RunEvaluateApplyPass(
        pass, first, last, EffectiveActiveCount(),
        [this](int start, int count) { return EndWithMultipliers(start, count); },
        [&](int start, int end) { Evaluate(particles, start, end, context.dtSquared); },
        [&](int start, int end) { Apply(particles, start, end, context.sorFactor); });
    if (!ran)
        ConstraintBatch::RunPass(pass, group, context, first, last);
}
} // namespace Quor
