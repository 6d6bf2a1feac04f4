// Aerodynamic drag and lift: the velocity change of one particle against
// closed forms, and (through a solver) a falling plate reaching terminal speed.
#include "support/HostParticles.h"
#include "constraints/RawAerodynamicConstraintBatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quor;

namespace
{
Vector4 V(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}
} // namespace

TEST(AerodynamicKernel, NoChangeForFixedParticlesOrWithoutRelativeWind)
{
    Vector4 change = V(7, 7, 7);
    // Moving with the wind: no relative velocity, no direction.
    EXPECT_FALSE(AerodynamicVelocityChange(V(1, 2, 3), V(1, 2, 3), V(0, 1, 0), 1.0f, 1, 1, 1, 0.02f, change));
    // Relative speed below epsilon counts as none.
    EXPECT_FALSE(
        AerodynamicVelocityChange(V(1e-8f, 0, 0), V(0, 0, 0), V(0, 1, 0), 1.0f, 1, 1, 1, 0.02f, change));
    // Fixed particle, however fast.
    EXPECT_FALSE(
        AerodynamicVelocityChange(V(0, -50, 0), V(0, 0, 0), V(0, 1, 0), 0.0f, 1, 1, 1, 0.02f, change));
    EXPECT_TRUE(change.isApprox(V(7, 7, 7))); // untouched
}

TEST(AerodynamicKernel, FaceOnDragOpposesTheRelativeVelocityWithTheClosedFormMagnitude)
{
    // Normal along the relative wind: cos = 1, no lift direction, and the
    // change is -drag * 0.5 |r|^2 area w dt along u.
    const float area = 0.3f, drag = 0.8f, w = 2.0f, dt = 0.01f;
    const Vector4 velocity = V(0, -4, 0), wind = V(1, 0, 0); // r = (-1, -4, 0)
    const Vector4 r = velocity - wind;
    for (const Vector4& normal :
         {Vector4(r.normalized()), Vector4(-r.normalized())}) // either side of the face
    {
        Vector4 change;
        ASSERT_TRUE(AerodynamicVelocityChange(velocity, wind, normal, w, area, drag, 5.0f, dt, change));
        const float expected = drag * 0.5f * r.squaredNorm() * area * w * dt;
        EXPECT_NEAR(change.norm(), expected, 1e-5f * expected);
        EXPECT_NEAR(change.normalized().dot(-r.normalized()), 1.0f, 1e-5f);
        EXPECT_EQ(change.w(), 0.0f);
    }

    // Edge-on (normal perpendicular to the wind): no projected area, no effect.
    Vector4 edgeOn;
    ASSERT_TRUE(
        AerodynamicVelocityChange(V(0, -4, 0), V(0, 0, 0), V(1, 0, 0), w, area, drag, 1.0f, dt, edgeOn));
    EXPECT_LT(edgeOn.norm(), 1e-6f);
}

TEST(AerodynamicKernel, LiftIsPerpendicularToTheRelativeWind)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    int lifted = 0;
    for (int trial = 0; trial < 200; ++trial)
    {
        const Vector4 velocity = V(u(rng), u(rng), u(rng)), wind = V(u(rng), u(rng), u(rng));
        const Vector4 normal = V(u(rng), u(rng), u(rng)).normalized();
        Vector4 change;
        if (!AerodynamicVelocityChange(velocity, wind, normal, 1.0f, 0.5f, 0.0f, 1.0f, 0.02f, change))
            continue;
        const Vector3 r = (velocity - wind).head<3>();
        // Pure lift has no component along r (relative to its size).
        EXPECT_LT(std::abs(change.head<3>().dot(r.normalized())), 1e-5f * (1.0f + change.norm()));
        if (change.norm() > 1e-4f)
            ++lifted;
    }
    EXPECT_GT(lifted, 150); // the check was made on real lift, not on zeros
}

TEST(AerodynamicKernel, VelocityChangeIsBoundedByTheCap)
{
    // Huge speeds, areas and steps: |change| <= 1000 (|lift| + |drag|) for unit normals.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> big(-1e3f, 1e3f), coefficient(-2.0f, 2.0f), unit(0.0f, 1.0f);
    for (int trial = 0; trial < 500; ++trial)
    {
        const Vector4 velocity = V(big(rng), big(rng), big(rng));
        const Vector4 normal = V(big(rng), big(rng), big(rng)).normalized();
        const float drag = coefficient(rng), lift = coefficient(rng);
        Vector4 change;
        if (!AerodynamicVelocityChange(velocity, V(0, 0, 0), normal, 10.0f * unit(rng) + 0.1f,
                                       100.0f * unit(rng), drag, lift, 0.1f, change))
            continue;
        const float bound = max_aerodynamic_factor * (std::abs(lift) + std::abs(drag));
        EXPECT_LE(change.norm(), bound * (1.0f + 1e-5f));
    }
}

// ---------------------------------------------------------------------------
// Through a solver and the C interface.

namespace
{
struct AeroHost
{
    AeroHost(int n, float area, float drag, float lift) : host(n), indices(n), coefficients(3 * n)
    {
        for (int i = 0; i < n; ++i)
        {
            indices[i] = i;
            coefficients[3 * i] = area;
            coefficients[3 * i + 1] = drag;
            coefficients[3 * i + 2] = lift;
        }
        batch = CreateBatch(QuorConstraintAerodynamic);
        SetAerodynamicConstraints(batch, indices.data(), coefficients.data(), n);
        SetActiveConstraints(batch, n);
        AddBatch(host.solver, batch);
    }
    ~AeroHost() { DestroyBatch(batch); }

