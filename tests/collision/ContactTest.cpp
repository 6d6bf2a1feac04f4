// Contact record operations and the contact solve routines: the impulses each
// routine produces at its edges (separated, overlapping, clamped, disabled) and
// where the impulses land (particle accumulators, rigidbodies in world space).
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "collision/Rigidbody.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using Quor::Contact;
using Quor::ContactSolverState;
using Quor::Matrix3;
using Quor::Matrix4;
using Quor::Quaternion;
using Quor::Rigidbody;
using Quor::Transform;
using Quor::Vector3;
using Quor::Vector4;

// Absolute tolerance for hand-worked results of ordinary size. Checks on larger values or longer
// computations pass a looser one of their own.
constexpr float kTight = 1e-6f;
constexpr float kHalfPi = 1.57079632679489662f;

// Compares the fourth lane as well. The expected vectors carry 0 there, so a routine that leaks
// something into w fails even when x, y and z are right.
void ExpectNear4(const Vector4& expected, const Vector4& actual, float tolerance)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], actual[i], tolerance) << "lane " << i;
}

// The particle state the contact operations read and write, owned by the test:
// inverse masses, previous positions, the delta accumulators and one world
// inverse inertia per particle.
struct ParticleHost
{
    // Every particle starts with inverse mass 1, an identity inertia and empty accumulators. The
    // arrays struct and the solver state hold raw pointers into the vectors below, so tests may
    // overwrite elements or assign a list of the same length, but must not grow a vector after
    // construction.
    explicit ParticleHost(int count)
        : invMasses(count, 1.0f), counts(count, 0), previous(count, Vector4::Zero()),
          deltas(count, Vector4::Zero()), inertia(count, Matrix4::Identity())
    {
        arrays.capacity = count;
        arrays.invMasses = invMasses.data();
        arrays.positionConstraintCounts = counts.data();
        arrays.previousPositions = previous.data();
        arrays.positionDeltas = deltas.data();
        state.particles = &arrays;
        state.worldInverseInertia = inertia.data();
    }
    // A copy would own new vectors while its pointers still led to the original's storage, so
    // copying is ruled out.
    ParticleHost(const ParticleHost&) = delete;
    ParticleHost& operator=(const ParticleHost&) = delete;

    std::vector<float> invMasses;
    std::vector<int> counts;
    // Eigen's fixed-size four-float types may be accessed with aligned SIMD instructions, hence
    // the aligned container for vectors and matrices, where plain floats and ints use std::vector.
    Quor::AlignedVector<Vector4> previous;
    Quor::AlignedVector<Vector4> deltas;
    Quor::AlignedVector<Matrix4> inertia;
    Quor::ParticleArrays arrays;
    ContactSolverState state;
};

// The fourth diagonal entry stays 0, so multiplying by this inertia clears the w lane of the
// result.
Matrix4 Diagonal4(float x, float y, float z)
{
    Matrix4 m = Matrix4::Zero();
    m(0, 0) = x;
    m(1, 1) = y;
    m(2, 2) = z;
    return m;
}

