#pragma once
// A batch that projects nothing and records every hook the framework calls
// on it, for tests that observe the schedule of a step from the inside.
#include "constraints/ConstraintKinds.h"
#include "support/HostParticles.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuorTest
{
enum class Hook
{
    Initialize,
    Evaluate,
    Apply,
    Postprocess
};

struct HookCall
{
    int type;
    Hook hook;
    int start; // first constraint (or the constraint of a per-constraint hook)
    int count; // constraints in the call; 1 for per-constraint hooks
};

// Calls from any thread, kept in the order in which they happened.
class HookLog
{
public:
    void Add(const HookCall& call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(call);
    }
    std::vector<HookCall> Calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }

    // "init Tether eval Tether ... post Tether": the per-batch hooks as one
    // string, leaving out the apply calls that follow every evaluation.
    std::string Trace()
    {
        std::string out;
        for (const HookCall& c : Calls())
        {
            const char* what = nullptr;
            switch (c.hook)
            {
            case Hook::Initialize:
                what = "init ";
                break;
            case Hook::Evaluate:
                what = "eval ";
                break;
            case Hook::Postprocess:
                what = "post ";
                break;
            case Hook::Apply:
                break;
            }
            if (!what)
                continue;
            if (!out.empty())
                out += ' ';
            out += what;
            out += Quor::ConstraintGroupName(c.type);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<HookCall> m_calls;
};

template <typename Data> class RecordingBatch : public Quor::ConstraintBatch<Data>
{
public:
    using Group = Quor::BatchedConstraintGroup<Data>;

    RecordingBatch(HookLog* log, Quor::ConstraintType type) : m_log(log), m_type(type) {}

    Quor::ConstraintType GetConstraintType() const override { return m_type; }
    void EvaluateConstraint(Group&, int start, int count, float) override
    {
        m_log->Add({m_type, Hook::Evaluate, start, count});
    }
    void ApplyConstraint(Group&, int start, int count, float) override
    {
        m_log->Add({m_type, Hook::Apply, start, count});
    }
    void InitializeConstraint(Group&, int index, float) override
    {
        m_log->Add({m_type, Hook::Initialize, index, 1});
    }
    void PostprocessConstraint(Group&, int index, float) override
    {
        m_log->Add({m_type, Hook::Postprocess, index, 1});
    }

private:
    HookLog* m_log;
    Quor::ConstraintType m_type;
};

// A recording batch of the kind `type` (a batched kind) with `constraints`
// declared and active constraints.
inline std::shared_ptr<Quor::ConstraintBatchBase> MakeRecordingBatch(HookLog* log, int type, int constraints)
{
    std::shared_ptr<Quor::ConstraintBatchBase> batch;
    Quor::VisitBatchKind(type,
                         [&](auto kind)
                         {
                             using Data = typename decltype(kind)::Data;
                             batch = std::make_shared<RecordingBatch<Data>>(
                                 log, static_cast<Quor::ConstraintType>(type));
                         });
    if (batch)
    {
        batch->GetDataPointer()->count = constraints;
        batch->activeCount = constraints;
    }
    return batch;
}

// Adds a recording batch to the solver's group of `type` through the C
// interface and releases the host's box; the group keeps the batch.
inline void InstallRecordingBatch(QuorSolver* solver, HookLog* log, int type, int constraints = 1)
{
    QuorHandle* box = Box(MakeRecordingBatch(log, type, constraints));
    AddBatch(solver, box);
    DestroyBatch(box);
}
} // namespace QuorTest
