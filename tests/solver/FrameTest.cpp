// Reference-frame tracking and the transfer of the frame's motion into the
// particles: world-space inertia fractions against the closed-form motion of
// translating and rotating frames, and the fictitious forces of a non-inertial
// frame against their textbook values.
#include "FrameFixtures.h"

#include "quor/quor.h"
#include "solver/Solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quor;
using namespace QuorTest;

namespace
{
constexpr float kDt = 1.0f / 60.0f;

// Rotation by `angle` radians about a unit axis, computed in double so that the
// only error left in a sequence of poses is the final rounding to float.
Quaternion AxisAngle(double angle, const Eigen::Vector3d& axis)
{
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())).cast<float>();
}

Vector4 Point(float x, float y, float z, float w = 0.0f)
{
    return Vector4(x, y, z, w);
}

// The world position of a local point under a unit-scale frame.
Vector4 ToWorld(const Transform& frame, const Vector4& local)
{
    Vector4 p = local;
    frame.TransformPointUnscaled(p);
    return p;
}

void ExpectNear3(const Vector4& actual, const Vector4& expected, float tolerance, const char* what)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << ", lane " << k;
}

class FrameTest : public ::testing::Test
{
protected:
    static constexpr int kCapacity = 8;

    FrameTest() : solver(kCapacity), host(kCapacity, ParticleSetup::Frame())
    {
        host.Bind(solver);
        std::mt19937 rng(1234);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (int i = 0; i < kCapacity; ++i)
        {
            host.positions[i] = Point(u(rng), u(rng), u(rng), 0.25f);
            host.velocities[i] = Point(u(rng), u(rng), u(rng));
        }
        // One particle is immovable: the frame never carries it along.
        host.invMasses[kFixed] = 0.0f;
    }

    void Pose(const Vector4& translation, const Quaternion& rotation)
    {
        solver.UpdateFrame(translation, Vector4::Ones(), rotation, kDt);
    }

    static constexpr int kFixed = 3;
    Solver solver;
    HostParticles host;
};

// ---------------------------------------------------------------------------
// Frame tracking
// ---------------------------------------------------------------------------

// InitializeFrame starts the tracking afresh at the pose it is given, whose
// translation and scale have a fourth lane that plays no part: the motion
// before it is forgotten, so carrying the frame's motion into the particles
// changes nothing, and the next pose is measured from the given one, starting
// from rest. Under a frame turned by q at uniform scale 2, particles that keep
// their world positions while the frame moves by d in world space move by
// -q^-1 d / 2 in local space.
TEST_F(FrameTest, InitializeFrameForgetsEarlierMotionAndMeasuresFromTheGivenPose)
{
    // Give the frame some motion first, so that forgetting it is observable.
    solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), Quaternion::Identity());
    Pose(Point(1, 2, 3), AxisAngle(0.3, {0, 1, 0}));
    Pose(Point(3, 2, 1), AxisAngle(0.9, {1, 1, 0}));

    const Vector4 t = Point(4, -1, 2, 7);
    const Vector4 s = Point(2, 2, 2, 5);
    const Quaternion q = AxisAngle(1.1, {0, 0, 1});
    solver.InitializeFrame(t, s, q);
    const auto positions = host.positions;
    const auto velocities = host.velocities;
    solver.ApplyFrame(1, 1, 1, 1, kDt);
    for (int i = 0; i < kCapacity; ++i)
    {
        // The transform back and forth is the identity up to its rounding.
        ExpectNear3(host.positions[i], positions[i], 1e-5f, "position");
        EXPECT_EQ(host.positions[i].w(), positions[i].w());
        EXPECT_EQ(host.velocities[i], velocities[i]);
    }

    // From rest, the jump by d in one frame is a frame velocity d / dt reached
    // with an acceleration d / dt^2, which pushes the particles back by
    // q^-1 d / dt in local terms. The frame did not turn, so the rotational
    // terms are rounding only (below 1e-4 here).
    const Vector4 d = Point(0.5f, -1.0f, 0.25f);
    solver.UpdateFrame(t + d, s, q, kDt);
    solver.ApplyFrame(1, 0, 1, 1, kDt);
    Vector4 shift = Vector4::Zero();
    shift.head<3>() = -(q.conjugate() * d.head<3>()) / 2.0f;
    Vector4 kick = Vector4::Zero();
    kick.head<3>() = -(q.conjugate() * d.head<3>()) / kDt;
    for (int i = 0; i < kCapacity; ++i)
    {
        const bool fixed = i == kFixed;
        ExpectNear3(host.positions[i], fixed ? positions[i] : Vector4(positions[i] + shift), 1e-5f,
                    "position");
        EXPECT_EQ(host.positions[i].w(), positions[i].w());
        ExpectNear3(host.velocities[i], fixed ? velocities[i] : Vector4(velocities[i] + kick), 1e-3f,
                    "velocity");
    }
}

