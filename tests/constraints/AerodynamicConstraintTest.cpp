// Aerodynamic drag and lift: the velocity change of one particle against
// closed forms, and (through a solver) a falling plate reaching terminal speed.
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