::RigidbodyAdaptor MakeAdaptor(const Quaternion& rotation, const Vector3& centerOfMass,
                               const Vector3& inverseInertia, float inverseMass)
{
    ::RigidbodyAdaptor a{};
    // The components go in as x, y, z, w. Eigen's four-scalar quaternion constructor takes w
    // first, so they are read through the named accessors to keep the order unambiguous.
    a.rotation = {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
    for (int i = 0; i < 3; ++i)
    {
        a.centerOfMass[i] = centerOfMass[i];
        a.inverseInertiaTensor[i] = inverseInertia[i];
    }
    a.inverseMass = inverseMass;
    return a;
}

// ---------------------------------------------------------------------------
// Geometry of a contact

TEST(ContactGeometry, ContactPointOneIsOnBodyASurfaceAlongTheNormal)
{
    struct Case
    {
        Vector4 point, normal;
        float distance;
        Vector4 expected;
    };
    // Scales the diagonal normal to unit length. The surface point is point + distance * normal,
    // so a normal of another length would stretch the offset.
    const float s = 1.0f / std::sqrt(2.0f);
    const Case cases[] = {
        // Overlap: A's surface point lies 0.1 behind the collider's along -normal.
        {Vector4(1, 2, 3, 0), Vector4(0, 1, 0, 0), -0.1f, Vector4(1, 1.9f, 3, 0)},
        // Gap: in front of it.
        {Vector4(1, 2, 3, 0), Vector4(0, 1, 0, 0), 0.25f, Vector4(1, 2.25f, 3, 0)},
        {Vector4(0, 0, 0, 0), Vector4(s, 0, -s, 0), -2.0f, Vector4(-2 * s, 0, 2 * s, 0)},
        {Vector4(4, 5, 6, 0), Vector4(0, 0, 1, 0), 0.0f, Vector4(4, 5, 6, 0)},
    };
    for (const Case& c : cases)
    {
        Contact contact(c.point, c.normal, c.distance, 0, 1);
        ExpectNear4(c.expected, contact.ContactPoint1(), kTight);
    }
}

TEST(ContactGeometry, FrameFollowsTheSlidingVelocityInTheContactPlane)
{
    // The expected frame comes from v = velocityA - velocityB with its normal part removed and
    // normalised, and bitangent = normal x tangent. In the second row v = (0, 4, 4); dropping the
    // 4 along y leaves (0, 0, 4), so the tangent is z and y x z gives x.
    struct Case
    {
        const char* name;
        Vector4 normal, velocityA, velocityB;
        Vector4 tangent, bitangent;
    };
    const Case cases[] = {
        {"slides along x", Vector4(0, 1, 0, 0), Vector4(3, -2, 0, 0), Vector4::Zero(), Vector4(1, 0, 0, 0),
         Vector4(0, 0, -1, 0)},
        // Relative velocity: B's motion is subtracted.
        {"B slides along z", Vector4(0, 1, 0, 0), Vector4(0, 5, 0, 0), Vector4(0, 1, -4, 0),
         Vector4(0, 0, 1, 0), Vector4(1, 0, 0, 0)},
        // Nothing tangential: no direction to prefer, both left zero.
        {"approach along the normal", Vector4(0, 1, 0, 0), Vector4(0, -3, 0, 0), Vector4::Zero(),
         Vector4::Zero(), Vector4::Zero()},
        {"moving together", Vector4(0, 0, 1, 0), Vector4(2, 1, 0, 0), Vector4(2, 1, 0, 0), Vector4::Zero(),
         Vector4::Zero()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Contact contact(Vector4::Zero(), c.normal, 0.0f, 0, 1);
        // The last two rows expect zero vectors, which shows that a contact without sliding clears
        // both directions instead of keeping the ones it had.
        contact.tangent = Vector4(9, 9, 9, 0); // stale values from an earlier step
        contact.bitangent = Vector4(9, 9, 9, 0);
        contact.CalculateContactFrame(c.velocityA, c.velocityB);
        ExpectNear4(c.tangent, contact.tangent, kTight);
        ExpectNear4(c.bitangent, contact.bitangent, kTight);
    }
}

TEST(ContactGeometry, FrameIsOrthonormalForObliqueNormals)
{
    // The fixed seed makes a failure repeatable. C++ leaves the evaluation order of constructor
    // arguments open, so the component that receives a given draw can differ between compilers;
    // the checks therefore rest on properties that hold for any draw.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 200; ++i)
    {
        const Vector4 normal = Vector4(u(rng), u(rng), u(rng), 0).normalized();
        Contact contact(Vector4::Zero(), normal, 0.0f, 0, 1);
        const Vector4 vA(u(rng), u(rng), u(rng), 0);
        const Vector4 vB(u(rng), u(rng), u(rng), 0);
        contact.CalculateContactFrame(vA, vB);
        const Vector4 v = vA - vB;
        // The part of the relative velocity lying in the contact plane. The tangent should be this
        // vector divided by its length, which is why its dot product with v must equal
        // planar.norm() at the end of the loop.
        const Vector4 planar = v - v.dot(normal) * normal;
        // With almost no sliding, normalising magnifies rounding errors and may be skipped
        // altogether in favour of a zero frame, so such samples say nothing about orthonormality.
        if (planar.norm() < 1e-3f)
            continue;
        EXPECT_NEAR(contact.tangent.norm(), 1.0f, 1e-5f);
        EXPECT_NEAR(contact.bitangent.norm(), 1.0f, 1e-5f);
        EXPECT_NEAR(contact.tangent.dot(normal), 0.0f, 1e-5f);
        EXPECT_NEAR(contact.bitangent.dot(normal), 0.0f, 1e-5f);
        EXPECT_NEAR(contact.bitangent.dot(contact.tangent), 0.0f, 1e-5f);
        // The tangent points along the sliding direction, not against it.
        EXPECT_NEAR(contact.tangent.dot(v), planar.norm(), 1e-4f);
    }
}

// ---------------------------------------------------------------------------
// Effective masses

TEST(ContactMasses, WithoutRotationTheyAreTheParticlesInverseMasses)
{
    ParticleHost host(2);
    host.invMasses = {0.25f, 4.0f};
    host.inertia[0] = Diagonal4(100, 100, 100); // must not be read
    Contact contact(Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), 0.5f, 0, 1);
    // With rotation off, all three directions of a particle share its plain inverse mass. The
    // values are copied without arithmetic, hence the exact comparisons.
    contact.CalculateContactMasses(host.state, false);
    EXPECT_EQ(contact.normalInvMassA, 0.25f);
    EXPECT_EQ(contact.tangentInvMassA, 0.25f);
    EXPECT_EQ(contact.bitangentInvMassA, 0.25f);
    EXPECT_EQ(contact.normalInvMassB, 4.0f);
    EXPECT_EQ(contact.tangentInvMassB, 4.0f);
    EXPECT_EQ(contact.bitangentInvMassB, 4.0f);
}

// Lever arms along the axes and diagonal inertias, so each direction picks out
// one moment of inertia: the terms are I_kk |r|^2 for the axis k = r x d.
TEST(ContactMasses, RotationAddsTheLeverArmTermsOfEachParticle)
{
    ParticleHost host(2);
    host.invMasses = {0.5f, 2.0f};
    // All six moments differ, so using the wrong axis or the other particle's inertia changes the
    // result.
    host.inertia[0] = Diagonal4(2, 3, 5);
    host.inertia[1] = Diagonal4(7, 11, 13);
    // A's surface point is (1, 0.5, 0): rA = (1, 0, 0). rB = point - prevB = (0, 0, 2).
    host.previous[0] = Vector4(0, 0.5f, 0, 0);
    // A's lever arm starts from its own surface point: (1, 0, 0) + 0.5 * (0, 1, 0) - (0, 0.5, 0) =
    // (1, 0, 0). B's starts from the contact point itself: (1, 0, 0) - (1, 0, -2) = (0, 0, 2),
    // whose squared length explains the factor 4 below.
    host.previous[1] = Vector4(1, 0, -2, 0);
    Contact contact(Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), 0.5f, 0, 1);
    contact.tangent = Vector4(1, 0, 0, 0);
    contact.bitangent = Vector4(0, 0, 1, 0);
    contact.CalculateContactMasses(host.state, true);

    EXPECT_NEAR(contact.normalInvMassA, 0.5f + 5.0f, kTight);    // rA x n = z
    EXPECT_NEAR(contact.tangentInvMassA, 0.5f, kTight);          // rA parallel to t
    EXPECT_NEAR(contact.bitangentInvMassA, 0.5f + 3.0f, kTight); // rA x b = -y
    EXPECT_NEAR(contact.normalInvMassB, 2.0f + 4 * 7.0f, 1e-5f); // rB x n = -2x
    // rB x t = 2y picks the moment 11, so the sum is 2 + 4 * 11 = 46.
    EXPECT_NEAR(contact.tangentInvMassB, 2.0f + 4 * 11.0f, 1e-5f);
    EXPECT_NEAR(contact.bitangentInvMassB, 2.0f, kTight); // rB parallel to b
}

