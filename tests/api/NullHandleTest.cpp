// Every exported function that takes a handle, called with NULL handles, empty
// boxes or boxes of another kind: each returns 0 / NULL / nothing at once and
// changes nothing a host can observe.
#include "constraints/ConstraintKinds.h"
#include "core/Task.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// A call with a result: it must give its type's empty value.
struct ResultCase
{
    std::string name;
    std::function<std::intptr_t()> call;
};

// A call without a result: what it must not do (write a buffer, change a live
// object passed next to the null or wrong handle, crash or hang) is checked on
// the witnesses after all calls have run.
struct Call
{
    std::string name;
    std::function<void()> call;
};

template <typename T> std::intptr_t Value(T result)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<std::intptr_t>(result);
    else
        return static_cast<std::intptr_t>(result);
}

// Buffers the functions must not write, and live objects that the calls must
// leave alone.
struct Witnesses
{
    Witnesses()
        : solver(CreateSolver(4)), batch(CreateBatch(QuorConstraintDistance)), other(CreateBatch(4)),
          task(CreateEmpty())
    {
        std::memset(&parameters, 0x5A, sizeof(parameters));
        std::memset(&groupParameters, 0x5A, sizeof(groupParameters));
        for (int32_t& i : indices)
            i = -99;
        for (float& f : forces)
            f = -99.0f;
        SetConstraintCount(batch, 3);
        SetActiveConstraints(batch, 2);
        Finish(CollisionDetection(solver, 0.01f));
    }
    ~Witnesses()
    {
        DestroyBatch(task);
        DestroyBatch(other);
        DestroyBatch(batch);
        DestroySolver(solver);
    }

    // Everything a host can observe of the witnesses is as it was made.
    void ExpectUntouched(const SolverParameters& solverBefore)
    {
        SolverParameters fill;
        std::memset(&fill, 0x5A, sizeof(fill));
        EXPECT_EQ(std::memcmp(&fill, &parameters, sizeof(parameters)), 0);
        ConstraintGroupParameters groupFill;
        std::memset(&groupFill, 0x5A, sizeof(groupFill));
        EXPECT_EQ(std::memcmp(&groupFill, &groupParameters, sizeof(groupParameters)), 0);
        for (int32_t i : indices)
            EXPECT_EQ(i, -99);
        for (float f : forces)
            EXPECT_EQ(f, -99.0f);
        const SolverParameters solverAfter = Parameters(solver);
        EXPECT_EQ(std::memcmp(&solverBefore, &solverAfter, sizeof(solverAfter)), 0);
        EXPECT_TRUE(Internal(solver)->activeParticles.empty());
        EXPECT_EQ(Internal(solver)->positions, nullptr);
        EXPECT_EQ(GetDeformableTriangleCount(solver), 0);
        auto& distance = GroupOf<Quor::DistanceConstraintData>(*Internal(solver), QuorConstraintDistance);
        EXPECT_TRUE(distance.pending.empty());
        EXPECT_TRUE(distance.batches.empty());
        for (QuorHandle* b : {batch, other})
        {
            Quor::ConstraintBatchBase* object = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(b);
            EXPECT_FALSE(object->removed);
            EXPECT_TRUE(object->enabled);
            EXPECT_EQ(object->dependency, nullptr);
            EXPECT_EQ(object->holder.load(), nullptr);
        }
        const auto& data = *dynamic_cast<Quor::RawDistanceConstraintBatch&>(
                                *Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch))
                                .data;
        EXPECT_EQ(data.particleIndices, nullptr);
        EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch)->activeCount, 2);
        EXPECT_EQ(GetBatchConstraintCount(batch), 3);
        EXPECT_EQ(GetBatchConstraintCount(other), 0);
        Quor::Task* t = Quor::ObjHandle<Quor::Task>::Get(task);
        EXPECT_EQ(t->PendingWorkItems(), 1);
        EXPECT_FALSE(t->IsScheduled());
    }

    QuorSolver* solver;
    QuorHandle* batch;
    QuorHandle* other;
    QuorHandle* task; // an unscheduled task with no work
    SolverParameters parameters;
    ConstraintGroupParameters groupParameters;
    int32_t indices[4];
    float forces[4];
    alignas(16) QuorVector4 vectors[4] = {};
    alignas(16) QuorQuaternion quaternions[4] = {};
    float floats[4] = {};
    int32_t ints[4] = {};
};

