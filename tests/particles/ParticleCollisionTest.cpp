// Particle-particle contacts: how each contact gets its material, velocities
// and gap, how the collision group separates and sticks particles and the
// friction group slows and spins them, the two evaluation orders, and the
// contacts copied out to the host.
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "constraints/ConstraintType.h"
#include "math/MathUtils.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
using Quor::CollisionMaterial;
using Quor::Contact;
using Quor::Matrix4;
using Quor::ParticleCollisionConstraintGroup;
using Quor::ParticleFrictionConstraintGroup;
using Quor::Quaternion;
using Quor::Vector4;
using QuorCoreTest::DirectHost;
using QuorCoreTest::HostSolver;
using QuorCoreTest::ParticleSetup;

constexpr float kDt = 0.01f;
constexpr float kRadius = 0.5f;
// Positions are of order 1, where a float resolves about 1.2e-7; a handful of
// additions and one division by the mass sum keep the error well below 1e-6.
constexpr float kPosition = 1e-6f;
// A velocity is a position difference divided by dt = 0.01, so its rounding
// is a hundred times the position's.
constexpr float kVelocity = 1e-4f;

Vector4 Point(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}

void ExpectNear4(const Vector4& expected, const Vector4& actual, float tolerance, const std::string& what)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], actual[i], tolerance) << what << ", lane " << i;
}

// What a host that steps particle contacts binds: the stepping arrays and the
// principal radii that give each particle its extent.
ParticleSetup ContactSetup()
{
    ParticleSetup setup = ParticleSetup::Stepping();
    setup.fields |= QuorCoreTest::kPrincipalRadii;
    setup.principalRadius = Vector4(kRadius, kRadius, kRadius, 0.0f);
    return setup;
}

// Spheres of radius 0.5 and unit mass bound straight into an internal solver,
// without gravity, with contacts made by hand as the particle grid makes them:
// the normal from B to A, the point on B's surface, the signed gap.
class ContactScene : public DirectHost
{
public:
    explicit ContactScene(int n) : DirectHost(n, ContactSetup())
    {
        solver.parameters.gravity[0] = solver.parameters.gravity[1] = solver.parameters.gravity[2] = 0.0f;
        // A solid sphere of unit mass: I = 2/5 m r^2 = 0.1.
        for (int p = 0; p < n; ++p)
            SetInverseInertia(p, 10.0f);
    }

    ParticleCollisionConstraintGroup& Collision()
    {
        return static_cast<ParticleCollisionConstraintGroup&>(
            *solver.GetConstraintGroup(Quor::ParticleCollision));
    }
    ParticleFrictionConstraintGroup& Friction()
    {
        return static_cast<ParticleFrictionConstraintGroup&>(
            *solver.GetConstraintGroup(Quor::ParticleFriction));
    }

    // Particle p at `at` at the start of the step, moved by `velocity` over
    // one step by the prediction.
    void Place(int p, const Vector4& at, const Vector4& velocity = Vector4::Zero())
    {
        previousPositions[static_cast<size_t>(p)] = at;
        positions[static_cast<size_t>(p)] = at + velocity * kDt;
        velocities[static_cast<size_t>(p)] = velocity;
    }

    void SetInverseInertia(int p, float k)
    {
        Matrix4 m = Matrix4::Zero();
        m(0, 0) = m(1, 1) = m(2, 2) = k;
        solver.worldInverseInertiaTensors[static_cast<size_t>(p)] = m;
    }

    // A fixed particle: no inverse mass, no rotational response.
    void Fix(int p)
    {
        invMasses[static_cast<size_t>(p)] = 0.0f;
        SetInverseInertia(p, 0.0f);
    }

    void SetMaterial(int p, const CollisionMaterial& m)
    {
        solver.SetCollisionMaterial(p, std::make_shared<CollisionMaterial>(m));
    }

    // The contact between a and b from their positions at the start of the step.
    Contact& Touch(int a, int b)
    {
        const Vector4 d =
            previousPositions[static_cast<size_t>(a)] - previousPositions[static_cast<size_t>(b)];
        const Vector4 n = d.normalized();
        const Vector4 point = previousPositions[static_cast<size_t>(b)] + n * kRadius;
        Collision().contacts.emplace_back(point, n, d.norm() - 2.0f * kRadius, a, b);
        return Collision().contacts.back();
    }

    void Initialize()
    {
        Collision().Initialize(kDt);
        Friction().Initialize(kDt);
    }

    // `n` passes of both groups, friction after collision as the solver's
    // evaluation order has them, in Jacobi order unless told otherwise.
    void Iterate(int n, bool gaussSeidel = false)
    {
        for (int i = 0; i < n; ++i)
        {
            if (gaussSeidel)
            {
                Collision().EvaluateGaussSeidel(kDt);
                Friction().EvaluateGaussSeidel(kDt);
            }
            else
            {
                Collision().EvaluateJacobi(kDt);
                Friction().EvaluateJacobi(kDt);
            }
        }
    }

    Vector4 Displacement(int p) const
    {
        return positions[static_cast<size_t>(p)] - previousPositions[static_cast<size_t>(p)];
    }
};

