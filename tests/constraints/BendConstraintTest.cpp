// Bend constraint kernels: skip rules, the closed-form projection, momentum,
// compliance, and the four-wide path against the one-at-a-time path.
#include "api/ObjHandle.h"
#include "support/HostParticles.h"
#include "constraints/RawBendConstraintBatch.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Quor;

namespace
{
Vector4 P(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}

float CentroidDistance(const Vector4& a, const Vector4& b, const Vector4& v)
{
    return (v - (a + b + v) / 3.0f).head<3>().norm();
}

// Every correction of a skipped constraint is zero; so is its multiplier step.
void ExpectNothing(const BendCorrection& c)
{
    EXPECT_FALSE(c.applied);
    EXPECT_EQ(c.deltaLambda, 0.0f);
    EXPECT_TRUE(c.deltaA.isZero(0.0f));
    EXPECT_TRUE(c.deltaB.isZero(0.0f));
    EXPECT_TRUE(c.deltaV.isZero(0.0f));
}
} // namespace

TEST(BendingConstraintRest, DistanceOfTheMiddlePointFromTheCentroid)
{
    struct Case
    {
        float points[9];
        float expected;
    };
    const Case cases[] = {
        // Collinear, the middle point given last and equidistant from the others.
        {{-1, 0, 0, 1, 0, 0, 0, 0, 0}, 0.0f},
        {{0, 0, 0, 2, 0, 0, 1, 3, 0}, 2.0f},
        // v = (0, 0, 3) above the midpoint of a and b: centroid (0, 0, 1), distance 2.
        {{1, 0, 0, -1, 0, 0, 0, 0, 3}, 2.0f},
        // A right angle of unit legs with v at the corner: |v - c| = sqrt(2) / 3.
        {{1, 0, 0, 0, 1, 0, 0, 0, 0}, std::sqrt(2.0f) / 3.0f},
    };
    for (const Case& c : cases)
    {
        EXPECT_NEAR(BendingConstraintRest(c.points), c.expected, 1e-6f);
        EXPECT_FLOAT_EQ(BendRest(c.points), BendingConstraintRest(c.points));
    }
}

TEST(BendKernel, SkipsFixedTriplesCentredMiddlesAndBendsWithinTheAllowance)
{
    // rest bend 0.1 + maximum bending 0.05: the middle may sit up to 0.15 from the centroid.
    const float h = 0.1f, m = 0.05f;
    // v at height y above the midpoint of a and b is 2y/3 from the centroid.
    auto middleAt = [](float distance) { return P(0.0f, 1.5f * distance, 0.0f); };
    const Vector4 a = P(-1, 0, 0), b = P(1, 0, 0);

    ExpectNothing(SolveBendConstraint(a, b, middleAt(0.5f), 0, 0, 0, h, m, 0.0f, 0.0f));   // W = 0
    ExpectNothing(SolveBendConstraint(a, b, middleAt(0.0f), 1, 1, 1, h, m, 0.0f, 0.0f));   // L = 0
    ExpectNothing(SolveBendConstraint(a, b, middleAt(0.149f), 1, 1, 1, h, m, 0.0f, 0.0f)); // C < 0
    ExpectNothing(SolveBendConstraint(a, b, middleAt(0.12f), 1, 1, 1, h, m, 0.0f, 5.0f)); // C < 0, any lambda

    const BendCorrection beyond = SolveBendConstraint(a, b, middleAt(0.151f), 1, 1, 1, h, m, 0.0f, 0.0f);
    EXPECT_TRUE(beyond.applied);
    EXPECT_LT(beyond.deltaV.y(), 0.0f); // pulled back towards the line
}

