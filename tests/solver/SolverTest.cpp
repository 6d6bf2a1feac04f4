// The solver object through the C interface: lifetime, capacity, the active
// list, deformable triangles, phase words and parameters, each observed the
// way a host observes it.
#include "collision/CollisionMaterial.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cfloat>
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
    const int32_t indices[] = {0, 1, 2};
    EXPECT_EQ(SetActiveParticles(s.handle, indices, 3), 0);
    // Stepping a solver with nothing to simulate completes.
    RunFrame(s.handle, 0.02f);
}

// A fresh solver simulates nothing until the host says so: no particle is
// active (a frame leaves every bound particle as it was), it holds no
// triangles and no constraints, and its frame has not moved (carrying the
// frame's motion into the particles changes nothing). Once all are active,
// every one below the capacity is integrated.
TEST(SolverLifetime, FreshSolverSimulatesNothingUntilTold)
{
    const int n = 8;
    SolverPtr s(n);
    HostParticles host(n);
    host.Bind(s.handle);
    for (int i = 0; i < n; ++i)
    {
        host.positions[i] = Vector4(static_cast<float>(i), 1.0f, 2.0f, 0.0f);
        host.velocities[i] = Vector4(1.0f, -1.0f, 0.5f, 0.0f);
    }
    const HostParticles before = host;
    ApplyFrame(s.handle, 1.0f, 1.0f, 1.0f, 1.0f, 0.02f);
    RunFrame(s.handle, 0.02f);
    EXPECT_EQ(host.positions, before.positions);
    EXPECT_EQ(host.velocities, before.velocities);
    EXPECT_EQ(GetDeformableTriangleCount(s.handle), 0);
    for (int type = 0; type < QuorConstraintTypeCount; ++type)
        EXPECT_EQ(GetConstraintCount(s.handle, type), 0) << "type " << type;
    float lo[3], hi[3];
    GetBounds(s.handle, lo, hi);
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(lo[k], FLT_MAX);
        EXPECT_EQ(hi[k], -FLT_MAX);
    }

    host.ActivateAll(s.handle);
    RunFrame(s.handle, 0.02f);
    for (int i = 0; i < n; ++i)
        EXPECT_NE(host.positions[i], before.positions[i]) << "particle " << i;
}

// ---------------------------------------------------------------------------
// Active particles

namespace
{
// Host arrays for 16 particles at rest at the origin, whatever the solver's
// capacity. Under the default gravity a step moves exactly the active ones.
std::vector<int> Moving(QuorSolver* s, HostParticles& host)
{
    RunFrame(s, 0.05f);
    std::vector<int> moving;
    for (int i = 0; i < host.count; ++i)
        if (host.positions[static_cast<size_t>(i)] != Vector4::Zero())
            moving.push_back(i);
    return moving;
}
} // namespace

struct ActiveCase
{
    const char* name;
    int capacity;
    std::vector<int32_t> indices;
    int32_t count;
    int32_t stored;
    std::vector<int> moving;
};

class ActiveParticles : public ::testing::TestWithParam<ActiveCase>
{
};

TEST_P(ActiveParticles, AStepMovesTheFirstCountIndicesThatFitTheCapacity)
{
    const ActiveCase& c = GetParam();
    SolverPtr s(c.capacity);
    HostParticles host(16);
    host.Bind(s.handle);
    EXPECT_EQ(SetActiveParticles(s.handle, c.indices.data(), c.count), c.stored);
    EXPECT_EQ(Moving(s.handle, host), c.moving);
}