CollisionMaterial Material(float dynamicFriction, float staticFriction, float rollingFriction = 0.0f,
                           float stickiness = 0.0f, float stickDistance = 0.0f, int frictionCombine = 0,
                           int stickinessCombine = 0, bool rollingContacts = false)
{
    CollisionMaterial m;
    m.dynamicFriction = dynamicFriction;
    m.staticFriction = staticFriction;
    m.rollingFriction = rollingFriction;
    m.stickiness = stickiness;
    m.stickDistance = stickDistance;
    m.frictionCombine = frictionCombine;
    m.stickinessCombine = stickinessCombine;
    m.rollingContacts = rollingContacts;
    return m;
}

void ExpectSameMaterial(const CollisionMaterial& expected, const CollisionMaterial& actual,
                        const std::string& what)
{
    EXPECT_FLOAT_EQ(expected.dynamicFriction, actual.dynamicFriction) << what;
    EXPECT_FLOAT_EQ(expected.staticFriction, actual.staticFriction) << what;
    EXPECT_FLOAT_EQ(expected.rollingFriction, actual.rollingFriction) << what;
    EXPECT_FLOAT_EQ(expected.stickiness, actual.stickiness) << what;
    EXPECT_FLOAT_EQ(expected.stickDistance, actual.stickDistance) << what;
    EXPECT_EQ(expected.frictionCombine, actual.frictionCombine) << what;
    EXPECT_EQ(expected.stickinessCombine, actual.stickinessCombine) << what;
    EXPECT_EQ(expected.rollingContacts, actual.rollingContacts) << what;
}

// --- materials -----------------------------------------------------------------

TEST(ParticleContactMaterialTest, EachContactGetsItsParticlesMaterialsCombinedOncePerStep)
{
    const CollisionMaterial sticky =
        Material(0.2f, 0.4f, 0.1f, 0.5f, 0.05f, QuorCombineAverage, QuorCombineMaximum, /*rolling*/ true);
    const CollisionMaterial rough =
        Material(0.6f, 0.8f, 0.3f, 0.1f, 0.2f, QuorCombineMaximum, QuorCombineMinimum, /*rolling*/ false);
    // sticky (as A) with rough (as B): the larger friction mode (Maximum) and
    // the larger stickiness mode (Maximum), the larger stick distance, the
    // combined modes 0, A's rolling contacts.
    const CollisionMaterial stickyWithRough = Material(0.6f, 0.8f, 0.3f, 0.5f, 0.2f, 0, 0, true);
    const CollisionMaterial roughWithSticky = Material(0.6f, 0.8f, 0.3f, 0.5f, 0.2f, 0, 0, true);
    const CollisionMaterial roughWithRough = Material(0.6f, 0.8f, 0.3f, 0.1f, 0.2f, 0, 0, false);
    // Averaged frictions, multiplied stickiness: a result neither side has.
    const CollisionMaterial smooth =
        Material(0.2f, 0.4f, 0.1f, 0.5f, 0.05f, QuorCombineAverage, QuorCombineAverage);
    const CollisionMaterial tacky =
        Material(0.6f, 0.8f, 0.3f, 0.1f, 0.2f, QuorCombineAverage, QuorCombineMultiply);
    const CollisionMaterial smoothWithTacky = Material(0.4f, 0.6f, 0.2f, 0.05f, 0.2f);

    struct Case
    {
        const char* name;
        std::optional<CollisionMaterial> a, b;
        CollisionMaterial expected;
        // B's index lies beyond the solver's material list.
        bool shortList;
    };
    const Case cases[] = {
        {"neither: all zero", std::nullopt, std::nullopt, CollisionMaterial{}, false},
        {"only B: B's unchanged, modes included", std::nullopt, rough, rough, false},
        {"only A: A's unchanged, modes included", sticky, std::nullopt, sticky, false},
        {"both, A rolling", sticky, rough, stickyWithRough, false},
        {"both, only B rolling", rough, sticky, roughWithSticky, false},
        {"both, neither rolling", rough, rough, roughWithRough, false},
        {"both, averaged and multiplied", smooth, tacky, smoothWithTacky, false},
        {"B beyond the material list: A's alone", sticky, rough, sticky, true},
    };
    for (const Case& c : cases)
    {
        ContactScene scene(2);
        scene.Place(0, Point(0, 0.9f, 0));
        scene.Place(1, Point(0, 0, 0));
        if (c.a)
            scene.SetMaterial(0, *c.a);
        if (c.b)
            scene.SetMaterial(1, *c.b);
        if (c.shortList)
            scene.solver.collisionMaterials.resize(1);
        scene.Touch(0, 1);
        scene.Initialize();
        ASSERT_EQ(scene.Collision().materials.size(), 1u) << c.name;
        ExpectSameMaterial(c.expected, scene.Collision().materials[0], c.name);
    }
}

