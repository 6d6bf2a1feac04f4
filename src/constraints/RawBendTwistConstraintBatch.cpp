#include "constraints/RawBendTwistConstraintBatch.h"

#include "constraints/Corrections.h"
#include "core/Assert.h"

#include <algorithm>

namespace Quor
{
void RawBendTwistConstraintBatch::SolveBendTwistConstraint(const Quaternion& q1, const Quaternion& q2,
                                                           float w1, float w2, const Quaternion& restDarboux,
                                                           const Vector3& alphaTilde, Vector3& lambda,
                                                           Quaternion& deltaQ1, Quaternion& deltaQ2)
{
    // XPBD (Macklin et al. 2016) on the Darboux constraint of Kugelstadt and
    // Schoemer 2016. The gradient of C with respect to q1's coefficients is
    // -q2 (e_j, 0) and with respect to q2's q1 (e_j, 0): unit and orthogonal
    // per component, so each component has the weight w1 + w2. Multipliers
    // carry the sign of C (a positive one turns q1 towards q2).
    const Quaternion omega = q1.conjugate() * q2;
    const Vector4 minus = omega.coeffs() - restDarboux.coeffs();
    const Vector4 plus = omega.coeffs() + restDarboux.coeffs();
    // The two signs of the rest quaternion are one rotation: take the nearer,
    // and on a tie the difference.
    const Vector3 C = (minus.squaredNorm() > plus.squaredNorm() ? plus : minus).head<3>();
    const float W = w1 + w2 + float_epsilon;

    const Vector3 deltaLambda =
        (C - alphaTilde.cwiseProduct(lambda)).cwiseQuotient(alphaTilde + Vector3::Constant(W));
    lambda += deltaLambda;

    const Quaternion turn(0.0f, deltaLambda.x(), deltaLambda.y(), deltaLambda.z());
    deltaQ1 = q2 * turn;
    deltaQ1.coeffs() *= w1;
    deltaQ2 = q1 * turn;
    deltaQ2.coeffs() *= -w2;
}

int RawBendTwistConstraintBatch::EndWithMultipliers(int start, int count) const
{
    return start + WithMultipliers(start, count, data->lambdas.size());
}

void RawBendTwistConstraintBatch::Evaluate(ParticleArrays& particles, int start, int end, float dtSquared)
{
    const BendTwistConstraintData& d = *data;
    QUOR_ASSERT(end <= start || (particles.orientations && particles.invRotationalMasses),
                "rods need orientations and inverse rotational masses bound");
    const float inverseDtSquared = 1.0f / dtSquared;
    for (int i = start; i < end; ++i)
    {
        const int f1 = d.frameIndices[2 * i];
        const int f2 = d.frameIndices[2 * i + 1];
        QUOR_ASSERT(f1 >= 0 && f1 < particles.capacity && f2 >= 0 && f2 < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");
        const Vector3 alphaTilde = Eigen::Map<const Vector3>(d.stiffnesses + 3 * i) * inverseDtSquared;
        Quaternion delta1, delta2;
        SolveBendTwistConstraint(particles.orientations[f1], particles.orientations[f2],
                                 particles.invRotationalMasses[f1], particles.invRotationalMasses[f2],
                                 d.restDarbouxs[i], alphaTilde, data->lambdas[static_cast<size_t>(i)], delta1,
                                 delta2);
        AccumulateNonzeroOrientationCorrection(particles, f1, delta1);
        AccumulateNonzeroOrientationCorrection(particles, f2, delta2);
    }
}

void RawBendTwistConstraintBatch::Apply(ParticleArrays& particles, int start, int end, float factor)
{
    const int32_t* frames = data->frameIndices;
    for (int i = start; i < end; ++i)
    {
        particles.ApplyOrientationDelta(frames[2 * i], factor);
        particles.ApplyOrientationDelta(frames[2 * i + 1], factor);
    }
}

void RawBendTwistConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    Evaluate(*group.particles, start, EndWithMultipliers(start, count), dt * dt);
}

void RawBendTwistConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Constraints without a multiplier were not evaluated and have nothing to apply.
    Apply(*group.particles, start, EndWithMultipliers(start, count), group.parameters.SORFactor);
}

void RawBendTwistConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group,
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
