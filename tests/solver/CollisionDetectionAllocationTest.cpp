// What a warmed-up collision detection allocates: nothing. Its task and its
// lists are kept from one detection to the next, so a scene whose particles
// stay in their cells and find the same pairs every time (a resting lattice, a
// settled heap on the ground, a cloth draped over a sphere) runs its frames,
// detection and step, without touching the heap, with one thread or many.
#include "collision/CollisionConstraintGroup.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "support/ClothScene.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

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

struct Counts
{
    long allocations = 0;
    size_t contacts = 0;
    size_t interactions = 0;
    bool listsKept = false;
};

// A side^3 lattice at spacing 0.1 of spheres of radius 0.05 that touch their
// neighbours, the lower half of it fluid (smoothing radius 0.15).
Counts DetectRestingLattice(int side)
{
    const int n = side * side * side;
    QuorSolver* solver = CreateSolver(n);
    HostParticles host(n);
    std::vector<float> smoothing(static_cast<size_t>(n), 0.15f);
    for (int i = 0; i < n; ++i)
    {
        const int x = i % side, y = (i / side) % side, z = i / (side * side);
        const size_t p = static_cast<size_t>(i);
        host.positions[p] = Vector4(0.1f * x, 0.1f * y, 0.1f * z, 0.0f);
        host.principalRadii[p] = Vector4(0.05f, 0.05f, 0.05f, 0.0f);
        host.phases[p] = MakePhase(1, QuorPhaseSelfCollide | (y < side / 2 ? QuorPhaseFluid : 0));
    }
    host.Bind(solver);
    host.ActivateAll(solver);
    Quor::Solver& s = *Internal(solver);
    s.GetDensityGroup().smoothingRadii = smoothing.data();
    const auto& contacts = static_cast<Quor::ParticleCollisionConstraintGroup&>(
                               *s.GetConstraintGroup(QuorConstraintParticleCollision))
                               .contacts;
    const auto& interactions = s.GetDensityGroup().interactions;

    constexpr int warmUp = 5, counted = 20;
    for (int k = 0; k < warmUp; ++k)
        Finish(CollisionDetection(solver, 0.01f));
    const void* contactStore = contacts.data();
    const void* interactionStore = interactions.data();
    StartCountingAllocations();
    for (int k = 0; k < counted; ++k)
        Finish(CollisionDetection(solver, 0.01f));
    Counts out;
    out.allocations = StopCountingAllocations() / counted;
    out.contacts = contacts.size();
    out.interactions = interactions.size();
    // The contact and interaction lists use the aligned allocator, which the
    // counter does not see: they must simply not have moved.
    out.listsKept = contacts.data() == contactStore && interactions.data() == interactionStore;
    DestroySolver(solver);
    return out;
}

TEST(CollisionDetectionAllocations, AWarmedUpDetectionAllocatesNothingWhateverTheSceneSize)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        // 1000 particles make a team of one, 8000 a team of every thread.
        const Counts small = DetectRestingLattice(10);
        const Counts large = DetectRestingLattice(20);
        EXPECT_GT(large.contacts, 10000u);
        EXPECT_GT(large.interactions, 10000u);
        EXPECT_TRUE(small.listsKept);
        EXPECT_TRUE(large.listsKept);
        EXPECT_EQ(small.allocations, 0);
        EXPECT_EQ(large.allocations, 0);
    }
}

// The colliders below are in group 7, the particles in other groups.
constexpr int32_t kColliderPhase = 7;

// Allocations per frame of `frames` frames (collision detection and step)
// after `settle` frames.
long AllocationsPerFrame(QuorSolver* solver, float dt, int settle, int frames)
{
    for (int f = 0; f < settle; ++f)
        RunFrame(solver, dt);
    StartCountingAllocations();
    for (int f = 0; f < frames; ++f)
        RunFrame(solver, dt);
    return StopCountingAllocations() / frames;
}