TEST(ParticleContactMaterialTest, AMaterialChangedBetweenStepsTakesEffectAtTheNextStepWithoutReallocating)
{
    ContactScene scene(4);
    for (int p = 0; p < 4; ++p)
        scene.Place(p, Point(0.9f * static_cast<float>(p), 0, 0));
    scene.SetMaterial(1, Material(0.3f, 0.3f));
    scene.Touch(1, 0);
    scene.Touch(2, 1);
    scene.Touch(3, 2);
    scene.Initialize();
    auto& materials = scene.Collision().materials;
    ASSERT_EQ(materials.size(), 3u);
    EXPECT_FLOAT_EQ(materials[0].dynamicFriction, 0.3f);
    const CollisionMaterial* storage = materials.data();

    scene.SetMaterial(1, Material(0.7f, 0.7f));
    scene.Initialize();
    ASSERT_EQ(materials.size(), 3u);
    EXPECT_FLOAT_EQ(materials[0].dynamicFriction, 0.7f);
    EXPECT_FLOAT_EQ(materials[1].dynamicFriction, 0.7f) << "particle 1 is body B of the second contact";
    EXPECT_FLOAT_EQ(materials[2].dynamicFriction, 0.0f);
    // A step with as many contacts as the last one reuses the list.
    EXPECT_EQ(materials.data(), storage);
}

// --- the contact at the start of the step ------------------------------------------

TEST(ParticleContactInitializeTest, TheGapIsMeasuredFromThePreviousPositionsAlongTheStoredNormal)
{
    ContactScene scene(2);
    // A: radii (0.2, 0.5, 0.3), unturned: 0.5 along y. B: radii (1, 0.1, 1)
    // turned a quarter about z, so its long x axis lies along y: 1 along y.
    scene.principalRadii[0] = Vector4(0.2f, 0.5f, 0.3f, 0.0f);
    scene.principalRadii[1] = Vector4(1.0f, 0.1f, 1.0f, 0.0f);
    scene.orientations[1] = Quaternion(Eigen::AngleAxisf(1.5707964f, Eigen::Vector3f::UnitZ()));
    scene.Place(0, Point(0.3f, 2.0f, 0));
    scene.Place(1, Point(0, 0, 0));
    // Wherever the prediction moved them, and whatever the search stored.
    scene.positions[0] = Point(0, 5, 0);
    scene.Collision().contacts.emplace_back(Point(0, 1, 0), Point(0, 1, 0), 7.0f, 0, 1);
    scene.Initialize();
    // (0.3, 2, 0) . (0, 1, 0) - (0.5 + 1)
    EXPECT_NEAR(scene.Collision().contacts[0].distance, 0.5f, kPosition);
}

TEST(ParticleContactInitializeTest, TheFrictionFrameFollowsTheSlidingAndRollingAddsRotationalMass)
{
    for (const bool rolling : {false, true})
    {
        ContactScene scene(2);
        scene.Place(0, Point(0, 1, 0), Point(3, -2, 4));
        scene.Place(1, Point(0, 0, 0), Point(0, 1, 0));
        scene.SetMaterial(0, Material(0.5f, 0.5f, 0, 0, 0, 0, 0, rolling));
        scene.Touch(0, 1);
        scene.Initialize();
        const Contact& c = scene.Collision().contacts[0];
        ExpectNear4(Point(0.6f, 0, 0.8f), c.tangent, kPosition, "tangent along the sliding (3, 0, 4)");
        ExpectNear4(Point(0.8f, 0, -0.6f), c.bitangent, kPosition, "bitangent = normal x tangent");
        EXPECT_FLOAT_EQ(c.normalInvMassA, 1.0f) << "the lever arm lies along the normal";
        // Lever arm 0.5 perpendicular to the tangent, inverse inertia 10:
        // 1 + 0.5^2 * 10.
        EXPECT_FLOAT_EQ(c.tangentInvMassA, rolling ? 3.5f : 1.0f) << "rolling " << rolling;
        EXPECT_FLOAT_EQ(c.tangentInvMassB, rolling ? 3.5f : 1.0f) << "rolling " << rolling;
    }
}

// --- velocities ----------------------------------------------------------------------

TEST(ParticleContactVelocityTest, EvaluatingAContactWritesBothVelocitiesEvenWhenNothingPushes)
{
    ContactScene scene(2);
    scene.Place(0, Point(0, 3, 0), Point(1, 2, 0));
    scene.Place(1, Point(0, 0, 0), Point(-1, 0, 0.5f));
    scene.Touch(0, 1);
    scene.Initialize();
    // The velocity array holds whatever the prediction left there.
    scene.velocities[0] = Point(9, 9, 9);
    scene.velocities[1] = Point(-9, -9, -9);
    scene.Collision().EvaluateConstraint(0, kDt);
    ExpectNear4(Point(1, 2, 0), scene.velocities[0], kVelocity, "A");
    ExpectNear4(Point(-1, 0, 0.5f), scene.velocities[1], kVelocity, "B");
    EXPECT_EQ(scene.Collision().contacts[0].normalImpulse, 0.0f) << "separated by 2 and separating";
    EXPECT_EQ(scene.positionCounts[0], 0);
}