// The rotational term ((I (r x d)) x r) . d on random lever arms and full
// (rotated) inertias.
TEST(ContactMasses, RotationalTermMatchesItsDefinitionForFullInertias)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ParticleHost host(2);
    for (int i = 0; i < 100; ++i)
    {
        for (int p = 0; p < 2; ++p)
        {
            // A normalised random quaternion gives a proper rotation R. Together with the moments
            // d, each between 0.5 and 2.5, R * D * R^T is a symmetric positive definite inertia
            // whose off-diagonal entries are generally nonzero, which the diagonal cases cannot
            // exercise.
            const Matrix3 r =
                Quaternion(Vector4(u(rng), u(rng), u(rng), u(rng)).normalized()).toRotationMatrix();
            const Vector3 d(1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng));
            // The assignment that follows fills only the upper 3x3 block, so the fourth row and
            // column have to be cleared first.
            host.inertia[p].setZero();
            host.inertia[p].topLeftCorner<3, 3>() = r * d.asDiagonal() * r.transpose();
            host.previous[p] = Vector4(u(rng), u(rng), u(rng), 0);
            host.invMasses[p] = 1.0f + u(rng) * 0.5f;
        }
        Contact contact(Vector4(u(rng), u(rng), u(rng), 0), Vector4(u(rng), u(rng), u(rng), 0).normalized(),
                        u(rng), 0, 1);
        // The frame must exist before the masses are computed, because the tangent and bitangent
        // masses are taken along its directions.
        contact.CalculateContactFrame(Vector4(u(rng), u(rng), u(rng), 0), Vector4::Zero());
        contact.CalculateContactMasses(host.state, true);

        // The definition written out independently of the contact code: the angular response to a
        // unit impulse along d at lever arm r, turned back into the velocity of that point and
        // projected on d.
        auto term = [](const Matrix4& inertia, const Vector4& r, const Vector4& d)
        { return (inertia * r.cross3(d)).cross3(r).dot(d); };
        const Vector4 rA = contact.ContactPoint1() - host.previous[0];
        const Vector4 rB = contact.point - host.previous[1];
        EXPECT_NEAR(contact.normalInvMassA, host.invMasses[0] + term(host.inertia[0], rA, contact.normal),
                    1e-4f);
        EXPECT_NEAR(contact.tangentInvMassA, host.invMasses[0] + term(host.inertia[0], rA, contact.tangent),
                    1e-4f);
        EXPECT_NEAR(contact.bitangentInvMassA,
                    host.invMasses[0] + term(host.inertia[0], rA, contact.bitangent), 1e-4f);
        EXPECT_NEAR(contact.normalInvMassB, host.invMasses[1] + term(host.inertia[1], rB, contact.normal),
                    1e-4f);
        EXPECT_NEAR(contact.tangentInvMassB, host.invMasses[1] + term(host.inertia[1], rB, contact.tangent),
                    1e-4f);
        EXPECT_NEAR(contact.bitangentInvMassB,
                    host.invMasses[1] + term(host.inertia[1], rB, contact.bitangent), 1e-4f);
    }
}

TEST(ContactMasses, AgainstAColliderWithoutRigidbodyBKeepsItsMasses)
{
    ParticleHost host(1);
    host.invMasses = {0.5f};
    Contact contact(Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), 0.0f, 0, 42); // bodyB is a collider id
    // Preset to a recognisable value. With a null rigidbody the routine has nothing to derive B's
    // masses from and must leave them alone; it must not use 42 as a particle index either, as the
    // host holds a single particle.
    contact.normalInvMassB = contact.tangentInvMassB = contact.bitangentInvMassB = 0.125f;
    contact.CalculateContactMasses(host.state, nullptr, false);
    EXPECT_EQ(contact.normalInvMassA, 0.5f);
    EXPECT_EQ(contact.tangentInvMassA, 0.5f);
    EXPECT_EQ(contact.bitangentInvMassA, 0.5f);
    EXPECT_EQ(contact.normalInvMassB, 0.125f);
    EXPECT_EQ(contact.tangentInvMassB, 0.125f);
    EXPECT_EQ(contact.bitangentInvMassB, 0.125f);
}

TEST(ContactMasses, AgainstARigidbodyUseItsMassAndInertiaAtTheLeverArm)
{
    ParticleHost host(1);
    host.invMasses = {0.5f};
    host.inertia[0] = Diagonal4(2, 3, 5);
    host.previous[0] = Vector4(0, 0, 0, 0);
    Rigidbody body;
    // Unrotated, centred at the origin and with the same moments as the particle, so both sides
    // gain the same rotational terms: 5 along the normal, 0 along the tangent and 3 along the
    // bitangent. Only the inverse masses 0.25 and 0.5 tell them apart.
    body.FromAdaptor(MakeAdaptor(Quaternion::Identity(), Vector3(0, 0, 0), Vector3(2, 3, 5), 0.25f));

    Contact contact(Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), 0.0f, 0, 42);
    contact.tangent = Vector4(1, 0, 0, 0);
    contact.bitangent = Vector4(0, 0, 1, 0);
    contact.CalculateContactMasses(host.state, &body, true);

    // rB = (1, 0, 0) from the centre of mass; rA the same from the particle.
    EXPECT_NEAR(contact.normalInvMassB, 0.25f + 5.0f, kTight);
    EXPECT_NEAR(contact.tangentInvMassB, 0.25f, kTight);
    EXPECT_NEAR(contact.bitangentInvMassB, 0.25f + 3.0f, kTight);
    EXPECT_NEAR(contact.normalInvMassA, 0.5f + 5.0f, kTight);
    EXPECT_NEAR(contact.tangentInvMassA, 0.5f, kTight);
    EXPECT_NEAR(contact.bitangentInvMassA, 0.5f + 3.0f, kTight);

    // Without rotation A is its inverse mass alone; the rigidbody is unchanged.
    contact.CalculateContactMasses(host.state, &body, false);
    // The last argument switches rotation for the particle only. The same call drops A from 5.5 to
    // 0.5 while B stays at 5.25.
    EXPECT_EQ(contact.normalInvMassA, 0.5f);
    EXPECT_NEAR(contact.normalInvMassB, 0.25f + 5.0f, kTight);
}

