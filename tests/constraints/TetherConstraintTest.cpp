// Tether constraints: the one-sided kernel against closed forms, the packet
// against the one-constraint path, and the batch.
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/DistanceKernels.h"
#include "constraints/DistanceTestSupport.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace Quor;
using namespace Quor::Testing;
using QuorCoreTest::DirectHost;

namespace
{
// The batch tests pass kDt while the kernel calls pass kDtSquared, so the two must describe the
// same step: PacketPathMatchesScalarPathInTheAccumulators judges the batch's tethers again with
// the kernel.
constexpr float kDt = 1.0f / 60.0f;
constexpr float kDtSquared = kDt * kDt;
// See the distance tests: epsilon terms are ~1e-7 relative, positions of order 1.
constexpr float kTol = 1e-5f;
} // namespace

// The four cases compare distance with length * scale: 0.5 under 1, 1 at the limit 2 * 0.5, 0
// where both points coincide and the tether has no direction, and 3.9 under 4. Correction and
// multiplier are compared exactly, without a tolerance.
TEST(TetherKernel, SlackTetherLeavesParticleAndMultiplierAlone)
{
    std::mt19937 rng(1);
    // (distance, length, scale): the maximum distance is length * scale.
    const float cases[][3] = {{0.5f, 1.0f, 1.0f}, {1.0f, 2.0f, 0.5f}, {0.0f, 1.0f, 1.0f}, {3.9f, 2.0f, 2.0f}};
    for (const auto& c : cases)
    {
        const Vector4 anchor = RandomPoint(rng, 3.0f);
        const Vector4 tethered = anchor + RandomDirection(rng) * c[0];
        // Both outputs start away from zero. The kernel must write a zero over the 7s, not merely
        // leave delta untouched, and must keep a multiplier built up earlier, not reset it.
        float lambda = -0.125f;
        Vector4 delta = Vector4::Constant(7.0f);
        DistanceKernels::EvaluateTether(tethered, anchor, c[1], c[2], 1e-4f, kDtSquared, lambda, delta);
        EXPECT_EQ(delta, Vector4::Zero()) << "distance " << c[0];
        EXPECT_EQ(lambda, -0.125f) << "distance " << c[0];
    }
}

// With zero compliance one evaluation removes the whole violation. At distance 1.5 and limit 1,
// delta is -0.5 along dir and lambda is also -0.5, because the tethered particle takes the
// correction with weight one.
TEST(TetherKernel, RigidTetherPullsBackToTheMaximumDistance)
{
    std::mt19937 rng(2);
    for (float distance : {1.01f, 1.5f, 10.0f})
    {
        const Vector4 anchor = RandomPoint(rng, 3.0f);
        const Vector4 dir = RandomDirection(rng);
        const Vector4 tethered = anchor + dir * distance;
        float lambda = 0.0f;
        Vector4 delta;
        // Maximum distance 0.5 * 2 = 1.
        DistanceKernels::EvaluateTether(tethered, anchor, 0.5f, 2.0f, 0.0f, kDtSquared, lambda, delta);
        // The whole violation goes to the tethered particle, along the tether.
        EXPECT_TRUE(NearlyEqual(delta, dir * (1.0f - distance), kTol)) << "distance " << distance;
        // The tolerance grows with the distance because float rounding does too: at distance 10 it
        // is 1e-4.
        EXPECT_NEAR((tethered + delta - anchor).norm(), 1.0f, kTol * distance);
        EXPECT_NEAR(lambda, 1.0f - distance, kTol * distance);
    }
}

// As for distance constraints, one iteration of a lone tether reaches the XPBD
// fixed point: C1 = C0 alphaTilde / (1 + alphaTilde), and the next iteration
// changes nothing.
TEST(TetherKernel, CompliantTetherReachesTheXpbdFixedPoint)
{
    const float compliance = 2e-4f;
    // 2e-4 * 3600 gives 0.72. The initial violation of 0.3 then settles at 0.3 * 0.72 / 1.72,
    // about 0.1256, with lambda at -0.3 / 1.72, about -0.1744.
    const float alphaTilde = compliance / kDtSquared;
    const Vector4 anchor(1.0f, 1.0f, 1.0f, 0.0f);
    Vector4 tethered = anchor + Vector4(0.0f, -1.3f, 0.0f, 0.0f);
    // Lambda has to live outside the loop. From the second iteration on, the term alphaTilde *
    // lambda cancels the remaining violation (0.72 * 0.1744 is about 0.1256); a lambda reset each
    // time would keep pulling the particle closer.
    float lambda = 0.0f;
    for (int iteration = 0; iteration < 3; ++iteration)
    {
        Vector4 delta;
        DistanceKernels::EvaluateTether(tethered, anchor, 1.0f, 1.0f, compliance, kDtSquared, lambda, delta);
        tethered += delta;
        EXPECT_NEAR((tethered - anchor).norm() - 1.0f, 0.3f * alphaTilde / (1.0f + alphaTilde), 1e-5f);
        EXPECT_NEAR(lambda, -0.3f / (1.0f + alphaTilde), 1e-5f);
    }
}