TEST(ParticleContactVelocityTest, RollingContactsAddEachParticlesSpinAtItsContactPoint)
{
    // A turns by 0.01 rad about z within the step, B by 0.02 about x; A sits
    // on top of B, touching.
    for (const bool rolling : {false, true})
    {
        ContactScene scene(2);
        scene.Place(0, Point(0, 1, 0), Point(0.5f, 0, 0));
        scene.Place(1, Point(0, 0, 0));
        scene.orientations[0] = Quaternion(Eigen::AngleAxisf(0.01f, Eigen::Vector3f::UnitZ()));
        scene.orientations[1] = Quaternion(Eigen::AngleAxisf(0.02f, Eigen::Vector3f::UnitX()));
        scene.angularVelocities[0] = scene.angularVelocities[1] = Point(7, 7, 7);
        scene.SetMaterial(0, Material(0, 0, 0, 0, 0, 0, 0, rolling));
        scene.Touch(0, 1);
        scene.Initialize();

        const Vector4 sentinel = Point(-5, -5, -5);
        Vector4 rA = sentinel, rB = sentinel;
        const Vector4 v = scene.Collision().UpdateContactData(0, kDt, rA, rB);
        if (!rolling)
        {
            ExpectNear4(Point(0.5f, 0, 0), v, kVelocity, "without rolling: linear velocities only");
            ExpectNear4(sentinel, rA, 0.0f, "rA untouched");
            ExpectNear4(sentinel, rB, 0.0f, "rB untouched");
            ExpectNear4(Point(7, 7, 7), scene.angularVelocities[0], 0.0f, "angular velocity untouched");
            continue;
        }
        // omega_A = (0, 0, 1) rad/s: the bottom point (rA = (0, -0.5, 0))
        // moves at +0.5 along x. omega_B = (2, 0, 0) rad/s: its top point
        // (rB = (0, 0.5, 0)) moves at +1 along z. The finite difference of a
        // turn of angle a is 2 sin(a/2) / dt, within 1e-5 of a / dt here.
        ExpectNear4(Point(0, -0.5f, 0), rA, kPosition, "rA");
        ExpectNear4(Point(0, 0.5f, 0), rB, kPosition, "rB");
        EXPECT_NEAR(scene.angularVelocities[0].z(), 1.0f, 1e-4f);
        EXPECT_NEAR(scene.angularVelocities[1].x(), 2.0f, 1e-4f);
        ExpectNear4(Point(0.5f + 0.5f, 0, -1.0f), v, 1e-4f, "linear plus spin at the contact points");
    }
}

// --- separation (collision group) -----------------------------------------------

struct SeparationCase
{
    const char* name;
    float invMassA, invMassB;
    float overlap;
};

TEST(ParticleCollisionPhysicsTest,
     OverlappingParticlesSeparateToTheSumOfRadiiSharingTheCorrectionByInverseMass)
{
    const SeparationCase cases[] = {
        {"equal masses", 1.0f, 1.0f, 0.2f},
        {"A four times lighter than B", 1.0f, 0.25f, 0.2f},
        {"B fixed", 1.0f, 0.0f, 0.1f},
    };
    for (const SeparationCase& c : cases)
    {
        for (const bool gaussSeidel : {false, true})
        {
            ContactScene scene(2);
            // Depenetration unbounded: the whole overlap goes in one step.
            scene.solver.parameters.maxDepenetration = 1e6f;
            scene.invMasses[0] = c.invMassA;
            scene.invMasses[1] = c.invMassB;
            // Head on along a skew axis, so that no lane is special.
            const Vector4 axis = Point(1, 2, 2) / 3.0f;
            scene.Place(0, Point(0.1f, -0.2f, 0.3f) + axis * (2.0f * kRadius - c.overlap));
            scene.Place(1, Point(0.1f, -0.2f, 0.3f));
            scene.Touch(0, 1);
            scene.Initialize();
            scene.Iterate(4, gaussSeidel);

            const std::string what = std::string(c.name) + (gaussSeidel ? ", Gauss-Seidel" : ", Jacobi");
            // The linearised contact is exact for spheres moving along their
            // line of centres: one pass closes the overlap, later passes find
            // nothing left to do.
            const Vector4 d = scene.positions[0] - scene.positions[1];
            EXPECT_NEAR(d.norm(), 2.0f * kRadius, kPosition) << what;
            const float w = c.invMassA + c.invMassB;
            ExpectNear4(axis * (c.overlap * c.invMassA / w), scene.Displacement(0), kPosition, what + ": A");
            ExpectNear4(axis * (-c.overlap * c.invMassB / w), scene.Displacement(1), kPosition, what + ": B");
            // Momentum: the mass-weighted displacements cancel.
            if (c.invMassB > 0.0f)
                ExpectNear4(Vector4::Zero(),
                            scene.Displacement(0) / c.invMassA + scene.Displacement(1) / c.invMassB,
                            kPosition, what + ": momentum");
            EXPECT_LT(scene.Collision().contacts[0].normalImpulse, 0.0f) << what;
        }
    }
}

TEST(ParticleCollisionPhysicsTest, AnOverlapIsPushedOutNoFasterThanTheSolversDepenetrationSpeed)
{
    ContactScene scene(2);
    scene.solver.parameters.maxDepenetration = 0.5f;
    scene.Place(0, Point(0, 0.8f, 0));
    scene.Place(1, Point(0, 0, 0));
    scene.Touch(0, 1);
    scene.Initialize();
    scene.Iterate(5);
    // 0.5 units/s over one step of 0.01: the gap opens by 0.005 of the 0.2.
    EXPECT_NEAR((scene.positions[0] - scene.positions[1]).norm(), 0.8f + 0.005f, kPosition);
    EXPECT_NEAR(scene.Displacement(0).y(), 0.0025f, kPosition);
}

