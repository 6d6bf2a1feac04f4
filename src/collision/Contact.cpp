#include "collision/Contact.h"

#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
// Inverse mass of a body along d from its rotational response at lever arm r:
// ((I (r x d)) x r) . d, written as the equal quadratic form (r x d)^T I (r x d),
// which for a symmetric I cannot turn negative through rounding.
inline float RotationalInverseMass(const Matrix4& inverseInertia, const Vector4& r, const Vector4& d)
{
    const Vector4 rxd = r.cross3(d);
    return rxd.dot(inverseInertia * rxd);
}

// The contact point in world space: translation + R (scale . p), the mapping
// the rigidbody's centre of mass and impulse points live in.
inline Vector4 WorldPoint(const Transform& frame, Vector4 p)
{
    frame.TransformVector(p);
    return frame.translation + p;
}

inline void AddRotationalMasses(const Matrix4& inverseInertia, const Vector4& r, const Vector4& n,
                                const Vector4& t, const Vector4& b, float& ioNormal, float& ioTangent,
                                float& ioBitangent)
{
    ioNormal += RotationalInverseMass(inverseInertia, r, n);
    ioTangent += RotationalInverseMass(inverseInertia, r, t);
    ioBitangent += RotationalInverseMass(inverseInertia, r, b);
}
} // namespace

Vector4 Contact::ContactPoint1() const
{
    return point + normal * distance;
}

void Contact::CalculateContactFrame(const Vector4& velocityA, const Vector4& velocityB)
{
    const Vector4 v = velocityA - velocityB;
    const Vector4 planar = v - v.dot(normal) * normal;
    const float planarSq = planar.squaredNorm();
    // With no sliding there is no preferred direction: a zero tangent (and so a
    // zero bitangent) makes the friction solve see no velocity to remove.
    tangent = planarSq > 0.0f ? Vector4(planar / std::sqrt(planarSq)) : Vector4(Vector4::Zero());
    bitangent = normal.cross3(tangent);
    const float bitangentSq = bitangent.squaredNorm();
    if (bitangentSq > 0.0f)
        bitangent /= std::sqrt(bitangentSq);
}

void Contact::CalculateContactMasses(const ContactSolverState& solver, bool withRotation)
{
    const ParticleArrays& particles = *solver.particles;
    const float invMassA = particles.invMasses[bodyA];
    const float invMassB = particles.invMasses[bodyB];
    normalInvMassA = tangentInvMassA = bitangentInvMassA = invMassA;
    normalInvMassB = tangentInvMassB = bitangentInvMassB = invMassB;
    if (!withRotation)
        return;

    QUOR_ASSERT(solver.worldInverseInertia && particles.previousPositions,
                "rotational contact masses need the world inverse inertia and previous positions");
    const Vector4 rA = ContactPoint1() - particles.previousPositions[bodyA];
    const Vector4 rB = point - particles.previousPositions[bodyB];
    AddRotationalMasses(solver.worldInverseInertia[bodyA], rA, normal, tangent, bitangent, normalInvMassA,
                        tangentInvMassA, bitangentInvMassA);
    AddRotationalMasses(solver.worldInverseInertia[bodyB], rB, normal, tangent, bitangent, normalInvMassB,
                        tangentInvMassB, bitangentInvMassB);
}

void Contact::CalculateContactMasses(const ContactSolverState& solver, const Rigidbody* rigidbody,
                                     bool withRotation)
{
    const ParticleArrays& particles = *solver.particles;
    const float invMassA = particles.invMasses[bodyA];
    normalInvMassA = tangentInvMassA = bitangentInvMassA = invMassA;
    if (withRotation)
    {
        QUOR_ASSERT(solver.worldInverseInertia && particles.previousPositions,
                    "rotational contact masses need the world inverse inertia and previous positions");
        const Vector4 rA = ContactPoint1() - particles.previousPositions[bodyA];
        AddRotationalMasses(solver.worldInverseInertia[bodyA], rA, normal, tangent, bitangent, normalInvMassA,
                            tangentInvMassA, bitangentInvMassA);
    }
    if (!rigidbody)
        return;

    // The rigidbody's centre of mass and inertia are in world space, the
    // contact in the solver's: the lever arm and the directions are taken in
    // world space, so a solver whose frame moves or turns sees the same body.
    const Transform& frame = solver.frame;
    const Vector4 rB = WorldPoint(frame, point) - rigidbody->centerOfMass;
    Vector4 n = normal, t = tangent, b = bitangent;
    frame.TransformDirection(n);
    frame.TransformDirection(t);
    frame.TransformDirection(b);
    normalInvMassB = tangentInvMassB = bitangentInvMassB = rigidbody->inverseMass;
    AddRotationalMasses(rigidbody->worldInverseInertia, rB, n, t, b, normalInvMassB, tangentInvMassB,
                        bitangentInvMassB);
}

