#pragma once
// Particle-particle contacts: the ParticleCollision group pushes overlapping
// particles apart and applies adhesion; the ParticleFriction group applies
// sliding and rolling friction on the same contacts. The particle grid fills
// the contact list during collision detection.
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "constraints/ConstraintGroup.h"
#include "math/MathTypes.h"

#include <string>
#include <vector>

namespace Quor
{
class Solver;

// What the particle contact groups read of their solver during one step: the
// state the contact routines take, the depenetration bound, and which of the
// host's arrays are missing. A missing array is named by the message of the
// first check that fails (null when everything is there), so that a host that
// forgot one learns which in a checked build, and release builds skip the work
// instead of reading through a null pointer.
struct ParticleContactSolverState
{
    // Taken from the solver at the start of every step and pass: the host may
    // bind arrays and change parameters between steps.
    void Refresh(Solver& solver);

    ContactSolverState contact;
    float maxDepenetration = 0.0f;
    // Initialize: velocities (the friction frame), inverse masses, previous
    // positions, orientations and principal radii (the gap).
    const char* initializeMissing = "particle contacts are evaluated only after Initialize";
    // Every contact's evaluation and application: positions, previous
    // positions, velocities and the position accumulators.
    const char* linearMissing = "particle contacts are evaluated only after Initialize";
    // Rolling contacts' relative velocity: orientations, previous orientations
    // and angular velocities.
    const char* spinMissing = "particle contacts are evaluated only after Initialize";
    // Rolling contacts' orientation corrections: orientations and the
    // orientation accumulators.
    const char* rotationMissing = "particle contacts are evaluated only after Initialize";
};

class ParticleCollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit ParticleCollisionConstraintGroup(Solver* solver);
    std::string GetName() const override { return "ParticleCollision"; }

    void EvaluateGaussSeidel(float dt) override;
    void EvaluateJacobi(float dt) override;
    // Once per step: each contact's material, friction frame, effective masses
    // and the gap at the start of the step.
    void Initialize(float dt) override;
    int GetConstraintCount() const override { return static_cast<int>(contacts.size()); }
    // Adhesion, then the normal impulse, from the same relative velocity.
    void EvaluateConstraint(int index, float dt) override;
    void ApplyConstraint(int index, float dt) override;

    // Writes both particles' velocities from their displacement in this step
    // and returns the relative velocity at the contact (A's minus B's). For a
    // rolling contact it also writes their angular velocities, the lever arms
    // rA and rB from the previous positions to the contact points, and adds
    // the spin of each particle at its contact point; otherwise rA and rB are
    // left as they are. The caller has checked that the arrays are bound.
    Vector4 UpdateContactData(int index, float dt, Vector4& rA, Vector4& rB);

    // Copies the first count contacts (at most as many as there are; none
    // for a negative count) to `out`.
    void GetCollisionContacts(::Contact* out, int count) const;

    Solver* solver;
    // bodyA and bodyB are the two particles, the normal points from B to A,
    // the point lies on B's surface.
    ContactList contacts;
    // One combined material per contact, same index; rebuilt by Initialize.
    std::vector<CollisionMaterial> materials;

private:
    ParticleContactSolverState m_state;
};

// Friction between particles, on the contacts and materials of the group above.
class ParticleFrictionConstraintGroup : public ConstraintGroup
{
public:
    ParticleFrictionConstraintGroup(Solver* solver, ParticleCollisionConstraintGroup* contacts);
    std::string GetName() const override { return "ParticleFriction"; }

    void EvaluateGaussSeidel(float dt) override;
    void EvaluateJacobi(float dt) override;
    // Takes in the solver state of the step; the contacts themselves are
    // prepared by the collision group.
    void Initialize(float dt) override;
    int GetConstraintCount() const override { return contactGroup->GetConstraintCount(); }
    // Sliding friction; for rolling materials also the spin the friction
    // impulse induces and rolling friction against the relative spin.
    void EvaluateConstraint(int index, float dt) override;
    void ApplyConstraint(int index, float dt) override;

    Solver* solver;
    ParticleCollisionConstraintGroup* contactGroup;

private:
    ParticleContactSolverState m_state;
};
} // namespace Quor