// The rigidbody lives in world space. A solver whose reference frame is turned
// and moved holds the same world contact in its own coordinates, and must find
// the same masses for the body as a solver whose frame is the identity.
TEST(ContactMasses, RigidbodyMassesDoNotDependOnTheSolversReferenceFrame)
{
    Rigidbody body;
    // Turned about an oblique axis, centred away from the origin and with three unequal moments,
    // so that a mistake in rotation, translation or axis order shows in the masses.
    body.FromAdaptor(MakeAdaptor(Quaternion(Eigen::AngleAxisf(0.9f, Vector3(0.2f, 1.0f, 0.4f).normalized())),
                                 Vector3(0.5f, 1.0f, -0.3f), Vector3(2.0f, 0.5f, 1.25f), 0.4f));

    // The contact in world space.
    const Vector4 worldPoint(1.2f, 0.4f, 0.7f, 0);
    const Vector4 worldNormal = Vector4(0.3f, 1.0f, -0.2f, 0).normalized();
    // The cross product with x is perpendicular to the normal, and normalising is needed because
    // the two are not perpendicular to each other. The bitangent below needs no such step, being
    // the product of two perpendicular unit vectors.
    const Vector4 worldTangent = worldNormal.cross3(Vector4(1, 0, 0, 0)).normalized();
    const Vector4 worldBitangent = worldNormal.cross3(worldTangent);

    ParticleHost identityHost(1);
    Contact worldContact(worldPoint, worldNormal, -0.05f, 0, 42);
    worldContact.tangent = worldTangent;
    worldContact.bitangent = worldBitangent;
    worldContact.CalculateContactMasses(identityHost.state, &body, false);

    // The same contact seen by a solver whose frame is rotated and translated.
    ParticleHost framedHost(1);
    // The scale is one, so lengths agree in both spaces and the same distance of -0.05 can be
    // given to both contacts.
    framedHost.state.frame = Transform(Vector4(3.0f, -1.0f, 2.0f, 0), Vector4::Ones(),
                                       Quaternion(Eigen::AngleAxisf(0.7f, Vector3(1, 2, -1).normalized())));
    const Transform& frame = framedHost.state.frame;
    // Points undergo the whole inverse transform, translation included, while directions are only
    // rotated back. InverseTransformPoint changes its argument in place, and v is a by-value copy,
    // so the world-space originals stay intact.
    auto toSolver = [&](Vector4 v, bool isPoint)
    {
        if (isPoint)
            frame.InverseTransformPoint(v);
        else
            v = frame.inverseRotationMatrix * v;
        return v;
    };
    Contact solverContact(toSolver(worldPoint, true), toSolver(worldNormal, false), -0.05f, 0, 42);
    solverContact.tangent = toSolver(worldTangent, false);
    solverContact.bitangent = toSolver(worldBitangent, false);
    solverContact.CalculateContactMasses(framedHost.state, &body, false);

    // The tolerance scales with the expected mass, allowing one part in 100000 whatever its size.
    auto expectRelative = [](float expected, float actual)
    { EXPECT_NEAR(actual, expected, 1e-5f * std::abs(expected)); };
    expectRelative(worldContact.normalInvMassB, solverContact.normalInvMassB);
    expectRelative(worldContact.tangentInvMassB, solverContact.tangentInvMassB);
    expectRelative(worldContact.bitangentInvMassB, solverContact.bitangentInvMassB);

    // The scene is one where the frame matters: read in solver space as if it
    // were world space, the same numbers give clearly different masses, and
    // the rotational part is a large share of each.
    Contact misread = solverContact;
    // The control experiment: solver-space coordinates are handed to a host whose frame is left at
    // its default. If this gave the same masses too, the agreement checked above would prove
    // nothing about the transform.
    misread.CalculateContactMasses(identityHost.state, &body, false);
    EXPECT_GT(std::abs(misread.normalInvMassB - worldContact.normalInvMassB), 0.05f);
    // The body's inverse mass is 0.4, so the bound is 0.6. Exceeding it means that more than a
    // third of the total comes from rotation.
    EXPECT_GT(worldContact.normalInvMassB, 1.5f * body.inverseMass);
}

// ---------------------------------------------------------------------------
// Applying impulses

