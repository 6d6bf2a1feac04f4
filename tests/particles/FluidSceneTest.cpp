// Whole fluid scenes through the frame loop: a dam break that stays finite and
// inside its box and gives the same bits on one thread and on many, two fluids
// in contact whose user data mixes without loss, and a flat drop in space that
// surface tension pulls round.
#include "math/MathUtils.h"
#include "support/FluidBox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kSpacing = 0.1f;

// A block of 6 x 8 x 4 particles against the left wall of a box 1.6 wide,
// 1.2 high and 0.4 deep.
FluidBoxOptions DamBreakBox()
{
    FluidBoxOptions o;
    o.spacing = kSpacing;
    o.box = Vector4(1.6f, 1.2f, 0.4f, 0.0f);
    return o;
}

std::vector<FluidBlock> DamBreakWater()
{
    FluidBlock water;
    water.nx = 6;
    water.ny = 8;
    water.nz = 4;
    return {water};
}

float MaxX(const FluidBox& scene)
{
    float x = -1e9f;
    for (const Vector4& p : scene.particles.positions)
        x = std::max(x, p.x());
    return x;
}

// Ratio of the largest to the smallest principal radius of the particles'
// positions: the square root of the covariance's extreme eigenvalues.
float PrincipalRadiusRatio(const AlignedVector<Vector4>& positions)
{
    Quor::Vector3 mean = Quor::Vector3::Zero();
    for (const Vector4& p : positions)
        mean += p.head<3>();
    mean /= static_cast<float>(positions.size());
    Quor::Matrix3 covariance = Quor::Matrix3::Zero();
    for (const Vector4& p : positions)
    {
        const Quor::Vector3 d = p.head<3>() - mean;
        covariance += d * d.transpose();
    }
    covariance /= static_cast<float>(positions.size());
    Quor::Vector3 values;
    Quor::Matrix3 vectors;
    Quor::EigenSolve(covariance, values, vectors);
    return std::sqrt(values.maxCoeff() / values.minCoeff());
}
} // namespace

// The column collapses, runs along the floor, climbs the far wall and
// sloshes back; for 2 000 steps no particle leaves the box or turns to NaN.
TEST(DamBreak, StaysFiniteAndInsideItsBoxFor2000Steps)
{
    FluidBox scene(DamBreakBox(), DamBreakWater());
    float reach = 0.0f, farthest = -1.0f;
    for (int chunk = 0; chunk < 20; ++chunk)
    {
        scene.Run(100);
        ASSERT_TRUE(scene.AllFinite()) << "after " << (chunk + 1) * 100 << " steps";
        reach = std::max(reach, MaxX(scene));
        farthest = std::max(farthest, scene.FarthestOutside());
    }
    // Every centre stays inside the walls; a particle's radius is half a
    // spacing, so a centre past a face would be a particle half through it.
    EXPECT_LT(farthest, 0.0f);
    // It did break: the front reached the far wall, 1 unit from where the
    // water stood.
    EXPECT_GT(reach, 1.45f);
}

// The colour groups' packets share no particle and the neighbour lists are
// laid out the same whatever the thread timing, so the splash is the same
// to the bit on one thread and on eight.
TEST(DamBreak, SameBitsWithOneWorkerAndWithSeven)
{
    auto simulate = [](int workers)
    {
        ScopedWorkerCount pool(workers);
        FluidBox scene(DamBreakBox(), DamBreakWater());
        scene.Run(240);
        return scene.particles.positions;
    };
    const AlignedVector<Vector4> alone = simulate(0);
    const AlignedVector<Vector4> team = simulate(7);
    ASSERT_EQ(alone.size(), team.size());
    EXPECT_EQ(std::memcmp(alone.data(), team.data(), sizeof(Vector4) * alone.size()), 0);
    // Mid-splash, not two resting scenes.
    float reach = 0.0f;
    for (const Vector4& p : alone)
        reach = std::max(reach, p.x());
    EXPECT_GT(reach, 1.0f);
}

