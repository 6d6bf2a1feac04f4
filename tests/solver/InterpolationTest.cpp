// The end-of-frame render data: interpolated or copied renderable positions and
// orientations, area-weighted particle normals and principal axes.
#include "FrameFixtures.h"

#include "quor/quor.h"
#include "solver/Solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quor;
using namespace QuorTest;

namespace
{
Quaternion AxisAngle(float angle, const Eigen::Vector3f& axis)
{
    return Quaternion(Eigen::AngleAxisf(angle, axis.normalized()));
}

// Holds the host's start-of-step copies next to the live arrays.
class InterpolationTest : public ::testing::Test
{
protected:
    // Above one grain, so the loops take the parallel path.
    static constexpr int kCapacity = 300;

    InterpolationTest()
        : solver(kCapacity), host(kCapacity, ParticleSetup::Frame()), startPositions(kCapacity),
          startOrientations(kCapacity)
    {
        host.Bind(solver);
        std::mt19937 rng(99);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        std::uniform_real_distribution<float> angle(0.0f, 1.2f);
        for (int i = 0; i < kCapacity; ++i)
        {
            startPositions[i] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            host.positions[i] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            const Eigen::Vector3f axis(u(rng), u(rng), u(rng) + 4.0f);
            const float a0 = angle(rng);
            // Start and end turn about the same axis, so the slerp has a closed form.
            startOrientations[i] = AxisAngle(a0, axis);
            host.orientations[i] = AxisAngle(a0 + angle(rng), axis);
            host.renderablePositions[i] = Vector4::Constant(-99.0f);
        }
        // Only a few particles are active: the copy covers all of them regardless.
        ActivateFirst(solver, 10);
    }

    void Interpolate(float stepTime, float accumulatedTime, bool passStart = true)
    {
        solver.ApplyPositionInterpolation(passStart ? startPositions.data() : nullptr,
                                          passStart ? startOrientations.data() : nullptr, stepTime,
                                          accumulatedTime);
    }

    Solver solver;
    HostParticles host;
    AlignedVector<Vector4> startPositions;
    AlignedVector<Quaternion> startOrientations;
};

TEST_F(InterpolationTest, RenderStateIsInterpolatedBetweenStartAndCurrent)
{
    // a = accumulated / step: 0.5 at the midpoint, 0.25 a quarter into the step.
    solver.parameters.interpolation = 1;
    for (const float accumulated : {0.01f, 0.005f})
    {
        const float a = accumulated / 0.02f;
        Interpolate(0.02f, accumulated);
        for (int i = 0; i < kCapacity; ++i)
        {
            const Vector4 expected = startPositions[i] + (host.positions[i] - startPositions[i]) * a;
            EXPECT_LT((host.renderablePositions[i] - expected).norm(), 1e-5f) << "particle " << i;

            // Both ends turn about one axis, so the slerp turns by the same fraction of their difference.
            const Quaternion expectedQ = startOrientations[i].slerp(a, host.orientations[i]);
            const float toStart = startOrientations[i].angularDistance(host.renderableOrientations[i]);
            const float total = startOrientations[i].angularDistance(host.orientations[i]);
            EXPECT_LT(host.renderableOrientations[i].angularDistance(expectedQ), 1e-3f) << "particle " << i;
            EXPECT_NEAR(toStart, a * total, 1e-3f) << "particle " << i;
        }
    }
}

TEST_F(InterpolationTest, RenderStateIsCopiedWithoutInterpolationOrStepTime)
{
    // Interpolation off, or a zero step time: a plain copy, and the start
    // arrays (null here) are not read.
    struct Case
    {
        int interpolation;
        float stepTime;
    };
    for (const Case c : {Case{0, 0.02f}, Case{1, 0.0f}})
    {
        solver.parameters.interpolation = c.interpolation;
        for (int i = 0; i < kCapacity; ++i)
            host.renderablePositions[i] = Vector4::Constant(-99.0f);
        Interpolate(c.stepTime, 0.01f, /*passStart=*/false);
        for (int i = 0; i < kCapacity; ++i)
        {
            EXPECT_EQ(host.renderablePositions[i], host.positions[i]) << "particle " << i;
            EXPECT_EQ(host.renderableOrientations[i].coeffs(), host.orientations[i].coeffs())
                << "particle " << i;
        }
    }
}

TEST_F(InterpolationTest, FullAccumulatedStepGivesTheCurrentStateAndZeroGivesTheStart)
{
    solver.parameters.interpolation = 1;
    Interpolate(0.02f, 0.0f);
    for (int i = 0; i < kCapacity; ++i)
        EXPECT_EQ(host.renderablePositions[i], startPositions[i]) << "particle " << i;
    Interpolate(0.02f, 0.02f);
    for (int i = 0; i < kCapacity; ++i)
    {
        EXPECT_EQ(host.renderablePositions[i], host.positions[i]) << "particle " << i;
        EXPECT_LT(host.renderableOrientations[i].angularDistance(host.orientations[i]), 1e-3f);
    }
}

// ---------------------------------------------------------------------------
// Particle normals
// ---------------------------------------------------------------------------

class NormalsTest : public ::testing::Test
{
protected:
    static constexpr int kCapacity = 9;

