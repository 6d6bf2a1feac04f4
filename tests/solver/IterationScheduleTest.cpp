// Which group the step's constraint projection initialises, applies and
// post-processes, and in which global iteration: observed from the inside with
// a recording batch in every batched group, and through the profiler samples
// "Sequential <name>" / "Parallel <name>" that each pass opens.
#include "support/HostParticles.h"
#include "support/RecordingBatch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace QuorCoreTest;

namespace
{
const int kBatchedKinds[] = {QuorConstraintTether,    QuorConstraintVolume,       QuorConstraintChain,
                             QuorConstraintBend,      QuorConstraintDistance,     QuorConstraintShapeMatching,
                             QuorConstraintBendTwist, QuorConstraintStretchShear, QuorConstraintPin,
                             QuorConstraintSkin,      QuorConstraintAerodynamic,  QuorConstraintStitch};

struct GroupSetting
{
    int type;
    int evaluationOrder;
    int iterations;
    bool enabled;
};

struct ScheduleCase
{
    const char* name;
    std::vector<GroupSetting> groups; // every other group is disabled
    const char* trace;
};

// A solver with one particle and a recording batch (one active constraint) in
// every batched group, already taken in by a collision detection.
class Schedule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        solver = CreateSolver(1);
        host.Bind(solver);
        host.ActivateAll(solver);
        for (int type : kBatchedKinds)
            InstallRecordingBatch(solver, &log, type);
        Finish(CollisionDetection(solver, dt));
    }
    void TearDown() override { DestroySolver(solver); }

    void Configure(const std::vector<GroupSetting>& groups)
    {
        DisableAllGroups(solver);
        for (const GroupSetting& g : groups)
            SetGroup(solver, g.type, g.evaluationOrder, g.iterations, g.enabled);
    }

    std::string TraceOfOneStep()
    {
        log.Clear();
        RunStep(solver, dt);
        return log.Trace();
    }

    const float dt = 0.01f;
    QuorSolver* solver = nullptr;
    HostParticles host{1};
    HookLog log;
};

class ScheduleTable : public Schedule, public ::testing::WithParamInterface<ScheduleCase>
{
};
} // namespace

TEST_P(ScheduleTable, GroupsRunInTheExpectedGlobalIterations)
{
    const ScheduleCase& c = GetParam();
    Configure(c.groups);
    EXPECT_EQ(TraceOfOneStep(), c.trace);
    // The schedule does not depend on the step: a second one is the same.
    EXPECT_EQ(TraceOfOneStep(), c.trace);
}

