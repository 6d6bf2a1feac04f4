#pragma once
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintGroup.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Quor
{
// The group of one host-defined constraint kind: owns the batches added to it
// and projects them, batches concurrently in dependency order.
template <typename T> class BatchedConstraintGroup : public ConstraintGroupBase
{
public:
    using Batch = ConstraintBatch<T>;

    BatchedConstraintGroup(ParticleArrays* particles, const char* name)
        : ConstraintGroupBase(particles), m_name(name)
    {
    }

    // The batches are free to join another solver once this one is gone.
    ~BatchedConstraintGroup() override
    {
        for (auto& b : batches)
            b->holder.store(nullptr);
        for (auto& b : pending)
            b->holder.store(nullptr);
    }

    // Drops removed batches, then takes in the pending ones in order. A batch
    // that was added and removed again since the last update is not taken in:
    // the host may release its arrays once this update has run.
    void UpdateState() override
    {
        const auto drop = [](const std::shared_ptr<Batch>& b)
        {
            if (!b->removed)
                return false;
            // Last: from here on another solver may claim the batch.
            b->holder.store(nullptr);
            return true;
        };
        batches.erase(std::remove_if(batches.begin(), batches.end(), drop), batches.end());
        for (auto& b : pending)
        {
            if (!drop(b))
                batches.push_back(std::move(b));
        }
        pending.clear();
    }

    // A pass of the whole group on the calling thread, batch after batch. The
    // step does not come here: it runs the same passes from its plan, spread
    // over the worker team (see StepPlan).
    void EvaluateGaussSeidel(float dt) override
    {
        const StepContext context = Context(dt);
        OrderBatchesByDependency(*this, m_order);
        for (ConstraintBatchBase* b : m_order)
            RunWhole(*b, BatchPass::GaussSeidel, context);
    }

    void EvaluateJacobi(float dt) override
    {
        const StepContext context = Context(dt);
        OrderBatchesByDependency(*this, m_order);
        for (ConstraintBatchBase* b : m_order)
            RunWhole(*b, BatchPass::JacobiEvaluate, context);
        for (ConstraintBatchBase* b : m_order)
            RunWhole(*b, BatchPass::JacobiApply, context);
    }

    std::string GetName() const override { return m_name; }

    void Initialize(float dt) override
    {
        const StepContext context = Context(dt);
        for (auto& b : batches)
            RunWhole(*b, BatchPass::Initialize, context);
    }

    void Postprocess(float dt) override
    {
        const StepContext context = Context(dt);
        for (auto& b : batches)
            RunWhole(*b, BatchPass::Postprocess, context);
    }

    int BatchCount() const override { return static_cast<int>(batches.size()); }
    ConstraintBatchBase* GetBatch(int i) const override { return batches[static_cast<size_t>(i)].get(); }

    // Queues `batch` for the next UpdateState. Returns false (and does nothing)
    // when the batch is not of this group's kind or another solver holds it.
    bool AddBatch(const std::shared_ptr<ConstraintBatchBase>& batch)
    {
        auto typed = std::dynamic_pointer_cast<Batch>(batch);
        if (!typed)
            return false;
        const void* holder = nullptr;
        if (!typed->holder.compare_exchange_strong(holder, this) && holder != this)
            return false;
        // A batch that was removed and is added again takes part again instead
        // of being dropped at the next state update.
        typed->removed = false;
        // A batch already in the group (or on its way in) is not taken in twice:
        // it would be set up and applied twice per pass.
        const auto same = [&typed](const std::shared_ptr<Batch>& b) { return b == typed; };
        if (std::none_of(batches.begin(), batches.end(), same) &&
            std::none_of(pending.begin(), pending.end(), same))
        {
            try
            {
                pending.push_back(typed);
            }
            catch (...)
            {
                // Not listed, so not held: another solver may still take it.
                typed->holder.store(nullptr);
                throw;
            }
        }
        return true;
    }

    // Marks `batch` for removal at the next UpdateState, if this group holds it;
    // a batch held by another solver is left alone.
    bool RemoveBatch(const std::shared_ptr<ConstraintBatchBase>& batch)
    {
        auto* typed = dynamic_cast<Batch*>(batch.get());
        if (!typed || typed->holder.load() != this)
            return false;
        typed->removed = true;
        return true;
    }

    std::vector<std::shared_ptr<Batch>> pending;
    std::vector<std::shared_ptr<Batch>> batches;

private:
    StepContext Context(float dt) const
    {
        StepContext context;
        context.particles = particles;
        context.dt = dt;
        context.dtSquared = dt * dt;
        context.sorFactor = parameters.SORFactor;
        return context;
    }

    void RunWhole(ConstraintBatchBase& b, BatchPass pass, const StepContext& context)
    {
        if (b.enabled)
            b.RunPass(pass, *this, context, 0, BatchPassItems(pass, b.EffectiveActiveCount()));
    }

    const char* m_name;
    std::vector<ConstraintBatchBase*> m_order;
};

template <typename T>
void ConstraintBatch<T>::RunPass(BatchPass pass, ConstraintGroupBase& base, const StepContext& context,
                                 int first, int last)
{
    Group& group = static_cast<Group&>(base);
    const float dt = context.dt;
    switch (pass)
    {
    case BatchPass::Initialize:
    {
        // The range that ends at the active count also clears the multipliers
        // past it, so that every multiplier starts the step at zero.
        const int active = EffectiveActiveCount();
        data->ResetLambdaRange(first, last >= active ? std::numeric_limits<int>::max() : last);
        for (int i = first; i < last; ++i)
            InitializeConstraint(group, i, dt);
        break;
    }
    case BatchPass::Postprocess:
        for (int i = first; i < last; ++i)
            PostprocessConstraint(group, i, dt);
        break;
    case BatchPass::GaussSeidel:
    case BatchPass::JacobiEvaluate:
    {
        const int active = EffectiveActiveCount();
        for (int p = first; p < last; ++p)
        {
            const int start = 4 * p;
            const int n = std::min(start + 4, active) - start;
            EvaluateConstraint(group, start, n, dt);
            if (pass == BatchPass::GaussSeidel)
                ApplyConstraint(group, start, n, dt);
        }
        break;
    }
    case BatchPass::JacobiApply:
        for (int i = first; i < last; ++i)
            ApplyConstraint(group, i, 1, dt);
        break;
    }
}
} // namespace Quor