TEST(ParticleCollisionPhysicsTest, ShockPropagationAlongGravityMakesTheUpperParticleGiveWay)
{
    ContactScene scene(2);
    scene.solver.parameters.maxDepenetration = 1e6f;
    scene.solver.parameters.gravity[1] = -9.81f;
    scene.solver.parameters.shockPropagation = 0.5f;
    scene.Place(0, Point(0, 0.9f, 0));
    scene.Place(1, Point(0, 0, 0));
    scene.Touch(0, 1);
    scene.Initialize();
    scene.Collision().EvaluateJacobi(kDt);
    // Normal against gravity: A's share scaled by 1.5, B's by 0.5.
    EXPECT_NEAR(scene.Displacement(0).y(), 0.05f * 1.5f, kPosition);
    EXPECT_NEAR(scene.Displacement(1).y(), -0.05f * 0.5f, kPosition);
}

TEST(ParticleCollisionPhysicsTest, StickyMaterialsPullParticlesWithinTheStickDistanceTogether)
{
    for (const bool sticky : {false, true})
    {
        ContactScene scene(2);
        scene.solver.parameters.maxDepenetration = 1e6f;
        // A gap of 0.05 within a stick distance of 0.1.
        scene.Place(0, Point(0, 1.05f, 0));
        scene.Place(1, Point(0, 0, 0));
        if (sticky)
            scene.SetMaterial(1, Material(0, 0, 0, /*stickiness*/ 0.5f, /*stickDistance*/ 0.1f));
        scene.Touch(0, 1);
        scene.Initialize();
        scene.Collision().EvaluateJacobi(kDt);
        const Contact& c = scene.Collision().contacts[0];
        if (!sticky)
        {
            EXPECT_EQ(c.stickImpulse, 0.0f);
            EXPECT_EQ(scene.Displacement(0).y(), 0.0f) << "a separated contact without adhesion does nothing";
            continue;
        }
        // x = 1 - 0.05 / 0.1 = 0.5; s = 0.5 * 0.5 / 2; each particle moves
        // s * dt towards the other.
        EXPECT_NEAR(c.stickImpulse, 0.125f, 1e-6f);
        EXPECT_NEAR(scene.Displacement(0).y(), -0.125f * kDt, kPosition);
        EXPECT_NEAR(scene.Displacement(1).y(), 0.125f * kDt, kPosition);
    }
}

TEST(ParticleCollisionPhysicsTest, WithoutMaterialsAContactSeparatesButNeitherSticksRubsNorTurns)
{
    ContactScene scene(2);
    scene.solver.parameters.maxDepenetration = 1e6f;
    // Overlapping by 0.1 and sliding fast across each other.
    scene.Place(0, Point(0, 0.9f, 0), Point(2, 0, 0));
    scene.Place(1, Point(0, 0, 0), Point(-1, 0, 1));
    scene.Touch(0, 1);
    scene.Initialize();
    scene.Iterate(3);
    const Contact& c = scene.Collision().contacts[0];
    EXPECT_NEAR(scene.positions[0].y() - scene.positions[1].y(), 2.0f * kRadius, kPosition);
    ExpectNear4(Point(2, 0, 0), scene.velocities[0] - Point(0, scene.velocities[0].y(), 0), kVelocity,
                "A keeps its sliding velocity");
    ExpectNear4(Point(-1, 0, 1), scene.velocities[1] - Point(0, scene.velocities[1].y(), 0), kVelocity,
                "B keeps its sliding velocity");
    EXPECT_EQ(c.stickImpulse, 0.0f);
    EXPECT_EQ(c.tangentImpulse, 0.0f);
    EXPECT_EQ(c.bitangentImpulse, 0.0f);
    EXPECT_EQ(scene.orientationCounts[0] + scene.orientationCounts[1], 0);
    EXPECT_TRUE(scene.orientations[0].coeffs().isApprox(Quaternion::Identity().coeffs()));
}

// --- friction ----------------------------------------------------------------------

// A unit-mass sphere resting on a fixed one under gravity g, sliding at speed
// v: the contact's normal impulse per step is m g dt, so Coulomb friction
// removes min(v, mu_d g dt) of the speed when v exceeds mu_s g dt, and all of
// it below. Driven through the solver's own step, with the contact handed in
// between collision detection and the step, as the particle grid does.
TEST(ParticleFrictionPhysicsTest, ASphereSlidingOnAFixedOneDeceleratesByTheCoulombRule)
{
    constexpr float g = 10.0f;
    struct Case
    {
        float speed, staticFriction, dynamicFriction, expected;
    };
    const Case cases[] = {
        {1.0f, 0.5f, 0.3f, 1.0f - 0.3f * g * kDt}, // sliding: loses mu_d g dt
        {0.2f, 0.5f, 0.3f, 0.2f - 0.3f * g * kDt}, // still sliding
        {0.02f, 0.5f, 0.3f, 0.0f},                 // within the static cone: stops
        {1.0f, 0.0f, 0.0f, 1.0f},                  // frictionless: keeps going
        {1.0f, 0.0f, 0.6f, 1.0f - 0.6f * g * kDt}, // dynamic friction alone
    };
    for (const Case& c : cases)
    {
        HostSolver host(2, ContactSetup());
        host.SetGravity(-g);
        host.invMasses[1] = 0.0f;
        host.previousPositions[0] = host.positions[0] = Point(0, 2.0f * kRadius, 0);
        host.velocities[0] = Point(c.speed, 0, 0);
        Quor::Solver& solver = host.Internal();
        solver.SetCollisionMaterial(
            0, std::make_shared<CollisionMaterial>(Material(c.dynamicFriction, c.staticFriction)));

        QuorCoreTest::Finish(::CollisionDetection(host.solver, kDt));
        auto& group = static_cast<ParticleCollisionConstraintGroup&>(
            *solver.GetConstraintGroup(Quor::ParticleCollision));
        group.contacts.clear();
        group.contacts.emplace_back(Point(0, kRadius, 0), Point(0, 1, 0), 0.0f, 0, 1);
        QuorCoreTest::Finish(::Step(host.solver, kDt));

        const std::string what = "speed " + std::to_string(c.speed) + ", mu_s " +
                                 std::to_string(c.staticFriction) + ", mu_d " +
                                 std::to_string(c.dynamicFriction);
        ExpectNear4(Point(c.expected, 0, 0), host.velocities[0], kVelocity, what);
        EXPECT_NEAR(host.positions[0].y(), 2.0f * kRadius, kPosition) << what << ": resting on B";
        EXPECT_NEAR(group.contacts[0].normalImpulse, -g * kDt, 1e-4f) << what;
    }
}

