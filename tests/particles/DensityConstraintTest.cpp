// The fluid density solve on hand-made neighbour lists: densities and
// multipliers of isolated particles and pairs, symmetric corrections, a
// compressed pair relaxing to its rest density, user-data diffusion, what a
// disabled group or one without fluid leaves alone, and missing arrays.
#include "particles/DensityConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

using namespace QuorCoreTest;
using Quor::DensityConstraintGroup;
using Quor::Interaction;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
using Pair = std::pair<int, int>;

// A solver whose particles are all fluid unless told otherwise, with every
// fluid array bound through the interface. Neighbour lists are set by hand.
class FluidScene
{
public:
    explicit FluidScene(int n, float radius = 1.0f)
        : particles(n), radii(n, radius), restDensities(n, 1.0f), viscosities(n, 0.0f), tension(n, 0.0f),
          confinement(n, 0.0f), drag(n, 0.0f), pressure(n, 0.0f), diffusion(n, 0.0f), buoyancy(n, -1.0f),
          vorticities(n, Vector4::Zero()), fluidData(n, Vector4::Zero()), userData(n, Vector4::Zero())
    {
        solver = CreateSolver(n);
        for (int p = 0; p < n; ++p)
            particles.phases[static_cast<size_t>(p)] = MakePhase(0, QuorPhaseFluid);
        particles.Bind(solver);
        SetParticleSmoothingRadii(solver, radii.data());
        SetParticleRestDensities(solver, restDensities.data());
        SetParticleViscosities(solver, viscosities.data());
        SetParticleSurfaceTension(solver, tension.data());
        SetParticleVorticityConfinement(solver, confinement.data());
        SetParticleAtmosphericDragPressure(solver, drag.data(), pressure.data());
        SetParticleDiffusion(solver, diffusion.data());
        SetParticleBuoyancy(solver, buoyancy.data());
        SetParticleVorticities(solver, C(vorticities.data()));
        SetParticleFluidData(solver, C(fluidData.data()));
        SetParticleUserData(solver, C(userData.data()));
        std::vector<int> all(static_cast<size_t>(n));
        for (int p = 0; p < n; ++p)
            all[static_cast<size_t>(p)] = p;
        Group().ActivateConstraints(all.data(), n);
        Group().UpdateKernels();
    }
    ~FluidScene() { DestroySolver(solver); }
    FluidScene(const FluidScene&) = delete;
    FluidScene& operator=(const FluidScene&) = delete;

    DensityConstraintGroup& Group() { return Internal(solver)->GetDensityGroup(); }

    // Colour groups of packets, one pair per packet, then the (empty)
    // interlevel group.
    void SetGroups(const std::vector<std::vector<Pair>>& groups)
    {
        DensityConstraintGroup& g = Group();
        g.interactions.clear();
        g.packetEnds.clear();
        g.groupEnds.clear();
        for (const std::vector<Pair>& group : groups)
        {
            for (const Pair& pair : group)
            {
                g.interactions.emplace_back(pair.first, pair.second);
                g.packetEnds.push_back(static_cast<int>(g.interactions.size()));
            }
            g.groupEnds.push_back(static_cast<int>(g.packetEnds.size()));
        }
        g.packetEnds.push_back(static_cast<int>(g.interactions.size()));
        g.groupEnds.push_back(static_cast<int>(g.packetEnds.size()));
    }

    void Place(int p, float x, float y = 0.0f, float z = 0.0f)
    {
        particles.positions[static_cast<size_t>(p)] = Vector4(x, y, z, 0.0f);
    }
    Vector4 Position(int p) const { return particles.positions[static_cast<size_t>(p)]; }
    const Vector4& Data(int p) const { return fluidData[static_cast<size_t>(p)]; }

    QuorSolver* solver = nullptr;
    HostParticles particles;
    std::vector<float> radii, restDensities, viscosities, tension, confinement, drag, pressure, diffusion,
        buoyancy;
    AlignedVector<Vector4> vorticities, fluidData, userData;
};

float W0(const DensityConstraintGroup& g, float h)
{
    return g.poly6.W(0.0f, h);
}
} // namespace