TEST(ContactImpulses, NormalImpulseBetweenParticlesWithShockPropagation)
{
    struct Case
    {
        const char* name;
        Vector4 normal, gravity;
        float shock;
        float expectedK;
    };
    const float s = 1.0f / std::sqrt(2.0f);
    // The factor k is shock * dot(normal, unit gravity), and A's inverse mass is scaled by 1 - k,
    // B's by 1 + k. For the oblique row the dot product is -s, giving -0.8 * s. Zero gravity has
    // no direction to normalise and must yield k = 0, not NaN.
    const Case cases[] = {
        // A rests on B: A lighter, B heavier. Gravity's length must not matter.
        {"A above B", Vector4(0, 1, 0, 0), Vector4(0, -9.81f, 0, 0), 0.5f, -0.5f},
        {"A below B", Vector4(0, -1, 0, 0), Vector4(0, -9.81f, 0, 0), 0.5f, 0.5f},
        {"oblique", Vector4(s, s, 0, 0), Vector4(0, -2.0f, 0, 0), 0.8f, -0.8f * s},
        {"side by side", Vector4(1, 0, 0, 0), Vector4(0, -9.81f, 0, 0), 0.5f, 0.0f},
        {"no shock propagation", Vector4(0, 1, 0, 0), Vector4(0, -9.81f, 0, 0), 0.0f, 0.0f},
        {"no gravity", Vector4(0, 1, 0, 0), Vector4::Zero(), 0.5f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ParticleHost host(2);
        host.state.gravity = c.gravity;
        host.state.shockPropagation = c.shock;
        Contact contact(Vector4::Zero(), c.normal, -0.01f, 0, 1);
        contact.normalInvMassA = 0.5f;
        contact.normalInvMassB = 2.0f;
        const float lambda = -2.0f, dt = 0.1f;
        contact.ApplyNormalImpulse(host.state, lambda, dt);

        // Normal impulses are negative when they push, so the minus sign moves A along the normal
        // and B against it. In the first row j has length 0.2: A moves by 0.2 * 0.5 * 1.5 = 0.15
        // and B by 0.2 * 2 * 0.5 = 0.2 the other way.
        const Vector4 j = -lambda * dt * c.normal;
        ExpectNear4(j * 0.5f * (1.0f - c.expectedK), host.deltas[0], 1e-6f);
        ExpectNear4(-j * 2.0f * (1.0f + c.expectedK), host.deltas[1], 1e-6f);
        // Each delta added must raise the particle's constraint count by exactly one, so that the
        // number of contributions stays in step with the accumulated sum.
        EXPECT_EQ(host.counts[0], 1);
        EXPECT_EQ(host.counts[1], 1);
    }
}

TEST(ContactImpulses, ZeroImpulsesTouchNoAccumulator)
{
    ParticleHost host(2);
    Rigidbody body;
    Contact contact(Vector4(1, 0, 0, 0), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
    contact.tangent = Vector4(1, 0, 0, 0);
    contact.bitangent = Vector4(0, 0, -1, 0);
    // All masses are nonzero, so if an impulse got through it would leave a visible trace; zero
    // masses would hide it.
    contact.normalInvMassA = contact.normalInvMassB = 1.0f;
    contact.tangentInvMassA = contact.tangentInvMassB = 1.0f;
    contact.bitangentInvMassA = contact.bitangentInvMassB = 1.0f;

    contact.ApplyNormalImpulse(host.state, 0.0f, 0.1f);
    contact.ApplyNormalImpulse(host.state, &body, 0.0f, 0.1f);
    // Friction impulses within float_epsilon of zero on both axes count as none.
    contact.ApplyFrictionImpulse(host.state, Eigen::Vector2f(1e-8f, -1e-8f), 0.1f);
    contact.ApplyFrictionImpulse(host.state, &body, Eigen::Vector2f(1e-8f, -1e-8f), 0.1f);
    contact.ApplyFrictionImpulse(host.state, &body, Eigen::Vector2f(0.0f, 0.0f), 0.1f);

    EXPECT_EQ(host.counts[0], 0);
    EXPECT_EQ(host.counts[1], 0);
    EXPECT_TRUE(host.deltas[0].isZero(0.0f));
    EXPECT_TRUE(body.velocity.isZero(0.0f));
    EXPECT_TRUE(body.angularVelocity.isZero(0.0f));

    // One axis above the threshold is an impulse.
    contact.ApplyFrictionImpulse(host.state, Eigen::Vector2f(1e-8f, 1e-3f), 0.1f);
    // The other axis is still below the threshold here, so the impulse may be skipped only when
    // both components are negligible.
    EXPECT_EQ(host.counts[0], 1);
    EXPECT_EQ(host.counts[1], 1);
}

TEST(ContactImpulses, FrictionImpulseBetweenParticles)
{
    ParticleHost host(2);
    Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
    contact.tangent = Vector4(1, 0, 0, 0);
    contact.bitangent = Vector4(0, 0, -1, 0);
    contact.tangentInvMassA = 0.5f;
    contact.bitangentInvMassA = 0.25f;
    contact.tangentInvMassB = 2.0f;
    contact.bitangentInvMassB = 4.0f;
    // Worked out for A: -1 * 0.5 * 0.1 = -0.05 along x, and 2 * 0.25 * 0.1 = 0.05 along the
    // bitangent -z. For B the signs flip and its masses apply: 0.2 along x and 0.8 along z. Unlike
    // the normal impulse, a friction impulse acts on A with its own sign.
    contact.ApplyFrictionImpulse(host.state, Eigen::Vector2f(-1.0f, 2.0f), 0.1f);
    // A: (t * tangent * mtA + b * bitangent * mbA) * dt; B the opposite with its masses.
    ExpectNear4(Vector4(-0.05f, 0, -0.05f, 0), host.deltas[0], 1e-7f);
    ExpectNear4(Vector4(0.2f, 0, 0.8f, 0), host.deltas[1], 1e-6f);
}

// The frame turns solver space 90 degrees about z (x -> y, y -> -x) and moves
// it by (1, 2, 3); with scale 2 it also doubles every solver-space length.
TEST(ContactImpulses, NormalImpulseAgainstARigidbodyReachesItInWorldSpace)
{
    struct Case
    {
        float scale;
        Vector4 linear, angular;
    };
    const Case cases[] = {
        // j = R (2, 0, 0) = (0, 2, 0); the body gets -j at p = (0, 3, 3); r = (-1, 1, 0).
        {1.0f, Vector4(0, -1, 0, 0), Vector4(0, 0, 6, 0)},
        // j = (0, 4, 0) at p = (-1, 4, 3); r = (-2, 2, 0).
        {2.0f, Vector4(0, -2, 0, 0), Vector4(0, 0, 24, 0)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scale);
        ParticleHost host(1);
        // Shock propagation is for particle pairs only.
        host.state.gravity = Vector4(0, -9.81f, 0, 0);
        host.state.shockPropagation = 0.9f;
        host.state.frame = Transform(Vector4(1, 2, 3, 0), Vector4::Constant(c.scale),
                                     Quaternion(Eigen::AngleAxisf(kHalfPi, Vector3::UnitZ())));
        Rigidbody body;
        // At scale 1 the body receives (0, -2, 0), so its velocity changes by -2 * 0.5 = -1 in y.
        // The torque r x (-j) is (-1, 1, 0) x (0, -2, 0) = 2 about z, and the inverse moment 3
        // makes it 6. Scale 2 doubles both impulse and lever arm, so the spin grows fourfold to
        // 24.
        body.FromAdaptor(MakeAdaptor(Quaternion::Identity(), Vector3(1, 2, 3), Vector3(1, 2, 3), 0.5f));

        Contact contact(Vector4(1, 1, 0, 0), Vector4(1, 0, 0, 0), -0.01f, 0, 42);
        contact.normalInvMassA = 0.5f;
        // The two sides receive different quantities. The particle gets a position change, 2 * 0.1
        // * 0.5 = 0.1, whereas the body gets a velocity change in which the time step plays no
        // part.
        contact.ApplyNormalImpulse(host.state, &body, -2.0f, 0.1f);

        // The particle moves in solver space, with the time step.
        ExpectNear4(Vector4(0.1f, 0, 0, 0), host.deltas[0], 1e-6f);
        EXPECT_EQ(host.counts[0], 1);
        ExpectNear4(c.linear, body.velocity, 1e-5f);
        ExpectNear4(c.angular, body.angularVelocity, 1e-4f);
    }
}

TEST(ContactImpulses, NormalImpulseAgainstAColliderWithoutRigidbodyMovesOnlyTheParticle)
{
    ParticleHost host(1);
    Contact contact(Vector4::Zero(), Vector4(0, 0, 1, 0), -0.01f, 0, 42);
    contact.normalInvMassA = 2.0f;
    // A null body is valid and means a collider that cannot move. The particle still gets its full
    // share: 0.5 * 0.2 * 2 = 0.2 along z.
    contact.ApplyNormalImpulse(host.state, nullptr, -0.5f, 0.2f);
    ExpectNear4(Vector4(0, 0, 0.2f, 0), host.deltas[0], 1e-7f);
}

TEST(ContactImpulses, FrictionImpulseAgainstARigidbodyReachesItInWorldSpace)
{
    ParticleHost host(1);
    host.state.frame = Transform(Vector4(1, 2, 3, 0), Vector4::Ones(),
                                 Quaternion(Eigen::AngleAxisf(kHalfPi, Vector3::UnitZ())));
    Rigidbody body;
    body.FromAdaptor(MakeAdaptor(Quaternion::Identity(), Vector3(1, 2, 3), Vector3(1, 1, 1), 0.5f));

    // The solver-space origin maps to (1, 2, 3), which is the body's centre of mass. The lever arm
    // is therefore zero, and any angular velocity would point to a wrongly transformed contact
    // point.
    Contact contact(Vector4(0, 0, 0, 0), Vector4(1, 0, 0, 0), 0.0f, 0, 42);
    contact.tangent = Vector4(0, 1, 0, 0);
    contact.bitangent = Vector4(0, 0, 1, 0);
    contact.tangentInvMassA = 0.5f;
    contact.bitangentInvMassA = 0.25f;
    contact.ApplyFrictionImpulse(host.state, &body, Eigen::Vector2f(0.5f, -1.0f), 0.1f);

    // 0.5 * 0.5 * 0.1 = 0.025 along the tangent and -1 * 0.25 * 0.1 = -0.025 along the bitangent,
    // both still in solver space.
    ExpectNear4(Vector4(0, 0.025f, -0.025f, 0), host.deltas[0], 1e-7f);
    // j = R (0, 0.5, -1) = (-0.5, 0, -1), applied as -j at the centre of mass.
    ExpectNear4(Vector4(0.25f, 0, 0.5f, 0), body.velocity, 1e-6f);
    ExpectNear4(Vector4::Zero(), body.angularVelocity, 1e-6f);
}

// ---------------------------------------------------------------------------
// Solve routines

TEST(SolveContact, PushesOnlyWhenTheGapClosesWithinTheStep)
{
    struct Case
    {
        const char* name;
        float distance, vn, maxDepenetration, invMassA, invMassB, accumulated;
        float expectedChange;
    };
    const float dt = 0.1f;
    // The change is (vn + max(distance / dt, -maxDepenetration)) / w, with w the sum of both
    // inverse masses, and the accumulated total is then clamped to at most 0. Closing the gap:
    // (-1.5 + 1) / 2 = -0.25. Capped overlap: max(-5, -2) / 2 = -1.
    const Case cases[] = {
        // distance / dt = 1: an approach slower than that closes no gap yet.
        {"separated, slow approach", 0.1f, -0.5f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        {"separated, just touches", 0.1f, -1.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        {"separated, closes the gap", 0.1f, -1.5f, 5.0f, 1.0f, 1.0f, 0.0f, -0.25f},
        {"separated, moving apart", 0.1f, 2.0f, 5.0f, 1.0f, 1.0f, 0.0f, 0.0f},
        // distance / dt = -5: pushed out at most maxDepenetration fast.
        {"overlap, capped", -0.5f, 0.0f, 2.0f, 1.0f, 1.0f, 0.0f, -1.0f},
        {"overlap, under the cap", -0.5f, 0.0f, 10.0f, 1.0f, 1.0f, 0.0f, -2.5f},
        {"overlap, one-sided mass", -0.5f, 0.0f, 10.0f, 0.5f, 0.0f, 0.0f, -10.0f},
        // An accumulated push is given back when the bodies separate, to 0.
        {"release, partly", 0.0f, 1.0f, 5.0f, 1.0f, 1.0f, -1.0f, 0.5f},
        {"release, never positive", 0.0f, 3.0f, 5.0f, 1.0f, 1.0f, -1.0f, 1.0f},
        {"no mass", -0.5f, -3.0f, 5.0f, 0.0f, 0.0f, -0.3f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), c.distance, 0, 1);
        contact.normalInvMassA = c.invMassA;
        contact.normalInvMassB = c.invMassB;
        contact.normalImpulse = c.accumulated;
        // Tangential motion does not enter the normal solve.
        const Vector4 relativeVelocity(0.7f, c.vn, -0.2f, 0);
        // The return value is the change left after clamping, not the raw solution. In the last
        // release row the solver asks for 3 / 2 = 1.5, but only 1 is needed to bring the total
        // from -1 to 0.
        const float change = SolveContact(relativeVelocity, contact, c.maxDepenetration, dt);
        EXPECT_NEAR(change, c.expectedChange, 1e-5f);
        EXPECT_NEAR(contact.normalImpulse, c.accumulated + c.expectedChange, 1e-5f);
        EXPECT_LE(contact.normalImpulse, 0.0f);
    }
}

TEST(SolveContact, AccumulatedImpulseStaysNonPositiveOverRandomIterations)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int run = 0; run < 50; ++run)
    {
        Contact contact(Vector4::Zero(), Vector4(u(rng), u(rng), u(rng), 0).normalized(), 0.2f * u(rng), 0,
                        1);
        contact.normalInvMassA = 1.0f + u(rng) * 0.5f;
        // B's inverse mass can come close to 0, but A's is at least 0.5, so the sum used as
        // divisor stays well above zero.
        contact.normalInvMassB = 0.5f + u(rng) * 0.5f;
        for (int it = 0; it < 20; ++it)
        {
            const float before = contact.normalImpulse;
            const float change =
                SolveContact(Vector4(u(rng), u(rng), u(rng), 0) * 3.0f, contact, 1.0f, 1.0f / 60);
            EXPECT_LE(contact.normalImpulse, 0.0f);
            // Callers apply the returned change, so it has to match the movement of the
            // accumulator in every iteration. Clamping the total and not each change is what lets
            // a later iteration take back part of an earlier push.
            EXPECT_FLOAT_EQ(contact.normalImpulse - before, change);
        }
    }
}

TEST(SolveAdhesion, PullsWithinTheStickDistanceAndLetsGoBeyondIt)
{
    struct Case
    {
        const char* name;
        float distance, stickiness, stickDistance, invMassA, invMassB, accumulated;
        float expectedChange;
    };
    // The change is stickiness / w * (1 - max(distance, 0) / stickDistance), and the total is kept
    // at 0 or above. Halfway: 0.25 * (1 - 0.5) = 0.125. At distance 0.4 the factor is 1 - 2 = -1,
    // so the pull shrinks by 0.25. A zero stick distance must return early, as it would be the
    // divisor.
    const Case cases[] = {
        // w = 2, stickiness 0.5: full pull is 0.25 per iteration.
        {"overlap pulls fully", -0.1f, 0.5f, 0.2f, 1.0f, 1.0f, 0.0f, 0.25f},
        {"halfway", 0.1f, 0.5f, 0.2f, 1.0f, 1.0f, 0.0f, 0.125f},
        {"at the stick distance", 0.2f, 0.5f, 0.2f, 1.0f, 1.0f, 0.3f, 0.0f},
        {"beyond, shrinks", 0.4f, 0.5f, 0.2f, 1.0f, 1.0f, 0.3f, -0.25f},
        {"far beyond, stops at 0", 1.0f, 0.5f, 0.2f, 1.0f, 1.0f, 0.3f, -0.3f},
        {"beyond with nothing gathered", 1.0f, 0.5f, 0.2f, 1.0f, 1.0f, 0.0f, 0.0f},
        {"no stickiness", -0.1f, 0.0f, 0.2f, 1.0f, 1.0f, 0.3f, 0.0f},
        {"no stick distance", -0.1f, 0.5f, 0.0f, 1.0f, 1.0f, 0.3f, 0.0f},
        {"no mass", -0.1f, 0.5f, 0.2f, 0.0f, 0.0f, 0.3f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Quor::CollisionMaterial material;
        material.stickiness = c.stickiness;
        material.stickDistance = c.stickDistance;
        Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), c.distance, 0, 1);
        contact.normalInvMassA = c.invMassA;
        contact.normalInvMassB = c.invMassB;
        contact.stickImpulse = c.accumulated;
        const float change = SolveAdhesion(contact, material);
        EXPECT_NEAR(change, c.expectedChange, 1e-6f);
        EXPECT_NEAR(contact.stickImpulse, c.accumulated + c.expectedChange, 1e-6f);
        // Adhesion has the opposite sign to the normal impulse: a total of 0 or more pulls, and it
        // may never turn into a push.
        EXPECT_GE(contact.stickImpulse, 0.0f);
    }
}