// A sphere sliding along +x on a fixed one below it, pressed onto it by an
// approach speed, with a rolling material: one pass of both groups.
struct RollingScene : ContactScene
{
    explicit RollingScene(float slide, float rollingFriction = 0.0f, bool rolling = true,
                          const Quaternion& start = Quaternion::Identity())
        : ContactScene(2)
    {
        orientations[0] = previousOrientations[0] = start;
        solver.parameters.maxDepenetration = 1e6f;
        Fix(1);
        Place(0, Point(0, 2.0f * kRadius, 0), Point(slide, -1.0f, 0));
        Place(1, Point(0, 0, 0));
        SetMaterial(0, Material(0.4f, 0.4f, rollingFriction, 0, 0, 0, 0, rolling));
        Touch(0, 1);
        Initialize();
        Collision().EvaluateJacobi(kDt);
        Friction().Initialize(kDt);
    }

    // The orientation delta the friction evaluation accumulated for A.
    Quaternion FrictionOrientationDelta()
    {
        Friction().EvaluateConstraint(0, kDt);
        return orientationDeltas[0];
    }
};

TEST(ParticleFrictionRollingTest, FrictionOnASlidingSphereTurnsItTowardsRolling)
{
    const Quaternion tilted(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 1, 0).normalized()));
    for (const Quaternion& start : {Quaternion::Identity(), tilted})
    {
        RollingScene scene(2.0f, 0.0f, true, start);
        scene.FrictionOrientationDelta();
        const Contact& c = scene.Collision().contacts[0];
        ASSERT_EQ(scene.orientationCounts[0], 1);
        ASSERT_LT(c.tangentImpulse, 0.0f) << "friction opposes the sliding";
        EXPECT_EQ(c.rollingImpulse, 0.0f) << "rolling friction 0: none is solved";
        scene.Friction().ApplyConstraint(0, kDt);
        EXPECT_EQ(scene.orientationCounts[0], 0);

        // The impulse J = tangentImpulse along +x acts at the bottom of A
        // (lever 0.5 below the centre): angular impulse r x J = (0, 0, 0.5 J),
        // negative about z, which turns the bottom point backwards and so the
        // sphere forward along its sliding. With inverse inertia 10 the spin is
        // 5 J, a world-space angular velocity: over dt it turns the
        // orientation by 5 J dt about z, applied on the world side of the
        // start orientation. The first-order step (the angle is 0.02) is
        // within angle^2 / 8 = 5e-5 of the exact turn.
        const float spin = 10.0f * 0.5f * c.tangentImpulse;
        const Quaternion expected =
            Quaternion(Eigen::AngleAxisf(spin * kDt, Eigen::Vector3f::UnitZ())) * start;
        ExpectNear4(expected.coeffs(), scene.orientations[0].coeffs(), 1e-4f, "orientation after the pass");
    }
}

TEST(ParticleFrictionRollingTest, RollingFrictionResistsTheSpinFrictionInducesUpToItsLimit)
{
    const float free = std::abs(RollingScene(2.0f, 0.0f).FrictionOrientationDelta().z());
    RollingScene resisted(2.0f, 0.02f);
    const float some = std::abs(resisted.FrictionOrientationDelta().z());
    const Contact& c = resisted.Collision().contacts[0];
    EXPECT_LT(c.rollingImpulse, 0.0f);
    // Bounded by N * rollingFriction.
    EXPECT_NEAR(c.rollingImpulse, c.normalImpulse * 0.02f, 1e-6f);
    EXPECT_GT(some, 0.0f);
    EXPECT_LT(some, free);
    // A large coefficient cancels the whole induced spin: the delta is
    // accumulated, but it turns nothing.
    RollingScene stopped(2.0f, 100.0f);
    EXPECT_NEAR(stopped.FrictionOrientationDelta().z(), 0.0f, 1e-7f);
    EXPECT_EQ(stopped.orientationCounts[0], 1);
}