void Contact::ApplyNormalImpulse(const ContactSolverState& solver, float lambda, float dt)
{
    if (lambda == 0.0f)
        return;
    // Shock propagation: a contact facing up (against gravity) makes the upper
    // particle A lighter and B heavier, so stacks settle from the bottom up
    // instead of sinking into each other over many iterations.
    Vector4 down = solver.gravity;
    const float gravitySq = down.squaredNorm();
    if (gravitySq > 0.0f)
        down /= std::sqrt(gravitySq);
    const float k = solver.shockPropagation * normal.head<3>().dot(down.head<3>());
    const Vector4 j = -lambda * dt * normal;
    solver.particles->AccumulatePositionDelta(bodyA, j * (normalInvMassA * (1.0f - k)));
    solver.particles->AccumulatePositionDelta(bodyB, -j * (normalInvMassB * (1.0f + k)));
}

void Contact::ApplyNormalImpulse(const ContactSolverState& solver, Rigidbody* rigidbody, float lambda,
                                 float dt)
{
    if (lambda == 0.0f)
        return;
    solver.particles->AccumulatePositionDelta(bodyA, normal * (-lambda * dt * normalInvMassA));
    if (!rigidbody)
        return;
    // The body receives the opposite impulse, in world space; it integrates
    // velocities itself, so there is no time step factor.
    Vector4 j = -lambda * normal;
    solver.frame.TransformVector(j);
    rigidbody->ApplyImpulse(-j, WorldPoint(solver.frame, point));
}

void Contact::ApplyFrictionImpulse(const ContactSolverState& solver, const Eigen::Vector2f& impulses,
                                   float dt)
{
    const float t = impulses.x();
    const float b = impulses.y();
    if (std::abs(t) <= float_epsilon && std::abs(b) <= float_epsilon)
        return;
    solver.particles->AccumulatePositionDelta(
        bodyA, (bitangent * (b * bitangentInvMassA) + tangent * (t * tangentInvMassA)) * dt);
    solver.particles->AccumulatePositionDelta(
        bodyB, -(bitangent * (b * bitangentInvMassB) + tangent * (t * tangentInvMassB)) * dt);
}

void Contact::ApplyFrictionImpulse(const ContactSolverState& solver, Rigidbody* rigidbody,
                                   const Eigen::Vector2f& impulses, float dt)
{
    const float t = impulses.x();
    const float b = impulses.y();
    if (std::abs(t) <= float_epsilon && std::abs(b) <= float_epsilon)
        return;
    solver.particles->AccumulatePositionDelta(
        bodyA, (bitangent * (b * bitangentInvMassA) + tangent * (t * tangentInvMassA)) * dt);
    if (!rigidbody)
        return;
    Vector4 j = tangent * t + bitangent * b;
    solver.frame.TransformVector(j);
    rigidbody->ApplyImpulse(-j, WorldPoint(solver.frame, point));
}

float SolveContact(const Vector4& relativeVelocity, Contact& contact, float maxDepenetration, float dt)
{
    const float w = contact.normalInvMassA + contact.normalInvMassB;
    if (w == 0.0f)
        return 0.0f;
    // Speculative contact: a gap of `distance` may close by distance / dt
    // within the step before anything pushes; an overlap (negative distance)
    // is pushed out, but no faster than maxDepenetration.
    const float vn = relativeVelocity.dot(contact.normal);
    const float gapSpeed = std::max(-maxDepenetration, contact.distance / dt);
    const float previous = contact.normalImpulse;
    // Contacts only push: the accumulated impulse stays at or below 0.
    contact.normalImpulse = std::min(previous + (gapSpeed + vn) / w, 0.0f);
    return contact.normalImpulse - previous;
}