// --- densities and multipliers -----------------------------------------------------

TEST(DensityConstraintTest, AnIsolatedParticleHasItsOwnKernelAsDensity)
{
    FluidScene scene(1, 1.3f);
    scene.particles.invMasses[0] = 0.5f;
    scene.SetGroups({});
    DensityConstraintGroup& g = scene.Group();
    const float w0 = W0(g, 1.3f);

    // Rest density above the particle's density: the constraint is negative
    // and, without surface tension, nothing pulls.
    scene.restDensities[0] = 4.0f * w0;
    g.Apply(kDt);
    EXPECT_FLOAT_EQ(scene.Data(0).x(), w0 * 2.0f);
    EXPECT_EQ(scene.Data(0).y(), 0.0f);
    const float s = g.spiky.W(0.0f, 1.3f) * 2.0f / scene.restDensities[0];
    EXPECT_FLOAT_EQ(scene.Data(0).z(), s);
    EXPECT_FLOAT_EQ(scene.Data(0).w(), s * s);

    // Surface tension 2 lets a constraint of -0.5 through unchanged.
    scene.tension[0] = 2.0f;
    scene.restDensities[0] = 4.0f * w0;
    g.Apply(kDt);
    const float sum = scene.Data(0).w();
    EXPECT_FLOAT_EQ(scene.Data(0).x() / scene.restDensities[0] - 1.0f, -0.5f);
    EXPECT_NEAR(scene.Data(0).y(), 0.5f / (0.5f * sum + FLT_EPSILON), 1e-5f * scene.Data(0).y());
    // ...while a deeper deficit is clamped at -0.5 x surface tension.
    scene.tension[0] = 0.5f;
    g.Apply(kDt);
    EXPECT_NEAR(scene.Data(0).y(), 0.25f / (0.5f * sum + FLT_EPSILON), 1e-5f * scene.Data(0).y());
    EXPECT_EQ(scene.Position(0), Vector4::Zero());
}

