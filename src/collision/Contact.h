#pragma once
// The contact record shared by particle-collider and particle-particle
// contacts, and the small routines that turn one into impulses. Contacts are
// speculative: one is made for every candidate whatever the distance, and the
// solve routines decide during the step whether it pushes.
#include "constraints/ParticleArrays.h"
#include "math/MathTypes.h"
#include "math/Transform.h"
#include "quor/quor.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>

namespace Quor
{
class CollisionMaterial;
class Rigidbody;

// What the contact operations read of the solver that owns the particles.
struct ContactSolverState
{
    ParticleArrays* particles = nullptr;
    // The solver's own world inverse inertia, one per particle; read only
    // when a contact works with rotation.
    const Matrix4* worldInverseInertia = nullptr;
    Vector4 gravity = Vector4::Zero();
    float shockPropagation = 0.0f;
    // The solver's reference frame: from solver space to world space.
    Transform frame;
};

// 128 bytes, the layout of the host's Contact record (checked where the two
// meet), so that contacts are copied out whole.
struct alignas(16) Contact
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    Contact() = default;
    Contact(int a, int b) : bodyA(a), bodyB(b) {}
    Contact(const Vector4& inPoint, const Vector4& inNormal, float inDistance, int a, int b)
        : point(inPoint), normal(inNormal), distance(inDistance), bodyA(a), bodyB(b)
    {
    }

    // The matching point on body A's surface: point + normal * distance.
    Vector4 ContactPoint1() const;
    // Friction directions from the relative velocity: tangent along its part
    // in the contact plane (zero when it has none), bitangent = normal x tangent.
    void CalculateContactFrame(const Vector4& velocityA, const Vector4& velocityB);

    // Effective inverse masses along normal, tangent and bitangent when both
    // bodies are particles; with rotation, the lever arms from the previous
    // positions add their rotational terms.
    void CalculateContactMasses(const ContactSolverState& solver, bool withRotation);
    // The same when body B is a collider: A as above; B from the rigidbody, if
    // any (without one B's masses stay as they are). The contact's point and
    // directions are brought into world space with the solver's frame first,
    // where the rigidbody's centre of mass and inertia live.
    void CalculateContactMasses(const ContactSolverState& solver, const Rigidbody* rigidbody,
                                bool withRotation);

    // Normal impulse lambda between two particles, with shock propagation
    // along gravity. Nothing for lambda 0.
    void ApplyNormalImpulse(const ContactSolverState& solver, float lambda, float dt);
    // Normal impulse against a collider; its rigidbody, if any, receives the
    // opposite impulse in world space.
    void ApplyNormalImpulse(const ContactSolverState& solver, Rigidbody* rigidbody, float lambda, float dt);
    // Friction impulses (tangent, bitangent) between two particles; nothing
    // when both are within float_epsilon of 0.
    void ApplyFrictionImpulse(const ContactSolverState& solver, const Eigen::Vector2f& impulses, float dt);
    // The same against a collider and its rigidbody.
    void ApplyFrictionImpulse(const ContactSolverState& solver, Rigidbody* rigidbody,
                              const Eigen::Vector2f& impulses, float dt);

    Vector4 point = Vector4::Zero();
    Vector4 normal = Vector4::Zero();
    Vector4 tangent = Vector4::Zero();
    Vector4 bitangent = Vector4::Zero();
    float distance = 0.0f;
    float normalImpulse = 0.0f;
    float tangentImpulse = 0.0f;
    float bitangentImpulse = 0.0f;
    float stickImpulse = 0.0f;
    float rollingImpulse = 0.0f;
    int32_t bodyA = 0;
    int32_t bodyB = 0;
    float normalInvMassA = 0.0f;
    float tangentInvMassA = 0.0f;
    float bitangentInvMassA = 0.0f;
    float normalInvMassB = 0.0f;
    float tangentInvMassB = 0.0f;
    float bitangentInvMassB = 0.0f;
    double reserved = 0.0;
};

static_assert(sizeof(Contact) == 128 && sizeof(::Contact) == 128, "a contact is 128 bytes");
static_assert(offsetof(Contact, distance) == 64 && offsetof(Contact, bodyA) == 88 &&
                  offsetof(Contact, normalInvMassA) == 96 && offsetof(Contact, reserved) == 120,
              "contact layout");

using ContactList = AlignedVector<Contact>;

// Each routine updates one accumulated impulse of the contact and returns its change.

// Normal impulse: pushes when the gap closes within the step, an overlap
// pushed out no faster than maxDepenetration; the accumulated impulse never
// becomes positive.
float SolveContact(const Vector4& relativeVelocity, Contact& contact, float maxDepenetration, float dt);
// Adhesion within the material's stick distance; the accumulated impulse
// shrinks beyond it and never becomes negative.
float SolveAdhesion(Contact& contact, const CollisionMaterial& material);
// Coulomb friction: static within N * staticFriction, otherwise clamped to
// N * dynamicFriction. Returns (change along tangent, change along bitangent).
Eigen::Vector2f SolveFriction(const Vector4& relativeVelocity, Contact& contact,
                              const CollisionMaterial& material);
// Rolling friction about the axis of relative spin (written to `axis`).
float SolveRollingFriction(const Vector4& angularVelocityA, const Vector4& angularVelocityB, Contact& contact,
                           float rollingFriction, float rotationalMassA, float rotationalMassB,
                           Vector4& axis);
} // namespace Quor
