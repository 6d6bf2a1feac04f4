// Distance constraints: the XPBD kernel against closed forms, the four-wide
// packet against the one-constraint path, the batch and its forces.
#include "constraints/Corrections.h"
#include "constraints/DistanceKernels.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "constraints/DistanceTestSupport.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

using namespace Quor;
using namespace Quor::Testing;
using QuorCoreTest::DirectHost;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
constexpr float kDtSquared = kDt * kDt;

// One evaluation of a lone constraint followed by applying its corrections
// with SORFactor 1 (each particle has exactly one correction).
struct PairResult
{
    Vector4 a;
    Vector4 b;
    Vector4 deltaA;
    Vector4 deltaB;
    float lambda;
};

PairResult SolvePair(const Vector4& a, const Vector4& b, float wa, float wb, float rest, float compliance,
                     float maxCompression, float lambda = 0.0f)
{
    PairResult r;
    r.lambda = lambda;
    DistanceKernels::EvaluateDistance(a, b, wa, wb, rest, compliance, maxCompression, kDtSquared, r.lambda,
                                      r.deltaA, r.deltaB);
    r.a = a + r.deltaA;
    r.b = b + r.deltaB;
    return r;
}
} // namespace

// The epsilon in the denominator and in the normalisation perturbs results by
// about 1e-7 relative; 1e-5 leaves room for float rounding of positions of
// order 1 and is still far below any violation these tests produce.
constexpr float kTol = 1e-5f;

TEST(DistanceKernel, CompressionAllowanceActsOnlyBeyondTheMaximumCompression)
{
    struct Case
    {
        float distance;
        float expectedDistance;
        bool moves;
    };
    // Rest length 1, maximum compression 0.1, rigid, equal masses.
    const Case cases[] = {
        {0.95f, 0.95f, false},                       // within the allowance: C = 0
        {0.90f, 0.90f, false},                       // exactly at the allowance
        {1.00f, 1.00f, false},                       // at rest
        {0.80f, 0.90f, true},                        // beyond: acts as if the rest length were 0.9
        {0.50f, 0.90f, true},  {1.20f, 1.00f, true}, // stretched: pulled back to the rest length
    };
    std::mt19937 rng(7);
    for (const Case& c : cases)
    {
        const Vector4 dir = RandomDirection(rng);
        const Vector4 a = RandomPoint(rng, 5.0f);
        const Vector4 b = a + dir * c.distance;
        const PairResult r = SolvePair(a, b, 1.0f, 1.0f, 1.0f, 0.0f, 0.1f);
        EXPECT_NEAR((r.a - r.b).norm(), c.expectedDistance, kTol) << "distance " << c.distance;
        if (!c.moves)
        {
            EXPECT_FLOAT_EQ(r.deltaA.norm(), 0.0f) << "distance " << c.distance;
            EXPECT_FLOAT_EQ(r.deltaB.norm(), 0.0f) << "distance " << c.distance;
            EXPECT_FLOAT_EQ(r.lambda, 0.0f) << "distance " << c.distance;
        }
        // Corrections are along the constraint and equal and opposite (equal masses).
        EXPECT_TRUE(NearlyEqual(r.deltaA, -r.deltaB, kTol));
        EXPECT_NEAR(std::fabs(r.deltaA.dot(dir)), r.deltaA.norm(), kTol);
    }
}

TEST(DistanceKernel, RigidConstraintMovesEqualMassesHalfTheViolationEach)
{
    std::mt19937 rng(11);
    for (float w : {1.0f, 0.25f, 4.0f})
    {
        for (float distance : {0.3f, 0.99f, 1.7f, 3.0f})
        {
            const float rest = 1.0f;
            const Vector4 dir = RandomDirection(rng);
            const Vector4 a = RandomPoint(rng, 2.0f);
            const Vector4 b = a - dir * distance; // a - b = distance * dir
            const PairResult r = SolvePair(a, b, w, w, rest, 0.0f, 0.0f);
            const float violation = distance - rest;
            EXPECT_TRUE(NearlyEqual(r.deltaA, dir * (-0.5f * violation), kTol))
                << "w " << w << " d " << distance;
            EXPECT_TRUE(NearlyEqual(r.deltaB, dir * (0.5f * violation), kTol))
                << "w " << w << " d " << distance;
            EXPECT_NEAR((r.a - r.b).norm(), rest, kTol);
            // Stretched constraints end with a negative multiplier (tension).
            EXPECT_NEAR(r.lambda, -violation / (2.0f * w), kTol * std::fabs(violation / w));
        }
    }
}