TEST(SolveFriction, StaticWithinTheStaticLimitDynamicBeyondIt)
{
    struct Case
    {
        const char* name;
        float vt, vb, accumulatedT, accumulatedB;
        float expectedT, expectedB; // the accumulated impulses afterwards
    };
    // N = 2, staticFriction 0.5, dynamicFriction 0.3: static limit 1, dynamic
    // limit 0.6; both mass sums 2.
    const Case cases[] = {
        {"static, unclamped", 1.0f, 0.0f, 0.0f, 0.0f, -0.5f, 0.0f},
        {"static, on the limit", -2.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f},
        {"sliding, held to the dynamic limit", 3.0f, 0.0f, 0.0f, 0.0f, -0.6f, 0.0f},
        {"bitangent sliding", 0.0f, -4.0f, 0.0f, 0.0f, 0.0f, 0.6f},
        {"each axis on its own", 1.0f, 3.0f, 0.0f, 0.0f, -0.5f, -0.6f},
        {"accumulates", 0.2f, -0.2f, 0.4f, 0.1f, 0.3f, 0.2f},
        {"accumulated past the limit", 0.0f, 0.0f, 1.5f, -1.2f, 0.6f, -0.6f},
    };
    // Each axis computes accumulated - v / w. Up to the static limit that value stands; beyond it,
    // it is cut to the smaller dynamic limit with its sign kept. A speed of -2 gives exactly 1 and
    // holds, while 3 gives -1.5 and falls to -0.6. The axes are tested separately, so one can hold
    // while the other slides.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Quor::CollisionMaterial material;
        material.staticFriction = 0.5f;
        material.dynamicFriction = 0.3f;
        Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
        contact.tangent = Vector4(1, 0, 0, 0);
        contact.bitangent = Vector4(0, 0, -1, 0);
        contact.normalImpulse = -2.0f;
        contact.tangentInvMassA = contact.tangentInvMassB = 1.0f;
        // An uneven split with the same sum of 2 as the tangent, since only the sum of both sides
        // may matter to the solve.
        contact.bitangentInvMassA = 1.5f;
        contact.bitangentInvMassB = 0.5f;
        contact.tangentImpulse = c.accumulatedT;
        contact.bitangentImpulse = c.accumulatedB;
        // The relative velocity in world axes: vb is along -z.
        const Vector4 relativeVelocity(c.vt, 5.0f, -c.vb, 0);
        const Eigen::Vector2f change = SolveFriction(relativeVelocity, contact, material);
        EXPECT_NEAR(contact.tangentImpulse, c.expectedT, 1e-6f);
        EXPECT_NEAR(contact.bitangentImpulse, c.expectedB, 1e-6f);
        EXPECT_NEAR(change.x(), c.expectedT - c.accumulatedT, 1e-6f);
        EXPECT_NEAR(change.y(), c.expectedB - c.accumulatedB, 1e-6f);
    }
}

