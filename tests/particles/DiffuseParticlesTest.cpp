// Advection of diffuse particles through the particle grid: the kernel-
// weighted average of a per-particle quantity near each diffuse particle,
// against a brute-force average over every particle in range, at two grid
// levels, in 3D and in 2D, with diffuse particles on cells' centre planes; and
// what happens without neighbours, with one, and with bad arguments.
#include "particles/SphKernels.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
// Principal radii whose cells (2.2 radii, rounded up to a power of two) have
// edges 1 and 2: grid levels 0 and 1.
constexpr float kFineRadius = 0.4f;
constexpr float kCoarseRadius = 0.8f;

// Particles that neither collide with each other (one group, no self
// collision) nor move, binned by the solver's collision detection.
class DiffuseScene
{
public:
    DiffuseScene(const std::vector<Vector4>& points, const std::vector<float>& radii, bool planar)
        : count(static_cast<int>(points.size())), particles(static_cast<int>(points.size()))
    {
        solver = CreateSolver(count);
        for (int i = 0; i < count; ++i)
        {
            particles.positions[static_cast<size_t>(i)] = points[static_cast<size_t>(i)];
            particles.principalRadii[static_cast<size_t>(i)] =
                Vector4::Constant(radii[static_cast<size_t>(i)]);
            Vector4 property;
            property.x() = std::sin(1.7f * i);
            property.y() = 0.3f * i;
            property.z() = -1.0f;
            property.w() = std::cos(0.9f * i);
            properties.push_back(property);
        }
        particles.Bind(solver);
        particles.ActivateAll(solver);
        SolverParameters parameters = Parameters(solver);
        parameters.mode = planar ? 1 : 0;
        SetSolverParameters(solver, &parameters);
        Finish(CollisionDetection(solver, kDt));
    }
    ~DiffuseScene() { DestroySolver(solver); }
    DiffuseScene(const DiffuseScene&) = delete;
    DiffuseScene& operator=(const DiffuseScene&) = delete;

    void Interpolate(AlignedVector<Vector4>& diffuse, AlignedVector<Vector4>& out,
                     std::vector<int32_t>& counts)
    {
        out.assign(diffuse.size(), Vector4::Constant(7.0f));
        counts.assign(diffuse.size(), -7);
        InterpolateDiffuseParticles(solver, C(properties.data()), C(diffuse.data()), C(out.data()),
                                    counts.data(), static_cast<int32_t>(diffuse.size()));
    }

    int count;
    QuorSolver* solver = nullptr;
    HostParticles particles;
    AlignedVector<Vector4> properties;
};

struct Average
{
    Vector4 value = Vector4::Zero();
    int count = 0;
};

// Every particle within its level's cell edge of x, weighted by poly6 of that
// support, in the simulated dimensions.
Average BruteForce(const DiffuseScene& scene, const std::vector<int>& levels, const Vector4& x, bool planar)
{
    Quor::SphPoly6Kernel poly6;
    if (planar)
    {
        poly6.norm = Quor::kPoly6Norm2D;
        poly6.is2D = true;
    }
    Average a;
    double total = 0.0;
    Eigen::Vector4d sum = Eigen::Vector4d::Zero();
    for (int j = 0; j < scene.count; ++j)
    {
        const float s = std::ldexp(1.0f, levels[static_cast<size_t>(j)]);
        Vector4 d = scene.particles.positions[static_cast<size_t>(j)] - x;
        d.w() = 0.0f;
        if (planar)
            d.z() = 0.0f;
        const float r = d.norm();
        if (r > s)
            continue;
        const float w = poly6.W(r, s);
        total += w;
        sum += scene.properties[static_cast<size_t>(j)].cast<double>() * w;
        ++a.count;
    }
    if (total > 0.0)
        a.value = (sum / total).cast<float>();
    return a;
}

Vector4 Point(float x, float y, float z)
{
    Vector4 p;
    p.x() = x;
    p.y() = y;
    p.z() = z;
    p.w() = 0.0f;
    return p;
}
} // namespace

// A random cloud of fine particles filling the cells [0, 2) of level 0 on each
// axis and coarse ones inside the cell [0, 2) of level 1. Diffuse particles in
// [0.5, 1] on each axis have all of these within the block of cells they
// search at each level, so the grid's answer must be the brute-force average
// over every particle in range. Among them are diffuse particles exactly on
// the centre plane of a level-0 cell (x = 0.5) on one, two and three axes and
// on that of a level-1 cell (x = 1): each cell is visited once, so nothing is
// counted twice and nothing on the far side is missed.
class DiffuseAgainstBruteForce : public ::testing::TestWithParam<bool>
{
};

