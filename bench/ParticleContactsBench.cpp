// Particle-particle contacts of a packed block of spheres: one step's
// Initialize of the collision group, then three passes of the collision and
// friction groups in Jacobi order, on the calling thread (the groups are
// projected one at a time, inside the step's projection task).
//
// 32 x 32 x 32 spheres of radius 0.5 on a cubic lattice of spacing 0.95, each
// overlapping its six lattice neighbours by 0.05 and sliding against them:
// 3 x 32 x 32 x 31 = 95232 contacts, listed row by row as a neighbour search
// lists them. `rolling` gives every particle a material with rolling contacts
// and rolling friction, the path with the rotational masses, the spin and the
// orientation accumulators.
//
// Release build, medians of 3 repetitions, 2026-12-24, the 15-thread AMD EPYC
// virtual machine of the README (shared with other builds at the time):
// sliding 15.9 ms (6.0 M contacts/s), rolling 43.2 ms (2.2 M contacts/s),
// where one contact counts once for the whole step.
#include "collision/CollisionMaterial.h"
#include "constraints/ConstraintType.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "solver/Solver.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Quor;

namespace
{
constexpr int side = 32;
constexpr float spacing = 0.95f;
constexpr float radius = 0.5f;
constexpr float dt = 1.0f / 60.0f;

struct ContactBlock
{
    explicit ContactBlock(bool rolling) : solver(side * side * side)
    {
        const int n = side * side * side;
        positions.resize(n);
        previous.resize(n);
        velocities.resize(n);
        angular.assign(n, Vector4::Zero());
        deltas.assign(n, Vector4::Zero());
        radii.assign(n, Vector4(radius, radius, radius, 0.0f));
        orientations.assign(n, Quaternion::Identity());
        previousOrientations.assign(n, Quaternion::Identity());
        orientationDeltas.assign(n, Quaternion(0, 0, 0, 0));
        invMasses.assign(n, 1.0f);
        counts.assign(n, 0);
        orientationCounts.assign(n, 0);
        auto index = [](int x, int y, int z) { return (z * side + y) * side + x; };
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                {
                    const int p = index(x, y, z);
                    previous[p] = Vector4(spacing * x, spacing * y, spacing * z, 0.0f);
                    velocities[p] = Vector4(std::sin(0.3f * p), std::cos(0.7f * p), std::sin(1.1f * p), 0.0f);
                    positions[p] = previous[p] + velocities[p] * dt;
                }
        initialPositions = positions;
        initialVelocities = velocities;
        solver.positions = positions.data();
        solver.previousPositions = previous.data();
        solver.velocities = velocities.data();
        solver.angularVelocities = angular.data();
        solver.positionDeltas = deltas.data();
        solver.principalRadii = radii.data();
        solver.orientations = orientations.data();
        solver.previousOrientations = previousOrientations.data();
        solver.orientationDeltas = orientationDeltas.data();
        solver.invMasses = invMasses.data();
        solver.positionConstraintCounts = counts.data();
        solver.orientationConstraintCounts = orientationCounts.data();
        Matrix4 inertia = Matrix4::Zero();
        inertia(0, 0) = inertia(1, 1) = inertia(2, 2) = 10.0f;
        solver.worldInverseInertiaTensors.assign(n, inertia);

        Quor::CollisionMaterial m;
        m.dynamicFriction = 0.3f;
        m.staticFriction = 0.4f;
        m.rollingFriction = rolling ? 0.1f : 0.0f;
        m.rollingContacts = rolling;
        const auto material = std::make_shared<Quor::CollisionMaterial>(m);
        for (int p = 0; p < n; ++p)
            solver.SetCollisionMaterial(p, material);

        const Vector4 axes[3] = {Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), Vector4(0, 0, 1, 0)};
        for (int z = 0; z < side; ++z)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x)
                    for (int a = 0; a < 3; ++a)
                    {
                        const int nx = x + (a == 0), ny = y + (a == 1), nz = z + (a == 2);
                        if (nx >= side || ny >= side || nz >= side)
                            continue;
                        const int pa = index(nx, ny, nz), pb = index(x, y, z);
                        initialContacts.emplace_back(previous[pb] + axes[a] * radius, axes[a],
                                                     spacing - 2.0f * radius, pa, pb);
                    }
        collision().contacts = initialContacts;
    }

    ParticleCollisionConstraintGroup& collision()
    {
        return static_cast<ParticleCollisionConstraintGroup&>(*solver.GetConstraintGroup(ParticleCollision));
    }
    ParticleFrictionConstraintGroup& friction()
    {
        return static_cast<ParticleFrictionConstraintGroup&>(*solver.GetConstraintGroup(ParticleFriction));
    }

    // The state after prediction, with the contacts as the search left them.
    void Reset()
    {
        positions = initialPositions;
        velocities = initialVelocities;
        orientations.assign(orientations.size(), Quaternion::Identity());
        std::copy(initialContacts.begin(), initialContacts.end(), collision().contacts.begin());
    }

    void Step()
    {
        collision().Initialize(dt);
        friction().Initialize(dt);
        for (int i = 0; i < 3; ++i)
        {
            collision().EvaluateJacobi(dt);
            friction().EvaluateJacobi(dt);
        }
    }

    Solver solver;
    AlignedVector<Vector4> positions, previous, velocities, angular, deltas, radii;
    AlignedVector<Vector4> initialPositions, initialVelocities;
    AlignedVector<Quaternion> orientations, previousOrientations, orientationDeltas;
    std::vector<float> invMasses;
    std::vector<int32_t> counts, orientationCounts;
    ContactList initialContacts;
};

void ParticleContacts(benchmark::State& state, bool rolling)
{
    ContactBlock block(rolling);
    block.Step(); // warm-up: the material list reaches its size
    const int contacts = static_cast<int>(block.initialContacts.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        block.Reset();
        state.ResumeTiming();
        block.Step();
        benchmark::DoNotOptimize(block.positions.data());
    }
    state.counters["contacts"] = contacts;
    // One item: one contact through Initialize and three passes of both groups.
    state.SetItemsProcessed(state.iterations() * contacts);
}
} // namespace

BENCHMARK_CAPTURE(ParticleContacts, 32x32x32_95232contacts_3iterations_sliding, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParticleContacts, 32x32x32_95232contacts_3iterations_rolling, true)
    ->Unit(benchmark::kMillisecond);