TEST(SolveFriction, NeedsMassFrictionAndAPressedOrStuckContact)
{
    struct Case
    {
        const char* name;
        float tangentMass, bitangentMass, staticFriction, dynamicFriction, normalImpulse, stickImpulse;
        bool enabled;
        float expectedT; // accumulated tangent impulse afterwards (starts at 0.5)
    };
    // vt = 0.4 and tangent mass sum 2 ask for -0.2 more.
    const Case cases[] = {
        {"pressed", 2.0f, 2.0f, 1.0f, 1.0f, -2.0f, 0.0f, true, 0.3f},
        {"only static friction: static part kept", 2.0f, 2.0f, 1.0f, 0.0f, -2.0f, 0.0f, true, 0.3f},
        {"only static friction: none once sliding", 2.0f, 2.0f, 0.1f, 0.0f, -2.0f, 0.0f, true, 0.0f},
        {"only dynamic friction", 2.0f, 2.0f, 0.0f, 0.1f, -2.0f, 0.0f, true, 0.2f},
        // Stuck but not pressed: friction is enabled, yet N = 0 bounds it to 0.
        {"stuck only", 2.0f, 2.0f, 1.0f, 1.0f, 0.0f, 3.0f, true, 0.0f},
        {"no tangent mass", 0.0f, 2.0f, 1.0f, 1.0f, -2.0f, 0.0f, false, 0.5f},
        {"no bitangent mass", 2.0f, 0.0f, 1.0f, 1.0f, -2.0f, 0.0f, false, 0.5f},
        {"no friction", 2.0f, 2.0f, 0.0f, 0.0f, -2.0f, 0.0f, false, 0.5f},
        {"neither pressed nor stuck", 2.0f, 2.0f, 1.0f, 1.0f, 0.0f, 0.0f, false, 0.5f},
    };
    // In the enabled rows the solver aims for 0.5 - 0.4 / 2 = 0.3. With static friction 0.1 the
    // limit is 0.2, so the contact slides and a dynamic coefficient of 0 leaves nothing. With only
    // dynamic friction the static limit is 0, so any impulse counts as sliding and is cut to 0.1 *
    // 2 = 0.2.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Quor::CollisionMaterial material;
        material.staticFriction = c.staticFriction;
        material.dynamicFriction = c.dynamicFriction;
        Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
        contact.tangent = Vector4(1, 0, 0, 0);
        contact.bitangent = Vector4(0, 0, 1, 0);
        contact.normalImpulse = c.normalImpulse;
        contact.stickImpulse = c.stickImpulse;
        contact.tangentInvMassA = contact.tangentInvMassB = c.tangentMass * 0.5f;
        contact.bitangentInvMassA = contact.bitangentInvMassB = c.bitangentMass * 0.5f;
        contact.tangentImpulse = 0.5f;
        contact.bitangentImpulse = 0.0f;
        const Eigen::Vector2f change = SolveFriction(Vector4(0.4f, 0, 0, 0), contact, material);
        EXPECT_NEAR(contact.tangentImpulse, c.expectedT, 1e-6f);
        EXPECT_NEAR(change.x(), c.expectedT - 0.5f, 1e-6f);
        // A disabled solve returns before touching the contact, so the accumulated 0.5 survives.
        // That differs from the stuck-only row, where the solve runs and a limit of 0 takes the
        // 0.5 back.
        if (!c.enabled)
        {
            EXPECT_EQ(change, Eigen::Vector2f::Zero());
            EXPECT_EQ(contact.bitangentImpulse, 0.0f);
        }
    }
}

