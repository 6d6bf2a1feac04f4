// The parallel-order passes of the particle contact groups spread over the
// step's team: evaluated by contact, then summed and applied by particle in
// the order the one-thread pass accumulates. Positions, velocities, spins and
// every contact record (impulses included) must come out bit for bit as the
// one-thread pass leaves them, whatever the materials and the worker count.
#include "particles/ParticleCollisionConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace QuorCoreTest;
using Quor::ParticleCollisionConstraintGroup;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
constexpr float kRadius = 0.05f;

struct GrainCase
{
    const char* name;
    bool withMaterial;
    CollisionMaterial material;
    float sor;
    int iterations;
};

void PrintTo(const GrainCase& c, std::ostream* os)
{
    *os << c.name;
}

// Everything a pass writes that a host can read.
struct Outcome
{
    AlignedVector<Vector4> positions, velocities, angularVelocities;
    AlignedVector<Quaternion> orientations;
    std::vector<Contact> contacts;
    int serialCollisionPasses = 0;
    int serialFrictionPasses = 0;
    int parallelCollisionPasses = 0;
};

template <typename T, typename A> bool SameBits(const std::vector<T, A>& a, const std::vector<T, A>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// A jittered box of grains dropped on a ground box, every grain colliding
// with every other, both particle contact groups in parallel order.
Outcome Simulate(const GrainCase& c, int side, int workers, bool teamPasses, int frames)
{
    ScopedWorkerCount pool(workers);
    ParticleCollisionConstraintGroup::SetTeamPassesEnabled(teamPasses);
    ScopedProfiler profiler;

    const int n = side * side * side;
    ParticleSetup setup = ParticleSetup::Everything();
    // Solid grains, so that rolling contacts can turn them.
    setup.invRotationalMass = 1.0f;
    setup.inverseInertia = Vector4::Constant(1.0f / (0.4f * kRadius * kRadius));
    HostParticles host(n, setup);
    QuorSolver* solver = CreateSolver(n);
    uint32_t seed = 11u;
    auto jitter = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.3f * kRadius;
    };
    const float spacing = 2.02f * kRadius;
    for (int i = 0; i < n; ++i)
    {
        const int x = i % side, z = (i / side) % side, y = i / (side * side);
        const Vector4 p(spacing * static_cast<float>(x) + jitter(), kRadius + spacing * static_cast<float>(y),
                        spacing * static_cast<float>(z) + jitter(), 0.0f);
        host.positions[static_cast<size_t>(i)] = p;
        host.previousPositions[static_cast<size_t>(i)] = p;
        host.principalRadii[static_cast<size_t>(i)] = Vector4(kRadius, kRadius, kRadius, 0);
        host.phases[static_cast<size_t>(i)] = MakePhase(1, QuorPhaseSelfCollide);
        // Some sideways motion, so that friction has something to stop.
        host.velocities[static_cast<size_t>(i)] = Vector4(jitter() * 20.0f, 0.0f, jitter() * 20.0f, 0.0f);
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
    for (int type : {static_cast<int>(QuorConstraintParticleCollision),
                     static_cast<int>(QuorConstraintParticleFriction)})
    {
        ConstraintGroupParameters group = GroupParameters(solver, type);
        EXPECT_EQ(group.evaluationOrder, 1);
        group.SORFactor = c.sor;
        group.iterations = c.iterations;
        SetConstraintGroupParameters(solver, type, &group);
    }

    QuorHandle* shape = CreateShape(QuorShapeBox);
    ShapeAdaptor sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.size[0] = sa.size[2] = 20.0f;
    sa.size[1] = 1.0f;
    UpdateShape(shape, &sa);
    QuorHandle* collider = CreateCollider();
    ColliderAdaptor ca;
    std::memset(&ca, 0, sizeof(ca));
    ca.rotation.w = 1.0f;
    ca.translation[1] = -0.5f;
    for (int k = 0; k < 3; ++k)
    {
        ca.scale[k] = 1.0f;
        ca.boundsMin[k] = k == 1 ? -1.0f : -10.0f;
        ca.boundsMax[k] = k == 1 ? 0.0f : 10.0f;
    }
    UpdateCollider(collider, &ca);
    SetColliderShape(collider, shape);
    QuorHandle* material = nullptr;
    if (c.withMaterial)
    {
        material = CreateCollisionMaterial();
        UpdateCollisionMaterial(material, &c.material);
        SetColliderMaterial(collider, material);
        std::vector<QuorHandle*> materials(static_cast<size_t>(n), material);
        SetCollisionMaterials(solver, materials.data(), active.data(), n);
    }
    AddCollider(collider);

    for (int f = 0; f < frames; ++f)
        RunFrame(solver, kDt);

    Outcome out;
    out.positions = host.positions;
    out.velocities = host.velocities;
    out.angularVelocities = host.angularVelocities;
    out.orientations = host.orientations;
    out.contacts.resize(static_cast<size_t>(GetConstraintCount(solver, QuorConstraintParticleCollision)));
    GetParticleCollisionContacts(solver, out.contacts.data(), static_cast<int32_t>(out.contacts.size()));
    out.serialCollisionPasses = SampleCount("Jacobi::ParticleCollisions");
    out.serialFrictionPasses = SampleCount("Jacobi::ParticleFriction");
    out.parallelCollisionPasses = SampleCount("Parallel ParticleCollision");

    RemoveCollider(collider);
    DestroyCollider(collider);
    DestroyShape(shape);
    if (material)
        DestroyCollisionMaterial(material);
    DestroySolver(solver);
    ParticleCollisionConstraintGroup::SetTeamPassesEnabled(true);
    return out;
}

const GrainCase kCases[] = {
    {"no materials", false, {}, 1.0f, 3},
    {"sand", true, {0.5f, 0.7f, 0.0f, 0.0f, 0.0f, QuorCombineAverage, QuorCombineAverage, 0}, 1.0f, 3},
    // Rolling contacts (spin corrections), adhesion (two normal corrections
    // per contact), over-relaxed and one pass per group.
    {"rolling and sticky",
     true,
     {0.4f, 0.6f, 0.1f, 0.2f, 0.5f * kRadius, QuorCombineAverage, QuorCombineAverage, 1},
     1.3f,
     1},
};

class ParticleContactTeamPass : public ::testing::TestWithParam<GrainCase>
{
};
} // namespace

