#include "constraints/RawPinConstraintBatch.h"

#include "collision/Collider.h"
#include "collision/Rigidbody.h"
#include "constraints/Corrections.h"
#include "math/Transform.h"

#include <algorithm>

namespace Quor
{
int32_t PinConstraintData::GetConstraintForces(float* out, int32_t n, int32_t offset) const
{
    // Multipliers exist only for the pins the set function sized them for, and
    // a negative offset would read before them: both report nothing beyond.
    const int32_t pins = std::min(count, static_cast<int32_t>(lambdas.size()));
    if (offset < 0)
        return 0;
    const int32_t k = std::min(n, std::max(pins - offset, 0));
    if (k <= 0)
        return 0;
    const bool scale = dtSquared > float_epsilon;
    for (int32_t i = 0; i < k; ++i)
    {
        const Vector4& lambda = lambdas[static_cast<size_t>(offset + i)];
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = scale ? lambda[c] / dtSquared : lambda[c];
    }
    return k;
}

PinCorrection SolvePin(const PinInputs& in, Vector4& lambda)
{
    PinCorrection out;

    Vector4 d = in.position - in.target;
    d.w() = 0.0f;
    const float length = d.norm();
    const Vector4 n = d / (length + float_epsilon);
    const float deltaLambda = (-length - in.alphaTilde * lambda.w()) /
                              (in.invMass + in.bodyInvMass + in.bodyAngular + in.alphaTilde + float_epsilon);
    out.positionDelta = in.invMass * deltaLambda * n;
    out.impulseDt = deltaLambda * n;
    lambda.w() += deltaLambda;

    if (in.bodyAngular > 0.0f || in.invRotationalMass > 0.0f)
    {
        const Quaternion darboux = in.orientation.conjugate() * in.bodyOrientation;
        // q and -q are one rotation: compare with whichever sign of the rest
        // value is nearer, or a pin at rest would see a half-turn error.
        const Eigen::Vector4f minus = darboux.coeffs() - in.restDarboux.coeffs();
        const Eigen::Vector4f plus = darboux.coeffs() + in.restDarboux.coeffs();
        const Eigen::Vector4f omega = plus.squaredNorm() < minus.squaredNorm() ? plus : minus;
        const float denominator = in.invRotationalMass + in.bodyAngular + in.betaTilde + float_epsilon;
        const Eigen::Vector3f step = (omega.head<3>() - in.betaTilde * lambda.head<3>()) / denominator;
        const Quaternion pure(0.0f, step.x(), step.y(), step.z());
        out.orientationDelta.coeffs() = in.invRotationalMass * (in.bodyOrientation * pure).coeffs();
        out.bodyOrientationDelta.coeffs() = -in.bodyAngular * (in.orientation * pure).coeffs();
        lambda.head<3>() += step;
    }
    return out;
}

// The collider of the last pin seen, held while the pins that follow hang on
// the same one: locking a weak reference is two atomic operations on a count
// that every thread pinning to that collider shares, and cloth usually hangs
// long runs of pins on one collider.
struct RawPinConstraintBatch::HeldCollider
{
    const Collider* Get(const std::weak_ptr<Collider>& ref)
    {
        // Owner-equivalent to the reference locked last: the same collider,
        // still alive because `held` keeps it so.
        if (held && from && !from->owner_before(ref) && !ref.owner_before(*from))
            return held.get();
        held = ref.lock();
        from = &ref;
        return held.get();
    }

