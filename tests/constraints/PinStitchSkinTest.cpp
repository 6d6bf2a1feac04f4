// Pins, stitches and skin constraints: the kernels against closed forms, and
// whole steps through the C interface: a pinned particle following an animated
// collider, momentum exchanged with a rigidbody, pins on gone colliders,
// stitches closing a seam, skinned particles held between the skin sphere and
// the backstop, fixed particles, and pins under a rotating reference frame.
#include "constraints/CookedSkinConstraintBatch.h"
#include "constraints/RawPinConstraintBatch.h"
#include "constraints/RawStitchConstraintBatch.h"
#include "support/HostParticles.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Quor;
using QuorCoreTest::C;
using QuorCoreTest::HostSolver;
using QuorCoreTest::RunFrame;

namespace
{
constexpr float kDt = 1.0f / 60.0f;

Vector4 P(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}

// Angle between two orientations, radians (q and -q are the same rotation).
float AngleBetween(const Quaternion& a, const Quaternion& b)
{
    const float d = std::min(1.0f, std::abs(a.coeffs().dot(b.coeffs())));
    return 2.0f * std::acos(d);
}

Quaternion AxisAngle(float angle, const Eigen::Vector3f& axis)
{
    return Quaternion(Eigen::AngleAxisf(angle, axis.normalized()));
}

ColliderAdaptor ColliderPose(const Vector4& translation, const Quaternion& rotation,
                             const Vector4& scale = P(1, 1, 1))
{
    ColliderAdaptor a{};
    a.rotation = {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
    for (int i = 0; i < 3; ++i)
    {
        a.translation[i] = translation[i];
        a.scale[i] = scale[i];
        a.boundsMin[i] = translation[i] - 1.0f;
        a.boundsMax[i] = translation[i] + 1.0f;
    }
    return a;
}

RigidbodyAdaptor BodyState(const Quaternion& rotation, const Vector4& velocity, const Vector4& spin,
                           const Vector4& centre, const Vector4& inverseInertia, float inverseMass)
{
    RigidbodyAdaptor b{};
    b.rotation = {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
    for (int i = 0; i < 3; ++i)
    {
        b.linearVelocity[i] = velocity[i];
        b.angularVelocity[i] = spin[i];
        b.centerOfMass[i] = centre[i];
        b.inverseInertiaTensor[i] = inverseInertia[i];
    }
    b.inverseMass = inverseMass;
    return b;
}

Vector4 Velocity(QuorHandle* body, Vector4* spin = nullptr)
{
    RigidbodyVelocityDelta v;
    GetRigidbodyVelocity(body, &v);
    if (spin)
        *spin = P(v.angular[0], v.angular[1], v.angular[2]);
    return P(v.linear[0], v.linear[1], v.linear[2]);
}

// A collider (optionally with a rigidbody) and a batch of pins on it, all
// owned here. Pins are added with Pin and take effect with Commit.
struct PinRig
{
    explicit PinRig(HostSolver& h, bool withBody) : host(h), collider(CreateCollider())
    {
        if (withBody)
        {
            body = CreateRigidbody();
            SetColliderRigidbody(collider, body);
        }
        batch = CreateBatch(QuorConstraintPin);
    }
    ~PinRig()
    {
        RemoveBatch(host.solver, batch);
        DestroyBatch(batch);
        if (collider)
            DestroyCollider(collider);
        DestroyRigidbody(body);
    }
    PinRig(const PinRig&) = delete;
    PinRig& operator=(const PinRig&) = delete;

    void Pin(int particle, const Vector4& offset, const Quaternion& rest = Quaternion::Identity(),
             float compliance = 0.0f, float rotationalCompliance = 0.0f, QuorHandle* on = nullptr)
    {
        indices.push_back(particle);
        offsets.push_back(offset);
        rests.push_back(rest);
        boxes.push_back(on ? on : collider);
        stiffnesses.push_back(compliance);
        stiffnesses.push_back(rotationalCompliance);
    }
    void Commit()
    {
        const int n = static_cast<int>(indices.size());
        SetPinConstraints(batch, indices.data(), C(offsets.data()), C(rests.data()), boxes.data(),
                          stiffnesses.data(), n);
        SetActiveConstraints(batch, n);
        AddBatch(host.solver, batch);
    }

    // The world attachment point of pin i for a collider at this pose.
    Vector4 Attachment(int i, const Vector4& translation, const Quaternion& rotation) const
    {
        Vector4 r = Vector4::Zero();
        r.head<3>() = rotation * offsets[static_cast<size_t>(i)].head<3>();
        return translation + r;
    }

    HostSolver& host;
    QuorHandle* collider;
    QuorHandle* body = nullptr;
    QuorHandle* batch;
    std::vector<int32_t> indices;
    AlignedVector<Vector4> offsets;
    AlignedVector<Quaternion> rests;
    std::vector<QuorHandle*> boxes;
    std::vector<float> stiffnesses;
};

std::vector<float> Forces(QuorHandle* batch, int pins)
{
    std::vector<float> f(static_cast<size_t>(4 * pins), -1.0f);
    EXPECT_EQ(GetBatchConstraintForces(batch, f.data(), pins, 0), pins);
    return f;
}
} // namespace

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

TEST(PinKernel, RigidPinWithoutBodyPutsTheParticleOnTheTarget)
{
    PinInputs in;
    in.position = P(1.0f, 2.0f, -0.5f);
    in.target = P(0.2f, 1.5f, 0.3f);
    in.invMass = 1.0f;
    Vector4 lambda = Vector4::Zero();
    const PinCorrection c = SolvePin(in, lambda);
    EXPECT_LT((in.position + c.positionDelta - in.target).norm(), 1e-5f);
    // No body and no rotational mass: the rotational part does not run.
    EXPECT_TRUE(c.orientationDelta.coeffs().isZero(0.0f));
    EXPECT_TRUE(lambda.head<3>().isZero(0.0f));
    // The multiplier is minus the distance (all weight on the particle).
    EXPECT_NEAR(lambda.w(), -(in.position - in.target).norm(), 1e-5f);
}

TEST(PinKernel, PositionalCorrectionIsSharedByInverseMasses)
{
    // Particle weight 1, body 0.5 + angular 0.5: the particle goes half way and
    // the impulse (times dt) on it carries the rest.
    PinInputs in;
    in.position = P(2.0f, 0.0f, 0.0f);
    in.target = P(0.0f, 0.0f, 0.0f);
    in.invMass = 1.0f;
    in.bodyInvMass = 0.5f;
    in.bodyAngular = 0.5f;
    Vector4 lambda = Vector4::Zero();
    const PinCorrection c = SolvePin(in, lambda);
    EXPECT_NEAR(c.positionDelta.x(), -1.0f, 1e-5f);
    EXPECT_NEAR(c.impulseDt.x(), -1.0f, 1e-5f);
    EXPECT_NEAR(lambda.w(), -1.0f, 1e-5f);
}

TEST(PinKernel, RotationalPartTurnsTheParticleToTheRestRelativeRotation)
{
    const Quaternion body = AxisAngle(0.6f, {0.3f, 1.0f, 0.2f});
    const Quaternion rest = AxisAngle(0.4f, {1.0f, 0.0f, 0.5f});
    struct Case
    {
        const char* name;
        Quaternion orientation;
        Quaternion restDarboux;
        float invRotationalMass;
        bool turns;
    };
    const Case cases[] = {
        {"identity rest", Quaternion::Identity(), Quaternion::Identity(), 1.0f, true},
        {"oriented rest", AxisAngle(-0.3f, {0, 0, 1}), rest, 1.0f, true},
        // The same rest rotation with the opposite sign: nothing to correct
        // once the particle is there.
        {"rest of opposite sign, at rest", body * rest.conjugate(), Quaternion(-rest.coeffs()), 1.0f, false},
        // No rotational mass and no body: no change, no multiplier.
        {"fixed rotation", AxisAngle(0.5f, {0, 1, 0}), rest, 0.0f, false},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        PinInputs in;
        in.orientation = k.orientation;
        in.bodyOrientation = body;
        in.restDarboux = k.restDarboux;
        in.invRotationalMass = k.invRotationalMass;
        Quaternion q = k.orientation;
        Vector4 lambda = Vector4::Zero();
        for (int iteration = 0; iteration < 20; ++iteration)
        {
            in.orientation = q;
            const PinCorrection c = SolvePin(in, lambda);
            if (!k.turns)
            {
                EXPECT_LT(c.orientationDelta.coeffs().norm(), 1e-6f);
                EXPECT_LT(lambda.head<3>().norm(), 1e-6f);
            }
            q.coeffs() += c.orientationDelta.coeffs();
            q.normalize();
        }
        if (k.turns)
        {
            EXPECT_LT(AngleBetween(q, body * k.restDarboux.conjugate()), 1e-3f);
        }
    }
}

TEST(StitchKernel, ClosesTheGapByInverseMassesAndNotCoincidentParticles)
{
    struct Case
    {
        float wa, wb;
    };
    for (const Case k : {Case{1.0f, 1.0f}, Case{1.0f, 0.0f}, Case{0.25f, 0.75f}})
    {
        const Vector4 a = P(0.0f, 1.0f, 0.0f);
        const Vector4 b = P(0.3f, 0.6f, 0.0f);
        float lambda = 0.0f;
        Vector4 da, db;
        SolveStitch(a, b, k.wa, k.wb, 0.0f, lambda, da, db);
        EXPECT_LT(((a + da) - (b + db)).norm(), 1e-5f);
        // The mass-weighted centre stays: wb da + wa db = 0 (momentum).
        EXPECT_LT((k.wb * da + k.wa * db).norm(), 1e-6f);
    }
    float lambda = 0.0f;
    Vector4 da, db;
    SolveStitch(P(1, 2, 3), P(1, 2, 3), 1.0f, 1.0f, 0.0f, lambda, da, db);
    EXPECT_TRUE(da.isZero(0.0f));
    EXPECT_TRUE(db.isZero(0.0f));
}

TEST(SkinKernel, SkinSphereAndBackstopClosedForms)
{
    const Vector4 skin = P(0.0f, 0.0f, 0.0f);
    const Vector4 up = P(0.0f, 1.0f, 0.0f);
    // Radius 0.2; backstop radius 1 centred 1.1 below the skin point (its top
    // at y = -0.1).
    struct Case
    {
        const char* name;
        Vector4 p;
        float invMass;
        Vector4 expectedDelta;
    };
    const Case cases[] = {
        {"outside the radius: pulled back to it, whatever the mass", P(0.3f, 0.0f, 0.0f), 4.0f,
         P(-0.1f, 0, 0)},
        {"inside the radius, outside the backstop", P(0.1f, 0.05f, 0.0f), 1.0f, P(0, 0, 0)},
        {"inside the backstop: pushed to its surface", P(0.0f, -0.15f, 0.0f), 1.0f, P(0, 0.05f, 0)},
        {"fixed", P(0.5f, -0.5f, 0.0f), 0.0f, P(0, 0, 0)},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        float lambda = 0.0f;
        const Vector4 delta = SolveSkin(k.p, skin, up, 0.2f, 1.0f, 0.1f, k.invMass, 0.0f, lambda);
        EXPECT_LT((delta - k.expectedDelta).norm(), 1e-5f);
    }
}

TEST(SkinKernel, FourWidePathMatchesOneAtATime)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial)
    {
        Vector4 p[4], s[4], n[4];
        float rb[12], w[4], alpha[4];
        alignas(16) float lambdas[4];
        float scalarLambdas[4];
        for (int j = 0; j < 4; ++j)
        {
            p[j] = P(u(rng), u(rng), u(rng));
            s[j] = P(u(rng), u(rng), u(rng)) * 0.5f;
            n[j] = P(u(rng), u(rng), u(rng)).normalized();
            rb[3 * j] = 0.3f + 0.3f * u(rng);
            rb[3 * j + 1] = 0.5f + 0.4f * u(rng);
            rb[3 * j + 2] = 0.1f * (1.0f + u(rng));
            w[j] = u(rng) < -0.5f ? 0.0f : 1.0f + u(rng);
            alpha[j] = u(rng) < 0.0f ? 0.0f : 0.5f * (1.0f + u(rng));
            lambdas[j] = scalarLambdas[j] = 0.1f * u(rng);
        }
        Vector4 deltas[4];
        SolveSkinPacket(p, s, n, rb, w, alpha, lambdas, deltas);
        for (int j = 0; j < 4; ++j)
        {
            const Vector4 one = SolveSkin(p[j], s[j], n[j], rb[3 * j], rb[3 * j + 1], rb[3 * j + 2], w[j],
                                          alpha[j], scalarLambdas[j]);
            EXPECT_LT((deltas[j] - one).norm(), 1e-6f) << "trial " << trial << " lane " << j;
            EXPECT_NEAR(lambdas[j], scalarLambdas[j], 1e-6f);
        }
    }
}