TEST(BendKernel, StiffProjectionOfEqualMassesReachesTheAllowedBendInOneStep)
{
    // With equal masses the centroid stays put and d is scaled by (h + m) / |d|:
    // one stiff projection lands exactly on the allowed bend.
    const Vector4 a = P(-1, 0, 0.2f), b = P(1.2f, 0.1f, 0), v = P(0.1f, 0.9f, -0.3f);
    const float h = 0.2f, m = 0.05f;
    for (float w : {1.0f, 0.25f, 7.0f})
    {
        const BendCorrection c = SolveBendConstraint(a, b, v, w, w, w, h, m, 0.0f, 0.0f);
        ASSERT_TRUE(c.applied);
        const Vector4 a1 = a + c.deltaA, b1 = b + c.deltaB, v1 = v + c.deltaV;
        // Relative 1e-5: float rounding of a handful of operations on unit-sized values.
        EXPECT_NEAR(CentroidDistance(a1, b1, v1), h + m, 1e-5f);
        EXPECT_TRUE(((a1 + b1 + v1) / 3.0f).isApprox((a + b + v) / 3.0f, 1e-5f));
        EXPECT_EQ(c.deltaA.w(), 0.0f);
        EXPECT_EQ(c.deltaV.w(), 0.0f);
    }
}

TEST(BendKernel, CorrectionsConserveMomentumAndLeaveFixedParticlesAlone)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-1.0f, 1.0f), mass(0.1f, 4.0f);
    for (int trial = 0; trial < 100; ++trial)
    {
        const Vector4 a = P(pos(rng), pos(rng), pos(rng)), b = P(pos(rng), pos(rng), pos(rng));
        const Vector4 v = P(pos(rng), pos(rng), pos(rng));
        const float ma = mass(rng), mb = mass(rng), mv = mass(rng);
        const BendCorrection c = SolveBendConstraint(a, b, v, 1 / ma, 1 / mb, 1 / mv, 0.0f, 0.0f, 0.0f, 0.0f);
        if (!c.applied)
            continue;
        // The mass-weighted sum of corrections vanishes: -2 + -2 + 4 = 0 in units of deltaLambda d.
        const Vector4 momentum = ma * c.deltaA + mb * c.deltaB + mv * c.deltaV;
        EXPECT_LT(momentum.norm(), 1e-5f * (1.0f + mv * c.deltaV.norm()));

        // A fixed neighbour gets an exactly zero correction; the others still move.
        const BendCorrection pinned =
            SolveBendConstraint(a, b, v, 0.0f, 1 / mb, 1 / mv, 0.0f, 0.0f, 0.0f, 0.0f);
        ASSERT_TRUE(pinned.applied);
        EXPECT_TRUE(pinned.deltaA.isZero(0.0f));
        EXPECT_FALSE(pinned.deltaV.isZero(0.0f));
    }
}

TEST(BendKernel, LowerComplianceStraightensMoreOverTheIterationsOfAStep)
{
    const float dt = 1.0f / 60.0f;
    const float h = 0.1f, m = 0.02f;
    float previous = INFINITY;
    // Falling compliance: each one must leave less bend after the same iterations.
    for (float compliance : {1e-2f, 1e-3f, 1e-4f, 1e-5f, 0.0f})
    {
        Vector4 a = P(-1, 0, 0), b = P(1, 0, 0), v = P(0, 0.6f, 0);
        float lambda = 0.0f;
        for (int it = 0; it < 4; ++it)
        {
            const BendCorrection c =
                SolveBendConstraint(a, b, v, 1, 1, 1, h, m, compliance / (dt * dt), lambda);
            if (!c.applied)
                break; // reached the allowance
            lambda += c.deltaLambda;
            a += c.deltaA;
            b += c.deltaB;
            v += c.deltaV;
        }
        const float bend = CentroidDistance(a, b, v);
        EXPECT_LT(bend, previous) << "compliance " << compliance;
        EXPECT_LT(bend, 0.4f); // started at 0.4
        previous = bend;
    }
    EXPECT_NEAR(previous, h + m, 1e-5f); // the stiff one is at the allowed bend
}