// The traces list, per global iteration, the groups applied in it; with M
// global iterations a group asking for n passes comes back every ceil(M / n)
// iterations and always in the last one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleTable,
    ::testing::Values(
        // M = 4. Iterations: 1 {T} 2 {T V C} 3 {T} 4 {T V C B}. n = 0: set up and
        // post-processed, never applied.
        ScheduleCase{"FourGlobalIterationsWithFourThreeTwoOneAndZero",
                     {{QuorConstraintTether, 0, 4, true},
                      {QuorConstraintVolume, 0, 3, true},
                      {QuorConstraintChain, 0, 2, true},
                      {QuorConstraintBend, 0, 1, true},
                      {QuorConstraintDistance, 0, 0, true}},
                     "init Tether init Volume init Chain init Bend init Distance "
                     "eval Tether "
                     "eval Tether eval Volume eval Chain "
                     "eval Tether "
                     "eval Tether eval Volume eval Chain eval Bend "
                     "post Tether post Volume post Chain post Bend post Distance"},
        // M = 5. 1 {T} 2 {T V C} 3 {T B} 4 {T V C} 5 {T V C B}.
        ScheduleCase{"FiveGlobalIterations",
                     {{QuorConstraintTether, 0, 5, true},
                      {QuorConstraintVolume, 0, 4, true},
                      {QuorConstraintChain, 0, 3, true},
                      {QuorConstraintBend, 0, 2, true}},
                     "init Tether init Volume init Chain init Bend "
                     "eval Tether "
                     "eval Tether eval Volume eval Chain "
                     "eval Tether eval Bend "
                     "eval Tether eval Volume eval Chain "
                     "eval Tether eval Volume eval Chain eval Bend "
                     "post Tether post Volume post Chain post Bend"},
        // A disabled group is not set up, applied (not even in the last
        // iteration) or post-processed. Jacobi passes are scheduled alike.
        ScheduleCase{"DisabledGroupIsSkippedEverywhere",
                     {{QuorConstraintTether, 0, 4, true},
                      {QuorConstraintVolume, 0, 4, false},
                      {QuorConstraintChain, 1, 2, true}},
                     "init Tether init Chain "
                     "eval Tether "
                     "eval Tether eval Chain "
                     "eval Tether "
                     "eval Tether eval Chain "
                     "post Tether post Chain"},
        // A disabled group's iterations do not count: M = 3, so 1 {T} 2 {T C} 3 {T C}
        // (with M = 8 it would be 3 {T} 4 {C} 6 {T} 8 {T C}).
        ScheduleCase{"DisabledGroupDoesNotRaiseTheIterationCount",
                     {{QuorConstraintTether, 0, 3, true},
                      {QuorConstraintVolume, 0, 8, false},
                      {QuorConstraintChain, 0, 2, true}},
                     "init Tether init Chain "
                     "eval Tether "
                     "eval Tether eval Chain "
                     "eval Tether eval Chain "
                     "post Tether post Chain"},
        // evaluationOrder 2: set up, post-processed and counted (M = 4, so
        // 2 {T C} 4 {T C}; with M = 3 it would be 1 {T} 2 {T C} 3 {T C}), never projected.
        ScheduleCase{"UnknownEvaluationOrderCountsButNeverProjects",
                     {{QuorConstraintTether, 0, 3, true},
                      {QuorConstraintVolume, 2, 4, true},
                      {QuorConstraintChain, 0, 2, true}},
                     "init Tether init Volume init Chain "
                     "eval Tether eval Chain "
                     "eval Tether eval Chain "
                     "post Tether post Volume post Chain"},
        // Negative iteration counts behave like 0.
        ScheduleCase{"NegativeIterationsNeverApply",
                     {{QuorConstraintTether, 0, 2, true}, {QuorConstraintVolume, 0, -3, true}},
                     "init Tether init Volume eval Tether eval Tether post Tether post Volume"},
        // M = 0: every group is set up and post-processed, none applied.
        ScheduleCase{"NoIterationsAtAll",
                     {{QuorConstraintTether, 0, 0, true}, {QuorConstraintStitch, 1, 0, true}},
                     "init Tether init Stitch post Tether post Stitch"},
        // The groups follow the solver's evaluation order, not the order of the settings.
        ScheduleCase{"EvaluationOrderOfTheBatchedGroups",
                     {{QuorConstraintStitch, 0, 1, true},
                      {QuorConstraintSkin, 1, 1, true},
                      {QuorConstraintPin, 0, 1, true},
                      {QuorConstraintTether, 0, 1, true},
                      {QuorConstraintShapeMatching, 0, 1, true}},
                     "init Tether init ShapeMatching init Pin init Skin init Stitch "
                     "eval Tether eval ShapeMatching eval Pin eval Skin eval Stitch "
                     "post Tether post ShapeMatching post Pin post Skin post Stitch"},
        // The aerodynamic group runs once before the prediction (set up, then one
        // pass), is never post-processed, and its iterations do not count:
        // M = 3 gives 1 {T} 2 {T V} 3 {T V}; M = 5 would give 2 {T} 3 {V} 4 {T} 5 {T V}.
        ScheduleCase{"AerodynamicRunsOnceBeforeTheProjection",
                     {{QuorConstraintAerodynamic, 0, 5, true},
                      {QuorConstraintTether, 0, 3, true},
                      {QuorConstraintVolume, 0, 2, true}},
                     "init Aerodynamic eval Aerodynamic "
                     "init Tether init Volume "
                     "eval Tether "
                     "eval Tether eval Volume "
                     "eval Tether eval Volume "
                     "post Tether post Volume"},
        ScheduleCase{"DisabledAerodynamicGroupIsNotSetUp",
                     {{QuorConstraintAerodynamic, 0, 1, false}, {QuorConstraintTether, 0, 1, true}},
                     "init Tether eval Tether post Tether"},
        ScheduleCase{"AllGroupsDisabled", {}, ""}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return std::string(info.param.name); });