// ---------------------------------------------------------------------------
// Pins in whole steps
// ---------------------------------------------------------------------------

// A collider that translates and turns about a tilted axis; the host sets its
// pose every frame. Without a rigidbody the pin holds the particle at the
// collider's current attachment point; with a kinematic rigidbody (inverse
// mass 0, no inverse inertia) carrying the collider's velocities it holds it
// where the point will be at the end of the step, and turns the particle with
// the body. Both evaluation orders.
TEST(PinStep, PinnedParticleFollowsAMovingRotatingCollider)
{
    const Eigen::Vector3f axis = Eigen::Vector3f(0.2f, 0.3f, 1.0f).normalized();
    const float spinRate = 1.2f; // rad/s
    const auto translation = [](float t) { return P(0.5f * t, 0.2f * std::sin(t), -0.3f * t); };
    const auto velocity = [](float t) { return P(0.5f, 0.2f * std::cos(t), -0.3f); };
    const auto rotation = [&](float t) { return AxisAngle(spinRate * t, axis); };
    const Quaternion rest = AxisAngle(0.5f, {1.0f, 0.0f, 0.0f});

    for (const bool withBody : {false, true})
        for (const int order : {0, 1})
        {
            SCOPED_TRACE(::testing::Message() << (withBody ? "kinematic rigidbody" : "no rigidbody")
                                              << (order == 0 ? ", sequential" : ", parallel"));
            HostSolver host(2);
            std::fill(host.invRotationalMasses.begin(), host.invRotationalMasses.end(), 1.0f);
            host.SetGroup(QuorConstraintPin, order, 3);
            PinRig rig(host, withBody);
            rig.Pin(0, P(1.0f, 0.0f, 0.0f), rest);
            rig.Pin(1, P(-0.4f, 0.7f, 0.2f), rest);
            rig.Commit();
            for (int i = 0; i < 2; ++i)
                host.positions[static_cast<size_t>(i)] = rig.Attachment(i, translation(0), rotation(0));

            float worst = 0.0f;
            float worstAngle = 0.0f;
            for (int frame = 0; frame < 90; ++frame)
            {
                const float t = kDt * static_cast<float>(frame);
                ColliderAdaptor pose = ColliderPose(translation(t), rotation(t));
                UpdateCollider(rig.collider, &pose);
                if (withBody)
                {
                    const Vector4 spin = P(axis.x(), axis.y(), axis.z()) * spinRate;
                    RigidbodyAdaptor b =
                        BodyState(rotation(t), velocity(t), spin, translation(t), Vector4::Zero(), 0.0f);
                    UpdateRigidbody(rig.body, &b);
                }
                RunFrame(host.solver, kDt);
                // Where the particle should be after this step.
                const float at = withBody ? t + kDt : t;
                for (int i = 0; i < 2; ++i)
                {
                    const Vector4 expected = rig.Attachment(i, translation(at), rotation(at));
                    worst = std::max(worst, (host.positions[static_cast<size_t>(i)] - expected).norm());
                    if (withBody)
                        worstAngle =
                            std::max(worstAngle, AngleBetween(host.orientations[static_cast<size_t>(i)],
                                                              rotation(at) * rest.conjugate()));
                }
            }
            // Without a body the projection is exact up to float rounding.
            // With one, the end-of-step point is predicted to first order
            // (a + v dt): for a point 1 from the axis turning at 1.2 rad/s the
            // arc's sagitta is 0.5 w^2 r dt^2 = 2e-4, and the orientation's
            // one-step prediction misses by about the same angle.
            EXPECT_LT(worst, withBody ? 4e-4f : 1e-5f);
            if (withBody)
            {
                EXPECT_LT(worstAngle, 2e-3f);
            }
        }
}