std::vector<ResultCase> NullResults(Witnesses& w)
{
    QuorSolver* const none = nullptr;
    QuorHandle* const empty = nullptr;
    return {
        {"SetActiveParticles", [&w, none] { return Value(SetActiveParticles(none, w.ints, 4)); }},
        {"GetDeformableTriangleCount", [=] { return Value(GetDeformableTriangleCount(none)); }},
        {"RemoveDeformableTriangles(-1)", [=] { return Value(RemoveDeformableTriangles(none, -1, 0)); }},
        {"RemoveDeformableTriangles(2, 0)", [=] { return Value(RemoveDeformableTriangles(none, 2, 0)); }},
        {"CollisionDetection", [=] { return Value(CollisionDetection(none, 0.01f)); }},
        {"Step", [=] { return Value(Step(none, 0.01f)); }},
        {"GetConstraintCount", [=] { return Value(GetConstraintCount(none, QuorConstraintDensity)); }},
        {"GetBatchConstraintCount", [=] { return Value(GetBatchConstraintCount(empty)); }},
        {"GetBatchConstraintForces",
         [&w, empty] { return Value(GetBatchConstraintForces(empty, w.forces, 4, 0)); }},
    };
}

std::vector<Call> NullCalls(Witnesses& w)
{
    QuorSolver* const none = nullptr;
    QuorHandle* const empty = nullptr;
    QuorVector4* v = w.vectors;
    QuorQuaternion* q = w.quaternions;
    const int32_t* i = w.ints;
    const float* f = w.floats;
    return {
        // Solver lifetime, capacity and parameters
        {"DestroySolver", [=] { DestroySolver(none); }},
        {"SetCapacity", [=] { SetCapacity(none, 10); }},
        {"SetSolverParameters", [&w, none] { SetSolverParameters(none, &w.parameters); }},
        {"GetSolverParameters", [&w, none] { GetSolverParameters(none, &w.parameters); }},
        // Particle arrays
        {"SetParticlePhases", [&w, none] { SetParticlePhases(none, w.ints); }},
        {"SetParticlePositions", [=] { SetParticlePositions(none, v); }},
        {"SetRestPositions", [=] { SetRestPositions(none, v); }},
        {"SetParticlePreviousPositions", [=] { SetParticlePreviousPositions(none, v); }},
        {"SetRenderableParticlePositions", [=] { SetRenderableParticlePositions(none, v); }},
        {"SetParticleOrientations", [=] { SetParticleOrientations(none, q); }},
        {"SetRestOrientations", [=] { SetRestOrientations(none, q); }},
        {"SetParticlePreviousOrientations", [=] { SetParticlePreviousOrientations(none, q); }},
        {"SetRenderableParticleOrientations", [=] { SetRenderableParticleOrientations(none, q); }},
        {"SetParticleVelocities", [=] { SetParticleVelocities(none, v); }},
        {"SetParticleAngularVelocities", [=] { SetParticleAngularVelocities(none, v); }},
        {"SetParticleInverseMasses", [&w, none] { SetParticleInverseMasses(none, w.floats); }},
        {"SetParticleInverseRotationalMasses",
         [&w, none] { SetParticleInverseRotationalMasses(none, w.floats); }},
        {"SetParticleInverseInertiaTensors", [=] { SetParticleInverseInertiaTensors(none, v); }},
        {"SetParticleExternalForces", [=] { SetParticleExternalForces(none, v); }},
        {"SetParticleExternalTorques", [=] { SetParticleExternalTorques(none, v); }},
        {"SetParticleWinds", [=] { SetParticleWinds(none, v); }},
        {"SetParticlePositionDeltas", [=] { SetParticlePositionDeltas(none, v); }},
        {"SetParticleOrientationDeltas", [=] { SetParticleOrientationDeltas(none, q); }},
        {"SetParticlePositionConstraintCounts",
         [&w, none] { SetParticlePositionConstraintCounts(none, w.ints); }},
        {"SetParticleOrientationConstraintCounts",
         [&w, none] { SetParticleOrientationConstraintCounts(none, w.ints); }},
        {"SetParticleAnisotropies", [=] { SetParticleAnisotropies(none, v); }},
        {"SetParticlePrincipalRadii", [=] { SetParticlePrincipalRadii(none, v); }},
        {"SetParticleNormals", [=] { SetParticleNormals(none, v); }},
        {"SetDeformableTriangles", [&w, none] { SetDeformableTriangles(none, w.ints, 1, 0); }},
        {"ResetForces", [=] { ResetForces(none); }},
        // Frames and bounds: the outputs are the witness buffers.
        {"InitializeFrame", [=] { InitializeFrame(none, v, v, q); }},
        {"UpdateFrame", [=] { UpdateFrame(none, v, v, q, 0.01f); }},
        {"ApplyFrame", [=] { ApplyFrame(none, 1, 1, 1, 1, 0.01f); }},
        {"ApplyPositionInterpolation", [=] { ApplyPositionInterpolation(none, v, q, 0.01f, 0.005f); }},
        {"GetBounds", [&w, none] { GetBounds(none, w.forces, w.forces); }},
        {"RecalculateInertiaTensors", [=] { RecalculateInertiaTensors(none); }},
        // Constraint groups
        {"GetActiveConstraintIndices",
         [&w, none] { GetActiveConstraintIndices(none, w.indices, 4, QuorConstraintDensity); }},
        {"SetConstraintGroupParameters",
         [&w, none] { SetConstraintGroupParameters(none, 4, &w.groupParameters); }},
        {"GetConstraintGroupParameters",
         [&w, none] { GetConstraintGroupParameters(none, 4, &w.groupParameters); }},
        // Constraint batches
        {"DestroyBatch", [=] { DestroyBatch(empty); }},
        {"AddBatch(null solver)", [&w, none] { AddBatch(none, w.batch); }},
        {"AddBatch(null batch)", [&w, empty] { AddBatch(w.solver, empty); }},
        {"AddBatch(both null)", [=] { AddBatch(none, empty); }},
        {"RemoveBatch(null solver)", [&w, none] { RemoveBatch(none, w.batch); }},
        {"RemoveBatch(null batch)", [&w, empty] { RemoveBatch(w.solver, empty); }},
        {"EnableBatch", [=] { EnableBatch(empty, false); }},
        {"SetActiveConstraints", [=] { SetActiveConstraints(empty, 7); }},
        {"SetConstraintCount", [=] { SetConstraintCount(empty, 7); }},
        {"SetDependency(null batch)", [&w, empty] { SetDependency(empty, w.other); }},
        {"SetDependency(both null)", [=] { SetDependency(empty, empty); }},
        {"SetDistanceConstraints", [=] { SetDistanceConstraints(empty, i, f, f, 1); }},
        {"SetTetherConstraints", [=] { SetTetherConstraints(empty, i, f, f, 1); }},
        {"SetChainConstraints", [=] { SetChainConstraints(empty, i, f, i, i, 1); }},
        {"SetBendingConstraints", [=] { SetBendingConstraints(empty, i, f, f, 1); }},
        {"SetVolumeConstraints", [=] { SetVolumeConstraints(empty, i, i, f, f, 1); }},
        {"SetAerodynamicConstraints", [=] { SetAerodynamicConstraints(empty, i, f, 1); }},
        // Tasks
        {"Schedule", [=] { Schedule(empty); }},
        {"Complete", [=] { Complete(empty); }},
        {"AddChild(both null)", [=] { AddChild(empty, empty); }},
        {"AddChild(null parent)", [&w, empty] { AddChild(empty, w.task); }},
        {"AddChild(null child)", [&w, empty] { AddChild(w.task, empty); }},
    };
}

