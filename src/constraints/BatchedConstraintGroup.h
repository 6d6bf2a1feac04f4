#pragma once
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintGroup.h"
#include "core/TaskManager.h"

#include <algorithm>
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

    BatchedConstraintGroup(Solver* solver, const char* name) : ConstraintGroupBase(solver), m_name(name) {}

    ~BatchedConstraintGroup() override
    {
        for (auto& b : batches)
        {
            b->task.reset();
            b->holder.store(nullptr);
        }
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
            // The last pass's task belongs to this solver's pool; a dependant
            // projected elsewhere later must find no task rather than a stale one.
            b->task.reset();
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

    void EvaluateGaussSeidel(float dt) override
    {
        for (auto& b : batches)
            b->EvaluateGaussSeidel(*this, dt);
        ScheduleAndComplete();
    }

    void EvaluateJacobi(float dt) override
    {
        for (auto& b : batches)
            b->EvaluateJacobi(*this, dt);
        ScheduleAndComplete();
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        for (auto& b : batches)
            manager->Complete(b->ApplyJacobi(*this, dt));
    }

    std::string GetName() const override { return m_name; }

    void Initialize(float dt) override
    {
        for (auto& b : batches)
        {
            if (!b->enabled)
                continue;
            b->data->ResetLambdaMultipliers();
            const int n = b->EffectiveActiveCount();
            for (int i = 0; i < n; ++i)
                b->InitializeConstraint(*this, i, dt);
        }
    }

    void Postprocess(float dt) override
    {
        for (auto& b : batches)
        {
            if (!b->enabled)
                continue;
            const int n = b->EffectiveActiveCount();
            for (int i = 0; i < n; ++i)
                b->PostprocessConstraint(*this, i, dt);
        }
    }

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
    void ScheduleAndComplete()
    {
        std::shared_ptr<TaskManager> manager = TaskManager::GetInstance();
        std::shared_ptr<Task> root = manager->CreateTask(nullptr, "", false);
        for (auto& b : batches)
            root->AddChild(b->Schedule());
        manager->Schedule(root);
        manager->Complete(root);
    }

    const char* m_name;
};

template <typename T>
template <bool ApplyEachPacket>
void ConstraintBatch<T>::BuildPacketTask(Group& group, float dt)
{
    if (!enabled)
    {
        task.reset();
        return;
    }
    const int active = EffectiveActiveCount();
    // One packet more than full packets: the last one is empty when active is a
    // multiple of four (and evaluates nothing).
    const int packets = active / 4 + 1;
    task = ParallelFor2(
        [this, &group, active, dt](int first, int last)
        {
            for (int p = first; p < last; ++p)
            {
                const int start = 4 * p;
                const int n = std::min(start + 4, active) - start;
                EvaluateConstraint(group, start, n, dt);
                if constexpr (ApplyEachPacket)
                    ApplyConstraint(group, start, n, dt);
            }
        },
        packets, "Batch", nullptr, 8);
}

template <typename T> void ConstraintBatch<T>::EvaluateGaussSeidel(Group& group, float dt)
{
    BuildPacketTask<true>(group, dt);
}

template <typename T> void ConstraintBatch<T>::EvaluateJacobi(Group& group, float dt)
{
    BuildPacketTask<false>(group, dt);
}

template <typename T> std::shared_ptr<Task> ConstraintBatch<T>::ApplyJacobi(Group& group, float dt)
{
    if (!enabled)
        return nullptr;
    return ParallelFor(
        [this, &group, dt](int first, int last)
        {
            for (int i = first; i < last; ++i)
                ApplyConstraint(group, i, 1, dt);
        },
        EffectiveActiveCount(), "Batch", task, 32);
}
} // namespace Quor
