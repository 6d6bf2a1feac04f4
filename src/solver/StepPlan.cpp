#include "solver/StepPlan.h"

#include "constraints/ConstraintGroup.h"
#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TeamTask.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Quor
{
namespace
{
// Below these sizes a share of a stage is not worth a thread of its own: the
// wait between stages would cost more than the share saves.
constexpr int kParticlesPerSlice = 512;
constexpr int kPacketsPerSlice = 48;
constexpr int kConstraintsPerSlice = 256;
// Work (particles plus constraints) below which another member does not pay
// for the waits it adds to every stage.
constexpr int kWorkPerMember = 4096;
// Particles whose counts one share of a look for accumulated corrections reads.
constexpr int kCountsPerSlice = 8192;
// A look at every particle's count before a sequential pass spares the pass's
// in-place pairs a look at their own particles' counts (a load and an or for
// each); it pays while the solver has at most this many particles for each
// constraint of the pass.
constexpr int kParticlesPerConstraintWorthALook = 8;

void InitializeGroup(Solver&, ConstraintGroupBase* group, float dt)
{
    group->Initialize(dt);
}

void PostprocessGroup(Solver&, ConstraintGroupBase* group, float dt)
{
    group->Postprocess(dt);
}

void ApplyGroup(Solver&, ConstraintGroupBase* group, float dt)
{
    group->Apply(dt);
}

void ApplyInternalForces(Solver& solver, ConstraintGroupBase*, float dt)
{
    solver.ApplyInternalForces(dt);
}

bool IsProjected(int type)
{
    return type != Aerodynamic;
}

// Shares per member of a phase. One share each leaves a stage as slow as two
// shares whenever a member that comes late finds its share taken by one that
// finished early; four each let the early ones take a late member's last
// shares one at a time, while a member still starts on the same part of the
// range as in the phase before, whose data its cache holds.
constexpr int kPhaseSlicesPerMember = 4;
constexpr int kMaxSlices = 32; // the claim mask's bits

int PhaseSlices(int teamSize)
{
    return std::clamp(teamSize * kPhaseSlicesPerMember, 1, std::max(kMaxSlices, teamSize));
}
} // namespace

int StepPlan::TeamSizeFor(const Solver& solver, int threads)
{
    int64_t work = solver.ActiveCount();
    for (const auto& group : solver.constraintGroups)
    {
        if (group->IsEnabled())
            work += group->TeamWork();
        const int batches = group->BatchCount();
        for (int b = 0; b < batches; ++b)
            work += group->GetBatch(b)->EffectiveActiveCount();
    }
    const int64_t worth = std::max<int64_t>(1, work / kWorkPerMember);
    return static_cast<int>(std::min<int64_t>(std::max(threads, 1), worth));
}

void StepPlan::BuildKey(Solver& solver, int teamSize, std::vector<uint64_t>& key) const
{
    // Everything the stage list depends on. The relaxation factor and dt are
    // read when the stages run, so they are not part of it.
    key.clear();
    key.push_back(static_cast<uint64_t>(teamSize));
    key.push_back(static_cast<uint64_t>(solver.ActiveCount()));
    key.push_back(static_cast<uint64_t>(solver.HasInternalForces()));
    for (const auto& group : solver.constraintGroups)
    {
        const ConstraintGroupParameters& p = group->parameters;
        key.push_back((static_cast<uint64_t>(static_cast<uint32_t>(p.evaluationOrder)) << 32) |
                      static_cast<uint32_t>(p.iterations));
        key.push_back(static_cast<uint64_t>(p.enabled));
        const int batches = group->BatchCount();
        key.push_back(static_cast<uint64_t>(static_cast<int64_t>(batches)));
        for (int b = 0; b < batches; ++b)
        {
            const ConstraintBatchBase* batch = group->GetBatch(b);
            key.push_back(reinterpret_cast<uintptr_t>(batch));
            key.push_back(reinterpret_cast<uintptr_t>(batch->dependency.get()));
            key.push_back((static_cast<uint64_t>(batch->enabled) << 32) |
                          static_cast<uint32_t>(batch->EffectiveActiveCount()));
        }
    }
}

bool StepPlan::Update(Solver& solver, int teamSize)
{
    BuildKey(solver, teamSize, m_scratchKey);
    if (m_scratchKey == m_key && !m_stages.empty())
        return false;
    m_key.swap(m_scratchKey);
    Build(solver, teamSize);
    return true;
}

void StepPlan::Add(Stage stage)
{
    m_stages.push_back(stage);
}

void StepPlan::AddSample(const char* name, uint8_t type)
{
    Stage s{};
    s.kind = StageKind::BeginSample;
    s.name = name;
    s.sampleType = type;
    Add(s);
}

void StepPlan::EndSample()
{
    Stage s{};
    s.kind = StageKind::EndSample;
    Add(s);
}

void StepPlan::AddSerial(SerialFunction function, ConstraintGroupBase* group)
{
    Stage s{};
    s.kind = StageKind::Serial;
    s.serial = function;
    s.group = group;
    s.items = 1;
    s.slices = 1;
    s.align = 1;
    s.barrier = true;
    Add(s);
}

void StepPlan::AddParticles(StageKind kind, const char* name, int activeCount)
{
    AddSample(name, 2);
    if (activeCount > 0)
    {
        Stage s{};
        s.kind = kind;
        s.items = activeCount;
        s.align = 16;
        s.slices = std::clamp((activeCount + kParticlesPerSlice - 1) / kParticlesPerSlice, 1, m_teamSize);
        s.barrier = true;
        Add(s);
    }
    EndSample();
}

void StepPlan::AddBatchPass(ConstraintGroupBase& group, ConstraintBatchBase& batch, BatchPass pass)
{
    Stage s{};
    s.kind = StageKind::Batch;
    s.pass = pass;
    s.batch = &batch;
    s.group = &group;
    s.items = BatchPassItems(pass, batch.EffectiveActiveCount());
    const bool packets = pass == BatchPass::GaussSeidel || pass == BatchPass::JacobiEvaluate;
    const int perSlice = packets ? kPacketsPerSlice : kConstraintsPerSlice;
    // Constraints of one packet may share a particle, so a share of the
    // per-constraint passes never splits a packet.
    s.align = packets ? 1 : 4;
    s.slices = std::clamp((s.items + perSlice - 1) / perSlice, 1, m_teamSize);
    s.barrier = true;
    if (s.items == 0)
        return;

    // A batch without a dependency is independent of every batch before it in
    // the same pass (constraints that share particles are in batches chained
    // by dependencies), so it need not wait for them.
    if (!m_stages.empty() && !batch.dependency)
    {
        Stage& previous = m_stages.back();
        if (previous.kind == StageKind::Batch && previous.pass == pass && previous.group == &group)
            previous.barrier = false;
    }
    Add(s);
}

void StepPlan::AddPerConstraint(ConstraintGroupBase& group, BatchPass pass, SerialFunction whole)
{
    const int batches = group.BatchCount();
    if (batches < 0)
    {
        if (pass == BatchPass::Initialize && group.PhaseCount(ConstraintGroupBase::TeamPass::Initialize) > 0)
            AddPhases(group, ConstraintGroupBase::TeamPass::Initialize);
        else
            AddSerial(whole, &group);
        return;
    }
    for (int b = 0; b < batches; ++b)
    {
        ConstraintBatchBase& batch = *group.GetBatch(b);
        // Even a batch with nothing active zeroes its multipliers at the start
        // of a step; at the end it has nothing to do.
        if (!batch.enabled || (pass != BatchPass::Initialize && batch.EffectiveActiveCount() == 0))
            continue;
        Stage s{};
        s.kind = StageKind::Batch;
        s.pass = pass;
        s.batch = &batch;
        s.group = &group;
        s.items = batch.EffectiveActiveCount();
        s.align = 4;
        s.slices = std::clamp((s.items + kConstraintsPerSlice - 1) / kConstraintsPerSlice, 1, m_teamSize);
        // The start and the end of each batch's step are independent of every other's.
        s.barrier = false;
        Add(s);
    }
}

void StepPlan::AddInitialize(ConstraintGroupBase& group)
{
    AddPerConstraint(group, BatchPass::Initialize, InitializeGroup);
}

void StepPlan::AddPostprocess(ConstraintGroupBase& group)
{
    AddPerConstraint(group, BatchPass::Postprocess, PostprocessGroup);
}

void StepPlan::AddApply(ConstraintGroupBase& group)
{
    if (!group.IsEnabled())
        return;
    const int order = group.parameters.evaluationOrder;
    if (order != 0 && order != 1)
        return;
    const int batches = group.BatchCount();
    if (batches < 0)
    {
        if (group.PhaseCount(ConstraintGroupBase::TeamPass::Apply) > 0)
        {
            AddSample(group.PassSampleName(), 0);
            AddPhases(group, ConstraintGroupBase::TeamPass::Apply);
            EndSample();
        }
        else
        {
            // Groups that are not made of host batches project themselves.
            AddSerial(ApplyGroup, &group);
        }
        return;
    }
    AddSample(group.PassSampleName(), 0);
    OrderBatchesByDependency(group, m_batchOrder);
    if (order == 0)
    {
        const int pending = AddFindPending(m_batchOrder);
        for (ConstraintBatchBase* batch : m_batchOrder)
        {
            AddBatchPass(group, *batch, BatchPass::GaussSeidel);
            if (m_stages.back().kind == StageKind::Batch && m_stages.back().batch == batch)
                m_stages.back().pendingStage = pending;
        }
    }
    else
    {
        // Every correction of every batch is accumulated before any is applied.
        for (ConstraintBatchBase* batch : m_batchOrder)
            AddBatchPass(group, *batch, BatchPass::JacobiEvaluate);
        if (!m_stages.empty())
            m_stages.back().barrier = true;
        for (ConstraintBatchBase* batch : m_batchOrder)
        {
            AddBatchPass(group, *batch, BatchPass::JacobiApply);
            // A particle shared by two batches is applied by the first only,
            // which clears its accumulator: the applies go one after another.
            m_stages.back().barrier = true;
        }
    }
    EndSample();
}

int StepPlan::AddFindPending(const std::vector<ConstraintBatchBase*>& batches)
{
    int64_t constraints = 0;
    for (const ConstraintBatchBase* batch : batches)
        if (batch->enabled)
            constraints += batch->EffectiveActiveCount();
    if (m_capacity <= 0 || constraints == 0 ||
        static_cast<int64_t>(m_capacity) > kParticlesPerConstraintWorthALook * constraints)
        return -1;
    // The look reads counts that the stages before it write: it waits for
    // them, and the pass waits for it.
    for (auto it = m_stages.rbegin(); it != m_stages.rend(); ++it)
    {
        if (it->kind != StageKind::BeginSample && it->kind != StageKind::EndSample)
        {
            it->barrier = true;
            break;
        }
    }
    Stage s{};
    s.kind = StageKind::FindPending;
    s.items = m_capacity;
    s.align = 16;
    s.slices = std::clamp((m_capacity + kCountsPerSlice - 1) / kCountsPerSlice, 1, m_teamSize);
    s.barrier = true;
    s.pendingStage = static_cast<int>(m_stages.size());
    Add(s);
    return s.pendingStage;
}

void StepPlan::AddPhases(ConstraintGroupBase& group, ConstraintGroupBase::TeamPass pass)
{
    const int phases = group.PhaseCount(pass);
    QUOR_ASSERT(phases <= 255, "a group's pass has at most 255 phases");
    for (int p = 0; p < phases; ++p)
    {
        Stage s{};
        s.kind = StageKind::Phase;
        s.teamPass = pass;
        s.phase = static_cast<uint8_t>(p);
        s.group = &group;
        // The size of a phase is known only when it runs (contacts change at
        // every collision detection, the plan only with its key): every
        // member gets a share, and shares stay whole cache lines of 16-byte
        // records.
        s.items = 0;
        s.slices = PhaseSlices(m_teamSize);
        s.align = std::max(group.PhaseAlign(pass, p), 1);
        // Each phase reads what the one before it wrote.
        s.barrier = true;
        Add(s);
    }
}

void StepPlan::CheckBatches(Solver& solver)
{
#if QUOR_ASSERTS_ENABLED
    // The packets of a batch run on several threads at once: two of them that
    // correct one particle race on it, and results differ from run to run.
    // Checked builds look once per plan, when a batch is first projected or
    // after any change to the batches.
    std::vector<int> owner;
    for (const auto& group : solver.constraintGroups)
    {
        const int batches = group->BatchCount();
        for (int b = 0; b < batches; ++b)
        {
            const ConstraintBatchBase& batch = *group->GetBatch(b);
            int particle = 0, first = 0, second = 0;
            if (!batch.enabled || !FindSharedParticle(batch, solver.capacity, owner, particle, first, second))
                continue;
            char message[320];
            std::snprintf(
                message, sizeof message,
                "constraints of one batch share a particle outside a packet of four: batch %d of the "
                "%s group (at %p), particle %d, constraints %d and %d. Put constraints that share "
                "particles in different batches and order those with SetDependency.",
                b, group->GetName().c_str(), static_cast<const void*>(&batch), particle, first, second);
            AssertFailed("no particle shared between packets of a batch", message, __FILE__, __LINE__);
        }
    }
#else
    (void)solver;
#endif
}

void StepPlan::Build(Solver& solver, int teamSize)
{
    m_teamSize = std::max(teamSize, 1);
    m_capacity = solver.capacity;
    m_stages.clear();
    CheckBatches(solver);

    // Aerodynamic forces act on the velocities before the prediction.
    AddSample("Aerodynamics", 0);
    {
        ConstraintGroupBase& aero = *solver.constraintGroups[Aerodynamic];
        if (aero.IsEnabled())
        {
            AddInitialize(aero);
            if (!m_stages.empty())
                m_stages.back().barrier = true;
            AddApply(aero);
        }
    }
    EndSample();

    AddParticles(StageKind::Predict, "PredictPositions", solver.ActiveCount());

    // The projection: every enabled group is initialised, then applied as its
    // iteration count asks, spread evenly over the largest count, with every
    // group in the last global iteration and one extra pass for the contact
    // groups; then post-processed.
    AddSample("ProjectConstraints", 0);
    {
        const std::vector<int>& order = solver.evaluationOrder;
        const int groups = static_cast<int>(order.size());
        int intervals[ConstraintTypeCount] = {};
        int M = 0;
        for (int g = 0; g < groups; ++g)
        {
            ConstraintGroupBase& group = *solver.constraintGroups[static_cast<size_t>(order[g])];
            if (!IsProjected(order[g]) || !group.IsEnabled())
                continue;
            M = std::max(M, group.parameters.iterations);
            AddInitialize(group);
        }
        if (!m_stages.empty())
            m_stages.back().barrier = true;
        for (int g = 0; g < groups; ++g)
        {
            const ConstraintGroupBase& group = *solver.constraintGroups[static_cast<size_t>(order[g])];
            const int n = group.parameters.iterations;
            intervals[g] = (group.IsEnabled() && n > 0)
                               ? static_cast<int>(std::ceil(static_cast<float>(M) / static_cast<float>(n)))
                               : M;
        }
        for (int it = 1; it < M; ++it)
            for (int g = 0; g < groups; ++g)
                if (IsProjected(order[g]) && it % intervals[g] == 0)
                    AddApply(*solver.constraintGroups[static_cast<size_t>(order[g])]);
        for (int g = 0; g < groups; ++g)
        {
            ConstraintGroupBase& group = *solver.constraintGroups[static_cast<size_t>(order[g])];
            if (IsProjected(order[g]) && group.parameters.iterations > 0)
                AddApply(group);
        }
        for (int type : {static_cast<int>(ParticleCollision), static_cast<int>(Collision)})
        {
            ConstraintGroupBase& group = *solver.constraintGroups[static_cast<size_t>(type)];
            if (group.parameters.iterations > 0)
                AddApply(group);
        }
        for (int g = 0; g < groups; ++g)
        {
            ConstraintGroupBase& group = *solver.constraintGroups[static_cast<size_t>(order[g])];
            if (IsProjected(order[g]) && group.IsEnabled())
                AddPostprocess(group);
        }
        if (!m_stages.empty())
            m_stages.back().barrier = true;
    }
    EndSample();

    if (solver.HasInternalForces())
    {
        AddParticles(StageKind::UpdateVelocities, "UpdateVelocities", solver.ActiveCount());
        AddSample("ApplyInternalForces", 0);
        ConstraintGroupBase& density = *solver.constraintGroups[Density];
        if (density.PhaseCount(ConstraintGroupBase::TeamPass::InternalForces) > 0)
            AddPhases(density, ConstraintGroupBase::TeamPass::InternalForces);
        else
            AddSerial(ApplyInternalForces, nullptr);
        EndSample();
        AddParticles(StageKind::UpdatePositions, "UpdatePositions", solver.ActiveCount());
    }
    else
    {
        // Nothing between the velocity update and the damping: one sweep does
        // both. The samples keep their names, the work shows in the last one.
        AddSample("UpdateVelocities", 2);
        EndSample();
        AddSample("ApplyInternalForces", 0);
        EndSample();
        AddParticles(StageKind::UpdateVelocitiesAndPositions, "UpdatePositions", solver.ActiveCount());
    }

    // A member returns only when every stage is done everywhere: the last
    // stage that does work waits for all shares.
    for (auto it = m_stages.rbegin(); it != m_stages.rend(); ++it)
    {
        if (it->kind != StageKind::BeginSample && it->kind != StageKind::EndSample)
        {
            it->barrier = true;
            break;
        }
    }

    // Stage counters are not movable; a new vector is built only when the plan grows.
    if (m_sync.size() < m_stages.size())
        m_sync = std::vector<StageSync>(m_stages.size());
}

void StepPlan::SetTimeStep(Solver& solver, float dt)
{
    m_solver = &solver;
    m_context.particles = &solver;
    m_context.dt = dt;
    m_context.dtSquared = dt * dt;
    if (++m_context.serial == 0)
        m_context.serial = 1;
    solver.PrepareStepConstants(dt);
    // No member of the previous run is left (its task completed), so the
    // counters can be rearmed here, before the next run is published.
    for (size_t s = 0; s < m_stages.size(); ++s)
    {
        m_sync[s].claimed.store(0, std::memory_order_relaxed);
        m_sync[s].done.store(0, std::memory_order_relaxed);
        m_sync[s].found.store(0, std::memory_order_relaxed);
    }
}

namespace
{
// Items per share: contiguous shares, the same for every run of the plan, so
// a member that keeps its index keeps its particles.
int64_t ItemsPerSlice(int items, int slices, int align)
{
    return ((static_cast<int64_t>(items) + slices - 1) / slices + align - 1) / align * align;
}
} // namespace

int StepPlan::StageItems(const Stage& stage)
{
    return stage.kind == StageKind::Phase ? std::max(stage.group->PhaseItems(stage.teamPass, stage.phase), 0)
                                          : stage.items;
}

int StepPlan::UsedSlices(const Stage& stage, int items)
{
    // Shares past the items have nothing to run, except the start of a
    // batch's step, which zeroes its multipliers even with nothing active.
    if (stage.kind == StageKind::Batch && stage.pass == BatchPass::Initialize)
        return stage.slices;
    if (items <= 0)
        return 0;
    const int64_t per = std::max<int64_t>(ItemsPerSlice(items, stage.slices, stage.align), 1);
    return static_cast<int>(std::min<int64_t>((items + per - 1) / per, stage.slices));
}

void StepPlan::RunSlice(const Stage& stage, int slice, int items)
{
    const int64_t per = ItemsPerSlice(items, stage.slices, stage.align);
    const int first = static_cast<int>(std::min<int64_t>(per * slice, items));
    const int last = static_cast<int>(std::min<int64_t>(per * (slice + 1), items));
    Solver& solver = *m_solver;
    switch (stage.kind)
    {
    case StageKind::Serial:
        stage.serial(solver, stage.group, m_context.dt);
        break;
    case StageKind::Predict:
        solver.PredictRange(first, last);
        break;
    case StageKind::UpdateVelocities:
        solver.UpdateVelocitiesRange(first, last);
        break;
    case StageKind::UpdatePositions:
        solver.UpdatePositionsRange(first, last);
        break;
    case StageKind::UpdateVelocitiesAndPositions:
        solver.UpdateVelocitiesAndPositionsRange(first, last);
        break;
    case StageKind::Batch:
        if (first < last || stage.pass == BatchPass::Initialize)
        {
            StepContext context = m_context;
            context.sorFactor = stage.group->parameters.SORFactor;
            // The look finished before this pass began (its stage waits for
            // all shares), and nothing since has accumulated without applying.
            context.nothingPending =
                stage.pendingStage >= 0 &&
                m_sync[static_cast<size_t>(stage.pendingStage)].found.load(std::memory_order_relaxed) == 0;
            stage.batch->RunPass(stage.pass, *stage.group, context, first, last);
        }
        break;
    case StageKind::Phase:
        if (first < last)
            stage.group->RunPhase(stage.teamPass, stage.phase, first, last, m_context.dt);
        break;
    case StageKind::FindPending:
    {
        // The host may bind other counts between steps without a new plan.
        const int* counts = solver.positionConstraintCounts;
        int any = counts ? 0 : 1;
        for (int p = first; counts && p < last; ++p)
            any |= counts[p];
        if (any != 0)
            m_sync[static_cast<size_t>(stage.pendingStage)].found.fetch_or(1, std::memory_order_relaxed);
        break;
    }
    case StageKind::BeginSample:
    case StageKind::EndSample:
        break;
    }
}

uint32_t StepPlan::OwnSlices(int member, int team, int slices)
{
    // Member m's shares: [m slices / team, (m + 1) slices / team).
    const int first = member * slices / team;
    const int last = (member + 1) * slices / team;
    const uint32_t upTo = last >= 32 ? ~0u : (1u << last) - 1u;
    return upTo & ~((1u << first) - 1u);
}

void StepPlan::Run(int member, int /*size*/)
{
    Profiler& profiler = GetProfiler();
    const size_t count = m_stages.size();
    size_t waitFrom = 0;
    for (size_t s = 0; s < count; ++s)
    {
        const Stage& stage = m_stages[s];
        if (stage.kind == StageKind::BeginSample)
        {
            if (member == 0)
                profiler.BeginSample(stage.name, stage.sampleType);
            continue;
        }
        if (stage.kind == StageKind::EndSample)
        {
            if (member == 0)
                profiler.EndSample();
            continue;
        }

        StageSync& sync = m_sync[s];
        const int slices = stage.slices;
        const uint32_t all = slices >= 32 ? ~0u : (1u << slices) - 1u;
        // The stage's size, read once by each member that holds a share:
        // before that, the stage may be done and later stages be changing
        // what a phase's size is read from. The first such member marks the
        // shares with nothing to run claimed and done (claimed one at a time,
        // an empty phase, a group with no contacts this step, cost every
        // member a round of atomics on one cache line); the others find them
        // marked and leave the line alone.
        int items = -1;
        int used = 0;
        // Own shares first, in order, then the last unclaimed share of the
        // next member's that has any left (its owner works from the front).
        const int team = std::max(m_teamSize, 1);
        const uint32_t own = slices >= team ? OwnSlices(member % team, team, slices) : 1u << (member % slices);
        for (;;)
        {
            uint32_t claimed = sync.claimed.load(std::memory_order_relaxed);
            if ((claimed & all) == all)
                break;
            int slice = -1;
            if (const uint32_t mine = ~claimed & own)
                slice = __builtin_ctz(mine);
            else
            {
                for (int k = 1; k <= team && slice < 0; ++k)
                {
                    const int other = (member + k) % team;
                    const uint32_t theirs =
                        ~claimed & all & (slices >= team ? OwnSlices(other, team, slices) : ~0u);
                    if (theirs)
                        slice = 31 - __builtin_clz(theirs);
                }
                if (slice < 0)
                    slice = __builtin_ctz(~claimed & all);
            }
            claimed = sync.claimed.fetch_or(1u << slice, std::memory_order_relaxed);
            if (!(claimed & (1u << slice)))
            {
                if (items < 0)
                {
                    items = StageItems(stage);
                    used = UsedSlices(stage, items);
                    const uint32_t usedMask = used >= 32 ? ~0u : (1u << used) - 1u;
                    const uint32_t empty = all & ~usedMask & ~(1u << slice);
                    if (empty && (sync.claimed.load(std::memory_order_relaxed) & empty) != empty)
                    {
                        const uint32_t before = sync.claimed.fetch_or(empty, std::memory_order_relaxed);
                        if (const int newly = __builtin_popcount(empty & ~before))
                            sync.done.fetch_add(newly, std::memory_order_release);
                    }
                }
                if (slice < used)
                    RunSlice(stage, slice, items);
                // Release: the share's writes are visible to whoever sees the count.
                sync.done.fetch_add(1, std::memory_order_release);
            }
        }
        if (!stage.barrier)
            continue;
        // Wait for this stage and for those since the last wait, which ran
        // without one: a member may have moved on from them to here while
        // another still works on them.
        for (; waitFrom <= s; ++waitFrom)
        {
            const Stage& earlier = m_stages[waitFrom];
            if (earlier.kind == StageKind::BeginSample || earlier.kind == StageKind::EndSample)
                continue;
            const StageSync& done = m_sync[waitFrom];
            const int needed = earlier.slices;
            SpinUntil([&done, needed] { return done.done.load(std::memory_order_acquire) >= needed; });
        }
    }
}
} // namespace Quor
