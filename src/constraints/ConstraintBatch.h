#pragma once
#include "constraints/ConstraintData.h"
#include "constraints/ConstraintType.h"

#include <atomic>
#include <memory>

namespace Quor
{
class Task;
template <typename T> class BatchedConstraintGroup;

// A host-created set of constraints of one kind, projected concurrently in
// packets of four. The host keeps constraints that share a particle in
// different batches and orders such batches with a dependency.
class ConstraintBatchBase
{
public:
    virtual ~ConstraintBatchBase() = default;
    virtual int GetSize() const = 0;
    virtual ConstraintType GetConstraintType() const = 0;
    virtual ConstraintData* GetDataPointer() const = 0;

    // Queues this pass's task, after the dependency's task of the same pass
    // when there is one. Returns the task.
    std::shared_ptr<Task> Schedule();

    // Sets the dependency unless doing so would close a cycle (a cycle would
    // leave its batches waiting for each other and hang the pass). Returns
    // whether it was set.
    bool SetDependency(std::shared_ptr<ConstraintBatchBase> other);

    // The number of constraints a pass evaluates: activeCount clamped to
    // [0, count], since constraints past the declared count have no data.
    int EffectiveActiveCount() const;

    std::shared_ptr<ConstraintBatchBase> dependency;
    std::shared_ptr<Task> task;
    bool enabled = true;
    bool removed = false;
    int activeCount = 0;
    // The group that holds this batch, or null. A batch takes part in one
    // solver at a time: its task, multipliers and removal flag are per-pass
    // state of that solver, so two solvers stepping it on two threads would
    // race on them. Claimed by AddBatch, released when the holder drops the
    // batch (UpdateState after RemoveBatch) or is destroyed. Atomic because
    // solvers on different host threads may try to claim the same batch.
    std::atomic<const void*> holder{nullptr};
};

// Benchmark hook for kinds with a four-wide packet path (internal, not
// exported): with false, full packets take the one-constraint path too.
// Change it only between passes.
template <typename Kind> class PacketPathSwitch
{
public:
    static void SetPacketPathEnabled(bool enabled) { s_packetPath.store(enabled, std::memory_order_relaxed); }
    static bool PacketPathEnabled() { return s_packetPath.load(std::memory_order_relaxed); }

private:
    static inline std::atomic<bool> s_packetPath{true};
};

template <typename T> class ConstraintBatch : public ConstraintBatchBase
{
public:
    using Data = T;
    using Group = BatchedConstraintGroup<T>;

    ConstraintBatch() : data(new T()) {}
    ~ConstraintBatch() override { delete data; }
    ConstraintBatch(const ConstraintBatch&) = delete;
    ConstraintBatch& operator=(const ConstraintBatch&) = delete;

    int GetSize() const override { return data->count; }
    ConstraintData* GetDataPointer() const override { return data; }

    // Computes the corrections of constraints [start, start + count) and adds
    // them to the solver's accumulators. count == 4 only for full, aligned packets.
    virtual void EvaluateConstraint(Group& /*group*/, int /*start*/, int /*count*/, float /*dt*/) {}
    // Applies the accumulated corrections of the particles those constraints touch.
    virtual void ApplyConstraint(Group& /*group*/, int /*start*/, int /*count*/, float /*dt*/) {}
    virtual void InitializeConstraint(Group& /*group*/, int /*index*/, float /*dt*/) {}
    virtual void PostprocessConstraint(Group& /*group*/, int /*index*/, float /*dt*/) {}

    // Build this pass's task (not yet scheduled): evaluate-and-apply per packet,
    // or evaluate only. Definitions live with BatchedConstraintGroup.
    void EvaluateGaussSeidel(Group& group, float dt);
    void EvaluateJacobi(Group& group, float dt);
    // Applies the accumulated corrections of every active constraint, after this
    // batch's evaluation task; returns the task to complete.
    std::shared_ptr<Task> ApplyJacobi(Group& group, float dt);

    T* data;

private:
    // Gauss-Seidel applies each packet right after evaluating it; Jacobi only evaluates.
    template <bool ApplyEachPacket> void BuildPacketTask(Group& group, float dt);
};
} // namespace Quor
