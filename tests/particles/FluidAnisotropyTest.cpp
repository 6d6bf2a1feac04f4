// The rendering ellipsoids and smoothed positions of fluid particles, as the
// end of a frame produces them: a particle in a flat sheet is flattened along
// the sheet's normal, a particle in a line is stretched along it, a particle
// whose neighbours show no spread (or only rounding noise) is a sphere of its
// radius, an isolated one a small sphere, and a maximum anisotropy of 1 turns
// the smoothing off.
#include "FluidBlockSupport.h"
#include "particles/FluidCorrections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuorCoreTest;
using Quor::Vector3;

namespace
{
constexpr float kSpacing = 0.1f;
constexpr float kRadius = 0.5f * kSpacing;
// The frame's scale is 1; the smoothing divides by 1 + FLT_EPSILON.
constexpr float kScaleK = 1.0f + FLT_EPSILON;

void EndFrame(FluidBlock& block)
{
    Finish(CollisionDetection(block.solver, kFluidDt));
    ApplyPositionInterpolation(block.solver, nullptr, nullptr, 0.0f, 0.0f);
}

void SetMaxAnisotropy(QuorSolver* solver, float value)
{
    SolverParameters parameters = Parameters(solver);
    parameters.maxAnisotropy = value;
    SetSolverParameters(solver, &parameters);
}

// The axes are unit vectors, pairwise orthogonal.
void ExpectOrthonormal(const Vector4* axes)
{
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(axes[i].head<3>().norm(), 1.0f, 1e-5f) << i;
        for (int j = i + 1; j < 3; ++j)
            EXPECT_NEAR(axes[i].head<3>().dot(axes[j].head<3>()), 0.0f, 1e-5f) << i << " " << j;
    }
}

void ExpectSphere(const Vector4* axes, float radius)
{
    ExpectOrthonormal(axes);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_TRUE(axes[i].allFinite()) << i;
        EXPECT_FLOAT_EQ(axes[i].w(), radius) << i;
    }
}
} // namespace

// A 9 x 9 sheet in the xz plane. Its middle particle's neighbours spread
// evenly in the plane and not at all across it: the two in-plane axes get the
// full radius, the normal axis the shortest allowed, radius / maxAnisotropy;
// the symmetric neighbourhood leaves the smoothed position where the particle
// is. Every particle of the sheet is flattened across it.
TEST(FluidAnisotropy, AParticleInAFlatSheetIsFlattenedAlongTheNormal)
{
    constexpr int side = 9;
    FluidBlock sheet(side, 1, side, kSpacing);
    const int middle = side / 2 + side / 2 * side;
    const Vector4 before = sheet.Position(middle);
    EndFrame(sheet);

    const Vector4* axes = sheet.Axes(middle);
    ExpectOrthonormal(axes);
    EXPECT_GT(std::fabs(axes[2].y()), 1.0f - 1e-5f);
    EXPECT_FLOAT_EQ(axes[0].w(), kRadius * kScaleK);
    // Equal to rounding: the lattice's coordinates are multiples of 0.1
    // rounded to floats, so the two in-plane spreads differ in the fourth digit.
    EXPECT_NEAR(axes[1].w(), kRadius * kScaleK, 1e-3f * kRadius);
    EXPECT_FLOAT_EQ(axes[2].w(), kRadius * kScaleK / 3.0f);
    const Vector4 drawn = sheet.particles.renderablePositions[static_cast<size_t>(middle)];
    EXPECT_LT((drawn - before).head<3>().norm(), 1e-6f);
    EXPECT_EQ(drawn.w(), 1.0f);

    for (int i = 0; i < sheet.count; ++i)
    {
        const Vector4* a = sheet.Axes(i);
        EXPECT_GT(std::fabs(a[2].y()), 1.0f - 1e-4f) << i;
        EXPECT_FLOAT_EQ(a[2].w(), kRadius * kScaleK / 3.0f) << i;
        EXPECT_FLOAT_EQ(a[0].w(), kRadius * kScaleK) << i;
    }
    // Smoothing and covariance scratch is left cleared for the next frame.
    for (int i = 0; i < sheet.count; ++i)
    {
        EXPECT_EQ(sheet.Group().smoothedPositions[static_cast<size_t>(i)], Vector4::Zero());
        EXPECT_TRUE(sheet.Group().covariances[static_cast<size_t>(i)].isZero(0.0f));
    }
}

