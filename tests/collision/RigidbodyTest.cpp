// The rigidbody as a velocity accumulator: what the host's record sets, how
// impulses and orientation corrections turn into velocities, and that impulses
// from many threads at once all arrive.
#include "collision/Rigidbody.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace
{
using Quor::Matrix3;
using Quor::Matrix4;
using Quor::Quaternion;
using Quor::Rigidbody;
using Quor::Vector3;
using Quor::Vector4;

void ExpectNear4(const Vector4& expected, const Vector4& actual, float tolerance)
{
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(expected[i], actual[i], tolerance) << "lane " << i;
}

RigidbodyAdaptor MakeAdaptor(const Quaternion& rotation, const Vector3& centerOfMass,
                             const Vector3& inverseInertia, float inverseMass)
{
    RigidbodyAdaptor a{};
    a.rotation = {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
    for (int i = 0; i < 3; ++i)
    {
        a.centerOfMass[i] = centerOfMass[i];
        a.inverseInertiaTensor[i] = inverseInertia[i];
    }
    a.inverseMass = inverseMass;
    return a;
}

TEST(RigidbodyRecord, FromAdaptorCopiesTheStateAndKeepsFourthLanes)
{
    Rigidbody body;
    body.velocity.w() = 7.0f;
    body.angularVelocity.w() = 8.0f;
    body.centerOfMass.w() = 9.0f;
    const Quaternion rotation(Eigen::AngleAxisf(0.6f, Vector3(1, -2, 0.5f).normalized()));
    RigidbodyAdaptor a = MakeAdaptor(rotation, Vector3(1, 2, 3), Vector3(0.5f, 2, 4), 0.25f);
    const float linear[3] = {-1, 0.5f, 2}, angular[3] = {3, -4, 0.25f};
    for (int i = 0; i < 3; ++i)
    {
        a.linearVelocity[i] = linear[i];
        a.angularVelocity[i] = angular[i];
    }
    body.FromAdaptor(a);

    EXPECT_EQ(body.velocity, Vector4(-1, 0.5f, 2, 7));
    EXPECT_EQ(body.angularVelocity, Vector4(3, -4, 0.25f, 8));
    EXPECT_EQ(body.centerOfMass, Vector4(1, 2, 3, 9));
    EXPECT_EQ(body.inverseMass, 0.25f);
    // The record's quaternion is (x, y, z, w).
    EXPECT_EQ(body.rotation.coeffs(), rotation.coeffs());
    const Matrix3 r = rotation.toRotationMatrix();
    const Matrix3 expected = r * Vector3(0.5f, 2, 4).asDiagonal() * r.transpose();
    const Matrix3 world = body.worldInverseInertia.topLeftCorner<3, 3>();
    EXPECT_TRUE(world.isApprox(expected, 1e-6f));

    RigidbodyVelocityDelta out{};
    body.GetVelocityDelta(out);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(out.linear[i], linear[i]);
        EXPECT_EQ(out.angular[i], angular[i]);
    }
}

TEST(RigidbodyInertia, WorldTensorHasThePrincipalMomentsAlongTheTurnedAxes)
{
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 50; ++i)
    {
        Rigidbody body; // starts with an identity tensor, 1 in the fourth lane
        body.rotation = Quaternion(Vector4(u(rng), u(rng), u(rng), u(rng)).normalized());
        const Vector3 d(1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng));
        body.CacheWorldSpaceInertiaTensor(d);
        const Matrix4& w = body.worldInverseInertia;

        EXPECT_TRUE(w.row(3).isZero(0.0f));
        EXPECT_TRUE(w.col(3).isZero(0.0f));
        EXPECT_TRUE(w.isApprox(w.transpose(), 1e-6f));
        // Each body axis, turned into the world, is an eigenvector with its moment.
        const Matrix3 r = body.rotation.toRotationMatrix();
        for (int k = 0; k < 3; ++k)
        {
            const Vector3 axis = r.col(k);
            const Vector3 turned = w.topLeftCorner<3, 3>() * axis;
            EXPECT_TRUE(turned.isApprox(d[k] * axis, 1e-5f)) << "axis " << k;
        }
    }

    // A quarter turn about z swaps the x and y moments.
    Rigidbody body;
    body.rotation = Quaternion(Eigen::AngleAxisf(1.57079632679489662f, Vector3::UnitZ()));
    body.CacheWorldSpaceInertiaTensor(Vector3(1, 2, 3));
    Matrix4 expected = Matrix4::Zero();
    expected.diagonal() = Vector4(2, 1, 3, 0);
    EXPECT_TRUE(body.worldInverseInertia.isApprox(expected, 1e-6f));
}

