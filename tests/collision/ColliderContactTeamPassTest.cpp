// The collider contact groups' passes spread over the step's team, range of
// particle-grid cells by range: each range holds the contacts of its own
// particles in the order of the one-thread pass. Positions, velocities, spins
// and every contact record must come out bit for bit as the one-thread pass
// leaves them, in both evaluation orders and with every kind of material.
// Contacts with a rigidbody keep the one-thread pass.
#include "collision/CollisionConstraintGroup.h"
#include "support/HostParticles.h"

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
    AlignedVector<Vector4> positions, velocities, angularVelocities;
    AlignedVector<Quaternion> orientations;
    std::vector<Contact> contacts;
    int wholePasses = 0;
};

template <typename T, typename A> bool SameBits(const std::vector<T, A>& a, const std::vector<T, A>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(T) * a.size()) == 0;
}

// Two jittered layers of grains sliding over a ground box and against a
// sphere; the grains do not collide with each other, so the collider
// contacts are the step's only contacts.
Outcome Simulate(const ColliderCase& c, int workers, bool teamPasses, int frames)
{
    ScopedWorkerCount pool(workers);
    CollisionConstraintGroup::SetTeamPassesEnabled(teamPasses);
    ScopedProfiler profiler;

    constexpr int n = 2 * kSide * kSide;
    ParticleSetup setup = ParticleSetup::Everything();
    setup.invRotationalMass = 1.0f;
    setup.inverseInertia = Vector4::Constant(1.0f / (0.4f * kRadius * kRadius));
    HostParticles host(n, setup);
    QuorSolver* solver = CreateSolver(n);
    uint32_t seed = 7u;
    auto jitter = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.3f * kRadius;
    };
    const float spacing = 2.02f * kRadius;
    for (int i = 0; i < n; ++i)
    {
        const int x = i % kSide, z = (i / kSide) % kSide, y = i / (kSide * kSide);
        const Vector4 p(spacing * static_cast<float>(x) + jitter(), kRadius * (1.0f + 0.5f * y),
                        spacing * static_cast<float>(z) + jitter(), 0.0f);
        host.positions[static_cast<size_t>(i)] = p;
        host.previousPositions[static_cast<size_t>(i)] = p;
        host.principalRadii[static_cast<size_t>(i)] = Vector4(kRadius, kRadius, kRadius, 0);
        host.phases[static_cast<size_t>(i)] = MakePhase(1, 0);
        host.velocities[static_cast<size_t>(i)] = Vector4(1.0f + jitter() * 20.0f, 0.0f, jitter() * 20.0f, 0.0f);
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
    for (int type : {static_cast<int>(QuorConstraintCollision), static_cast<int>(QuorConstraintFriction)})
    {
        ConstraintGroupParameters group = GroupParameters(solver, type);
        group.evaluationOrder = c.order;
        group.iterations = 2;
        SetConstraintGroupParameters(solver, type, &group);
    }

    QuorHandle* box = CreateShape(QuorShapeBox);
    ShapeAdaptor sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.size[0] = sa.size[2] = 20.0f;
    sa.size[1] = 1.0f;
    UpdateShape(box, &sa);
    QuorHandle* sphere = CreateShape(QuorShapeSphere);
    std::memset(&sa, 0, sizeof(sa));
    sa.size[0] = 1.0f;
    UpdateShape(sphere, &sa);

    std::vector<QuorHandle*> colliders;
    const auto addCollider = [&colliders](QuorHandle* shape, float x, float y, float z, float half)
    {
        QuorHandle* collider = CreateCollider();
        ColliderAdaptor ca;
        std::memset(&ca, 0, sizeof(ca));
        ca.rotation.w = 1.0f;
        ca.translation[0] = x;
        ca.translation[1] = y;
        ca.translation[2] = z;
        for (int k = 0; k < 3; ++k)
        {
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = ca.translation[k] - half;
            ca.boundsMax[k] = ca.translation[k] + half;
        }
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        AddCollider(collider);
        colliders.push_back(collider);
        return collider;
    };
    QuorHandle* ground = addCollider(box, 3.0f, -0.5f, 3.0f, 10.0f);
    addCollider(sphere, 3.2f, 0.0f, 3.2f, 1.0f);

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
        material = CreateCollisionMaterial();
        UpdateCollisionMaterial(material, &c.material);
        for (QuorHandle* collider : colliders)
            SetColliderMaterial(collider, material);
        std::vector<QuorHandle*> materials(static_cast<size_t>(n), material);
        SetCollisionMaterials(solver, materials.data(), active.data(), n);
    }

    for (int f = 0; f < frames; ++f)
        RunFrame(solver, kDt);

    Outcome out;
    out.positions = host.positions;
    out.velocities = host.velocities;
    out.angularVelocities = host.angularVelocities;
    out.orientations = host.orientations;
    out.contacts.resize(static_cast<size_t>(GetConstraintCount(solver, QuorConstraintCollision)));
    GetCollisionContacts(solver, out.contacts.data(), static_cast<int32_t>(out.contacts.size()));
    const char* whole = c.order == 0 ? "GS::Collisions" : "Jacobi::Collisions";
    out.wholePasses = SampleCount(whole);

    for (QuorHandle* collider : colliders)
    {
        RemoveCollider(collider);
        DestroyCollider(collider);
    }
    if (body)
        DestroyRigidbody(body);
    DestroyShape(box);
    DestroyShape(sphere);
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
        EXPECT_TRUE(SameBits(reference.positions, team.positions));
        EXPECT_TRUE(SameBits(reference.velocities, team.velocities));
        EXPECT_TRUE(SameBits(reference.angularVelocities, team.angularVelocities));
        EXPECT_TRUE(SameBits(reference.orientations, team.orientations));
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