// Three particles on a line, unevenly spaced so that the outer two are not
// neighbours. The middle one's smoothed position is the kernel-weighted mean
// of the outer two alone (its own position takes no part), and its ellipsoid
// is a needle along the line: full radius along x, the shortest allowed across.
TEST(FluidAnisotropy, SmoothedPositionIsTheMeanOfTheNeighboursOnly)
{
    FluidBlock line(3, 1, 1, kSpacing);
    line.Position(0) = Vector4(0.0f, 0, 0, 0);
    line.Position(1) = Vector4(0.1f, 0, 0, 0);
    line.Position(2) = Vector4(0.25f, 0, 0, 0);
    EndFrame(line);

    const Quor::SphPoly6Kernel poly6;
    const float h = 2.0f * kSpacing;
    const float w0 = poly6.W(0.1f / kScaleK, h);
    const float w2 = poly6.W(0.15f / kScaleK, h);
    const float expected = (w0 * 0.0f + w2 * 0.25f) / (w0 + w2);
    EXPECT_NEAR(line.particles.renderablePositions[1].x(), expected, 1e-6f);
    EXPECT_NE(line.particles.renderablePositions[1].x(), 0.1f);

    const Vector4* axes = line.Axes(1);
    ExpectOrthonormal(axes);
    EXPECT_GT(std::fabs(axes[0].x()), 1.0f - 1e-5f);
    EXPECT_FLOAT_EQ(axes[0].w(), kRadius * kScaleK);
    EXPECT_FLOAT_EQ(axes[1].w(), kRadius * kScaleK / 3.0f);
    EXPECT_FLOAT_EQ(axes[2].w(), kRadius * kScaleK / 3.0f);
}

// Each particle of a lone pair has one neighbour, which is exactly its
// smoothed position (at a spacing of 1/8 the weighted sum divided by the
// weight gives the neighbour's position bit for bit): the covariance is the
// zero matrix and the ellipsoid formula would divide zero by zero. Such a
// particle is drawn as a sphere of its radius, on orthonormal axes.
TEST(FluidAnisotropy, AZeroCovarianceGivesASphereOfTheRadius)
{
    const float spacing = 0.125f;
    FluidBlock pair(2, 1, 1, spacing);
    EndFrame(pair);
    for (int i = 0; i < 2; ++i)
        ExpectSphere(pair.Axes(i), 0.5f * spacing * kScaleK);
    // Each is drawn at the other's place.
    EXPECT_EQ(pair.particles.renderablePositions[0].head<3>(), pair.Position(1).head<3>());
    EXPECT_EQ(pair.particles.renderablePositions[1].head<3>(), pair.Position(0).head<3>());
}

// The same pair far from the origin: dividing the weighted sum by the weight
// no longer gives the neighbour's position bit for bit, and the covariance is
// rounding noise along the pair instead of zero. It is still a sphere, not a
// needle along the noise.
TEST(FluidAnisotropy, ACovarianceOfRoundingNoiseGivesASphereOfTheRadius)
{
    bool noisy = false;
    for (float offset = 1000.0f; offset < 1010.0f && !noisy; offset += 0.37f)
    {
        FluidBlock pair(2, 1, 1, kSpacing);
        pair.Position(0) = Vector4(offset, 0, 0, 0);
        pair.Position(1) = Vector4(offset + kSpacing, 0, 0, 0);
        EndFrame(pair);
        // The weight the smoothing used, and whether it left a residue.
        const float w = pair.Group().interactions.at(0).avgKernel;
        const float x1 = pair.Position(1).x();
        noisy = (x1 * w) / w != x1;
        if (!noisy)
            continue;
        ASSERT_NE(pair.particles.renderablePositions[0].x(), x1);
        for (int i = 0; i < 2; ++i)
            ExpectSphere(pair.Axes(i), kRadius * kScaleK);
    }
    EXPECT_TRUE(noisy) << "no offset gave a rounding residue";
}

