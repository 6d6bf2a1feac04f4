// The batch framework: the batches CreateBatch makes, packets of four,
// taking batches in and dropping them, enabling, dependencies between batches
// (ordering, cycles, clearing), both evaluation orders on real corrections,
// and the shared ownership of batches between host boxes and groups.
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintKinds.h"
#include "support/HostParticles.h"
#include "support/RecordingBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <random>
#include <utility>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// ---------------------------------------------------------------------------
// A test kind with real corrections: pairs of particles held at a rest
// distance, projected exactly (no compliance) with inverse-mass weights. Each
// evaluation adds the constraint's violation to its multiplier, so a test can
// see when multipliers are reset and when they are left alone.
struct PairData : Quor::LambdaConstraintData<float>
{
    const int* indices = nullptr; // two particles per constraint
    const float* restLengths = nullptr;
};

using PairGroup = Quor::BatchedConstraintGroup<PairData>;

class PairBatch : public Quor::ConstraintBatch<PairData>
{
public:
    void Set(const std::vector<int>& pairs, const std::vector<float>& rest)
    {
        m_pairs = pairs;
        m_rest = rest;
        data->indices = m_pairs.data();
        data->restLengths = m_rest.data();
        data->count = static_cast<int>(rest.size());
        data->ResizeLambdas(data->count);
        activeCount = data->count;
        const size_t packets = static_cast<size_t>(data->count / 4 + 1);
        evaluateStart.assign(packets, -1);
        evaluateEnd.assign(packets, -1);
        applyEnd.assign(packets, -1);
    }

    Quor::ConstraintType GetConstraintType() const override { return Quor::Distance; }

    void EvaluateConstraint(PairGroup& group, int start, int count, float) override
    {
        Stamp(evaluateStart, start);
        Quor::ParticleArrays& s = *group.particles;
        for (int c = start; c < start + count; ++c)
        {
            const int i = data->indices[2 * c], j = data->indices[2 * c + 1];
            const Vector4 d = s.positions[j] - s.positions[i];
            const float length = d.norm();
            const float wi = s.invMasses[i], wj = s.invMasses[j];
            const float violation = length - data->restLengths[c];
            data->lambdas[static_cast<size_t>(c)] += violation;
            if (wi + wj <= 0.0f || length <= Quor::float_epsilon)
                continue;
            const Vector4 correction = d * (violation / (length * (wi + wj)));
            s.AccumulatePositionDelta(i, correction * wi);
            s.AccumulatePositionDelta(j, -correction * wj);
        }
        Stamp(evaluateEnd, start);
    }

    void ApplyConstraint(PairGroup& group, int start, int count, float) override
    {
        Quor::ParticleArrays& s = *group.particles;
        for (int c = start; c < start + count; ++c)
        {
            s.ApplyPositionDelta(data->indices[2 * c], group.parameters.SORFactor);
            s.ApplyPositionDelta(data->indices[2 * c + 1], group.parameters.SORFactor);
        }
        Stamp(applyEnd, start);
    }

    // The order of events across threads: every packet stamps a shared counter.
    // The counter is relaxed on purpose so that it adds no synchronisation the
    // thread sanitizer could mistake for the framework's ordering.
    std::atomic<int>* sequence = nullptr;
    std::vector<int> evaluateStart, evaluateEnd, applyEnd;

    int LastStamp() const
    {
        return std::max(*std::max_element(evaluateEnd.begin(), evaluateEnd.end()),
                        *std::max_element(applyEnd.begin(), applyEnd.end()));
    }
    int LastEvaluateStamp() const { return *std::max_element(evaluateEnd.begin(), evaluateEnd.end()); }
    int FirstStamp() const
    {
        int first = INT_MAX;
        for (int s : evaluateStart)
            if (s >= 0)
                first = std::min(first, s);
        return first;
    }
    void ClearStamps()
    {
        std::fill(evaluateStart.begin(), evaluateStart.end(), -1);
        std::fill(evaluateEnd.begin(), evaluateEnd.end(), -1);
        std::fill(applyEnd.begin(), applyEnd.end(), -1);
    }

private:
    void Stamp(std::vector<int>& stamps, int start)
    {
        if (sequence)
            stamps[static_cast<size_t>(start / 4)] = sequence->fetch_add(1, std::memory_order_relaxed);
    }