// Every iteration passes packets to the batch of each group applied in it:
// the multipliers are reset once per step, in Initialize, not per pass. The
// batch declares six constraints and the host activates five.
TEST(ScheduleOfOneBatch, InitializeAndPostprocessRunOncePerStepForEveryActiveConstraint)
{
    HookLog log;
    QuorSolver* solver = CreateSolver(1);
    HostParticles host(1);
    host.Bind(solver);
    host.ActivateAll(solver);
    DisableAllGroups(solver);
    SetGroup(solver, QuorConstraintDistance, 0, 3, true);
    QuorHandle* box = Box(MakeRecordingBatch(&log, QuorConstraintDistance, 6));
    SetActiveConstraints(box, 5);
    AddBatch(solver, box);
    Finish(CollisionDetection(solver, 0.01f));
    log.Clear();
    RunStep(solver, 0.01f);
    int initialized = 0, postprocessed = 0, evaluated = 0;
    for (const HookCall& call : log.Calls())
    {
        initialized += call.hook == Hook::Initialize;
        postprocessed += call.hook == Hook::Postprocess;
        evaluated += call.hook == Hook::Evaluate ? call.count : 0;
    }
    EXPECT_EQ(initialized, 5);
    EXPECT_EQ(postprocessed, 5);
    EXPECT_EQ(evaluated, 3 * 5);
    DestroyBatch(box);
    DestroySolver(solver);
}

// ---------------------------------------------------------------------------
// Observed through the profiler. With a pool of zero workers every sample is
// recorded on the calling thread, so reading them after the step races with
// nothing.

namespace
{
std::vector<std::string> PassSamples()
{
    std::vector<std::string> passes;
    for (const std::string& name : SampleNames(""))
        if (name.rfind("Sequential ", 0) == 0 || name.rfind("Parallel ", 0) == 0)
            passes.push_back(name);
    return passes;
}

class ProfiledSchedule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(pool.Workers(), 0);
        solver = CreateSolver(4);
        host.Bind(solver);
        host.ActivateAll(solver);
    }
    void TearDown() override { DestroySolver(solver); }

    std::vector<std::string> PassesOfOneFrame()
    {
        ScopedProfiler profiler;
        RunFrame(solver, 0.01f);
        return PassSamples();
    }

    ScopedWorkerCount pool{0};
    QuorSolver* solver = nullptr;
    HostParticles host{4};
};
} // namespace

TEST_F(ProfiledSchedule, OnePassOfEveryGroupFollowsTheEvaluationOrder)
{
    for (int type = 0; type < QuorConstraintTypeCount; ++type)
    {
        ConstraintGroupParameters p = GroupParameters(solver, type);
        p.iterations = 1;
        SetConstraintGroupParameters(solver, type, &p);
    }
    const std::vector<std::string> expected = {"Sequential Aerodynamic", // before the prediction
                                               "Sequential Tether",
                                               "Sequential Volume",
                                               "Sequential Chain",
                                               "Sequential Bend",
                                               "Sequential Distance",
                                               "Sequential ShapeMatching",
                                               "Sequential BendTwist",
                                               "Sequential StretchShear",
                                               "Sequential Pin",
                                               "Parallel ParticleCollision",
                                               "Parallel ParticleFriction",
                                               "Parallel Density",
                                               "Parallel Collision",
                                               "Parallel Friction",
                                               "Sequential Skin",
                                               "Sequential Stitch",
                                               "Parallel ParticleCollision", // the contact groups' extra pass
                                               "Parallel Collision"};
    EXPECT_EQ(PassesOfOneFrame(), expected);
}

