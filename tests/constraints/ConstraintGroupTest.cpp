// Index-addressed constraint groups: the active list operations, the
// Gauss-Seidel and Jacobi loops, the profiler samples of a pass and the
// exported group functions.
#include "constraints/ConstraintGroup.h"
#include "support/HostParticles.h"

#include "collision/CollisionConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// Constraint i pulls particle pulled[i] onto targets[i]: it accumulates the
// full correction and its apply step moves the particle by the average of what
// was accumulated, times the group's relaxation factor.
class PullGroup : public Quor::ConstraintGroup
{
public:
    explicit PullGroup(Quor::Solver* s) : ConstraintGroup(s) {}

    // The profiler label of a pass is built from this name, so the sampling tests below expect
    // "Sequential Pull" or "Parallel Pull" as the outermost sample.
    std::string GetName() const override { return "Pull"; }
    void EvaluateConstraint(int index, float) override
    {
        const int p = pulled[static_cast<size_t>(index)];
        // Stored on entry so that the tests can tell the two loops apart: a sequential pass hands
        // the second constraint an already moved position, a parallel pass hands it the starting
        // one.
        seen.push_back(ConstraintGroupBase::particles->positions[p]);
        ConstraintGroupBase::particles->AccumulatePositionDelta(
            p, targets[static_cast<size_t>(index)] - ConstraintGroupBase::particles->positions[p]);
    }
    void ApplyConstraint(int index, float) override
    {
        // Called once per constraint, so in a parallel pass a particle with two pulls comes by
        // twice. The first visit uses up both corrections, and the second must find nothing left,
        // or the particle would move past the average.
        ConstraintGroupBase::particles->ApplyPositionDelta(pulled[static_cast<size_t>(index)],
                                                           parameters.SORFactor);
    }

    std::vector<int> pulled;
    AlignedVector<Vector4> targets;
    AlignedVector<Vector4> seen; // the position each evaluation started from
};

// The tests call Apply on the group directly instead of stepping the solver. The particle arrays
// belong to the host member, which is constructed before SetUp and destroyed after TearDown, so
// they outlive the solver they are bound to.
class Groups : public ::testing::Test
{
protected:
    void SetUp() override
    {
        solver = CreateSolver(4);
        host.Bind(solver);
        group = std::make_unique<PullGroup>(Internal(solver));
    }
    void TearDown() override
    {
        // The group was constructed with a pointer to the solver, so it has to go first.
        group.reset();
        DestroySolver(solver);
    }

    // Two constraints on particle 0, pulling it to a and to b.
    void TwoPullsOnOneParticle(const Vector4& a, const Vector4& b)
    {
        // An active index selects an entry in pulled and in targets alike, so the two vectors need
        // the same length.
        group->pulled = {0, 0};
        group->targets = {a, b};
        const int both[] = {0, 1};
        group->ActivateConstraints(both, 2);
    }

    QuorSolver* solver = nullptr;
    HostParticles host{4};
    std::unique_ptr<PullGroup> group;
};
} // namespace

// ---------------------------------------------------------------------------
// The active list

TEST_F(Groups, ActivateSortsAndDropsDuplicatesDeactivateRemovesTheGivenIndices)
{
    // The 3 given twice becomes one entry and the result is ascending. Later calls add to what is
    // already active instead of replacing it.
    const int first[] = {3, 1, 3};
    group->ActivateConstraints(first, 3);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{1, 3}));
    const int second[] = {2};
    group->ActivateConstraints(second, 1);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{1, 2, 3}));
    const int again[] = {3, 2};
    group->ActivateConstraints(again, 2);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{1, 2, 3}));
    // Index 5 is not active and is passed over, while 1 is removed.
    const int gone[] = {1, 5};
    group->DeactivateConstraints(gone, 2);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{2, 3}));
    EXPECT_EQ(group->GetConstraintCount(), 2);
}