    NormalsTest() : solver(kCapacity), host(kCapacity, ParticleSetup::Frame())
    {
        host.Bind(solver);
        // A fan of two triangles around particle 0, in different planes and of
        // different sizes, and a degenerate (collinear) triangle 5-6-7.
        host.positions[0] = Vector4(0, 0, 0, 0);
        host.positions[1] = Vector4(2, 0, 0, 0);
        host.positions[2] = Vector4(0, 1, 0, 0);
        host.positions[3] = Vector4(0, 0, 3, 0);
        host.positions[4] = Vector4(5, 5, 5, 0);
        host.positions[5] = Vector4(1, 1, 1, 0);
        host.positions[6] = Vector4(2, 2, 2, 0);
        host.positions[7] = Vector4(4, 4, 4, 0);
        host.positions[8] = Vector4(0, 7, 0, 0);
        const int triangles[] = {0, 1, 2, 0, 2, 3, 5, 6, 7};
        solver.SetDeformableTriangles(triangles, 3, 0);
        // Particle 3 is inactive: it keeps its raw, unnormalised sum.
        const int active[] = {0, 1, 2, 4, 5, 6, 7, 8};
        solver.SetActiveParticles(active, 8);
        for (int i = 0; i < kCapacity; ++i)
            host.normals[i] = Vector4(7, 7, 7, 7); // stale values from an earlier frame
        solver.parameters.interpolation = 0;
    }