// A pin on a free rigidbody: the impulse the particle takes comes out of the
// body, so over each step the particle's momentum change and the body's are
// equal and opposite, and the total stays as it was. The host integrates the
// body between frames as its own physics would.
TEST(PinStep, TwoWayCouplingExchangesMomentumWithTheRigidbody)
{
    for (const int order : {0, 1})
    {
        SCOPED_TRACE(order == 0 ? "sequential" : "parallel");
        HostSolver host(1);
        const float particleMass = 0.5f;
        host.invMasses[0] = 1.0f / particleMass;
        host.SetGroup(QuorConstraintPin, order, 3);
        PinRig rig(host, true);
        rig.Pin(0, P(0.8f, 0.0f, 0.0f), Quaternion::Identity(), 1e-4f);
        rig.Commit();

        const float bodyMass = 2.0f;
        Vector4 centre = P(0, 0, 0);
        Quaternion rotation = Quaternion::Identity();
        Vector4 velocity = P(0.3f, 0, 0);
        Vector4 spin = P(0, 0, 0.5f);
        const Vector4 inverseInertia = P(0.8f, 0.6f, 1.0f);
        // The particle starts off its pin point and moving across it.
        host.positions[0] = P(1.1f, 0.3f, 0.0f);
        host.velocities[0] = P(0.0f, 2.0f, 1.0f);

        // Summed over the run, so that the comparison is not lost in the
        // rounding of the finite-difference velocities once the particle
        // rides along with the body.
        Vector4 particleExchange = Vector4::Zero();
        Vector4 bodyExchange = Vector4::Zero();
        for (int frame = 0; frame < 30; ++frame)
        {
            ColliderAdaptor pose = ColliderPose(centre, rotation);
            UpdateCollider(rig.collider, &pose);
            RigidbodyAdaptor b = BodyState(rotation, velocity, spin, centre, inverseInertia, 1.0f / bodyMass);
            UpdateRigidbody(rig.body, &b);
            const Vector4 particleBefore = particleMass * host.velocities[0];
            const Vector4 bodyBefore = bodyMass * velocity;

            RunFrame(host.solver, kDt);

            velocity = Velocity(rig.body, &spin);
            const Vector4 particleChange = particleMass * host.velocities[0] - particleBefore;
            const Vector4 bodyChange = bodyMass * velocity - bodyBefore;
            if (frame == 0)
            {
                // The first step takes up the offset and the particle's
                // velocity across the pin: a large exchange.
                ASSERT_GT(bodyChange.norm(), 0.1f);
                EXPECT_LT((particleChange + bodyChange).norm(), 0.01f * bodyChange.norm());
            }
            particleExchange += particleChange;
            bodyExchange += bodyChange;

            centre += velocity * kDt;
            Quaternion w(0.0f, spin.x(), spin.y(), spin.z());
            rotation.coeffs() += 0.5f * kDt * (w * rotation).coeffs();
            rotation.normalize();
        }
        EXPECT_GT(bodyExchange.norm(), 0.1f);
        EXPECT_LT((particleExchange + bodyExchange).norm(), 0.01f * bodyExchange.norm());
        // The pin held: the particle is near its point on the moving body.
        const Vector4 attachment = rig.Attachment(0, centre - velocity * kDt, rotation);
        EXPECT_LT((host.positions[0] - attachment).norm(), 0.05f);
    }
}