namespace
{
// Input for one packet of four lanes. Lane k uses indices[2k] for the tethered particle and
// indices[2k + 1] for the anchor, and likewise maxLengthScales[2k] for the length and [2k + 1] for
// the scale. The lambdas are both input and output of the packet kernel and are aligned to the
// size of four floats.
struct TetherPacket
{
    AlignedVector<Vector4> positions;
    int32_t indices[8];
    float maxLengthScales[8];
    float compliances[4];
    alignas(16) float lambdas[4];
};

// Four tethers over a few particles (anchors are often shared, as in cloth
// tethered to a few attachment points), about half of them slack.
TetherPacket RandomTetherPacket(std::mt19937& rng, int particles)
{
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, particles - 1);
    TetherPacket p;
    p.positions.resize(static_cast<size_t>(particles));
    for (auto& x : p.positions)
        x = RandomPoint(rng, 2.0f);
    for (int k = 0; k < 4; ++k)
    {
        int a, b;
        RandomPair(rng, pick, a, b);
        p.indices[2 * k] = a;
        p.indices[2 * k + 1] = b;
        const float distance =
            (p.positions[static_cast<size_t>(a)] - p.positions[static_cast<size_t>(b)]).norm();
        // The scale is drawn first and divided out of the length, so length * scale is 0.6 to 1.4
        // times the current distance whatever the scale. For distance 2 and scale 0.5, a factor of
        // 1.4 gives length 5.6 and limit 2.8 (slack), while 0.6 gives length 2.4 and limit 1.2
        // (taut).
        const float scale = 0.5f + u01(rng);
        p.maxLengthScales[2 * k] = distance * (0.6f + 0.8f * u01(rng)) / scale;
        p.maxLengthScales[2 * k + 1] = scale;
        // About half the lanes are rigid and about half start with a zero multiplier, drawn
        // independently, so one packet can mix all combinations. Nonzero multipliers are negative,
        // the sign a taut tether builds up.
        p.compliances[k] = u01(rng) < 0.5f ? 0.0f : 1e-4f * u01(rng);
        p.lambdas[k] = u01(rng) < 0.5f ? 0.0f : -0.05f * u01(rng);
    }
    return p;
}
} // namespace

TEST(TetherKernel, PacketMatchesScalarPathOnRandomPackets)
{
    std::mt19937 rng(99);
    int slack = 0;
    for (int trial = 0; trial < 3000; ++trial)
    {
        // Odd trials use 5 particles, so the packet's 8 indices must repeat some; even trials
        // spread over 8 and repeat less often.
        TetherPacket p = RandomTetherPacket(rng, trial % 2 ? 5 : 8);
        float scalarLambdas[4];
        Vector4 scalarDeltas[4];
        for (int k = 0; k < 4; ++k)
        {
            // The scalar kernel updates its multiplier in place, so it works on a copy and the
            // packet call below still starts from the original values.
            scalarLambdas[k] = p.lambdas[k];
            DistanceKernels::EvaluateTether(p.positions[static_cast<size_t>(p.indices[2 * k])],
                                            p.positions[static_cast<size_t>(p.indices[2 * k + 1])],
                                            p.maxLengthScales[2 * k], p.maxLengthScales[2 * k + 1],
                                            p.compliances[k], kDtSquared, scalarLambdas[k], scalarDeltas[k]);
        }
        // Taken before the packet call, which overwrites p.lambdas, so that slack lanes can be
        // compared with their starting values.
        const float before[4] = {p.lambdas[0], p.lambdas[1], p.lambdas[2], p.lambdas[3]};
        Vector4 packetDeltas[4];
        DistanceKernels::EvaluateTetherPacket(p.positions.data(), p.indices, p.maxLengthScales, p.compliances,
                                              kDtSquared, p.lambdas, packetDeltas);
        for (int k = 0; k < 4; ++k)
        {
            ASSERT_TRUE(NearlyEqual(p.lambdas[k], scalarLambdas[k], kTol))
                << "trial " << trial << " lane " << k;
            ASSERT_TRUE(NearlyEqual(packetDeltas[k], scalarDeltas[k], kTol))
                << "trial " << trial << " lane " << k;
            // The scalar result decides which lanes are slack; an exactly zero delta is its answer
            // for them.
            if (scalarDeltas[k] == Vector4::Zero())
            {
                // Slack lanes: exactly nothing, multiplier bit for bit unchanged.
                ++slack;
                ASSERT_FALSE(DistanceKernels::ExceedsEpsilon(packetDeltas[k]));
                ASSERT_EQ(p.lambdas[k], before[k]) << "trial " << trial << " lane " << k;
            }
        }
    }
    // Guards against the slack branch going untested: of 12000 lanes about half should be slack,
    // so 2000 leaves a wide margin.
    EXPECT_GT(slack, 2000);
}

