// What a warmed-up step with fluid allocates: nothing. The density solve runs
// as phases of the step's team rather than as a task graph of its own, and its
// lists keep their storage once grown. Collision detection, which builds its
// task graph every time, is outside the count (its own test bounds it).
#include "particles/DensityConstraintGroup.h"
#include "support/FluidBox.h"

#include <gtest/gtest.h>

// Allocations of the whole process (every thread), counted between the two
// calls; the replacement allocator lives in its own file.
void StartCountingAllocations();
long StopCountingAllocations();

namespace
{
using namespace QuorCoreTest;

TEST(FluidStepAllocations, AWarmedUpStepWithFluidAllocatesNothing)
{
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        ScopedWorkerCount pool(workers);
        FluidBoxOptions o;
        o.box = Vector4(0.8f, 1.0f, 0.8f, 0.0f);
        FluidBlock water;
        water.nx = 8;
        water.ny = 6;
        water.nz = 8;
        FluidBox scene(o, {water});
        const float dt = 1.0f / 120.0f;
        // Long enough for the water to settle on the floor: while it still
        // sinks, new floor contacts grow the collision group's lists.
        scene.Run(300, dt);
        long allocations = 0;
        for (int s = 0; s < 30; ++s)
        {
            Finish(CollisionDetection(scene.solver, dt));
            StartCountingAllocations();
            Finish(Step(scene.solver, dt));
            allocations += StopCountingAllocations();
        }
        EXPECT_EQ(allocations, 0);
        // The fluid was solved: fluid pairs were found and densities written.
        const Quor::DensityConstraintGroup& density = Internal(scene.solver)->GetDensityGroup();
        EXPECT_GT(density.interactions.size(), 1000u);
        EXPECT_GT(scene.fluidData[0].x(), 0.0f);
    }
}
} // namespace
