// The solver's exported functions as a host sees them: storage, the array
// setters, the shared worker pool, and the task boxes of a step.
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

// A host binds its arrays with the setters and reads the results straight out
// of them: one frame (collision detection, a step, then the render data) reads
// every input array the host handed over and writes every output array, in
// place. Gravity, damping and sleeping are off; dt = 0.25 keeps the linear
// results exact in binary.
TEST(ArraySetters, AFrameWorksInTheHostsOwnArrays)
{
    const int n = 4;
    QuorSolver* s = CreateSolver(n);
    HostParticles host(n);
    host.Bind(s);
    host.ActivateAll(s);
    SolverParameters p = Parameters(s);
    p.gravity[1] = 0.0f;
    p.sleepThreshold = -1.0f;
    SetSolverParameters(s, &p);
    for (int i = 0; i < n; ++i)
    {
        host.positions[i] = Vector4(static_cast<float>(i), 0, 0, 0);
        host.principalRadii[i] = Vector4(0.1f, 0.2f, 0.3f, 0.0f) * static_cast<float>(i + 1);
        for (int k = 0; k < 3; ++k)
            host.anisotropies[static_cast<size_t>(3 * i + k)] = Vector4::Constant(-5.0f);
        host.restPositions[i] = Vector4::Constant(7.0f);
        host.winds[i] = Vector4(1, 2, 3, 0);
    }
    // 0: pushed by its force through its inverse mass.
    host.invMasses[0] = 0.5f;
    host.forces[0] = Vector4(4, -8, 2, 0);
    // 1: fixed, so its force does nothing; a fluid, so it gets no principal axes.
    host.invMasses[1] = 0.0f;
    host.forces[1] = Vector4(4, 4, 4, 0);
    host.phases[1] = MakePhase(1, QuorPhaseFluid);
    // A fixed fluid particle has no density to solve: the fluid group is off.
    SetGroup(s, QuorConstraintDensity, 1, 3, false);
    // 2: turned about x by its torque through its inverse inertia.
    host.invRotationalMasses[2] = 1.0f;
    host.inverseInertia[2] = Vector4(2, 1, 1, 0);
    host.torques[2] = Vector4(0.5f, 0, 0, 0);
    // 3: moves and spins at the velocities it was given.
    host.velocities[3] = Vector4(1, 0, 0, 0);
    host.invRotationalMasses[3] = 1.0f;
    host.angularVelocities[3] = Vector4(0, 0, 2, 0);
    const int32_t triangle[] = {0, 2, 3};
    SetDeformableTriangles(s, triangle, 1, 0);
    const HostParticles before = host;

    const float dt = 0.25f;
    RunFrame(s, dt);
    ApplyPositionInterpolation(s, nullptr, nullptr, 0.0f, 0.0f); // no step time: a copy

    EXPECT_EQ(host.velocities[0], Vector4(0.5f, -1.0f, 0.25f, 0.0f));
    EXPECT_EQ(host.positions[0], Vector4(0.125f, -0.25f, 0.0625f, 0.0f));
    EXPECT_EQ(host.positions[1], before.positions[1]);
    EXPECT_EQ(host.velocities[1], Vector4::Zero());
    EXPECT_EQ(host.positions[3], Vector4(3.25f, 0, 0, 0));
    EXPECT_EQ(host.previousPositions, before.positions);
    // A turn at omega for dt is a rotation by 2 atan(omega dt / 2) (the
    // integrator's quaternion update), about x at omega = 2 * 0.5 * dt for
    // particle 2 and about z at omega = 2 for particle 3.
    const auto angle = [](const Quaternion& q, int axis)
    { return 2.0 * std::atan2(q.coeffs()[axis], q.w()); };
    EXPECT_NEAR(angle(host.orientations[2], 0), 2.0 * std::atan(0.25 * dt / 2.0), 1e-6);
    EXPECT_NEAR(angle(host.orientations[3], 2), 2.0 * std::atan(2.0 * dt / 2.0), 1e-6);
    EXPECT_GT(host.angularVelocities[2].x(), 0.2f);
    EXPECT_GT(host.angularVelocities[3].z(), 1.9f);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(host.previousOrientations[i].coeffs(), before.orientations[i].coeffs()) << i;

    // The render data of the new state.
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(host.renderablePositions[i], host.positions[i]) << i;
        EXPECT_EQ(host.renderableOrientations[i].coeffs(), host.orientations[i].coeffs()) << i;
    }
    const Eigen::Vector3f a = host.positions[0].head<3>(), b = host.positions[2].head<3>(),
                          c = host.positions[3].head<3>();
    const Eigen::Vector3f face = (b - a).cross(c - a).normalized();
    for (int i : {0, 2, 3})
        EXPECT_LT((host.normals[i].head<3>() - face).norm(), 1e-6f) << i;
    EXPECT_EQ(host.normals[1], Vector4::Zero()); // in no triangle
    for (int i = 0; i < n; ++i)
    {
        const Eigen::Matrix3f R = host.renderableOrientations[i].toRotationMatrix();
        for (int k = 0; k < 3; ++k)
        {
            const Vector4& axis = host.anisotropies[static_cast<size_t>(3 * i + k)];
            if (i == 1)
            {
                EXPECT_EQ(axis, Vector4::Constant(-5.0f)) << "fluid particle, axis " << k;
                continue;
            }
            EXPECT_LT((axis.head<3>() - R.col(k)).norm(), 1e-6f) << i << " axis " << k;
            EXPECT_EQ(axis.w(), host.principalRadii[i][k]) << i << " axis " << k;
        }
    }
    // Nothing in a frame reads or writes the rest state, winds without
    // aerodynamic constraints, or leaves anything in the accumulators.
    EXPECT_EQ(host.restPositions, before.restPositions);
    EXPECT_EQ(host.winds, before.winds);
    EXPECT_EQ(host.positionDeltas, before.positionDeltas);
    EXPECT_EQ(host.positionCounts, before.positionCounts);

    // The host's forces, torques and winds are the ones reset...
    ResetForces(s);
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(host.forces[i], Vector4::Zero()) << i;
        EXPECT_EQ(host.torques[i], Vector4::Zero()) << i;
        EXPECT_EQ(host.winds[i], Vector4::Zero()) << i;
    }
    // ... and once unbound with null, they are the host's own again.
    SetParticleExternalForces(s, nullptr);
    SetParticleExternalTorques(s, nullptr);
    SetParticleWinds(s, nullptr);
    host.forces[0] = host.torques[0] = host.winds[0] = Vector4(1, 1, 1, 0);
    ResetForces(s);
    EXPECT_EQ(host.forces[0], Vector4(1, 1, 1, 0));
    EXPECT_EQ(host.torques[0], Vector4(1, 1, 1, 0));
    EXPECT_EQ(host.winds[0], Vector4(1, 1, 1, 0));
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
