#pragma once
// Particle-particle contacts: the ParticleCollision group pushes overlapping
// particles apart and applies adhesion; the ParticleFriction group applies
// sliding and rolling friction on the same contacts. The particle grid fills
// the contact list during collision detection.
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "constraints/ConstraintGroup.h"
#include "math/MathTypes.h"

#include <atomic>
#include <cstdint>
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

    // Initialize in six phases (the contacts and a counting sort of their
    // ends by particle, see RunInitializePhase) and the parallel-order pass in
    // four (the pass, or a serial pass where the phases do not cover it; the
    // particles' velocities; the contacts; the particles' corrections).
    int PhaseCount(TeamPass pass) const override;
    int PhaseItems(TeamPass pass, int phase) const override;
    void RunPhase(TeamPass pass, int phase, int first, int last, float dt) override;

    // Test hook (internal, not exported): with false, the phases run
    // Initialize and every pass whole on one thread. Change it only between steps.
    static void SetTeamPassesEnabled(bool enabled) { s_teamPasses.store(enabled, std::memory_order_relaxed); }
    static bool TeamPassesEnabled() { return s_teamPasses.load(std::memory_order_relaxed); }

    Solver* solver;
    // bodyA and bodyB are the two particles, the normal points from B to A,
    // the point lies on B's surface.
    ContactList contacts;
    // One combined material per contact, same index; rebuilt by Initialize.
    std::vector<CollisionMaterial> materials;

private:
    friend class ParticleFrictionConstraintGroup;

    // Phase 0 of Initialize; with wholeOnThisThread also the other phases.
    void BeginInitialize(bool wholeOnThisThread);
    int InitializeItems(int phase) const;
    void RunInitializePhase(int phase, int first, int last);
    void InitializeContacts(int first, int last);
    void CountEnds(int first, int last);
    void ListParticles();
    void PlaceEnds(int first, int last);
    void SortEndsAndMarkRolling(int first, int last);
    // Whether the particle list of the last Initialize describes the contacts
    // as they are, so that a pass may accumulate by particle.
    bool ParticleListReady() const;
    void GrowCorrections();
    // Differentiates the positions (and, for particles of rolling contacts,
    // the orientations) of the listed particles [first, last).
    void DifferentiateParticles(int first, int last, float dt);
    // The relative velocity at contact `index` from the particles'
    // velocities as they are; see UpdateContactData.
    Vector4 ContactVelocity(int index, Vector4& rA, Vector4& rB) const;
    void EvaluateContacts(int first, int last, float dt);
    void ApplyParticles(int first, int last);

    ParticleContactSolverState m_state;

    // The contacts' particles, each once, with its ends of contacts
    // (2 * contact + 0 for body A, + 1 for body B) in increasing contact
    // order: the order in which the serial passes accumulate into it.
    std::vector<int> m_listParticles;
    std::vector<int> m_firstEnd;
    std::vector<int> m_ends;
    std::vector<uint8_t> m_rollingParticle;
    // Per particle of the capacity, while the list is built: its number of
    // ends, then the next free place for one (updated by several threads).
    std::vector<int> m_endCursor;
    // The number of contacts the list was built for; -1 without a list.
    int m_listContacts = -1;
    // A contact of a particle with itself (its two ends would be summed in
    // another order than the serial pass sums them).
    std::atomic<bool> m_selfContact{false};
    std::atomic<bool> m_indexOutOfRange{false};
    std::atomic<bool> m_anyRolling{false};
    // The contacts of this step's Initialize; whether phase 0 did it all.
    int m_initializeContacts = 0;
    bool m_initializeHere = false;

    // Two corrections per end of a contact, written by the evaluation of one
    // pass at the end's place in m_ends and summed by particle: the place of
    // end 2 k + side is m_endPlace[2 k + side]. The collision pass writes an
    // end's first and second correction, the friction pass its position and
    // orientation corrections; m_endKinds says which are set (the collision
    // pass: how many; the friction pass: bit 0 position, bit 1 orientation).
    // Kept by end rather than by contact, a particle's sum reads its
    // corrections one after another: by contact they were one read at a
    // scattered place for each end, past the cache for large heaps.
    AlignedVector<Vector4> m_endCorrections;
    std::vector<uint8_t> m_endKinds;
    std::vector<int> m_endPlace;
    bool m_teamApply = false;

    static inline std::atomic<bool> s_teamPasses{true};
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

    // The parallel-order pass in four phases, on the particle list of the
    // collision group (see there).
    int PhaseCount(TeamPass pass) const override;
    int PhaseItems(TeamPass pass, int phase) const override;
    void RunPhase(TeamPass pass, int phase, int first, int last, float dt) override;

    Solver* solver;
    ParticleCollisionConstraintGroup* contactGroup;

private:
    void EvaluateContacts(int first, int last, float dt);
    void ApplyParticles(int first, int last);

    ParticleContactSolverState m_state;
    bool m_teamApply = false;
};
} // namespace Quor
