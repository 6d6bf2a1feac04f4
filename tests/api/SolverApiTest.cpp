// The solver's exported functions as a host sees them: storage, the array
// setters, the shared worker pool, and the task boxes of a step.
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuorCoreTest;

TEST(SolverStorage, SolversAreSixteenByteAlignedAndShareOnePool)
{
    QuorSolver* a = CreateSolver(3);
    QuorSolver* b = CreateSolver(5);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
    ASSERT_NE(Internal(a)->taskManager, nullptr);
    EXPECT_EQ(Internal(a)->taskManager, Internal(b)->taskManager);
    EXPECT_EQ(Internal(a)->colliderGrid, Internal(b)->colliderGrid);
    std::weak_ptr<Quor::TaskManager> pool = Internal(a)->taskManager;
    DestroySolver(a);
    EXPECT_FALSE(pool.expired());
    DestroySolver(b);
    // The last solver held the last reference to the pool.
    EXPECT_TRUE(pool.expired());
}

// Every setter stores exactly the host's pointer in its own field (and reads
// nothing: the arrays passed here are never allocated).
TEST(ArraySetters, EachStoresThePointerInItsOwnField)
{
    using Setter = std::function<void(QuorSolver*, void*)>;
    using Field = std::function<const void*(const Quor::Solver&)>;
    struct Case
    {
        const char* name;
        Setter set;
        Field field;
    };
#define QUOR_CASE(Function, Type, Member)                                                                    \
    Case                                                                                                     \
    {                                                                                                        \
#Function, [](QuorSolver * s, void* p)                                                               \
        { Function(s, static_cast<Type*>(p)); },                                                             \
                                              [](const Quor::Solver& s) -> const void* { return s.Member; }  \
    }
    const std::vector<Case> cases = {
        QUOR_CASE(SetParticlePhases, int32_t, phases),
        QUOR_CASE(SetParticlePositions, QuorVector4, positions),
        QUOR_CASE(SetRestPositions, QuorVector4, restPositions),
        QUOR_CASE(SetParticlePreviousPositions, QuorVector4, previousPositions),
        QUOR_CASE(SetRenderableParticlePositions, QuorVector4, renderablePositions),
        QUOR_CASE(SetParticleOrientations, QuorQuaternion, orientations),
        QUOR_CASE(SetRestOrientations, QuorQuaternion, restOrientations),
        QUOR_CASE(SetParticlePreviousOrientations, QuorQuaternion, previousOrientations),
        QUOR_CASE(SetRenderableParticleOrientations, QuorQuaternion, renderableOrientations),
        QUOR_CASE(SetParticleVelocities, QuorVector4, velocities),
        QUOR_CASE(SetParticleAngularVelocities, QuorVector4, angularVelocities),
        QUOR_CASE(SetParticleInverseMasses, float, invMasses),
        QUOR_CASE(SetParticleInverseRotationalMasses, float, invRotationalMasses),
        QUOR_CASE(SetParticleInverseInertiaTensors, QuorVector4, inverseInertiaTensors),
        QUOR_CASE(SetParticleExternalForces, QuorVector4, externalForces),
        QUOR_CASE(SetParticleExternalTorques, QuorVector4, externalTorques),
        QUOR_CASE(SetParticleWinds, QuorVector4, winds),
        QUOR_CASE(SetParticlePositionDeltas, QuorVector4, positionDeltas),
        QUOR_CASE(SetParticleOrientationDeltas, QuorQuaternion, orientationDeltas),
        QUOR_CASE(SetParticlePositionConstraintCounts, int32_t, positionConstraintCounts),
        QUOR_CASE(SetParticleOrientationConstraintCounts, int32_t, orientationConstraintCounts),
        QUOR_CASE(SetParticleAnisotropies, QuorVector4, anisotropies),
        QUOR_CASE(SetParticlePrincipalRadii, QuorVector4, principalRadii),
        QUOR_CASE(SetParticleNormals, QuorVector4, normals),
    };
#undef QUOR_CASE
    QuorSolver* s = CreateSolver(2);
    // Distinct, 16-byte aligned addresses that are never dereferenced.
    std::vector<void*> addresses;
    for (size_t i = 0; i < cases.size(); ++i)
        addresses.push_back(reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x100000 + 0x40 * (i + 1))));
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].set(s, addresses[i]);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].field(*Internal(s)), addresses[i]) << cases[i].name;
    // Null unbinds.
    for (const Case& c : cases)
        c.set(s, nullptr);
    for (const Case& c : cases)
        EXPECT_EQ(c.field(*Internal(s)), nullptr) << c.name;
    DestroySolver(s);
}