TEST(RigidbodyImpulse, ChangesVelocitiesByMassAndLeverArm)
{
    struct Case
    {
        const char* name;
        float inverseMass;
        Vector3 inverseInertia;
        Vector4 impulse, point;
        Vector4 linear, angular;
    };
    // Centre of mass at (1, 1, 1), identity rotation.
    const Case cases[] = {
        // r = (1, 0, 0), r x J = (0, -1, 0).
        {"off centre", 0.5f, Vector3(2, 3, 4), Vector4(0, 0, 1, 0), Vector4(2, 1, 1, 0),
         Vector4(0, 0, 0.5f, 0), Vector4(0, -3, 0, 0)},
        {"at the centre of mass", 0.5f, Vector3(2, 3, 4), Vector4(1, -2, 3, 0), Vector4(1, 1, 1, 0),
         Vector4(0.5f, -1, 1.5f, 0), Vector4::Zero()},
        {"through the centre of mass", 1.0f, Vector3(2, 3, 4), Vector4(0, 2, 0, 0), Vector4(1, 5, 1, 0),
         Vector4(0, 2, 0, 0), Vector4::Zero()},
        {"kinematic", 0.0f, Vector3(0, 0, 0), Vector4(3, 1, -2, 0), Vector4(4, -1, 2, 0), Vector4::Zero(),
         Vector4::Zero()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rigidbody body;
        body.FromAdaptor(
            MakeAdaptor(Quaternion::Identity(), Vector3(1, 1, 1), c.inverseInertia, c.inverseMass));
        body.ApplyImpulse(c.impulse, c.point);
        ExpectNear4(c.linear, body.velocity, 1e-6f);
        ExpectNear4(c.angular, body.angularVelocity, 1e-6f);
    }
}

TEST(RigidbodyImpulse, ANewRigidbodyTakesBothVelocities)
{
    Rigidbody body; // inverse mass 1, identity inverse inertia, at the origin
    body.ApplyImpulse(Vector4(0, 0, 2, 0), Vector4(1, 0, 0, 0));
    ExpectNear4(Vector4(0, 0, 2, 0), body.velocity, 0.0f);
    ExpectNear4(Vector4(0, -2, 0, 0), body.angularVelocity, 0.0f);
}

TEST(RigidbodyVelocity, VelocityAtAPointAddsTheSpin)
{
    Rigidbody body;
    body.velocity = Vector4(1, 0, 0, 5);
    body.angularVelocity = Vector4(0, 0, 2, 0);
    body.centerOfMass = Vector4(1, 1, 0, 0);
    // r = (1, 0, 0): omega x r = (0, 2, 0); the fourth lane is the velocity's.
    EXPECT_EQ(body.GetVelocityAtPoint(Vector4(2, 1, 0, 0)), Vector4(1, 2, 0, 5));
    EXPECT_EQ(body.GetVelocityAtPoint(body.centerOfMass), body.velocity);
    // A point on the spin axis through the centre moves with the centre.
    EXPECT_EQ(body.GetVelocityAtPoint(Vector4(1, 1, 3, 0)), body.velocity);
}

TEST(RigidbodyVelocity, DeltaQuaternionBecomesTheSpinThatTurnsIt)
{
    const float dt = 0.05f;
    const float angle = 0.3f;
    const Quaternion orientation(Eigen::AngleAxisf(0.4f, Vector3(1, 1, 0).normalized()));
    // Turned further by `angle` about y, in world axes.
    const Quaternion target = Quaternion(Eigen::AngleAxisf(angle, Vector3::UnitY())) * orientation;
    // A spin of 2 sin(angle / 2) / dt about y turns orientation into target.
    const Vector4 expected(0, 2.0f * std::sin(angle * 0.5f) / dt, 0, 0);

    for (float stretch : {1.0f, 3.0f})
    {
        SCOPED_TRACE(stretch);
        // The correction need not keep unit length: the sum is normalised first.
        Quaternion delta;
        delta.coeffs() = target.coeffs() * stretch - orientation.coeffs();
        Rigidbody body;
        body.angularVelocity = Vector4(0.5f, 0, 0, 0);
        body.ApplyDeltaQuaternion(orientation, delta, dt);
        ExpectNear4(expected + Vector4(0.5f, 0, 0, 0), body.angularVelocity, 1e-4f);
        EXPECT_TRUE(body.velocity.isZero(0.0f));
    }
}

// Impulses from eight threads at once on one body. Every increment is a small
// integer (or half of one) and every partial sum stays below 2^24, so the
// totals are exact whatever the order: a lost or torn update shows as a
// difference, not as rounding.
TEST(RigidbodyConcurrency, ImpulsesFromManyThreadsAllArrive)
{
    constexpr int kThreads = 8;
    constexpr int kImpulses = 10000;
    Rigidbody body; // inverse mass 1, identity inverse inertia, at the origin
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (int i = 0; i < kImpulses; ++i)
                {
                    if (t % 2 == 0)
                        // r = (0, 0, 1): r x J = (1, t + 1, 0).
                        body.ApplyImpulse(Vector4(float(t + 1), -1.0f, 0.5f, 0), Vector4(0, 0, 1, 0));
                    else
                        // A half turn about z over dt = 1: a spin of (0, 0, 2).
                        body.ApplyDeltaQuaternion(Quaternion::Identity(), Quaternion(-1, 0, 0, 1), 1.0f);
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();

    // Serial sums of the same increments.
    Vector4 linear = Vector4::Zero(), angular = Vector4::Zero();
    for (int t = 0; t < kThreads; ++t)
    {
        if (t % 2 == 0)
        {
            linear += float(kImpulses) * Vector4(float(t + 1), -1.0f, 0.5f, 0);
            angular += float(kImpulses) * Vector4(1.0f, float(t + 1), 0, 0);
        }
        else
        {
            angular += float(kImpulses) * Vector4(0, 0, 2.0f, 0);
        }
    }
    EXPECT_EQ(body.velocity, linear);
    EXPECT_EQ(body.angularVelocity, angular);
}

// Pins read a body's velocity while pins on other threads push it: every read
// sees a velocity some prefix of the impulses made (here a whole number of
// unit impulses along x, never a torn value), and the sanitizer build sees
// no race.
TEST(RigidbodyConcurrency, VelocityReadsWhileImpulsesArrive)
{
    constexpr int kThreads = 4;
    constexpr int kImpulses = 20000;
    Rigidbody body;
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < kImpulses; ++i)
                {
                    if (t % 2 == 0)
                        body.ApplyImpulse(Vector4(1, 0, 0, 0), body.centerOfMass);
                    else
                    {
                        const Vector4 v = body.GetVelocityAtPoint(Vector4(0, 1, 0, 0));
                        if (v.x() != std::floor(v.x()) || v.y() != 0.0f || v.z() != 0.0f)
                            bad = true;
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(body.velocity.x(), float(kImpulses * (kThreads / 2)));
}
} // namespace