// A box of the wrong kind reads as no object: a task box where a batch is
// expected, a batch box where a task is expected.
std::vector<Call> WrongKindCalls(Witnesses& w)
{
    QuorHandle* const task = w.task;
    QuorHandle* const batch = w.batch;
    const int32_t* i = w.ints;
    const float* f = w.floats;
    return {
        {"AddBatch", [&w, task] { AddBatch(w.solver, task); }},
        {"RemoveBatch", [&w, task] { RemoveBatch(w.solver, task); }},
        {"EnableBatch", [=] { EnableBatch(task, false); }},
        {"SetActiveConstraints", [=] { SetActiveConstraints(task, 7); }},
        {"SetConstraintCount", [=] { SetConstraintCount(task, 7); }},
        {"SetDependency(task, batch)", [=] { SetDependency(task, batch); }},
        {"SetDistanceConstraints", [=] { SetDistanceConstraints(task, i, f, f, 1); }},
        {"SetTetherConstraints", [=] { SetTetherConstraints(task, i, f, f, 1); }},
        {"SetChainConstraints", [=] { SetChainConstraints(task, i, f, i, i, 1); }},
        {"SetBendingConstraints", [=] { SetBendingConstraints(task, i, f, f, 1); }},
        {"SetVolumeConstraints", [=] { SetVolumeConstraints(task, i, i, f, f, 1); }},
        {"SetAerodynamicConstraints", [=] { SetAerodynamicConstraints(task, i, f, 1); }},
        {"Schedule", [=] { Schedule(batch); }},
        {"Complete", [=] { Complete(batch); }},
        {"AddChild(batch, task)", [=] { AddChild(batch, task); }},
        {"AddChild(task, batch)", [=] { AddChild(task, batch); }},
    };
}
} // namespace