float SolveAdhesion(Contact& contact, const CollisionMaterial& material)
{
    const float w = contact.normalInvMassA + contact.normalInvMassB;
    if (w == 0.0f || material.stickDistance == 0.0f || material.stickiness == 0.0f)
        return 0.0f;
    // Full pull in overlap and contact, falling linearly to 0 at stickDistance
    // and negative beyond it, so adhesion gathered earlier lets go once the
    // particle leaves; the accumulated impulse only ever pulls.
    const float x = 1.0f - std::max(0.0f, contact.distance / material.stickDistance);
    const float previous = contact.stickImpulse;
    contact.stickImpulse = std::max(previous + material.stickiness * x / w, 0.0f);
    return contact.stickImpulse - previous;
}

namespace
{
// Coulomb's law on one direction: the impulse that stops the sliding is kept
// while it stays inside the static cone; once it leaves it, the body slides
// and the impulse is held to the dynamic cone.
inline float FrictionStep(float accumulated, float velocity, float invMassSum, float staticLimit,
                          float dynamicLimit)
{
    float next = accumulated - velocity / invMassSum;
    if (std::abs(next) > staticLimit)
        next = std::min(std::max(next, -dynamicLimit), dynamicLimit);
    return next;
}
} // namespace

Eigen::Vector2f SolveFriction(const Vector4& relativeVelocity, Contact& contact,
                              const CollisionMaterial& material)
{
    const float tangentMass = contact.tangentInvMassA + contact.tangentInvMassB;
    const float bitangentMass = contact.bitangentInvMassA + contact.bitangentInvMassB;
    const bool hasFriction = material.dynamicFriction > 0.0f || material.staticFriction > 0.0f;
    // A contact that neither pushes nor sticks carries no friction.
    const bool pressed = contact.normalImpulse < 0.0f || contact.stickImpulse > 0.0f;
    if (tangentMass == 0.0f || bitangentMass == 0.0f || !hasFriction || !pressed)
        return Eigen::Vector2f::Zero();

    const float vt = relativeVelocity.dot(contact.tangent);
    const float vb = relativeVelocity.dot(contact.bitangent);
    const float pressure = -contact.normalImpulse;
    const float staticLimit = pressure * material.staticFriction;
    const float dynamicLimit = pressure * material.dynamicFriction;

    const float oldTangent = contact.tangentImpulse;
    const float oldBitangent = contact.bitangentImpulse;
    contact.tangentImpulse = FrictionStep(oldTangent, vt, tangentMass, staticLimit, dynamicLimit);
    contact.bitangentImpulse = FrictionStep(oldBitangent, vb, bitangentMass, staticLimit, dynamicLimit);
    return Eigen::Vector2f(contact.tangentImpulse - oldTangent, contact.bitangentImpulse - oldBitangent);
}

float SolveRollingFriction(const Vector4& angularVelocityA, const Vector4& angularVelocityB, Contact& contact,
                           float rollingFriction, float rotationalMassA, float rotationalMassB, Vector4& axis)
{
    const float w = rotationalMassA + rotationalMassB;
    if (w == 0.0f)
        return 0.0f;
    axis = angularVelocityA - angularVelocityB;
    const float axisSq = axis.squaredNorm();
    if (axisSq > 0.0f)
        axis /= std::sqrt(axisSq);
    // Resists the relative spin about its own axis, up to the normal impulse
    // times the rolling coefficient.
    const float rel = angularVelocityA.dot(axis) - angularVelocityB.dot(axis);
    const float limit = -contact.normalImpulse * rollingFriction;
    const float previous = contact.rollingImpulse;
    contact.rollingImpulse = std::min(std::max(previous - rel / w, -limit), limit);
    return contact.rollingImpulse - previous;
}
} // namespace Quor
