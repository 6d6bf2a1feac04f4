// Exported functions: constraint groups and constraint batches.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "constraints/ConstraintKinds.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cstring>

using namespace Quor;

namespace
{
// Gives a host access to a solver's constraint groups and to the batches that feed them. Groups
// are reached by type number, batches through boxes that hold them as ConstraintBatchBase. A batch
// is created by type, filled and tuned through its box, then added to the solver group that
// matches its own type. Solver handles are plain casts and are only tested for null, whereas batch
// boxes are resolved through ObjHandle. Bodies run inside Guarded, so a throw yields 0, null or a
// call that simply ends.
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}

inline bool ValidType(int32_t type)
{
    // One unsigned comparison covers both ends of the range: -1 converts to 4294967295, which
    // fails just as a type equal to ConstraintTypeCount does. Callers rely on this before they
    // index the solver's groups.
    return static_cast<uint32_t>(type) < static_cast<uint32_t>(ConstraintTypeCount);
}

// The group of `type` if it addresses its constraints by index, else null.
inline ConstraintGroup* IndexedGroup(Solver* solver, int32_t type)
{
    if (!ValidType(type))
        return nullptr;
    // The cast is checked at run time because groups of the batched kinds share the solver's table
    // but do not derive from ConstraintGroup; for those it gives null. The solver must be non-null
    // here, which callers test first.
    return dynamic_cast<ConstraintGroup*>(solver->GetConstraintGroup(type));
}

// Hands `batch` to the batched group of its own kind.
template <typename Op>
void WithBatchGroup(Solver* solver, const std::shared_ptr<ConstraintBatchBase>& batch, Op&& op)
{
    // Turns the batch's run-time type into a compile-time kind, so that `op` receives the concrete
    // group. The static_cast is unchecked: it holds only while the kind table names the same group
    // class that the solver keeps at that type. Change the two together.
    VisitBatchKind(batch->GetConstraintType(),
                   [&](auto kind)
                   {
                       using Group = typename decltype(kind)::Group;
                       op(static_cast<Group&>(*solver->GetConstraintGroup(batch->GetConstraintType())));
                   });
}
} // namespace

