// Distance-like constraints through the whole step, driven the way a host
// drives the library: the exported functions only (forces also peek at the
// batch's multipliers to check the conversion). Ropes, chains and a cloth
// also run on one worker and on several, which must agree bit for bit.
#include "api/ObjHandle.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "math/MathTypes.h"
#include "quor/quor.h"
#include "support/HostParticles.h"
#include "support/RopeScene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace Quor;
using QuorCoreTest::HostParticles;
using QuorCoreTest::HostSolver;
using QuorCoreTest::ParticleSetup;

namespace
{
constexpr float kDt = 1.0f / 60.0f;

// Largest relative deviation |L - u| / u over the segments of a rope of consecutive particles.
float MaxSegmentDeviation(const HostParticles& h, float u)
{
    float worst = 0.0f;
    for (int j = 0; j + 1 < h.count; ++j)
    {
        const float length =
            (h.positions[static_cast<size_t>(j)] - h.positions[static_cast<size_t>(j + 1)]).norm();
        worst = std::max(worst, std::fabs(length - u) / u);
    }
    return worst;
}

float TotalLength(const HostParticles& h)
{
    float total = 0.0f;
    for (int j = 0; j + 1 < h.count; ++j)
        total += (h.positions[static_cast<size_t>(j)] - h.positions[static_cast<size_t>(j + 1)]).norm();
    return total;
}
} // namespace

// A rope of 50 particles hanging from a fixed end under gravity, at rest and
// released at 60 degrees from the vertical to swing through. Solved as one
// chain, every segment and the whole rope stay within 1 % of their length
// throughout (the exact chain solve typically leaves a few 1e-5).
TEST(Rope, ChainRopeStaysWithinOnePercentOfItsLength)
{
    for (float degrees : {0.0f, 60.0f})
    {
        const int n = 50;
        const float u = 0.1f;
        const float angle = degrees * 3.14159265f / 180.0f;
        HostSolver h(n, ParticleSetup::Rope());
        for (int k = 0; k < n; ++k)
        {
            const float r = u * static_cast<float>(k);
            h.positions[static_cast<size_t>(k)] =
                Vector4(r * std::sin(angle), -r * std::cos(angle), 0.0f, 0.0f);
        }
        h.invMasses[0] = 0.0f;
        std::vector<int32_t> indices(n);
        for (int k = 0; k < n; ++k)
            indices[static_cast<size_t>(k)] = k;
        const float lengths[2] = {u, u};
        const int32_t first = 0;
        const int32_t count = n;

        QuorSolver* s = h.solver;
        h.SetGravity(-9.81f);
        h.SetDamping(0.0f);
        QuorHandle* chain = CreateBatch(QuorConstraintChain);
        SetChainConstraints(chain, indices.data(), lengths, &first, &count, 1);
        SetActiveConstraints(chain, 1);
        AddBatch(s, chain);

        const float restLength = u * static_cast<float>(n - 1);
        float worstSegment = 0.0f;
        float worstTotal = 0.0f;
        float leftmost = 0.0f;
        for (int step = 0; step < 120; ++step)
        {
            h.Step(kDt);
            worstSegment = std::max(worstSegment, MaxSegmentDeviation(h, u));
            worstTotal = std::max(worstTotal, std::fabs(TotalLength(h) - restLength) / restLength);
            leftmost = std::min(leftmost, h.positions[static_cast<size_t>(n - 1)].x());
        }
        EXPECT_LT(worstSegment, 0.01f) << degrees << " degrees";
        EXPECT_LT(worstTotal, 0.01f) << degrees << " degrees";
        EXPECT_EQ(h.positions[0], Vector4::Zero());
        if (degrees > 0.0f)
        {
            EXPECT_LT(leftmost, -1.0f) << "the rope did not swing through the vertical";
        }
        else
        {
            EXPECT_NEAR(h.positions[static_cast<size_t>(n - 1)].y(), -restLength, 0.01f * restLength);
        }

        DestroyBatch(chain);
    }
}