// ---------------------------------------------------------------------------
// Task boxes of a step

// With no workers nothing runs until the host waits, so the graph is still in
// flight when its box is released, and no other thread holds a reference
// that could come or go while the count is read.
TEST(StepBox, ReleasingAStepBoxDropsExactlyOneReferenceAndTheTaskStillCompletes)
{
    ScopedWorkerCount pool(0);
    ASSERT_EQ(pool.Workers(), 0);
    QuorSolver* s = CreateSolver(2);
    HostParticles host(2);
    host.Bind(s);
    host.ActivateAll(s);
    host.velocities[0] = Vector4(1, 0, 0, 0);

    QuorHandle* box = Step(s, 0.5f);
    ASSERT_NE(box, nullptr);
    std::shared_ptr<Quor::Task> task = Quor::ObjHandle<Quor::Task>::Shared(box);
    ASSERT_NE(task, nullptr);
    ASSERT_FALSE(task->IsComplete());
    const long before = task.use_count();
    DestroyBatch(box); // any box release function releases any box
    EXPECT_EQ(task.use_count(), before - 1);

    Quor::TaskManager::GetInstance()->Complete(task);
    EXPECT_TRUE(task->IsComplete());
    EXPECT_EQ(host.positions[0].x(), 0.5f);
    // The solver keeps the finished task to rearm it for its next step; it
    // lets go of it with the solver.
    std::weak_ptr<Quor::Task> watch = task;
    task.reset();
    DestroySolver(s);
    EXPECT_TRUE(watch.expired());
}

// Without contact work a collision detection has nothing to wait for: its box
// holds no task, completes at once and is released like any other.
TEST(StepBox, CollisionDetectionWithoutContactWorkGivesABoxWithNoTask)
{
    ScopedWorkerCount pool(0);
    QuorSolver* s = CreateSolver(2);
    QuorHandle* box = CollisionDetection(s, 0.5f);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Quor::ObjHandle<Quor::Task>::Shared(box), nullptr);
    Complete(box);
    DestroyBatch(box);
    DestroySolver(s);
}

// With workers the graph runs while the host lets go of the box at once.
TEST(StepBox, BoxReleasedWhileTheStepRunsLeavesTheStepComplete)
{
    QuorSolver* s = CreateSolver(256);
    HostParticles host(256);
    host.Bind(s);
    host.ActivateAll(s);
    SolverParameters p = Parameters(s);
    p.sleepThreshold = -1.0f;
    SetSolverParameters(s, &p);
    for (int frame = 0; frame < 20; ++frame)
    {
        Finish(CollisionDetection(s, 0.25f));
        QuorHandle* box = Step(s, 0.25f);
        std::shared_ptr<Quor::Task> task = Quor::ObjHandle<Quor::Task>::Shared(box);
        DestroyBatch(box);
        Quor::TaskManager::GetInstance()->Complete(task);
        ASSERT_TRUE(task->IsComplete());
    }
    // Twenty steps of free fall from rest: y = g dt^2 n (n + 1) / 2, to within
    // the rounding of twenty position updates of magnitude ~130 (ulp 1.5e-5).
    const float expected = -9.81f * 0.0625f * 20 * 21 / 2;
    for (int i = 0; i < 256; ++i)
        EXPECT_NEAR(host.positions[i].y(), expected, 1e-3f) << i;
    DestroySolver(s);
}