TEST_P(ParticleContactTeamPass, GivesTheBitsOfTheOneThreadPass)
{
    // 2744 grains: a step is worth one thread, so every worker count runs the
    // phases on one member of the team.
    const GrainCase& c = GetParam();
    constexpr int kFrames = 25;
    const Outcome reference = Simulate(c, 14, 0, false, kFrames);

    // A heap in contact, moved by the contacts: not two idle scenes compared.
    ASSERT_GT(reference.contacts.size(), 4000u);
    int pushing = 0, sticking = 0, rubbing = 0;
    for (const Contact& contact : reference.contacts)
    {
        pushing += contact.normalImpulse < 0.0f;
        sticking += contact.stickImpulse > 0.0f;
        rubbing += contact.tangentImpulse != 0.0f || contact.bitangentImpulse != 0.0f;
    }
    EXPECT_GT(pushing, 1000);
    if (c.withMaterial)
    {
        EXPECT_GT(rubbing, 1000);
    }
    if (c.material.stickiness > 0.0f)
    {
        EXPECT_GT(sticking, 100);
    }
    if (c.material.rollingContacts)
    {
        int turned = 0;
        for (const Quaternion& q : reference.orientations)
            turned += q.w() < 1.0f;
        EXPECT_GT(turned, 1000);
    }
    // The reference took the one-thread pass.
    EXPECT_GT(reference.serialCollisionPasses, 0);
    EXPECT_GT(reference.serialFrictionPasses, 0);

    for (int workers : {0, 7})
    {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
        const Outcome team = Simulate(c, 14, workers, true, kFrames);
        // Every pass went by particle.
        EXPECT_EQ(team.serialCollisionPasses, 0);
        EXPECT_EQ(team.serialFrictionPasses, 0);
        EXPECT_EQ(team.parallelCollisionPasses, reference.parallelCollisionPasses);
        EXPECT_TRUE(SameBits(team.positions, reference.positions));
        EXPECT_TRUE(SameBits(team.velocities, reference.velocities));
        EXPECT_TRUE(SameBits(team.angularVelocities, reference.angularVelocities));
        EXPECT_TRUE(SameBits(team.orientations, reference.orientations));
        EXPECT_TRUE(SameBits(team.contacts, reference.contacts));

        // The one-thread pass on a team gives the same bits as well.
        const Outcome serialTeam = Simulate(c, 14, workers, false, kFrames);
        EXPECT_GT(serialTeam.serialCollisionPasses, 0);
        EXPECT_TRUE(SameBits(serialTeam.positions, reference.positions));
        EXPECT_TRUE(SameBits(serialTeam.contacts, reference.contacts));
    }
}

INSTANTIATE_TEST_SUITE_P(Grains, ParticleContactTeamPass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GrainCase>& info)
                         {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (ch == ' ')
                                     ch = '_';
                             return name;
                         });

// 13 824 grains are worth three members of a team: the phases' shares run on
// different threads at once, and the ends of a particle's contacts, placed in
// whatever order the threads reach them, are still summed in contact order.
TEST(ParticleContactTeamPassOnManyThreads, GivesTheBitsOfTheOneThreadPass)
{
    const GrainCase& c = kCases[2];
    constexpr int kSide = 24;
    constexpr int kFrames = 8;
    const Outcome reference = Simulate(c, kSide, 0, false, kFrames);
    ASSERT_GT(reference.contacts.size(), 20000u);
    const Outcome team = Simulate(c, kSide, 7, true, kFrames);
    EXPECT_EQ(team.serialCollisionPasses, 0);
    EXPECT_EQ(team.serialFrictionPasses, 0);
    EXPECT_TRUE(SameBits(team.positions, reference.positions));
    EXPECT_TRUE(SameBits(team.velocities, reference.velocities));
    EXPECT_TRUE(SameBits(team.angularVelocities, reference.angularVelocities));
    EXPECT_TRUE(SameBits(team.orientations, reference.orientations));
    EXPECT_TRUE(SameBits(team.contacts, reference.contacts));
}