TEST(DistanceKernel, InverseMassesShareTheCorrection)
{
    struct Case
    {
        float wa;
        float wb;
    };
    const Case cases[] = {{0.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 3.0f}, {0.5f, 2.0f}};
    std::mt19937 rng(3);
    for (const Case& c : cases)
    {
        const Vector4 dir = RandomDirection(rng);
        const Vector4 a = RandomPoint(rng, 2.0f);
        const Vector4 b = a - dir * 1.5f;
        const PairResult r = SolvePair(a, b, c.wa, c.wb, 1.0f, 0.0f, 0.0f);
        const float share = c.wa / (c.wa + c.wb);
        EXPECT_NEAR(r.deltaA.norm(), 0.5f * share, kTol);
        EXPECT_NEAR(r.deltaB.norm(), 0.5f * (1.0f - share), kTol);
        EXPECT_NEAR((r.a - r.b).norm(), 1.0f, kTol);
    }
}

// XPBD with compliance: for a lone linear constraint one iteration lands on
// the fixed point C + alphaTilde * lambda = 0, i.e. C1 = C0 alphaTilde /
// (alphaTilde + wa + wb); later iterations of the same step change nothing.
TEST(DistanceKernel, CompliantConstraintReachesTheXpbdFixedPoint)
{
    std::mt19937 rng(5);
    for (float compliance : {1e-6f, 1e-4f, 1e-3f})
    {
        const float alphaTilde = compliance / kDtSquared;
        const float wa = 1.0f;
        const float wb = 0.5f;
        const Vector4 dir = RandomDirection(rng);
        Vector4 a = Vector4::Zero();
        Vector4 b = -dir * 1.4f;
        const float c0 = 0.4f;
        float lambda = 0.0f;
        for (int iteration = 0; iteration < 4; ++iteration)
        {
            Vector4 da, db;
            DistanceKernels::EvaluateDistance(a, b, wa, wb, 1.0f, compliance, 0.0f, kDtSquared, lambda, da,
                                              db);
            a += da;
            b += db;
            const float c1 = (a - b).norm() - 1.0f;
            EXPECT_NEAR(c1, c0 * alphaTilde / (alphaTilde + wa + wb), 1e-5f) << "compliance " << compliance;
            EXPECT_NEAR(lambda, -c0 / (alphaTilde + wa + wb), 1e-5f) << "compliance " << compliance;
        }
    }
}

TEST(DistanceKernel, CoincidentParticlesDoNotMoveButTheMultiplierChanges)
{
    const Vector4 p(1.0f, 2.0f, 3.0f, 0.0f);
    const PairResult r = SolvePair(p, p, 1.0f, 1.0f, 0.5f, 0.0f, 0.0f);
    EXPECT_EQ(r.deltaA, Vector4::Zero());
    EXPECT_EQ(r.deltaB, Vector4::Zero());
    // C = -0.5: the multiplier grows by 0.5 / (2 + eps).
    EXPECT_NEAR(r.lambda, 0.25f, 1e-6f);
}