// Two fluids of different particle mass (so of different volume per
// particle) side by side, each carrying its own colour in user data: the
// colours mix across the contact, and the volume-weighted sum of each lane
// is what it was.
TEST(FluidUserData, DiffusesBetweenTwoFluidsInContactAndKeepsItsSum)
{
    FluidBoxOptions o;
    o.spacing = kSpacing;
    o.box = Vector4(0.8f, 0.6f, 0.4f, 0.0f);
    // Each step a particle exchanges about 2 x diffusion x dt x (rest
    // density / mass) of its difference with its neighbours: 0.3 here.
    o.diffusion = 0.02f;
    FluidBlock left;
    left.nx = 4;
    left.ny = 4;
    left.nz = 4;
    left.group = 1;
    left.invMass = 1.0f;
    left.userData = Vector4(1, 0, 0, 0);
    FluidBlock right = left;
    right.origin = Vector4(0.4f, 0, 0, 0);
    right.group = 2;
    right.invMass = 0.4f;
    right.userData = Vector4(0, 1, 0, 0);
    FluidBox scene(o, {left, right});
    const Eigen::Vector4d before = scene.WeightedUserData();
    scene.Run(240);
    ASSERT_TRUE(scene.AllFinite());
    const Eigen::Vector4d after = scene.WeightedUserData();
    EXPECT_LT((after - before).norm(), 1e-4 * before.norm());

    // Each side took some of the other's colour.
    const int half = 64;
    float leftGot = 0.0f, rightGot = 0.0f;
    for (int i = 0; i < half; ++i)
    {
        leftGot += scene.userData[static_cast<size_t>(i)].y();
        rightGot += scene.userData[static_cast<size_t>(half + i)].x();
    }
    EXPECT_GT(leftGot, 0.5f);
    EXPECT_GT(rightGot, 0.5f);
    // And no lane runs outside what was there to begin with.
    for (const Vector4& u : scene.userData)
    {
        EXPECT_GE(u.minCoeff(), -1e-4f);
        EXPECT_LE(u.maxCoeff(), 1.0f + 1e-4f);
    }
}

// A flat slab of fluid in zero gravity, 10 x 3 x 10 particles. Surface
// tension lets its thinned-out particles take negative pressure, which pulls
// them in: the slab draws together and rounds off, its principal radii
// nearing each other (within a hundred steps the ratio falls from 3.5 to
// about 1.4, where the drop's particles lock into place). Without surface
// tension nothing holds it, and the slight repulsion that keeps particles
// from clumping spreads it out.
TEST(FluidDrop, SurfaceTensionPullsAFlatDropRound)
{
    struct Shape
    {
        float ratio, rms;
    };
    auto shape = [](const AlignedVector<Vector4>& positions)
    {
        Vector4 mean = Vector4::Zero();
        for (const Vector4& p : positions)
            mean += p;
        mean /= static_cast<float>(positions.size());
        double r2 = 0.0;
        for (const Vector4& p : positions)
            r2 += (p - mean).squaredNorm();
        return Shape{PrincipalRadiusRatio(positions), static_cast<float>(std::sqrt(r2 / positions.size()))};
    };
    auto run = [&](float tension, Shape& start)
    {
        FluidBoxOptions o;
        o.spacing = kSpacing;
        o.surfaceTension = tension;
        o.gravity = Vector4::Zero();
        o.walls = false;
        FluidBlock slab;
        slab.nx = 10;
        slab.ny = 3;
        slab.nz = 10;
        FluidBox scene(o, {slab});
        start = shape(scene.particles.positions);
        scene.Run(400);
        EXPECT_TRUE(scene.AllFinite());
        return shape(scene.particles.positions);
    };
    Shape start;
    const Shape free = run(0.0f, start);
    EXPECT_GT(start.ratio, 3.0f);
    for (float tension : {1.0f, 1.5f})
    {
        SCOPED_TRACE(tension);
        const Shape drop = run(tension, start);
        EXPECT_LT(drop.ratio, 0.55f * start.ratio);
        // Held together, drawn in a little...
        EXPECT_LT(drop.rms, start.rms);
    }
    // ...where the free slab has flown apart.
    EXPECT_GT(free.rms, 1.5f * start.rms);
}
