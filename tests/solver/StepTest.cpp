// The step pipeline measured as physics: the semi-implicit scheme's closed
// forms for free fall and constant rotation, forces, torques, damping,
// sleeping, the planar mode and buoyancy; plus what the step's box promises
// and collision detection's early-out.
#include "constraints/ConstraintKinds.h"
#include "particles/DensityConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kEps = std::numeric_limits<float>::epsilon();

class StepFixture : public ::testing::Test
{
protected:
    void Make(int n)
    {
        solver = CreateSolver(n);
        host = std::make_unique<HostParticles>(n);
        host->Bind(solver);
        host->ActivateAll(solver);
    }
    void TearDown() override { DestroySolver(solver); }

    void SetParameters(float damping, float sleepThreshold, Vector4 gravity = Vector4(0, -9.81f, 0, 0),
                       int mode = 0)
    {
        SolverParameters p = Parameters(solver);
        p.damping = damping;
        p.sleepThreshold = sleepThreshold;
        p.gravity[0] = gravity.x();
        p.gravity[1] = gravity.y();
        p.gravity[2] = gravity.z();
        p.mode = mode;
        SetSolverParameters(solver, &p);
    }

    Quor::Solver* S() const { return Internal(solver); }

    QuorSolver* solver = nullptr;
    std::unique_ptr<HostParticles> host;
};

float AngleAboutZ(const Quaternion& q)
{
    return 2.0f * std::atan2(q.z(), q.w());
}
} // namespace

// ---------------------------------------------------------------------------
// Free fall

// Semi-implicit Euler: v_k = v_{k-1} + g dt, x_k = x_{k-1} + v_k dt, so after n
// steps v_n = v0 + n g dt and x_n = x0 + n dt v0 + g dt^2 n (n + 1) / 2. The
// velocity the step reports is re-derived as (x_k - x_{k-1}) / dt.
// Tolerances: each position update rounds once, so positions drift by at most
// about n ulp of their largest magnitude; a derived velocity carries that
// rounding divided by dt, and those errors add up over the n steps.
TEST_F(StepFixture, FreeFallFollowsTheClosedFormOfTheScheme)
{
    const int particles = 130; // two full chunks of 64 and a partial one
    Make(particles);
    SetParameters(0.0f, -1.0f);
    for (int i = 0; i < particles; ++i)
    {
        host->positions[i] = Vector4(0.1f * i, 2.0f, -1.0f, 0.0f);
        host->velocities[i] = Vector4(0.5f, 0.05f * i - 3.0f, 0.25f, 0.0f);
    }
    const std::vector<Vector4, Eigen::aligned_allocator<Vector4>> x0(host->positions.begin(),
                                                                     host->positions.end());
    const std::vector<Vector4, Eigen::aligned_allocator<Vector4>> v0(host->velocities.begin(),
                                                                     host->velocities.end());
    const double dt = 1.0 / 60.0;
    const int steps = 60;
    for (int k = 0; k < steps; ++k)
        RunFrame(solver, static_cast<float>(dt));

    const double g = -9.81;
    const double n = steps;
    for (int i = 0; i < particles; ++i)
    {
        SCOPED_TRACE(i);
        const double vy = v0[i].y() + n * g * dt;
        const double y = x0[i].y() + n * dt * v0[i].y() + g * dt * dt * n * (n + 1) / 2;
        const double x = x0[i].x() + n * dt * v0[i].x();
        const double z = x0[i].z() + n * dt * v0[i].z();
        const double magnitude = 10.0 + std::abs(x) + std::abs(y);
        const double positionTolerance = 4 * n * kEps * magnitude;
        const double velocityTolerance = 4 * n * kEps * magnitude / dt;
        EXPECT_NEAR(host->positions[i].x(), x, positionTolerance);
        EXPECT_NEAR(host->positions[i].y(), y, positionTolerance);
        EXPECT_NEAR(host->positions[i].z(), z, positionTolerance);
        EXPECT_EQ(host->positions[i].w(), 0.0f);
        EXPECT_NEAR(host->velocities[i].x(), v0[i].x(), velocityTolerance);
        EXPECT_NEAR(host->velocities[i].y(), vy, velocityTolerance);
        EXPECT_NEAR(host->velocities[i].z(), v0[i].z(), velocityTolerance);
        EXPECT_EQ(host->velocities[i].w(), 0.0f);
        // Previous positions hold the start of the last step: x_{n-1}.
        const double yPrev = x0[i].y() + (n - 1) * dt * v0[i].y() + g * dt * dt * (n - 1) * n / 2;
        EXPECT_NEAR(host->previousPositions[i].y(), yPrev, positionTolerance);
    }
}