namespace
{
// Settled stretch of a rope of 50 particles hanging from its top, held by
// rigid distance constraints in two batches (even and odd segments, the odd
// batch after the even one since they share particles), with `iterations`
// projection passes of the distance group per step.
float SettledDistanceRopeStretch(int iterations)
{
    const int n = 50;
    const float u = 0.1f;
    HostSolver h(n, ParticleSetup::Rope());
    for (int k = 0; k < n; ++k)
        h.positions[static_cast<size_t>(k)] = Vector4(0.0f, -u * static_cast<float>(k), 0.0f, 0.0f);
    h.invMasses[0] = 0.0f;

    std::vector<int32_t> even, odd;
    for (int j = 0; j + 1 < n; ++j)
    {
        std::vector<int32_t>& side = j % 2 == 0 ? even : odd;
        side.push_back(j);
        side.push_back(j + 1);
    }
    const int evenCount = static_cast<int>(even.size() / 2);
    const int oddCount = static_cast<int>(odd.size() / 2);
    const std::vector<float> rest(static_cast<size_t>(evenCount), u);
    const std::vector<float> stiffness(2 * static_cast<size_t>(evenCount), 0.0f);

    QuorSolver* s = h.solver;
    h.SetGravity(-9.81f);
    h.SetDamping(0.9f);
    h.SetGroup(QuorConstraintDistance, 0, iterations);
    QuorHandle* evenBatch = CreateBatch(QuorConstraintDistance);
    QuorHandle* oddBatch = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(evenBatch, even.data(), rest.data(), stiffness.data(), evenCount);
    SetDistanceConstraints(oddBatch, odd.data(), rest.data(), stiffness.data(), oddCount);
    SetActiveConstraints(evenBatch, evenCount);
    SetActiveConstraints(oddBatch, oddCount);
    SetDependency(oddBatch, evenBatch);
    AddBatch(s, evenBatch);
    AddBatch(s, oddBatch);

    float stretch = 0.0f;
    for (int step = 0; step < 300; ++step)
    {
        h.Step(kDt);
        if (step >= 240)
            stretch = std::max(stretch, (TotalLength(h) - u * static_cast<float>(n - 1)) /
                                            (u * static_cast<float>(n - 1)));
    }
    DestroyBatch(oddBatch);
    DestroyBatch(evenBatch);
    return stretch;
}
} // namespace

// Gauss-Seidel needs passes to carry the weight of the rope up to its fixed
// end: the settled stretch must fall markedly as the iterations rise.
TEST(Rope, DistanceRopeStretchFallsAsIterationsRise)
{
    const float one = SettledDistanceRopeStretch(1);
    const float four = SettledDistanceRopeStretch(4);
    const float sixteen = SettledDistanceRopeStretch(16);
    RecordProperty("stretch1", std::to_string(one));
    RecordProperty("stretch4", std::to_string(four));
    RecordProperty("stretch16", std::to_string(sixteen));
    EXPECT_GT(one, 0.0f);
    // Measured: about 0.67, 0.17 and 0.04, roughly inversely proportional to
    // the iterations; a factor 2.5 per fourfold iterations leaves margin.
    EXPECT_GT(one, 2.5f * four) << "1: " << one << " 4: " << four;
    EXPECT_GT(four, 2.5f * sixteen) << "4: " << four << " 16: " << sixteen;
}

// After a step the forces are the multipliers over dt^2: a stretched rigid
// constraint ends with a negative multiplier (tension). Twelve constraints,
// read back whole and at an offset.
TEST(DistanceForcesAfterAStep, AreMultipliersOverDtSquaredAndNegativeUnderTension)
{
    const int pairs = 12;
    HostSolver h(2 * pairs, ParticleSetup::Rope());
    std::vector<int32_t> indices;
    for (int k = 0; k < pairs; ++k)
    {
        h.positions[static_cast<size_t>(2 * k)] = Vector4(static_cast<float>(k), 0.0f, 0.0f, 0.0f);
        h.positions[static_cast<size_t>(2 * k + 1)] = Vector4(static_cast<float>(k), -1.5f, 0.0f, 0.0f);
        h.invMasses[static_cast<size_t>(2 * k)] = 0.0f;
        indices.push_back(2 * k);
        indices.push_back(2 * k + 1);
    }
    const std::vector<float> rest(pairs, 1.0f);
    const std::vector<float> stiffness(2 * pairs, 0.0f);

    QuorSolver* s = h.solver;
    h.SetGravity(0.0f);
    h.SetDamping(0.0f);
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(batch, indices.data(), rest.data(), stiffness.data(), pairs);
    SetActiveConstraints(batch, pairs);
    AddBatch(s, batch);
    h.Step(kDt);

    const auto* typed = dynamic_cast<RawDistanceConstraintBatch*>(ObjHandle<ConstraintBatchBase>::Get(batch));
    ASSERT_NE(typed, nullptr);
    float all[pairs];
    ASSERT_EQ(GetBatchConstraintForces(batch, all, pairs, 0), pairs);
    for (int k = 0; k < pairs; ++k)
    {
        EXPECT_FLOAT_EQ(all[k], typed->data->lambdas[static_cast<size_t>(k)] / (kDt * kDt));
        // The whole violation of 0.5 was removed by the first pass, from the free particle alone.
        EXPECT_NEAR(all[k], -0.5f / (kDt * kDt), 1e-3f * 0.5f / (kDt * kDt)) << "constraint " << k;
    }
    float tail[10];
    std::fill(std::begin(tail), std::end(tail), 1.0f);
    ASSERT_EQ(GetBatchConstraintForces(batch, tail, 10, 8), 4);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(tail[k], all[8 + k]);
    for (int k = 4; k < 10; ++k)
        EXPECT_EQ(tail[k], 1.0f);

    DestroyBatch(batch);
}