TEST(BendKernel, PacketMatchesTheScalarPathOnRandomPackets)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(-1.0f, 1.0f), unit(0.0f, 1.0f);
    int applied = 0, skipped = 0;
    for (int trial = 0; trial < 500; ++trial)
    {
        BendPacket in;
        alignas(16) float lambdas[4];
        float lambdas0[4];
        for (int j = 0; j < 4; ++j)
        {
            in.pa[j] = P(pos(rng), pos(rng), pos(rng));
            in.pb[j] = P(pos(rng), pos(rng), pos(rng));
            in.pv[j] = P(pos(rng), pos(rng), pos(rng));
            // Some fixed particles, and now and then a fully fixed triple.
            in.wa[j] = unit(rng) < 0.2f ? 0.0f : unit(rng) * 2;
            in.wb[j] = unit(rng) < 0.2f ? 0.0f : unit(rng) * 2;
            in.wv[j] = unit(rng) < 0.2f ? 0.0f : unit(rng) * 2;
            // Rest bends large enough that some lanes are within the allowance.
            in.restBend[j] = unit(rng) * 0.5f;
            in.maxBending[j] = unit(rng) * 0.2f;
            in.alphaTilde[j] = unit(rng) < 0.3f ? 0.0f : unit(rng) * 10;
            lambdas[j] = lambdas0[j] = pos(rng);
        }
        // Force the degenerate lanes in now and then: middle on the centroid, all fixed.
        if (trial % 7 == 0)
            in.pv[1] = (in.pa[1] + in.pb[1]) / 2.0f;
        if (trial % 11 == 0)
            in.wa[2] = in.wb[2] = in.wv[2] = 0.0f;

        BendPacketCorrection out;
        SolveBendPacket(in, lambdas, out);
        for (int j = 0; j < 4; ++j)
        {
            const BendCorrection c =
                SolveBendConstraint(in.pa[j], in.pb[j], in.pv[j], in.wa[j], in.wb[j], in.wv[j],
                                    in.restBend[j], in.maxBending[j], in.alphaTilde[j], lambdas0[j]);
            (c.applied ? applied : skipped) += 1;
            // The two paths run the same operations in the same order; allow a
            // few ulps in case the compiler schedules the scalar ones differently.
            auto tol = [](float x) { return 1e-6f * (1.0f + std::abs(x)); };
            EXPECT_NEAR(lambdas[j], lambdas0[j] + c.deltaLambda, tol(lambdas[j])) << "trial " << trial;
            for (int k = 0; k < 4; ++k)
            {
                EXPECT_NEAR(out.deltaA[j][k], c.deltaA[k], tol(c.deltaA[k])) << "trial " << trial;
                EXPECT_NEAR(out.deltaB[j][k], c.deltaB[k], tol(c.deltaB[k])) << "trial " << trial;
                EXPECT_NEAR(out.deltaV[j][k], c.deltaV[k], tol(c.deltaV[k])) << "trial " << trial;
            }
        }
    }
    // Both kinds of lane were compared, not just one.
    EXPECT_GT(applied, 500);
    EXPECT_GT(skipped, 200);
}

// ---------------------------------------------------------------------------
// Through a solver and the C interface.

namespace
{
// Disjoint triples (3i, 3i + 1, 3i + 2), the middle one given last, each bent
// by `bend` (the middle's distance from the centroid) in its own plane.
struct Triples
{
    explicit Triples(int n, float bend) : host(3 * n), indices(3 * n), restBends(n), stiffnesses(2 * n)
    {
        for (int i = 0; i < n; ++i)
        {
            const float x = 3.0f * static_cast<float>(i);
            host.positions[3 * i] = P(x - 1, 0, 0);
            host.positions[3 * i + 1] = P(x + 1, 0, 0);
            // Bent in a plane turned by phi about the line through a and b.
            const float phi = 0.3f * static_cast<float>(i % 3);
            host.positions[3 * i + 2] = P(x, 1.5f * bend * std::cos(phi), 1.5f * bend * std::sin(phi));
            for (int k = 0; k < 3; ++k)
                indices[3 * i + k] = 3 * i + k;
        }
        batch = CreateBatch(QuorConstraintBend);
    }
    ~Triples() { DestroyBatch(batch); }