TEST_P(DiffuseAgainstBruteForce, MatchesTheAverageOverEveryParticleInRange)
{
    const bool planar = GetParam();
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> fine(0.02f, 1.98f);
    std::uniform_real_distribution<float> inside(0.5f, 1.0f);
    std::vector<Vector4> points;
    std::vector<float> radii;
    std::vector<int> levels;
    for (int i = 0; i < 300; ++i)
    {
        const bool coarse = i % 5 == 0;
        points.push_back(Point(fine(random), fine(random), fine(random)));
        radii.push_back(coarse ? kCoarseRadius : kFineRadius);
        levels.push_back(coarse ? 1 : 0);
    }
    DiffuseScene scene(points, radii, planar);

    AlignedVector<Vector4> diffuse = {Point(0.5f, 0.7f, 0.8f), Point(0.5f, 0.5f, 0.9f),
                                      Point(0.5f, 0.5f, 0.5f), Point(1.0f, 0.6f, 0.9f),
                                      Point(0.75f, 1.0f, 0.5f)};
    while (diffuse.size() < 150)
        diffuse.push_back(Point(inside(random), inside(random), inside(random)));

    AlignedVector<Vector4> out;
    std::vector<int32_t> counts;
    scene.Interpolate(diffuse, out, counts);
    for (size_t i = 0; i < diffuse.size(); ++i)
    {
        const Average expected = BruteForce(scene, levels, diffuse[i], planar);
        EXPECT_GT(expected.count, 0) << i;
        EXPECT_EQ(counts[i], expected.count) << i;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(out[i][k], expected.value[k], 2e-5f * (1.0f + std::fabs(expected.value[k])))
                << i << " lane " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, DiffuseAgainstBruteForce, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "Planar" : "Spatial"; });

// No particle within reach: zero and no neighbours. One particle in reach:
// its own property (to rounding of the division by its weight), one
// neighbour. The property's fourth lane is averaged too.
TEST(DiffuseParticles, NoneOrOneParticleInRange)
{
    DiffuseScene scene({Point(0.3f, 0.3f, 0.3f)}, {kFineRadius}, false);
    AlignedVector<Vector4> diffuse = {Point(0.6f, 0.5f, 0.2f), Point(5.0f, 5.0f, 5.0f),
                                      Point(0.3f, 0.3f, 1.31f)};
    AlignedVector<Vector4> out;
    std::vector<int32_t> counts;
    scene.Interpolate(diffuse, out, counts);
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(out[0][k], scene.properties[0][k]) << k;
    EXPECT_EQ(counts[0], 1);
    for (size_t i : {size_t(1), size_t(2)})
    {
        EXPECT_EQ(out[i], Vector4::Zero()) << i;
        EXPECT_EQ(counts[i], 0) << i;
    }
}

// A null solver, any null array and a count <= 0 write nothing.
TEST(DiffuseParticles, BadArgumentsWriteNothing)
{
    DiffuseScene scene({Point(0.3f, 0.3f, 0.3f)}, {kFineRadius}, false);
    AlignedVector<Vector4> diffuse = {Point(0.3f, 0.3f, 0.3f)};
    AlignedVector<Vector4> out(1, Vector4::Constant(7.0f));
    std::vector<int32_t> counts(1, -7);
    QuorVector4* properties = C(scene.properties.data());
    QuorVector4* positions = C(diffuse.data());
    InterpolateDiffuseParticles(nullptr, properties, positions, C(out.data()), counts.data(), 1);
    InterpolateDiffuseParticles(scene.solver, nullptr, positions, C(out.data()), counts.data(), 1);
    InterpolateDiffuseParticles(scene.solver, properties, nullptr, C(out.data()), counts.data(), 1);
    InterpolateDiffuseParticles(scene.solver, properties, positions, nullptr, counts.data(), 1);
    InterpolateDiffuseParticles(scene.solver, properties, positions, C(out.data()), nullptr, 1);
    InterpolateDiffuseParticles(scene.solver, properties, positions, C(out.data()), counts.data(), 0);
    InterpolateDiffuseParticles(scene.solver, properties, positions, C(out.data()), counts.data(), -5);
    InterpolateDiffuseParticles(scene.solver, properties, positions, C(out.data()), counts.data(), INT32_MIN);
    EXPECT_EQ(out[0], Vector4::Constant(7.0f));
    EXPECT_EQ(counts[0], -7);
    // And the same call with good arguments does write.
    InterpolateDiffuseParticles(scene.solver, properties, positions, C(out.data()), counts.data(), 1);
    EXPECT_EQ(counts[0], 1);
}