TEST_F(FrameTest, SamePoseUpdateGivesZeroFrameVectorsAndApplyFrameChangesNothing)
{
    const Vector4 t = Point(0.5f, -1.5f, 2.0f);
    const Quaternion q = AxisAngle(0.7, {1, 2, 3});
    solver.InitializeFrame(t, Vector4::Ones(), q);
    Pose(t, q);

    EXPECT_EQ(solver.frameLinearVelocity, Vector4::Zero());
    EXPECT_EQ(solver.frameLinearAcceleration, Vector4::Zero());
    // q ⊗ conj(q) has a zero vector part up to the rounding of the product.
    EXPECT_NEAR(solver.frameAngularVelocity.norm(), 0.0f, 1e-5f);
    EXPECT_NEAR(solver.frameAngularAcceleration.norm(), 0.0f, 1e-3f);

    const auto positions = host.positions;
    const auto velocities = host.velocities;
    solver.ApplyFrame(1, 1, 1, 1, kDt);
    for (int i = 0; i < kCapacity; ++i)
    {
        // delta is the identity up to the rounding of inverse ∘ previous.
        ExpectNear3(host.positions[i], positions[i], 1e-5f, "position");
        EXPECT_EQ(host.positions[i].w(), positions[i].w());
        ExpectNear3(host.velocities[i], velocities[i], 1e-5f, "velocity");
    }
}

TEST_F(FrameTest, FrameVectorsAreFiniteDifferencesOfThePoses)
{
    // Translation under constant acceleration a and rotation at constant rate w about z.
    const Vector4 a = Point(3.0f, -1.0f, 0.5f);
    const double w = 2.0;
    auto translation = [&](int k) { return Vector4(a * (0.5f * (k * kDt) * (k * kDt))); };

    solver.InitializeFrame(translation(0), Vector4::Ones(), Quaternion::Identity());
    Pose(translation(1), AxisAngle(w * kDt, {0, 0, 1}));
    Pose(translation(2), AxisAngle(2 * w * kDt, {0, 0, 1}));

    // (t2 - t1) / dt = 1.5 a dt; ((t2 - t1) - (t1 - 0)) / dt² = a.
    ExpectNear3(solver.frameLinearVelocity, a * (1.5f * kDt), 1e-5f, "linear velocity");
    ExpectNear3(solver.frameLinearAcceleration, a, 2e-3f, "linear acceleration");

    // The quaternion difference measures 2 sin(w dt / 2) / dt, slightly below w.
    const float measured = static_cast<float>(2.0 * std::sin(w * kDt / 2.0) / kDt);
    ExpectNear3(solver.frameAngularVelocity, Point(0, 0, measured), 1e-4f, "angular velocity");
    // Constant rate: the two differenced angular velocities agree up to float noise.
    ExpectNear3(solver.frameAngularAcceleration, Vector4::Zero(), 2e-2f, "angular acceleration");
}

TEST_F(FrameTest, EitherSignOfTheFrameQuaternionMeasuresTheSameSpin)
{
    // q and -q are one pose. A host that hands over the other sign on some
    // frames must still see a steady spin, not a reversed one with a spike in
    // the angular acceleration.
    const double w = 2.0;
    auto pose = [&](int k, bool flip)
    {
        Quaternion q = AxisAngle(w * k * kDt, {1, 2, 2});
        if (flip)
            q.coeffs() = -q.coeffs();
        return q;
    };
    const float measured = static_cast<float>(2.0 * std::sin(w * kDt / 2.0) / kDt);
    const Vector4 expected = Point(1.0f / 3.0f, 2.0f / 3.0f, 2.0f / 3.0f) * measured;

    solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), pose(0, false));
    for (int k = 1; k <= 4; ++k)
    {
        Pose(Vector4::Zero(), pose(k, k % 2 == 1));
        ExpectNear3(solver.frameAngularVelocity, expected, 1e-4f, "angular velocity");
        if (k > 1)
            ExpectNear3(solver.frameAngularAcceleration, Vector4::Zero(), 2e-2f, "angular acceleration");
    }
}