TEST(SolveRollingFriction, ResistsRelativeSpinUpToTheRollingLimit)
{
    // The axis is the direction of spinA - spinB and the change is -|spinA - spinB| / (massA +
    // massB), with the total held within the coefficient times the normal load. First row: a
    // difference of 2 over a mass sum of 1 gives -2. With one mass of 0.25, a spin of 2 gives -8.
    struct Case
    {
        const char* name;
        Vector4 spinA, spinB;
        float rollingFriction, massA, massB, accumulated;
        float expectedChange;
        Vector4 expectedAxis;
    };
    // normalImpulse -1: the limit is the rolling coefficient itself.
    const Case cases[] = {
        {"under the limit", Vector4(0, 0, 3, 0), Vector4(0, 0, 1, 0), 5.0f, 0.5f, 0.5f, 0.0f, -2.0f,
         Vector4(0, 0, 1, 0)},
        {"clamped", Vector4(0, 0, 3, 0), Vector4(0, 0, 1, 0), 0.5f, 0.5f, 0.5f, 0.0f, -0.5f,
         Vector4(0, 0, 1, 0)},
        {"clamped from the other side", Vector4(-4, 0, 0, 0), Vector4::Zero(), 0.5f, 1.0f, 1.0f, 0.0f, -0.5f,
         Vector4(-1, 0, 0, 0)},
        {"mass of one side only", Vector4(0, 2, 0, 0), Vector4::Zero(), 10.0f, 0.25f, 0.0f, 0.0f, -8.0f,
         Vector4(0, 1, 0, 0)},
        // No relative spin: no new impulse, but the accumulated one is held to the limit.
        {"spinning together", Vector4(1, 2, 3, 0), Vector4(1, 2, 3, 0), 0.5f, 1.0f, 1.0f, 1.0f, -0.5f,
         Vector4::Zero()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
        contact.normalImpulse = -1.0f;
        contact.rollingImpulse = c.accumulated;
        // Filled with sevens so that a result left unwritten is noticed, including the w lane and
        // the row without relative spin, which must write a zero axis.
        Vector4 axis(7, 7, 7, 7);
        const float change =
            SolveRollingFriction(c.spinA, c.spinB, contact, c.rollingFriction, c.massA, c.massB, axis);
        EXPECT_NEAR(change, c.expectedChange, 1e-5f);
        EXPECT_NEAR(contact.rollingImpulse, c.accumulated + c.expectedChange, 1e-5f);
        ExpectNear4(c.expectedAxis, axis, 1e-6f);
    }
}

TEST(SolveRollingFriction, WithoutRotationalMassDoesNothing)
{
    Contact contact(Vector4::Zero(), Vector4(0, 1, 0, 0), 0.0f, 0, 1);
    contact.normalImpulse = -1.0f;
    contact.rollingImpulse = 0.3f;
    // With no rotational mass on either side there is nothing to divide by, and the routine
    // returns 0 before writing anything. The sevens must survive, so after such a call the axis
    // still holds whatever the caller put there.
    Vector4 axis(7, 7, 7, 7);
    EXPECT_EQ(SolveRollingFriction(Vector4(0, 0, 3, 0), Vector4::Zero(), contact, 1.0f, 0.0f, 0.0f, axis),
              0.0f);
    EXPECT_EQ(contact.rollingImpulse, 0.3f);
    EXPECT_EQ(axis, Vector4(7, 7, 7, 7));
}
} // namespace
