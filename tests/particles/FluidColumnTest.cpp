// A column of fluid in a box of collider walls, through the whole frame loop:
// the neighbour search finds the fluid pairs, the density solve holds the
// column up against gravity, and the result does not depend on how many
// workers solve the colour groups' packets.
#include "particles/SphKernels.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// Two steps per 60 Hz frame: the time step the header recommends for fluids.
constexpr float kDt = 1.0f / 120.0f;
constexpr float kSpacing = 0.1f;
constexpr float kSmoothing = 2.0f * kSpacing;
constexpr int kSide = 6;
constexpr int kLayers = 12;

// The density (unit masses) of a particle inside an endless cubic lattice of
// the column's spacing: what the column has where it is at rest.
float LatticeDensity()
{
    const Quor::SphPoly6Kernel poly6;
    float sum = 0.0f;
    for (int x = -3; x <= 3; ++x)
        for (int y = -3; y <= 3; ++y)
            for (int z = -3; z <= 3; ++z)
                sum += poly6.W(kSpacing * std::sqrt(static_cast<float>(x * x + y * y + z * z)), kSmoothing);
    return sum;
}

class FluidColumn
{
public:
    explicit FluidColumn(int iterations) : m_particles(kSide * kSide * kLayers)
    {
        const int n = kSide * kSide * kLayers;
        m_solver = CreateSolver(n);
        m_radii.assign(static_cast<size_t>(n), kSmoothing);
        m_rest.assign(static_cast<size_t>(n), LatticeDensity());
        m_zeros.assign(static_cast<size_t>(n), 0.0f);
        m_fluidData.assign(static_cast<size_t>(n), Vector4::Zero());
        for (int i = 0; i < n; ++i)
        {
            const int x = i % kSide, z = (i / kSide) % kSide, y = i / (kSide * kSide);
            const Vector4 p = Vector4(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                                      static_cast<float>(z) + 0.5f, 0.0f) *
                              kSpacing;
            m_particles.positions[static_cast<size_t>(i)] = p;
            m_particles.previousPositions[static_cast<size_t>(i)] = p;
            m_particles.principalRadii[static_cast<size_t>(i)] = Vector4::Constant(0.5f * kSpacing);
            m_particles.phases[static_cast<size_t>(i)] = MakePhase(1, QuorPhaseFluid | QuorPhaseSelfCollide);
        }
        m_particles.Bind(m_solver);
        m_particles.ActivateAll(m_solver);
        SetParticleSmoothingRadii(m_solver, m_radii.data());
        SetParticleRestDensities(m_solver, m_rest.data());
        SetParticleSurfaceTension(m_solver, m_zeros.data());
        SetParticleFluidData(m_solver, C(m_fluidData.data()));
        SolverParameters parameters = Parameters(m_solver);
        parameters.sleepThreshold = 0.0f;
        SetSolverParameters(m_solver, &parameters);
        ConstraintGroupParameters density = GroupParameters(m_solver, QuorConstraintDensity);
        density.iterations = iterations;
        SetConstraintGroupParameters(m_solver, QuorConstraintDensity, &density);

        // A floor and four walls around the column, their inner faces at
        // y = 0 and at x, z = 0 and kSide spacings.
        const float w = kSide * kSpacing;
        m_walls.Add(Vector4(0.5f * w, -0.5f, 0.5f * w, 0), Vector4(w + 2.0f, 1.0f, w + 2.0f, 0));
        m_walls.Add(Vector4(-0.5f, 1.0f, 0.5f * w, 0), Vector4(1.0f, 4.0f, w + 2.0f, 0));
        m_walls.Add(Vector4(w + 0.5f, 1.0f, 0.5f * w, 0), Vector4(1.0f, 4.0f, w + 2.0f, 0));
        m_walls.Add(Vector4(0.5f * w, 1.0f, -0.5f, 0), Vector4(w + 2.0f, 4.0f, 1.0f, 0));
        m_walls.Add(Vector4(0.5f * w, 1.0f, w + 0.5f, 0), Vector4(w + 2.0f, 4.0f, 1.0f, 0));
    }
    ~FluidColumn()
    {
        m_walls.Release();
        DestroySolver(m_solver);
    }
    FluidColumn(const FluidColumn&) = delete;
    FluidColumn& operator=(const FluidColumn&) = delete;

    void DisableDensity()
    {
        ConstraintGroupParameters density = GroupParameters(m_solver, QuorConstraintDensity);
        density.enabled = 0;
        SetConstraintGroupParameters(m_solver, QuorConstraintDensity, &density);
    }

    void Run(int steps)
    {
        for (int f = 0; f < steps; ++f)
            RunFrame(m_solver, kDt);
    }