// A settled heap: self-colliding grains of radius 0.05, touching, in a block
// of 32 x 4 x 32 on a ground box and held by four walls, with particle and
// collider contacts solved in the step. The lattice sits off the grid's 0.125
// cell boundaries, so grains that settle by a fraction of a millimetre keep
// their cells.
TEST(CollisionDetectionAllocations, AGranularHeapRunsItsFramesWithoutAllocating)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        constexpr int side = 32, layers = 4, n = side * side * layers;
        QuorSolver* solver = CreateSolver(n);
        HostParticles host(n);
        for (int i = 0; i < n; ++i)
        {
            const int x = i % side, z = (i / side) % side, y = i / (side * side);
            const size_t p = static_cast<size_t>(i);
            host.positions[p] = Vector4(0.0125f + 0.1f * x, 0.05f + 0.1f * y, 0.0125f + 0.1f * z, 0.0f);
            host.principalRadii[p] = Vector4(0.05f, 0.05f, 0.05f, 0.0f);
            host.phases[p] = MakePhase(1, QuorPhaseSelfCollide);
        }
        host.Bind(solver);
        host.ActivateAll(solver);
        SolverParameters parameters = Parameters(solver);
        parameters.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &parameters);
        SetGroup(solver, QuorConstraintParticleCollision, 0, 2, true);
        SetGroup(solver, QuorConstraintCollision, 1, 2, true);
        StaticColliders box;
        const float mid = 1.6f, low = -0.0375f - 0.5f, high = 3.1625f + 0.5f;
        box.Add(QuorShapeBox, Vector4(mid, -0.5f, mid, 0.0f), Vector4(6.0f, 1.0f, 6.0f, 0.0f),
                kColliderPhase);
        box.Add(QuorShapeBox, Vector4(low, 1.0f, mid, 0.0f), Vector4(1.0f, 2.0f, 6.0f, 0.0f), kColliderPhase);
        box.Add(QuorShapeBox, Vector4(high, 1.0f, mid, 0.0f), Vector4(1.0f, 2.0f, 6.0f, 0.0f),
                kColliderPhase);
        box.Add(QuorShapeBox, Vector4(mid, 1.0f, low, 0.0f), Vector4(6.0f, 2.0f, 1.0f, 0.0f), kColliderPhase);
        box.Add(QuorShapeBox, Vector4(mid, 1.0f, high, 0.0f), Vector4(6.0f, 2.0f, 1.0f, 0.0f),
                kColliderPhase);

        // The mean height of the grains.
        const auto height = [&host]
        {
            double y = 0.0;
            for (const Vector4& p : host.positions)
                y += p.y();
            return static_cast<float>(y / static_cast<double>(host.positions.size()));
        };
        for (int f = 0; f < 60; ++f)
            RunFrame(solver, 1.0f / 60.0f);
        const float settled = height();
        EXPECT_EQ(AllocationsPerFrame(solver, 1.0f / 60.0f, 0, 20), 0);
        // The frames did the work that is counted: grains touch their
        // neighbours, the bottom layer the ground, and the heap has settled
        // and stands: its mean height between that of four layers each
        // resting in the hollows of the one below (0.0707 apart) and that of
        // the lattice (0.1 apart), and no longer sinking.
        EXPECT_GT(GetConstraintCount(solver, QuorConstraintParticleCollision), 2 * n);
        EXPECT_GE(GetConstraintCount(solver, QuorConstraintCollision), side * side);
        EXPECT_GT(height(), 0.05f + 1.5f * 0.0707f - 0.01f);
        EXPECT_LT(height(), 0.05f + 1.5f * 0.1f + 0.01f);
        EXPECT_NEAR(height(), settled, 0.002f);
        DestroySolver(solver);
    }
}

// A cloth hanging against a sphere that stands in its plane: the particles
// pressed against the sphere get collider contacts every frame.
TEST(CollisionDetectionAllocations, AClothDrapedOverASphereRunsItsFramesWithoutAllocating)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        ClothScene cloth(64);
        StaticColliders sphere;
        sphere.Add(QuorShapeSphere, Vector4(0.5f, 0.45f, 0.3f, 0.0f), Vector4(0.35f, 0.0f, 0.0f, 0.0f),
                   kColliderPhase);
        EXPECT_EQ(AllocationsPerFrame(cloth.solver, 1.0f / 240.0f, 400, 40), 0);
        EXPECT_GT(GetConstraintCount(cloth.solver, QuorConstraintCollision), 100);
        // The sphere holds the cloth out of its plane: its centre has moved
        // towards -z, away from the sphere.
        EXPECT_LT(cloth.Positions()[static_cast<size_t>(32 * 64 + 32)].z(), -0.01f);
    }
}
} // namespace
