// No C++ exception crosses the C interface. A creation function that fails
// returns NULL and leaks nothing (the address sanitizer build checks for
// leaks at exit); any other function does nothing and returns what a null
// handle gives. Failures are made two ways: objects whose operations throw,
// and an allocation that fails on purpose at each point a call allocates.
#include "constraints/RawDistanceConstraintBatch.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace QuorCoreTest;

// ---------------------------------------------------------------------------
// Allocation failure on demand. Only the arming thread's allocations count, so
// the worker pool and the test framework never see a failure.

namespace
{
thread_local long t_allocationsBeforeFailure = -1; // -1: disarmed
thread_local bool t_failed = false;
} // namespace

void* operator new(std::size_t size)
{
    if (t_allocationsBeforeFailure == 0)
    {
        t_allocationsBeforeFailure = -1;
        t_failed = true;
        throw std::bad_alloc();
    }
    if (t_allocationsBeforeFailure > 0)
        --t_allocationsBeforeFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The no-throw form too (the standard library's temporary buffers use it), so
// that every block the replaced delete below frees came from malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size ? size : 1);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

// Kept out of line: inlined into a delete expression, the free() call would
// look to the compiler like a mismatch with the operator new above.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
// Runs `call` with its k-th allocation failing, for k = 0, 1, ... until a run
// allocates fewer than k + 1 times. `failed` checks each failed run and must
// leave things as `call` expects them for the next one; returns the number of
// allocation points found.
int FailEachAllocation(const std::function<void()>& call, const std::function<void(int)>& failed)
{
    for (int k = 0;; ++k)
    {
        t_failed = false;
        t_allocationsBeforeFailure = k;
        EXPECT_NO_THROW(call()) << "allocation " << k;
        t_allocationsBeforeFailure = -1;
        if (!t_failed)
            return k;
        failed(k);
    }
}

// The list of distance batches a solver holds or has pending.
Quor::BatchedConstraintGroup<Quor::DistanceConstraintData>& Distances(QuorSolver* s)
{
    return GroupOf<Quor::DistanceConstraintData>(*Internal(s), Quor::Distance);
}

class AllocationFailure : public ::testing::Test
{
protected:
    // The pool and the collider broadphase exist before any call is made to
    // fail, so that a failure never hits their creation.
    AllocationFailure() : host(4) {}
    HostSolver host;
};
} // namespace

TEST_F(AllocationFailure, CreationFunctionsReturnNullAtEveryFailure)
{
    QuorSolver* solver = nullptr;
    const int solverPoints = FailEachAllocation([&] { solver = CreateSolver(16); },
                                                [&](int k) { EXPECT_EQ(solver, nullptr) << k; });
    EXPECT_GT(solverPoints, 0);
    ASSERT_NE(solver, nullptr);
    DestroySolver(solver);

    for (int type : {QuorConstraintTether, QuorConstraintDistance, QuorConstraintVolume, QuorConstraintPin,
                     QuorConstraintAerodynamic, QuorConstraintStitch})
    {
        QuorHandle* batch = nullptr;
        const int points = FailEachAllocation([&] { batch = CreateBatch(type); },
                                              [&](int k) { EXPECT_EQ(batch, nullptr) << type << ", " << k; });
        EXPECT_GE(points, 2) << "the batch and its box";
        EXPECT_NE(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch), nullptr);
        DestroyBatch(batch);
    }
}

// A failed AddBatch leaves the batch neither pending nor held, so the same or
// another solver can still take it.
TEST_F(AllocationFailure, AddBatchThatFailsLeavesTheBatchFree)
{
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    const int points = FailEachAllocation(
        [&] { AddBatch(host.solver, batch); },
        [&](int k)
        {
            EXPECT_TRUE(Distances(host.solver).pending.empty()) << k;
            EXPECT_EQ(Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(batch)->holder.load(), nullptr) << k;
        });
    EXPECT_GT(points, 0);
    EXPECT_EQ(Distances(host.solver).pending.size(), 1u);
    DestroyBatch(batch);
}

