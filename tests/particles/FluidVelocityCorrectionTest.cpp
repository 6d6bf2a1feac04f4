// The fluid velocity corrections on lattice blocks with the solver's own
// neighbour lists: viscosity evens out a shear flow, vorticity confinement
// feeds a swirl, atmospheric drag and pressure act at the surface only,
// unbound coefficient arrays act as zero, and whole frames with every
// correction and the anisotropy on give the same bits with one worker and
// with seven.
#include "FluidBlockSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kSpacing = 0.1f;

// Whether particle i of an nx x ny x nz lattice is at least `layers` spacings
// from every face (a dimension of one layer has no faces).
bool Interior(int i, int nx, int ny, int nz, int layers)
{
    const int x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
    auto inside = [layers](int c, int n) { return n == 1 || (c >= layers && c < n - layers); };
    return inside(x, nx) && inside(y, ny) && inside(z, nz);
}

double AngularMomentumZ(FluidBlock& block, const Vector4& centre)
{
    double l = 0.0;
    for (int i = 0; i < block.count; ++i)
    {
        const Vector4 r = block.Position(i) - centre;
        const Vector4& v = block.Velocity(i);
        l += static_cast<double>(r.x() * v.y() - r.y() * v.x());
    }
    return l;
}

Vector4 Centre(FluidBlock& block)
{
    Vector4 c = Vector4::Zero();
    for (int i = 0; i < block.count; ++i)
        c += block.Position(i);
    return c / static_cast<float>(block.count);
}
} // namespace

// --- viscosity ---------------------------------------------------------------------

// A linear shear flow v_x = gamma (y - y_mid). XSPH viscosity moves each
// particle's velocity towards the kernel-weighted mean of its neighbours'; in
// the bulk, where the neighbourhood is symmetric, the mean of a linear field
// is the particle's own value and nothing changes, while the fastest layers
// at the top and bottom are held back by the slower ones below and above
// them. Pair by pair what one particle gains its neighbour of equal volume
// loses, so momentum is kept and the kinetic energy of the shear falls, the
// more the higher the viscosity.
TEST(FluidViscosity, DampsAShearFlowAtItsFastLayersAndKeepsMomentum)
{
    constexpr int nx = 8, ny = 8, nz = 4;
    constexpr float gamma = 2.0f;
    auto shear = [](float viscosity, double& energyBefore, double& energyAfter, Vector4& momentumChange,
                    float& topSpeedRatio, float& interiorChange)
    {
        FluidBlock block(nx, ny, nz, kSpacing);
        block.SearchAndSolve();
        const float mid = 0.5f * (ny - 1) * kSpacing;
        std::vector<float> before(static_cast<size_t>(block.count));
        for (int i = 0; i < block.count; ++i)
        {
            block.Velocity(i) = Vector4::Zero();
            block.Velocity(i).x() = gamma * (block.Position(i).y() - mid);
            before[static_cast<size_t>(i)] = block.Velocity(i).x();
        }
        std::fill(block.viscosities.begin(), block.viscosities.end(), viscosity);
        energyBefore = block.KineticEnergy();
        const Vector4 momentum = block.Momentum();
        block.Correct();
        energyAfter = block.KineticEnergy();
        momentumChange = block.Momentum() - momentum;
        // The top layer, away from the side walls.
        float top = 0.0f, topBefore = 0.0f;
        interiorChange = 0.0f;
        for (int i = 0; i < block.count; ++i)
        {
            const int y = (i / nx) % ny;
            const int x = i % nx, z = i / (nx * ny);
            if (y == ny - 1 && x > 0 && x < nx - 1 && z > 0 && z < nz - 1)
            {
                top += block.Velocity(i).x();
                topBefore += before[static_cast<size_t>(i)];
            }
            if (Interior(i, nx, ny, nz, 2))
                interiorChange = std::max(interiorChange,
                                          std::fabs(block.Velocity(i).x() - before[static_cast<size_t>(i)]));
        }
        topSpeedRatio = top / topBefore;
    };

    double e0 = 0, e1 = 0;
    Vector4 dp;
    float topRatio = 0, interior = 0;
    shear(0.0f, e0, e1, dp, topRatio, interior);
    EXPECT_EQ(e1, e0);
    EXPECT_EQ(topRatio, 1.0f);

    double weakBefore = 0, weakAfter = 0, strongBefore = 0, strongAfter = 0;
    float weakTop = 0, strongTop = 0;
    shear(0.05f, weakBefore, weakAfter, dp, weakTop, interior);
    EXPECT_LT(dp.head<3>().norm(), 1e-4f);
    shear(0.2f, strongBefore, strongAfter, dp, strongTop, interior);
    EXPECT_LT(dp.head<3>().norm(), 1e-4f);
    // The bulk of a linear profile is left alone, to rounding of the
    // lattice's symmetric sums (velocities of order gamma x 0.35 = 0.7).
    EXPECT_LT(interior, 1e-4f);

    EXPECT_LT(weakAfter, weakBefore);
    EXPECT_LT(strongAfter, weakAfter);
    EXPECT_LT(weakTop, 1.0f);
    EXPECT_LT(strongTop, weakTop);
    // Still a shear flow: the top layer is slowed, not reversed.
    EXPECT_GT(strongTop, 0.0f);
}

