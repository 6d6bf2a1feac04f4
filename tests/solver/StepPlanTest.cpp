// The step as a plan run by a team of threads: what it must keep (the same
// bits as the plain one-constraint-at-a-time evaluation on one thread, whatever
// the team), what it must not do (allocate once warmed up), and that it follows
// every change a host makes between steps.
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/RawBendConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "support/ClothScene.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Allocations of the whole process (every thread), counted between the two
// calls; the replacement allocator lives in its own file.
void StartCountingAllocations();
long StopCountingAllocations();

namespace
{
using namespace QuorCoreTest;

constexpr float kDt = 1.0f / 240.0f;

// The packet kernels of every kind in the scene on or off. Off, every packet
// and constraint goes through the plain accumulate-then-apply hooks.
void UsePacketPaths(ClothScene& scene, bool on)
{
    Quor::RawDistanceConstraintBatch::SetPacketPathEnabled(on);
    Quor::CookedTetherConstraintBatch::SetPacketPathEnabled(on);
    for (int k = 0; k < scene.BatchCount(); ++k)
        if (auto* bend = dynamic_cast<Quor::RawBendConstraintBatch*>(
                Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(scene.Batch(k))))
            bend->usePacketPath = on;
}

AlignedVector<Vector4> Simulate(int n, bool jacobi, int workers, bool packets, int steps)
{
    ScopedWorkerCount pool(workers);
    EXPECT_EQ(pool.Workers(), workers);
    ClothScene scene(n, ClothOptions{jacobi});
    UsePacketPaths(scene, packets);
    scene.Run(steps);
    UsePacketPaths(scene, true);
    return scene.Positions();
}

bool SameBits(const AlignedVector<Vector4>& a, const AlignedVector<Vector4>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Vector4)) == 0;
}

// The four-wide kernels, the corrections applied in place and any split of the
// work between threads give exactly what one thread gets by evaluating one
// constraint at a time through the accumulators.
TEST(StepPlan, TeamAndPacketKernelsGiveTheBitsOfThePlainSingleThreadedStep)
{
    for (bool jacobi : {false, true})
    {
        SCOPED_TRACE(jacobi ? "jacobi distance" : "sequential");
        const int n = 48;
        const AlignedVector<Vector4> plain = Simulate(n, jacobi, 0, false, 60);
        // The cloth has moved and is still finite: the comparison is not of two idle scenes.
        EXPECT_LT(plain[static_cast<size_t>(n * n - 1)].y(), -0.01f);
        for (const Vector4& p : plain)
            ASSERT_TRUE(p.allFinite());
        for (int workers : {0, 1, 3, 7})
        {
            SCOPED_TRACE(workers);
            EXPECT_TRUE(SameBits(Simulate(n, jacobi, workers, true, 60), plain));
        }
    }
}

TEST(StepPlan, AWarmedUpStepAllocatesNothing)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        ClothScene scene(40);
        // The cloth's particles are all of one group and there is no
        // collider: with the contact groups off, collision detection has no
        // work and the frame is the step alone. (Frames with collision
        // detection are counted in the collision detection tests.)
        for (int type : {QuorConstraintCollision, QuorConstraintParticleCollision, QuorConstraintDensity})
        {
            ConstraintGroupParameters p = GroupParameters(scene.solver, type);
            p.enabled = 0;
            SetConstraintGroupParameters(scene.solver, type, &p);
        }
        scene.Run(10);
        StartCountingAllocations();
        scene.Run(50);
        EXPECT_EQ(StopCountingAllocations(), 0);
    }
}

TEST(StepPlan, AnEmptySolverStepsWithoutAllocating)
{
    QuorSolver* solver = CreateSolver(0);
    for (int s = 0; s < 5; ++s)
        RunFrame(solver, kDt);
    StartCountingAllocations();
    for (int s = 0; s < 50; ++s)
        RunFrame(solver, kDt);
    EXPECT_EQ(StopCountingAllocations(), 0);
    DestroySolver(solver);
}

