// A batch takes part in one solver at a time. AddBatch to a second solver is
// refused while the first holds the batch, RemoveBatch acts on the solver it
// names only, and the batch is free again once its solver has dropped it (at
// the collision detection after RemoveBatch) or has been destroyed.
#include "constraints/RawDistanceConstraintBatch.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

using namespace QuorCoreTest;

namespace
{
constexpr float kDt = 0.01f;

// Two particles two units apart and a rigid distance constraint of rest length
// one between them. Without gravity a solver that projects the constraint pulls
// them to one unit apart; a solver without it leaves them where they are. Full
// damping (and no sleeping) ends every step at rest, so each frame starts from
// where the last one left the particles.
struct Pair
{
    Pair() : host(2, ParticleSetup::Rope())
    {
        host.positions[0] = Vector4(0, 0, 0, 0);
        host.positions[1] = Vector4(2, 0, 0, 0);
        SolverParameters p = Parameters(host.solver);
        p.damping = 1.0f;
        p.sleepThreshold = -1.0f;
        SetSolverParameters(host.solver, &p);
    }
    float Separation() const { return (host.positions[1] - host.positions[0]).norm(); }
    int Projected()
    {
        return static_cast<int>(host.Group<Quor::DistanceConstraintData>(Quor::Distance).batches.size());
    }
    int Pending()
    {
        return static_cast<int>(host.Group<Quor::DistanceConstraintData>(Quor::Distance).pending.size());
    }
    void Frame() { RunFrame(host.solver, kDt); }

    HostSolver host;
};

class BatchOwnership : public ::testing::Test
{
protected:
    BatchOwnership() : batch(CreateBatch(QuorConstraintDistance))
    {
        SetDistanceConstraints(batch, indices, restLengths, stiffnesses, 1);
        SetActiveConstraints(batch, 1);
    }
    ~BatchOwnership() override { DestroyBatch(batch); }

    const int32_t indices[2] = {0, 1};
    const float restLengths[1] = {1.0f};
    const float stiffnesses[2] = {0.0f, 0.0f};
    QuorHandle* batch;
};
} // namespace

TEST_F(BatchOwnership, RemoveBatchOnAnotherSolverLeavesTheHolderProjectingIt)
{
    auto a = std::make_unique<Pair>();
    auto b = std::make_unique<Pair>();
    AddBatch(a->host.solver, batch);
    a->Frame();
    ASSERT_NEAR(a->Separation(), 1.0f, 1e-5f);

    RemoveBatch(b->host.solver, batch);
    a->host.positions[1] = Vector4(3, 0, 0, 0);
    a->Frame();
    b->Frame();
    EXPECT_EQ(a->Projected(), 1);
    EXPECT_NEAR(a->Separation(), 1.0f, 1e-5f);
    EXPECT_EQ(b->Projected(), 0);
    EXPECT_EQ(b->Separation(), 2.0f);
}

TEST_F(BatchOwnership, RemoveBatchOnAnotherSolverLeavesAPendingBatchPending)
{
    Pair a, b;
    AddBatch(a.host.solver, batch);
    RemoveBatch(b.host.solver, batch);
    a.Frame();
    EXPECT_EQ(a.Projected(), 1);
    EXPECT_NEAR(a.Separation(), 1.0f, 1e-5f);
}

// The second AddBatch does nothing, whether the first solver has taken the
// batch in yet or not; the second solver never projects it.
TEST_F(BatchOwnership, AddBatchToASecondSolverIsRefused)
{
    for (bool takenIn : {false, true})
    {
        SCOPED_TRACE(takenIn ? "taken in" : "pending");
        Pair a, b;
        AddBatch(a.host.solver, batch);
        if (takenIn)
            a.Frame();
        AddBatch(b.host.solver, batch);
        EXPECT_EQ(b.Pending(), 0);
        b.Frame();
        a.Frame();
        EXPECT_EQ(b.Projected(), 0);
        EXPECT_EQ(b.Separation(), 2.0f);
        EXPECT_EQ(a.Projected(), 1);
        EXPECT_NEAR(a.Separation(), 1.0f, 1e-5f);
        RemoveBatch(a.host.solver, batch);
        a.Frame(); // releases the batch for the next round
    }
}

// The refused solver and the holder step at the same time on two host threads:
// the batch's per-pass state is touched by the holder's projection only (the
// address and thread sanitizer builds check that nothing is shared).
TEST_F(BatchOwnership, SolversSteppingOnTwoThreadsShareNothingThroughARefusedBatch)
{
    Pair a, b;
    AddBatch(a.host.solver, batch);
    AddBatch(b.host.solver, batch);
    constexpr int frames = 40;
    std::thread other(
        [&b]
        {
            for (int i = 0; i < frames; ++i)
                b.Frame();
        });
    for (int i = 0; i < frames; ++i)
        a.Frame();
    other.join();
    EXPECT_NEAR(a.Separation(), 1.0f, 1e-5f);
    EXPECT_EQ(b.Separation(), 2.0f);
    EXPECT_EQ(b.Projected(), 0);
}

// Removal takes effect at the holder's next collision detection, and only then
// may another solver take the batch.
TEST_F(BatchOwnership, RemovedBatchIsFreeForAnotherSolverAfterTheNextCollisionDetection)
{
    Pair a, b;
    AddBatch(a.host.solver, batch);
    a.Frame();
    RemoveBatch(a.host.solver, batch);
    AddBatch(b.host.solver, batch); // still held by a: refused
    EXPECT_EQ(b.Pending(), 0);
    a.Frame();
    EXPECT_EQ(a.Projected(), 0);
    AddBatch(b.host.solver, batch);
    b.Frame();
    EXPECT_EQ(b.Projected(), 1);
    EXPECT_NEAR(b.Separation(), 1.0f, 1e-5f);
    // And a, no longer the holder, cannot take it back while b holds it.
    AddBatch(a.host.solver, batch);
    EXPECT_EQ(a.Pending(), 0);
}

TEST_F(BatchOwnership, DestroyingTheHolderFreesTheBatch)
{
    for (bool takenIn : {false, true})
    {
        SCOPED_TRACE(takenIn ? "taken in" : "pending");
        auto a = std::make_unique<Pair>();
        AddBatch(a->host.solver, batch);
        if (takenIn)
            a->Frame();
        a.reset();
        Pair b;
        AddBatch(b.host.solver, batch);
        b.Frame();
        EXPECT_EQ(b.Projected(), 1);
        EXPECT_NEAR(b.Separation(), 1.0f, 1e-5f);
        RemoveBatch(b.host.solver, batch);
        b.Frame();
    }
}