// --- vorticity confinement ---------------------------------------------------------

// A planar disc of fluid turning rigidly. The vorticity of each particle is
// the (negated) SPH curl of the velocity field, along the axis of rotation;
// confinement pushes each particle across the gradient of the vorticity's
// magnitude, which at the rim of the swirl points into it, so the rim turns
// faster: the swirl gains kinetic energy and angular momentum. Without
// confinement the velocities are untouched while the vorticities are still
// written.
TEST(FluidVorticity, ConfinementFeedsASwirlAndIsOffAtZero)
{
    constexpr int side = 16;
    constexpr float omega = 3.0f;
    auto swirl = [](float confinement, double& energyGain, double& momentumGain, Vector4& interiorVorticity)
    {
        FluidBlock block(side, side, 1, kSpacing, true);
        // Kernel values and densities without moving the particles: the disc
        // stays an exact lattice, whose bulk has no vorticity gradient.
        SetGroup(block.solver, QuorConstraintDensity, 1, 2, true, 0.0f);
        block.SearchAndSolve();
        const Vector4 centre = Centre(block);
        for (int i = 0; i < block.count; ++i)
        {
            const Vector4 r = block.Position(i) - centre;
            Vector4 v = Vector4::Zero();
            v.x() = -omega * r.y();
            v.y() = omega * r.x();
            block.Velocity(i) = v;
        }
        std::fill(block.confinement.begin(), block.confinement.end(), confinement);
        const double e = block.KineticEnergy();
        const double l = AngularMomentumZ(block, centre);
        block.Correct();
        energyGain = block.KineticEnergy() - e;
        momentumGain = AngularMomentumZ(block, centre) - l;
        const int middle = side / 2 * side + side / 2;
        interiorVorticity = block.vorticities[static_cast<size_t>(middle)];
    };

    double energy = 0, momentum = 0;
    Vector4 vorticity;
    swirl(0.0f, energy, momentum, vorticity);
    EXPECT_EQ(energy, 0.0);
    EXPECT_EQ(momentum, 0.0);
    // Along the axis in the right-handed sense, twice the rate of turn in
    // size to within a quarter: with a support of two spacings the lattice's
    // kernel-gradient sums fall short of the continuum's by about an eighth.
    EXPECT_LT(std::hypot(vorticity.x(), vorticity.y()), 1e-4f * vorticity.z());
    EXPECT_GT(vorticity.z(), 0.75f * 2.0f * omega) << vorticity.z();
    EXPECT_LT(vorticity.z(), 1.25f * 2.0f * omega) << vorticity.z();

    swirl(0.5f, energy, momentum, vorticity);
    EXPECT_GT(energy, 0.0);
    EXPECT_GT(momentum, 0.0);
}

// --- atmospheric drag and pressure --------------------------------------------------