TEST_F(AllocationFailure, SolverFunctionsThatFailChangeNothing)
{
    QuorSolver* s = CreateSolver(4);
    const int32_t active[3] = {2, 0, 1};
    int32_t stored = -1;
    EXPECT_GT(FailEachAllocation([&] { stored = SetActiveParticles(s, active, 3); },
                                 [&](int k)
                                 {
                                     EXPECT_EQ(stored, 0) << k;
                                     EXPECT_TRUE(Internal(s)->activeParticles.empty());
                                 }),
              0);
    EXPECT_EQ(stored, 3);

    const int32_t triangles[6] = {0, 1, 2, 1, 2, 3};
    EXPECT_GT(FailEachAllocation([&] { SetDeformableTriangles(s, triangles, 2, 0); },
                                 [&](int k) { EXPECT_EQ(GetDeformableTriangleCount(s), 0) << k; }),
              0);
    EXPECT_EQ(GetDeformableTriangleCount(s), 2);

    // Growing the capacity: a failure leaves the capacity and every list that
    // has to match it as they were.
    EXPECT_GT(FailEachAllocation([&] { SetCapacity(s, 64); },
                                 [&](int k)
                                 {
                                     EXPECT_EQ(Internal(s)->capacity, 4) << k;
                                     EXPECT_EQ(Internal(s)->collisionMaterials.size(), 4u);
                                     EXPECT_EQ(Internal(s)->worldInverseInertiaTensors.size(), 4u);
                                 }),
              0);
    EXPECT_EQ(Internal(s)->capacity, 64);
    EXPECT_EQ(Internal(s)->worldInverseInertiaTensors.size(), 64u);
    DestroySolver(s);
}

// The first thing a step or a collision detection allocates is its first task,
// before anything runs: failing there gives NULL with nothing in flight and the
// particles untouched, and the next call works.
TEST_F(AllocationFailure, StepAndCollisionDetectionThatCannotStartReturnNull)
{
    host.positions[1] = Vector4(1, 2, 3, 0);
    host.velocities[1] = Vector4(1, 0, 0, 0);
    using Start = QuorHandle* (*)(QuorSolver*, float);
    for (Start start : {static_cast<Start>(&CollisionDetection), static_cast<Start>(&Step)})
    {
        t_failed = false;
        t_allocationsBeforeFailure = 0;
        QuorHandle* box = reinterpret_cast<QuorHandle*>(1);
        EXPECT_NO_THROW(box = start(host.solver, 0.01f));
        t_allocationsBeforeFailure = -1;
        ASSERT_TRUE(t_failed) << "the call allocates";
        EXPECT_EQ(box, nullptr);
        EXPECT_EQ(Internal(host.solver)->taskManager->InFlightTasks(), 0);
        EXPECT_EQ(host.positions[1], Vector4(1, 2, 3, 0));
        EXPECT_EQ(host.velocities[1], Vector4(1, 0, 0, 0));
    }
    RunFrame(host.solver, 0.5f);
    EXPECT_EQ(host.positions[1], Vector4(1.5f, 2, 3, 0));
}

// ---------------------------------------------------------------------------
// Objects whose operations throw: whatever a library object raises stays
// inside the call.

namespace
{
struct ThrowingData : Quor::ConstraintData
{
    int32_t GetConstraintForces(float*, int32_t, int32_t) const override
    {
        throw std::runtime_error("forces");
    }
};

class ThrowingBatch : public Quor::ConstraintBatch<ThrowingData>
{
public:
    int GetSize() const override { throw std::runtime_error("size"); }
    Quor::ConstraintType GetConstraintType() const override { throw std::logic_error("type"); }
};
} // namespace

TEST(ThrowingObjects, BatchFunctionsReturnTheNullHandleValue)
{
    HostSolver host(4);
    QuorHandle* box = Box(std::make_shared<ThrowingBatch>());
    float forces[2] = {-1.0f, -1.0f};
    EXPECT_NO_THROW(EXPECT_EQ(GetBatchConstraintCount(box), 0));
    EXPECT_NO_THROW(EXPECT_EQ(GetBatchConstraintForces(box, forces, 2, 0), 0));
    EXPECT_NO_THROW(AddBatch(host.solver, box));
    EXPECT_NO_THROW(RemoveBatch(host.solver, box));
    EXPECT_EQ(forces[0], -1.0f);
    EXPECT_TRUE(Distances(host.solver).pending.empty());
    // The solver is unharmed.
    RunFrame(host.solver, 0.01f);
    DestroyBatch(box);
}