TEST(ParticleFrictionRollingTest, OrientationsChangeOnlyForRollingContactsWithAFrictionImpulse)
{
    struct Case
    {
        const char* name;
        float slide;
        bool rolling;
        bool turns;
    };
    const Case cases[] = {
        {"rolling, sliding", 2.0f, true, true},
        {"rolling off", 0.2f, false, false},
        {"rolling, not sliding: no friction impulse", 0.0f, true, false},
        {"rolling, friction impulse below float epsilon", 1e-8f, true, false},
    };
    const Quaternion turned(Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitZ()));
    for (const Case& c : cases)
    {
        RollingScene scene(c.slide, 0.0f, c.rolling);
        // Without rolling, a turn within the step (30 rad/s, 15 units/s at the
        // contact point) must not enter the relative velocity.
        if (!c.rolling)
            scene.orientations[0] = turned;
        const Quaternion before = scene.orientations[0];
        scene.Friction().EvaluateGaussSeidel(kDt);
        const Contact& contact = scene.Collision().contacts[0];
        if (c.turns)
        {
            EXPECT_LT(contact.tangentImpulse, 0.0f) << c.name;
            EXPECT_FALSE(scene.orientations[0].isApprox(before)) << c.name;
            continue;
        }
        EXPECT_EQ(scene.orientationCounts[0], 0) << c.name;
        EXPECT_EQ(scene.orientationDeltas[0].coeffs(), Quaternion(0, 0, 0, 0).coeffs()) << c.name;
        EXPECT_EQ(scene.orientations[0].coeffs(), before.coeffs()) << c.name;
        if (c.rolling)
        {
            EXPECT_LE(std::abs(contact.tangentImpulse), FLT_EPSILON) << c.name;
            continue;
        }
        // The sliding alone, within the static cone: friction stops it.
        EXPECT_NEAR(contact.tangentImpulse, -0.2f, 1e-4f) << c.name;
        EXPECT_NEAR(scene.Displacement(0).x(), 0.0f, kPosition) << c.name;
    }
}

// --- evaluation orders ---------------------------------------------------------------

TEST(ParticleContactOrderTest, GaussSeidelAppliesEachContactBeforeTheNextJacobiEvaluatesAllFirst)
{
    // Three spheres in a row along x, each pair overlapping by 0.1; particle 1
    // is in both contacts. Depenetration unbounded: each contact closes in one
    // evaluation, with the closing speed the particles have at that moment.
    struct Case
    {
        const char* name;
        int order;
        float sor;
        float x0, x1, x2;
    };
    const Case cases[] = {
        // Contact 0 moves 0 and 1 apart by 0.05 each; contact 1 then sees an
        // overlap of 0.15 and splits it: 1 back by 0.075, 2 on by 0.075.
        {"Gauss-Seidel", 0, 1.0f, -0.05f, 0.9f + 0.05f - 0.075f, 1.8f + 0.075f},
        // Both against the same positions: particle 1's two corrections
        // (+0.05, -0.05) average to 0.
        {"Jacobi", 1, 1.0f, -0.05f, 0.9f, 1.85f},
        // The averaged corrections scaled by the group's SOR factor.
        {"Jacobi, SOR 1.5", 1, 1.5f, -0.075f, 0.9f, 1.875f},
    };
    for (const Case& c : cases)
    {
        ContactScene scene(3);
        scene.solver.parameters.maxDepenetration = 1e6f;
        scene.Place(0, Point(0, 0, 0));
        scene.Place(1, Point(0.9f, 0, 0));
        scene.Place(2, Point(1.8f, 0, 0));
        scene.Touch(1, 0);
        scene.Touch(2, 1);
        scene.Initialize();
        scene.Collision().parameters.evaluationOrder = c.order;
        scene.Collision().parameters.SORFactor = c.sor;
        scene.Collision().Apply(kDt);
        EXPECT_NEAR(scene.positions[0].x(), c.x0, kPosition) << c.name;
        EXPECT_NEAR(scene.positions[1].x(), c.x1, kPosition) << c.name;
        EXPECT_NEAR(scene.positions[2].x(), c.x2, kPosition) << c.name;
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(scene.positionCounts[static_cast<size_t>(p)], 0) << c.name << ": accumulators cleared";
    }
}

TEST(ParticleContactOrderTest, FrictionPassesFollowTheSameOrders)
{
    // A light particle 1 slides along +x between two fixed ones pressing it
    // from above and below: in Gauss-Seidel the second contact sees the
    // velocity the first left; in Jacobi both see the full sliding and the
    // two corrections are averaged.
    for (const int order : {0, 1})
    {
        ContactScene scene(3);
        scene.solver.parameters.maxDepenetration = 1e6f;
        scene.Fix(0);
        scene.Fix(2);
        scene.Place(0, Point(0, 0, 0));
        scene.Place(1, Point(0, 1.0f, 0), Point(1.0f, 0, 0));
        scene.Place(2, Point(0, 2.0f, 0));
        scene.SetMaterial(1, Material(2.0f, 2.0f));
        scene.Touch(1, 0);
        scene.Touch(2, 1);
        for (Contact& c : scene.Collision().contacts)
            c.normalImpulse = -1.0f; // pressed hard: friction is not limited
        scene.Initialize();
        scene.Friction().parameters.evaluationOrder = order;
        scene.Friction().Apply(kDt);
        // Each contact alone would stop the sliding (impulse 1 within the
        // static limit 2).
        // Gauss-Seidel: the first stops it, the second finds nothing to do.
        // Jacobi: both stop it from the same state; the average stops it too.
        // What differs is what the second contact accumulated.
        const float second = scene.Collision().contacts[1].tangentImpulse;
        if (order == 0)
            EXPECT_NEAR(second, 0.0f, 1e-4f) << "Gauss-Seidel";
        else
            EXPECT_NEAR(std::abs(second), 1.0f, 1e-4f) << "Jacobi";
        EXPECT_NEAR(scene.Displacement(1).x(), 0.0f, kPosition) << "order " << order;
    }
}