// A block at rest in a wind. Drag acts in proportion to how far a particle's
// density falls short of its rest density: the corners, with the fewest
// neighbours, are pulled hardest towards the wind, the bulk (at rest density)
// not at all; every pull is along the wind. Atmospheric pressure pushes along
// the surface normal, which at the surface points into the fluid, and
// vanishes in the bulk where the neighbours' gradients cancel.
TEST(FluidAtmosphere, DragPullsTheSurfaceTowardsTheWindAndPressurePushesItIn)
{
    constexpr int n = 6;
    FluidBlock block(n, n, n, kSpacing);
    block.SearchAndSolve();
    Vector4 wind = Vector4::Zero();
    wind.x() = 2.0f;
    wind.y() = -1.0f;
    std::fill(block.particles.winds.begin(), block.particles.winds.end(), wind);
    std::fill(block.drag.begin(), block.drag.end(), 3.0f);
    for (int i = 0; i < block.count; ++i)
        block.Velocity(i) = Vector4::Zero();
    block.Correct();

    const int corner = 0;
    const Vector4 pull = block.Velocity(corner);
    EXPECT_GT(pull.dot(wind), 0.0f);
    EXPECT_LT((pull - wind * (pull.dot(wind) / wind.squaredNorm())).norm(), 1e-6f * pull.norm());
    // The corner's shortfall is large (an eighth of a full neighbourhood), so
    // the pull is of order drag x dt x |wind|, and never more.
    EXPECT_GT(pull.norm(), 0.1f * 3.0f * kFluidDt * wind.norm());
    EXPECT_LE(pull.norm(), 3.0f * kFluidDt * wind.norm());
    for (int i = 0; i < block.count; ++i)
    {
        const Vector4& v = block.Velocity(i);
        EXPECT_LE(v.norm(), pull.norm() * (1.0f + 1e-5f)) << i;
        if (Interior(i, n, n, n, 2))
        {
            EXPECT_LT(v.norm(), 1e-3f * pull.norm()) << i;
        }
    }

    // Pressure alone, on the same block.
    FluidBlock pressed(n, n, n, kSpacing);
    pressed.SearchAndSolve();
    std::fill(pressed.pressure.begin(), pressed.pressure.end(), 1.0f);
    for (int i = 0; i < pressed.count; ++i)
        pressed.Velocity(i) = Vector4::Zero();
    pressed.Correct();
    const Vector4 centre = Centre(pressed);
    float largest = 0.0f;
    for (int i = 0; i < pressed.count; ++i)
        largest = std::max(largest, pressed.Velocity(i).norm());
    EXPECT_GT(largest, 0.0f);
    for (int i = 0; i < pressed.count; ++i)
    {
        const Vector4& v = pressed.Velocity(i);
        if (Interior(i, n, n, n, 2))
        {
            EXPECT_LT(v.norm(), 1e-3f * largest) << i;
        }
        else if (!Interior(i, n, n, n, 1))
        {
            // On a face of the block.
            EXPECT_GT(v.dot(centre - pressed.Position(i)), 0.0f) << i;
        }
    }
}

// A block compressed beyond its rest density has no shortfall anywhere and
// feels no drag, however strong, while pressure still acts.
TEST(FluidAtmosphere, NoDragAtOrAboveRestDensity)
{
    FluidBlock block(4, 4, 4, kSpacing);
    // Rest density far below what the lattice has.
    std::fill(block.rest.begin(), block.rest.end(), 0.1f * block.rest[0]);
    block.SearchAndSolve();
    std::fill(block.particles.winds.begin(), block.particles.winds.end(), Vector4(5, 0, 0, 0));
    std::fill(block.drag.begin(), block.drag.end(), 10.0f);
    for (int i = 0; i < block.count; ++i)
        block.Velocity(i) = Vector4::Zero();
    block.Correct();
    for (int i = 0; i < block.count; ++i)
        EXPECT_EQ(block.Velocity(i), Vector4::Zero()) << i;

    std::fill(block.pressure.begin(), block.pressure.end(), 1.0f);
    block.Correct();
    EXPECT_GT(block.Velocity(0).norm(), 0.0f);
}

// --- what is left alone --------------------------------------------------------------

