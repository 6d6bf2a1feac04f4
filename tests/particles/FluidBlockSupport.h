#pragma once
// A block of fluid particles on a lattice, with every fluid array bound
// through the interface and the neighbour lists found by the solver's own
// search, for the velocity corrections, the rendering ellipsoids and the
// diffuse-particle interpolation.
#include "particles/DensityConstraintGroup.h"
#include "particles/SphKernels.h"
#include "support/HostParticles.h"

#include <cmath>
#include <vector>

namespace QuorCoreTest
{
constexpr float kFluidDt = 1.0f / 60.0f;

// The density (unit masses) of a particle deep inside an endless lattice of
// the given spacing, in 2D (square) or 3D (cubic), with poly6 of support h.
inline float LatticeRestDensity(float spacing, float h, bool planar)
{
    Quor::SphPoly6Kernel poly6;
    if (planar)
    {
        poly6.norm = Quor::kPoly6Norm2D;
        poly6.is2D = true;
    }
    const int reach = static_cast<int>(std::ceil(h / spacing));
    float sum = 0.0f;
    for (int x = -reach; x <= reach; ++x)
        for (int y = -reach; y <= reach; ++y)
            for (int z = planar ? 0 : -reach; z <= (planar ? 0 : reach); ++z)
                sum += poly6.W(spacing * std::sqrt(static_cast<float>(x * x + y * y + z * z)), h);
    return sum;
}

class FluidBlock
{
public:
    // nx x ny x nz particles at `spacing` from the origin corner (nz = 1 and
    // `planar`: a 2D solver), smoothing radius twice the spacing, principal
    // radius half of it, at the lattice's rest density. No gravity, no
    // damping, no sleeping.
    FluidBlock(int nx, int ny, int nz, float spacing, bool planar = false)
        : count(nx * ny * nz), spacing(spacing), particles(nx * ny * nz)
    {
        const size_t n = static_cast<size_t>(count);
        solver = CreateSolver(count);
        radii.assign(n, 2.0f * spacing);
        rest.assign(n, LatticeRestDensity(spacing, 2.0f * spacing, planar));
        viscosities.assign(n, 0.0f);
        tension.assign(n, 0.0f);
        confinement.assign(n, 0.0f);
        drag.assign(n, 0.0f);
        pressure.assign(n, 0.0f);
        buoyancy.assign(n, -1.0f);
        vorticities.assign(n, Vector4::Zero());
        fluidData.assign(n, Vector4::Zero());
        for (int i = 0; i < count; ++i)
        {
            const int x = i % nx, y = (i / nx) % ny, z = i / (nx * ny);
            Vector4 p;
            p.x() = static_cast<float>(x) * spacing;
            p.y() = static_cast<float>(y) * spacing;
            p.z() = static_cast<float>(z) * spacing;
            p.w() = 0.0f;
            particles.positions[static_cast<size_t>(i)] = p;
            particles.previousPositions[static_cast<size_t>(i)] = p;
            particles.renderablePositions[static_cast<size_t>(i)] = p;
            particles.principalRadii[static_cast<size_t>(i)] = Vector4::Constant(0.5f * spacing);
            particles.phases[static_cast<size_t>(i)] = MakePhase(1, QuorPhaseFluid | QuorPhaseSelfCollide);
        }
        particles.Bind(solver);
        particles.ActivateAll(solver);
        SetParticleSmoothingRadii(solver, radii.data());
        SetParticleRestDensities(solver, rest.data());
        SetParticleViscosities(solver, viscosities.data());
        SetParticleSurfaceTension(solver, tension.data());
        SetParticleVorticityConfinement(solver, confinement.data());
        SetParticleAtmosphericDragPressure(solver, drag.data(), pressure.data());
        SetParticleBuoyancy(solver, buoyancy.data());
        SetParticleVorticities(solver, C(vorticities.data()));
        SetParticleFluidData(solver, C(fluidData.data()));
        SolverParameters parameters = Parameters(solver);
        parameters.mode = planar ? 1 : 0;
        parameters.gravity[0] = parameters.gravity[1] = parameters.gravity[2] = 0.0f;
        parameters.damping = 0.0f;
        parameters.sleepThreshold = 0.0f;
        SetSolverParameters(solver, &parameters);
        // Only the density group: the block is fluid in empty space.
        DisableAllGroups(solver);
        SetGroup(solver, QuorConstraintDensity, 1, 2, true);
    }
    ~FluidBlock() { DestroySolver(solver); }
    FluidBlock(const FluidBlock&) = delete;
    FluidBlock& operator=(const FluidBlock&) = delete;

    Quor::Solver& Internal() { return *QuorCoreTest::Internal(solver); }
    Quor::DensityConstraintGroup& Group() { return Internal().GetDensityGroup(); }

    // The neighbour search and one density solve, as a step's projection
    // leaves them: kernel values, densities, cleared accumulators.
    void SearchAndSolve()
    {
        Finish(CollisionDetection(solver, kFluidDt));
        Group().Apply(kFluidDt);
    }
    void Correct(float dt = kFluidDt) { Group().ApplyVelocityCorrections(dt); }

    // Whole frames as a host runs them, ending with the render data.
    void RunFrames(int frames)
    {
        for (int f = 0; f < frames; ++f)
        {
            RunFrame(solver, kFluidDt);
            ApplyPositionInterpolation(solver, nullptr, nullptr, 0.0f, 0.0f);
        }
    }

    Vector4& Position(int i) { return particles.positions[static_cast<size_t>(i)]; }
    Vector4& Velocity(int i) { return particles.velocities[static_cast<size_t>(i)]; }
    const Vector4* Axes(int i) const { return &particles.anisotropies[3 * static_cast<size_t>(i)]; }

    double KineticEnergy() const
    {
        double e = 0.0;
        for (const Vector4& v : particles.velocities)
            e += 0.5 * static_cast<double>(v.head<3>().squaredNorm());
        return e;
    }
    Vector4 Momentum() const
    {
        Vector4 m = Vector4::Zero();
        for (const Vector4& v : particles.velocities)
            m += v;
        return m;
    }

    int count;
    float spacing;
    QuorSolver* solver = nullptr;
    HostParticles particles;
    std::vector<float> radii, rest, viscosities, tension, confinement, drag, pressure, buoyancy;
    AlignedVector<Vector4> vorticities, fluidData;
};
} // namespace QuorCoreTest