    QuorCoreTest::HostSolver host;
    std::vector<int32_t> indices;
    std::vector<float> coefficients;
    QuorHandle* batch;
};
} // namespace

TEST(AerodynamicBatch, SkippedParticlesDoNotStopTheOthers)
{
    // Particle 0 moves with the wind, 1 is fixed, 2 and 3 move through still
    // air. All four share a packet.
    AeroHost a(6, 1.0f, 1.0f, 0.0f);
    a.host.velocities[0] = V(2, 0, 0);
    a.host.winds[0] = V(2, 0, 0);
    a.host.invMasses[1] = 0.0f;
    a.host.velocities[2] = V(0, -3, 0);
    a.host.velocities[3] = V(0, -3, 0);
    a.host.velocities[5] = V(0, -3, 0);
    a.host.Step(1.0f / 60.0f);
    EXPECT_EQ(a.host.velocities[0], V(2, 0, 0));
    EXPECT_EQ(a.host.velocities[1], V(0, 0, 0));
    for (int p : {2, 3, 5})
    {
        EXPECT_GT(a.host.velocities[p].y(), -3.0f) << "particle " << p; // slowed
        EXPECT_LT(a.host.velocities[p].y(), 0.0f);
    }
}

TEST(AerodynamicBatch, FallingPlateIsSlowedTowardsTerminalVelocity)
{
    // A flat 8 x 8 plate, face down, falling through still air. With the drag
    // applied before each prediction the discrete speed settles where
    // k v^2 = g, k = 0.5 drag area w (face-on, cos = 1): v_t = sqrt(2 g / (drag area w)).
    const float g = 9.81f, area = 0.02f, drag = 1.0f, w = 10.0f, dt = 1.0f / 60.0f;
    AeroHost plate(64, area, drag, 0.5f);
    for (int i = 0; i < 64; ++i)
    {
        plate.host.positions[i] =
            V(0.1f * static_cast<float>(i % 8), 10.0f, 0.1f * static_cast<float>(i / 8));
        plate.host.invMasses[i] = w;
    }
    plate.host.SetGravity(-g);
    const float terminal = std::sqrt(2.0f * g / (drag * area * w));

    int steps = 0;
    for (; steps < 60; ++steps)
        plate.host.Step(dt);
    // After one second: slower than free fall (g t), faster than at rest.
    const float oneSecond = -plate.host.velocities[0].y();
    EXPECT_LT(oneSecond, g * 1.0f * 0.95f);
    EXPECT_GT(oneSecond, 0.5f * terminal);
    EXPECT_LT(plate.host.positions[0].y(), 10.0f);
    EXPECT_GT(plate.host.positions[0].y(), 10.0f - 0.5f * g * 1.0f);

    for (; steps < 600; ++steps)
        plate.host.Step(dt);
    // Ten seconds is many time constants (v_t / g = 0.45 s): the speed is the
    // terminal one to float accuracy, and the motion stays vertical since a
    // face-on plate has no lift direction.
    for (int i = 0; i < 64; ++i)
    {
        EXPECT_NEAR(-plate.host.velocities[i].y(), terminal, 1e-3f * terminal);
        EXPECT_NEAR(plate.host.velocities[i].x(), 0.0f, 1e-5f);
        EXPECT_NEAR(plate.host.velocities[i].z(), 0.0f, 1e-5f);
    }
}

TEST(AerodynamicBatch, SetAerodynamicConstraintsIgnoresNullEmptyAndOtherBatches)
{
    const int32_t indices[1] = {0};
    const float coefficients[3] = {1, 1, 1};
    SetAerodynamicConstraints(nullptr, indices, coefficients, 1);
    QuorHandle* volume = CreateBatch(QuorConstraintVolume);
    SetAerodynamicConstraints(volume, indices, coefficients, 1);
    EXPECT_EQ(GetBatchConstraintCount(volume), 0);
    DestroyBatch(volume);
    QuorHandle* aero = CreateBatch(QuorConstraintAerodynamic);
    SetAerodynamicConstraints(aero, indices, coefficients, 1);
    EXPECT_EQ(GetBatchConstraintCount(aero), 1);
    DestroyBatch(aero);
}

#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
// An index at or above capacity would write past the end of the host's
// velocities; a checked build stops there instead.
TEST(AerodynamicBatchDeathTest, ParticleIndexAtOrAboveCapacityIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QuorCoreTest::DirectHost host(2, QuorCoreTest::ParticleSetup::Stepping());
    RawAerodynamicConstraintBatch batch;
    const int32_t indices[2] = {1, 2};
    const float coefficients[6] = {1, 1, 1, 1, 1, 1};
    batch.data->particleIndices = indices;
    batch.data->aerodynamicCoefficients = coefficients;
    batch.data->count = 2;
    auto& group = host.Group<AerodynamicConstraintData>(Aerodynamic);
    host.velocities[1] = V(0, -3, 0);
    batch.EvaluateConstraint(group, 0, 1, 0.01f); // in range: fine
    EXPECT_DEATH(batch.EvaluateConstraint(group, 1, 1, 0.01f), "aerodynamic particle index out of range");
}
#endif