// ---------------------------------------------------------------------------
// The batch.

namespace
{
// Backing storage for a batch's constraint data, in the same pair layout as TetherPacket.
struct TetherArrays
{
    std::vector<int32_t> indices;
    std::vector<float> maxLengthScales;
    std::vector<float> compliances;

    void Add(int tethered, int anchor, float length, float scale, float compliance)
    {
        indices.push_back(tethered);
        indices.push_back(anchor);
        maxLengthScales.push_back(length);
        maxLengthScales.push_back(scale);
        compliances.push_back(compliance);
    }

    // Hands the batch pointers into these vectors, not copies. This object must therefore outlive
    // the batch's use, and Add must not be called after Fill, since a growing vector may move its
    // storage. The compliances go into the field named stiffnesses. Only the multipliers are
    // stored on the batch's side.
    void Fill(CookedTetherConstraintBatch& batch) const
    {
        const int n = static_cast<int>(compliances.size());
        batch.data->particleIndices = indices.data();
        batch.data->maxLengthScales = maxLengthScales.data();
        batch.data->stiffnesses = compliances.data();
        batch.data->count = n;
        batch.data->ResizeLambdas(n);
        batch.activeCount = n;
    }
};
} // namespace

// Both paths: four tethers make a full packet, one a lone constraint.
TEST(TetherBatch, SlackTetherLeavesBothParticlesAndItsMultiplierAlone)
{
    for (int count : {1, 4})
    {
        DirectHost state(8);
        auto& group = state.Group<TetherConstraintData>(Tether);
        TetherArrays arrays;
        for (int k = 0; k < count; ++k)
        {
            // Each pair lies 0.5 apart, under its limit of 1 * 0.75, and has its own z, so no
            // particle is shared between tethers.
            state.positions[static_cast<size_t>(2 * k)] = Vector4(0.5f, 0.0f, static_cast<float>(k), 0.0f);
            state.positions[static_cast<size_t>(2 * k + 1)] =
                Vector4(0.0f, 0.0f, static_cast<float>(k), 0.0f);
            arrays.Add(2 * k, 2 * k + 1, 1.0f, 0.75f, 0.0f);
        }
        CookedTetherConstraintBatch batch;
        arrays.Fill(batch);
        // Must follow Fill, which sizes the multiplier array. The nonzero value shows up any
        // reset.
        std::fill(batch.data->lambdas.begin(), batch.data->lambdas.end(), -0.5f);
        const AlignedVector<Vector4> before = state.positions;

        // Evaluation only gathers corrections and counts; positions change in ApplyConstraint. The
        // counts are therefore read between the two calls.
        batch.EvaluateConstraint(group, 0, count, kDt);
        // Neither path counts the zero correction.
        EXPECT_EQ(state.positionCounts[0], 0);
        EXPECT_EQ(state.positionCounts[1], 0) << "the anchor never gets a correction";
        batch.ApplyConstraint(group, 0, count, kDt);
        EXPECT_EQ(state.positions, before) << "count " << count;
        for (float lambda : batch.data->lambdas)
            EXPECT_EQ(lambda, -0.5f) << "count " << count;
    }
}

// The masses are set the wrong way round on purpose: a mass-weighted correction would hold the
// tethered particle and move the anchor. Each tethered particle starts 3 below its anchor with a
// limit of 2, so it must rise from y = -3 to -2.
TEST(TetherBatch, TetheredParticleMovesEvenWithInverseMassZeroAndTheAnchorStays)
{
    for (int count : {1, 4})
    {
        DirectHost state(8);
        auto& group = state.Group<TetherConstraintData>(Tether);
        TetherArrays arrays;
        for (int k = 0; k < count; ++k)
        {
            const int tethered = 2 * k;
            const int anchor = 2 * k + 1;
            state.positions[static_cast<size_t>(tethered)] =
                Vector4(0.0f, -3.0f, static_cast<float>(k), 0.0f);
            state.positions[static_cast<size_t>(anchor)] = Vector4(0.0f, 0.0f, static_cast<float>(k), 0.0f);
            state.invMasses[static_cast<size_t>(tethered)] = 0.0f;
            state.invMasses[static_cast<size_t>(anchor)] = 1.0f;
            arrays.Add(tethered, anchor, 2.0f, 1.0f, 0.0f);
        }
        CookedTetherConstraintBatch batch;
        arrays.Fill(batch);
        batch.EvaluateConstraint(group, 0, count, kDt);
        batch.ApplyConstraint(group, 0, count, kDt);
        for (int k = 0; k < count; ++k)
        {
            EXPECT_NEAR(state.positions[static_cast<size_t>(2 * k)].y(), -2.0f, kTol) << "count " << count;
            EXPECT_EQ(state.positions[static_cast<size_t>(2 * k + 1)],
                      Vector4(0.0f, 0.0f, static_cast<float>(k), 0.0f));
        }
    }
}

