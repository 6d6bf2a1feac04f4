/*
 * Runs the projection pass of a constraint group in one of two orders and keeps the list of active
 * constraint indices that those passes walk. Apply reads the evaluation order and hands over to
 * EvaluateGaussSeidel or EvaluateJacobi, which call the derived group's evaluate and apply steps
 * for the active indices. The activation functions edit that same list, so they must not run
 * during a pass. OrderBatchesByDependency serves groups made of batches and works out the order in
 * which the enabled ones run.
 */
#include "constraints/ConstraintGroup.h"

#include "constraints/ConstraintBatch.h"
#include "core/Profiler.h"

#include <algorithm>
#include <unordered_set>

namespace Quor
{
ConstraintGroupBase::ConstraintGroupBase(ParticleArrays* owner) : particles(owner)
{
    parameters.evaluationOrder = 0;
    parameters.iterations = 3;
    parameters.SORFactor = 1.0f;
    parameters.enabled = 1;
}

void OrderBatchesByDependency(const ConstraintGroupBase& group, std::vector<ConstraintBatchBase*>& out)
{
    // Dependencies cannot form a cycle (SetDependency refuses one), so each
    // chain is walked up to its first batch once.
    out.clear();
    const int batches = group.BatchCount();
    // A disabled batch or one from another group ends the chain walk, so a dependency on it does
    // not hold its dependant back.
    const auto inPass = [&group, batches](const ConstraintBatchBase* batch)
    {
        for (int b = 0; b < batches; ++b)
            if (group.GetBatch(b) == batch)
                return batch->enabled;
        return false;
    };
    const auto placed = [&out](const ConstraintBatchBase* batch)
    { return std::find(out.begin(), out.end(), batch) != out.end(); };
    for (int b = 0; b < batches; ++b)
    {
        ConstraintBatchBase* batch = group.GetBatch(b);
        if (!batch->enabled || placed(batch))
            continue;
        // The unplaced part of the chain goes in from its earliest batch down.
        const size_t at = out.size();
        // Every link is inserted at the same position, so a dependency lands in front of its
        // dependant. If batch 0 of three depends on batch 2, the result is 2, 0, 1.
        for (ConstraintBatchBase* link = batch; link && inPass(link) && !placed(link);
             link = link->dependency.get())
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), link);
    }
}

// The pointer refers to a member string that is filled once and then left alone, so it stays
// usable while the group lives.
const char* ConstraintGroupBase::PassSampleName()
{
    if (parameters.evaluationOrder == 0)
    {
        if (m_sequentialSample.empty())
            m_sequentialSample = "Sequential " + GetName();
        return m_sequentialSample.c_str();
    }
    if (parameters.evaluationOrder == 1)
    {
        if (m_parallelSample.empty())
            m_parallelSample = "Parallel " + GetName();
        return m_parallelSample.c_str();
    }
    return "";
}

void ConstraintGroupBase::Apply(float dt)
{
    if (!parameters.enabled)
        return;
    if (parameters.evaluationOrder == 0)
    {
        ProfileScope sample(PassSampleName(), 0);
        EvaluateGaussSeidel(dt);
    }
    else if (parameters.evaluationOrder == 1)
    {
        ProfileScope sample(PassSampleName(), 0);
        EvaluateJacobi(dt);
    }
}

void ConstraintGroup::EvaluateGaussSeidel(float dt)
{
    ProfileScope sample("Constraints", 0);
    for (int index : activeConstraints)
    {
        EvaluateConstraint(index, dt);
        ApplyConstraint(index, dt);
    }
}

void ConstraintGroup::EvaluateJacobi(float dt)
{
    ProfileScope sample("Constraints", 0);
    {
        ProfileScope evaluate("Evaluate", 0);
        for (int index : activeConstraints)
            EvaluateConstraint(index, dt);
    }
    {
        ProfileScope apply("Apply", 0);
        for (int index : activeConstraints)
            ApplyConstraint(index, dt);
    }
}

void ConstraintGroup::ActivateConstraints(const int* indices, int count)
{
    if (count > 0)
        activeConstraints.insert(activeConstraints.end(), indices, indices + count);
    // Passes rely on ascending, unique indices: activating {5, 1} on {2, 5} gives {2, 5, 5, 1},
    // then {1, 2, 5}.
    std::sort(activeConstraints.begin(), activeConstraints.end());
    activeConstraints.erase(std::unique(activeConstraints.begin(), activeConstraints.end()),
                            activeConstraints.end());
}

void ConstraintGroup::DeactivateConstraints(const int* indices, int count)
{
    if (count <= 0)
        return;
    const std::unordered_set<int> remove(indices, indices + count);
    activeConstraints.erase(std::remove_if(activeConstraints.begin(), activeConstraints.end(),
                                           [&remove](int i) { return remove.count(i) != 0; }),
                            activeConstraints.end());
}

void ConstraintGroup::RemoveConstraintsRange(int start, int end)
{
    // With start 3 and end 5, {1, 3, 4, 7} becomes {1, 5}. The list is compacted in place, which
    // works because the write position never overtakes the read position.
    const int removed = end - start;
    auto out = activeConstraints.begin();
    for (int index : activeConstraints)
    {
        if (index >= start && index < end)
            continue;
        *out++ = index >= start ? index - removed : index;
    }
    activeConstraints.erase(out, activeConstraints.end());
}
} // namespace Quor