// A pin whose collider was destroyed, whose box is null, or whose box holds a
// rigidbody instead of a collider does nothing: its particle stays, its
// multipliers stay zero. A working pin in the same batch shows that the batch
// was projected.
TEST(PinStep, PinsWithoutALiveColliderAreIgnored)
{
    HostSolver host(4);
    PinRig rig(host, false);
    QuorHandle* doomed = CreateCollider();
    QuorHandle* notACollider = CreateRigidbody();
    ColliderAdaptor pose = ColliderPose(P(0, 1, 0), Quaternion::Identity());
    UpdateCollider(rig.collider, &pose);
    UpdateCollider(doomed, &pose);

    rig.Pin(0, P(0.5f, 0, 0));
    rig.Pin(1, P(0.5f, 0, 0), Quaternion::Identity(), 0, 0, doomed);
    rig.Pin(2, P(0.5f, 0, 0), Quaternion::Identity(), 0, 0, notACollider);
    rig.Pin(3, P(0.5f, 0, 0));
    rig.boxes[3] = nullptr;
    rig.Commit();
    DestroyCollider(doomed);
    for (int i = 0; i < 4; ++i)
        host.positions[static_cast<size_t>(i)] = P(static_cast<float>(i), -2.0f, 0.5f);
    const auto before = host.positions;

    RunFrame(host.solver, kDt);

    EXPECT_LT((host.positions[0] - P(0.5f, 1.0f, 0.0f)).norm(), 1e-5f);
    const std::vector<float> f = Forces(rig.batch, 4);
    EXPECT_LT(f[3], 0.0f);
    for (int i = 1; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(host.positions[static_cast<size_t>(i)], before[static_cast<size_t>(i)]);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(f[static_cast<size_t>(4 * i + c)], 0.0f);
    }
    DestroyRigidbody(notACollider);
}

