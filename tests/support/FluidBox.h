#pragma once
// Test support for whole fluid scenes: blocks of fluid particles packed on a
// cubic lattice inside a closed box of collider walls, set up the way the
// header asks a host to (smoothing radius twice the spacing, rest density the
// density of the packing), driven through the frame loop.
#include "particles/SphKernels.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace QuorCoreTest
{
// One block of fluid: nx x ny x nz particles from `origin` (the lowest
// particle's centre minus half a spacing), all of one phase group.
struct FluidBlock
{
    Vector4 origin = Vector4::Zero();
    int nx = 1, ny = 1, nz = 1;
    int group = 1;
    float invMass = 1.0f;
    Vector4 userData = Vector4::Zero();
};

struct FluidBoxOptions
{
    float spacing = 0.1f;
    // Inner extents of the box, from the origin.
    Vector4 box = Vector4(1, 1, 1, 0);
    int iterations = 4;
    float surfaceTension = 0.0f;
    float diffusion = 0.0f;
    Vector4 gravity = Vector4(0, -9.81f, 0, 0);
    // Without walls the fluid is free (a drop in space).
    bool walls = true;
};

// The density of a particle of unit mass inside an endless cubic lattice of
// spacing d with smoothing radius 2 d: what the fluid has where it is at rest.
inline float LatticeDensity(float d)
{
    const Quor::SphPoly6Kernel poly6;
    float sum = 0.0f;
    for (int x = -3; x <= 3; ++x)
        for (int y = -3; y <= 3; ++y)
            for (int z = -3; z <= 3; ++z)
                sum += poly6.W(d * std::sqrt(static_cast<float>(x * x + y * y + z * z)), 2.0f * d);
    return sum;
}

inline int FluidParticleCount(const std::vector<FluidBlock>& blocks)
{
    int n = 0;
    for (const FluidBlock& b : blocks)
        n += b.nx * b.ny * b.nz;
    return n;
}

class FluidBox
{
public:
    FluidBox(const FluidBoxOptions& options, const std::vector<FluidBlock>& blocks)
        : options(options), particles(FluidParticleCount(blocks))
    {
        const int n = FluidParticleCount(blocks);
        const size_t count = static_cast<size_t>(n);
        solver = CreateSolver(n);
        const float d = options.spacing;
        const float lattice = LatticeDensity(d);
        radii.assign(count, 2.0f * d);
        rest.assign(count, lattice);
        tension.assign(count, options.surfaceTension);
        diffusion.assign(count, options.diffusion);
        fluidData.assign(count, Vector4::Zero());
        userData.assign(count, Vector4::Zero());
        size_t i = 0;
        for (const FluidBlock& b : blocks)
            for (int y = 0; y < b.ny; ++y)
                for (int z = 0; z < b.nz; ++z)
                    for (int x = 0; x < b.nx; ++x, ++i)
                    {
                        Vector4 p = b.origin;
                        p.x() += (static_cast<float>(x) + 0.5f) * d;
                        p.y() += (static_cast<float>(y) + 0.5f) * d;
                        p.z() += (static_cast<float>(z) + 0.5f) * d;
                        p.w() = 0.0f;
                        particles.positions[i] = p;
                        particles.previousPositions[i] = p;
                        particles.principalRadii[i] = Vector4::Constant(0.5f * d);
                        particles.invMasses[i] = b.invMass;
                        particles.phases[i] = MakePhase(b.group, QuorPhaseFluid | QuorPhaseSelfCollide);
                        // Rest density is mass x the kernel sum of the packing.
                        rest[i] = lattice / b.invMass;
                        userData[i] = b.userData;
                    }
        particles.Bind(solver);
        particles.ActivateAll(solver);
        SetParticleSmoothingRadii(solver, radii.data());
        SetParticleRestDensities(solver, rest.data());
        SetParticleSurfaceTension(solver, tension.data());
        SetParticleDiffusion(solver, diffusion.data());
        SetParticleFluidData(solver, C(fluidData.data()));
        SetParticleUserData(solver, C(userData.data()));
        SolverParameters parameters = Parameters(solver);
        parameters.sleepThreshold = 0.0f;
        for (int k = 0; k < 3; ++k)
            parameters.gravity[k] = options.gravity[k];
        SetSolverParameters(solver, &parameters);
        ConstraintGroupParameters density = GroupParameters(solver, QuorConstraintDensity);
        density.iterations = options.iterations;
        SetConstraintGroupParameters(solver, QuorConstraintDensity, &density);

        if (options.walls)
        {
            // Slabs one unit thick whose inner faces are the box's faces.
            const Vector4 b = options.box;
            const Vector4 centre = 0.5f * b;
            const float t = 1.0f;
            m_walls.Add(Vector4(centre.x(), -0.5f * t, centre.z(), 0),
                        Vector4(b.x() + 2 * t, t, b.z() + 2 * t, 0));
            m_walls.Add(Vector4(centre.x(), b.y() + 0.5f * t, centre.z(), 0),
                        Vector4(b.x() + 2 * t, t, b.z() + 2 * t, 0));
            m_walls.Add(Vector4(-0.5f * t, centre.y(), centre.z(), 0),
                        Vector4(t, b.y() + 2 * t, b.z() + 2 * t, 0));
            m_walls.Add(Vector4(b.x() + 0.5f * t, centre.y(), centre.z(), 0),
                        Vector4(t, b.y() + 2 * t, b.z() + 2 * t, 0));
            m_walls.Add(Vector4(centre.x(), centre.y(), -0.5f * t, 0),
                        Vector4(b.x() + 2 * t, b.y() + 2 * t, t, 0));
            m_walls.Add(Vector4(centre.x(), centre.y(), b.z() + 0.5f * t, 0),
                        Vector4(b.x() + 2 * t, b.y() + 2 * t, t, 0));
        }
    }
    ~FluidBox()
    {
        m_walls.Release();
        DestroySolver(solver);
    }
    FluidBox(const FluidBox&) = delete;
    FluidBox& operator=(const FluidBox&) = delete;

    void Run(int steps, float dt = 1.0f / 120.0f)
    {
        for (int s = 0; s < steps; ++s)
            RunFrame(solver, dt);
    }

    // How far the farthest particle centre lies outside the box (negative:
    // all inside).
    float FarthestOutside() const
    {
        float farthest = -1e9f;
        for (const Vector4& p : particles.positions)
            for (int k = 0; k < 3; ++k)
                farthest = std::max({farthest, -p[k], p[k] - options.box[k]});
        return farthest;
    }
    bool AllFinite() const
    {
        for (size_t i = 0; i < particles.positions.size(); ++i)
            if (!particles.positions[i].allFinite() || !particles.velocities[i].allFinite())
                return false;
        return true;
    }
    // Sum over the particles of volume x user data, in double.
    Eigen::Vector4d WeightedUserData() const
    {
        Eigen::Vector4d sum = Eigen::Vector4d::Zero();
        for (size_t i = 0; i < userData.size(); ++i)
            sum += userData[i].cast<double>() / (static_cast<double>(particles.invMasses[i]) * rest[i]);
        return sum;
    }

    FluidBoxOptions options;
    HostParticles particles;
    QuorSolver* solver = nullptr;
    std::vector<float> radii, rest, tension, diffusion;
    AlignedVector<Vector4> fluidData, userData;

private:
    StaticColliders m_walls;
};
} // namespace QuorCoreTest