extern "C"
{

    // Types without index-addressed constraints (the batched kinds) and types
    // outside the table report 0 and copy nothing: their counts come from the
    // batches themselves.
    QUOR_API_ATTR int32_t GetConstraintCount(QuorSolver* solver, int32_t type)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           Solver* s = AsSolver(solver);
                           if (!s)
                               return 0;
                           ConstraintGroup* group = IndexedGroup(s, type);
                           return group ? group->GetConstraintCount() : 0;
                       });
    }

    QUOR_API_ATTR void GetActiveConstraintIndices(QuorSolver* solver, int32_t* out, int32_t count,
                                                  int32_t type)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s || count <= 0)
                    return;
                if (ConstraintGroup* group = IndexedGroup(s, type))
                {
                    // The size is taken as int32_t so that it compares with `count` without mixing
                    // signed and unsigned. With 5 active entries, a count of 3 copies the first 3.
                    const int32_t active = static_cast<int32_t>(group->activeConstraints.size());
                    QUOR_ASSERT(count <= active,
                                "GetActiveConstraintIndices: count exceeds GetConstraintCount");
                    // Reading past the list would hand the host whatever lies beyond it.
                    if (out)
                        std::copy_n(group->activeConstraints.begin(), std::min(count, active), out);
                }
            });
    }

    QUOR_API_ATTR void SetConstraintGroupParameters(QuorSolver* solver, int32_t type,
                                                    const ConstraintGroupParameters* parameters)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s || !ValidType(type))
                    return;
                // Copies the whole record byte for byte, so the group's `parameters` must keep the
                // layout of ConstraintGroupParameters. The getter below copies the same bytes
                // back.
                std::memcpy(&s->GetConstraintGroup(type)->parameters, parameters,
                            sizeof(ConstraintGroupParameters));
            });
    }

    QUOR_API_ATTR void GetConstraintGroupParameters(QuorSolver* solver, int32_t type,
                                                    ConstraintGroupParameters* out)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                if (!s || !ValidType(type))
                    return;
                std::memcpy(out, &s->GetConstraintGroup(type)->parameters, sizeof(ConstraintGroupParameters));
            });
    }

    QUOR_API_ATTR QuorHandle* CreateBatch(int32_t type)
    {
        return Guarded(nullptr,
                       [&]() -> QuorHandle*
                       {
                           // Stays null unless the visitor calls the lambda, so a type for which
                           // it finds no batch kind returns null to the host.
                           QuorHandle* handle = nullptr;
                           VisitBatchKind(type,
                                          [&](auto kind)
                                          {
                                              using Batch = typename decltype(kind)::Batch;
                                              // Boxed as the base class, not as the concrete
                                              // Batch, because the other functions here look the
                                              // box up as ConstraintBatchBase. The shared_ptr
                                              // still destroys the object as the concrete type it
                                              // was made with.
                                              handle = ObjHandle<ConstraintBatchBase>::Create(
                                                  std::make_shared<Batch>());
                                          });
                           return handle;
                       });
    }

    QUOR_API_ATTR void DestroyBatch(QuorHandle* batch)
    {
        Guarded([&] { ReleaseHandle(batch); });
    }

    QUOR_API_ATTR void AddBatch(QuorSolver* solver, QuorHandle* batch)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                // Takes a shared reference instead of a bare pointer, which keeps the batch alive
                // for the whole call and gives the group a shared_ptr to work with.
                std::shared_ptr<ConstraintBatchBase> b = ObjHandle<ConstraintBatchBase>::Shared(batch);
                if (!s || !b)
                    return;
                // The lambda is generic because the group class differs with each batch kind;
                // every such class must offer AddBatch, and RemoveBatch for the function below.
                WithBatchGroup(s, b, [&](auto& group) { group.AddBatch(b); });
            });
    }

    QUOR_API_ATTR void RemoveBatch(QuorSolver* solver, QuorHandle* batch)
    {
        Guarded(
            [&]
            {
                Solver* s = AsSolver(solver);
                std::shared_ptr<ConstraintBatchBase> b = ObjHandle<ConstraintBatchBase>::Shared(batch);
                if (!s || !b)
                    return;
                // The group is found from the batch's own type, as in AddBatch, so the host passes
                // no type and both calls address the same group.
                WithBatchGroup(s, b, [&](auto& group) { group.RemoveBatch(b); });
            });
    }

    QUOR_API_ATTR void EnableBatch(QuorHandle* batch, bool enabled)
    {
        Guarded(
            [&]
            {
                if (ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch))
                    b->enabled = enabled;
            });
    }

    QUOR_API_ATTR int32_t GetBatchConstraintCount(QuorHandle* batch)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch);
                           return b ? b->GetSize() : 0;
                       });
    }

    QUOR_API_ATTR int32_t GetBatchConstraintForces(QuorHandle* batch, float* out, int32_t count,
                                                   int32_t offset)
    {
        return Guarded(0,
                       [&]() -> int32_t
                       {
                           ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch);
                           // Without a buffer there is nowhere to write: none are reported.
                           return b && out ? b->GetDataPointer()->GetConstraintForces(out, count, offset) : 0;
                       });
    }

    // Sets a field of the batch itself and leaves its data alone; the number of constraints held
    // there is changed through SetConstraintCount.
    QUOR_API_ATTR void SetActiveConstraints(QuorHandle* batch, int32_t count)
    {
        Guarded(
            [&]
            {
                if (ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch))
                    b->activeCount = count;
            });
    }

    // The owned per-constraint arrays follow the count (ConstraintData::Resize),
    // so constraints declared here are evaluated like those of the set function.
    QUOR_API_ATTR void SetConstraintCount(QuorHandle* batch, int32_t count)
    {
        Guarded(
            [&]
            {
                if (ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch))
                    b->GetDataPointer()->Resize(count);
            });
    }

    // A second box that holds no batch (NULL, empty, or a task) reads as no
    // dependency, so it clears the first batch's dependency.
    QUOR_API_ATTR void SetDependency(QuorHandle* batch, QuorHandle* dependency)
    {
        Guarded(
            [&]
            {
                // Only the first box decides whether anything happens: if it holds no batch, the
                // call has no effect, whatever the second one holds.
                if (ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch))
                    b->SetDependency(ObjHandle<ConstraintBatchBase>::Shared(dependency));
            });
    }

} // extern "C"