TEST_F(Groups, ActivateSortsAListASubclassFilledInAnyOrder)
{
    group->activeConstraints = {7, 2, 7, 5};
    // No new indices are given, yet the call still sorts the existing list and drops its
    // duplicates.
    group->ActivateConstraints(nullptr, 0);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{2, 5, 7}));
}

TEST_F(Groups, DeactivateKeepsTheOrderOfTheRemainingEntries)
{
    group->activeConstraints = {9, 4, 7, 1, 4};
    // Both entries holding 4 go, the repeated 4 in the request changes nothing, and 8 matches no
    // entry. Unlike activation, removal does not sort what is left.
    const int gone[] = {4, 4, 8};
    group->DeactivateConstraints(gone, 3);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{9, 7, 1}));
    group->DeactivateConstraints(gone, 0);
    EXPECT_EQ(group->activeConstraints, (std::vector<int>{9, 7, 1}));
}

// The range includes start and excludes end. Entries from start to end - 1 are dropped, and
// entries at or above end shift down by end - start.
struct RangeCase
{
    const char* name;
    std::vector<int> before;
    int start, end;
    std::vector<int> after;
};

class RemoveRange : public Groups, public ::testing::WithParamInterface<RangeCase>
{
};

// For {0, 2, 4, 6, 9} and the range 2 to 5, entries 2 and 4 go, 0 stays, and 6 and 9 drop by three
// to 3 and 6.
TEST_P(RemoveRange, DropsTheRangeAndRenumbersTheLaterEntries)
{
    const RangeCase& c = GetParam();
    group->activeConstraints = c.before;
    group->RemoveConstraintsRange(c.start, c.end);
    EXPECT_EQ(group->activeConstraints, c.after);
}