    std::shared_ptr<Collider> held;
    const std::weak_ptr<Collider>* from = nullptr;
};

namespace
{
const Transform& FrameOf(const ParticleArrays& particles)
{
    static const Transform identity;
    return particles.frame ? *particles.frame : identity;
}

bool AnyNonZero(const Eigen::Vector4f& v)
{
    return (v.array() != 0.0f).any();
}
} // namespace

void RawPinConstraintBatch::EvaluatePins(ParticleArrays& particles, int start, int count, float dt,
                                         float sorFactor, HeldCollider& held)
{
    PinConstraintData& d = *data;
    const Transform& frame = FrameOf(particles);
    const float dtSquared = dt * dt;
    const int end = std::min(start + count, static_cast<int>(d.colliders.size()));
    for (int i = start; i < end; ++i)
    {
        const Collider* collider = held.Get(d.colliders[static_cast<size_t>(i)]);
        if (!collider)
            continue;
        const int k = d.particleIndices[i];
        QUOR_ASSERT(k >= 0 && k < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");

        PinInputs in;
        in.position = particles.positions[k];
        in.invMass = particles.invMasses[k];
        if (particles.orientations && particles.invRotationalMasses)
        {
            in.orientation = particles.orientations[k];
            in.invRotationalMass = particles.invRotationalMasses[k];
        }
        in.restDarboux = d.restDarbouxs[i];
        in.alphaTilde = d.stiffnesses[2 * i] / dtSquared;
        in.betaTilde = d.stiffnesses[2 * i + 1] / dtSquared;

        // World attachment point; the host's fourth lane of the offset is not
        // a coordinate.
        const Transform& pose = collider->transform;
        Vector4 offset = d.offsets[i];
        offset.w() = 0.0f;
        const Vector4 attachment = pose.translation + pose.rotationMatrix * offset.cwiseProduct(pose.scale);

        // Where the attachment point and the body will be at the end of the
        // step, so that the particle meets the body there rather than lagging
        // a step behind it.
        Vector4 predicted = attachment;
        Quaternion bodyWorld = Quaternion::Identity();
        Rigidbody* body = collider->rigidbody.get();
        if (body)
        {
            predicted += body->GetVelocityAtPoint(attachment) * dt;
            predicted.w() = 0.0f;
            const Vector4& spin = body->angularVelocity;
            const Quaternion spinQuaternion(0.0f, spin.x(), spin.y(), spin.z());
            bodyWorld.coeffs() =
                body->rotation.coeffs() + (0.5f * dt) * (spinQuaternion * body->rotation).coeffs();
            if (bodyWorld.coeffs().squaredNorm() > 0.0f)
                bodyWorld.normalize();
            in.bodyInvMass = body->inverseMass;

            Vector4 particleWorld =
                frame.translation + frame.rotationMatrix * in.position.cwiseProduct(frame.scale);
            particleWorld.w() = 0.0f;
            const Vector4 towards = particleWorld - predicted;
            const Vector4 n = towards / (towards.norm() + float_epsilon);
            Vector4 lever = attachment - body->centerOfMass;
            lever.w() = 0.0f;
            const Vector4 arm = lever.cross3(n);
            in.bodyAngular = arm.dot(body->worldInverseInertia * arm);
        }

        // The particle lives in solver space: bring the target point and the
        // body orientation there. Converting the orientation keeps an oriented
        // pin right when the solver's frame is rotated; the rest Darboux value
        // is a relative rotation, the same in either space.
        in.target = predicted;
        frame.InverseTransformPoint(in.target);
        in.target.w() = 0.0f;
        in.bodyOrientation = frame.rotation.conjugate() * bodyWorld;

        const PinCorrection c = SolvePin(in, d.lambdas[static_cast<size_t>(i)]);

        if (body)
        {
            // The impulse back in world space, at the unpredicted point, scaled
            // by the relaxation the particle's correction will get.
            Vector4 impulse = c.impulseDt / dt;
            frame.TransformVector(impulse);
            if (AnyNonZero(impulse))
                body->ApplyImpulse(-sorFactor * impulse, attachment);
            if (AnyNonZero(c.bodyOrientationDelta.coeffs()))
                body->ApplyDeltaQuaternion(bodyWorld, frame.rotation * c.bodyOrientationDelta, dt);
        }

        AccumulateCorrection(particles, k, c.positionDelta);
        if (ExceedsEpsilon(c.orientationDelta.coeffs()))
            particles.AccumulateOrientationDelta(k, c.orientationDelta);
    }
}

void RawPinConstraintBatch::ApplyPins(ParticleArrays& particles, const int32_t* indices, int count,
                                      float sorFactor)
{
    for (int i = 0; i < count; ++i)
    {
        particles.ApplyPositionDelta(indices[i], sorFactor);
        if (particles.orientationConstraintCounts)
            particles.ApplyOrientationDelta(indices[i], sorFactor);
    }
}

void RawPinConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    count = BeginPacket(*data, start, count, dt, data->lambdas.size());
    if (count <= 0)
        return;
    HeldCollider held;
    EvaluatePins(*group.particles, start, count, dt, group.parameters.SORFactor, held);
}

void RawPinConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ApplyPins(*group.particles, data->particleIndices + start, count, group.parameters.SORFactor);
}

void RawPinConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context,
                                    int first, int last)
{
    if (pass != BatchPass::GaussSeidel && pass != BatchPass::JacobiEvaluate)
        return ConstraintBatch::RunPass(pass, group, context, first, last);
    PinConstraintData& d = *data;
    ParticleArrays& particles = *context.particles;
    const int active = EffectiveActiveCount();
    const size_t multipliers = d.lambdas.size();
    HeldCollider held;
    for (int p = first; p < last; ++p)
    {
        const int start = 4 * p;
        const int count = BeginPacket(d, start, std::min(start + 4, active) - start, context.dt, multipliers);
        if (count <= 0)
            continue;
        EvaluatePins(particles, start, count, context.dt, context.sorFactor, held);
        if (pass == BatchPass::GaussSeidel)
            ApplyPins(particles, d.particleIndices + start, count, context.sorFactor);
    }
}
} // namespace Quor