// With every coefficient zero the velocities keep their bits, while the
// vorticities and surface normals are still written.
TEST(FluidCorrections, ZeroCoefficientsLeaveVelocitiesButFillVorticityAndNormals)
{
    FluidBlock block(5, 5, 5, kSpacing);
    block.SearchAndSolve();
    for (int i = 0; i < block.count; ++i)
        block.Velocity(i) = Vector4(std::sin(0.7f * i), std::cos(1.3f * i), 0.5f * std::sin(2.1f * i), 0.0f);
    const AlignedVector<Vector4> before = block.particles.velocities;
    block.Correct();
    EXPECT_EQ(std::memcmp(before.data(), block.particles.velocities.data(), sizeof(Vector4) * before.size()),
              0);
    EXPECT_GT(block.vorticities[0].norm(), 0.0f);
    EXPECT_GT(block.particles.normals[0].norm(), 0.0f);
}

// Each coefficient array the host leaves unbound acts as an array of zeros;
// vorticities and normals, which the corrections also write, may be unbound
// too (what needs them is skipped), and so may the winds (still air).
TEST(FluidCorrections, AnUnboundArrayActsAsZeros)
{
    struct Case
    {
        const char* name;
        std::function<void(FluidBlock&)> zero;
        std::function<void(FluidBlock&)> unbind;
    };
    auto fill = [](std::vector<float>& v, float x) { std::fill(v.begin(), v.end(), x); };
    const Case cases[] = {
        {"viscosities", [&](FluidBlock& b) { fill(b.viscosities, 0.0f); },
         [](FluidBlock& b) { SetParticleViscosities(b.solver, nullptr); }},
        {"confinement", [&](FluidBlock& b) { fill(b.confinement, 0.0f); },
         [](FluidBlock& b) { SetParticleVorticityConfinement(b.solver, nullptr); }},
        {"vorticities", [&](FluidBlock& b) { fill(b.confinement, 0.0f); },
         [](FluidBlock& b) { SetParticleVorticities(b.solver, nullptr); }},
        {"drag", [&](FluidBlock& b) { fill(b.drag, 0.0f); },
         [](FluidBlock& b) { SetParticleAtmosphericDragPressure(b.solver, nullptr, b.pressure.data()); }},
        {"pressure", [&](FluidBlock& b) { fill(b.pressure, 0.0f); },
         [](FluidBlock& b) { SetParticleAtmosphericDragPressure(b.solver, b.drag.data(), nullptr); }},
        {"normals", [&](FluidBlock& b) { fill(b.pressure, 0.0f); },
         [](FluidBlock& b) { SetParticleNormals(b.solver, nullptr); }},
        {"winds",
         [](FluidBlock& b)
         { std::fill(b.particles.winds.begin(), b.particles.winds.end(), Vector4::Zero()); },
         [](FluidBlock& b) { SetParticleWinds(b.solver, nullptr); }},
    };
    auto run = [](const std::function<void(FluidBlock&)>& change)
    {
        FluidBlock block(5, 5, 5, kSpacing);
        std::fill(block.viscosities.begin(), block.viscosities.end(), 0.1f);
        std::fill(block.confinement.begin(), block.confinement.end(), 0.3f);
        std::fill(block.drag.begin(), block.drag.end(), 2.0f);
        std::fill(block.pressure.begin(), block.pressure.end(), 0.5f);
        std::fill(block.particles.winds.begin(), block.particles.winds.end(), Vector4(1, 0, 0, 0));
        block.SearchAndSolve();
        for (int i = 0; i < block.count; ++i)
            block.Velocity(i) =
                Vector4(std::sin(0.7f * i), std::cos(1.3f * i), 0.5f * std::sin(2.1f * i), 0.0f);
        change(block);
        block.Correct();
        return block.particles.velocities;
    };
    const AlignedVector<Vector4> all = run([](FluidBlock&) {});
    for (const Case& c : cases)
    {
        const AlignedVector<Vector4> zeroed = run(c.zero);
        const AlignedVector<Vector4> unbound = run(c.unbind);
        // The case changes something, and unbinding changes it the same way.
        EXPECT_NE(std::memcmp(all.data(), zeroed.data(), sizeof(Vector4) * all.size()), 0) << c.name;
        EXPECT_EQ(std::memcmp(zeroed.data(), unbound.data(), sizeof(Vector4) * all.size()), 0) << c.name;
    }
}