// In the AtTheStart row the entry 2 equals end, so it survives and becomes 0. The unsorted row
// shows that renumbering does not depend on ascending order. GoogleTest uses the name as a suffix
// of the test name, so names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, RemoveRange,
                         ::testing::Values(RangeCase{"Example", {0, 2, 4, 6, 9}, 2, 5, {0, 3, 6}},
                                           RangeCase{"UnsortedKeepsOrder", {9, 1, 6, 3}, 2, 4, {7, 1, 4}},
                                           RangeCase{"EmptyRange", {0, 3, 5}, 3, 3, {0, 3, 5}},
                                           RangeCase{"EverythingGoes", {1, 2, 3}, 0, 10, {}},
                                           RangeCase{"RangePastTheEntries", {0, 1}, 5, 9, {0, 1}},
                                           RangeCase{"AtTheStart", {0, 1, 2, 8}, 0, 2, {0, 6}}),
                         [](const ::testing::TestParamInfo<RangeCase>& info)
                         { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Gauss-Seidel against Jacobi

TEST_F(Groups, GaussSeidelEvaluatesTheSecondConstraintAfterTheFirstHasMoved)
{
    // The first pull moves the particle from the origin to (2, 0, 0, 0). The second then measures
    // (-2, 4, 0, 0) from there and lands exactly on its own target, so the last constraint wins.
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    group->parameters.evaluationOrder = 0;
    group->Apply(0.1f);
    ASSERT_EQ(group->seen.size(), 2u);
    EXPECT_EQ(group->seen[0], Vector4::Zero());
    EXPECT_EQ(group->seen[1], Vector4(2, 0, 0, 0));
    EXPECT_EQ(host.positions[0], Vector4(0, 4, 0, 0));
    // The apply step must clear the count and the accumulated delta; leftovers would be averaged
    // into the next correction of this particle.
    EXPECT_EQ(host.positionCounts[0], 0);
    EXPECT_EQ(host.positionDeltas[0], Vector4::Zero());
}

struct JacobiCase
{
    float sor;
    Vector4 expected; // x0 + sor * (average of the corrections)
};

class Jacobi : public Groups, public ::testing::WithParamInterface<JacobiCase>
{
};

// Measured from the origin, the corrections are (2, 0, 0, 0) and (0, 4, 0, 0), which average to
// (1, 2, 0, 0). The relaxation factor scales that average, so 1.5 gives (1.5, 3, 0, 0).
TEST_P(Jacobi, BothConstraintsSeeTheSamePositionAndTheParticleMovesByTheirAverage)
{
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    group->parameters.evaluationOrder = 1;
    group->parameters.SORFactor = GetParam().sor;
    group->Apply(0.1f);
    ASSERT_EQ(group->seen.size(), 2u);
    EXPECT_EQ(group->seen[0], Vector4::Zero());
    EXPECT_EQ(group->seen[1], Vector4::Zero());
    EXPECT_EQ(host.positions[0], GetParam().expected);
    EXPECT_EQ(host.positionCounts[0], 0);
    EXPECT_EQ(host.positionDeltas[0], Vector4::Zero());
}

INSTANTIATE_TEST_SUITE_P(RelaxationFactors, Jacobi,
                         ::testing::Values(JacobiCase{1.0f, Vector4(1, 2, 0, 0)},
                                           JacobiCase{0.5f, Vector4(0.5f, 1, 0, 0)},
                                           JacobiCase{1.5f, Vector4(1.5f, 3, 0, 0)}));

TEST_F(Groups, GaussSeidelFollowsTheOrderOfTheActiveList)
{
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    // Assigned after the activation, which would have sorted it. Constraint 1 now pulls to (0, 4,
    // 0, 0) first and constraint 0 finishes at (2, 0, 0, 0), the opposite of the sorted result.
    group->activeConstraints = {1, 0}; // a subclass may keep its own order
    group->Apply(0.1f);
    EXPECT_EQ(host.positions[0], Vector4(2, 0, 0, 0));
}

TEST_F(Groups, DisabledOrUnknownEvaluationOrderProjectsNothing)
{
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    group->parameters.enabled = 0;
    group->Apply(0.1f);
    // Enabled again before the loop, so that there the evaluation order alone accounts for the
    // skipped passes.
    group->parameters.enabled = 1;
    for (int order : {2, -1, 100})
    {
        group->parameters.evaluationOrder = order;
        group->Apply(0.1f);
    }
    EXPECT_TRUE(group->seen.empty());
    EXPECT_EQ(host.positions[0], Vector4::Zero());
}

// ---------------------------------------------------------------------------
// Profiler samples of a pass. The loops run on the calling thread only.

namespace
{
struct Sample
{
    std::string name;
    int depth;
};

// Copies the recorded samples into a form that is easy to compare. The name length is bounded by
// the size of its field, because a name that fills the field may have no terminating zero. The
// depth is the second lowest byte of info: 0x0200 gives depth 2.
std::vector<Sample> AllSamples()
{
    std::vector<Sample> out;
    for (const ProfileInfo& info : Samples(""))
        out.push_back({std::string(info.name, strnlen(info.name, sizeof(info.name))),
                       static_cast<int>((info.info >> 8) & 0xFF)});
    return out;
}
} // namespace

TEST_F(Groups, SequentialPassIsSampledUnderThePrefixedGroupName)
{
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    ScopedProfiler profiler;
    group->parameters.evaluationOrder = 0;
    group->Apply(0.1f);
    const std::vector<Sample> samples = AllSamples();
    // The outer sample comes first and the loop nested in it second, so the list follows the order
    // in which samples open, not the order in which they close.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].name, "Sequential Pull");
    EXPECT_EQ(samples[0].depth, 0);
    EXPECT_EQ(samples[1].name, "Constraints");
    EXPECT_EQ(samples[1].depth, 1);
}

TEST_F(Groups, ParallelPassIsSampledWithItsEvaluateAndApplyHalves)
{
    TwoPullsOnOneParticle(Vector4(2, 0, 0, 0), Vector4(0, 4, 0, 0));
    ScopedProfiler profiler;
    group->parameters.evaluationOrder = 1;
    group->Apply(0.1f);
    group->Apply(0.1f); // the name is the same on every pass
    const std::vector<Sample> samples = AllSamples();
    // Two passes of four samples: the first occupies indices 0 to 3 and the second 4 to 7.
    // Evaluate and Apply share depth 2 because they are siblings inside Constraints.
    ASSERT_EQ(samples.size(), 8u);
    for (int pass = 0; pass < 2; ++pass)
    {
        EXPECT_EQ(samples[4 * pass + 0].name, "Parallel Pull");
        EXPECT_EQ(samples[4 * pass + 0].depth, 0);
        EXPECT_EQ(samples[4 * pass + 1].name, "Constraints");
        EXPECT_EQ(samples[4 * pass + 1].depth, 1);
        EXPECT_EQ(samples[4 * pass + 2].name, "Evaluate");
        EXPECT_EQ(samples[4 * pass + 2].depth, 2);
        EXPECT_EQ(samples[4 * pass + 3].name, "Apply");
        EXPECT_EQ(samples[4 * pass + 3].depth, 2);
    }
}

TEST_F(Groups, SkippedPassesOpenNoSample)
{
    ScopedProfiler profiler;
    // An unknown order and a disabled group are tried one at a time, so either reason must be
    // enough to skip the pass before its outer sample opens.
    group->parameters.evaluationOrder = 2;
    group->Apply(0.1f);
    group->parameters.evaluationOrder = 0;
    group->parameters.enabled = 0;
    group->Apply(0.1f);
    EXPECT_TRUE(AllSamples().empty());
}

TEST_F(Groups, DensityJacobiPassCarriesTheGroupsName)
{
    ScopedProfiler profiler;
    Quor::ConstraintGroupBase* density = Internal(solver)->GetConstraintGroup(QuorConstraintDensity);
    // The "Parallel" prefix expected below depends on this initial order, so the test stops here
    // if it differs.
    ASSERT_EQ(density->parameters.evaluationOrder, 1);
    density->Apply(0.1f);
    const std::vector<Sample> samples = AllSamples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples[0].name, "Parallel Density");
}