    std::vector<int> m_pairs;
    std::vector<float> m_rest;
};

// A solver with host arrays and a pair group built on it, driven directly.
class Batches : public ::testing::Test
{
protected:
    explicit Batches(int particles = 512) : host(particles)
    {
        solver = CreateSolver(particles);
        host.Bind(solver);
        group = std::make_unique<PairGroup>(Internal(solver), "Pairs");
    }
    ~Batches() override
    {
        group.reset();
        DestroySolver(solver);
    }

    std::shared_ptr<PairBatch> Pairs(const std::vector<int>& pairs, float rest)
    {
        auto b = std::make_shared<PairBatch>();
        b->Set(pairs, std::vector<float>(pairs.size() / 2, rest));
        return b;
    }

    // One step's worth of projection: set up, `passes` passes, post-process.
    void Project(int evaluationOrder, int passes = 1)
    {
        group->parameters.evaluationOrder = evaluationOrder;
        group->Initialize(dt);
        for (int k = 0; k < passes; ++k)
            group->Apply(dt);
        group->Postprocess(dt);
    }

    void Scatter(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (Vector4& p : host.positions)
            p = Vector4(u(rng), u(rng), u(rng), 0.0f);
    }

    const float dt = 0.01f;
    HostParticles host;
    QuorSolver* solver = nullptr;
    std::unique_ptr<PairGroup> group;
};

// Pairs (first + 2k, first + 2k + 1) for k < n: disjoint within the batch.
std::vector<int> Ladder(int first, int n)
{
    std::vector<int> pairs;
    for (int k = 0; k < n; ++k)
    {
        pairs.push_back(first + 2 * k);
        pairs.push_back(first + 2 * k + 1);
    }
    return pairs;
}
} // namespace

// ---------------------------------------------------------------------------
// CreateBatch

// A fresh batch of every batched kind holds no constraints: it reports no
// constraints and no forces, and a solver that takes it in steps exactly as
// without it (one step from rest under g = 4 with dt = 0.25: v = -1,
// y = -0.25, both exact in binary).
TEST(CreateBatchTest, EveryBatchedKindStartsEmpty)
{
    const int kinds[] = {QuorConstraintTether,    QuorConstraintVolume,       QuorConstraintChain,
                         QuorConstraintBend,      QuorConstraintDistance,     QuorConstraintShapeMatching,
                         QuorConstraintBendTwist, QuorConstraintStretchShear, QuorConstraintPin,
                         QuorConstraintSkin,      QuorConstraintAerodynamic,  QuorConstraintStitch};
    HostSolver h(3);
    h.SetGravity(-4.0f);
    std::vector<QuorHandle*> boxes;
    for (int type : kinds)
    {
        SCOPED_TRACE(type);
        QuorHandle* box = CreateBatch(type);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(GetBatchConstraintCount(box), 0);
        float forces[4] = {5, 5, 5, 5};
        EXPECT_EQ(GetBatchConstraintForces(box, forces, 4, 0), 0);
        for (float f : forces)
            EXPECT_EQ(f, 5.0f);
        AddBatch(h.solver, box);
        boxes.push_back(box);
    }
    h.Step(0.25f);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(h.positions[static_cast<size_t>(i)], Vector4(0, -0.25f, 0, 0)) << "particle " << i;
        EXPECT_EQ(h.velocities[static_cast<size_t>(i)], Vector4(0, -1, 0, 0)) << "particle " << i;
    }
    for (QuorHandle* box : boxes)
        DestroyBatch(box);
}

TEST(CreateBatchTest, CodesWithoutABatchClassGiveNull)
{
    for (int type : {9, 10, 11, 15, 16, 17, -1, -13, INT_MIN, INT_MAX})
        EXPECT_EQ(CreateBatch(type), nullptr) << type;
}