// Indices are not checked against the capacity: an index beyond it is stored
// as given (stepping it would be a host error, not tried here), and only the
// count is clipped to the capacity; the count shows both.
TEST(ActiveParticlesUnchecked, IndicesBeyondTheCapacityCountAsActive)
{
    SolverPtr s(4);
    const int32_t indices[] = {12, 3};
    EXPECT_EQ(SetActiveParticles(s.handle, indices, 2), 2);
    const int32_t more[] = {5, 1, 3};
    SolverPtr two(2);
    EXPECT_EQ(SetActiveParticles(two.handle, more, 3), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ActiveParticles,
    ::testing::Values(ActiveCase{"SortedWithinCapacity", 10, {5, 1, 3}, 3, 3, {1, 3, 5}},
                      ActiveCase{"ClippedBeforeDroppingDuplicates", 2, {1, 1, 0}, 3, 1, {1}},
                      ActiveCase{"DuplicatesDropped", 10, {4, 2, 4, 4, 2}, 5, 2, {2, 4}},
                      ActiveCase{"DuplicatesDroppedAfterClipping", 3, {2, 0, 2, 1}, 4, 2, {0, 2}},
                      ActiveCase{"CountBelowArraySize", 10, {9, 8, 7, 6}, 2, 2, {8, 9}},
                      ActiveCase{"NegativeCountStoresNothing", 10, {5, 1, 3}, -1, 0, {}}),
    [](const ::testing::TestParamInfo<ActiveCase>& info) { return std::string(info.param.name); });

TEST(ActiveParticlesReplace, ASecondCallReplacesTheList)
{
    SolverPtr s(10);
    HostParticles host(16);
    host.Bind(s.handle);
    const int32_t first[] = {9, 8, 7, 6, 5};
    const int32_t second[] = {3, 0};
    EXPECT_EQ(SetActiveParticles(s.handle, first, 5), 5);
    EXPECT_EQ(SetActiveParticles(s.handle, second, 2), 2);
    EXPECT_EQ(Moving(s.handle, host), (std::vector<int>{0, 3}));
}

// ---------------------------------------------------------------------------
// Deformable triangles

namespace
{
// The triangles a solver holds, as a host sees them: with no particle active,
// the end-of-frame normals are the raw sums of the face vectors
// (b - a) x (c - a) of the triangles each particle belongs to (inactive
// particles are not normalised). The particles sit on the curve
// (t, t^2 / 4, t^3 / 32), on which no three distinct points lie on a line, so
// every triangle of distinct particles leaves its own mark, winding included.
class TriangleHost
{
public:
    TriangleHost() : s(16), host(16)
    {
        host.Bind(s.handle);
        for (int i = 0; i < host.count; ++i)
        {
            const float t = static_cast<float>(i);
            host.positions[static_cast<size_t>(i)] = Vector4(t, t * t / 4.0f, t * t * t / 32.0f, 0.0f);
        }
    }

    void ExpectTriangles(const std::vector<int>& triangles)
    {
        EXPECT_EQ(GetDeformableTriangleCount(s.handle), static_cast<int32_t>(triangles.size() / 3));
        ApplyPositionInterpolation(s.handle, nullptr, nullptr, 0.0f, 0.0f);
        AlignedVector<Vector4> expected(static_cast<size_t>(host.count), Vector4::Zero());
        std::vector<float> scale(static_cast<size_t>(host.count), 1.0f);
        for (size_t t = 0; t + 2 < triangles.size(); t += 3)
        {
            const Eigen::Vector3f a = host.positions[static_cast<size_t>(triangles[t])].head<3>();
            const Eigen::Vector3f b = host.positions[static_cast<size_t>(triangles[t + 1])].head<3>();
            const Eigen::Vector3f c = host.positions[static_cast<size_t>(triangles[t + 2])].head<3>();
            const Eigen::Vector3f face = (b - a).cross(c - a);
            for (size_t k = 0; k < 3; ++k)
            {
                const size_t p = static_cast<size_t>(triangles[t + k]);
                expected[p].head<3>() += face;
                scale[p] += face.norm();
            }
        }
        // A few roundings of face vectors of up to ~1e3.
        for (int i = 0; i < host.count; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(host.normals[static_cast<size_t>(i)][k], expected[static_cast<size_t>(i)][k],
                            1e-5f * scale[static_cast<size_t>(i)])
                    << "particle " << i << ", lane " << k;
    }

    SolverPtr s;
    HostParticles host;
};

const int32_t kFourTriangles[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
} // namespace

TEST(DeformableTriangles, WritingPastTheEndGrowsTheList)
{
    TriangleHost h;
    const int32_t t[] = {7, 8, 9};
    SetDeformableTriangles(h.s.handle, t, 1, 2);
    // The two triangles skipped over are (0, 0, 0): they add nothing.
    h.ExpectTriangles({0, 0, 0, 0, 0, 0, 7, 8, 9});
}

TEST(DeformableTriangles, OverwritingKeepsTheTrianglesAfterTheRange)
{
    TriangleHost h;
    SetDeformableTriangles(h.s.handle, kFourTriangles, 4, 0);
    const int32_t one[] = {13, 15, 14};
    SetDeformableTriangles(h.s.handle, one, 1, 1);
    h.ExpectTriangles({0, 1, 2, 13, 15, 14, 6, 7, 8, 9, 10, 11});
    // Ending exactly at the old end does not change the count either.
    SetDeformableTriangles(h.s.handle, one, 1, 3);
    h.ExpectTriangles({0, 1, 2, 13, 15, 14, 6, 7, 8, 13, 15, 14});
}

std::vector<int> Triangles(QuorSolver* s)
{
    return Internal(s)->deformableTriangles;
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
TEST_P(RemoveDeformable, RemovesTheRange)
{
    const RemoveCase& c = GetParam();
    TriangleHost h;
    SetDeformableTriangles(h.s.handle, kFourTriangles, 4, 0);
    EXPECT_EQ(RemoveDeformableTriangles(h.s.handle, c.count, c.offset), c.removed);
    std::vector<int> expected;
    for (int first : c.remaining)
        expected.insert(expected.end(), {first, first + 1, first + 2});
    h.ExpectTriangles(expected);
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

// With the default parameters a particle falls freely under g = 9.81 (y
// down), undamped and in three dimensions. The step's semi-implicit Euler
// gives v_n = -g n dt exactly and y_n = -g dt^2 n (n + 1) / 2, which leads the
// continuous fall y(t) = -g t^2 / 2 by g t dt / 2 (0.082 m after one second
// at 60 steps a second): that lead bounds the difference from the closed
// form, and the scheme's own closed form holds to rounding. A gravity off by
// 1 % already shows in the velocity, which has no lead.
TEST(DefaultParameters, AParticleFallsFreelyUnderStandardGravity)
{
    SolverPtr s(1);
    HostParticles host(1);
    host.Bind(s.handle);
    host.ActivateAll(s.handle);
    host.velocities[0] = Vector4(1.0f, 0.0f, 0.5f, 0.0f);
    const double g = 9.81, dt = 1.0 / 60.0;
    const int steps = 60;
    for (int k = 0; k < steps; ++k)
        RunFrame(s.handle, static_cast<float>(dt));
    const double t = steps * dt;
    const double lead = g * t * dt / 2.0;
    // Rounding: sixty position updates of magnitude ~5, and the velocity
    // derived from the last of them.
    const double rounding = 1e-4;
    EXPECT_NEAR(host.positions[0].y(), -g * t * t / 2.0, lead + rounding);
    EXPECT_NEAR(host.positions[0].y(), -g * t * t / 2.0 - lead, rounding);
    EXPECT_NEAR(host.velocities[0].y(), -g * t, 1e-3);
    // No damping and no planar constraint: the horizontal motion keeps its speed.
    EXPECT_NEAR(host.positions[0].x(), 1.0 * t, rounding);
    EXPECT_NEAR(host.positions[0].z(), 0.5 * t, rounding);
    EXPECT_NEAR(host.velocities[0].x(), 1.0, 1e-4);
    EXPECT_NEAR(host.velocities[0].z(), 0.5, 1e-4);
}

// The default sleep threshold 0.001 stops a particle whose kinetic measure
// 0.5 |v|^2 is at most that, about 4.5 cm/s; gravity is switched off so only
// the threshold decides.
TEST(DefaultParameters, ParticlesSlowerThanTheSleepThresholdStayPut)
{
    SolverPtr s(2);
    HostParticles host(2);
    host.Bind(s.handle);
    host.ActivateAll(s.handle);
    SolverParameters p = Parameters(s.handle);
    p.gravity[1] = 0.0f;
    SetSolverParameters(s.handle, &p);
    host.positions[0] = Vector4(1, 2, 3, 0);
    host.velocities[0] = Vector4(0.04f, 0, 0, 0); // 0.0008: asleep
    host.positions[1] = Vector4(4, 5, 6, 0);
    host.velocities[1] = Vector4(0.05f, 0, 0, 0); // 0.00125: awake
    RunFrame(s.handle, 1.0f / 60.0f);
    EXPECT_EQ(host.positions[0], Vector4(1, 2, 3, 0));
    EXPECT_EQ(host.velocities[0], Vector4::Zero());
    EXPECT_GT(host.positions[1].x(), 4.0f);
    // Re-derived from a position of magnitude 4 (ulp 4.8e-7) over dt.
    EXPECT_NEAR(host.velocities[1].x(), 0.05f, 1e-4f);
}

// By default the render state is interpolated between the host's start arrays
// and the current state.
TEST(DefaultParameters, RenderablePositionsAreInterpolated)
{
    SolverPtr s(2);
    HostParticles host(2);
    host.Bind(s.handle);
    host.positions = {Vector4(2, 4, 6, 0), Vector4(-1, 0, 1, 0)};
    AlignedVector<Vector4> start = {Vector4(0, 0, 0, 0), Vector4(1, 2, 3, 0)};
    AlignedVector<Quaternion> startOrientations(2, Quaternion::Identity());
    ApplyPositionInterpolation(s.handle, C(start.data()), C(startOrientations.data()), 0.02f, 0.01f);
    EXPECT_EQ(host.renderablePositions[0], Vector4(1, 2, 3, 0));
    EXPECT_EQ(host.renderablePositions[1], Vector4(0, 1, 2, 0));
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
