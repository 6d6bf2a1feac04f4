// The solver object through the C interface: lifetime, capacity, the active
// list, deformable triangles, phase words, parameters and the group table.
#include "collision/CollisionMaterial.h"
#include "constraints/ConstraintGroup.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr const char* kInitializationMessage =
    "Quor solver could not be initialized. Make sure constructor parameters are within the allowed ranges.";

// A solver released at the end of the test, also when an assertion fails.
struct SolverPtr
{
    explicit SolverPtr(int capacity) : handle(CreateSolver(capacity)) {}
    ~SolverPtr() { DestroySolver(handle); }
    SolverPtr(const SolverPtr&) = delete;
    SolverPtr& operator=(const SolverPtr&) = delete;
    QuorSolver* handle;
    Quor::Solver* operator->() const { return Internal(handle); }
};

std::vector<int> Triangles(QuorSolver* s)
{
    return Internal(s)->deformableTriangles;
}
} // namespace

// No exception crosses the C interface: a negative capacity gives NULL. The
// address sanitizer build reports a leak if the solver's storage, anything it
// allocated before the check, or the exception object survives.
TEST(SolverLifetime, NegativeCapacityGivesNullAndLeaksNothing)
{
    for (int32_t capacity : {-1, -7, std::numeric_limits<int32_t>::min()})
    {
        QuorSolver* s = nullptr;
        EXPECT_NO_THROW(s = CreateSolver(capacity)) << capacity;
        EXPECT_EQ(s, nullptr) << capacity;
        DestroySolver(s);
    }
}

// Inside the library the constructor still reports the failure, as a pointer to
// a standard exception with the documented message; CreateSolver catches it.
TEST(SolverLifetime, ConstructorThrowsTheInitializationExceptionPointer)
{
    bool caught = false;
    try
    {
        Quor::Solver solver(-1);
    }
    catch (std::exception* e)
    {
        caught = true;
        EXPECT_NE(dynamic_cast<Quor::SolverInitializationException*>(e), nullptr);
        EXPECT_STREQ(e->what(), kInitializationMessage);
        delete e;
    }
    EXPECT_TRUE(caught);
}

TEST(SolverLifetime, ZeroCapacityGivesAWorkingSolverWithoutParticles)
{
    SolverPtr s(0);
    ASSERT_NE(s.handle, nullptr);
    EXPECT_EQ(s->capacity, 0);
    const int32_t indices[] = {0, 1, 2};
    EXPECT_EQ(SetActiveParticles(s.handle, indices, 3), 0);
    EXPECT_TRUE(s->activeParticles.empty());
    EXPECT_TRUE(s->collisionMaterials.empty());
    // Stepping a solver with nothing to simulate completes.
    RunFrame(s.handle, 0.02f);
}

TEST(SolverLifetime, ConstructionStateIsAtRest)
{
    SolverPtr s(8);
    EXPECT_EQ(s->capacity, 8);
    EXPECT_EQ(s->positions, nullptr);
    EXPECT_EQ(s->velocities, nullptr);
    EXPECT_EQ(s->phases, nullptr);
    EXPECT_TRUE(s->activeParticles.empty());
    EXPECT_TRUE(s->deformableTriangles.empty());
    EXPECT_EQ(s->collisionMaterials.size(), 8u);
    EXPECT_EQ(s->worldInverseInertiaTensors.size(), 8u);
    EXPECT_EQ(s->dimensionMask, Vector4(1, 1, 1, 1));
    EXPECT_EQ(s->frameLinearVelocity, Vector4::Zero());
    EXPECT_EQ(s->frameAngularAcceleration, Vector4::Zero());
    EXPECT_EQ(s->bounds.min, Vector4(FLT_MAX, FLT_MAX, FLT_MAX, 0));
    EXPECT_EQ(s->bounds.max, Vector4(-FLT_MAX, -FLT_MAX, -FLT_MAX, 0));
    ASSERT_EQ(s->constraintGroups.size(), 17u);
    EXPECT_NE(s->taskManager, nullptr);
}

// ---------------------------------------------------------------------------
// Active particles

struct ActiveCase
{
    const char* name;
    int capacity;
    std::vector<int32_t> indices;
    int32_t count;
    std::vector<int> stored;
};

class ActiveParticles : public ::testing::TestWithParam<ActiveCase>
{
};