// Seven rigid distance constraints on separate pairs, each pair stretched to
// twice its rest length with one end fixed. The active count and the enabled
// flag decide which of them a step projects; the declared count stays what
// the host reads back.
TEST(CreateBatchTest, ActiveCountAndEnablingDecideWhatAStepProjects)
{
    const int pairs = 7;
    HostSolver h(2 * pairs);
    std::vector<int32_t> indices;
    for (int k = 0; k < pairs; ++k)
    {
        indices.insert(indices.end(), {2 * k, 2 * k + 1});
        h.invMasses[static_cast<size_t>(2 * k)] = 0.0f;
    }
    const std::vector<float> rest(pairs, 1.0f);
    const std::vector<float> stiffness(2 * pairs, 0.0f);
    QuorHandle* box = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(box, indices.data(), rest.data(), stiffness.data(), pairs);
    SetActiveConstraints(box, 3);
    AddBatch(h.solver, box);

    // Which pairs a step from the stretched start brings back to length 1.
    auto projected = [&]()
    {
        for (int k = 0; k < pairs; ++k)
        {
            h.positions[static_cast<size_t>(2 * k)] = Vector4(static_cast<float>(k), 0, 0, 0);
            h.positions[static_cast<size_t>(2 * k + 1)] = Vector4(static_cast<float>(k), -2, 0, 0);
            h.velocities[static_cast<size_t>(2 * k + 1)] = Vector4::Zero();
        }
        h.Step(1.0f / 60.0f);
        std::vector<int> out;
        for (int k = 0; k < pairs; ++k)
        {
            const float length =
                (h.positions[static_cast<size_t>(2 * k)] - h.positions[static_cast<size_t>(2 * k + 1)])
                    .norm();
            if (std::fabs(length - 1.0f) < 1e-4f)
                out.push_back(k);
            else
                EXPECT_EQ(length, 2.0f) << "pair " << k << " was moved part of the way";
        }
        return out;
    };
    EXPECT_EQ(projected(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(GetBatchConstraintCount(box), pairs); // the declared count, not the active one
    EnableBatch(box, false);
    EXPECT_EQ(projected(), std::vector<int>{});
    EnableBatch(box, true);
    SetActiveConstraints(box, pairs);
    EXPECT_EQ(projected(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    DestroyBatch(box);
}

// ---------------------------------------------------------------------------
// Packets of four

struct PacketCase
{
    const char* name;
    int count;       // declared
    int activeCount; // asked for
    std::vector<std::pair<int, int>> packets;
};

class Packets : public Batches, public ::testing::WithParamInterface<PacketCase>
{
protected:
    std::vector<std::pair<int, int>> Calls(Hook hook, std::vector<HookCall> calls)
    {
        std::vector<std::pair<int, int>> out;
        for (const HookCall& c : calls)
            if (c.hook == hook)
                out.emplace_back(c.start, c.count);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::shared_ptr<RecordingBatch<PairData>> Recording()
    {
        auto b = std::make_shared<RecordingBatch<PairData>>(&log, Quor::Distance);
        b->data->count = GetParam().count;
        b->activeCount = GetParam().activeCount;
        return b;
    }
    HookLog log;
};

TEST_P(Packets, GaussSeidelEvaluatesAndAppliesEachPacket)
{
    const PacketCase& c = GetParam();
    group->AddBatch(Recording());
    group->UpdateState();
    Project(0);
    const std::vector<HookCall> calls = log.Calls();
    EXPECT_EQ(Calls(Hook::Evaluate, calls), c.packets);
    EXPECT_EQ(Calls(Hook::Apply, calls), c.packets);
    // Each packet is applied right after it was evaluated, by the same body.
    for (size_t k = 0; k < calls.size(); ++k)
        if (calls[k].hook == Hook::Evaluate)
        {
            ASSERT_LT(k + 1, calls.size());
            // Another packet may interleave on another thread, but somewhere
            // after this evaluation comes the apply of the same packet.
            bool applied = false;
            for (size_t m = k + 1; m < calls.size() && !applied; ++m)
                applied = calls[m].hook == Hook::Apply && calls[m].start == calls[k].start;
            EXPECT_TRUE(applied) << "packet at " << calls[k].start;
        }
}

TEST_P(Packets, JacobiEvaluatesPacketsThenAppliesConstraintByConstraint)
{
    const PacketCase& c = GetParam();
    group->AddBatch(Recording());
    group->UpdateState();
    Project(1);
    const std::vector<HookCall> calls = log.Calls();
    EXPECT_EQ(Calls(Hook::Evaluate, calls), c.packets);
    int active = 0;
    for (const auto& p : c.packets)
        active += p.second;
    std::vector<std::pair<int, int>> each;
    for (int i = 0; i < active; ++i)
        each.emplace_back(i, 1);
    EXPECT_EQ(Calls(Hook::Apply, calls), each);
    // Every evaluation comes before every apply.
    size_t lastEvaluate = 0, firstApply = calls.size();
    for (size_t k = 0; k < calls.size(); ++k)
    {
        if (calls[k].hook == Hook::Evaluate)
            lastEvaluate = k;
        if (calls[k].hook == Hook::Apply)
            firstApply = std::min(firstApply, k);
    }
    if (active > 0)
    {
        EXPECT_LT(lastEvaluate, firstApply);
    }
}

TEST_P(Packets, InitializeAndPostprocessVisitEveryEvaluatedConstraint)
{
    const PacketCase& c = GetParam();
    group->AddBatch(Recording());
    group->UpdateState();
    Project(0);
    int active = 0;
    for (const auto& p : c.packets)
        active += p.second;
    std::vector<std::pair<int, int>> each;
    for (int i = 0; i < active; ++i)
        each.emplace_back(i, 1);
    const std::vector<HookCall> calls = log.Calls();
    EXPECT_EQ(Calls(Hook::Initialize, calls), each);
    EXPECT_EQ(Calls(Hook::Postprocess, calls), each);
}

// activeCount beyond the declared count would read past the host's arrays; it
// is clamped to the count (and below at zero).
INSTANTIATE_TEST_SUITE_P(
    Table, Packets,
    ::testing::Values(PacketCase{"SixIsAFullAndAPartialPacket", 6, 6, {{0, 4}, {4, 2}}},
                      PacketCase{"EightEndsWithAnEmptyPacket", 8, 8, {{0, 4}, {4, 4}, {8, 0}}},
                      PacketCase{"NoneIsOneEmptyPacket", 0, 0, {{0, 0}}},
                      PacketCase{"ThreeIsOnePartialPacket", 10, 3, {{0, 3}}},
                      PacketCase{"ActiveCountClampedToTheDeclaredCount", 6, 10, {{0, 4}, {4, 2}}},
                      PacketCase{"NegativeActiveCountIsNone", 6, -5, {{0, 0}}},
                      PacketCase{"ManyPacketsOverSeveralChunks",
                                 70,
                                 70,
                                 {{0, 4},
                                  {4, 4},
                                  {8, 4},
                                  {12, 4},
                                  {16, 4},
                                  {20, 4},
                                  {24, 4},
                                  {28, 4},
                                  {32, 4},
                                  {36, 4},
                                  {40, 4},
                                  {44, 4},
                                  {48, 4},
                                  {52, 4},
                                  {56, 4},
                                  {60, 4},
                                  {64, 4},
                                  {68, 2}}}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Real corrections in both evaluation orders

TEST_F(Batches, DisjointConstraintsGiveTheSameResultInBothOrders)
{
    // Two batches on disjoint particles, each internally disjoint.
    group->AddBatch(Pairs(Ladder(0, 37), 0.5f));
    group->AddBatch(Pairs(Ladder(100, 50), 1.25f));
    group->UpdateState();
    Scatter(7);
    const AlignedVector<Vector4> start = host.positions;

    Project(0, 3);
    const AlignedVector<Vector4> gaussSeidel = host.positions;
    host.positions = start;
    Project(1, 3);
    for (size_t i = 0; i < start.size(); ++i)
        EXPECT_EQ(host.positions[i], gaussSeidel[i]) << i;

    // One exact projection per pass satisfies every constraint.
    for (int k = 0; k < 37; ++k)
        EXPECT_NEAR((host.positions[2 * k + 1] - host.positions[2 * k]).norm(), 0.5f, 1e-5f) << k;
    for (int k = 0; k < 50; ++k)
        EXPECT_NEAR((host.positions[101 + 2 * k] - host.positions[100 + 2 * k]).norm(), 1.25f, 1e-5f) << k;
    for (size_t i = 0; i < start.size(); ++i)
    {
        EXPECT_EQ(host.positionCounts[i], 0);
        EXPECT_EQ(host.positionDeltas[i], Vector4::Zero());
    }
}

// Particles 0 and 2 are fixed, 1 sits at x = 3 with both rest lengths 1.
// Batch A (0-1) pulls it to x = 1, batch B (1-2) is satisfied at x = 3.
// Gauss-Seidel in dependency order (A, then B): 3 -> 1 -> 3. Jacobi averages
// the two corrections of particle 1 over both batches: 3 + (-2 + 0) / 2 = 2.
TEST_F(Batches, SharedParticleGaussSeidelInDependencyOrderJacobiAveragedAcrossBatches)
{
    for (int order : {0, 1})
    {
        SCOPED_TRACE(order);
        host.positions[0] = Vector4(0, 0, 0, 0);
        host.positions[1] = Vector4(3, 0, 0, 0);
        host.positions[2] = Vector4(4, 0, 0, 0);
        host.invMasses[0] = 0.0f;
        host.invMasses[2] = 0.0f;
        auto a = Pairs({0, 1}, 1.0f);
        auto b = Pairs({1, 2}, 1.0f);
        ASSERT_TRUE(b->SetDependency(a));
        group = std::make_unique<PairGroup>(Internal(solver), "Pairs");
        group->AddBatch(b); // listed first, runs second
        group->AddBatch(a);
        group->UpdateState();
        Project(order);
        EXPECT_EQ(host.positions[1], Vector4(order == 0 ? 3.0f : 2.0f, 0, 0, 0));
        EXPECT_EQ(host.positions[0], Vector4::Zero());
        EXPECT_EQ(host.positions[2], Vector4(4, 0, 0, 0));
        EXPECT_EQ(host.positionCounts[1], 0);
    }
}

// ---------------------------------------------------------------------------
// Dependencies

// A -> B -> D share particles along a ladder; C is independent. Every packet
// of a batch must end before the first packet of a batch that depends on it
// starts. Any overlap would also be a data race on the shared particles'
// accumulators, which the thread sanitizer build reports.
TEST_F(Batches, DependantsStartOnlyAfterTheirDependencyHasFinished)
{
    std::atomic<int> sequence{0};
    auto a = Pairs(Ladder(0, 96), 0.1f);   // particles 0 .. 191
    auto b = Pairs(Ladder(1, 96), 0.1f);   // 1 .. 192, shares with a
    auto d = Pairs(Ladder(2, 96), 0.1f);   // 2 .. 193, shares with b
    auto c = Pairs(Ladder(300, 64), 0.1f); // independent
    for (PairBatch* batch : {a.get(), b.get(), c.get(), d.get()})
        batch->sequence = &sequence;
    ASSERT_TRUE(b->SetDependency(a));
    ASSERT_TRUE(d->SetDependency(b));
    // Dependants listed before what they wait for.
    group->AddBatch(d);
    group->AddBatch(b);
    group->AddBatch(c);
    group->AddBatch(a);
    group->UpdateState();
    Scatter(11);
    for (int round = 0; round < 300; ++round)
    {
        for (int order : {0, 1})
        {
            for (PairBatch* batch : {a.get(), b.get(), c.get(), d.get()})
                batch->ClearStamps();
            Project(order);
            // A Jacobi pass applies after every batch has evaluated; the
            // ordering holds for the evaluations.
            const auto last = [order](const PairBatch& x)
            { return order == 0 ? x.LastStamp() : x.LastEvaluateStamp(); };
            ASSERT_LT(last(*a), b->FirstStamp()) << "round " << round << " order " << order;
            ASSERT_LT(last(*b), d->FirstStamp()) << "round " << round << " order " << order;
            ASSERT_NE(c->FirstStamp(), INT_MAX);
        }
    }
}

TEST_F(Batches, DependencyThatWouldCloseACycleIsRefused)
{
    auto a = Pairs(Ladder(0, 8), 1.0f);
    auto b = Pairs(Ladder(1, 8), 1.0f);
    auto c = Pairs(Ladder(2, 8), 1.0f);
    EXPECT_FALSE(a->SetDependency(a));
    EXPECT_EQ(a->dependency, nullptr);
    EXPECT_TRUE(b->SetDependency(a));
    EXPECT_FALSE(a->SetDependency(b));
    EXPECT_EQ(a->dependency, nullptr);
    EXPECT_TRUE(c->SetDependency(b));
    EXPECT_FALSE(a->SetDependency(c)); // a -> c -> b -> a
    EXPECT_EQ(a->dependency, nullptr);
    // Re-pointing b away from a makes a -> b legal.
    EXPECT_TRUE(b->SetDependency(nullptr));
    EXPECT_TRUE(a->SetDependency(b));

    // The pass with the surviving chain a -> b, c -> b completes.
    std::atomic<int> sequence{0};
    for (PairBatch* batch : {a.get(), b.get(), c.get()})
        batch->sequence = &sequence;
    group->AddBatch(a);
    group->AddBatch(b);
    group->AddBatch(c);
    group->UpdateState();
    Project(1);
    for (PairBatch* batch : {a.get(), b.get(), c.get()})
        batch->ClearStamps();
    Project(0);
    EXPECT_LT(b->LastStamp(), a->FirstStamp());
    EXPECT_LT(b->LastStamp(), c->FirstStamp());
}

TEST_F(Batches, CycleThroughTheInterfaceIsRefusedAndThePassCompletes)
{
    QuorHandle* boxA = Box(Pairs(Ladder(0, 8), 1.0f));
    QuorHandle* boxB = Box(Pairs(Ladder(1, 8), 1.0f));
    auto* a = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(boxA);
    auto* b = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(boxB);
    SetDependency(boxA, boxB);
    SetDependency(boxB, boxA);
    EXPECT_EQ(a->dependency.get(), b);
    EXPECT_EQ(b->dependency, nullptr);
    group->AddBatch(Quor::ObjHandle<Quor::ConstraintBatchBase>::Shared(boxA));
    group->AddBatch(Quor::ObjHandle<Quor::ConstraintBatchBase>::Shared(boxB));
    group->UpdateState();
    Project(0, 2);
    Project(1, 2);
    DestroyBatch(boxA);
    DestroyBatch(boxB);
}

TEST_F(Batches, DependencyOnNullOrAnEmptyBoxClearsIt)
{
    auto shared = Pairs(Ladder(0, 4), 1.0f);
    std::weak_ptr<PairBatch> watch = shared;
    QuorHandle* boxA = Box(Pairs(Ladder(0, 4), 1.0f));
    QuorHandle* boxB = Box(std::move(shared));
    auto* a = Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(boxA);
    SetDependency(boxA, boxB);
    EXPECT_EQ(watch.use_count(), 2); // box B and a's dependency
    SetDependency(boxA, nullptr);
    EXPECT_EQ(a->dependency, nullptr);
    EXPECT_EQ(watch.use_count(), 1);
    SetDependency(boxA, boxB);
    QuorHandle* empty = Box(nullptr);
    SetDependency(boxA, empty);
    EXPECT_EQ(a->dependency, nullptr);
    // A dependency outlives the box it was given through.
    SetDependency(boxA, boxB);
    DestroyBatch(boxB);
    EXPECT_FALSE(watch.expired());
    SetDependency(boxA, nullptr);
    EXPECT_TRUE(watch.expired());
    DestroyBatch(empty);
    DestroyBatch(boxA);
}

// ---------------------------------------------------------------------------
// Enabling and multipliers

TEST_F(Batches, MultipliersAreResetEachStepAndAccumulateOverItsPasses)
{
    auto a = Pairs({0, 1}, 1.0f);
    host.positions[0] = Vector4(0, 0, 0, 0);
    host.positions[1] = Vector4(3, 0, 0, 0);
    group->AddBatch(a);
    group->UpdateState();
    Project(0, 1);
    EXPECT_FLOAT_EQ(a->data->lambdas[0], 2.0f); // violation 2 seen once
    host.positions[1] = Vector4(3, 0, 0, 0);
    host.positions[0] = Vector4(0, 0, 0, 0);
    Project(0, 2); // reset, then 2 (first pass) + 0 (second pass)
    EXPECT_FLOAT_EQ(a->data->lambdas[0], 2.0f);
}

TEST_F(Batches, DisabledBatchKeepsItsMultipliersAndItsDependantStartsAtOnce)
{
    auto a = Pairs(Ladder(0, 6), 1.0f);
    auto b = Pairs(Ladder(1, 6), 1.0f);
    ASSERT_TRUE(b->SetDependency(a));
    group->AddBatch(a);
    group->AddBatch(b);
    group->UpdateState();
    Scatter(3);
    Project(0);
    const Quor::AlignedVector<float> kept = a->data->lambdas;
    EXPECT_NE(kept[0], 0.0f);

    a->enabled = false;
    Scatter(4);
    const AlignedVector<Vector4> before = host.positions;
    std::atomic<int> sequence{0};
    a->sequence = &sequence;
    b->sequence = &sequence;
    for (int order : {0, 1})
    {
        b->ClearStamps();
        a->ClearStamps();
        Project(order);
        EXPECT_EQ(a->data->lambdas, kept);
        EXPECT_EQ(a->FirstStamp(), INT_MAX); // not evaluated
        EXPECT_NE(b->FirstStamp(), INT_MAX); // ran without waiting for a
    }
    // Particle 0 belongs only to a: untouched while a is disabled.
    EXPECT_EQ(host.positions[0], before[0]);
    EXPECT_NE(host.positions[1], before[1]);
}

// ---------------------------------------------------------------------------
// Taking batches in and dropping them, through the solver's own group

namespace
{
class SolverBatches : public ::testing::Test
{
protected:
    void SetUp() override
    {
        solver = CreateSolver(4);
        host.Bind(solver);
        host.ActivateAll(solver);
        DisableAllGroups(solver);
        SetGroup(solver, QuorConstraintDistance, 1, 1, true); // Jacobi: applies are visible per constraint
    }
    void TearDown() override { DestroySolver(solver); }

    QuorHandle* NewBatch(int constraints = 2)
    {
        return Box(MakeRecordingBatch(&log, QuorConstraintDistance, constraints));
    }

    // Hooks called during one step (no collision detection before it).
    int CountInStep(Hook hook)
    {
        log.Clear();
        RunStep(solver, 0.01f);
        int n = 0;
        for (const HookCall& c : log.Calls())
            n += c.hook == hook ? (hook == Hook::Evaluate ? 1 : c.count) : 0;
        return n;
    }
    void Detect() { Finish(CollisionDetection(solver, 0.01f)); }

    QuorSolver* solver = nullptr;
    HostParticles host{4};
    HookLog log;
};
} // namespace

TEST_F(SolverBatches, AddedBatchIsProjectedOnlyAfterTheNextCollisionDetection)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    DestroyBatch(box);
}

TEST_F(SolverBatches, RemovedBatchIsDroppedAtTheNextCollisionDetection)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    Detect();
    RemoveBatch(solver, box);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    // The host's box is still valid.
    EXPECT_EQ(GetBatchConstraintCount(box), 2);
    DestroyBatch(box);
}

TEST_F(SolverBatches, ReaddedBatchTakesPartAgainExactlyOnce)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    Detect();
    RemoveBatch(solver, box);
    Detect();
    AddBatch(solver, box);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    DestroyBatch(box);
}

// Removing and adding again before the group has seen either leaves the batch
// in the group once: it is set up, evaluated and applied once per pass.
TEST_F(SolverBatches, RemovedAndReaddedBeforeTheNextDetectionStaysOnce)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    Detect();
    RemoveBatch(solver, box);
    AddBatch(solver, box);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Initialize), 2);
    EXPECT_EQ(CountInStep(Hook::Apply), 2);
    DestroyBatch(box);
}

TEST_F(SolverBatches, AddingTheSameBatchTwiceKeepsOneEntry)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    AddBatch(solver, box);
    Detect();
    AddBatch(solver, box);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Initialize), 2);
    EXPECT_EQ(CountInStep(Hook::Apply), 2);
    DestroyBatch(box);
}

