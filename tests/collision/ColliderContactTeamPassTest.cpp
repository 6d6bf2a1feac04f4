// The collider contact groups' passes spread over the step's team, range of
// particle-grid cells by range: each range holds the contacts of its own
// particles in the order of the one-thread pass. Positions, velocities, spins
// and every contact record must come out bit for bit as the one-thread pass
// leaves them, in both evaluation orders and with every kind of material.
// Contacts with a rigidbody keep the one-thread pass.
#include "collision/CollisionConstraintGroup.h"
#include "support/GrainLattice.h"
#include "support/HostParticles.h"
#include "support/StaticColliders.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <ostream>
#include <vector>

using namespace QuorCoreTest;
using Quor::CollisionConstraintGroup;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
constexpr float kRadius = 0.05f;
constexpr int kSide = 64; // grains per side of each layer

struct ColliderCase
{
    const char* name;
    int order; // evaluation order of both groups
    bool withMaterial;
    CollisionMaterial material;
    bool rigidbody; // the ground has a rigidbody: the pass stays whole
};

void PrintTo(const ColliderCase& c, std::ostream* os)
{
    *os << c.name;
}

struct Outcome
{
    GrainState grains;
    std::vector<Contact> contacts;
    int wholePasses = 0;
};


// Two jittered layers of grains sliding over a ground box and against a
// sphere; the grains do not collide with each other, so the collider
// contacts are the step's only contacts.
Outcome Simulate(const ColliderCase& c, int workers, bool teamPasses, int frames)
{
    ScopedWorkerCount pool(workers);
    CollisionConstraintGroup::SetTeamPassesEnabled(teamPasses);
    ScopedProfiler profiler;

    GrainLattice lattice;
    lattice.side = kSide;
    lattice.layers = 2;
    lattice.radius = kRadius;
    lattice.spacing = 2.02f * kRadius;
    lattice.layerSpacing = 0.5f * kRadius;
    lattice.phase = MakePhase(1, 0);
    lattice.seed = 7u;
    lattice.drift = 1.0f;
    const int n = lattice.Count();
    HostParticles host(n, lattice.Setup());
    QuorSolver* solver = CreateSolver(n);
    lattice.Place(host, solver);
    for (int type : {static_cast<int>(QuorConstraintCollision), static_cast<int>(QuorConstraintFriction)})
    {
        ConstraintGroupParameters group = GroupParameters(solver, type);
        group.evaluationOrder = c.order;
        group.iterations = 2;
        SetConstraintGroupParameters(solver, type, &group);
    }

    StaticColliders colliders;
    colliders.Add(Vector4(3.0f, -0.5f, 3.0f, 0.0f), Vector4(20.0f, 1.0f, 20.0f, 0.0f));
    colliders.Add(QuorShapeSphere, Vector4(3.2f, 0.0f, 3.2f, 0.0f), Vector4(1.0f, 0.0f, 0.0f, 0.0f), 0);
    QuorHandle* ground = colliders.Collider(0);

    QuorHandle* body = nullptr;
    if (c.rigidbody)
    {
        body = CreateRigidbody();
        RigidbodyAdaptor ra;
        std::memset(&ra, 0, sizeof(ra));
        ra.rotation.w = 1.0f;
        ra.centerOfMass[0] = 3.0f;
        ra.centerOfMass[1] = -0.5f;
        ra.centerOfMass[2] = 3.0f;
        // Heavy enough to stay put, light enough to take impulses.
        ra.inverseMass = 0.01f;
        ra.inverseInertiaTensor[0] = ra.inverseInertiaTensor[1] = ra.inverseInertiaTensor[2] = 0.01f;
        UpdateRigidbody(body, &ra);
        SetColliderRigidbody(ground, body);
    }
    QuorHandle* material = nullptr;
    if (c.withMaterial)
    {
        material = lattice.GiveEveryGrain(solver, c.material);
        for (size_t k = 0; k < 2; ++k)
            SetColliderMaterial(colliders.Collider(k), material);
    }

    for (int f = 0; f < frames; ++f)
        RunFrame(solver, kDt);

    Outcome out;
    out.grains = GrainState::Of(host);
    out.contacts.resize(static_cast<size_t>(GetConstraintCount(solver, QuorConstraintCollision)));
    GetCollisionContacts(solver, out.contacts.data(), static_cast<int32_t>(out.contacts.size()));
    const char* whole = c.order == 0 ? "GS::Collisions" : "Jacobi::Collisions";
    out.wholePasses = SampleCount(whole);

    colliders.Release();
    if (body)
        DestroyRigidbody(body);
    if (material)
        DestroyCollisionMaterial(material);
    DestroySolver(solver);
    CollisionConstraintGroup::SetTeamPassesEnabled(true);
    return out;
}

const CollisionMaterial kSand{0.5f, 0.7f, 0.0f, 0.0f, 0.0f, QuorCombineAverage, QuorCombineAverage, 0};
const CollisionMaterial kRollingSticky{0.4f, 0.6f, 0.1f, 0.2f, 0.5f * kRadius, QuorCombineAverage,
                                       QuorCombineAverage, 1};

const ColliderCase kCases[] = {
    {"parallel order, no materials", 1, false, {}, false},
    {"parallel order, sand", 1, true, kSand, false},
    {"parallel order, rolling and sticky", 1, true, kRollingSticky, false},
    {"sequential order, sand", 0, true, kSand, false},
    {"sequential order, rolling and sticky", 0, true, kRollingSticky, false},
    {"parallel order, ground with a rigidbody", 1, true, kSand, true},
};

class ColliderContactTeamPass : public ::testing::TestWithParam<ColliderCase>
{
};
} // namespace

TEST_P(ColliderContactTeamPass, GivesTheBitsOfTheOneThreadPass)
{
    const ColliderCase& c = GetParam();
    constexpr int kFrames = 12;
    const Outcome reference = Simulate(c, 0, false, kFrames);
    ASSERT_GT(reference.contacts.size(), static_cast<size_t>(kSide * kSide)) << "every grain on the ground";
    EXPECT_GT(reference.wholePasses, 0);
    int pushing = 0, rubbing = 0;
    for (const Contact& contact : reference.contacts)
    {
        pushing += contact.normalImpulse != 0.0f;
        rubbing += contact.tangentImpulse != 0.0f || contact.bitangentImpulse != 0.0f;
    }
    EXPECT_GT(pushing, kSide * kSide / 4);
    if (c.withMaterial)
    {
        EXPECT_GT(rubbing, kSide * kSide / 8);
    }

    for (int workers : {0, 3, 7})
    {
        SCOPED_TRACE(workers);
        const Outcome team = Simulate(c, workers, true, kFrames);
        // Whole passes only where a contact has a rigidbody.
        if (c.rigidbody)
            EXPECT_GT(team.wholePasses, 0);
        else
            EXPECT_EQ(team.wholePasses, 0);
        EXPECT_TRUE(team.grains.SameBitsAs(reference.grains));
        EXPECT_TRUE(SameBits(reference.contacts, team.contacts));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ColliderContactTeamPass, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ColliderCase>& info)
                         {
                             std::string name;
                             for (const char* ch = info.param.name; *ch; ++ch)
                                 name += std::isalnum(static_cast<unsigned char>(*ch)) ? *ch : '_';
                             return name;
                         });
