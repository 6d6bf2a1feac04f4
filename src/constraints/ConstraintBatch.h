#pragma once
#include "constraints/ConstraintData.h"
#include "constraints/ConstraintType.h"
#include "constraints/ParticleArrays.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace Quor
{
class ConstraintGroupBase;
template <typename T> class BatchedConstraintGroup;

// The passes a step makes over a batch. Each runs over a range of items that
// the step splits between threads: constraints for the per-constraint passes,
// packets of four constraints for the projection passes.
enum class BatchPass : uint8_t
{
    // Zero the multipliers of constraints [first, last) and run the
    // per-constraint start-of-step hook. The range ending at the active count
    // also zeroes the multipliers past it.
    Initialize,
    // The per-constraint end-of-step hook of constraints [first, last).
    Postprocess,
    // Packets [first, last): evaluate each and apply its corrections at once.
    GaussSeidel,
    // Packets [first, last): evaluate and accumulate only.
    JacobiEvaluate,
    // Constraints [first, last) (a multiple of four apart): apply what the
    // evaluation accumulated for their particles.
    JacobiApply,
};

// Items a pass runs over: constraints, or packets (one more than the full
// packets, so that the last is empty when the active count is a multiple of four).
inline int BatchPassItems(BatchPass pass, int activeCount)
{
    return pass == BatchPass::GaussSeidel || pass == BatchPass::JacobiEvaluate ? activeCount / 4 + 1
                                                                               : activeCount;
}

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

    // Runs `pass` over items [first, last) (see BatchPass) for `group`, the
    // group of this batch's kind. Threads may run disjoint ranges of one pass
    // at the same time; within a range the items run in order.
    virtual void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                         int last) = 0;

    // Sets the dependency unless doing so would close a cycle (a cycle would
    // leave its batches waiting for each other and hang the pass). Returns
    // whether it was set.
    bool SetDependency(std::shared_ptr<ConstraintBatchBase> other);

    // The particles that constraint i corrects, as a run of indices: sets
    // `particles` and returns how many, or -1 for kinds that do not list them
    // in a run (their batches are not checked for shared particles).
    virtual int CorrectedParticles(int /*constraint*/, const int32_t** /*particles*/) const { return -1; }

    // The number of constraints a pass evaluates: activeCount clamped to
    // [0, count], since constraints past the declared count have no data.
    int EffectiveActiveCount() const;

    std::shared_ptr<ConstraintBatchBase> dependency;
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

// Looks for a particle that two active constraints of `batch` in different
// packets of four both correct: the one thing a host must never put in a
// batch, since the packets of a batch run on several threads at once. Returns
// whether it found one, with the particle and the two constraints. `owner` is
// scratch, grown to `capacity`. For checked builds: it reads every constraint.
bool FindSharedParticle(const ConstraintBatchBase& batch, int capacity, std::vector<int>& owner,
                        int& particle, int& first, int& second);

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

// The projection passes of a kind that evaluates constraints [start, end)
// as a whole (`evaluate(start, end)`) and applies them the same way
// (`apply(start, end)`): a packet of four at a time, a sequential pass
// applying each packet before the next is evaluated. `end(start, count)`
// gives the end of the constraints that have multipliers. Returns false for a
// pass it does not run, which the caller hands to the generic passes.
template <typename End, typename Evaluate, typename Apply>
bool RunEvaluateApplyPass(BatchPass pass, int first, int last, int active, End&& end, Evaluate&& evaluate,
                          Apply&& apply)
{
    switch (pass)
    {
    case BatchPass::GaussSeidel:
    case BatchPass::JacobiEvaluate:
        for (int p = first; p < last; ++p)
        {
            const int start = 4 * p;
            const int stop = end(start, std::min(start + 4, active) - start);
            evaluate(start, stop);
            if (pass == BatchPass::GaussSeidel)
                apply(start, stop);
        }
        return true;
    case BatchPass::JacobiApply:
        apply(first, end(first, last - first));
        return true;
    default:
        return false;
    }
}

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

    // The generic pass: one call of the hooks above per packet or constraint.
    // Kinds with a fast path override it and keep the hooks for the rest.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    T* data;
};
} // namespace Quor