// ---------------------------------------------------------------------------
// The same scene on one thread and on several

namespace
{
constexpr int kManyWorkers = 4;

// A rope of 401 particles released at 60 degrees: 200 constraints a batch
// spread over several chunks of packets.
AlignedVector<Vector4> RunDistanceRope(int evaluationOrder)
{
    const int n = 401;
    const float angle = 60.0f * 3.14159265f / 180.0f;
    AlignedVector<Vector4> positions = QuorCoreTest::RunSwingingRope(n, 60.0f, evaluationOrder, 30, kDt);
    // The rope swung towards the vertical: its free end is lower than it started.
    EXPECT_LT(positions.back().y(), -0.02f * (n - 1) * std::cos(angle) - 0.1f);
    return positions;
}

// 96 ropes of 12 particles, each solved as one chain, all in one batch (the
// ropes share no particle), fixed at the top and released at angles from 10
// to 80 degrees.
AlignedVector<Vector4> RunChainRopes()
{
    const int ropes = 96, per = 12;
    const float u = 0.05f;
    HostSolver h(ropes * per, ParticleSetup::Rope());
    std::vector<int32_t> indices, first, count;
    std::vector<float> lengths;
    for (int r = 0; r < ropes; ++r)
    {
        const float angle = (10.0f + 70.0f * static_cast<float>(r) / (ropes - 1)) * 3.14159265f / 180.0f;
        first.push_back(static_cast<int32_t>(indices.size()));
        count.push_back(per);
        lengths.insert(lengths.end(), {u, u});
        for (int k = 0; k < per; ++k)
        {
            const int p = r * per + k;
            const float d = u * static_cast<float>(k);
            h.positions[static_cast<size_t>(p)] =
                Vector4(d * std::sin(angle), -d * std::cos(angle), 0.1f * static_cast<float>(r), 0.0f);
            indices.push_back(p);
        }
        h.invMasses[static_cast<size_t>(r * per)] = 0.0f;
    }
    h.SetGravity(-9.81f);
    h.SetDamping(0.0f);
    QuorHandle* chains = CreateBatch(QuorConstraintChain);
    SetChainConstraints(chains, indices.data(), lengths.data(), first.data(), count.data(), ropes);
    SetActiveConstraints(chains, ropes);
    AddBatch(h.solver, chains);
    for (int step = 0; step < 30; ++step)
        h.Step(kDt);
    // The most tilted rope swung down towards the vertical.
    const float startY = -u * (per - 1) * std::cos(80.0f * 3.14159265f / 180.0f);
    EXPECT_LT(h.positions.back().y(), startY - 0.1f);
    DestroyBatch(chains);
    return h.positions;
}

// A square cloth of side x side particles, top row fixed, held by structural
// distance constraints in four batches without shared particles (horizontal
// even/odd, vertical even/odd) chained by dependencies. Returns the particle
// positions after `steps` steps.
AlignedVector<Vector4> RunCloth(int side, int steps, int evaluationOrder)
{
    const float u = 0.05f;
    HostSolver h(side * side, ParticleSetup::Rope());
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            h.positions[static_cast<size_t>(y * side + x)] =
                Vector4(u * static_cast<float>(x), 0.0f, u * static_cast<float>(y), 0.0f);
    for (int x = 0; x < side; ++x)
        h.invMasses[static_cast<size_t>(x)] = 0.0f;

    std::vector<int32_t> colours[4];
    for (int y = 0; y < side; ++y)
        for (int x = 0; x + 1 < side; ++x)
        {
            colours[x % 2].push_back(y * side + x);
            colours[x % 2].push_back(y * side + x + 1);
        }
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x < side; ++x)
        {
            colours[2 + y % 2].push_back(y * side + x);
            colours[2 + y % 2].push_back((y + 1) * side + x);
        }
    size_t most = 0;
    for (const auto& c : colours)
        most = std::max(most, c.size() / 2);
    const std::vector<float> rest(most, u);
    // Slightly compliant, with a compression allowance: both code paths matter.
    std::vector<float> stiffness;
    for (size_t i = 0; i < most; ++i)
    {
        stiffness.push_back(1e-7f);
        stiffness.push_back(0.1f * u);
    }