// The decision on its own, on covariances (in simulation units, per unit
// weight) of a particle of radius 0.05: zero and noise far below a
// ten-thousandth of the squared radius are spheres; a real spread, however
// thin across, is an ellipsoid on the covariance's axes.
TEST(FluidAnisotropy, EllipsoidFromCovarianceTellsNoiseFromSpread)
{
    const float r = 0.05f;
    const Vector3 diagonal = Vector3(1.0f, 2.0f, -0.5f).normalized();
    struct Case
    {
        const char* name;
        Quor::Matrix3 covariance;
        bool sphere;
    };
    const Case cases[] = {
        {"zero", Quor::Matrix3::Zero(), true},
        {"noise along a diagonal", 1e-11f * (diagonal * diagonal.transpose()), true},
        {"noise in all directions", Vector3(3e-10f, 2e-10f, 1e-10f).asDiagonal(), true},
        {"a line", 1e-4f * (diagonal * diagonal.transpose()), false},
        {"a sheet", Vector3(2e-4f, 2e-4f, 0.0f).asDiagonal(), false},
    };
    for (const Case& c : cases)
    {
        Vector4 axes[3];
        Quor::EllipsoidFromCovariance(c.covariance, r, 2.0f, 4.0f, axes);
        ExpectOrthonormal(axes);
        if (c.sphere)
        {
            for (int i = 0; i < 3; ++i)
                EXPECT_FLOAT_EQ(axes[i].w(), 2.0f * r) << c.name;
        }
        else
        {
            EXPECT_FLOAT_EQ(axes[0].w(), 2.0f * r) << c.name;
            EXPECT_FLOAT_EQ(axes[2].w(), 2.0f * r / 4.0f) << c.name;
        }
    }
    Vector4 axes[3];
    Quor::EllipsoidFromCovariance(1e-4f * (diagonal * diagonal.transpose()), r, 1.0f, 4.0f, axes);
    EXPECT_GT(std::fabs(axes[0].head<3>().dot(diagonal)), 1.0f - 1e-5f);
}

// A fluid particle with no fluid neighbour is a sphere of radius /
// maxAnisotropy and keeps its renderable position.
TEST(FluidAnisotropy, AnIsolatedParticleIsASmallSphereWhereItIs)
{
    FluidBlock pair(2, 1, 1, kSpacing);
    pair.Position(1) = Vector4(5.0f, 0, 0, 0);
    EndFrame(pair);
    for (int i = 0; i < 2; ++i)
    {
        ExpectSphere(pair.Axes(i), kRadius * kScaleK / 3.0f);
        EXPECT_EQ(pair.particles.renderablePositions[static_cast<size_t>(i)], pair.Position(i));
    }
}

// With maxAnisotropy 1 (or below) every fluid particle is a sphere of its
// radius and the renderable positions are the simulated ones.
TEST(FluidAnisotropy, MaxAnisotropyOneTurnsSmoothingOff)
{
    for (float limit : {1.0f, 0.5f})
    {
        FluidBlock sheet(5, 1, 5, kSpacing);
        SetMaxAnisotropy(sheet.solver, limit);
        EndFrame(sheet);
        for (int i = 0; i < sheet.count; ++i)
        {
            const Vector4* axes = sheet.Axes(i);
            for (int k = 0; k < 3; ++k)
            {
                Vector4 unit = Vector4::Zero();
                unit[k] = 1.0f;
                unit.w() = kRadius * kScaleK;
                EXPECT_EQ(axes[k], unit) << limit << " " << i;
            }
            EXPECT_EQ(sheet.particles.renderablePositions[static_cast<size_t>(i)], sheet.Position(i));
        }
    }
}

// A host that draws no ellipsoids binds no anisotropies (or no renderable
// positions): the end of a frame then writes nothing of the fluid's.
TEST(FluidAnisotropy, WithoutAnisotropiesOrRenderablePositionsNothingIsWritten)
{
    for (int unbind = 0; unbind < 2; ++unbind)
    {
        FluidBlock sheet(5, 1, 5, kSpacing);
        Finish(CollisionDetection(sheet.solver, kFluidDt));
        std::fill(sheet.particles.anisotropies.begin(), sheet.particles.anisotropies.end(),
                  Vector4::Constant(7));
        std::fill(sheet.particles.renderablePositions.begin(), sheet.particles.renderablePositions.end(),
                  Vector4::Constant(7));
        if (unbind == 0)
            SetParticleAnisotropies(sheet.solver, nullptr);
        else
            SetRenderableParticlePositions(sheet.solver, nullptr);
        sheet.Group().LaplacianSmoothing();
        for (const Vector4& a : sheet.particles.anisotropies)
            EXPECT_EQ(a, Vector4::Constant(7)) << unbind;
        for (const Vector4& r : sheet.particles.renderablePositions)
            EXPECT_EQ(r, Vector4::Constant(7)) << unbind;
        EXPECT_EQ(sheet.Group().smoothedPositions[0], Vector4::Zero());
    }
}