TEST(DensityConstraintTest, ACompressedPairIsPushedApartSymmetrically)
{
    FluidScene scene(2);
    scene.Place(0, 0.0f, 0.0f, 0.0f);
    scene.Place(1, 0.3f, 0.4f, 0.0f);
    scene.SetGroups({{{0, 1}}});
    DensityConstraintGroup& g = scene.Group();
    const float density = W0(g, 1.0f) + g.poly6.W(0.5f, 1.0f);
    scene.restDensities.assign(2, 0.8f * density);
    g.Apply(kDt);

    for (int p : {0, 1})
    {
        EXPECT_NEAR(scene.Data(p).x(), density, 1e-5f * density);
        EXPECT_LT(scene.Data(p).y(), 0.0f);
    }
    const Interaction& it = g.interactions[0];
    EXPECT_NEAR((it.direction - Vector4(-0.6f, -0.8f, 0, 0)).norm(), 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(it.avgKernel, g.poly6.W(0.5f, 1.0f));
    EXPECT_FLOAT_EQ(it.avgGradient, g.spiky.W(0.5f, 1.0f));

    const Vector4 da = scene.Position(0) - Vector4::Zero();
    const Vector4 db = scene.Position(1) - Vector4(0.3f, 0.4f, 0, 0);
    EXPECT_GT(da.norm(), 1e-3f);
    EXPECT_NEAR((da + db).norm(), 0.0f, 1e-6f);
    // Along the line between them, apart.
    EXPECT_NEAR(da.normalized().dot(Vector4(-0.6f, -0.8f, 0, 0)), 1.0f, 1e-5f);
}

TEST(DensityConstraintTest, ACompressedPairRelaxesToItsRestDensity)
{
    // Two particles of unequal mass start closer than their rest density
    // allows; repeated applications bring them to the distance where it
    // holds (up to the small artificial pressure), the heavier moving less.
    for (bool planar : {false, true})
    {
        FluidScene scene(2);
        if (planar)
        {
            SolverParameters parameters = Parameters(scene.solver);
            parameters.mode = 1;
            SetSolverParameters(scene.solver, &parameters);
            Internal(scene.solver)->dimensionMask = Vector4(1, 1, 0, 0);
            scene.Group().UpdateKernels();
        }
        DensityConstraintGroup& g = scene.Group();
        scene.particles.invMasses[1] = 0.25f;
        scene.Place(0, 0.0f);
        scene.Place(1, 0.35f);
        scene.SetGroups({{{0, 1}}});
        // Rest densities that hold at a distance of 0.6 for both.
        const float sum = W0(g, 1.0f) + g.poly6.W(0.6f, 1.0f);
        scene.restDensities[0] = sum;
        scene.restDensities[1] = sum * 4.0f;
        for (int k = 0; k < 30; ++k)
            g.Apply(kDt);
        const float r = (scene.Position(1) - scene.Position(0)).norm();
        EXPECT_NEAR(r, 0.6f, 0.006f) << "2D " << planar;
        EXPECT_NEAR(scene.Data(0).x() / scene.restDensities[0], 1.0f, 2e-3f) << "2D " << planar;
        // Momentum: the mass-weighted centre stays where it was.
        const float centre = (scene.Position(0).x() * 1.0f + scene.Position(1).x() * 4.0f) / 5.0f;
        EXPECT_NEAR(centre, 0.35f * 4.0f / 5.0f, 1e-5f) << "2D " << planar;
    }
}

TEST(DensityConstraintTest, TheMultiplierDividesByTheSquaredNormOfTheConstraintGradient)
{
    // Particle 0 between two neighbours on the x axis, at 0.4 either side,
    // and one at 0.5 above it. Its constraint gradient has one term per
    // neighbour (volume x kernel gradient along the pair) and its own term,
    // minus their vector sum: the two x neighbours cancel in that sum, the
    // one above does not. Worked out by hand from the kernels.
    FluidScene scene(4);
    scene.Place(1, 0.4f);
    scene.Place(2, -0.4f);
    scene.Place(3, 0.0f, 0.5f);
    scene.SetGroups({{{0, 1}}, {{0, 2}}, {{0, 3}}});
    DensityConstraintGroup& g = scene.Group();
    const float rest = 0.5f * (W0(g, 1.0f) + 2.0f * g.poly6.W(0.4f, 1.0f) + g.poly6.W(0.5f, 1.0f));
    scene.restDensities.assign(4, rest);
    g.Apply(kDt);

    const float v = 1.0f / rest;
    const float gx = v * g.spiky.W(0.4f, 1.0f);
    const float gy = v * g.spiky.W(0.5f, 1.0f);
    const float own = v * g.spiky.W(0.0f, 1.0f);
    // Neighbour terms squared, the kernel's own term squared, and the
    // squared length of the vector sum (only the neighbour above is left).
    const float norm2 = 2.0f * gx * gx + gy * gy + own * own + gy * gy;
    const Vector4& F = scene.Data(0);
    EXPECT_NEAR(F.w(), norm2, 1e-5f * norm2);
    const float density = W0(g, 1.0f) + 2.0f * g.poly6.W(0.4f, 1.0f) + g.poly6.W(0.5f, 1.0f);
    EXPECT_NEAR(F.x(), density, 1e-5f * density);
    const float C = density / rest - 1.0f;
    ASSERT_GT(C, 0.5f);
    EXPECT_NEAR(F.y(), -C / norm2, 1e-5f * C / norm2);
    // The magnitudes are still summed in z.
    EXPECT_NEAR(F.z(), 2.0f * gx + gy + own, 1e-5f * std::fabs(F.z()));
}

TEST(DensityConstraintTest, PacketsOfOneGroupAndOfSeveralGroupsGiveOneResult)
{
    // A chain 0-1-2-3: pairs that share a particle sit in different groups,
    // so a group's packets can run at once. Laid out as one group per pair
    // or as two colour groups, the solve must give the same bits.
    auto run = [](const std::vector<std::vector<Pair>>& groups)
    {
        FluidScene scene(4);
        for (int p = 0; p < 4; ++p)
            scene.Place(p, 0.3f * static_cast<float>(p), 0.01f * static_cast<float>(p * p));
        scene.restDensities.assign(4, 1.0f);
        scene.SetGroups(groups);
        scene.Group().Apply(kDt);
        scene.Group().Apply(kDt);
        return std::vector<Vector4>(scene.particles.positions.begin(), scene.particles.positions.end());
    };
    const std::vector<Vector4> a = run({{{0, 1}, {2, 3}}, {{1, 2}}});
    const std::vector<Vector4> b = run({{{0, 1}}, {{2, 3}}, {{1, 2}}});
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(a[static_cast<size_t>(p)], b[static_cast<size_t>(p)]) << p;
    EXPECT_NE(a[0], Vector4(0, 0, 0, 0));
}

// --- user data ----------------------------------------------------------------------

TEST(DensityConstraintTest, UserDataDiffusesBetweenNeighboursOnlyWithDiffusion)
{
    FluidScene scene(2);
    scene.Place(0, 0.0f);
    scene.Place(1, 0.5f);
    scene.SetGroups({{{0, 1}}});
    scene.userData[0] = Vector4(1, 2, 3, 4);
    scene.userData[1] = Vector4(-1, 0, 5, 4);
    scene.Group().Apply(kDt);
    EXPECT_EQ(scene.userData[0], Vector4(1, 2, 3, 4));
    EXPECT_EQ(scene.userData[1], Vector4(-1, 0, 5, 4));

    scene.diffusion.assign(2, 3.0f);
    const Vector4 total = scene.userData[0] + scene.userData[1];
    const Vector4 before = scene.userData[1] - scene.userData[0];
    scene.Group().Apply(kDt);
    // The kernel of the pair's distance as this application found it (the
    // first one moved them apart).
    const float k = 6.0f * scene.Group().interactions[0].avgKernel * kDt;
    EXPECT_GT(k, 0.0f);
    const Vector4 delta = scene.userData[0] - Vector4(1, 2, 3, 4);
    EXPECT_NEAR((delta - before * k).norm(), 0.0f, 1e-5f);
    EXPECT_NEAR((scene.userData[0] + scene.userData[1] - total).norm(), 0.0f, 1e-5f);
    // Equal lanes stay equal.
    EXPECT_EQ(scene.userData[0].w(), 4.0f);
}

TEST(DensityConstraintTest, DiffusionKeepsTheVolumeWeightedSumOfUserData)
{
    // Volumes (mass / rest density) set through both the inverse masses and
    // the rest densities; equal volumes exchange equal and opposite amounts.
    struct Case
    {
        float invMass[3];
        float rest[3];
    };
    const Case cases[] = {
        {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}},
        {{1.0f, 0.25f, 1.0f}, {1.0f, 1.0f, 1.0f}},
        {{1.0f, 1.0f, 2.0f}, {1.0f, 3.0f, 0.5f}},
        {{0.1f, 2.0f, 1.0f}, {8.0f, 0.2f, 1.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.invMass[1]);
        // A chain 0-1-2 in two colour groups, kept from moving by a rest
        // density far above what it has.
        FluidScene scene(3);
        float volume[3];
        for (int p = 0; p < 3; ++p)
        {
            scene.Place(p, 0.4f * static_cast<float>(p));
            scene.particles.invMasses[static_cast<size_t>(p)] = c.invMass[p];
            scene.restDensities[static_cast<size_t>(p)] = c.rest[p] * 100.0f;
            volume[p] = 1.0f / (c.invMass[p] * c.rest[p] * 100.0f);
        }
        scene.diffusion.assign(3, 20.0f);
        scene.userData[0] = Vector4(1, 0, 2, 0);
        scene.userData[1] = Vector4(0, 1, 2, 0);
        scene.userData[2] = Vector4(0, 0, 2, 5);
        scene.SetGroups({{{0, 1}}, {{1, 2}}});
        auto weighted = [&]()
        {
            Eigen::Vector4d sum = Eigen::Vector4d::Zero();
            for (int p = 0; p < 3; ++p)
                sum += scene.userData[static_cast<size_t>(p)].cast<double>() * volume[p];
            return sum;
        };
        const Eigen::Vector4d before = weighted();
        const Vector4 first0 = scene.userData[0], first1 = scene.userData[1];
        scene.Group().Apply(kDt);
        // The first pair's exchange, by hand: the amount moved is the
        // difference times k times the harmonic mean volume.
        const float k = 40.0f * scene.Group().interactions[0].avgKernel * kDt;
        const float harmonic = 2.0f * volume[0] * volume[1] / (volume[0] + volume[1]);
        const Vector4 moved = (first1 - first0) * (k * harmonic);
        const Vector4 change0 = scene.userData[0] - first0;
        EXPECT_NEAR((change0 - moved / volume[0]).norm(), 0.0f, 1e-5f * moved.norm() / volume[0]);
        if (c.invMass[0] == c.invMass[1] && c.rest[0] == c.rest[1])
        {
            EXPECT_NEAR((change0 - (first1 - first0) * k).norm(), 0.0f, 1e-6f);
        }
        for (int it = 0; it < 50; ++it)
            scene.Group().Apply(kDt);
        const Eigen::Vector4d after = weighted();
        EXPECT_LT((after - before).norm(), 1e-5 * before.norm());
        // It did diffuse: the end of the chain took some of the first lane.
        EXPECT_GT(scene.userData[2].x(), 1e-3f);
        // Equal lanes stay equal.
        for (int p = 0; p < 3; ++p)
            EXPECT_FLOAT_EQ(scene.userData[static_cast<size_t>(p)].z(), 2.0f);
    }
}

// --- what is left alone ---------------------------------------------------------------

TEST(DensityConstraintTest, ADisabledGroupLeavesEveryArrayUntouched)
{
    FluidScene scene(2);
    scene.Place(0, 0.0f);
    scene.Place(1, 0.2f);
    scene.SetGroups({{{0, 1}}});
    scene.diffusion.assign(2, 1.0f);
    scene.userData[1] = Vector4(1, 1, 1, 1);
    scene.fluidData[0] = Vector4(7, 7, 7, 7);
    ConstraintGroupParameters off;
    GetConstraintGroupParameters(scene.solver, QuorConstraintDensity, &off);
    off.enabled = 0;
    SetConstraintGroupParameters(scene.solver, QuorConstraintDensity, &off);
    scene.Group().Apply(kDt);
    EXPECT_EQ(scene.Position(0), Vector4(0, 0, 0, 0));
    EXPECT_EQ(scene.Position(1), Vector4(0.2f, 0, 0, 0));
    EXPECT_EQ(scene.fluidData[0], Vector4(7, 7, 7, 7));
    EXPECT_EQ(scene.userData[0], Vector4::Zero());
}

TEST(DensityConstraintTest, FluidDataOfOtherParticlesReadsZero)
{
    FluidScene scene(3);
    scene.Place(0, 0.0f);
    scene.Place(1, 0.5f);
    scene.Place(2, 5.0f);
    scene.particles.phases[2] = MakePhase(0, 0);
    const int solid = 2;
    scene.Group().DeactivateConstraints(&solid, 1);
    scene.fluidData[2] = Vector4(3, 3, 3, 3);
    scene.SetGroups({{{0, 1}}});
    scene.Group().Apply(kDt);
    EXPECT_EQ(scene.fluidData[2], Vector4::Zero());
    EXPECT_GT(scene.Data(0).x(), 0.0f);
}

TEST(DensityConstraintTest, WithoutFluidParticlesNothingIsTouchedOrNeeded)
{
    FluidScene scene(2);
    DensityConstraintGroup& g = scene.Group();
    g.activeConstraints.clear();
    scene.SetGroups({});
    scene.fluidData[0] = Vector4(7, 7, 7, 7);
    g.Apply(kDt);
    EXPECT_EQ(scene.fluidData[0], Vector4(7, 7, 7, 7));
    // Nothing is read, so nothing needs to be bound.
    SetParticleSmoothingRadii(scene.solver, nullptr);
    SetParticleFluidData(scene.solver, nullptr);
    g.Apply(kDt);
    EXPECT_EQ(scene.fluidData[0], Vector4(7, 7, 7, 7));
}

TEST(DensityConstraintTest, PacketAndInteractionLookupsStartAtZero)
{
    FluidScene scene(4);
    DensityConstraintGroup& g = scene.Group();
    scene.SetGroups({{{0, 1}, {2, 3}}, {{1, 2}}});
    // packetEnds 1, 2, 3, 3 and groupEnds 2, 3, 4.
    EXPECT_EQ(g.GetFirstPacketInGroup(0), 0);
    EXPECT_EQ(g.GetFirstPacketInGroup(1), 2);
    EXPECT_EQ(g.GetFirstPacketInGroup(2), 3);
    EXPECT_EQ(g.GetFirstPacketInGroup(3), 0);
    EXPECT_EQ(g.GetFirstPacketInGroup(-1), 0);
    EXPECT_EQ(g.GetFirstInteractionInPacket(0), 0);
    EXPECT_EQ(g.GetFirstInteractionInPacket(2), 2);
    EXPECT_EQ(g.GetFirstInteractionInPacket(4), 0);
}

// --- the interface ----------------------------------------------------------------------

TEST(FluidApiTest, SettersStoreTheirArraysAndNullUnbinds)
{
    QuorSolver* solver = CreateSolver(4);
    DensityConstraintGroup& g = Internal(solver)->GetDensityGroup();
    std::vector<float> floats(4, 1.0f);
    AlignedVector<Vector4> vectors(4, Vector4::Zero());
    using FloatSetter = void (*)(QuorSolver*, float*);
    using VectorSetter = void (*)(QuorSolver*, QuorVector4*);
    const std::pair<FloatSetter, float * DensityConstraintGroup::*> floatSetters[] = {
        {SetParticleSmoothingRadii, &DensityConstraintGroup::smoothingRadii},
        {SetParticleBuoyancy, &DensityConstraintGroup::buoyancies},
        {SetParticleRestDensities, &DensityConstraintGroup::restDensities},
        {SetParticleViscosities, &DensityConstraintGroup::viscosities},
        {SetParticleSurfaceTension, &DensityConstraintGroup::surfaceTension},
        {SetParticleVorticityConfinement, &DensityConstraintGroup::vorticityConfinement},
        {SetParticleDiffusion, &DensityConstraintGroup::diffusion}};
    for (const auto& [setter, field] : floatSetters)
    {
        setter(solver, floats.data());
        EXPECT_EQ(g.*field, floats.data());
        setter(nullptr, nullptr);
        EXPECT_EQ(g.*field, floats.data());
        setter(solver, nullptr);
        EXPECT_EQ(g.*field, nullptr);
    }
    const std::pair<VectorSetter, Vector4 * DensityConstraintGroup::*> vectorSetters[] = {
        {SetParticleVorticities, &DensityConstraintGroup::vorticities},
        {SetParticleFluidData, &DensityConstraintGroup::fluidData},
        {SetParticleUserData, &DensityConstraintGroup::userData}};
    for (const auto& [setter, field] : vectorSetters)
    {
        setter(solver, C(vectors.data()));
        EXPECT_EQ(g.*field, vectors.data());
        setter(nullptr, nullptr);
        EXPECT_EQ(g.*field, vectors.data());
        setter(solver, nullptr);
        EXPECT_EQ(g.*field, nullptr);
    }
    std::vector<float> other(4, 2.0f);
    SetParticleAtmosphericDragPressure(solver, floats.data(), other.data());
    EXPECT_EQ(g.atmosphericDrag, floats.data());
    EXPECT_EQ(g.atmosphericPressure, other.data());
    SetParticleAtmosphericDragPressure(nullptr, nullptr, nullptr);
    EXPECT_EQ(g.atmosphericDrag, floats.data());
    SetParticleAtmosphericDragPressure(solver, nullptr, nullptr);
    EXPECT_EQ(g.atmosphericDrag, nullptr);
    EXPECT_EQ(g.atmosphericPressure, nullptr);
    DestroySolver(solver);
}

TEST(FluidApiTest, KernelsFollowTheSolverMode)
{
    QuorSolver* solver = CreateSolver(1);
    DensityConstraintGroup& g = Internal(solver)->GetDensityGroup();
    EXPECT_FLOAT_EQ(g.poly6.W(0, 1), 315.0f / (64.0f * 3.14159265f));
    EXPECT_FLOAT_EQ(g.spiky.W(0, 1), -45.0f / 3.14159265f);
    SolverParameters parameters = Parameters(solver);
    parameters.mode = 1;
    SetSolverParameters(solver, &parameters);
    g.UpdateKernels();
    EXPECT_FLOAT_EQ(g.poly6.W(0, 1), 4.0f / 3.14159265f);
    EXPECT_FLOAT_EQ(g.spiky.W(0, 1), -30.0f / 3.14159265f);
    EXPECT_TRUE(g.poly6.is2D && g.spiky.is2D);
    parameters.mode = 0;
    SetSolverParameters(solver, &parameters);
    g.UpdateKernels();
    EXPECT_FALSE(g.poly6.is2D || g.spiky.is2D);
    DestroySolver(solver);
}

// --- missing arrays ---------------------------------------------------------------------

namespace
{
struct MissingCase
{
    void (*unbind)(FluidScene&);
    const char* named;
};
const MissingCase kMissing[] = {
    {[](FluidScene& s) { SetParticlePositions(s.solver, nullptr); }, "particle positions"},
    {[](FluidScene& s) { SetParticleInverseMasses(s.solver, nullptr); }, "inverse masses"},
    {[](FluidScene& s) { SetParticleSmoothingRadii(s.solver, nullptr); }, "smoothing radii"},
    {[](FluidScene& s) { SetParticleRestDensities(s.solver, nullptr); }, "rest densities"},
    {[](FluidScene& s) { SetParticleSurfaceTension(s.solver, nullptr); }, "surface tension"},
    {[](FluidScene& s) { SetParticleFluidData(s.solver, nullptr); }, "fluid data"},
};
} // namespace

#if QUOR_ASSERTS_ENABLED
#if !defined(__SANITIZE_THREAD__)
TEST(DensityConstraintDeathTest, AMissingArrayIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const MissingCase& c : kMissing)
    {
        FluidScene scene(2);
        scene.Place(1, 0.5f);
        scene.SetGroups({{{0, 1}}});
        c.unbind(scene);
        EXPECT_DEATH(scene.Group().Apply(kDt), c.named);
    }
}
#endif
#else
TEST(DensityConstraintTest, AMissingArraySkipsTheSolve)
{
    for (const MissingCase& c : kMissing)
    {
        FluidScene scene(2);
        scene.Place(1, 0.2f);
        scene.SetGroups({{{0, 1}}});
        scene.fluidData[0] = Vector4(7, 7, 7, 7);
        c.unbind(scene);
        scene.Group().Apply(kDt);
        EXPECT_EQ(scene.Position(0), Vector4::Zero()) << c.named;
        EXPECT_EQ(scene.Position(1), Vector4(0.2f, 0, 0, 0)) << c.named;
        EXPECT_EQ(scene.fluidData[0], Vector4(7, 7, 7, 7)) << c.named;
    }
}
#endif

TEST(DensityConstraintTest, WithoutOptionalArraysTheSolveStillRuns)
{
    // Diffusion, user data, vorticities and normals only feed the diffusion
    // and the velocity corrections; without them the densities are solved.
    FluidScene scene(2);
    scene.Place(1, 0.2f);
    scene.SetGroups({{{0, 1}}});
    SetParticleDiffusion(scene.solver, nullptr);
    SetParticleUserData(scene.solver, nullptr);
    SetParticleVorticities(scene.solver, nullptr);
    SetParticleNormals(scene.solver, nullptr);
    scene.Group().Apply(kDt);
    EXPECT_GT(scene.Position(1).x(), 0.2f);
    EXPECT_GT(scene.Data(0).x(), 0.0f);
}
