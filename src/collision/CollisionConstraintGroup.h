#pragma once
// Particle-collider contacts: the Collision group gathers them during
// collision detection and solves their normal and adhesion part; the Friction
// group solves friction and rolling friction on the same contacts.
#include "collision/CellIndex.h"
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "collision/HierarchicalGrid.h"
#include "collision/Shape.h"
#include "constraints/ConstraintGroup.h"
#include "math/Bounds.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Quor
{
class Collider;
class ColliderGrid;
class Solver;
class Task;

class CollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit CollisionConstraintGroup(Solver* solver);
    std::string GetName() const override { return "Collision"; }
    int GetConstraintCount() const override { return static_cast<int>(contacts.size()); }

    // This step's contacts of the particles with the broadphase's colliders,
    // one query per particle-grid cell. Ranges of cells run in parallel into
    // lists of their own, merged in range order, so the contacts come in the
    // same order whatever the number of threads. Returns the task that
    // finishes the work, or null when it is already done.
    std::shared_ptr<Task> GenerateContacts(float dt);
    // The same as stages, for a caller that runs them on a team of its own:
    // BeginContactGeneration (false: no contacts, nothing more to do), then
    // GenerateCells over [0, ContactCellCount()) in ranges of contact_cell_grain
    // on any threads, then FinishContactGeneration alone, which merges the
    // ranges in order. A team merges them itself between the last two:
    // PlaceContactRanges alone, then CopyContactRanges over [0,
    // ContactRangeCount()) in ranges of any size.
    bool BeginContactGeneration(float dt);
    int ContactCellCount() const { return m_cellCount; }
    void GenerateCells(int begin, int end);
    void PlaceContactRanges();
    int ContactRangeCount() const { return m_rangeCount; }
    void CopyContactRanges(int begin, int end);
    void FinishContactGeneration();
    // Particle-grid cells per range of the generation.
    static constexpr int contact_cell_grain = 16;

    void Initialize(float dt) override;
    void EvaluateConstraint(int index, float dt) override;
    void ApplyConstraint(int index, float dt) override;
    void EvaluateGaussSeidel(float dt) override;
    void EvaluateJacobi(float dt) override;

    // The preparation and the passes as phases of the step's team. The
    // contacts of one range of particle-grid cells are those of its
    // particles, which no other range has, so ranges can be solved at once;
    // each range keeps its contacts' order, which gives the bits of the loop
    // over all contacts. Contacts with a rigidbody add to the body's
    // impulses, whose sums depend on their order: with any of them the pass
    // runs whole, on one member. Initialize: phase 0 sets up, phase 1 makes
    // the contacts' frames and materials. Apply: phase 0 decides (or runs the
    // whole pass), then one phase per range evaluation and application
    // (sequential order), or one of all evaluations and one of all
    // applications (parallel order).
    int PhaseCount(TeamPass pass) const override;
    int PhaseItems(TeamPass pass, int phase) const override;
    int PhaseAlign(TeamPass /*pass*/, int /*phase*/) const override { return 1; }
    void RunPhase(TeamPass pass, int phase, int first, int last, float dt) override;
    int64_t TeamWork() const override { return static_cast<int64_t>(contacts.size()); }
    // Test hook (internal, not exported): with false, the phases run
    // Initialize and every pass of both groups whole on one thread. Change
    // it only between steps.
    static void SetTeamPassesEnabled(bool enabled) { s_teamPasses.store(enabled, std::memory_order_relaxed); }
    static bool TeamPassesEnabled() { return s_teamPasses.load(std::memory_order_relaxed); }

    // The contact ranges that begin in [first, last): contacts
    // [firstContact, lastContact).
    void RangesStartingIn(int first, int last, int& firstContact, int& lastContact) const;
    // Whether this step's contacts can be solved range by range: prepared,
    // every array bound and no contact with a rigidbody.
    bool RangesSolvable() const;
    // Whether a prepared contact of this step has a rolling material.
    bool AnyRollingContact() const { return m_anyRolling.load(std::memory_order_relaxed); }
    // The contacts' frames, masses and materials, for contacts [first, last);
    // materials must already hold one entry per contact.
    void InitializeContacts(int first, int last);

    // The relative velocity of contact i's particle and collider at the
    // contact, after refreshing the particle's velocity from its corrected
    // position; with rolling contacts also the lever arms of both bodies.
    Vector4 UpdateContactData(int index, float dt, Vector4& leverA, Vector4& leverB);

    // Copies the first count contacts (at most as many as there are; none
    // for a negative count) to `out`.
    void GetCollisionContacts(::Contact* out, int count) const;

    // What the contact routines read of the solver this step.
    ContactSolverState SolverState() const;

    Solver* solver;
    ContactList contacts;
    // One combined material per contact, same index.
    std::vector<CollisionMaterial> materials;
    // The collider of each contact, same index.
    ColliderRefs colliders;

private:
    // One range of particle-grid cells: its lists and query buffers, kept
    // from step to step so that generation allocates only to grow them.
    struct RangeLists
    {
        ContactList contacts;
        ColliderRefs colliders;
        // The colliders that made contacts in this range, each to be held for
        // the step: the broadphase's own references, which stay put while it
        // is locked for the generation, and are copied once, by the merge.
        // (Copies made by many threads at once would all write the same
        // reference counts.)
        std::vector<const std::shared_ptr<Collider>*> held;
        // The broadphase's answers for the range's last cell box.
        HierarchicalGrid<std::shared_ptr<Collider>>::ItemQueryCache query;
        // The solver-space pose and filed bounds of each collider the range
        // has met: the same for every cell, so worked out once.
        struct Placed
        {
            EIGEN_MAKE_ALIGNED_OPERATOR_NEW
            const Collider* collider = nullptr;
            Transform pose;
            Bounds filed;
        };
        AlignedVector<Placed> placed;
        // The record of a collider met when `placed` is full.
        Placed unkept;
    };

    void GenerateRange(RangeLists& lists, int begin, int end, float dt);

    std::vector<RangeLists> m_ranges;
    // Where each range's contacts start in `contacts`, and one past the
    // last: ranges with no contact repeat their successor's start.
    std::vector<int> m_rangeStarts;
    // Whether a team placed the ranges of this generation (and copied them).
    bool m_placed = false;
    // Set by Initialize's first phase: whether the contacts are prepared
    // range by range, and whether any has a rigidbody.
    bool m_teamInitialize = false;
    bool m_anyBody = false;
    // Whether a contact of this step has a rolling material: cleared when the
    // contacts are prepared, set by any range of them that meets one.
    std::atomic<bool> m_anyRolling{false};
    // Set by the first phase of each Apply.
    bool m_teamApply = false;
    static inline std::atomic<bool> s_teamPasses{true};
    int m_rangeCount = 0;
    int m_cellCount = 0;
    float m_dt = 0.0f;
    // The broadphase held shared from BeginContactGeneration to FinishContactGeneration.
    ColliderGrid* m_grid = nullptr;
    bool m_generating = false;
    // The colliders of this step's contacts: a collider the host removes and
    // releases between collision detection and the step stays alive until the
    // next collision detection.
    std::vector<std::shared_ptr<Collider>> m_held;
    // The ranges' references to the colliders to hold, gathered by the merge.
    std::vector<const std::shared_ptr<Collider>*> m_heldRefs;
};

// Friction against colliders, on the contacts of the group above.
class FrictionConstraintGroup : public ConstraintGroup
{
public:
    FrictionConstraintGroup(Solver* solver, CollisionConstraintGroup* contacts);
    std::string GetName() const override { return "Friction"; }
    int GetConstraintCount() const override { return contactGroup->GetConstraintCount(); }

    void EvaluateConstraint(int index, float dt) override;
    void ApplyConstraint(int index, float dt) override;
    void EvaluateGaussSeidel(float dt) override;
    void EvaluateJacobi(float dt) override;

    // The passes as phases of the step's team, on the collision group's
    // contact ranges, as that group's Apply phases.
    int PhaseCount(TeamPass pass) const override;
    int PhaseItems(TeamPass pass, int phase) const override;
    int PhaseAlign(TeamPass /*pass*/, int /*phase*/) const override { return 1; }
    void RunPhase(TeamPass pass, int phase, int first, int last, float dt) override;

    Solver* solver;
    CollisionConstraintGroup* contactGroup;

private:
    bool m_teamApply = false;
};
} // namespace Quor