TEST(TetherBatch, PacketPathMatchesScalarPathInTheAccumulators)
{
    std::mt19937 rng(5150);
    int skipped = 0;
    // Four tethers name 8 indices among 6 particles, so some particles are shared, and one
    // tethered more than once collects several corrections in its accumulator.
    const int particles = 6;
    DirectHost state(particles);
    for (int trial = 0; trial < 300; ++trial)
    {
        TetherPacket p = RandomTetherPacket(rng, particles);
        TetherArrays arrays;
        for (int k = 0; k < 4; ++k)
            arrays.Add(p.indices[2 * k], p.indices[2 * k + 1], p.maxLengthScales[2 * k],
                       p.maxLengthScales[2 * k + 1], p.compliances[k]);
        // Runs the same four tethers through the chosen path. The host is shared by all runs and
        // trials, so each run first clears the accumulators and restores the positions, and it
        // builds a fresh batch with the original multipliers.
        auto run = [&](bool packetPath, std::vector<int>& counts, float(&lambdas)[4])
        {
            PacketPathScope<CookedTetherConstraintBatch> path(packetPath);
            state.ClearAccumulators();
            std::copy(p.positions.begin(), p.positions.end(), state.positions.begin());
            CookedTetherConstraintBatch batch;
            arrays.Fill(batch);
            std::copy(std::begin(p.lambdas), std::end(p.lambdas), batch.data->lambdas.begin());
            batch.EvaluateConstraint(state.Group<TetherConstraintData>(Tether), 0, 4, kDt);
            counts = state.positionCounts;
            // The destination holds four floats, matching the four tethers here; a larger batch
            // would need a larger array.
            std::copy(batch.data->lambdas.begin(), batch.data->lambdas.end(), lambdas);
            // Returned by value, so the first run's deltas survive the clearing done by the
            // second.
            return state.positionDeltas;
        };
        std::vector<int> packetCounts, scalarCounts;
        float packetLambdas[4], scalarLambdas[4];
        const AlignedVector<Vector4> packet = run(true, packetCounts, packetLambdas);
        const AlignedVector<Vector4> scalar = run(false, scalarCounts, scalarLambdas);

        // Counts, per tethered particle, the tethers whose correction is too small to matter. It
        // only feeds the skipped total; the counts themselves are checked by comparing the two
        // paths.
        std::vector<int> zero(particles, 0);
        for (int k = 0; k < 4; ++k)
        {
            float lambda = p.lambdas[k];
            Vector4 delta;
            DistanceKernels::EvaluateTether(p.positions[static_cast<size_t>(p.indices[2 * k])],
                                            p.positions[static_cast<size_t>(p.indices[2 * k + 1])],
                                            p.maxLengthScales[2 * k], p.maxLengthScales[2 * k + 1],
                                            p.compliances[k], kDtSquared, lambda, delta);
            zero[static_cast<size_t>(p.indices[2 * k])] += DistanceKernels::ExceedsEpsilon(delta) ? 0 : 1;
            ASSERT_TRUE(NearlyEqual(packetLambdas[k], scalarLambdas[k], kTol)) << "trial " << trial;
        }
        for (int i = 0; i < particles; ++i)
        {
            ASSERT_TRUE(NearlyEqual(packet[static_cast<size_t>(i)], scalar[static_cast<size_t>(i)], kTol))
                << "trial " << trial << " particle " << i;
            // Counts are integers and must agree exactly: a path that counted a zero correction
            // would differ here even though the summed deltas match.
            ASSERT_EQ(packetCounts[static_cast<size_t>(i)], scalarCounts[static_cast<size_t>(i)])
                << "trial " << trial << " particle " << i;
            skipped += zero[static_cast<size_t>(i)];
        }
    }
    // Of 1200 tethers about half should be slack, so passing 100 shows that skipped corrections
    // really occurred.
    EXPECT_GT(skipped, 100);
}