// A batch the host adds and removes again before any collision detection is
// never projected: the host may release its arrays after the next detection.
TEST_F(SolverBatches, AddedAndRemovedBeforeTheNextDetectionIsNeverProjected)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    RemoveBatch(solver, box);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    DestroyBatch(box);
}

TEST_F(SolverBatches, ReleasingTheBoxAfterAddBatchKeepsProjecting)
{
    QuorHandle* box = NewBatch();
    std::weak_ptr<Quor::ConstraintBatchBase> watch = Quor::ObjHandle<Quor::ConstraintBatchBase>::Shared(box);
    AddBatch(solver, box);
    DestroyBatch(box);
    EXPECT_FALSE(watch.expired());
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    // Removal through another box that refers to the same batch stops it, and
    // the group's reference was the last one.
    QuorHandle* again = Box(watch.lock());
    RemoveBatch(solver, again);
    DestroyBatch(again);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    EXPECT_TRUE(watch.expired());
}

TEST_F(SolverBatches, BatchesOfAnotherKindOrEmptyBoxesAreNotAdded)
{
    // A recording batch that claims to be a distance batch but carries bending data.
    QuorHandle* foreign =
        Box(std::make_shared<RecordingBatch<Quor::BendConstraintData>>(&log, Quor::Distance));
    Quor::ObjHandle<Quor::ConstraintBatchBase>::Get(foreign)->GetDataPointer()->count = 2;
    SetActiveConstraints(foreign, 2);
    AddBatch(solver, foreign);
    QuorHandle* empty = Box(nullptr);
    AddBatch(solver, empty);
    RemoveBatch(solver, empty);
    Detect();
    EXPECT_EQ(CountInStep(Hook::Initialize), 0);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    RemoveBatch(solver, foreign);
    DestroyBatch(foreign);
    DestroyBatch(empty);
}