// ---------------------------------------------------------------------------
// ApplyFrame: world-space inertia fractions
// ---------------------------------------------------------------------------

TEST_F(FrameTest, AllFactorsZeroDoesNothingEvenWhenTheFrameMoved)
{
    solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), Quaternion::Identity());
    Pose(Point(1, 0, 0), AxisAngle(0.5, {0, 1, 0}));
    Pose(Point(3, 1, 0), AxisAngle(1.5, {0, 1, 0}));
    ASSERT_GT(solver.frameAngularAcceleration.norm(), 0.0f);

    const auto positions = host.positions;
    const auto velocities = host.velocities;
    for (const float f : {0.0f, -1.0f})
    {
        solver.ApplyFrame(f, f, f, f, kDt);
        for (int i = 0; i < kCapacity; ++i)
        {
            EXPECT_EQ(host.positions[i], positions[i]) << "particle " << i;
            EXPECT_EQ(host.velocities[i], velocities[i]) << "particle " << i;
        }
    }
}

class FrameFractionTest : public FrameTest, public ::testing::WithParamInterface<float>
{
};

TEST_P(FrameFractionTest, TranslatingFrameCarriesTheChosenFraction)
{
    // The frame moves by d per frame. A fraction f of that motion is undone in
    // local space, so a particle moves by (1 - f) d per frame in world space.
    const float f = GetParam();
    const Vector4 d = Point(1.0f, 0.5f, -0.25f);
    const int frames = 10;
    const auto start = host.positions;
    const auto velocities = host.velocities;

    solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), Quaternion::Identity());
    for (int k = 1; k <= frames; ++k)
    {
        Pose(d * static_cast<float>(k), Quaternion::Identity());
        solver.ApplyFrame(f, 0, 0, 0, kDt);
    }

    for (int i = 0; i < kCapacity; ++i)
    {
        const Vector4 expected = i == kFixed ? start[i] : Vector4(start[i] - d * (f * frames));
        ExpectNear3(host.positions[i], expected, 1e-5f, "local position");
        const Vector4 world = ToWorld(solver.currentFrame, host.positions[i]);
        if (i != kFixed)
            ExpectNear3(world, start[i] + d * ((1.0f - f) * frames), 1e-5f, "world position");
        EXPECT_EQ(host.positions[i].w(), start[i].w());
        EXPECT_EQ(host.velocities[i], velocities[i]);
    }
}