TEST_F(StepFixture, OneStepFromRestMovesByGravityTimesDtSquared)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4(1.0f, -2.0f, 4.0f, 0.0f));
    host->positions[0] = Vector4(1, 1, 1, 0);
    const float dt = 0.5f; // powers of two: every product below is exact
    RunFrame(solver, dt);
    EXPECT_EQ(host->velocities[0], Vector4(0.5f, -1.0f, 2.0f, 0.0f));
    EXPECT_EQ(host->positions[0], Vector4(1.25f, 0.5f, 2.0f, 0.0f));
    EXPECT_EQ(host->previousPositions[0], Vector4(1, 1, 1, 0));
}

// ---------------------------------------------------------------------------
// Fixed particles, forces and torques

TEST_F(StepFixture, ZeroInverseMassIgnoresGravityAndForces)
{
    Make(2);
    SetParameters(0.0f, -1.0f); // no sleeping, so only the mass rule keeps them in place
    host->invMasses = {0.0f, 0.0f};
    host->positions[0] = Vector4(1, 2, 3, 0);
    host->forces[0] = Vector4(100, 100, 100, 0);
    host->positions[1] = Vector4(0, 0, 0, 0);
    host->velocities[1] = Vector4(2, 0, 0, 0); // a host-given velocity moves it once
    const float dt = 0.25f;
    RunFrame(solver, dt);
    EXPECT_EQ(host->positions[0], Vector4(1, 2, 3, 0));
    EXPECT_EQ(host->velocities[0], Vector4::Zero());
    EXPECT_EQ(host->positions[1], Vector4(0.5f, 0, 0, 0));
    EXPECT_EQ(host->velocities[1], Vector4::Zero());
    for (int k = 0; k < 5; ++k)
        RunFrame(solver, dt);
    EXPECT_EQ(host->positions[0], Vector4(1, 2, 3, 0));
    EXPECT_EQ(host->positions[1], Vector4(0.5f, 0, 0, 0));
    EXPECT_EQ(host->velocities[1], Vector4::Zero());
}

TEST_F(StepFixture, ExternalForceAcceleratesByForceTimesInverseMass)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4::Zero());
    host->invMasses[0] = 0.5f;
    host->forces[0] = Vector4(4, -8, 2, 0);
    const float dt = 0.25f;
    RunFrame(solver, dt);
    // dv = F w dt = (0.5, -1, 0.25); dx = dv dt. All exact in binary.
    EXPECT_EQ(host->velocities[0], Vector4(0.5f, -1.0f, 0.25f, 0.0f));
    EXPECT_EQ(host->positions[0], Vector4(0.125f, -0.25f, 0.0625f, 0.0f));
    // The host accumulates forces; the step does not clear them.
    EXPECT_EQ(host->forces[0], Vector4(4, -8, 2, 0));
}

