// The parallel-order passes of the particle contact groups spread over the
// step's team: evaluated by contact, then summed and applied by particle in
// the order the one-thread pass accumulates. Positions, velocities, spins and
// every contact record (impulses included) must come out bit for bit as the
// one-thread pass leaves them, whatever the materials and the worker count.
#include "particles/ParticleCollisionConstraintGroup.h"
#include "support/GrainLattice.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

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
    GrainState grains;
    std::vector<Contact> contacts;
    int serialCollisionPasses = 0;
    int serialFrictionPasses = 0;
    int parallelCollisionPasses = 0;
};


// A jittered box of grains dropped on a ground box, every grain colliding
// with every other, both particle contact groups in parallel order.
Outcome Simulate(const GrainCase& c, int side, int workers, bool teamPasses, int frames)
{
    ScopedWorkerCount pool(workers);
    ParticleCollisionConstraintGroup::SetTeamPassesEnabled(teamPasses);
    ScopedProfiler profiler;

    GrainLattice lattice;
    lattice.side = lattice.layers = side;
    lattice.radius = kRadius;
    lattice.spacing = lattice.layerSpacing = 2.02f * kRadius;
    lattice.phase = MakePhase(1, QuorPhaseSelfCollide);
    const int n = lattice.Count();
    HostParticles host(n, lattice.Setup());
    QuorSolver* solver = CreateSolver(n);
    lattice.Place(host, solver);
    for (int type : {static_cast<int>(QuorConstraintParticleCollision),
                     static_cast<int>(QuorConstraintParticleFriction)})
    {
        ConstraintGroupParameters group = GroupParameters(solver, type);
        EXPECT_EQ(group.evaluationOrder, 1);
        group.SORFactor = c.sor;
        group.iterations = c.iterations;
        SetConstraintGroupParameters(solver, type, &group);
    }

    StaticColliders ground;
    ground.Add(Vector4(0.0f, -0.5f, 0.0f, 0.0f), Vector4(20.0f, 1.0f, 20.0f, 0.0f));
    QuorHandle* material = nullptr;
    if (c.withMaterial)
    {
        material = lattice.GiveEveryGrain(solver, c.material);
        SetColliderMaterial(ground.Collider(0), material);
    }

    for (int f = 0; f < frames; ++f)
        RunFrame(solver, kDt);

    Outcome out;
    out.grains = GrainState::Of(host);
    out.contacts.resize(static_cast<size_t>(GetConstraintCount(solver, QuorConstraintParticleCollision)));
    GetParticleCollisionContacts(solver, out.contacts.data(), static_cast<int32_t>(out.contacts.size()));
    out.serialCollisionPasses = SampleCount("Jacobi::ParticleCollisions");
    out.serialFrictionPasses = SampleCount("Jacobi::ParticleFriction");
    out.parallelCollisionPasses = SampleCount("Parallel ParticleCollision");

    ground.Release();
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
        for (const Quaternion& q : reference.grains.orientations)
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
        EXPECT_TRUE(team.grains.SameBitsAs(reference.grains));
        EXPECT_TRUE(SameBits(team.contacts, reference.contacts));

        // The one-thread pass on a team gives the same bits as well.
        const Outcome serialTeam = Simulate(c, 14, workers, false, kFrames);
        EXPECT_GT(serialTeam.serialCollisionPasses, 0);
        EXPECT_TRUE(SameBits(serialTeam.grains.positions, reference.grains.positions));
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
    EXPECT_TRUE(team.grains.SameBitsAs(reference.grains));
    EXPECT_TRUE(SameBits(team.contacts, reference.contacts));
}