// ---------------------------------------------------------------------------
// Exported group functions

TEST(GroupParametersApi, ThirteenBytesRoundTripForEveryType)
{
    QuorSolver* s = CreateSolver(1);
    for (int type = 0; type < QuorConstraintTypeCount; ++type)
    {
        SCOPED_TRACE(type);
        // For type 0 the pattern runs 0x11, 0x22 and so on up to 0xCC. Distinct bytes reveal
        // swapped or shifted fields, and adding the type makes the pattern differ between
        // neighbouring groups.
        unsigned char in[13];
        for (int i = 0; i < 13; ++i)
            in[i] = static_cast<unsigned char>(0x11 * (i + 1) + type);
        in[12] = static_cast<unsigned char>(type % 2); // enabled is a bool byte
        SetConstraintGroupParameters(s, type, reinterpret_cast<const ConstraintGroupParameters*>(in));
        // Four guard bytes follow the thirteen. A getter that copied a struct padded to 16 bytes
        // would overwrite the first three of them.
        unsigned char out[17];
        std::memset(out, 0xCD, sizeof(out));
        GetConstraintGroupParameters(s, type, reinterpret_cast<ConstraintGroupParameters*>(out));
        EXPECT_EQ(std::memcmp(in, out, 13), 0);
        for (int i = 13; i < 17; ++i)
            EXPECT_EQ(out[i], 0xCD) << "byte " << i;
    }
    DestroySolver(s);
}

TEST(GroupParametersApi, TypesOutsideTheTableAreIgnored)
{
    QuorSolver* s = CreateSolver(1);
    // The 99 iterations act as a marker: had a rejected type been written into some group's entry,
    // the final loop would find it instead of the initial 3.
    ConstraintGroupParameters p{0, 99, 2.0f, 0};
    for (int type : {-1, 17, 1000})
    {
        SetConstraintGroupParameters(s, type, &p);
        unsigned char out[13];
        std::memset(out, 0xCD, sizeof(out));
        GetConstraintGroupParameters(s, type, reinterpret_cast<ConstraintGroupParameters*>(out));
        for (unsigned char b : out)
            EXPECT_EQ(b, 0xCD);
    }
    for (int type = 0; type < QuorConstraintTypeCount; ++type)
        EXPECT_EQ(GroupParameters(s, type).iterations, 3);
    DestroySolver(s);
}