    QuorSolver* s = h.solver;
    h.SetGravity(-9.81f);
    h.SetDamping(0.1f);
    h.SetGroup(QuorConstraintDistance, evaluationOrder, 4);
    QuorHandle* batches[4];
    for (int c = 0; c < 4; ++c)
    {
        const int count = static_cast<int>(colours[c].size() / 2);
        batches[c] = CreateBatch(QuorConstraintDistance);
        SetDistanceConstraints(batches[c], colours[c].data(), rest.data(), stiffness.data(), count);
        SetActiveConstraints(batches[c], count);
        if (c > 0)
            SetDependency(batches[c], batches[c - 1]);
        AddBatch(s, batches[c]);
    }
    for (int step = 0; step < steps; ++step)
        h.Step(kDt);
    // The free edge fell, but no farther than a free particle: the step's
    // symplectic Euler drops one by g dt^2 n (n + 1) / 2 = 0.2125 in 12 steps.
    EXPECT_LT(h.positions.back().y(), -0.1f);
    EXPECT_GT(h.positions.back().y(), -9.81f * kDt * kDt * steps * (steps + 1) / 2 - 1e-4f);
    for (QuorHandle* b : batches)
        DestroyBatch(b);
    return h.positions;
}

struct DeterminismScene
{
    const char* name;
    AlignedVector<Vector4> (*run)();
};

void PrintTo(const DeterminismScene& scene, std::ostream* out)
{
    *out << scene.name;
}

// Each run makes its solver inside the scope, so the solver gets the pool of
// the size asked for; the scope gives the size back when the run is done.
AlignedVector<Vector4> RunWithWorkers(const DeterminismScene& scene, int workers, bool& forced)
{
    QuorCoreTest::ScopedWorkerCount pool(workers);
    forced = pool.Workers() == workers;
    if (!forced)
        return {};
    return scene.run();
}

class SameResultOnAnyNumberOfWorkers : public ::testing::TestWithParam<DeterminismScene>
{
};
} // namespace

// Constraints of one batch share no particle and batches that do share run in
// dependency order, so every particle receives its corrections in the same
// order and from the same arithmetic however the packets are spread over
// threads: one worker (the calling thread alone) and several must leave the
// same bits in the positions. Under the thread sanitizer this is also the
// check that concurrent packets share nothing.
TEST_P(SameResultOnAnyNumberOfWorkers, PositionsAreBitIdentical)
{
    bool forced = false;
    const AlignedVector<Vector4> alone = RunWithWorkers(GetParam(), 0, forced);
    ASSERT_TRUE(forced) << "a worker pool outlived an earlier test: the pool size could not be set";
    const AlignedVector<Vector4> shared = RunWithWorkers(GetParam(), kManyWorkers, forced);
    ASSERT_TRUE(forced) << "a worker pool outlived the first run: the pool size could not be set";
    ASSERT_EQ(alone.size(), shared.size());
    ASSERT_FALSE(alone.empty());
    const bool same = std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(Vector4)) == 0;
    size_t first = 0;
    while (!same && first < alone.size() && std::memcmp(&alone[first], &shared[first], sizeof(Vector4)) == 0)
        ++first;
    EXPECT_TRUE(same) << "first difference at particle " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SameResultOnAnyNumberOfWorkers,
    ::testing::Values(DeterminismScene{"DistanceRopeGaussSeidel", [] { return RunDistanceRope(0); }},
                      DeterminismScene{"DistanceRopeJacobi", [] { return RunDistanceRope(1); }},
                      DeterminismScene{"ChainRopes", [] { return RunChainRopes(); }},
                      DeterminismScene{"ClothGaussSeidel", [] { return RunCloth(40, 12, 0); }},
                      DeterminismScene{"ClothJacobi", [] { return RunCloth(40, 12, 1); }}),
    [](const ::testing::TestParamInfo<DeterminismScene>& info) { return std::string(info.param.name); });