    // Mean density over rest density of the particles whose whole support
    // lies in the fluid, a smoothing radius from the walls and below the
    // highest particle, with y between `low` and `high`. At the free surface
    // and along the walls a particle lacks neighbours and its density is
    // short of rest without any force.
    float InteriorDensityRatio(int& counted, float low = -1.0f, float high = 1e9f) const
    {
        float top = -1.0f;
        for (const Vector4& p : m_particles.positions)
            top = std::max(top, p.y());
        const float w = kSide * kSpacing;
        double sum = 0.0;
        counted = 0;
        for (size_t i = 0; i < m_particles.positions.size(); ++i)
        {
            const Vector4& p = m_particles.positions[i];
            if (p.x() < kSmoothing || p.x() > w - kSmoothing || p.z() < kSmoothing ||
                p.z() > w - kSmoothing || p.y() < kSmoothing || p.y() > top - kSmoothing || p.y() < low ||
                p.y() >= high)
                continue;
            sum += m_fluidData[i].x() / m_rest[i];
            ++counted;
        }
        return counted ? static_cast<float>(sum / counted) : 0.0f;
    }
    // How far the deepest particle centre lies past the floor or a wall
    // (negative: every centre is inside the box).
    float DeepestPastAWall() const
    {
        const float w = kSide * kSpacing;
        float deepest = -w;
        for (const Vector4& p : m_particles.positions)
            deepest = std::max({deepest, -p.y(), -p.x(), -p.z(), p.x() - w, p.z() - w});
        return deepest;
    }
    float MeanSpeed() const
    {
        double sum = 0.0;
        for (const Vector4& v : m_particles.velocities)
            sum += v.norm();
        return static_cast<float>(sum / static_cast<double>(m_particles.velocities.size()));
    }
    const AlignedVector<Vector4>& Positions() const { return m_particles.positions; }

private:
    HostParticles m_particles;
    QuorSolver* m_solver = nullptr;
    std::vector<float> m_radii, m_rest, m_zeros;
    AlignedVector<Vector4> m_fluidData;
    StaticColliders m_walls;
};
} // namespace

// The column stands on its density constraints alone (fluid pairs are never
// contacts): without the density solve it falls together onto the floor.
// Packed at the lattice its rest density was taken from, at 4 iterations it
// settles within 1 % of rest density inside, denser towards the floor, which
// carries the weight of the fluid above (hydrostatic pressure), and with 16
// iterations nearer still. (The multiplier once divided by the square of the
// summed gradient magnitudes instead of the squared norm of the summed
// gradients: the column then sat some 20 % above rest.)
TEST(FluidColumn, SettlesAtItsRestDensityWithPressureRisingWithDepth)
{
    struct Result
    {
        float ratio, lower, upper, top, pastWall;
        int counted;
    };
    auto settle = [](int iterations, bool enabled)
    {
        FluidColumn column(iterations);
        if (!enabled)
            column.DisableDensity();
        column.Run(480);
        Result r;
        r.ratio = column.InteriorDensityRatio(r.counted);
        int lowerCount = 0, upperCount = 0;
        r.lower = column.InteriorDensityRatio(lowerCount, -1.0f, 0.4f);
        r.upper = column.InteriorDensityRatio(upperCount, 0.4f);
        if (enabled)
        {
            EXPECT_GE(lowerCount, 4);
            EXPECT_GE(upperCount, 4);
        }
        r.top = -1.0f;
        for (const Vector4& p : column.Positions())
        {
            EXPECT_TRUE(p.allFinite());
            r.top = std::max(r.top, p.y());
        }
        r.pastWall = column.DeepestPastAWall();
        return r;
    };
    const float built = (kLayers - 0.5f) * kSpacing;
    const Result off = settle(4, false);
    EXPECT_LT(off.top, 0.3f * built);
    for (int iterations : {4, 16})
    {
        SCOPED_TRACE(iterations);
        const Result r = settle(iterations, true);
        EXPECT_GT(r.top, 0.6f * built);
        EXPECT_GE(r.counted, 8);
        EXPECT_NEAR(r.ratio, 1.0f, 0.01f);
        EXPECT_GT(r.lower, r.upper);
        // No centre is pushed past the floor or a wall (the particles'
        // radius is half a spacing).
        EXPECT_LT(r.pastWall, 0.0f);
    }
}

// Packets of one colour group never share a particle, so solving them on
// several threads gives the bits of solving them on one.
TEST(FluidColumn, SameBitsWithOneWorkerAndWithMany)
{
    auto simulate = [](int workers)
    {
        ScopedWorkerCount pool(workers);
        FluidColumn column(4);
        column.Run(60);
        return column.Positions();
    };
    const float built = (kLayers - 0.5f) * kSpacing;
    const AlignedVector<Vector4> alone = simulate(0);
    const AlignedVector<Vector4> team = simulate(7);
    ASSERT_EQ(alone.size(), team.size());
    EXPECT_EQ(std::memcmp(alone.data(), team.data(), sizeof(Vector4) * alone.size()), 0);
    // The column moved: not two idle scenes compared.
    EXPECT_NE(alone.back().y(), built);
}