TEST(DistanceKernel, TwoFixedParticlesMoveNothingAndStayFinite)
{
    const Vector4 a(0.0f, 0.0f, 0.0f, 0.0f);
    const Vector4 b(2.0f, 0.0f, 0.0f, 0.0f);
    const PairResult r = SolvePair(a, b, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(r.deltaA, Vector4::Zero());
    EXPECT_EQ(r.deltaB, Vector4::Zero());
    ASSERT_TRUE(std::isfinite(r.lambda));
    EXPECT_NEAR(r.lambda, -1.0f / FLT_EPSILON, 1.0f / FLT_EPSILON * 1e-5f);
}

namespace
{
// A random packet of four distance constraints over `particles` particles,
// with the situations that make the paths differ if one is wrong: fixed
// particles, compression inside and beyond the allowance, rigid and compliant
// constraints, multipliers carried over from earlier iterations and particles
// shared between constraints of the packet.
struct DistancePacket
{
    AlignedVector<Vector4> positions;
    std::vector<float> invMasses;
    int32_t indices[8];
    float rest[4];
    float stiffness[8];
    alignas(16) float lambdas[4];
};

DistancePacket RandomDistancePacket(std::mt19937& rng, int particles)
{
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, particles - 1);
    DistancePacket p;
    p.positions.resize(static_cast<size_t>(particles));
    p.invMasses.resize(static_cast<size_t>(particles));
    for (int i = 0; i < particles; ++i)
    {
        p.positions[static_cast<size_t>(i)] = RandomPoint(rng, 2.0f);
        p.invMasses[static_cast<size_t>(i)] = u01(rng) < 0.2f ? 0.0f : 0.1f + 2.0f * u01(rng);
    }
    for (int k = 0; k < 4; ++k)
    {
        int a, b;
        RandomPair(rng, pick, a, b);
        p.indices[2 * k] = a;
        p.indices[2 * k + 1] = b;
        const float distance =
            (p.positions[static_cast<size_t>(a)] - p.positions[static_cast<size_t>(b)]).norm();
        // Rest lengths around the current distance, so that some constraints
        // are stretched, some compressed within the allowance, some beyond it.
        p.rest[k] = distance * (0.7f + 0.6f * u01(rng));
        p.stiffness[2 * k] = u01(rng) < 0.4f ? 0.0f : 1e-5f * u01(rng);
        p.stiffness[2 * k + 1] = u01(rng) < 0.3f ? 0.0f : 0.3f * distance * u01(rng);
        p.lambdas[k] = u01(rng) < 0.5f ? 0.0f : 0.01f * (u01(rng) - 0.5f);
    }
    return p;
}
} // namespace

// The packet performs the scalar operations lane by lane; 1e-5 relative allows
// for a compiler that contracts the scalar path differently, and is orders of
// magnitude below what a wrong lane, shuffle or sign would give.
TEST(DistanceKernel, PacketMatchesScalarPathOnRandomPackets)
{
    std::mt19937 rng(2024);
    int zeroDeltas = 0;
    for (int trial = 0; trial < 3000; ++trial)
    {
        // Few particles: packets often share particles between their constraints.
        DistancePacket p = RandomDistancePacket(rng, trial % 2 ? 5 : 8);
        float scalarLambdas[4];
        Vector4 scalarDeltas[8];
        for (int k = 0; k < 4; ++k)
        {
            const int a = p.indices[2 * k];
            const int b = p.indices[2 * k + 1];
            scalarLambdas[k] = p.lambdas[k];
            DistanceKernels::EvaluateDistance(
                p.positions[static_cast<size_t>(a)], p.positions[static_cast<size_t>(b)],
                p.invMasses[static_cast<size_t>(a)], p.invMasses[static_cast<size_t>(b)], p.rest[k],
                p.stiffness[2 * k], p.stiffness[2 * k + 1], kDtSquared, scalarLambdas[k], scalarDeltas[2 * k],
                scalarDeltas[2 * k + 1]);
        }
        Vector4 packetDeltas[8];
        DistanceKernels::EvaluateDistancePacket(p.positions.data(), p.invMasses.data(), p.indices, p.rest,
                                                p.stiffness, kDtSquared, p.lambdas, packetDeltas);
        for (int k = 0; k < 4; ++k)
            ASSERT_TRUE(NearlyEqual(p.lambdas[k], scalarLambdas[k], kTol))
                << "trial " << trial << " lane " << k;
        for (int k = 0; k < 8; ++k)
        {
            ASSERT_TRUE(NearlyEqual(packetDeltas[k], scalarDeltas[k], kTol))
                << "trial " << trial << " delta " << k << ": " << packetDeltas[k].transpose() << " vs "
                << scalarDeltas[k].transpose();
            ASSERT_EQ(DistanceKernels::ExceedsEpsilon(packetDeltas[k]),
                      DistanceKernels::ExceedsEpsilon(scalarDeltas[k]))
                << "trial " << trial << " delta " << k;
            zeroDeltas += DistanceKernels::ExceedsEpsilon(scalarDeltas[k]) ? 0 : 1;
        }
    }
    // The random packets must exercise the zero-delta case (slack or fixed).
    EXPECT_GT(zeroDeltas, 1000);
}

TEST(DistanceKernel, ExceedsEpsilonLooksAtEveryComponent)
{
    const float e = FLT_EPSILON;
    EXPECT_FALSE(DistanceKernels::ExceedsEpsilon(Vector4::Zero()));
    EXPECT_FALSE(DistanceKernels::ExceedsEpsilon(Vector4(e, -e, e, -e)));
    for (int i = 0; i < 4; ++i)
    {
        Vector4 v = Vector4::Constant(0.5f * e);
        v[i] = -2.0f * e;
        EXPECT_TRUE(DistanceKernels::ExceedsEpsilon(v)) << "component " << i;
    }
}

