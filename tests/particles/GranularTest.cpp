// Particles colliding with each other and with colliders through the whole
// frame loop: a heap of grains settles without gaining energy, and the same
// scene gives the same bits with one worker and with many (contacts are
// found and merged in an order that does not depend on the threads).
#include "support/ClothScene.h"
#include "support/GrainLattice.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kDt = 1.0f / 60.0f;

// A box of grains on a ground collider, all in one self-colliding group.
class Heap
{
public:
    Heap(int side, float radius) : m_n(side * side * side), m_particles(m_n, ParticleSetup::Everything())
    {
        m_solver = CreateSolver(m_n);
        GrainLattice lattice;
        lattice.side = lattice.layers = side;
        lattice.radius = radius;
        lattice.spacing = lattice.layerSpacing = 2.05f * radius;
        lattice.jitter = 0.2f;
        lattice.velocityJitter = 0.0f;
        lattice.seed = 7u;
        lattice.phase = MakePhase(1, QuorPhaseSelfCollide);
        lattice.Place(m_particles, m_solver);
        SolverParameters parameters = Parameters(m_solver);
        // Contacts weigh the lower particle of a pair more along gravity, so
        // that a stack holds with a few iterations (without it the averaged
        // corrections let the bottom layers sink into each other).
        parameters.shockPropagation = 0.9f;
        SetSolverParameters(m_solver, &parameters);
        // Grain contacts one after another: averaged (parallel-order)
        // corrections over a dozen neighbours are too soft for a heap, whose
        // bottom layers then creep into each other.
        ConstraintGroupParameters grains;
        GetConstraintGroupParameters(m_solver, QuorConstraintParticleCollision, &grains);
        grains.evaluationOrder = 0;
        SetConstraintGroupParameters(m_solver, QuorConstraintParticleCollision, &grains);

        m_ground.Add(Vector4(0.0f, -0.5f, 0.0f, 0.0f), Vector4(20.0f, 1.0f, 20.0f, 0.0f));
        // Sand-like friction on the grains and the ground, or the heap would
        // spread over a frictionless floor for ever.
        const CollisionMaterial sand{0.5f, 0.7f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        m_material = lattice.GiveEveryGrain(m_solver, sand);
        SetColliderMaterial(m_ground.Collider(0), m_material);
    }
    ~Heap()
    {
        m_ground.Release();
        DestroyCollisionMaterial(m_material);
        DestroySolver(m_solver);
    }
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    void Run(int frames)
    {
        for (int f = 0; f < frames; ++f)
            RunFrame(m_solver, kDt);
    }
    // Kinetic energy per unit mass, from the velocities of the last step.
    float KineticEnergy() const
    {
        float e = 0.0f;
        for (const Vector4& v : m_particles.velocities)
            e += 0.5f * v.squaredNorm();
        return e;
    }
    const AlignedVector<Vector4>& Positions() const { return m_particles.positions; }
    QuorSolver* Solver() const { return m_solver; }
    int Count() const { return m_n; }

private:
    int m_n;
    HostParticles m_particles;
    QuorSolver* m_solver = nullptr;
    StaticColliders m_ground;
    QuorHandle* m_material = nullptr;
};
} // namespace

// A heap dropped from just above the ground settles: its energy falls, no
// grain sinks into the ground or into another, and nothing flies off.
TEST(Granular, HeapSettlesWithoutExploding)
{
    constexpr float kRadius = 0.05f;
    Heap heap(8, kRadius);
    heap.Run(60);
    const float early = heap.KineticEnergy();
    heap.Run(240);
    const float late = heap.KineticEnergy();
    EXPECT_LT(late, early);
    EXPECT_LT(late / static_cast<float>(heap.Count()), 1e-3f); // mean speed below 4.5 cm/s

    const AlignedVector<Vector4>& x = heap.Positions();
    float lowest = 1.0f, highest = -1.0f;
    for (const Vector4& p : x)
    {
        ASSERT_TRUE(p.allFinite());
        lowest = std::min(lowest, p.y());
        highest = std::max(highest, p.y());
    }
    // On the ground at its radius (a 1 % allowance of the radius per layer of weight above).
    EXPECT_GT(lowest, kRadius * 0.9f);
    // No higher than the heap was built.
    EXPECT_LT(highest, kRadius + 8 * 2.05f * kRadius + kRadius);
    // Grains keep out of each other: no pair overlaps by a tenth of a radius.
    float deepest = 0.0f;
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = i + 1; j < x.size(); ++j)
        {
            const float d = (x[i] - x[j]).norm();
            if (d < 2.0f * kRadius)
                deepest = std::max(deepest, 2.0f * kRadius - d);
        }
    EXPECT_LT(deepest, 0.1f * kRadius);
}

// The same heap stepped with no worker and with seven gives the same bits:
// the grid, both contact lists and their solve do not depend on which thread
// finished first.
TEST(Granular, SameBitsWithOneWorkerAndWithMany)
{
    auto simulate = [](int workers)
    {
        ScopedWorkerCount pool(workers);
        Heap heap(10, 0.05f);
        heap.Run(40);
        return heap.Positions();
    };
    const AlignedVector<Vector4> alone = simulate(0);
    const AlignedVector<Vector4> team = simulate(7);
    ASSERT_EQ(alone.size(), team.size());
    EXPECT_EQ(std::memcmp(alone.data(), team.data(), sizeof(Vector4) * alone.size()), 0);
    // The heap moved: not two idle scenes compared.
    EXPECT_NE(alone[999].y(), 0.05f + 9 * 2.05f * 0.05f);
}

// The hanging cloth falling onto a sphere collider: the same bits with one
// worker and with many.
TEST(Granular, ClothOnASphereGivesTheSameBitsWithOneWorkerAndWithMany)
{
    auto simulate = [](int workers)
    {
        ScopedWorkerCount pool(workers);
        ClothScene cloth(24, ClothOptions{});
        // The cloth's particles in their own group (the sphere keeps phase 0)
        // and a little smaller than their spacing.
        for (size_t i = 0; i < cloth.Host().phases.size(); ++i)
        {
            cloth.Host().phases[i] = MakePhase(1, 0);
            cloth.Host().principalRadii[i] = Vector4(0.4f / 24, 0.4f / 24, 0.4f / 24, 0);
        }
        QuorHandle* shape = CreateShape(QuorShapeSphere);
        ShapeAdaptor sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.size[0] = 0.2f;
        UpdateShape(shape, &sa);
        QuorHandle* collider = CreateCollider();
        ColliderAdaptor ca;
        std::memset(&ca, 0, sizeof(ca));
        ca.rotation.w = 1.0f;
        ca.translation[0] = 0.4f;
        ca.translation[1] = 0.2f;
        for (int k = 0; k < 3; ++k)
        {
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = ca.translation[k] - 0.2f;
            ca.boundsMax[k] = ca.translation[k] + 0.2f;
        }
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        AddCollider(collider);
        cloth.Run(120);
        const int contacts = GetConstraintCount(cloth.solver, QuorConstraintCollision);
        AlignedVector<Vector4> out = cloth.Positions();
        RemoveCollider(collider);
        DestroyCollider(collider);
        DestroyShape(shape);
        return std::make_pair(out, contacts);
    };
    const auto alone = simulate(0);
    const auto team = simulate(7);
    EXPECT_GT(alone.second, 0); // the cloth reached the sphere
    EXPECT_EQ(alone.second, team.second);
    ASSERT_EQ(alone.first.size(), team.first.size());
    EXPECT_EQ(std::memcmp(alone.first.data(), team.first.data(), sizeof(Vector4) * alone.first.size()), 0);
}