// A solver whose density group is enabled but that has no fluid particle:
// nothing to correct and nothing read, even with no fluid array bound.
TEST(FluidCorrections, WithoutFluidParticlesNothingIsTouched)
{
    HostParticles particles(3);
    QuorSolver* solver = CreateSolver(3);
    particles.Bind(solver);
    particles.ActivateAll(solver);
    for (int i = 0; i < 3; ++i)
        particles.velocities[static_cast<size_t>(i)] = Vector4(1.0f + i, 2, 3, 0);
    Finish(CollisionDetection(solver, kFluidDt));
    const HostParticles before = particles;
    Quor::DensityConstraintGroup& group = Internal(solver)->GetDensityGroup();
    ASSERT_TRUE(group.IsEnabled());
    group.ApplyVelocityCorrections(kFluidDt);
    group.LaplacianSmoothing();
    EXPECT_EQ(particles.velocities, before.velocities);
    EXPECT_EQ(particles.anisotropies, before.anisotropies);
    EXPECT_EQ(particles.renderablePositions, before.renderablePositions);
    EXPECT_FALSE(Internal(solver)->HasInternalForces());
    DestroySolver(solver);
}

// A density group that is enabled but has no iterations is never applied in a
// step: there are no kernel values or densities of this step to correct with
// (the very first step would divide by zero densities), so the velocities are
// left as the step derived them.
TEST(FluidCorrections, NoIterationsNoCorrections)
{
    FluidBlock block(4, 4, 4, kSpacing);
    std::fill(block.viscosities.begin(), block.viscosities.end(), 0.5f);
    std::fill(block.pressure.begin(), block.pressure.end(), 1.0f);
    std::fill(block.confinement.begin(), block.confinement.end(), 1.0f);
    SetGroup(block.solver, QuorConstraintDensity, 1, 0, true);
    for (int i = 0; i < block.count; ++i)
        block.Velocity(i) = Vector4(0.3f, 0.0f, 0.0f, 0.0f);
    block.RunFrames(3);
    EXPECT_FALSE(block.Internal().HasInternalForces());
    for (int i = 0; i < block.count; ++i)
    {
        EXPECT_TRUE(block.Velocity(i).allFinite()) << i;
        // To the rounding of differentiating positions of about 0.3 over 1/60 s.
        EXPECT_LT((block.Velocity(i) - Vector4(0.3f, 0.0f, 0.0f, 0.0f)).norm(), 1e-4f) << i;
    }
    // A direct call does nothing either.
    const Vector4 before = block.Velocity(0);
    block.Correct();
    EXPECT_EQ(block.Velocity(0), before);
}

// --- threads -------------------------------------------------------------------------