// The solver simulates in the space of a frame the host moves. Two solvers
// see the same world: one with the identity frame, one whose frame turns about
// y and drifts. A pinned, oriented particle must end each step at the same
// world position and world orientation in both: the body's world orientation
// is compared with the particle's only after both are in one space.
TEST(PinStep, OrientedPinIsTheSameUnderARotatingReferenceFrame)
{
    const Eigen::Vector3f axis = Eigen::Vector3f(0.0f, 0.4f, 1.0f).normalized();
    const auto bodyRotation = [&](float t) { return AxisAngle(0.9f * t, axis); };
    const auto bodyCentre = [](float t) { return P(0.2f * t, 0.0f, 0.1f); };
    const auto frameRotation = [](float t) { return AxisAngle(0.2f + 0.8f * t, {0.0f, 1.0f, 0.0f}); };
    const auto frameTranslation = [](float t) { return P(1.0f, -0.5f * t, 0.3f); };
    const Quaternion rest = AxisAngle(0.7f, {1.0f, 1.0f, 0.0f});
    const Vector4 offset = P(0.6f, 0.2f, 0.0f);

    struct World
    {
        HostSolver host{1};
        PinRig rig{host, true};
    };
    World still;
    World turning;
    for (World* w : {&still, &turning})
    {
        std::fill(w->host.invRotationalMasses.begin(), w->host.invRotationalMasses.end(), 1.0f);
        w->rig.Pin(0, offset, rest);
        w->rig.Commit();
    }
    Vector4 unit = P(1, 1, 1);
    Vector4 origin = frameTranslation(0);
    Quaternion frameQ = frameRotation(0);
    InitializeFrame(turning.host.solver, C(&origin), C(&unit), C(&frameQ));

    // Start both at the pinned pose, the turning one in its own space.
    const Vector4 startWorld = still.rig.Attachment(0, bodyCentre(0), bodyRotation(0));
    still.host.positions[0] = startWorld;
    still.host.orientations[0] = bodyRotation(0) * rest.conjugate();
    turning.host.positions[0] = P(0, 0, 0);
    turning.host.positions[0].head<3>() = frameQ.conjugate() * (startWorld - origin).head<3>();
    turning.host.orientations[0] = frameQ.conjugate() * still.host.orientations[0];

    float worstDistance = 0.0f;
    float worstAngle = 0.0f;
    for (int frame = 0; frame < 60; ++frame)
    {
        const float t = kDt * static_cast<float>(frame);
        origin = frameTranslation(t + kDt);
        frameQ = frameRotation(t + kDt);
        UpdateFrame(turning.host.solver, C(&origin), C(&unit), C(&frameQ), kDt);
        for (World* w : {&still, &turning})
        {
            ColliderAdaptor pose = ColliderPose(bodyCentre(t), bodyRotation(t));
            UpdateCollider(w->rig.collider, &pose);
            RigidbodyAdaptor b =
                BodyState(bodyRotation(t), P(0.2f, 0, 0), P(axis.x(), axis.y(), axis.z()) * 0.9f,
                          bodyCentre(t), Vector4::Zero(), 0.0f);
            UpdateRigidbody(w->rig.body, &b);
            RunFrame(w->host.solver, kDt);
        }
        Vector4 world = P(0, 0, 0);
        world.head<3>() = origin.head<3>() + frameQ * turning.host.positions[0].head<3>();
        worstDistance = std::max(worstDistance, (world - still.host.positions[0]).norm());
        worstAngle = std::max(
            worstAngle, AngleBetween(frameQ * turning.host.orientations[0], still.host.orientations[0]));
    }
    // The frame turned by more than 0.8 rad: comparing the two orientations
    // in different spaces would be off by that much.
    EXPECT_GT(AngleBetween(frameRotation(1.0f), Quaternion::Identity()), 0.8f);
    EXPECT_LT(worstDistance, 1e-4f);
    EXPECT_LT(worstAngle, 2e-3f);
    // And both follow the body.
    EXPECT_LT(AngleBetween(still.host.orientations[0], bodyRotation(1.0f) * rest.conjugate()), 2e-3f);
}

