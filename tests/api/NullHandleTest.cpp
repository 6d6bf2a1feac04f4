// Every exported function that takes a handle, called with NULL handles:
// each returns 0 / NULL / nothing at once and changes nothing.
#include "constraints/ConstraintKinds.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace QuorTest;

namespace
{
struct NullCase
{
    std::string name;
    std::function<std::intptr_t()> call; // the function's result, 0 for functions without one
};

std::intptr_t Nothing(const std::function<void()>& f)
{
    f();
    return 0;
}

// Buffers the functions must not write, and live objects that the calls with
// one null handle must leave alone.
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

std::vector<NullCase> Cases(Witnesses& w)
{
    QuorSolver* const none = nullptr;
    QuorHandle* const empty = nullptr;
    QuorVector4* v = w.vectors;
    QuorQuaternion* q = w.quaternions;
    std::vector<NullCase> cases = {
        // Solver lifetime, capacity and parameters
        {"DestroySolver", [=] { return Nothing([=] { DestroySolver(none); }); }},
        {"SetCapacity", [=] { return Nothing([=] { SetCapacity(none, 10); }); }},
        {"SetSolverParameters",
         [&w, none] { return Nothing([&] { SetSolverParameters(none, &w.parameters); }); }},
        {"GetSolverParameters",
         [&w, none] { return Nothing([&] { GetSolverParameters(none, &w.parameters); }); }},
        {"SetActiveParticles", [&w, none] { return std::intptr_t(SetActiveParticles(none, w.ints, 4)); }},
        // Particle arrays
        {"SetParticlePhases", [&w, none] { return Nothing([&] { SetParticlePhases(none, w.ints); }); }},
        {"SetParticlePositions", [=] { return Nothing([=] { SetParticlePositions(none, v); }); }},
        {"SetRestPositions", [=] { return Nothing([=] { SetRestPositions(none, v); }); }},
        {"SetParticlePreviousPositions",
         [=] { return Nothing([=] { SetParticlePreviousPositions(none, v); }); }},
        {"SetRenderableParticlePositions",
         [=] { return Nothing([=] { SetRenderableParticlePositions(none, v); }); }},
        {"SetParticleOrientations", [=] { return Nothing([=] { SetParticleOrientations(none, q); }); }},
        {"SetRestOrientations", [=] { return Nothing([=] { SetRestOrientations(none, q); }); }},
        {"SetParticlePreviousOrientations",
         [=] { return Nothing([=] { SetParticlePreviousOrientations(none, q); }); }},
        {"SetRenderableParticleOrientations",
         [=] { return Nothing([=] { SetRenderableParticleOrientations(none, q); }); }},
        {"SetParticleVelocities", [=] { return Nothing([=] { SetParticleVelocities(none, v); }); }},
        {"SetParticleAngularVelocities",
         [=] { return Nothing([=] { SetParticleAngularVelocities(none, v); }); }},
        {"SetParticleInverseMasses",
         [&w, none] { return Nothing([&] { SetParticleInverseMasses(none, w.floats); }); }},
        {"SetParticleInverseRotationalMasses",
         [&w, none] { return Nothing([&] { SetParticleInverseRotationalMasses(none, w.floats); }); }},
        {"SetParticleInverseInertiaTensors",
         [=] { return Nothing([=] { SetParticleInverseInertiaTensors(none, v); }); }},
        {"SetParticleExternalForces", [=] { return Nothing([=] { SetParticleExternalForces(none, v); }); }},
        {"SetParticleExternalTorques", [=] { return Nothing([=] { SetParticleExternalTorques(none, v); }); }},
        {"SetParticleWinds", [=] { return Nothing([=] { SetParticleWinds(none, v); }); }},
        {"SetParticlePositionDeltas", [=] { return Nothing([=] { SetParticlePositionDeltas(none, v); }); }},
        {"SetParticleOrientationDeltas",
         [=] { return Nothing([=] { SetParticleOrientationDeltas(none, q); }); }},
        {"SetParticlePositionConstraintCounts",
         [&w, none] { return Nothing([&] { SetParticlePositionConstraintCounts(none, w.ints); }); }},
        {"SetParticleOrientationConstraintCounts",
         [&w, none] { return Nothing([&] { SetParticleOrientationConstraintCounts(none, w.ints); }); }},
        {"SetParticleAnisotropies", [=] { return Nothing([=] { SetParticleAnisotropies(none, v); }); }},
        {"SetParticlePrincipalRadii", [=] { return Nothing([=] { SetParticlePrincipalRadii(none, v); }); }},
        {"SetParticleNormals", [=] { return Nothing([=] { SetParticleNormals(none, v); }); }},
        // Deformable triangles
        {"GetDeformableTriangleCount", [=] { return std::intptr_t(GetDeformableTriangleCount(none)); }},
        {"SetDeformableTriangles",
         [&w, none] { return Nothing([&] { SetDeformableTriangles(none, w.ints, 1, 0); }); }},
        {"RemoveDeformableTriangles(-1)",
         [=] { return std::intptr_t(RemoveDeformableTriangles(none, -1, 0)); }},
        {"RemoveDeformableTriangles(2, 0)",
         [=] { return std::intptr_t(RemoveDeformableTriangles(none, 2, 0)); }},
        // Stepping
        {"CollisionDetection",
         [=] { return reinterpret_cast<std::intptr_t>(CollisionDetection(none, 0.01f)); }},
        {"Step", [=] { return reinterpret_cast<std::intptr_t>(Step(none, 0.01f)); }},
        {"ResetForces", [=] { return Nothing([=] { ResetForces(none); }); }},
        // Constraint groups
        {"GetConstraintCount",
         [=] { return std::intptr_t(GetConstraintCount(none, QuorConstraintDensity)); }},
        {"GetActiveConstraintIndices", [&w, none]
         { return Nothing([&] { GetActiveConstraintIndices(none, w.indices, 4, QuorConstraintDensity); }); }},
        {"SetConstraintGroupParameters",
         [&w, none] { return Nothing([&] { SetConstraintGroupParameters(none, 4, &w.groupParameters); }); }},
        {"GetConstraintGroupParameters",
         [&w, none] { return Nothing([&] { GetConstraintGroupParameters(none, 4, &w.groupParameters); }); }},
        // Constraint batches
        {"DestroyBatch", [=] { return Nothing([=] { DestroyBatch(empty); }); }},
        {"AddBatch(null solver)", [&w, none] { return Nothing([&] { AddBatch(none, w.batch); }); }},
        {"AddBatch(null batch)", [&w, empty] { return Nothing([&] { AddBatch(w.solver, empty); }); }},
        {"AddBatch(both null)", [=] { return Nothing([=] { AddBatch(none, empty); }); }},
        {"RemoveBatch(null solver)", [&w, none] { return Nothing([&] { RemoveBatch(none, w.batch); }); }},
        {"RemoveBatch(null batch)", [&w, empty] { return Nothing([&] { RemoveBatch(w.solver, empty); }); }},
        {"EnableBatch", [=] { return Nothing([=] { EnableBatch(empty, false); }); }},
        {"GetBatchConstraintCount", [=] { return std::intptr_t(GetBatchConstraintCount(empty)); }},
        {"GetBatchConstraintForces",
         [&w, empty] { return std::intptr_t(GetBatchConstraintForces(empty, w.forces, 4, 0)); }},
        {"SetActiveConstraints", [=] { return Nothing([=] { SetActiveConstraints(empty, 7); }); }},
        {"SetConstraintCount", [=] { return Nothing([=] { SetConstraintCount(empty, 7); }); }},
        {"SetDependency(null batch)",
         [&w, empty] { return Nothing([&] { SetDependency(empty, w.other); }); }},
        {"SetDependency(both null)", [=] { return Nothing([=] { SetDependency(empty, empty); }); }},
        // Tasks
        {"Schedule", [=] { return Nothing([=] { Schedule(empty); }); }},
        {"Complete", [=] { return Nothing([=] { Complete(empty); }); }},
        {"AddChild(both null)", [=] { return Nothing([=] { AddChild(empty, empty); }); }},
        {"AddChild(null parent)", [&w, empty] { return Nothing([&] { AddChild(empty, w.task); }); }},
        {"AddChild(null child)", [&w, empty] { return Nothing([&] { AddChild(w.task, empty); }); }},
    };
    return cases;
}
} // namespace

