// What a warmed-up collision detection allocates: its tasks, and nothing that
// grows with the scene. A resting lattice keeps every particle in its cell and
// finds the same contacts and fluid pairs every time, so anything more per
// detection in the larger scene would be a list regrown or rebuilt.
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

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

TEST(CollisionDetectionAllocations, AWarmedUpDetectionAllocatesTheSameWhateverTheSceneSize)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        const Counts small = DetectRestingLattice(10);
        const Counts large = DetectRestingLattice(20);
        EXPECT_GT(large.contacts, 10000u);
        EXPECT_GT(large.interactions, 10000u);
        EXPECT_TRUE(small.listsKept);
        EXPECT_TRUE(large.listsKept);
        // Only the graph's tasks: a few dozen allocations, the same number
        // for 1000 particles and for 8000.
        EXPECT_EQ(small.allocations, large.allocations);
        EXPECT_LT(large.allocations, 64);
    }
}
} // namespace