// With the group parameters a fresh solver starts with, every group is
// enabled and projected three times a step: the kinds of host batches in
// Gauss-Seidel passes, the contact, friction and density groups in Jacobi
// passes, the two contact groups once more at the very end, and the
// aerodynamic group once, before the prediction. The names are what a host
// reads from the profiler.
TEST_F(ProfiledSchedule, DefaultGroupParametersGiveThreePassesOfEveryGroup)
{
    std::map<std::string, int> passes;
    for (const std::string& name : PassesOfOneFrame())
        ++passes[name];
    const std::map<std::string, int> expected = {
        {"Sequential Aerodynamic", 1},
        {"Sequential Tether", 3},
        {"Sequential Volume", 3},
        {"Sequential Chain", 3},
        {"Sequential Bend", 3},
        {"Sequential Distance", 3},
        {"Sequential ShapeMatching", 3},
        {"Sequential BendTwist", 3},
        {"Sequential StretchShear", 3},
        {"Sequential Pin", 3},
        {"Parallel ParticleCollision", 4},
        {"Parallel ParticleFriction", 3},
        {"Parallel Density", 3},
        {"Parallel Collision", 4},
        {"Parallel Friction", 3},
        {"Sequential Skin", 3},
        {"Sequential Stitch", 3},
    };
    EXPECT_EQ(passes, expected);
}

// M = 2: iteration 1 {PC, Stitch}, iteration 2 {PC, Collision, Stitch}, then
// the extra contact pass {PC, Collision}.
TEST_F(ProfiledSchedule, ContactGroupsGetOneExtraPassAtTheVeryEnd)
{
    DisableAllGroups(solver);
    SetGroup(solver, QuorConstraintParticleCollision, 1, 2, true);
    SetGroup(solver, QuorConstraintCollision, 1, 1, true);
    SetGroup(solver, QuorConstraintStitch, 0, 2, true);
    const std::vector<std::string> expected = {"Parallel ParticleCollision", "Sequential Stitch",
                                               "Parallel ParticleCollision", "Parallel Collision",
                                               "Sequential Stitch",          "Parallel ParticleCollision",
                                               "Parallel Collision"};
    EXPECT_EQ(PassesOfOneFrame(), expected);
}

TEST_F(ProfiledSchedule, ContactGroupsWithoutIterationsOrDisabledGetNoExtraPass)
{
    DisableAllGroups(solver);
    SetGroup(solver, QuorConstraintParticleCollision, 1, 0, true);
    SetGroup(solver, QuorConstraintCollision, 1, 2, false);
    SetGroup(solver, QuorConstraintTether, 0, 1, true);
    EXPECT_EQ(PassesOfOneFrame(), (std::vector<std::string>{"Sequential Tether"}));
}

TEST_F(ProfiledSchedule, SequentialContactGroupsAreNamedSo)
{
    DisableAllGroups(solver);
    SetGroup(solver, QuorConstraintCollision, 0, 1, true);
    EXPECT_EQ(PassesOfOneFrame(), (std::vector<std::string>{"Sequential Collision", "Sequential Collision"}));
}

TEST_F(ProfiledSchedule, EvaluationOrdersOtherThanZeroAndOneOpenNoPass)
{
    DisableAllGroups(solver);
    SetGroup(solver, QuorConstraintTether, 2, 3, true);
    SetGroup(solver, QuorConstraintDensity, -1, 2, true);
    SetGroup(solver, QuorConstraintCollision, 7, 2, true);
    EXPECT_TRUE(PassesOfOneFrame().empty());
}

TEST_F(ProfiledSchedule, AllGroupsDisabledOpenNoPass)
{
    DisableAllGroups(solver);
    EXPECT_TRUE(PassesOfOneFrame().empty());
}

TEST_F(ProfiledSchedule, TheStagesOfAFrameAreSampledByName)
{
    ScopedProfiler profiler;
    RunFrame(solver, 0.01f);
    for (const char* stage : {"Contacts", "Step", "Aerodynamics", "PredictPositions", "ProjectConstraints",
                              "UpdateVelocities", "ApplyInternalForces", "UpdatePositions"})
        EXPECT_EQ(SampleNames(stage).size(), 1u) << stage;
    // The stages run one after another.
    const auto start = [](const char* name) { return Samples(name).at(0).start; };
    EXPECT_LT(start("Aerodynamics"), start("PredictPositions"));
    EXPECT_LT(start("PredictPositions"), start("ProjectConstraints"));
    EXPECT_LT(start("ProjectConstraints"), start("UpdateVelocities"));
    EXPECT_LT(start("UpdateVelocities"), start("ApplyInternalForces"));
    EXPECT_LT(start("ApplyInternalForces"), start("UpdatePositions"));
}