// A torque acts through the world inverse inertia: the particle's principal
// axes (its local axes turned by its orientation) are the eigenvectors, with
// the local inverse inertia diagonal as eigenvalues. A torque about one
// principal axis therefore accelerates about that same axis, scaled by that
// axis's inverse inertia.
TEST_F(StepFixture, TorqueAboutAPrincipalAxisActsThroughThatAxisInverseInertia)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4::Zero());
    host->invMasses[0] = 0.0f;
    host->invRotationalMasses[0] = 1.0f;
    const Quaternion q0 = Quaternion(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitZ())) *
                          Quaternion(Eigen::AngleAxisf(0.3f, Eigen::Vector3f::UnitX()));
    host->orientations[0] = q0;
    const Eigen::Vector3f diagonal(1, 2, 3);
    host->inverseInertia[0] = Vector4(1, 2, 3, 0);
    const Eigen::Vector3f axisY = q0 * Eigen::Vector3f::UnitY(); // the particle's local y in the world
    const float torque = 0.5f;
    // Element by element: a comma initialiser from a three-vector lets GCC 12 at -O3 see a four-wide
    // load reaching past the end of it.
    host->torques[0] = Vector4(torque * axisY.x(), torque * axisY.y(), torque * axisY.z(), 0.0f);
    const float dt = 0.1f;
    RunFrame(solver, dt);

    const Eigen::Matrix3f world = S()->worldInverseInertiaTensors[0].topLeftCorner<3, 3>();
    for (int k = 0; k < 3; ++k)
    {
        const Eigen::Vector3f axis = q0 * Eigen::Vector3f::Unit(k);
        EXPECT_TRUE((world * axis).isApprox(diagonal[k] * axis, 1e-5f)) << "principal axis " << k;
    }

    // omega1 = 2 * torque * dt about local y; the orientation turns by
    // 2 atan(|omega1| dt / 2) about it and the derived angular velocity is
    // omega1 / sqrt(1 + (|omega1| dt / 2)^2).
    const double w1 = 2.0 * torque * dt;
    const double derived = w1 / std::sqrt(1.0 + (w1 * dt / 2) * (w1 * dt / 2));
    const Eigen::Vector3f omega = host->angularVelocities[0].head<3>();
    EXPECT_NEAR(omega.dot(axisY), derived, 1e-5);
    EXPECT_NEAR((omega - omega.dot(axisY) * axisY).norm(), 0.0, 1e-5);
    const Quaternion turn = host->orientations[0] * q0.conjugate();
    EXPECT_NEAR(2.0 * std::atan2(Eigen::Vector3f(turn.vec()).dot(axisY), turn.w()),
                2.0 * std::atan(w1 * dt / 2), 1e-5);
}

TEST_F(StepFixture, ZeroInverseRotationalMassIgnoresTorques)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4::Zero());
    host->invRotationalMasses[0] = 0.0f;
    host->torques[0] = Vector4(5, 5, 5, 0);
    RunFrame(solver, 0.1f);
    EXPECT_EQ(host->angularVelocities[0], Vector4::Zero());
    EXPECT_EQ(host->orientations[0].coeffs(), Quaternion::Identity().coeffs());
}

// q <- normalise(q + dt/2 (omega, 0) q) is an exact rotation by
// 2 atan(|omega| dt / 2) about omega per step, so with the host holding omega
// constant the angle after n steps is 2 n atan(|omega| dt / 2). Per step the
// float rounding of a unit quaternion is a few ulp of 1; over 30 steps that
// stays below 1e-5 rad, while the first-order lag against omega n dt is
// about 9e-5 rad here, so the check also tells the scheme from an exact one.
TEST_F(StepFixture, ConstantAngularVelocityTurnsByTheSchemesAnglePerStep)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4::Zero());
    host->invMasses[0] = 0.0f;
    host->invRotationalMasses[0] = 1.0f;
    const double omega = 2.0;
    const double dt = 1.0 / 60.0;
    const int steps = 30;
    for (int k = 0; k < steps; ++k)
    {
        host->angularVelocities[0] = Vector4(0, 0, static_cast<float>(omega), 0);
        RunFrame(solver, static_cast<float>(dt));
    }
    const Quaternion& q = host->orientations[0];
    EXPECT_NEAR(q.x(), 0.0f, 1e-6f);
    EXPECT_NEAR(q.y(), 0.0f, 1e-6f);
    EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
    const double scheme = 2.0 * steps * std::atan(omega * dt / 2);
    EXPECT_NEAR(AngleAboutZ(q), scheme, 1e-5);
    EXPECT_GT(std::abs(omega * steps * dt - scheme), 5e-5);
    // The step reports the angular velocity that the turn implies.
    EXPECT_NEAR(host->angularVelocities[0].z(), omega / std::sqrt(1 + (omega * dt / 2) * (omega * dt / 2)),
                1e-4);
}

// ---------------------------------------------------------------------------
// Damping and sleeping