TEST_P(ActiveParticles, KeepsTheFirstCapacityIndicesSorted)
{
    const ActiveCase& c = GetParam();
    SolverPtr s(c.capacity);
    EXPECT_EQ(SetActiveParticles(s.handle, c.indices.data(), c.count), static_cast<int32_t>(c.stored.size()));
    EXPECT_EQ(s->activeParticles, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActiveParticles,
    ::testing::Values(ActiveCase{"SortedWithinCapacity", 10, {5, 1, 3}, 3, {1, 3, 5}},
                      ActiveCase{"ClippedBeforeSorting", 2, {5, 1, 3}, 3, {1, 5}},
                      ActiveCase{"DuplicatesDropped", 10, {4, 2, 4, 4, 2}, 5, {2, 4}},
                      ActiveCase{"DuplicatesDroppedAfterClipping", 3, {4, 2, 4, 2}, 4, {2, 4}},
                      ActiveCase{"CountBelowArraySize", 10, {9, 8, 7, 6}, 2, {8, 9}},
                      ActiveCase{"NegativeCountStoresNothing", 10, {5, 1, 3}, -1, {}},
                      ActiveCase{"IndicesNotComparedAgainstCapacity", 4, {12, 3}, 2, {3, 12}}),
    [](const ::testing::TestParamInfo<ActiveCase>& info) { return std::string(info.param.name); });

TEST(ActiveParticlesReplace, ASecondCallReplacesTheList)
{
    SolverPtr s(10);
    const int32_t first[] = {9, 8, 7, 6, 5};
    const int32_t second[] = {3, 0};
    EXPECT_EQ(SetActiveParticles(s.handle, first, 5), 5);
    EXPECT_EQ(SetActiveParticles(s.handle, second, 2), 2);
    EXPECT_EQ(s->activeParticles, (std::vector<int>{0, 3}));
}

// ---------------------------------------------------------------------------
// Deformable triangles

TEST(DeformableTriangles, WritingPastTheEndGrowsTheList)
{
    SolverPtr s(16);
    const int32_t t[] = {7, 8, 9};
    SetDeformableTriangles(s.handle, t, 1, 2);
    EXPECT_EQ(GetDeformableTriangleCount(s.handle), 3);
    const std::vector<int> list = Triangles(s.handle);
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(std::vector<int>(list.begin() + 6, list.end()), (std::vector<int>{7, 8, 9}));
}

TEST(DeformableTriangles, OverwritingKeepsTheTrianglesAfterTheRange)
{
    SolverPtr s(16);
    const int32_t four[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    SetDeformableTriangles(s.handle, four, 4, 0);
    const int32_t one[] = {13, 14, 15};
    SetDeformableTriangles(s.handle, one, 1, 1);
    EXPECT_EQ(GetDeformableTriangleCount(s.handle), 4);
    EXPECT_EQ(Triangles(s.handle), (std::vector<int>{0, 1, 2, 13, 14, 15, 6, 7, 8, 9, 10, 11}));
    // Ending exactly at the old end does not change the count either.
    SetDeformableTriangles(s.handle, one, 1, 3);
    EXPECT_EQ(GetDeformableTriangleCount(s.handle), 4);
    EXPECT_EQ(Triangles(s.handle), (std::vector<int>{0, 1, 2, 13, 14, 15, 6, 7, 8, 13, 14, 15}));
}

// Ranges that start before the list or end past the largest triangle count an
// int can address write nothing, in checked and release builds alike.
TEST(DeformableTriangles, NegativeOrOverflowingRangesWriteNothing)
{
    SolverPtr s(16);
    const int32_t two[] = {0, 1, 2, 3, 4, 5};
    SetDeformableTriangles(s.handle, two, 2, 0);
    const int32_t maxInt = std::numeric_limits<int32_t>::max();
    const int32_t t[] = {7, 8, 9, 10, 11, 12};
    const struct
    {
        int32_t count, offset;
    } cases[] = {{1, -1}, {2, -2}, {1, maxInt}, {2, maxInt - 1}, {1, maxInt / 3}, {maxInt, 1}};
    for (const auto& c : cases)
    {
        SetDeformableTriangles(s.handle, t, c.count, c.offset);
        EXPECT_EQ(Triangles(s.handle), (std::vector<int>{0, 1, 2, 3, 4, 5}))
            << "count " << c.count << ", offset " << c.offset;
    }
}

struct RemoveCase
{
    const char* name;
    int32_t count;
    int32_t offset;
    int32_t removed;
    std::vector<int> remaining; // first index of every remaining triangle
};

class RemoveDeformable : public ::testing::TestWithParam<RemoveCase>
{
};

// Four triangles, triangle k holding (3k, 3k + 1, 3k + 2).
TEST_P(RemoveDeformable, RemovesTheRangeAndKeepsTheOrder)
{
    const RemoveCase& c = GetParam();
    SolverPtr s(16);
    const int32_t four[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    SetDeformableTriangles(s.handle, four, 4, 0);
    EXPECT_EQ(RemoveDeformableTriangles(s.handle, c.count, c.offset), c.removed);
    std::vector<int> expected;
    for (int first : c.remaining)
        expected.insert(expected.end(), {first, first + 1, first + 2});
    EXPECT_EQ(Triangles(s.handle), expected);
    EXPECT_EQ(GetDeformableTriangleCount(s.handle), static_cast<int32_t>(c.remaining.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, RemoveDeformable,
                         ::testing::Values(RemoveCase{"NegativeCountRemovesAll", -1, 0, 4, {}},
                                           RemoveCase{"NegativeCountIgnoresOffset", -1, 3, 4, {}},
                                           RemoveCase{"ClippedAtTheEnd", 5, 1, 3, {0}},
                                           RemoveCase{"MiddleRange", 2, 1, 2, {0, 9}},
                                           RemoveCase{"OffsetAtTheEnd", 1, 4, 0, {0, 3, 6, 9}},
                                           RemoveCase{"OffsetBeyondTheEnd", 2, 10, 0, {0, 3, 6, 9}},
                                           RemoveCase{"ZeroCount", 0, 1, 0, {0, 3, 6, 9}},
                                           // Before the start: nothing, in every build.
                                           RemoveCase{"NegativeOffset", 1, -1, 0, {0, 3, 6, 9}},
                                           RemoveCase{"NegativeOffsetLongRange", 3, -2, 0, {0, 3, 6, 9}}),
                         [](const ::testing::TestParamInfo<RemoveCase>& info)
                         { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Phase words

TEST(PhaseWord, GroupBitsAboveBit23AreDroppedAndFlagsKeptUnshifted)
{
    const int32_t flags = QuorPhaseSelfCollide | QuorPhaseFluid;
    const int32_t group = 0x7F123456;
    const int32_t phase = MakePhase(group, flags);
    EXPECT_EQ(static_cast<uint32_t>(phase), 0x03123456u);
    EXPECT_EQ(GetGroupFromPhase(phase), 0x123456);
    EXPECT_EQ(GetFlagsFromPhase(phase), flags);
}

TEST(PhaseWord, NegativeGroupsAndTheTopFlagBit)
{
    // -1 has every bit set: its low 24 bits are the group.
    EXPECT_EQ(MakePhase(-1, 0), 0x00FFFFFF);
    const int32_t top = static_cast<int32_t>(0x80000000u);
    const int32_t phase = MakePhase(5, top | QuorPhaseOrientedContact);
    EXPECT_EQ(GetGroupFromPhase(phase), 5);
    EXPECT_EQ(static_cast<uint32_t>(GetFlagsFromPhase(phase)), 0x84000000u);
    // Flags are not masked: low bits passed as flags end up in the group.
    EXPECT_EQ(MakePhase(0x10, 0x3), 0x13);
}

// ---------------------------------------------------------------------------
// Parameters

TEST(SolverParametersTest, DefaultsAfterCreation)
{
    SolverPtr s(1);
    const SolverParameters p = Parameters(s.handle);
    EXPECT_EQ(p.mode, 0);
    EXPECT_EQ(p.interpolation, 1);
    EXPECT_EQ(p.gravity[0], 0.0f);
    EXPECT_EQ(p.gravity[1], -9.81f);
    EXPECT_EQ(p.gravity[2], 0.0f);
    EXPECT_EQ(p.damping, 0.0f);
    EXPECT_EQ(p.shockPropagation, 0.0f);
    EXPECT_EQ(p.maxAnisotropy, 3.0f);
    EXPECT_EQ(p.maxDepenetration, 0.3f);
    EXPECT_EQ(p.sleepThreshold, 0.001f);
}

TEST(SolverParametersTest, SetThenGetReturnsTheSameTenWords)
{
    SolverPtr s(1);
    uint32_t words[10];
    for (uint32_t i = 0; i < 10; ++i)
        words[i] = 0x40000000u + 0x01010101u * (i + 1); // distinct, all valid floats
    SolverParameters in;
    std::memcpy(&in, words, sizeof(in));
    SetSolverParameters(s.handle, &in);

    unsigned char out[sizeof(SolverParameters) + 4];
    std::memset(out, 0xAB, sizeof(out));
    GetSolverParameters(s.handle, reinterpret_cast<SolverParameters*>(out));
    EXPECT_EQ(std::memcmp(out, words, sizeof(words)), 0);
    for (size_t i = sizeof(SolverParameters); i < sizeof(out); ++i)
        EXPECT_EQ(out[i], 0xAB) << "byte " << i << " written past the record";
}

// ---------------------------------------------------------------------------
// Capacity

TEST(Capacity, ShrinkingDropsMaterialsOfRemovedParticlesButNotActiveIndices)
{
    SolverPtr s(10);
    std::vector<std::weak_ptr<Quor::CollisionMaterial>> materials;
    for (int i = 0; i < 10; ++i)
    {
        auto m = std::make_shared<Quor::CollisionMaterial>();
        materials.push_back(m);
        s->SetCollisionMaterial(i, m);
    }
    const int32_t active[] = {9, 0, 5, 7};
    ASSERT_EQ(SetActiveParticles(s.handle, active, 4), 4);

    SetCapacity(s.handle, 4);
    EXPECT_EQ(s->capacity, 4);
    EXPECT_EQ(s->collisionMaterials.size(), 4u);
    EXPECT_EQ(s->worldInverseInertiaTensors.size(), 4u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(materials[static_cast<size_t>(i)].expired(), i >= 4) << "material " << i;
    EXPECT_EQ(s->activeParticles, (std::vector<int>{0, 5, 7, 9}));

    // Outside the list a material is not stored.
    auto extra = std::make_shared<Quor::CollisionMaterial>();
    s->SetCollisionMaterial(7, extra);
    s->SetCollisionMaterial(-1, extra);
    EXPECT_EQ(extra.use_count(), 1);

    // Growing adds empty slots and keeps the existing ones.
    SetCapacity(s.handle, 6);
    ASSERT_EQ(s->collisionMaterials.size(), 6u);
    EXPECT_NE(s->collisionMaterials[3], nullptr);
    EXPECT_EQ(s->collisionMaterials[4], nullptr);
    EXPECT_EQ(s->collisionMaterials[5], nullptr);
    // The active list is clipped against the new capacity only when it is set again.
    const int32_t many[] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(SetActiveParticles(s.handle, many, 8), 6);
}

TEST(Capacity, AnEmptyReferenceClearsAMaterial)
{
    SolverPtr s(3);
    auto m = std::make_shared<Quor::CollisionMaterial>();
    s->SetCollisionMaterial(1, m);
    EXPECT_EQ(m.use_count(), 2);
    s->SetCollisionMaterial(1, nullptr);
    EXPECT_EQ(m.use_count(), 1);
}

// ---------------------------------------------------------------------------
// The constraint group table

struct GroupCase
{
    int type;
    const char* name;
    int evaluationOrder;
};

TEST(GroupTable, NamesAndDefaultParametersOfTheSeventeenGroups)
{
    const GroupCase table[] = {
        {QuorConstraintTether, "Tether", 0},
        {QuorConstraintVolume, "Volume", 0},
        {QuorConstraintChain, "Chain", 0},
        {QuorConstraintBend, "Bend", 0},
        {QuorConstraintDistance, "Distance", 0},
        {QuorConstraintShapeMatching, "ShapeMatching", 0},
        {QuorConstraintBendTwist, "BendTwist", 0},
        {QuorConstraintStretchShear, "StretchShear", 0},
        {QuorConstraintPin, "Pin", 0},
        {QuorConstraintParticleCollision, "ParticleCollision", 1},
        {QuorConstraintDensity, "Density", 1},
        {QuorConstraintCollision, "Collision", 1},
        {QuorConstraintSkin, "Skin", 0},
        {QuorConstraintAerodynamic, "Aerodynamic", 0},
        {QuorConstraintStitch, "Stitch", 0},
        {QuorConstraintParticleFriction, "ParticleFriction", 1},
        {QuorConstraintFriction, "Friction", 1},
    };
    SolverPtr s(4);
    for (const GroupCase& c : table)
    {
        SCOPED_TRACE(c.name);
        Quor::ConstraintGroupBase* group = s->GetConstraintGroup(c.type);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->GetName(), c.name);
        EXPECT_EQ(group->solver, s.operator->());
        const ConstraintGroupParameters p = GroupParameters(s.handle, c.type);
        EXPECT_EQ(p.evaluationOrder, c.evaluationOrder);
        EXPECT_EQ(p.iterations, 3);
        EXPECT_EQ(p.SORFactor, 1.0f);
        EXPECT_EQ(p.enabled, 1);
        // Only the contact, friction and density groups address constraints by index.
        const bool indexed = dynamic_cast<Quor::ConstraintGroup*>(group) != nullptr;
        EXPECT_EQ(indexed, c.evaluationOrder == 1);
    }
}

TEST(GroupTable, EvaluationOrderPutsFrictionRightAfterItsContacts)
{
    SolverPtr s(1);
    EXPECT_EQ(s->evaluationOrder,
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 10, 11, 16, 12, 13, 14}));
}