TEST(GroupCountsApi, IndexedGroupsReportTheirActiveConstraints)
{
    QuorSolver* s = CreateSolver(1);
    for (int type : {QuorConstraintDensity})
    {
        SCOPED_TRACE(type);
        // The cast also checks that the group is index-addressed; for another kind of group it
        // yields null and the assertion stops the test.
        auto* group = dynamic_cast<Quor::ConstraintGroup*>(Internal(s)->GetConstraintGroup(type));
        ASSERT_NE(group, nullptr);
        group->activeConstraints = {4, 8, 15, 16 + type};
        EXPECT_EQ(GetConstraintCount(s, type), 4);
        int32_t out[5] = {-1, -1, -1, -1, -1};
        // The limit of 3 is below the four active entries, so the first three are copied and
        // out[3] keeps its -1. A limit of 0 copies nothing.
        GetActiveConstraintIndices(s, out, 3, type);
        EXPECT_EQ(out[0], 4);
        EXPECT_EQ(out[1], 8);
        EXPECT_EQ(out[2], 15);
        EXPECT_EQ(out[3], -1);
        GetActiveConstraintIndices(s, out, 0, type);
        EXPECT_EQ(out[3], -1);
    }
    DestroySolver(s);
}

// The contact groups count their contacts; each friction group counts those
// of its collision group, whose contacts it works on.
TEST(GroupCountsApi, ContactGroupsReportTheirContacts)
{
    QuorSolver* s = CreateSolver(1);
    Quor::Solver& solver = *Internal(s);
    auto& particles = static_cast<Quor::ParticleCollisionConstraintGroup&>(
        *solver.GetConstraintGroup(QuorConstraintParticleCollision));
    auto& colliders =
        static_cast<Quor::CollisionConstraintGroup&>(*solver.GetConstraintGroup(QuorConstraintCollision));
    // The contact lists are filled directly, without running collision detection. Their sizes
    // differ so that a friction group reading the wrong collision group would report 5 instead of
    // 3, or the reverse.
    particles.contacts.resize(3);
    colliders.contacts.resize(5);
    EXPECT_EQ(GetConstraintCount(s, QuorConstraintParticleCollision), 3);
    EXPECT_EQ(GetConstraintCount(s, QuorConstraintParticleFriction), 3);
    EXPECT_EQ(GetConstraintCount(s, QuorConstraintCollision), 5);
    EXPECT_EQ(GetConstraintCount(s, QuorConstraintFriction), 5);
    DestroySolver(s);
}

// Batched kinds keep their constraints in batches, whose counts the host reads
// from the batches; for them, and for types outside the table, the group
// functions report 0 and copy nothing.
TEST(GroupCountsApi, BatchedAndUnknownTypesReportZeroAndCopyNothing)
{
    QuorSolver* s = CreateSolver(1);
    // With five active constraints in a batch, a reported 0 cannot be put down to a solver that
    // has no constraints.
    QuorHandle* batch = CreateBatch(QuorConstraintDistance);
    SetConstraintCount(batch, 5);
    SetActiveConstraints(batch, 5);
    AddBatch(s, batch);
    Finish(CollisionDetection(s, 0.01f));
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, -1, 17, 1 << 30})
    {
        SCOPED_TRACE(type);
        EXPECT_EQ(GetConstraintCount(s, type), 0);
        // The -7 is neither a count nor a valid index, so a stray write into the buffer shows.
        int32_t out[2] = {-7, -7};
        GetActiveConstraintIndices(s, out, 2, type);
        EXPECT_EQ(out[0], -7);
        EXPECT_EQ(out[1], -7);
    }
    DestroyBatch(batch);
    DestroySolver(s);
}