struct DampingCase
{
    const char* name;
    float damping;
    double factor; // expected (1 - clamp(damping, 0, 1))^dt with dt = 0.25
};

class Damping : public StepFixture, public ::testing::WithParamInterface<DampingCase>
{
};

TEST_P(Damping, ScalesBothVelocitiesByOneMinusDampingToTheDt)
{
    const DampingCase& c = GetParam();
    Make(1);
    SetParameters(c.damping, -1.0f, Vector4(0, -4, 0, 0));
    host->invRotationalMasses[0] = 1.0f;
    host->angularVelocities[0] = Vector4(0, 0, 1, 0);
    const double dt = 0.25;
    RunFrame(solver, static_cast<float>(dt));
    // Undamped: v = g dt exactly; omega as derived from the turn.
    const double omega = 1.0 / std::sqrt(1.0 + (dt / 2) * (dt / 2));
    EXPECT_NEAR(host->velocities[0].y(), -1.0 * c.factor, 1e-6);
    EXPECT_NEAR(host->angularVelocities[0].z(), omega * c.factor, 2e-6);
    if (c.factor == 0.0)
    {
        EXPECT_EQ(host->velocities[0], Vector4::Zero());
        EXPECT_EQ(host->angularVelocities[0].head<3>(), Eigen::Vector3f::Zero());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Damping,
                         ::testing::Values(DampingCase{"None", 0.0f, 1.0}, DampingCase{"Full", 1.0f, 0.0},
                                           DampingCase{"Half", 0.5f, 0.8408964152537145}, // 0.5^0.25
                                           DampingCase{"AboveOneClamped", 3.0f, 0.0},
                                           DampingCase{"NegativeClamped", -2.0f, 1.0}),
                         [](const ::testing::TestParamInfo<DampingCase>& info)
                         { return std::string(info.param.name); });

// With dt = 0.25 and v = (0.5, 0, 0) every quantity is exact in binary: the
// re-derived velocity is 0.5 again and e = 0.5 |v|^2 = 0.125.
TEST_F(StepFixture, ParticleAtOrBelowTheSleepThresholdStaysExactlyWhereItWas)
{
    Make(3);
    SetParameters(0.0f, 0.125f, Vector4::Zero());
    host->positions[0] = Vector4(0.5f, -0.75f, 0.125f, 0.0f);
    host->velocities[0] = Vector4(0.5f, 0, 0, 0); // e == threshold: sleeps
    host->positions[1] = Vector4(1.0f, 1.0f, 1.0f, 0.0f);
    host->velocities[1] = Vector4(0.5f, 0.0625f, 0, 0); // e just above: moves
    host->positions[2] = Vector4(2.0f, 0.0f, 0.0f, 0.0f);
    host->invRotationalMasses[2] = 1.0f;
    host->angularVelocities[2] = Vector4(0, 0, 0.25f, 0); // turning slowly: sleeps and keeps its orientation
    const Vector4 start0 = host->positions[0];
    RunFrame(solver, 0.25f);

    EXPECT_EQ(host->positions[0], start0);
    EXPECT_EQ(host->previousPositions[0], start0);
    EXPECT_EQ(host->velocities[0], Vector4::Zero());
    EXPECT_EQ(host->angularVelocities[0], Vector4::Zero());

    EXPECT_EQ(host->positions[1], Vector4(1.125f, 1.015625f, 1.0f, 0.0f));
    EXPECT_EQ(host->velocities[1], Vector4(0.5f, 0.0625f, 0, 0));

    EXPECT_EQ(host->positions[2], Vector4(2.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_EQ(host->orientations[2].coeffs(), Quaternion::Identity().coeffs());
    EXPECT_EQ(host->angularVelocities[2], Vector4::Zero());
}

TEST_F(StepFixture, ZeroThresholdSleepsOnlyParticlesWithZeroVelocity)
{
    Make(2);
    SetParameters(0.0f, 0.0f, Vector4::Zero());
    host->velocities[0] = Vector4(1e-6f, 0, 0, 0);
    host->positions[1] = Vector4(3, 3, 3, 0);
    RunFrame(solver, 0.5f);
    EXPECT_GT(host->positions[0].x(), 0.0f);
    EXPECT_GT(host->velocities[0].x(), 0.0f);
    EXPECT_EQ(host->positions[1], Vector4(3, 3, 3, 0));
    EXPECT_EQ(host->velocities[1], Vector4::Zero());
}

TEST_F(StepFixture, ThresholdAboveTheKineticMeasurePutsASlowParticleToSleep)
{
    Make(1);
    SetParameters(0.0f, 0.001f, Vector4::Zero());
    host->positions[0] = Vector4(1, 2, 3, 0);
    host->velocities[0] = Vector4(0.04f, 0, 0, 0); // e = 0.0008
    RunFrame(solver, 1.0f / 60.0f);
    EXPECT_EQ(host->positions[0], Vector4(1, 2, 3, 0));
    EXPECT_EQ(host->velocities[0], Vector4::Zero());
}

// ---------------------------------------------------------------------------
// Planar mode

class PlanarMode : public StepFixture, public ::testing::WithParamInterface<bool>
{
};

// The velocity update restores z whether or not a collision detection came
// before the step.
TEST_P(PlanarMode, KeepsZAndZeroesVzAndTurnsOnlyAboutZ)
{
    const bool detectCollisions = GetParam();
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4(0, -9.81f, -5.0f, 0), 1);
    host->positions[0] = Vector4(0, 0, 2, 0);
    host->velocities[0] = Vector4(1, 0, 3, 0);
    host->invRotationalMasses[0] = 1.0f;
    host->angularVelocities[0] = Vector4(1, 2, 3, 0);
    const float dt = 0.05f;
    for (int k = 0; k < 3; ++k)
    {
        if (detectCollisions)
            RunFrame(solver, dt);
        else
            RunStep(solver, dt);
        EXPECT_EQ(host->positions[0].z(), 2.0f);
        EXPECT_EQ(host->velocities[0].z(), 0.0f);
        const Quaternion& q = host->orientations[0];
        EXPECT_EQ(q.x(), 0.0f);
        EXPECT_EQ(q.y(), 0.0f);
        EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(host->angularVelocities[0].x(), 0.0f, 1e-6f);
        EXPECT_NEAR(host->angularVelocities[0].y(), 0.0f, 1e-6f);
        EXPECT_GT(host->angularVelocities[0].z(), 0.0f);
    }
    // x and y move as in 3D.
    EXPECT_NEAR(host->positions[0].x(), 3 * dt * 1.0f, 1e-5f);
    EXPECT_NEAR(host->velocities[0].y(), -9.81f * 3 * dt, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCollisionDetection, PlanarMode, ::testing::Bool());

// Vectors have a fourth lane that is not part of the motion: once a collision
// detection has run in 3D, a velocity's fourth lane does not carry into the
// positions, and the step reports both with a zero fourth lane.
TEST_F(StepFixture, AfterCollisionDetectionTheFourthLaneTakesNoPartInTheMotion)
{
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4(0, -4, 0, 0));
    host->velocities[0] = Vector4(1, 0, 0, 8);
    RunFrame(solver, 0.25f);
    EXPECT_EQ(host->positions[0], Vector4(0.25f, -0.25f, 0, 0));
    EXPECT_EQ(host->velocities[0], Vector4(1, -1, 0, 0));
}

// ---------------------------------------------------------------------------
// Buoyancy of fluid particles

struct BuoyancyCase
{
    const char* name;
    int32_t phase;
    float buoyancy;
    float vy; // after one step with g = (0, -4, 0), dt = 0.25
};

class Buoyancy : public StepFixture, public ::testing::WithParamInterface<BuoyancyCase>
{
};

TEST_P(Buoyancy, ScalesGravityOnFluidParticlesByMinusBuoyancy)
{
    const BuoyancyCase& c = GetParam();
    Make(1);
    SetParameters(0.0f, -1.0f, Vector4(0, -4, 0, 0));
    std::vector<float> buoyancies = {c.buoyancy};
    SetParticleBuoyancy(solver, buoyancies.data());
    // Only the prediction is under test: the density solve (which would need
    // the other fluid arrays) is off.
    SetGroup(solver, QuorConstraintDensity, 1, 3, false);
    host->phases[0] = c.phase;
    RunFrame(solver, 0.25f);
    EXPECT_EQ(host->velocities[0], Vector4(0, c.vy, 0, 0));
    EXPECT_EQ(host->positions[0], Vector4(0, c.vy * 0.25f, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Buoyancy,
    ::testing::Values(BuoyancyCase{"MinusOneFallsLikeSolid", MakePhase(1, QuorPhaseFluid), -1.0f, -1.0f},
                      BuoyancyCase{"ZeroFloats", MakePhase(1, QuorPhaseFluid), 0.0f, 0.0f},
                      BuoyancyCase{"OneRises", MakePhase(1, QuorPhaseFluid), 1.0f, 1.0f},
                      BuoyancyCase{"HalfFallsAtHalfRate", MakePhase(1, QuorPhaseFluid | QuorPhaseSelfCollide),
                                   -0.5f, -0.5f},
                      BuoyancyCase{"NonFluidIgnoresBuoyancy", MakePhase(1, QuorPhaseSelfCollide), 1.0f,
                                   -1.0f}),
    [](const ::testing::TestParamInfo<BuoyancyCase>& info) { return std::string(info.param.name); });

// A host that marks a particle as fluid without binding buoyancies must get a
// particle that falls like any other (buoyancy -1), not a read through a null
// array (a crash in release builds, an abort in checked ones). The density
// solve, which needs the other fluid arrays, is off.
TEST_F(StepFixture, FluidParticleWithoutBuoyancyFallsLikeAnyOther)
{
    Make(2);
    SetParameters(0.0f, -1.0f, Vector4(0, -4, 0, 0));
    ASSERT_EQ(S()->GetDensityGroup().buoyancies, nullptr);
    SetGroup(solver, QuorConstraintDensity, 1, 3, false);
    host->phases[0] = MakePhase(1, QuorPhaseFluid);
    host->phases[1] = MakePhase(1, 0);
    for (int s = 0; s < 3; ++s)
        RunFrame(solver, 0.25f);
    EXPECT_EQ(host->velocities[0], host->velocities[1]);
    EXPECT_EQ(host->positions[0], host->positions[1]);
    EXPECT_LT(host->velocities[0].y(), -2.9f);
}

// ---------------------------------------------------------------------------
// Forces reset, an empty step and collision detection without time

TEST_F(StepFixture, ResetForcesClearsEveryParticleBelowCapacity)
{
    Make(8);
    const int32_t one[] = {2};
    ASSERT_EQ(SetActiveParticles(solver, one, 1), 1);
    for (int i = 0; i < 8; ++i)
    {
        host->forces[i] = Vector4(1, 2, 3, 4);
        host->torques[i] = Vector4(5, 6, 7, 8);
        host->winds[i] = Vector4(9, 10, 11, 12);
    }
    ResetForces(solver);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ(host->forces[i], Vector4::Zero()) << i;
        EXPECT_EQ(host->torques[i], Vector4::Zero()) << i;
        EXPECT_EQ(host->winds[i], Vector4::Zero()) << i;
    }
}

TEST(StepWithoutArrays, ResetForcesSkipsArraysThatWereNeverBound)
{
    QuorSolver* s = CreateSolver(4);
    ResetForces(s);
    std::vector<Vector4, Eigen::aligned_allocator<Vector4>> winds(4, Vector4::Ones());
    SetParticleWinds(s, C(winds.data()));
    ResetForces(s);
    for (const Vector4& w : winds)
        EXPECT_EQ(w, Vector4::Zero());
    DestroySolver(s);
}

TEST_F(StepFixture, WithoutActiveParticlesAStepCompletesAndChangesNothing)
{
    Make(4);
    ASSERT_EQ(SetActiveParticles(solver, nullptr, 0), 0);
    for (int i = 0; i < 4; ++i)
    {
        host->positions[i] = Vector4(i, 1, 2, 3);
        host->velocities[i] = Vector4(1, 1, 1, 1);
        host->forces[i] = Vector4(2, 2, 2, 0);
    }
    HostParticles before = *host;
    Finish(Step(solver, 0.1f));
    EXPECT_EQ(host->positions, before.positions);
    EXPECT_EQ(host->previousPositions, before.previousPositions);
    EXPECT_EQ(host->velocities, before.velocities);
    EXPECT_EQ(host->forces, before.forces);
}

// The box a step returns completes only when every stage has: as soon as the
// host's Complete returns, the last stage's damping is in every velocity, and
// the projection's accumulators are back to zero. 4096 particles keep the
// per-particle stages busy on several workers, and a distance batch in Jacobi
// order (which goes through the accumulators) joins pairs of them, so a box
// that completed early would leave some particles half done.
TEST_F(StepFixture, CompletingTheStepBoxCompletesEveryStage)
{
    const int n = 4096;
    Make(n);
    SetParameters(0.5f, -1.0f, Vector4(0, -4, 0, 0));
    SetGroup(solver, QuorConstraintDistance, 1, 2, true);
    const int pairs = 512;
    std::vector<int32_t> indices;
    for (int k = 0; k < pairs; ++k)
        indices.insert(indices.end(), {2 * k, 2 * k + 1});
    for (int i = 0; i < n; ++i)
        host->positions[i] = Vector4(static_cast<float>(i / 2), i % 2 == 0 ? 0.0f : -0.5f, 0.0f, 0.0f);
    const std::vector<float> rest(pairs, 0.5f);
    const std::vector<float> stiffness(2 * pairs, 0.0f);
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(batch, indices.data(), rest.data(), stiffness.data(), pairs);
    SetActiveConstraints(batch, pairs);
    AddBatch(solver, batch);

    const double dt = 0.25;
    const double k = std::pow(0.5, dt); // (1 - damping)^dt
    for (int frame = 0; frame < 3; ++frame)
    {
        Finish(CollisionDetection(solver, static_cast<float>(dt)));
        QuorHandle* box = Step(solver, static_cast<float>(dt));
        ASSERT_NE(box, nullptr);
        Complete(box);
        // Every particle, paired or free, falls alike (the pairs stay at their
        // rest length), so each velocity is the undamped -g dt of the step,
        // plus what is left of the last step's, damped once more.
        double expected = 0.0;
        for (int f = 0; f <= frame; ++f)
            expected = (expected - 4.0 * dt) * k;
        for (int i = 0; i < n; ++i)
        {
            ASSERT_NEAR(host->velocities[i].y(), expected, 1e-4) << "frame " << frame << " particle " << i;
            ASSERT_EQ(host->positionCounts[i], 0) << "frame " << frame << " particle " << i;
            ASSERT_EQ(host->positionDeltas[i], Vector4::Zero()) << "frame " << frame << " particle " << i;
        }
        for (int p = 0; p < pairs; ++p)
            ASSERT_NEAR((host->positions[2 * p] - host->positions[2 * p + 1]).norm(), 0.5f, 1e-5f) << p;
        DestroyBatch(box);
    }
    DestroyBatch(batch);
}

namespace
{
// Particle 1 sits two units from the fixed particle 0, tied to it by a rigid
// distance constraint of rest length 1 that the host has added but that no
// collision detection has taken in yet. Nothing else moves it.
class PendingBatch : public StepFixture
{
protected:
    void SetUp() override
    {
        Make(2);
        SetParameters(0.0f, -1.0f, Vector4::Zero());
        host->invMasses[0] = 0.0f;
        host->positions[1] = Vector4(2, 0, 0, 0);
        batch = CreateBatch(QuorConstraintDistance);
        SetDistanceConstraints(batch, indices, rest, stiffness, 1);
        SetActiveConstraints(batch, 1);
        AddBatch(solver, batch);
    }
    void TearDown() override
    {
        DestroyBatch(batch);
        StepFixture::TearDown();
    }

    // Where a step leaves particle 1 on the x axis.
    float XAfterAStep()
    {
        RunStep(solver, 0.01f);
        return host->positions[1].x();
    }

    const int32_t indices[2] = {0, 1};
    const float rest[1] = {1.0f};
    const float stiffness[2] = {0.0f, 0.0f};
    QuorHandle* batch = nullptr;
};

class CollisionDetectionWithoutTime : public PendingBatch, public ::testing::WithParamInterface<float>
{
};
} // namespace

// A collision detection with no time to cover returns a box with nothing to
// wait for and takes nothing in: the batch stays out of the next step. The
// next real collision detection takes it in.
TEST_P(CollisionDetectionWithoutTime, ReturnsABoxAndTakesInNothing)
{
    QuorHandle* box = CollisionDetection(solver, GetParam());
    ASSERT_NE(box, nullptr);
    Complete(box); // an empty box: nothing to wait for
    DestroyBatch(box);
    EXPECT_EQ(XAfterAStep(), 2.0f);
    Finish(CollisionDetection(solver, 0.01f));
    EXPECT_NEAR(XAfterAStep(), 1.0f, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(NonPositive, CollisionDetectionWithoutTime,
                         ::testing::Values(0.0f, -0.0f, -0.016f, -std::numeric_limits<float>::infinity()));
INSTANTIATE_TEST_SUITE_P(NotFinite, CollisionDetectionWithoutTime,
                         ::testing::Values(std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity()));

// A step divides by dt when it derives velocities; a dt that is not a positive
// finite number starts nothing and leaves every host array as it was, and the
// next proper step runs as if the bad one had never been asked for.
class StepWithoutTime : public StepFixture, public ::testing::WithParamInterface<float>
{
};

TEST_P(StepWithoutTime, ReturnsABoxHoldingNoTaskAndChangesNothing)
{
    Make(70); // more than one chunk of 64
    SetParameters(0.0f, -1.0f);
    for (int i = 0; i < 70; ++i)
    {
        host->positions[i] = Vector4(0.1f * i, 1.0f, 0.0f, 0.0f);
        host->velocities[i] = Vector4(0.0f, 0.5f, 0.0f, 0.0f);
    }
    const HostParticles before = *host;

    QuorHandle* box = Step(solver, GetParam());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Quor::ObjHandle<Quor::Task>::Get(box), nullptr);
    Complete(box); // an empty box: nothing to wait for
    DestroyBatch(box);
    for (int i = 0; i < 70; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(host->positions[i], before.positions[i]);
        EXPECT_EQ(host->previousPositions[i], before.previousPositions[i]);
        EXPECT_EQ(host->velocities[i], before.velocities[i]);
        EXPECT_EQ(host->angularVelocities[i], before.angularVelocities[i]);
        EXPECT_EQ(host->orientations[i].coeffs(), before.orientations[i].coeffs());
    }

    // One proper step from the untouched state: v1 = v0 + g dt, x1 = x0 + v1 dt
    // (a few roundings of values near 5, hence the tolerance).
    const float dt = 0.5f;
    RunFrame(solver, dt);
    for (int i = 0; i < 70; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_NEAR(host->velocities[i].y(), 0.5f - 9.81f * dt, 1e-5f);
        EXPECT_NEAR(host->positions[i].y(), 1.0f + (0.5f - 9.81f * dt) * dt, 1e-5f);
        EXPECT_EQ(host->positions[i].x(), before.positions[i].x());
    }
}

INSTANTIATE_TEST_SUITE_P(Unusable, StepWithoutTime,
                         ::testing::Values(0.0f, -0.0f, -0.016f, std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity()));

// An index listed twice is integrated once: the step sees each active particle
// once, also when the copies would fall into different chunks of 64.
TEST_F(StepFixture, ParticlesListedTwiceAreIntegratedOnce)
{
    Make(130);
    SetParameters(0.0f, -1.0f);
    std::vector<int32_t> listed = HostParticles::FirstIndices(130);
    listed.insert(listed.end(), {63, 64, 0, 129, 64, 127});
    ASSERT_EQ(SetActiveParticles(solver, listed.data(), static_cast<int32_t>(listed.size())), 130);
    const float dt = 0.5f;
    RunFrame(solver, dt);
    for (int i = 0; i < 130; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(host->velocities[i], Vector4(0.0f, -9.81f * dt, 0.0f, 0.0f));
        EXPECT_EQ(host->positions[i], Vector4(0.0f, -9.81f * dt * dt, 0.0f, 0.0f));
    }
}