// Whole frames of a falling, swirling block with viscosity, confinement, drag,
// pressure and the rendering ellipsoids on. The corrections walk the colour
// groups' packets in parallel; packets of one group share no particle, so one
// worker and seven give the same bits.
TEST(FluidCorrections, SameBitsWithOneWorkerAndWithSeven)
{
    struct Result
    {
        AlignedVector<Vector4> positions, velocities, renderable, anisotropies, vorticities;
    };
    auto simulate = [](int workers)
    {
        ScopedWorkerCount pool(workers);
        FluidBlock block(12, 12, 6, kSpacing);
        std::fill(block.viscosities.begin(), block.viscosities.end(), 0.05f);
        std::fill(block.confinement.begin(), block.confinement.end(), 0.2f);
        std::fill(block.drag.begin(), block.drag.end(), 1.0f);
        std::fill(block.pressure.begin(), block.pressure.end(), 0.1f);
        std::fill(block.tension.begin(), block.tension.end(), 0.5f);
        std::fill(block.particles.winds.begin(), block.particles.winds.end(), Vector4(1, 0, 0.5f, 0));
        SolverParameters parameters = Parameters(block.solver);
        parameters.gravity[1] = -9.81f;
        SetSolverParameters(block.solver, &parameters);
        const Vector4 centre = Centre(block);
        for (int i = 0; i < block.count; ++i)
        {
            const Vector4 r = block.Position(i) - centre;
            block.Velocity(i) = Vector4(-2.0f * r.y(), 2.0f * r.x(), 0.0f, 0.0f);
        }
        block.RunFrames(12);
        return Result{block.particles.positions, block.particles.velocities,
                      block.particles.renderablePositions, block.particles.anisotropies, block.vorticities};
    };
    const Result alone = simulate(0);
    const Result team = simulate(7);
    auto same = [](const AlignedVector<Vector4>& a, const AlignedVector<Vector4>& b)
    { return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(Vector4) * a.size()) == 0; };
    EXPECT_TRUE(same(alone.positions, team.positions));
    EXPECT_TRUE(same(alone.velocities, team.velocities));
    EXPECT_TRUE(same(alone.renderable, team.renderable));
    EXPECT_TRUE(same(alone.anisotropies, team.anisotropies));
    EXPECT_TRUE(same(alone.vorticities, team.vorticities));
    // Not two idle scenes: the fluid moved and was drawn as ellipsoids.
    EXPECT_NE(alone.positions[0], FluidBlock(12, 12, 6, kSpacing).Position(0));
    bool flattened = false;
    for (size_t i = 0; i < alone.anisotropies.size(); i += 3)
        flattened = flattened || alone.anisotropies[i + 2].w() < 0.9f * alone.anisotropies[i].w();
    EXPECT_TRUE(flattened);
}

// Only vorticity confinement reads the vorticity gradients, so whole frames
// gather them only when some fluid particle's confinement is not 0: with
// zeros bound the frames give the bits of no confinement array at all, and
// one confined particle is enough to gather them for every particle.
TEST(FluidCorrections, VorticityGradientsAreGatheredOnlyForConfinement)
{
    struct Result
    {
        AlignedVector<Vector4> positions, velocities;
        bool anyConfinement = false;
        int gradients = 0; // particles with a gathered gradient other than 0
    };
    enum class Confinement
    {
        Unbound,
        Zeros,
        One
    };
    auto simulate = [](Confinement confinement)
    {
        FluidBlock block(10, 10, 5, kSpacing);
        std::fill(block.viscosities.begin(), block.viscosities.end(), 0.05f);
        std::fill(block.confinement.begin(), block.confinement.end(), 0.0f);
        if (confinement == Confinement::Unbound)
            SetParticleVorticityConfinement(block.solver, nullptr);
        if (confinement == Confinement::One)
            block.confinement[7] = 0.2f;
        const Vector4 centre = Centre(block);
        for (int i = 0; i < block.count; ++i)
        {
            const Vector4 r = block.Position(i) - centre;
            block.Velocity(i) = Vector4(-2.0f * r.y(), 2.0f * r.x(), 0.0f, 0.0f);
        }
        block.RunFrames(6);
        Result result{block.particles.positions, block.particles.velocities, block.Group().AnyConfinement(), 0};
        for (const Vector4& g : block.Group().vorticityGradients)
            result.gradients += g != Vector4::Zero();
        return result;
    };
    const Result unbound = simulate(Confinement::Unbound);
    const Result zeros = simulate(Confinement::Zeros);
    const Result one = simulate(Confinement::One);
    auto same = [](const AlignedVector<Vector4>& a, const AlignedVector<Vector4>& b)
    { return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(Vector4) * a.size()) == 0; };
    EXPECT_FALSE(zeros.anyConfinement);
    EXPECT_EQ(zeros.gradients, 0);
    EXPECT_TRUE(same(zeros.positions, unbound.positions));
    EXPECT_TRUE(same(zeros.velocities, unbound.velocities));
    EXPECT_TRUE(one.anyConfinement);
    EXPECT_GT(one.gradients, 100) << "the swirl has gradients wherever its speed changes";
    EXPECT_FALSE(same(one.velocities, zeros.velocities)) << "the one confined particle is pushed";
}