// ---------------------------------------------------------------------------
// Forces: k = min(n, max(size - offset, 0)) multipliers, divided by dt^2.

TEST(DistanceForces, CopiesAtAnOffsetAndDividesByDtSquared)
{
    DistanceConstraintData data;
    data.count = 12;
    data.ResizeLambdas(12);
    for (int i = 0; i < 12; ++i)
        data.lambdas[static_cast<size_t>(i)] = -0.001f * static_cast<float>(i + 1);
    data.dtSquared = kDtSquared;

    struct Case
    {
        int n;
        int offset;
        int expected;
    };
    const Case cases[] = {{10, 8, 4}, {12, 0, 12}, {3, 2, 3},  {5, 12, 0}, {5, 20, 0},
                          {0, 0, 0},  {-3, 0, 0},  {4, -1, 0}, {20, 0, 12}};
    for (const Case& c : cases)
    {
        float out[24];
        std::fill(std::begin(out), std::end(out), 1234.0f);
        const int written = data.GetConstraintForces(out, c.n, c.offset);
        EXPECT_EQ(written, c.expected) << "n " << c.n << " offset " << c.offset;
        for (int i = 0; i < written; ++i)
            EXPECT_FLOAT_EQ(out[i], data.lambdas[static_cast<size_t>(c.offset + i)] / kDtSquared);
        for (int i = std::max(written, 0); i < 24; ++i)
            EXPECT_EQ(out[i], 1234.0f)
                << "wrote past the reported count, n " << c.n << " offset " << c.offset;
    }
}

TEST(DistanceForces, TinyDtSquaredReportsTheRawMultipliers)
{
    DistanceConstraintData data;
    data.ResizeLambdas(3);
    data.lambdas[0] = 0.5f;
    data.lambdas[1] = -2.0f;
    data.lambdas[2] = 3.0f;
    for (float dtSquared : {0.0f, FLT_EPSILON})
    {
        data.dtSquared = dtSquared;
        float out[3] = {};
        ASSERT_EQ(data.GetConstraintForces(out, 3, 0), 3);
        EXPECT_EQ(out[0], 0.5f);
        EXPECT_EQ(out[1], -2.0f);
        EXPECT_EQ(out[2], 3.0f);
    }
}

// ---------------------------------------------------------------------------
// The batch: evaluation through the solver's accumulators, apply, packets.

namespace
{
// Host-style constraint arrays for a distance batch.
struct DistanceArrays
{
    std::vector<int32_t> indices;
    std::vector<float> rest;
    std::vector<float> stiffness;

    void Add(int a, int b, float restLength, float compliance, float maxCompression)
    {
        indices.push_back(a);
        indices.push_back(b);
        rest.push_back(restLength);
        stiffness.push_back(compliance);
        stiffness.push_back(maxCompression);
    }

    int Count() const { return static_cast<int>(rest.size()); }

    void Fill(RawDistanceConstraintBatch& batch) const
    {
        batch.data->particleIndices = indices.data();
        batch.data->restLengths = rest.data();
        batch.data->stiffnesses = stiffness.data();
        batch.data->count = Count();
        batch.data->ResizeLambdas(Count());
        batch.activeCount = Count();
    }
};
} // namespace

TEST(DistanceBatch, EvaluateAndApplyMoveEqualMassesHalfTheViolationScaledBySor)
{
    for (float sor : {1.0f, 0.5f})
    {
        DirectHost state(2);
        auto& group = state.Group<DistanceConstraintData>(Distance);
        group.parameters.SORFactor = sor;
        state.positions[0] = Vector4(0.0f, 0.0f, 0.0f, 0.0f);
        state.positions[1] = Vector4(0.0f, 1.4f, 0.0f, 0.0f);
        DistanceArrays arrays;
        arrays.Add(0, 1, 1.0f, 0.0f, 0.0f);
        RawDistanceConstraintBatch batch;
        arrays.Fill(batch);

        batch.EvaluateConstraint(group, 0, 1, kDt);
        EXPECT_EQ(state.positionCounts[0], 1);
        EXPECT_EQ(state.positionCounts[1], 1);
        batch.ApplyConstraint(group, 0, 1, kDt);
        EXPECT_NEAR(state.positions[0].y(), 0.2f * sor, kTol) << "SOR " << sor;
        EXPECT_NEAR(state.positions[1].y(), 1.4f - 0.2f * sor, kTol) << "SOR " << sor;
        // Applying clears the accumulators.
        EXPECT_EQ(state.positionCounts[0], 0);
        EXPECT_EQ(state.positionDeltas[1], Vector4::Zero());
        EXPECT_FLOAT_EQ(batch.data->dtSquared, kDtSquared);
    }
}