TEST(ParticleContactOrderTest, PassesCarryTheirOwnProfilerSampleNames)
{
    QuorCoreTest::ScopedProfiler profiler;
    ContactScene scene(2);
    scene.Place(0, Point(0, 0.9f, 0));
    scene.Place(1, Point(0, 0, 0));
    scene.Touch(0, 1);
    scene.Initialize();
    scene.Collision().EvaluateGaussSeidel(kDt);
    scene.Collision().EvaluateJacobi(kDt);
    scene.Friction().EvaluateGaussSeidel(kDt);
    scene.Friction().EvaluateJacobi(kDt);
    scene.Friction().EvaluateJacobi(kDt);
    EXPECT_EQ(QuorCoreTest::SampleCount("GS::ParticleCollisions"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("Jacobi::ParticleCollisions"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("GS::ParticleFriction"), 1);
    EXPECT_EQ(QuorCoreTest::SampleCount("Jacobi::ParticleFriction"), 2);
}

// --- unbound arrays ---------------------------------------------------------------

#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
TEST(ParticleContactDeathTest, AMissingArrayIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        ContactScene scene(2);
        scene.Place(0, Point(0, 0.9f, 0));
        scene.Place(1, Point(0, 0, 0));
        scene.Touch(0, 1);
        scene.solver.principalRadii = nullptr;
        EXPECT_DEATH(scene.Collision().Initialize(kDt), "principal radii");
    }
    {
        ContactScene scene(2);
        scene.Place(0, Point(0, 0.9f, 0));
        scene.Place(1, Point(0, 0, 0));
        scene.Touch(0, 1);
        scene.Initialize();
        scene.solver.positionDeltas = nullptr;
        EXPECT_DEATH(scene.Collision().EvaluateJacobi(kDt), "position deltas");
    }
    {
        // Rolling contacts need the orientation accumulators; others do not.
        ContactScene scene(2);
        scene.Place(0, Point(0, 0.9f, 0));
        scene.Place(1, Point(0, 0, 0));
        scene.Touch(0, 1);
        scene.solver.orientationDeltas = nullptr;
        scene.Initialize();
        scene.Friction().EvaluateJacobi(kDt);
        scene.SetMaterial(0, Material(0.5f, 0.5f, 0, 0, 0, 0, 0, true));
        scene.Initialize();
        EXPECT_DEATH(scene.Friction().EvaluateJacobi(kDt), "orientation deltas");
    }
}
#endif

// --- contacts copied to the host -------------------------------------------------

TEST(ParticleCollisionContactsApiTest, CopiesAsManyContactsAsAskedAndAvailable)
{
    QuorSolver* solver = CreateSolver(8);
    auto& group = static_cast<ParticleCollisionConstraintGroup&>(
        *QuorCoreTest::Internal(solver)->GetConstraintGroup(Quor::ParticleCollision));
    for (int k = 0; k < 3; ++k)
    {
        Contact c(Point(1, 2, 3) * static_cast<float>(k), Point(0, 1, 0), -0.1f * static_cast<float>(k), k,
                  k + 1);
        c.normalImpulse = -static_cast<float>(k);
        c.tangentInvMassB = 0.5f * static_cast<float>(k);
        group.contacts.push_back(c);
    }
    ASSERT_EQ(GetConstraintCount(solver, QuorConstraintParticleCollision), 3);

    struct Case
    {
        int count;
        int copied;
    };
    for (const Case c : {Case{0, 0}, Case{2, 2}, Case{3, 3}, Case{5, 3}, Case{-1, 0}})
    {
        std::vector<::Contact> out(6);
        std::memset(static_cast<void*>(out.data()), 0xAB, sizeof(::Contact) * out.size());
        const std::vector<::Contact> untouched = out;
        GetParticleCollisionContacts(solver, out.data(), c.count);
        for (int k = 0; k < 6; ++k)
        {
            const void* expected = k < c.copied
                                       ? static_cast<const void*>(&group.contacts[static_cast<size_t>(k)])
                                       : static_cast<const void*>(&untouched[static_cast<size_t>(k)]);
            EXPECT_EQ(std::memcmp(&out[static_cast<size_t>(k)], expected, sizeof(::Contact)), 0)
                << "count " << c.count << ", record " << k;
        }
    }

    std::vector<::Contact> out(3);
    std::memset(static_cast<void*>(out.data()), 0xAB, sizeof(::Contact) * out.size());
    const std::vector<::Contact> untouched = out;
    GetParticleCollisionContacts(nullptr, out.data(), 3);
    EXPECT_EQ(std::memcmp(out.data(), untouched.data(), sizeof(::Contact) * out.size()), 0);
    GetParticleCollisionContacts(solver, nullptr, 3); // nothing to write to: no crash
    DestroySolver(solver);
}
} // namespace