TEST_F(SolverBatches, DisabledBatchIsNeitherSetUpNorProjected)
{
    QuorHandle* box = NewBatch();
    AddBatch(solver, box);
    Detect();
    EnableBatch(box, false);
    EXPECT_EQ(CountInStep(Hook::Initialize), 0);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 0);
    EXPECT_EQ(CountInStep(Hook::Postprocess), 0);
    EnableBatch(box, true);
    EXPECT_EQ(CountInStep(Hook::Evaluate), 1);
    DestroyBatch(box);
}

// When every solver is gone the pool goes with it. A batch projected by the
// old pool may be the dependency of one that a new solver projects later
// without it: the dependant must run on the new pool, untouched by anything
// left over from the old one.
TEST(BatchLifetime, DependencyProjectedByAnEarlierPoolIsHarmless)
{
    HookLog log;
    std::shared_ptr<Quor::ConstraintBatchBase> a = MakeRecordingBatch(&log, QuorConstraintDistance, 2);
    std::shared_ptr<Quor::ConstraintBatchBase> b = MakeRecordingBatch(&log, QuorConstraintDistance, 2);
    ASSERT_TRUE(b->SetDependency(a));
    QuorHandle* boxA = Box(a);
    QuorHandle* boxB = Box(b);
    std::weak_ptr<Quor::TaskManager> firstPool;
    {
        QuorSolver* first = CreateSolver(4);
        HostParticles host(4);
        host.Bind(first);
        firstPool = Internal(first)->taskManager;
        AddBatch(first, boxA);
        AddBatch(first, boxB);
        RunFrame(first, 0.01f);
        DestroySolver(first);
    }
    ASSERT_TRUE(firstPool.expired()) << "the test needs the first pool to be gone";

    QuorSolver* second = CreateSolver(4);
    HostParticles host(4);
    host.Bind(second);
    AddBatch(second, boxB);
    log.Clear();
    RunFrame(second, 0.01f);
    int evaluated = 0;
    for (const HookCall& c : log.Calls())
        evaluated += c.hook == Hook::Evaluate;
    EXPECT_EQ(evaluated, 3); // b alone, three passes of the default schedule
    DestroySolver(second);
    DestroyBatch(boxA);
    DestroyBatch(boxB);
}
