// What the fluid's warmed-up velocity corrections, rendering smoothing and
// diffuse-particle interpolation allocate: their tasks, and nothing that grows
// with the number of particles.
#include "particles/FluidBlockSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

void StartCountingAllocations();
long StopCountingAllocations();

namespace
{
using namespace QuorCoreTest;

struct PassAllocations
{
    long corrections = 0;
    long smoothing = 0;
    long diffuse = 0;
};

PassAllocations CountFluidPasses(int side)
{
    FluidBlock block(side, side, side, 0.1f);
    std::fill(block.viscosities.begin(), block.viscosities.end(), 0.05f);
    std::fill(block.confinement.begin(), block.confinement.end(), 0.2f);
    std::fill(block.drag.begin(), block.drag.end(), 1.0f);
    std::fill(block.pressure.begin(), block.pressure.end(), 0.1f);
    block.SearchAndSolve();
    Quor::Solver& solver = block.Internal();
    // The same number of diffuse particles in both scenes, enough for a
    // parallel loop.
    AlignedVector<Vector4> diffuse(256), out(256);
    std::vector<int> counts(256);
    for (size_t i = 0; i < diffuse.size(); ++i)
        diffuse[i] = block.Position(static_cast<int>(i) % block.count) + Vector4(0.03f, 0.02f, 0.01f, 0.0f);

    // The fewest allocations of any one call: a list that grew with the
    // scene would allocate in every call, while a one-off growth of a shared
    // structure (the task queue's ring, when a call happens to have more tasks
    // queued at once than any before) shows in one call only.
    constexpr int warmUp = 3, counted = 10;
    auto count = [&](auto&& pass)
    {
        for (int k = 0; k < warmUp; ++k)
            pass();
        long fewest = -1;
        for (int k = 0; k < counted; ++k)
        {
            StartCountingAllocations();
            pass();
            const long n = StopCountingAllocations();
            fewest = fewest < 0 ? n : std::min(fewest, n);
        }
        return fewest;
    };
    PassAllocations a;
    a.corrections = count([&] { block.Correct(); });
    a.smoothing = count([&] { block.Group().LaplacianSmoothing(); });
    a.diffuse = count(
        [&]
        {
            solver.InterpolateDiffuseParticles(block.particles.velocities.data(), diffuse.data(), out.data(),
                                               counts.data(), static_cast<int>(diffuse.size()));
        });
    return a;
}

TEST(FluidPassAllocations, WarmedUpPassesAllocateTheSameWhateverTheFluidSize)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        const PassAllocations small = CountFluidPasses(8);
        const PassAllocations large = CountFluidPasses(16);
        // Alone, the calling thread runs every task in Complete, after the
        // whole chain is linked: the count is exact. With workers a task may
        // already be done when the next is chained after it, which then skips
        // its entry in the continuation list, so counts vary by a few.
        if (workers == 0)
        {
            EXPECT_EQ(small.corrections, large.corrections);
            EXPECT_EQ(small.smoothing, large.smoothing);
            EXPECT_EQ(small.diffuse, large.diffuse);
        }
        // A task per colour group and pass, a few dozen in all.
        EXPECT_LT(large.corrections, 64);
        EXPECT_LT(large.smoothing, 64);
        EXPECT_LT(large.diffuse, 8);
    }
}
} // namespace