    void Set(float restBend, float maxBending, float compliance)
    {
        const int n = static_cast<int>(restBends.size());
        for (int i = 0; i < n; ++i)
        {
            restBends[i] = restBend;
            stiffnesses[2 * i] = maxBending;
            stiffnesses[2 * i + 1] = compliance;
        }
        SetBendingConstraints(batch, indices.data(), restBends.data(), stiffnesses.data(), n);
        SetActiveConstraints(batch, n);
    }
    RawBendConstraintBatch& Batch()
    {
        return *static_cast<RawBendConstraintBatch*>(ObjHandle<ConstraintBatchBase>::Get(batch));
    }
    float Bend(int i) const
    {
        return CentroidDistance(host.positions[3 * i], host.positions[3 * i + 1], host.positions[3 * i + 2]);
    }

    QuorCoreTest::HostSolver host;
    std::vector<int32_t> indices;
    std::vector<float> restBends, stiffnesses;
    QuorHandle* batch;
};
} // namespace

TEST(BendBatch, LeavesTriplesWithinTheAllowedBendAlone)
{
    // Straight (L = 0) and bent by less than rest bend 0.1 + maximum bending 0.05.
    for (float bend : {0.0f, 0.05f, 0.099f, 0.149f})
    {
        Triples t(6, bend);
        t.Set(0.1f, 0.05f, 0.0f);
        AddBatch(t.host.solver, t.batch);
        const auto before = t.host.positions;
        for (int step = 0; step < 5; ++step)
            t.host.Step(1.0f / 60.0f);
        for (int i = 0; i < t.host.count; ++i)
            EXPECT_TRUE(t.host.positions[i].isApprox(before[i], 1e-6f))
                << "bend " << bend << " particle " << i;
    }
}

TEST(BendBatch, StraightensMoreAsComplianceFalls)
{
    float previous = INFINITY;
    for (float compliance : {1e-3f, 1e-4f, 1e-5f, 0.0f})
    {
        Triples t(9, 0.5f);
        t.Set(0.0f, 0.0f, compliance);
        AddBatch(t.host.solver, t.batch);
        t.host.Step(1.0f / 60.0f);
        // Every triple of the batch (full packets and the remainder) is equally bent.
        for (int i = 1; i < 9; ++i)
            EXPECT_NEAR(t.Bend(i), t.Bend(0), 1e-5f);
        EXPECT_LT(t.Bend(0), previous) << "compliance " << compliance;
        EXPECT_LT(t.Bend(0), 0.5f);
        previous = t.Bend(0);
    }
    EXPECT_LT(previous, 1e-5f); // stiff and equal masses: straight after one step
}

TEST(BendBatch, FixedParticlesAreNotMoved)
{
    Triples t(8, 0.5f);
    t.Set(0.0f, 0.0f, 0.0f);
    // Triple 0: both neighbours fixed; triple 1: everything fixed; triple 5: the middle fixed.
    for (int p : {0, 1, 3, 4, 5, 17})
        t.host.invMasses[p] = 0.0f;
    AddBatch(t.host.solver, t.batch);
    const auto before = t.host.positions;
    t.host.Step(1.0f / 60.0f);
    for (int p : {0, 1, 3, 4, 5, 17})
        EXPECT_EQ(t.host.positions[p], before[p]) << "particle " << p;
    EXPECT_NE(t.host.positions[2], before[2]);   // the free middle of triple 0 moved
    EXPECT_NE(t.host.positions[15], before[15]); // the free neighbours of triple 5 moved
    EXPECT_TRUE(t.host.AllFinite());
}

