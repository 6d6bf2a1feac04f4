#pragma once
// The plan of a step: the flat list of stages that one step of a solver runs,
// built once for a configuration (batches, their active counts, group
// parameters, active particles, team size) and run by a team of threads.
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintGroup.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Quor
{
class Solver;

class StepPlan
{
public:
    // Rebuilds the plan when the solver's configuration differs from the one
    // it was built for; otherwise leaves it as it is and allocates nothing.
    // Returns whether it rebuilt.
    bool Update(Solver& solver, int teamSize);

    // Sets the time step of the next run (and what derives from it).
    void SetTimeStep(Solver& solver, float dt);

    // Runs the whole plan as member `member` of a team of `size` threads. Every
    // member runs every stage it can claim a share of and waits for the others
    // between stages; members that never join are covered by those that do.
    void Run(int member, int size);
    static void RunMember(void* plan, int member, int size)
    {
        static_cast<StepPlan*>(plan)->Run(member, size);
    }

    // The number of threads the plan's work is worth, at most `threads`.
    static int TeamSizeFor(const Solver& solver, int threads);

    int StageCount() const { return static_cast<int>(m_stages.size()); }

private:
    enum class StageKind : uint8_t
    {
        BeginSample, // member 0 opens a profiler sample
        EndSample,   // member 0 closes it
        Serial,      // one member runs a whole-group operation
        Predict,     // the per-particle passes, over ranges of the active list
        UpdateVelocities,
        UpdatePositions,
        UpdateVelocitiesAndPositions,
        Batch,       // a pass over a range of a batch's items
        Phase,       // a range of one phase of a group's pass, its size asked at run time
        FindPending, // looks for accumulated corrections over a range of all particles
    };

    using SerialFunction = void (*)(Solver& solver, ConstraintGroupBase* group, float dt);

    struct Stage
    {
        StageKind kind;
        BatchPass pass;
        ConstraintGroupBase::TeamPass teamPass;
        uint8_t phase;
        uint8_t sampleType;
        // Whether the next stage waits for this one to finish everywhere.
        bool barrier;
        int items;
        int slices;
        // Slice boundaries fall on multiples of this.
        int align;
        ConstraintBatchBase* batch;
        ConstraintGroupBase* group;
        const char* name;
        SerialFunction serial;
        // The FindPending stage whose answer a sequential batch pass reads
        // (its own index for that stage), or -1 for none.
        int pendingStage = -1;
    };

    // Per-stage counters, each on its own cache line: every member hits them.
    struct alignas(64) StageSync
    {
        std::atomic<uint32_t> claimed{0};
        std::atomic<int32_t> done{0};
        // FindPending: nonzero once a share found an accumulated correction.
        std::atomic<uint32_t> found{0};
    };

    void Build(Solver& solver, int teamSize);
    void CheckBatches(Solver& solver);
    void BuildKey(Solver& solver, int teamSize, std::vector<uint64_t>& key) const;
    void Add(Stage stage);
    void AddSample(const char* name, uint8_t type);
    void EndSample();
    void AddSerial(SerialFunction function, ConstraintGroupBase* group);
    void AddParticles(StageKind kind, const char* name, int activeCount);
    void AddBatchPass(ConstraintGroupBase& group, ConstraintBatchBase& batch, BatchPass pass);
    void AddPerConstraint(ConstraintGroupBase& group, BatchPass pass, SerialFunction whole);
    void AddInitialize(ConstraintGroupBase& group);
    void AddPostprocess(ConstraintGroupBase& group);
    void AddApply(ConstraintGroupBase& group);
    void AddPhases(ConstraintGroupBase& group, ConstraintGroupBase::TeamPass pass);
    int AddFindPending(const std::vector<ConstraintBatchBase*>& batches);
    // A stage's item count for this run, and how many of its shares hold any.
    static int StageItems(const Stage& stage);
    static int UsedSlices(const Stage& stage, int items);
    void RunSlice(const Stage& stage, int slice, int items);
    // The claim bits of the shares that member `member` of `team` runs first
    // in a stage of `slices` shares (at least `team`).
    static uint32_t OwnSlices(int member, int team, int slices);

    std::vector<Stage> m_stages;
    std::vector<StageSync> m_sync;
    std::vector<ConstraintBatchBase*> m_batchOrder;
    std::vector<uint64_t> m_key;
    std::vector<uint64_t> m_scratchKey;
    int m_teamSize = 0;
    int m_capacity = 0;

    // Set by SetTimeStep for the run.
    Solver* m_solver = nullptr;
    StepContext m_context;
    bool m_resetOnNextRun = false;
};
} // namespace Quor