TEST_P(FrameFractionTest, RotatingFrameCarriesTheChosenFraction)
{
    // The frame spins about z at w around a fixed origin c. A fraction f of each
    // turn is undone in local space: after K frames a particle has turned by
    // -f w K dt in local space and by (1 - f) w K dt in world space.
    const float f = GetParam();
    const double w = 1.5;
    const int frames = 20;
    const Vector4 c = Point(2.0f, -1.0f, 0.5f);
    const auto start = host.positions;
    const auto velocities = host.velocities;

    solver.InitializeFrame(c, Vector4::Ones(), Quaternion::Identity());
    for (int k = 1; k <= frames; ++k)
    {
        Pose(c, AxisAngle(w * k * kDt, {0, 0, 1}));
        solver.ApplyFrame(0, f, 0, 0, kDt);
    }

    const double localTurn = -f * w * frames * kDt;
    const double worldTurn = (1.0 - f) * w * frames * kDt;
    for (int i = 0; i < kCapacity; ++i)
    {
        Vector4 expectedLocal = start[i];
        Vector4 expectedWorld = c;
        expectedWorld.head<3>() +=
            AxisAngle(i == kFixed ? w * frames * kDt : worldTurn, {0, 0, 1}).toRotationMatrix() *
            start[i].head<3>();
        if (i != kFixed)
            expectedLocal.head<3>() = AxisAngle(localTurn, {0, 0, 1}).toRotationMatrix() * start[i].head<3>();
        // Twenty composed float rotations of points of size ~3: a few ulps each.
        ExpectNear3(host.positions[i], expectedLocal, 1e-4f, "local position");
        ExpectNear3(ToWorld(solver.currentFrame, host.positions[i]), expectedWorld, 1e-4f, "world position");
        EXPECT_EQ(host.positions[i].w(), start[i].w());
        // Velocities are not rotated with the positions.
        EXPECT_EQ(host.velocities[i], velocities[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Fractions, FrameFractionTest, ::testing::Values(0.0f, 0.5f, 1.0f));

TEST_F(FrameTest, FullWorldInertiaKeepsParticlesInPlaceUnderGeneralMotion)
{
    // Translating and tumbling about a tilted axis at once: with both world
    // fractions at 1 every movable particle stays where it is in world space.
    const Eigen::Vector3d axis(1, 2, -1);
    const auto start = host.positions;
    std::vector<Vector4, Eigen::aligned_allocator<Vector4>> world(kCapacity);
    solver.InitializeFrame(Point(0.3f, 0.2f, 0.1f), Vector4::Ones(), AxisAngle(0.4, {0, 1, 0}));
    for (int i = 0; i < kCapacity; ++i)
        world[i] = ToWorld(solver.currentFrame, start[i]);

    for (int k = 1; k <= 15; ++k)
    {
        const float s = static_cast<float>(k);
        Pose(Point(0.3f + 0.2f * s, 0.2f - 0.1f * s * s * 0.05f, 0.1f + 0.05f * s),
             AxisAngle(0.1 * k, axis) * AxisAngle(0.4, {0, 1, 0}));
        solver.ApplyFrame(1, 1, 0, 0, kDt);
    }
    for (int i = 0; i < kCapacity; ++i)
    {
        if (i == kFixed)
            ExpectNear3(host.positions[i], start[i], 0.0f, "immovable particle");
        else
            ExpectNear3(ToWorld(solver.currentFrame, host.positions[i]), world[i], 1e-4f, "world position");
    }
}

TEST_F(FrameTest, EveryMovableParticleBelowCapacityIsCarriedActiveOrNot)
{
    // 1000 particles take the parallel path; none of them is active.
    const int n = 1000;
    Solver big(n);
    HostParticles particles(n, ParticleSetup::Frame());
    particles.Bind(big);
    for (int i = 0; i < n; ++i)
    {
        particles.positions[i] = Point(0.01f * i, 0.0f, 0.0f);
        particles.invMasses[i] = (i % 7 == 0) ? 0.0f : 1.0f;
    }
    ASSERT_EQ(big.ActiveCount(), 0);

    big.InitializeFrame(Vector4::Zero(), Vector4::Ones(), Quaternion::Identity());
    big.UpdateFrame(Point(0, 2, 0), Vector4::Ones(), Quaternion::Identity(), kDt);
    big.ApplyFrame(1, 0, 0, 0, kDt);

    for (int i = 0; i < n; ++i)
    {
        const float y = (i % 7 == 0) ? 0.0f : -2.0f;
        EXPECT_EQ(particles.positions[i], Point(0.01f * i, y, 0.0f)) << "particle " << i;
    }
}

// ---------------------------------------------------------------------------
// ApplyFrame: fictitious forces of a non-inertial frame
// ---------------------------------------------------------------------------

// The angular velocity the solver measures is a finite difference of the
// frame's quaternions, 2 sin(wΔt/2)/Δt, which is below w by (wΔt)²/24; the
// centrifugal term is quadratic in it, so it comes out low by about (wΔt)²/12
// (2e-4 for wΔt = 0.05). The angular acceleration is the difference of two such
// measurements, zero for a steady spin up to the float rounding of the poses
// (about 1e-3 rad/s² here, i.e. 1e-4 of w²). A relative tolerance of 1e-3 holds
// both with margin while still failing for any wrong term.
constexpr double kSpin = 3.0;
constexpr float kRelativeTolerance = 1e-3f;

// Spins the frame steadily about `axis` from `start` for two frames, so that
// the angular velocity is w on both sides of the last difference.
void SpinSteadily(Solver& solver, const Quaternion& start, const Eigen::Vector3d& axis)
{
    solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), start);
    for (int k = 1; k <= 2; ++k)
        solver.UpdateFrame(Vector4::Zero(), Vector4::Ones(), AxisAngle(kSpin * k * kDt, axis) * start, kDt);
}

TEST_F(FrameTest, SteadySpinGivesTheCentrifugalAcceleration)
{
    // Particles at rest in a frame spinning about z, at several radii and
    // heights, and with the frame already turned about its axis (which must not
    // matter). Each gains w² r Δt outward and nothing else.
    for (const double phase : {0.0, 0.6})
    {
        SpinSteadily(solver, AxisAngle(phase, {0, 0, 1}), {0, 0, 1});
        for (int i = 0; i < kCapacity; ++i)
            host.velocities[i].setZero();
        const auto start = host.positions;

        solver.ApplyFrame(0, 0, 0, 1, kDt);

        const float w2 = static_cast<float>(kSpin * kSpin);
        for (int i = 0; i < kCapacity; ++i)
        {
            if (i == kFixed)
            {
                EXPECT_EQ(host.velocities[i], Vector4::Zero());
                continue;
            }
            const Vector4 radial = Point(start[i].x(), start[i].y(), 0.0f);
            const Vector4 expected = radial * (w2 * kDt);
            const float scale = w2 * kDt * radial.norm();
            ExpectNear3(host.velocities[i], expected, kRelativeTolerance * scale, "centrifugal");
            // Neither world fraction is set, so the particles ride with the frame.
            EXPECT_EQ(host.positions[i], start[i]);
        }
    }
}

TEST_F(FrameTest, SteadySpinGivesTheCoriolisAcceleration)
{
    // A particle at the axis (no centrifugal term) moving with local velocity v
    // is deflected by -2 w × v Δt.
    SpinSteadily(solver, Quaternion::Identity(), {0, 0, 1});
    const Vector4 v = Point(1.0f, -2.0f, 0.5f);
    host.positions[0] = Point(0, 0, 0);
    host.velocities[0] = v;

    solver.ApplyFrame(0, 0, 0, 1, kDt);

    const Vector4 w = Point(0, 0, static_cast<float>(kSpin));
    const Vector4 expected = v - 2.0f * w.cross3(v) * kDt;
    const float scale = 2.0f * static_cast<float>(kSpin) * v.norm() * kDt;
    ExpectNear3(host.velocities[0], expected, kRelativeTolerance * scale, "Coriolis");
}

TEST_F(FrameTest, TiltedSpinningFrameMeasuresTheSpinInItsOwnAxes)
{
    // The frame is tilted 45° about x and spins about the world y axis, so the
    // spin axis is oblique to every local axis. The fictitious accelerations in
    // local space are the world ones expressed in the frame's axes:
    // centrifugal w² r⊥ and Coriolis -2 w × v, rotated by Rᵀ.
    const Quaternion tilt = AxisAngle(0.78539816339744830962, {1, 0, 0}); // 45°
    SpinSteadily(solver, tilt, {0, 1, 0});
    const Eigen::Matrix3f R = solver.currentFrame.rotation.toRotationMatrix();
    const Eigen::Vector3f omega(0.0f, static_cast<float>(kSpin), 0.0f);

    // Particle 0: at rest, 1.5 from the axis along world x.
    const Eigen::Vector3f r(1.5f, 0.0f, 0.0f);
    host.positions[0].head<3>() = R.transpose() * r;
    host.velocities[0].setZero();
    // Particle 1: on the axis, moving along world z.
    const Eigen::Vector3f vWorld(0.0f, 0.0f, 2.0f);
    host.positions[1].setZero();
    host.velocities[1].head<3>() = R.transpose() * vWorld;
    host.velocities[1].w() = 0.0f;

    solver.ApplyFrame(0, 0, 0, 1, kDt);

    const Eigen::Vector3f centrifugal = R.transpose() * (-omega.cross(omega.cross(r))) * kDt;
    Vector4 expected0 = Vector4::Zero();
    expected0.head<3>() = centrifugal;
    ExpectNear3(host.velocities[0], expected0, kRelativeTolerance * centrifugal.norm(), "tilted centrifugal");

    const Eigen::Vector3f coriolis = R.transpose() * (-2.0f * omega.cross(vWorld)) * kDt;
    Vector4 expected1 = host.velocities[1];
    expected1.head<3>() = R.transpose() * vWorld + coriolis;
    ExpectNear3(host.velocities[1], expected1, kRelativeTolerance * coriolis.norm(), "tilted Coriolis");
}

TEST_F(FrameTest, AcceleratingFrameGivesTheLinearInertialAcceleration)
{
    // Constant world acceleration a of a frame turned by a fixed rotation: the
    // three-point difference of the poses is exact for a parabola, and a moving
    // particle feels -f a Δt in the frame's axes whatever its position and velocity.
    const Vector4 a = Point(2.0f, -4.0f, 1.0f);
    const Quaternion q = AxisAngle(0.8, {1, 1, 1});
    for (const float f : {1.0f, 0.5f})
    {
        solver.InitializeFrame(Vector4::Zero(), Vector4::Ones(), q);
        for (int k = 1; k <= 2; ++k)
            Pose(a * (0.5f * (k * kDt) * (k * kDt)), q);
        const auto velocities = host.velocities;

        solver.ApplyFrame(0, 0, f, 0, kDt);

        Vector4 local = Vector4::Zero();
        local.head<3>() = q.toRotationMatrix().transpose() * a.head<3>();
        for (int i = 0; i < kCapacity; ++i)
        {
            const Vector4 expected = i == kFixed ? velocities[i] : Vector4(velocities[i] - local * (f * kDt));
            // The acceleration is a second difference of poses of size ~1e-3:
            // float rounding of the poses leaves ~1e-3 of a.
            ExpectNear3(host.velocities[i], expected, 2e-3f * a.norm() * kDt, "linear inertia");
        }
        for (int i = 0; i < kCapacity; ++i)
            host.velocities[i] = velocities[i];
    }
}

// ---------------------------------------------------------------------------
// Exported entry points
// ---------------------------------------------------------------------------

TEST_F(FrameTest, ExportedFrameFunctionsAcceptUnalignedPosesAndIgnoreNullSolvers)
{
    // Poses at odd addresses inside a byte buffer: the library copies them.
    alignas(16) unsigned char buffer[3 * sizeof(QuorVector4) + 8];
    unsigned char* base = buffer + 4;
    const float t[4] = {1.0f, 2.0f, 3.0f, 9.0f};
    const float s[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    const Quaternion q = AxisAngle(0.5, {0, 0, 1});
    const float r[4] = {q.x(), q.y(), q.z(), q.w()};
    std::memcpy(base, t, sizeof t);
    std::memcpy(base + 16, s, sizeof s);
    std::memcpy(base + 32, r, sizeof r);
    const auto* position = reinterpret_cast<const QuorVector4*>(base);
    const auto* scale = reinterpret_cast<const QuorVector4*>(base + 16);
    const auto* rotation = reinterpret_cast<const QuorQuaternion*>(base + 32);

    QuorSolver* handle = reinterpret_cast<QuorSolver*>(&solver);
    ::InitializeFrame(handle, position, scale, rotation);
    EXPECT_EQ(solver.currentFrame.translation, Point(1, 2, 3, 0));
    EXPECT_EQ(solver.currentFrame.rotation.coeffs(), q.coeffs());

    const float moved[4] = {2.0f, 2.0f, 3.0f, 0.0f};
    std::memcpy(base, moved, sizeof moved);
    ::UpdateFrame(handle, position, scale, rotation, 0.5f);
    EXPECT_EQ(solver.frameLinearVelocity, Point(2, 0, 0, 0));

    const Vector4 before = host.positions[0];
    ::ApplyFrame(handle, 1, 0, 0, 0, 0.5f);
    // One unit along world x is -Rᵀ(1, 0, 0) in the frame's axes.
    Vector4 expected = before;
    expected.head<3>() -= q.toRotationMatrix().transpose() * Eigen::Vector3f(1, 0, 0);
    ExpectNear3(host.positions[0], expected, 1e-5f, "exported ApplyFrame");

    // A null solver is ignored by every entry point.
    ::InitializeFrame(nullptr, position, scale, rotation);
    ::UpdateFrame(nullptr, position, scale, rotation, 0.5f);
    ::ApplyFrame(nullptr, 1, 1, 1, 1, 0.5f);
    ::ApplyPositionInterpolation(nullptr, nullptr, nullptr, 0.02f, 0.01f);
    ::RecalculateInertiaTensors(nullptr);
    float lo[3] = {7, 7, 7};
    float hi[3] = {7, 7, 7};
    ::GetBounds(nullptr, lo, hi);
    EXPECT_EQ(lo[0], 7.0f);
    EXPECT_EQ(hi[2], 7.0f);
}
} // namespace