    Solver solver;
    HostParticles host;
};

TEST_F(NormalsTest, NormalsAreAreaWeightedSumsOfTheFaceNormals)
{
    solver.ApplyPositionInterpolation(nullptr, nullptr, 0.0f, 0.0f);

    // By hand: (1-0)×(2-0) = (2,0,0)×(0,1,0) = (0,0,2); (2-0)×(3-0) = (0,1,0)×(0,0,3) = (3,0,0).
    const float s = 1.0f / std::sqrt(13.0f);
    const Vector4 expected[kCapacity] = {
        Vector4(3 * s, 0, 2 * s, 0), // both faces, weighted by their areas
        Vector4(0, 0, 1, 0),         // first face only
        Vector4(3 * s, 0, 2 * s, 0), // both faces
        Vector4(3, 0, 0, 0),         // inactive: not normalised
        Vector4(0, 0, 0, 0),         // in no triangle
        Vector4(0, 0, 0, 0),         // degenerate triangle: zero stays zero
        Vector4(0, 0, 0, 0),         Vector4(0, 0, 0, 0), Vector4(0, 0, 0, 0), // in no triangle
    };
    for (int i = 0; i < kCapacity; ++i)
    {
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(host.normals[i][k], expected[i][k], 1e-6f) << "particle " << i << ", lane " << k;
    }
}

TEST_F(NormalsTest, NormalsFollowTheRenderablePositions)
{
    // With interpolation the normals come from the interpolated shape, not
    // from the simulated one: start the fan mirrored through the xy plane and
    // look at the midpoint, where particle 3 sits at z = 0 and the second face
    // degenerates.
    solver.parameters.interpolation = 1;
    AlignedVector<Vector4> start(host.positions.begin(), host.positions.end());
    start[3] = Vector4(0, 0, -3, 0);
    AlignedVector<Quaternion> startOrientations(kCapacity, Quaternion::Identity());
    solver.ApplyPositionInterpolation(start.data(), startOrientations.data(), 0.02f, 0.01f);

    EXPECT_EQ(host.renderablePositions[3], Vector4(0, 0, 0, 0));
    EXPECT_NEAR((host.normals[0] - Vector4(0, 0, 1, 0)).norm(), 0.0f, 1e-6f);
    EXPECT_EQ(host.normals[3], Vector4::Zero());
}

TEST_F(NormalsTest, NormalsNeedNotBeBoundWithoutDeformableTriangles)
{
    solver.RemoveDeformableTriangles(-1, 0);
    solver.normals = nullptr;
    solver.ApplyPositionInterpolation(nullptr, nullptr, 0.0f, 0.0f);
    EXPECT_EQ(host.renderablePositions[1], host.positions[1]);
    EXPECT_EQ(host.normals[1], Vector4(7, 7, 7, 7));
}

// ---------------------------------------------------------------------------
// Principal axes, written at the end of the frame
// ---------------------------------------------------------------------------

TEST(PrincipalAxesTest, AxesAreTheRenderableRotationColumnsWithTheRadiiAndSkipFluids)
{
    // 200 particles (parallel path), every other one active, every third one a fluid.
    const int n = 200;
    Solver solver(n);
    HostParticles host(n, ParticleSetup::Frame());
    host.Bind(solver);
    std::vector<int> active;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const Vector4 untouched(-5, -5, -5, -5);
    for (int i = 0; i < n; ++i)
    {
        host.orientations[i] =
            Quaternion(Eigen::Vector4f(u(rng), u(rng), u(rng), u(rng) + 2.0f)).normalized();
        host.principalRadii[i] = Vector4(0.1f + i * 0.01f, 0.2f, 0.3f + i * 0.001f, 0.0f);
        host.phases[i] = (i % 3 == 0) ? (QuorPhaseFluid | 1) : 1;
        for (int k = 0; k < 3; ++k)
            host.anisotropies[3 * i + k] = untouched;
        if (i % 2 == 0)
            active.push_back(i);
    }
    solver.SetActiveParticles(active.data(), static_cast<int>(active.size()));
    solver.parameters.interpolation = 0;

    solver.ApplyPositionInterpolation(nullptr, nullptr, 0.0f, 0.0f);

    for (int i = 0; i < n; ++i)
    {
        const bool written = (i % 2 == 0) && (i % 3 != 0);
        const Eigen::Matrix3f R = host.renderableOrientations[i].toRotationMatrix();
        for (int k = 0; k < 3; ++k)
        {
            const Vector4& axis = host.anisotropies[3 * i + k];
            if (!written)
            {
                EXPECT_EQ(axis, untouched) << "particle " << i << " axis " << k;
                continue;
            }
            EXPECT_LT((axis.head<3>() - R.col(k)).norm(), 1e-6f) << "particle " << i << " axis " << k;
            EXPECT_EQ(axis.w(), host.principalRadii[i][k]) << "particle " << i << " axis " << k;
        }
    }
}

TEST(PrincipalAxesTest, UpdatePrincipalAxesWithoutAnisotropiesWritesNothing)
{
    Solver solver(4);
    HostParticles host(4, ParticleSetup::Frame());
    host.Bind(solver);
    solver.anisotropies = nullptr;
    ActivateFirst(solver, 4);
    EXPECT_EQ(solver.UpdatePrincipalAxes(), nullptr);
}

#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
TEST(InterpolationDeathTest, UnboundRenderablePositionsAreReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Solver solver(4);
    HostParticles host(4, ParticleSetup::Frame());
    host.Bind(solver);
    solver.renderablePositions = nullptr;
    EXPECT_DEATH(solver.ApplyPositionInterpolation(nullptr, nullptr, 0.0f, 0.0f), "renderable positions");
}

TEST(InterpolationDeathTest, DeformableTrianglesWithoutNormalsAreReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Solver solver(4);
    HostParticles host(4, ParticleSetup::Frame());
    host.Bind(solver);
    solver.normals = nullptr;
    const int triangle[] = {0, 1, 2};
    solver.SetDeformableTriangles(triangle, 1, 0);
    EXPECT_DEATH(solver.UpdateParticleNormals(), "normals");
}
#endif
} // namespace