// ---------------------------------------------------------------------------
// Stitches and skin in whole steps
// ---------------------------------------------------------------------------

// Two cloth panels' seam: pairs of particles a gap apart, stitched. Rigid
// stitches close the gap within one step at the mass-weighted middle; a
// compliant one closes it only part of the way, and the smaller the
// compliance the further.
TEST(StitchStep, StitchesCloseAGap)
{
    struct Case
    {
        float wa, wb, compliance;
    };
    const Case cases[] = {
        {1.0f, 1.0f, 0.0f}, {1.0f, 3.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1e-5f}, {1.0f, 1.0f, 1e-3f}};
    std::vector<float> remaining;
    for (const Case& k : cases)
    {
        SCOPED_TRACE(::testing::Message() << k.wa << " " << k.wb << " " << k.compliance);
        const int pairs = 6; // more than one packet, and a partial one
        HostSolver host(2 * pairs);
        std::vector<int32_t> indices;
        std::vector<float> stiffnesses(pairs, k.compliance);
        for (int i = 0; i < pairs; ++i)
        {
            host.positions[static_cast<size_t>(2 * i)] = P(static_cast<float>(i), 0.0f, 0.0f);
            host.positions[static_cast<size_t>(2 * i + 1)] = P(static_cast<float>(i), 0.1f, 0.05f);
            host.invMasses[static_cast<size_t>(2 * i)] = k.wa;
            host.invMasses[static_cast<size_t>(2 * i + 1)] = k.wb;
            indices.push_back(2 * i);
            indices.push_back(2 * i + 1);
        }
        const auto start = host.positions;
        QuorHandle* batch = CreateBatch(QuorConstraintStitch);
        SetStitchConstraints(batch, indices.data(), stiffnesses.data(), pairs);
        SetActiveConstraints(batch, pairs);
        AddBatch(host.solver, batch);
        RunFrame(host.solver, kDt);
        for (int i = 0; i < pairs; ++i)
        {
            const size_t a = static_cast<size_t>(2 * i), b = a + 1;
            const float gap = (host.positions[a] - host.positions[b]).norm();
            const float startGap = (start[a] - start[b]).norm();
            if (k.compliance == 0.0f)
            {
                EXPECT_LT(gap, 1e-5f);
            }
            else
            {
                EXPECT_TRUE(gap > 1e-4f && gap < startGap) << gap;
            }
            // The mass-weighted centre does not move.
            const Vector4 centre0 = (k.wb * start[a] + k.wa * start[b]) / (k.wa + k.wb);
            const Vector4 centre = (k.wb * host.positions[a] + k.wa * host.positions[b]) / (k.wa + k.wb);
            EXPECT_LT((centre - centre0).norm(), 1e-5f);
            if (i == 0)
                remaining.push_back(gap);
        }
        RemoveBatch(host.solver, batch);
        DestroyBatch(batch);
    }
    EXPECT_LT(remaining[3], remaining[4]);
}

