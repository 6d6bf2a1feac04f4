#pragma once
// Solid grains on a jittered lattice, bound to a solver, for the tests that
// compare a contact pass spread over a team with the one-thread pass: grain i
// stands in column (i % side, (i / side) % side) of its layer, i / side²,
// with x and z jittered by up to 0.15 radii and a sideways velocity, all
// from a fixed sequence, every grain active and the solver never sleeping.
#include "support/HostParticles.h"

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace QuorCoreTest
{
struct GrainLattice
{
    int side = 14;
    int layers = 14;
    float radius = 0.05f;
    // Between columns, and between layers (the first rests at one radius).
    float spacing = 0.101f;
    float layerSpacing = 0.101f;
    int phase = 0;
    uint32_t seed = 11u;
    // Of x and z, as a fraction of the radius (up to half of it either way).
    float jitter = 0.3f;
    // Along x, plus a jitter of up to velocityJitter / 2 radii a second
    // either way on x and z; with both 0 the velocities are left as they are.
    float drift = 0.0f;
    float velocityJitter = 6.0f;

    int Count() const { return side * side * layers; }

    // Solid grains, so that rolling contacts can turn them.
    ParticleSetup Setup() const
    {
        ParticleSetup setup = ParticleSetup::Everything();
        setup.invRotationalMass = 1.0f;
        setup.inverseInertia = Vector4::Constant(1.0f / (0.4f * radius * radius));
        return setup;
    }

    // Fills `host` (made with Setup() for Count() particles), binds it to
    // `solver` and activates every grain.
    void Place(HostParticles& host, QuorSolver* solver) const
    {
        uint32_t state = seed;
        const float r = radius;
        const float amplitude = jitter * r;
        // One value of a fixed sequence in [-amplitude / 2, amplitude / 2).
        auto next = [&state, amplitude]
        {
            state = state * 1664525u + 1013904223u;
            return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * amplitude;
        };
        const bool moving = drift != 0.0f || velocityJitter != 0.0f;
        const float spread = velocityJitter / jitter;
        const int n = Count();
        for (int i = 0; i < n; ++i)
        {
            const int x = i % side, z = (i / side) % side, y = i / (side * side);
            const Vector4 p(spacing * static_cast<float>(x) + next(), r + layerSpacing * static_cast<float>(y),
                            spacing * static_cast<float>(z) + next(), 0.0f);
            const size_t k = static_cast<size_t>(i);
            host.positions[k] = p;
            host.previousPositions[k] = p;
            host.principalRadii[k] = Vector4(r, r, r, 0);
            host.phases[k] = phase;
            if (moving)
                host.velocities[k] = Vector4(drift + next() * spread, 0.0f, next() * spread, 0.0f);
        }
        host.Bind(solver);
        std::vector<int32_t> active(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            active[static_cast<size_t>(i)] = i;
        SetActiveParticles(solver, active.data(), n);
        SolverParameters parameters = Parameters(solver);
        parameters.sleepThreshold = 0.0f;
        parameters.shockPropagation = 0.5f;
        SetSolverParameters(solver, &parameters);
    }

    // A collision material for every grain (made here; the caller destroys it).
    QuorHandle* GiveEveryGrain(QuorSolver* solver, const CollisionMaterial& material) const
    {
        QuorHandle* handle = CreateCollisionMaterial();
        UpdateCollisionMaterial(handle, &material);
        const int n = Count();
        std::vector<QuorHandle*> materials(static_cast<size_t>(n), handle);
        std::vector<int32_t> all(static_cast<size_t>(n));
        std::iota(all.begin(), all.end(), 0);
        SetCollisionMaterials(solver, materials.data(), all.data(), n);
        return handle;
    }
};

template <typename T, typename A> bool SameBits(const std::vector<T, A>& a, const std::vector<T, A>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// What the contact passes write of the grains that a host can read.
struct GrainState
{
    AlignedVector<Vector4> positions, velocities, angularVelocities;
    AlignedVector<Quaternion> orientations;

    static GrainState Of(const HostParticles& host)
    {
        return {host.positions, host.velocities, host.angularVelocities, host.orientations};
    }
    bool SameBitsAs(const GrainState& o) const
    {
        return SameBits(positions, o.positions) && SameBits(velocities, o.velocities) &&
               SameBits(angularVelocities, o.angularVelocities) && SameBits(orientations, o.orientations);
    }
};
} // namespace QuorCoreTest