// The packet path and the one-constraint path must leave the same corrections
// and the same counts in the accumulators: neither counts a zero correction.
// The random packets include many of those (the trial counts them).
TEST(DistanceBatch, PacketPathMatchesScalarPathInTheAccumulators)
{
    std::mt19937 rng(77);
    int skipped = 0;
    const int particles = 6;
    DirectHost state(particles);
    for (int trial = 0; trial < 300; ++trial)
    {
        DistancePacket p = RandomDistancePacket(rng, particles);
        DistanceArrays arrays;
        for (int k = 0; k < 4; ++k)
            arrays.Add(p.indices[2 * k], p.indices[2 * k + 1], p.rest[k], p.stiffness[2 * k],
                       p.stiffness[2 * k + 1]);

        struct Outcome
        {
            AlignedVector<Vector4> deltas;
            std::vector<int> counts;
            float lambdas[4];
        };
        auto run = [&](bool packetPath)
        {
            PacketPathScope<RawDistanceConstraintBatch> path(packetPath);
            state.ClearAccumulators();
            std::copy(p.positions.begin(), p.positions.end(), state.positions.begin());
            std::copy(p.invMasses.begin(), p.invMasses.end(), state.invMasses.begin());
            RawDistanceConstraintBatch batch;
            arrays.Fill(batch);
            std::copy(std::begin(p.lambdas), std::end(p.lambdas), batch.data->lambdas.begin());
            batch.EvaluateConstraint(state.Group<DistanceConstraintData>(Distance), 0, 4, kDt);
            Outcome o{state.positionDeltas, state.positionCounts, {}};
            std::copy(batch.data->lambdas.begin(), batch.data->lambdas.end(), o.lambdas);
            return o;
        };
        const Outcome packet = run(true);
        const Outcome scalar = run(false);

        std::vector<int> zeroCorrections(particles, 0);
        for (int k = 0; k < 4; ++k)
        {
            const int a = p.indices[2 * k];
            const int b = p.indices[2 * k + 1];
            const float lambda = p.lambdas[k];
            float scratchLambda = lambda;
            Vector4 da, db;
            DistanceKernels::EvaluateDistance(
                p.positions[static_cast<size_t>(a)], p.positions[static_cast<size_t>(b)],
                p.invMasses[static_cast<size_t>(a)], p.invMasses[static_cast<size_t>(b)], p.rest[k],
                p.stiffness[2 * k], p.stiffness[2 * k + 1], kDtSquared, scratchLambda, da, db);
            zeroCorrections[static_cast<size_t>(a)] += ExceedsEpsilon(da) ? 0 : 1;
            zeroCorrections[static_cast<size_t>(b)] += ExceedsEpsilon(db) ? 0 : 1;
            ASSERT_TRUE(NearlyEqual(packet.lambdas[k], scalar.lambdas[k], kTol)) << "trial " << trial;
        }
        for (int i = 0; i < particles; ++i)
        {
            ASSERT_TRUE(NearlyEqual(packet.deltas[static_cast<size_t>(i)],
                                    scalar.deltas[static_cast<size_t>(i)], kTol))
                << "trial " << trial << " particle " << i;
            ASSERT_EQ(packet.counts[static_cast<size_t>(i)], scalar.counts[static_cast<size_t>(i)])
                << "trial " << trial << " particle " << i;
            skipped += zeroCorrections[static_cast<size_t>(i)];
        }
    }
    EXPECT_GT(skipped, 100);
}