// Skinned particles thrown about by gravity and their own velocities stay
// within the skin radius of their skin points and out of the backstop sphere
// after every step, in both evaluation orders, with full and partial packets.
TEST(SkinStep, SkinnedParticlesStayWithinTheRadiusAndOutOfTheBackstop)
{
    for (const int order : {0, 1})
    {
        SCOPED_TRACE(order == 0 ? "sequential" : "parallel");
        const int n = 7;
        HostSolver host(n);
        host.SetGravity(-9.81f);
        host.SetGroup(QuorConstraintSkin, order, 4);
        AlignedVector<Vector4> skinPoints(n), normals(n);
        std::vector<float> radii;
        std::vector<float> stiffnesses(n, 0.0f);
        const std::vector<int32_t> indices = HostSolver::FirstIndices(n);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i)
        {
            skinPoints[static_cast<size_t>(i)] = P(0.5f * static_cast<float>(i), 0.0f, 0.0f);
            normals[static_cast<size_t>(i)] = P(0.3f * u(rng), 1.0f, 0.3f * u(rng)).normalized();
            radii.insert(radii.end(), {0.2f, 0.6f, 0.05f});
            host.positions[static_cast<size_t>(i)] = skinPoints[static_cast<size_t>(i)];
            host.velocities[static_cast<size_t>(i)] = 4.0f * P(u(rng), u(rng), u(rng));
        }
        QuorHandle* batch = CreateBatch(QuorConstraintSkin);
        SetSkinConstraints(batch, indices.data(), C(skinPoints.data()), C(normals.data()), radii.data(),
                           stiffnesses.data(), n);
        SetActiveConstraints(batch, n);
        AddBatch(host.solver, batch);
        float worstOut = -1.0f;
        float worstIn = -1.0f;
        for (int frame = 0; frame < 60; ++frame)
        {
            // The skin moves under the particles, as an animated body does.
            for (int i = 0; i < n; ++i)
                skinPoints[static_cast<size_t>(i)].y() =
                    0.3f * std::sin(0.1f * static_cast<float>(frame + i));
            RunFrame(host.solver, kDt);
            for (int i = 0; i < n; ++i)
            {
                const size_t k = static_cast<size_t>(i);
                const Vector4 centre = skinPoints[k] - normals[k] * (0.6f + 0.05f);
                worstOut = std::max(worstOut, (host.positions[k] - skinPoints[k]).norm() - 0.2f);
                worstIn = std::max(worstIn, 0.6f - (host.positions[k] - centre).norm());
            }
        }
        EXPECT_LT(worstOut, 1e-3f);
        EXPECT_LT(worstIn, 1e-3f);
        RemoveBatch(host.solver, batch);
        DestroyBatch(batch);
    }
}