TEST(NullHandles, EveryFunctionReturnsItsEmptyValueAndChangesNothing)
{
    Witnesses w;
    SolverParameters parameters = w.parameters;
    ConstraintGroupParameters groupParameters = w.groupParameters;
    const SolverParameters solverBefore = Parameters(w.solver);
    Quor::ConstraintBatchBase* batch = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.batch);

    for (const NullCase& c : Cases(w))
        EXPECT_EQ(c.call(), 0) << c.name;

    EXPECT_EQ(std::memcmp(&parameters, &w.parameters, sizeof(parameters)), 0);
    EXPECT_EQ(std::memcmp(&groupParameters, &w.groupParameters, sizeof(groupParameters)), 0);
    for (int32_t i : w.indices)
        EXPECT_EQ(i, -99);
    for (float f : w.forces)
        EXPECT_EQ(f, -99.0f);
    // The live solver and batch passed next to a null handle are untouched.
    const SolverParameters solverAfter = Parameters(w.solver);
    EXPECT_EQ(std::memcmp(&solverBefore, &solverAfter, sizeof(solverAfter)), 0);
    auto& distance = static_cast<Quor::BatchedConstraintGroup<Quor::DistanceConstraintData>&>(
        *Internal(w.solver)->GetConstraintGroup(QuorConstraintDistance));
    EXPECT_TRUE(distance.pending.empty());
    EXPECT_TRUE(distance.batches.empty());
    EXPECT_FALSE(batch->removed);
    EXPECT_TRUE(batch->enabled);
    EXPECT_EQ(batch->activeCount, 2);
    EXPECT_EQ(GetBatchConstraintCount(w.batch), 3);
    EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(w.other)->dependency, nullptr);
    Quor::Task* task = Quor::ObjHandle<Quor::Task>::Get(w.task);
    EXPECT_EQ(task->PendingWorkItems(), 1);
    EXPECT_FALSE(task->IsScheduled());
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