TEST(DistanceBatch, NeitherFullNorPartialPacketsCountZeroCorrections)
{
    // Six slack constraints (within the compression allowance) over twelve particles.
    DirectHost state(12);
    auto& group = state.Group<DistanceConstraintData>(Distance);
    DistanceArrays arrays;
    for (int k = 0; k < 6; ++k)
    {
        state.positions[static_cast<size_t>(2 * k + 1)] = Vector4(0.95f, 0.0f, 0.0f, 0.0f);
        arrays.Add(2 * k, 2 * k + 1, 1.0f, 0.0f, 0.1f);
    }
    RawDistanceConstraintBatch batch;
    arrays.Fill(batch);

    // A full packet skips the zero corrections ...
    batch.EvaluateConstraint(group, 0, 4, kDt);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(state.positionCounts[static_cast<size_t>(i)], 0) << "particle " << i;
    // ... and so does the partial packet [4, 6) ...
    batch.EvaluateConstraint(group, 4, 2, kDt);
    for (int i = 8; i < 12; ++i)
        EXPECT_EQ(state.positionCounts[static_cast<size_t>(i)], 0) << "particle " << i;
    // ... and an empty packet does nothing at all.
    const std::vector<int> before = state.positionCounts;
    batch.EvaluateConstraint(group, 8, 0, kDt);
    batch.ApplyConstraint(group, 8, 0, kDt);
    EXPECT_EQ(state.positionCounts, before);
}

// In a parallel pass a particle moves by the average of the corrections that
// move it. Particle 1 is pulled from x = 1 to x = 0.5 by batch A; batch B holds
// a constraint on it that sits inside its compression allowance (a zero
// correction) and, in the second case, three more such constraints elsewhere,
// which makes it a full packet. Where it lands must not depend on how many
// constraints B holds.
TEST(DistanceBatch, ParallelPassAveragesOnlyRealCorrectionsWhateverThePacketSize)
{
    for (int others : {0, 3})
    {
        SCOPED_TRACE(others);
        DirectHost state(12);
        auto& group = state.Group<DistanceConstraintData>(Distance);
        group.parameters.evaluationOrder = 1;
        state.positions[0] = Vector4(0, 0, 0, 0);
        state.positions[1] = Vector4(1, 0, 0, 0);
        state.positions[2] = Vector4(1.95f, 0, 0, 0);
        state.invMasses[0] = 0.0f;
        state.invMasses[2] = 0.0f;
        DistanceArrays pull;
        pull.Add(0, 1, 0.5f, 0.0f, 0.0f);
        DistanceArrays slack;
        slack.Add(1, 2, 1.0f, 0.0f, 0.1f);
        for (int k = 0; k < others; ++k)
        {
            state.positions[static_cast<size_t>(4 + 2 * k)] = Vector4(5.0f + k, 0, 0, 0);
            state.positions[static_cast<size_t>(5 + 2 * k)] = Vector4(5.95f + k, 0, 0, 0);
            slack.Add(4 + 2 * k, 5 + 2 * k, 1.0f, 0.0f, 0.1f);
        }
        auto a = std::make_shared<RawDistanceConstraintBatch>();
        auto b = std::make_shared<RawDistanceConstraintBatch>();
        pull.Fill(*a);
        slack.Fill(*b);
        a->activeCount = 1;
        b->activeCount = 1 + others;
        ASSERT_TRUE(b->SetDependency(a));
        group.AddBatch(a);
        group.AddBatch(b);
        group.UpdateState();
        group.Initialize(kDt);
        group.Apply(kDt);
        EXPECT_FLOAT_EQ(state.positions[1].x(), 0.5f);
        EXPECT_EQ(state.positionCounts[1], 0);
    }
}

// Raising the declared count with SetConstraintCount leaves constraints without
// a multiplier; evaluating them must not write past the multipliers (the
// sanitizer builds catch it) and leaves them alone.
TEST(DistanceBatch, ConstraintsWithoutMultipliersAreNotEvaluated)
{
    DirectHost state(16);
    auto& group = state.Group<DistanceConstraintData>(Distance);
    DistanceArrays arrays;
    for (int k = 0; k < 8; ++k)
    {
        state.positions[static_cast<size_t>(2 * k + 1)] = Vector4(2.0f, 0.0f, 0.0f, 0.0f);
        arrays.Add(2 * k, 2 * k + 1, 1.0f, 0.0f, 0.0f);
    }
    RawDistanceConstraintBatch batch;
    arrays.Fill(batch);
    batch.data->ResizeLambdas(5); // constraints 5, 6 and 7 have no multiplier
    batch.EvaluateConstraint(group, 4, 4, kDt);
    EXPECT_EQ(state.positionCounts[8], 1);
    EXPECT_EQ(state.positionCounts[9], 1);
    for (int i = 10; i < 16; ++i)
        EXPECT_EQ(state.positionCounts[static_cast<size_t>(i)], 0) << "particle " << i;
}