// ---------------------------------------------------------------------------
// Fixed particles
// ---------------------------------------------------------------------------

// Every particle fixed (inverse mass and inverse rotational mass 0), far from
// where the constraints want them: pins on a collider with and without a
// kinematic body, stitches, skin constraints. Nothing moves, not even the
// body, and the multipliers the pins report stay finite.
TEST(FixedParticles, ConstraintsOnFixedParticlesMoveNothingAndStayFinite)
{
    const int n = 12;
    HostSolver host(n);
    host.SetGravity(-9.81f);
    for (int i = 0; i < n; ++i)
    {
        host.invMasses[static_cast<size_t>(i)] = 0.0f;
        host.positions[static_cast<size_t>(i)] = P(static_cast<float>(i), 3.0f, -1.0f);
        host.orientations[static_cast<size_t>(i)] = AxisAngle(0.3f * static_cast<float>(i), {0, 1, 0});
    }
    PinRig loose(host, false);
    PinRig kinematic(host, true);
    RigidbodyAdaptor b = BodyState(AxisAngle(0.4f, {1, 0, 0}), P(0.5f, 0, 0), P(0, 0.3f, 0), P(0, 0, 0),
                                   Vector4::Zero(), 0.0f);
    UpdateRigidbody(kinematic.body, &b);
    for (int i = 0; i < 4; ++i)
    {
        loose.Pin(i, P(0.1f, 0, 0), AxisAngle(0.2f, {0, 0, 1}));
        kinematic.Pin(4 + i, P(0.1f, 0, 0), AxisAngle(0.2f, {0, 0, 1}), i % 2 ? 1e-3f : 0.0f);
    }
    loose.Commit();
    kinematic.Commit();

    const std::vector<int32_t> stitchIndices = {8, 9};
    const std::vector<float> stitchStiffness = {0.0f};
    QuorHandle* stitches = CreateBatch(QuorConstraintStitch);
    SetStitchConstraints(stitches, stitchIndices.data(), stitchStiffness.data(), 1);
    SetActiveConstraints(stitches, 1);
    AddBatch(host.solver, stitches);

    const std::vector<int32_t> skinIndices = {10, 11};
    AlignedVector<Vector4> skinPoints = {P(0, 0, 0), P(1, 0, 0)}, normals = {P(0, 1, 0), P(0, 1, 0)};
    const std::vector<float> radii = {0.1f, 5.0f, 0.0f, 0.1f, 5.0f, 0.0f}, skinStiffness = {0.0f, 0.0f};
    QuorHandle* skins = CreateBatch(QuorConstraintSkin);
    SetSkinConstraints(skins, skinIndices.data(), C(skinPoints.data()), C(normals.data()), radii.data(),
                       skinStiffness.data(), 2);
    SetActiveConstraints(skins, 2);
    AddBatch(host.solver, skins);

    const auto positions = host.positions;
    const auto orientations = host.orientations;
    for (int frame = 0; frame < 3; ++frame)
        RunFrame(host.solver, kDt);

    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(host.positions[static_cast<size_t>(i)], positions[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(host.orientations[static_cast<size_t>(i)].coeffs(),
                  orientations[static_cast<size_t>(i)].coeffs())
            << i;
    }
    EXPECT_TRUE(host.AllFinite());
    Vector4 spin;
    EXPECT_EQ(Velocity(kinematic.body, &spin), P(0.5f, 0, 0));
    EXPECT_EQ(spin, P(0, 0.3f, 0));
    for (QuorHandle* batch : {loose.batch, kinematic.batch})
        for (float f : Forces(batch, 4))
            EXPECT_TRUE(std::isfinite(f));

    RemoveBatch(host.solver, stitches);
    RemoveBatch(host.solver, skins);
    DestroyBatch(stitches);
    DestroyBatch(skins);
}