TEST(BendBatch, PacketAndScalarPathsAgreeOnAStep)
{
    // Ten random triples: two full packets and a remainder of two.
    auto run = [](bool packets)
    {
        Triples t(10, 0.0f);
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> pos(-1.0f, 1.0f), unit(0.0f, 1.0f);
        for (int i = 0; i < t.host.count; ++i)
        {
            t.host.positions[i] = P(pos(rng), pos(rng), pos(rng));
            t.host.invMasses[i] = unit(rng) < 0.2f ? 0.0f : unit(rng);
        }
        t.Set(0.05f, 0.05f, 1e-5f);
        t.Batch().usePacketPath = packets;
        AddBatch(t.host.solver, t.batch);
        for (int step = 0; step < 3; ++step)
            t.host.Step(1.0f / 60.0f);
        return t.host.positions;
    };
    const auto packet = run(true), scalar = run(false);
    for (size_t i = 0; i < packet.size(); ++i)
        EXPECT_TRUE(packet[i].isApprox(scalar[i], 1e-5f)) << "particle " << i;
}

TEST(BendBatch, NeitherPathAccumulatesNegligibleDeltas)
{
    // Constraint 0 has a fixed neighbour a (zero delta); constraint 1 is within
    // its allowance (skipped entirely). Both paths leave the fixed particle's
    // count alone, so its zero correction dilutes nothing.
    for (bool packets : {true, false})
    {
        Triples t(4, 0.5f);
        t.Set(0.0f, 0.0f, 0.0f);
        t.restBends[1] = 1.0f;
        t.host.invMasses[0] = 0.0f;
        t.Batch().usePacketPath = packets;
        auto& group = t.host.Group<BendConstraintData>(QuorConstraintBend);
        t.Batch().EvaluateConstraint(group, 0, 4, 1.0f / 60.0f);
        EXPECT_EQ(t.host.positionCounts[0], 0);
        EXPECT_EQ(t.host.positionCounts[1], 1);
        EXPECT_EQ(t.host.positionCounts[2], 1);
        for (int p = 3; p < 6; ++p)
            EXPECT_EQ(t.host.positionCounts[p], 0) << "skipped constraint accumulated on " << p;
        t.Batch().ApplyConstraint(group, 0, 4, 1.0f / 60.0f);
        for (int p = 0; p < t.host.count; ++p)
            EXPECT_EQ(t.host.positionCounts[p], 0);
    }
}

TEST(BendBatch, SetBendingConstraintsIgnoresNullEmptyAndOtherBatches)
{
    const int32_t indices[3] = {0, 1, 2};
    const float rest[1] = {0.1f}, stiffness[2] = {0.0f, 0.0f};
    SetBendingConstraints(nullptr, indices, rest, stiffness, 1);
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    SetBendingConstraints(distance, indices, rest, stiffness, 1);
    EXPECT_EQ(GetBatchConstraintCount(distance), 0);
    DestroyBatch(distance);
    QuorHandle* empty = ObjHandle<ConstraintBatchBase>::Create(nullptr);
    SetBendingConstraints(empty, indices, rest, stiffness, 1);
    DestroyBatch(empty);

    QuorHandle* bend = CreateBatch(QuorConstraintBend);
    SetBendingConstraints(bend, indices, rest, stiffness, 1);
    EXPECT_EQ(GetBatchConstraintCount(bend), 1);
    // A bend batch reports no forces.
    float out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(GetBatchConstraintForces(bend, out, 1, 0), 0);
    EXPECT_EQ(out[0], -1.0f);
    DestroyBatch(bend);
}

TEST(BendBatch, CountRaisedPastTheSetFunctionEvaluatesEveryDeclaredConstraint)
{
    // Host arrays for eight triples, the set function told five, the count then
    // raised to eight: all eight are projected, in both paths (the second
    // packet is a full one only if the three added constraints are in it).
    for (bool packets : {true, false})
    {
        Triples t(8, 0.5f);
        t.Set(0.0f, 0.0f, 0.0f);
        SetBendingConstraints(t.batch, t.indices.data(), t.restBends.data(), t.stiffnesses.data(), 5);
        SetConstraintCount(t.batch, 8);
        SetActiveConstraints(t.batch, 8);
        t.Batch().usePacketPath = packets;
        AddBatch(t.host.solver, t.batch);
        t.host.Step(1.0f / 60.0f);
        for (int i = 0; i < 8; ++i)
            EXPECT_LT(t.Bend(i), 1e-5f) << "triple " << i;
    }
}