TEST(NullHandles, EveryFunctionReturnsItsEmptyValueAndChangesNothing)
{
    Witnesses w;
    const SolverParameters solverBefore = Parameters(w.solver);
    for (const ResultCase& c : NullResults(w))
        EXPECT_EQ(c.call(), 0) << c.name;
    for (const Call& c : NullCalls(w))
        c.call();
    w.ExpectUntouched(solverBefore);
}

TEST(WrongKindBoxes, EveryFunctionTreatsThemLikeNull)
{
    Witnesses w;
    const SolverParameters solverBefore = Parameters(w.solver);
    EXPECT_EQ(GetBatchConstraintCount(w.task), 0);
    EXPECT_EQ(GetBatchConstraintForces(w.task, w.forces, 4, 0), 0);
    for (const Call& c : WrongKindCalls(w))
        c.call();
    Finish(CollisionDetection(w.solver, 0.01f)); // would take in a batch added by mistake
    w.ExpectUntouched(solverBefore);
}

// A task box as the second argument of SetDependency holds no batch, so it reads
// like NULL: the first batch's dependency is cleared (and nothing follows the
// task as if it were a batch).
TEST(WrongKindBoxes, TaskAsDependencyClearsTheDependency)
{
    Witnesses w;
    SetDependency(w.batch, w.other);
    ASSERT_NE(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.batch)->dependency, nullptr);
    SetDependency(w.batch, w.task);
    EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.batch)->dependency, nullptr);
    Quor::Task* t = Quor::ObjHandle<Quor::Task>::Get(w.task);
    EXPECT_EQ(t->PendingWorkItems(), 1);
    EXPECT_FALSE(t->IsScheduled());
}

// Boxes that exist but hold nothing are treated like null ones.
TEST(NullHandles, EmptyBoxesAreIgnoredToo)
{
    Witnesses w;
    QuorHandle* hollow = Box(nullptr);
    AddBatch(w.solver, hollow);
    RemoveBatch(w.solver, hollow);
    Schedule(hollow);
    Complete(hollow);
    AddChild(hollow, w.task);
    AddChild(w.task, hollow);
    AddChild(hollow, hollow);
    Finish(CollisionDetection(w.solver, 0.01f));
    auto& distance = static_cast<Quor::BatchedConstraintGroup<Quor::DistanceConstraintData>&>(
        *Internal(w.solver)->GetConstraintGroup(QuorConstraintDistance));
    EXPECT_TRUE(distance.batches.empty());
    EXPECT_EQ(Quor::ObjHandle<Quor::Task>::Get(w.task)->PendingWorkItems(), 1);
    DestroyBatch(hollow);
}
