#pragma once
#include "constraints/ParticleArrays.h"
#include "quor/quor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quor
{
// The interface through which the step drives a group: a state update at each
// collision detection, per-step initialisation, one projection pass per
// iteration, per-step post-processing. Owns the group's parameters and chooses
// the sequential or parallel manner of each pass.
class ConstraintBatchBase;

class ConstraintGroupBase
{
public:
    explicit ConstraintGroupBase(ParticleArrays* particles);

    virtual void UpdateState() {}
    virtual void EvaluateGaussSeidel(float dt) = 0;
    virtual void EvaluateJacobi(float dt) = 0;
    virtual ~ConstraintGroupBase() = default;
    virtual std::string GetName() const { return ""; }
    virtual void Apply(float dt);
    // The profiler sample of a pass in the current evaluation order:
    // "Sequential <name>" or "Parallel <name>"; "" for other orders.
    const char* PassSampleName();
    virtual void Initialize(float /*dt*/) {}
    virtual void Postprocess(float /*dt*/) {}

    bool IsEnabled() const { return parameters.enabled != 0; }

    // Groups of host batches list them, so that a step can spread each batch's
    // passes over its threads; other groups report -1 and are projected whole
    // through the virtual operations above.
    virtual int BatchCount() const { return -1; }
    virtual ConstraintBatchBase* GetBatch(int /*index*/) const { return nullptr; }

    // Whole-group passes that a step may spread over its threads. Such a pass
    // runs as PhaseCount(pass) phases, one after another; phase p covers
    // PhaseItems(pass, p) items, asked when the phase starts (the phases
    // before it have finished everywhere), and RunPhase does items
    // [first, last) of it, any number of ranges at once. A group without
    // phases for a pass is run whole, through Initialize or Apply.
    enum class TeamPass : uint8_t
    {
        Initialize,
        Apply,
    };
    virtual int PhaseCount(TeamPass /*pass*/) const { return 0; }
    virtual int PhaseItems(TeamPass /*pass*/, int /*phase*/) const { return 0; }
    virtual void RunPhase(TeamPass /*pass*/, int /*phase*/, int /*first*/, int /*last*/, float /*dt*/) {}
    // The shares of a phase are whole multiples of this many items (16 keeps
    // shares of 16-byte records on whole cache lines; a phase of few, large
    // items wants 1).
    virtual int PhaseAlign(TeamPass /*pass*/, int /*phase*/) const { return 16; }
    // Work of the group's phases, in particle-sized items, that the step's
    // team is sized for besides the active particles and batches. Read when
    // the plan is checked, so it should change only with the configuration.
    virtual int64_t TeamWork() const { return 0; }

    // The particle state of the owning solver, which outlives its groups.
    ParticleArrays* particles;
    ConstraintGroupParameters parameters;

private:
    // "Sequential <name>" / "Parallel <name>", built on the first pass so that
    // later passes do not allocate.
    std::string m_sequentialSample;
    std::string m_parallelSample;
};

// The enabled batches of a batched group in the order a pass runs them: each
// after the batch it depends on when that one is in the same pass, otherwise in
// the group's order. Allocates only when `out` must grow.
void OrderBatchesByDependency(const ConstraintGroupBase& group, std::vector<ConstraintBatchBase*>& out);

// The two evaluation orders over constraints 0 .. count - 1 of `group`, the
// count read again before every constraint: sequential applies each before
// the next is evaluated, parallel evaluates all before applying any. The
// contact groups, whose constraints are their contacts, run their passes so.
template <typename Group> void EvaluateInOrder(Group& group, bool sequential, float dt)
{
    if (sequential)
    {
        for (int k = 0; k < group.GetConstraintCount(); ++k)
        {
            group.EvaluateConstraint(k, dt);
            group.ApplyConstraint(k, dt);
        }
        return;
    }
    for (int k = 0; k < group.GetConstraintCount(); ++k)
        group.EvaluateConstraint(k, dt);
    for (int k = 0; k < group.GetConstraintCount(); ++k)
        group.ApplyConstraint(k, dt);
}

// A group whose constraints are addressed by index through a list of active
// constraint indices, with generic sequential and parallel loops. The contact,
// friction and density groups derive from it.
class ConstraintGroup : public ConstraintGroupBase
{
public:
    explicit ConstraintGroup(ParticleArrays* particles) : ConstraintGroupBase(particles) {}

    void EvaluateGaussSeidel(float dt) override;
    void EvaluateJacobi(float dt) override;

    virtual int GetConstraintCount() const { return static_cast<int>(activeConstraints.size()); }
    virtual void EvaluateConstraint(int /*index*/, float /*dt*/) {}
    virtual void ApplyConstraint(int index, float dt) = 0;
    virtual int RemoveConstraints(int, int) { return 0; }

    // Appends, sorts ascending and drops duplicates.
    void ActivateConstraints(const int* indices, int count);
    // Removes every entry found in `indices`; the rest keep their order.
    void DeactivateConstraints(const int* indices, int count);
    // Drops entries in [start, end) and renumbers the later ones down by end - start.
    void RemoveConstraintsRange(int start, int end);

    std::vector<int> activeConstraints;

private:
    std::vector<int> m_scratch;
};
} // namespace Quor