// The plan is kept between steps only while nothing it depends on changed:
// a batch disabled or shrunk between two steps must stop being projected at
// the next step, exactly as in a scene built that way from the start.
TEST(StepPlan, ChangesBetweenStepsTakeEffectAtTheNextStep)
{
    ScopedWorkerCount pool(3);
    struct Change
    {
        const char* name;
        void (*apply)(ClothScene&);
    };
    const Change changes[] = {
        {"disable a vertical distance batch", [](ClothScene& s) { EnableBatch(s.Batch(1), false); }},
        {"shrink the other one", [](ClothScene& s) { SetActiveConstraints(s.Batch(3), 5); }},
        {"distance group to one iteration",
         [](ClothScene& s) { SetGroup(s.solver, QuorConstraintDistance, 0, 1, true); }},
        {"bend group off", [](ClothScene& s) { SetGroup(s.solver, QuorConstraintBend, 0, 4, false); }},
    };
    for (const Change& change : changes)
    {
        SCOPED_TRACE(change.name);
        // Changed after 20 steps of a scene that has run...
        ClothScene late(24);
        late.Run(20);
        const AlignedVector<Vector4> before = late.Positions();
        change.apply(late);
        late.Run(20);
        // ...against a scene that starts from the same state with the change made.
        ClothScene reference(24);
        reference.Run(20);
        ASSERT_TRUE(SameBits(reference.Positions(), before));
        change.apply(reference);
        reference.Run(20);
        EXPECT_TRUE(SameBits(late.Positions(), reference.Positions()));
        // And the change did change something.
        ClothScene unchanged(24);
        unchanged.Run(40);
        EXPECT_FALSE(SameBits(late.Positions(), unchanged.Positions()));
    }
}

// A host that steps again before completing the previous step must not have
// the two run over each other (the thread sanitizer build checks the arrays).
TEST(StepPlan, AStepBeforeThePreviousCompletedWaitsForIt)
{
    ScopedWorkerCount pool(3);
    ClothScene hurried(32);
    ClothScene patient(32);
    for (int s = 0; s < 10; ++s)
    {
        QuorHandle* first = Step(hurried.solver, kDt);
        QuorHandle* second = Step(hurried.solver, kDt);
        Complete(second);
        Complete(first);
        DestroyBatch(first);
        DestroyBatch(second);
        Finish(Step(patient.solver, kDt));
        Finish(Step(patient.solver, kDt));
    }
    EXPECT_TRUE(SameBits(hurried.Positions(), patient.Positions()));
}
} // namespace

namespace
{
// Two distance constraints in one batch that share particle 1: allowed inside
// one packet of four, a host error across packets, which a checked build
// reports with the batch and the particle when the batch is first projected.
QuorSolver* SolverWithSharedParticle(int secondConstraint, QuorHandle*& batch, HostParticles& host)
{
    QuorSolver* solver = CreateSolver(host.count);
    host.Bind(solver);
    host.ActivateAll(solver);
    std::vector<int32_t> indices;
    for (int c = 0; c < 8; ++c)
        indices.insert(indices.end(), {2 + 2 * c, 3 + 2 * c});
    indices[static_cast<size_t>(2 * secondConstraint)] = 1;
    indices[0] = 0;
    indices[1] = 1;
    static const std::vector<float> rest(8, 1.0f), stiffness(16, 0.0f);
    batch = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(batch, indices.data(), rest.data(), stiffness.data(), 8);
    SetActiveConstraints(batch, 8);
    AddBatch(solver, batch);
    RunFrame(solver, kDt);
    return solver;
}

TEST(StepPlan, ParticlesSharedInsideOnePacketAreAllowed)
{
    HostParticles host(20, ParticleSetup::Rope());
    QuorHandle* batch = nullptr;
    QuorSolver* solver = SolverWithSharedParticle(3, batch, host);
    for (const Vector4& p : host.positions)
        EXPECT_TRUE(p.allFinite());
    DestroyBatch(batch);
    DestroySolver(solver);
}

#if QUOR_ASSERTS_ENABLED
TEST(StepPlanDeathTest, ParticlesSharedAcrossPacketsAreReportedWithTheBatchAndTheParticle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HostParticles host(20, ParticleSetup::Rope());
            QuorHandle* batch = nullptr;
            SolverWithSharedParticle(5, batch, host);
        },
        "share a particle outside a packet of four: batch 0 of the Distance group .*particle 1, constraints "
        "0 "
        "and 5");
}
#endif
} // namespace
