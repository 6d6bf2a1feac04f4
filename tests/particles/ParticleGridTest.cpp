// The particle grid's rules one at a time: the pair test (groups, fluids,
// reach, rest positions, coincident particles, ellipsoid radii, one-sided
// contacts), cell keys, the stages of Update, the lists an empty search
// leaves, which groups switch the passes on, the fluid count, capacity
// changes and the host's view of the cells.
#include "ParticleGridTestSupport.h"

#include "core/TaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace QuorGridTest;

namespace
{
constexpr int kGroupA = 1;
constexpr int kGroupB = 2;
constexpr int SC = QuorPhaseSelfCollide;
constexpr int FL = QuorPhaseFluid;
constexpr int OC = QuorPhaseOrientedContact;

enum class Outcome
{
    None,
    Contact,
    Interaction
};

const char* Name(Outcome o)
{
    return o == Outcome::None ? "nothing" : o == Outcome::Contact ? "a contact" : "an interaction";
}

// Two particles, i at the origin and j on the x axis, with whatever a case sets.
struct PairCase
{
    const char* name;
    int phaseI, phaseJ;
    float distance; // of j from i along x
    float radiusI = 0.1f, radiusJ = 0.1f;
    float smoothingI = 0.0f, smoothingJ = 0.0f;
    float stickI = 0.0f, stickJ = 0.0f;
    Vector4 restI = Vector4::Zero(), restJ = Vector4::Zero();
    Vector4 velocityJ = Vector4::Zero();
    Outcome expected = Outcome::None;
};

Outcome Classify(const PairCase& c)
{
    GridHost host(2);
    host.phases = {c.phaseI, c.phaseJ};
    host.positions[1] = Vector4(c.distance, 0, 0, 0);
    host.velocities[1] = c.velocityJ;
    host.SetRadius(0, c.radiusI);
    host.SetRadius(1, c.radiusJ);
    host.smoothing = {c.smoothingI, c.smoothingJ};
    if (c.stickI > 0.0f)
        host.SetStick(0, c.stickI);
    if (c.stickJ > 0.0f)
        host.SetStick(1, c.stickJ);
    host.restPositions = {c.restI, c.restJ};
    ContactList contacts;
    Quor::AlignedVector<Interaction> interactions;
    host.Pair(0, 1, contacts, interactions);
    EXPECT_LE(contacts.size() + interactions.size(), 1u) << "at most one record per pair";
    if (!contacts.empty())
        return Outcome::Contact;
    if (!interactions.empty())
    {
        EXPECT_EQ(interactions[0].particleA, 0);
        EXPECT_EQ(interactions[0].particleB, 1);
        EXPECT_EQ(interactions[0].direction, Vector4::Zero());
        return Outcome::Interaction;
    }
    return Outcome::None;
}

void PrintTo(const PairCase& c, std::ostream* os)
{
    *os << c.name;
}

class PairRules : public ::testing::TestWithParam<PairCase>
{
};

TEST_P(PairRules, DecideWhetherAPairIsAContactAnInteractionOrNothing)
{
    const PairCase& c = GetParam();
    const Outcome got = Classify(c);
    EXPECT_EQ(got, c.expected) << "got " << Name(got) << ", expected " << Name(c.expected);
}

// Just beyond 0.5: its square rounds above 0.25.
const float kJustBeyondHalf = std::nextafter(0.5f, 1.0f);
const Vector4 kRestAtOrigin(0, 0, 0, 1);
const Vector4 kRestNear(0.15f, 0, 0, 1);

INSTANTIATE_TEST_SUITE_P(
    Table, PairRules,
    ::testing::Values(
        // Groups: same-group pairs need SelfCollide on both, at any distance.
        PairCase{"SameGroupNeitherSelfCollides", MakePhase(kGroupA, 0), MakePhase(kGroupA, 0), 0.1f},
        PairCase{"SameGroupOnlyOneSelfCollides", MakePhase(kGroupA, SC), MakePhase(kGroupA, 0), 0.1f},
        PairCase{"SameGroupOnlyOtherSelfCollides", MakePhase(kGroupA, 0), MakePhase(kGroupA, SC), 0.1f},
        PairCase{"SameGroupBothSelfCollide", MakePhase(kGroupA, SC), MakePhase(kGroupA, SC), 0.1f, 0.1f, 0.1f,
                 0, 0, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(), Outcome::Contact},
        PairCase{"SameGroupDeepOverlap", MakePhase(kGroupA, 0), MakePhase(kGroupA, 0), 0.02f},
        PairCase{"SameGroupFluidsWithoutSelfCollide", MakePhase(kGroupA, FL), MakePhase(kGroupA, FL), 0.1f,
                 0.1f, 0.1f, 1.0f, 1.0f},
        PairCase{"DifferentGroups", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.1f, 0.1f, 0.1f, 0, 0, 0,
                 0, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(), Outcome::Contact},
        // Fluids: an interaction within the larger smoothing radius, boundary included; never a contact.
        PairCase{"FluidsAtTheLargerSmoothingRadius", MakePhase(kGroupA, FL), MakePhase(kGroupB, FL), 0.5f,
                 0.1f, 0.1f, 0.25f, 0.5f, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(),
                 Outcome::Interaction},
        PairCase{"FluidsJustBeyondTheSmoothingRadius", MakePhase(kGroupA, FL), MakePhase(kGroupB, FL),
                 kJustBeyondHalf, 0.1f, 0.1f, 0.5f, 0.25f},
        PairCase{"FluidsOverlappingBeyondTheSmoothingRadius", MakePhase(kGroupA, FL), MakePhase(kGroupB, FL),
                 0.15f, 0.1f, 0.1f, 0.01f, 0.01f},
        PairCase{"SelfCollidingFluidsOfOneGroup", MakePhase(kGroupA, FL | SC), MakePhase(kGroupA, FL | SC),
                 0.3f, 0.1f, 0.1f, 0.5f, 0.5f, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(),
                 Outcome::Interaction},
        // The predicted positions decide: j moving towards i by 0.3 over the step.
        PairCase{"FluidsThatWillMeet", MakePhase(kGroupA, FL), MakePhase(kGroupB, FL), 0.8f, 0.1f, 0.1f, 0.6f,
                 0.6f, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4(-15.0f, 0, 0, 0),
                 Outcome::Interaction},
        // A fluid and a solid are two solids.
        PairCase{"FluidAndSolidOverlapping", MakePhase(kGroupA, FL), MakePhase(kGroupB, 0), 0.15f, 0.1f, 0.1f,
                 1.0f, 1.0f, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(), Outcome::Contact},
        PairCase{"FluidAndSolidWithinSmoothingRadiusOnly", MakePhase(kGroupA, FL), MakePhase(kGroupB, 0),
                 0.5f, 0.1f, 0.1f, 1.0f, 1.0f},
        // Reach: 1.2 (ri + rj) plus both stick distances, on predicted positions.
        PairCase{"WithinReach", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.239f, 0.1f, 0.1f, 0, 0, 0, 0,
                 Vector4::Zero(), Vector4::Zero(), Vector4::Zero(), Outcome::Contact},
        PairCase{"BeyondReach", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.241f},
        PairCase{"BeyondReachButWithinStickDistances", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.255f,
                 0.1f, 0.1f, 0, 0, 0.01f, 0.01f, Vector4::Zero(), Vector4::Zero(), Vector4::Zero(),
                 Outcome::Contact},
        PairCase{"BeyondReachAndStickDistances", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.265f, 0.1f,
                 0.1f, 0, 0, 0.01f, 0.01f},
        PairCase{"OneStickDistanceIsNotEnough", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.255f, 0.1f,
                 0.1f, 0, 0, 0.01f, 0.0f},
        PairCase{"WillComeWithinReach", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.5f, 0.1f, 0.1f, 0, 0,
                 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4(-15.0f, 0, 0, 0), Outcome::Contact},
        PairCase{"OverlapsNowButWillBeApart", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.1f, 0.1f, 0.1f,
                 0, 0, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4(15.0f, 0, 0, 0)},
        // Rest positions: self-colliding particles that start out overlapping never touch.
        PairCase{"RestPositionsCloserThanTheRadii", MakePhase(kGroupA, SC), MakePhase(kGroupA, SC), 0.1f,
                 0.1f, 0.1f, 0, 0, 0, 0, kRestAtOrigin, kRestNear},
        PairCase{"RestPositionsFartherThanTheRadii", MakePhase(kGroupA, SC), MakePhase(kGroupA, SC), 0.1f,
                 0.1f, 0.1f, 0, 0, 0, 0, kRestAtOrigin, Vector4(0.25f, 0, 0, 1), Vector4::Zero(),
                 Outcome::Contact},
        PairCase{"OneWithoutRestPosition", MakePhase(kGroupA, SC), MakePhase(kGroupA, SC), 0.1f, 0.1f, 0.1f,
                 0, 0, 0, 0, kRestAtOrigin, Vector4(0.15f, 0, 0, 0), Vector4::Zero(), Outcome::Contact},
        PairCase{"OtherWithoutRestPosition", MakePhase(kGroupA, SC), MakePhase(kGroupA, SC), 0.1f, 0.1f, 0.1f,
                 0, 0, 0, 0, Vector4(0, 0, 0, 2), kRestNear, Vector4::Zero(), Outcome::Contact},
        PairCase{"RestPositionsOnlyMatterWithinAGroup", MakePhase(kGroupA, SC), MakePhase(kGroupB, SC), 0.1f,
                 0.1f, 0.1f, 0, 0, 0, 0, kRestAtOrigin, kRestNear, Vector4::Zero(), Outcome::Contact},
        // Coincident particles have no direction to push along.
        PairCase{"AtTheSamePosition", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.0f},
        PairCase{"AtTheSamePositionAfterMoving", MakePhase(kGroupA, 0), MakePhase(kGroupB, 0), 0.0f, 0.1f,
                 0.1f, 0, 0, 0, 0, Vector4::Zero(), Vector4::Zero(), Vector4(1.0f, 0, 0, 0)}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// The contact record: the normal from j to i on current positions, the gap
// between the two ellipsoids along it, the point on j's surface.
TEST(PairContact, CarriesTheGapBetweenTheEllipsoidsAlongTheNormal)
{
    GridHost host(2);
    // j at the origin, long along its local x, turned a quarter about z so
    // that axis points along world y; i above it, flattened along y.
    host.positions[0] = Vector4(0, 0.4f, 0, 0);
    host.principalRadii[0] = Vector4(0.3f, 0.05f, 0.3f, 0);
    host.principalRadii[1] = Vector4(0.3f, 0.1f, 0.1f, 0);
    host.orientations[1] =
        Quaternion(Eigen::AngleAxisf(static_cast<float>(M_PI / 2), Eigen::Vector3f::UnitZ()));
    // Predicted positions may be anywhere within reach; the record is of the current ones.
    host.velocities[0] = Vector4(0, -2.0f, 0, 0);
    ContactList contacts;
    Quor::AlignedVector<Interaction> interactions;
    host.Pair(0, 1, contacts, interactions);
    ASSERT_EQ(contacts.size(), 1u);
    const Quor::Contact& c = contacts[0];
    EXPECT_EQ(c.bodyA, 0);
    EXPECT_EQ(c.bodyB, 1);
    EXPECT_TRUE(c.normal.isApprox(Vector4(0, 1, 0, 0), 1e-6f)) << c.normal.transpose();
    // Radii along y: 0.05 for i, 0.3 for the turned j.
    EXPECT_NEAR(c.distance, 0.4f - 0.05f - 0.3f, 1e-6f);
    EXPECT_TRUE(c.point.isApprox(Vector4(0, 0.3f, 0, 0), 1e-6f)) << c.point.transpose();
    EXPECT_EQ(c.normalImpulse, 0.0f);
}

TEST(PairContact, PenetrationGivesANegativeDistance)
{
    GridHost host(2);
    host.positions[0] = Vector4(0.12f, 0.0f, 0.16f, 0);
    host.SetRadius(0, 0.2f);
    host.SetRadius(1, 0.1f);
    ContactList contacts;
    Quor::AlignedVector<Interaction> interactions;
    host.Pair(0, 1, contacts, interactions);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NEAR(contacts[0].distance, 0.2f - 0.3f, 1e-6f);
    EXPECT_TRUE(contacts[0].normal.isApprox(Vector4(0.6f, 0, 0.8f, 0), 1e-6f));
    EXPECT_TRUE(contacts[0].point.isApprox(Vector4(0.06f, 0, 0.08f, 0), 1e-6f));
}

// One-sided contacts: with both particles flagged, the normal is mirrored onto
// the side of the thinner particle's local +z face.
struct OrientedCase
{
    const char* name;
    int thin; // which particle is the flat disk (radii 0.5, 0.5, 0.05); the other is a 0.1 sphere
    Vector4 spherePosition; // the disk sits at the origin
    Quaternion diskOrientation;
    bool bothFlagged;
    Vector4 expectedNormal; // from particle 1 towards particle 0
};

void PrintTo(const OrientedCase& c, std::ostream* os)
{
    *os << c.name;
}

class OrientedContacts : public ::testing::TestWithParam<OrientedCase>
{
};

TEST_P(OrientedContacts, MirrorTheNormalOntoTheThinParticlesPlusZSide)
{
    const OrientedCase& c = GetParam();
    GridHost host(2);
    const int disk = c.thin;
    const int sphere = 1 - c.thin;
    host.principalRadii[static_cast<size_t>(disk)] = Vector4(0.5f, 0.5f, 0.05f, 0);
    host.SetRadius(sphere, 0.1f);
    host.orientations[static_cast<size_t>(disk)] = c.diskOrientation;
    host.positions[static_cast<size_t>(sphere)] = c.spherePosition;
    host.phases = {MakePhase(kGroupA, c.bothFlagged ? OC : 0), MakePhase(kGroupB, OC)};
    ContactList contacts;
    Quor::AlignedVector<Interaction> interactions;
    host.Pair(0, 1, contacts, interactions);
    ASSERT_EQ(contacts.size(), 1u);
    const Quor::Contact& contact = contacts[0];
    EXPECT_TRUE(contact.normal.isApprox(c.expectedNormal, 1e-6f)) << contact.normal.transpose();
    // The radii and distance are those along the unmirrored direction.
    EXPECT_NEAR(contact.distance, 0.3f - 0.05f - 0.1f, 1e-6f);
    const float rj = disk == 1 ? 0.05f : 0.1f;
    EXPECT_TRUE(contact.point.isApprox(host.positions[1] + contact.normal * rj, 1e-6f));
}

const Quaternion kIdentity = Quaternion::Identity();
// A half turn about x: the disk's +z face looks down.
const Quaternion kUpsideDown(Eigen::AngleAxisf(static_cast<float>(M_PI), Eigen::Vector3f::UnitX()));

INSTANTIATE_TEST_SUITE_P(Table, OrientedContacts,
                         ::testing::Values(
                             // Sphere first (i), disk second (j): the disk is the thinner along n.
                             OrientedCase{"SphereAboveTheFace", 1, Vector4(0, 0, 0.3f, 0), kIdentity, true,
                                          Vector4(0, 0, 1, 0)},
                             OrientedCase{"SphereBelowIsPushedUp", 1, Vector4(0, 0, -0.3f, 0), kIdentity,
                                          true, Vector4(0, 0, 1, 0)},
                             OrientedCase{"UpsideDownDiskPushesDown", 1, Vector4(0, 0, 0.3f, 0), kUpsideDown,
                                          true, Vector4(0, 0, -1, 0)},
                             OrientedCase{"WithoutBothFlagsNothingIsMirrored", 1, Vector4(0, 0, -0.3f, 0),
                                          kIdentity, false, Vector4(0, 0, -1, 0)},
                             // Disk first (i): the face that counts is its own, with the sign turned
                             // round so that the normal still pushes the sphere out on the +z side.
                             OrientedCase{"DiskFirstSphereAbove", 0, Vector4(0, 0, 0.3f, 0), kIdentity, true,
                                          Vector4(0, 0, -1, 0)},
                             OrientedCase{"DiskFirstSphereBelow", 0, Vector4(0, 0, -0.3f, 0), kIdentity, true,
                                          Vector4(0, 0, -1, 0)},
                             OrientedCase{"DiskFirstWithoutBothFlags", 0, Vector4(0, 0, -0.3f, 0), kIdentity,
                                          false, Vector4(0, 0, 1, 0)}),
                         [](const ::testing::TestParamInfo<OrientedCase>& info)
                         { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Cell keys

struct KeyCase
{
    const char* name;
    float radius;
    float stick;
    int flags;
    float smoothing;
    bool densityEnabled;
    Vector4 position;
    Vector4 velocity;
    CellIndex expected;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class CellKeys : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(CellKeys, FollowFromRadiusStickDistanceSmoothingRadiusAndPredictedPosition)
{
    const KeyCase& c = GetParam();
    GridHost host(1);
    host.SetRadius(0, c.radius);
    if (c.stick > 0.0f)
        host.SetStick(0, c.stick);
    host.phases[0] = MakePhase(1, c.flags);
    host.smoothing[0] = c.smoothing;
    host.Enable(Quor::Density, c.densityEnabled);
    host.positions[0] = c.position;
    host.velocities[0] = c.velocity;
    host.ActivateAll();
    host.UpdateGrid();
    const ParticleGrid& grid = host.Grid();
    EXPECT_EQ(AsTuple(grid.particleCells[0]), AsTuple(c.expected));
    EXPECT_EQ(AsTuple(ReferenceKey(host, 0)), AsTuple(c.expected))
        << "the case disagrees with the definition";
    ASSERT_EQ(grid.cells.size(), 1u);
    EXPECT_EQ(grid.cells[0].items, std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(
    Table, CellKeys,
    ::testing::Values(
        // 2.2 x 0.001 is below the smallest cell, 0.01: level -6, edge 1/64.
        KeyCase{"TinyParticleGetsTheSmallestCell", 0.001f, 0, 0, 0, true, Vector4(0.02f, -0.01f, 0.5f, 0),
                Vector4::Zero(), CellIndex{1, -1, 32, -6}},
        KeyCase{"NoRadius", 0.0f, 0, 0, 0, true, Vector4(0.02f, 0, 0, 0), Vector4::Zero(),
                CellIndex{1, 0, 0, -6}},
        KeyCase{"RadiusPicksTheLevel", 0.4f, 0, 0, 0, true, Vector4(2.5f, 0.5f, -0.5f, 0), Vector4::Zero(),
                CellIndex{2, 0, -1, 0}},
        KeyCase{"StickDistanceWidensTheCell", 0.4f, 0.1f, 0, 0, true, Vector4(2.5f, 0.5f, -0.5f, 0),
                Vector4::Zero(), CellIndex{1, 0, -1, 1}},
        KeyCase{"FluidCellFitsTheSmoothingRadius", 0.1f, 0, FL, 0.9f, true, Vector4(0.5f, 0.5f, 0.5f, 0),
                Vector4::Zero(), CellIndex{0, 0, 0, 0}},
        KeyCase{"SmoothingRadiusSmallerThanTheParticle", 0.4f, 0, FL, 0.2f, true,
                Vector4(0.5f, 0.5f, 0.5f, 0), Vector4::Zero(), CellIndex{0, 0, 0, 0}},
        KeyCase{"FluidCellIgnoresSmoothingWithoutDensity", 0.1f, 0, FL, 0.9f, false,
                Vector4(0.5f, 0.5f, 0.5f, 0), Vector4::Zero(), CellIndex{2, 2, 2, -2}},
        KeyCase{"SolidIgnoresItsSmoothingRadius", 0.1f, 0, 0, 0.9f, true, Vector4(0.5f, 0.5f, 0.5f, 0),
                Vector4::Zero(), CellIndex{2, 2, 2, -2}},
        // The predicted position: 0.9 + 10 x 0.02 is in the next cell; floor, not truncation, below zero.
        KeyCase{"PredictedPositionDecides", 0.4f, 0, 0, 0, true, Vector4(0.9f, -0.1f, 0, 0),
                Vector4(10.0f, 0, -10.0f, 0), CellIndex{1, -1, -1, 0}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Positions beyond the int range of cells (a scene that blew up) saturate
// instead of overflowing, and such particles are binned and searched like
// any other.
TEST(CellKeys, CoordinatesBeyondTheIntRangeSaturate)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GridHost host(6);
    host.SetRadius(0, 0.4f); // level 0
    host.positions = {Vector4(inf, -inf, nan, 0),
                      Vector4(1e30f, -1e30f, 3e9f, 0),
                      Vector4(2147483520.0f, -2147483648.0f, -1.5f, 0),
                      Vector4(nan, nan, nan, 0),
                      Vector4(inf, inf, inf, 0),
                      Vector4(-inf, -inf, -inf, 0)};
    for (int p = 0; p < 6; ++p)
        host.SetRadius(p, 0.4f);
    host.ActivateAll();
    host.Detect();
    constexpr int32_t hi = 2147483520;
    const std::vector<CellIndex> expected = {
        {hi, INT32_MIN, INT32_MIN, 0},        {hi, INT32_MIN, hi, 0}, {hi, INT32_MIN, -2, 0},
        {INT32_MIN, INT32_MIN, INT32_MIN, 0}, {hi, hi, hi, 0},        {INT32_MIN, INT32_MIN, INT32_MIN, 0}};
    for (int p = 0; p < 6; ++p)
        EXPECT_EQ(AsTuple(host.Grid().particleCells[static_cast<size_t>(p)]),
                  AsTuple(expected[static_cast<size_t>(p)]))
            << p;
    ExpectConsistent(host.Grid(), HostParticles::FirstIndices(6));
}

TEST(CellKeys, PlanarModeKeysHaveZEqualToZeroAndPairsIgnoreZ)
{
    // Three particles at very different z: in 2D they share the plane, their
    // keys have z = 0 and they touch; in 3D they are far apart.
    for (int mode : {1, 0})
    {
        SCOPED_TRACE(mode);
        GridHost host(3);
        host.SetMode(mode);
        host.positions = {Vector4(0.0f, 0.0f, 5.0f, 0), Vector4(0.06f, 0.0f, -7.0f, 0),
                          Vector4(0.0f, 0.06f, 40.0f, 0)};
        host.ActivateAll();
        host.Detect();
        for (int p = 0; p < 3; ++p)
        {
            if (mode == 1)
            {
                EXPECT_EQ(host.Grid().particleCells[static_cast<size_t>(p)].z, 0);
            }
            EXPECT_EQ(AsTuple(host.Grid().particleCells[static_cast<size_t>(p)]),
                      AsTuple(ReferenceKey(host, p)));
        }
        EXPECT_EQ(host.Contacts().size(), mode == 1 ? 3u : 0u);
    }
}

// ---------------------------------------------------------------------------
// Update's stages

// A particle that keeps its key is not moved: it keeps its place in its
// cell's list, where a moved particle would go to the end.
TEST(GridUpdate, AParticleThatKeepsItsCellKeepsItsPlaceInTheCell)
{
    GridHost host(3);
    host.SetRadius(0, 0.4f);
    host.SetRadius(1, 0.4f);
    host.SetRadius(2, 0.4f);
    host.positions = {Vector4(0.1f, 0.1f, 0.1f, 0), Vector4(0.5f, 0.5f, 0.5f, 0),
                      Vector4(0.9f, 0.9f, 0.9f, 0)};
    host.ActivateAll();
    host.UpdateGrid();
    ASSERT_EQ(host.Grid().cells.size(), 1u);
    ASSERT_EQ(host.Grid().cells[0].items, (std::vector<int>{0, 1, 2}));

    host.positions[0] = Vector4(0.2f, 0.3f, 0.4f, 0); // same cell
    host.UpdateGrid();
    EXPECT_EQ(host.Grid().cells[0].items, (std::vector<int>{0, 1, 2}));

    // Out and back in: now it has moved twice and is last.
    host.positions[0] = Vector4(1.2f, 0.3f, 0.4f, 0);
    host.UpdateGrid();
    host.positions[0] = Vector4(0.2f, 0.3f, 0.4f, 0);
    host.UpdateGrid();
    ASSERT_EQ(host.Grid().cells.size(), 1u) << "the emptied cell is dropped";
    EXPECT_EQ(host.Grid().cells[0].items, (std::vector<int>{1, 2, 0}));
    ExpectConsistent(host.Grid(), {0, 1, 2});
}

TEST(GridUpdate, AParticleThatLeavesTheActiveListLeavesTheGridAndComesBackAnew)
{
    GridHost host(4);
    for (int p = 0; p < 4; ++p)
        host.positions[static_cast<size_t>(p)] = Vector4(0.3f * p, 0, 0, 0);
    host.ActivateAll();
    host.UpdateGrid();
    const CellIndex before = host.Grid().particleCells[2];
    const size_t cellsBefore = host.Grid().cells.size();

    host.Activate({0, 1, 3});
    host.UpdateGrid();
    EXPECT_EQ(AsTuple(host.Grid().particleCells[2]), AsTuple(ParticleGrid::none_cell));
    EXPECT_EQ(host.Grid().cells.size(), cellsBefore - 1);
    EXPECT_EQ(host.Grid().previousActive, (std::vector<int>{0, 1, 3}));
    ExpectConsistent(host.Grid(), {0, 1, 3});

    host.ActivateAll();
    host.UpdateGrid();
    EXPECT_EQ(AsTuple(host.Grid().particleCells[2]), AsTuple(before));
    ExpectConsistent(host.Grid(), {0, 1, 2, 3});

    // Without any active particle the grid empties.
    host.Activate({});
    host.UpdateGrid();
    EXPECT_TRUE(host.Grid().cells.empty());
    EXPECT_TRUE(host.Grid().levelPopulation.empty());
    ExpectConsistent(host.Grid(), {});
}

// Below one chunk of particles the search for moving particles runs inside
// Update, and the last stage is queued at once; from one chunk on, the search
// is a queued loop and the last stage waits for it. With no workers nothing
// else runs until the test completes the task.
TEST(GridUpdate, LessThanAChunkOfParticlesIsSearchedInsideUpdate)
{
    for (int n : {63, 64})
    {
        SCOPED_TRACE(n);
        ScopedWorkerCount pool(0);
        ScopedProfiler profiler;
        GridHost host(n);
        for (int p = 0; p < n; ++p)
            host.positions[static_cast<size_t>(p)] = Vector4(0.5f * p, 0, 0, 0);
        host.ActivateAll();
        const std::shared_ptr<Quor::Task> task = host.Grid().UpdateParticleGrid(kDt);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->GetName(), "UpdateMovingParticles");
        EXPECT_FALSE(task->IsComplete());
        EXPECT_TRUE(host.Grid().cells.empty()) << "the grid changes only in the last stage";
        const std::vector<ProfileInfo> found = Samples("FindMovingParticles");
        if (n < 64)
        {
            EXPECT_TRUE(task->IsScheduled());
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].info & 0xFF, 2u) << "a loop's sample type";
        }
        else
        {
            EXPECT_FALSE(task->IsScheduled());
            EXPECT_TRUE(task->IsContinuation());
            EXPECT_TRUE(found.empty());
        }
        host.solver.taskManager->Complete(task);
        EXPECT_EQ(host.Grid().cells.size(), static_cast<size_t>(n));
        ExpectConsistent(host.Grid(), HostParticles::FirstIndices(n));
    }
}

// The grid a one-by-one re-binning leaves, written out from its definition:
// the particles that left the active list leave their cells, then every
// active particle whose key changed, in active-list order, leaves its cell
// and is appended to its new one (made at the end of the list if missing),
// then the empty cells are dropped, the others keeping their order.
struct ReferenceGrid
{
    std::vector<std::pair<Key, std::vector<int>>> cells;
    std::vector<Key> keys; // per particle; kNone for none
    std::vector<int> previous;
    static constexpr Key kNone{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};

    explicit ReferenceGrid(int n) : keys(static_cast<size_t>(n), kNone) {}

    std::map<Key, size_t> where; // each cell's position in `cells`

    std::vector<int>* Find(const Key& key)
    {
        const auto found = where.find(key);
        return found == where.end() ? nullptr : &cells[found->second].second;
    }
    void Leave(int p)
    {
        if (std::vector<int>* items = Find(keys[static_cast<size_t>(p)]))
            items->erase(std::remove(items->begin(), items->end(), p), items->end());
    }
    void Update(GridHost& host, const std::vector<int>& active)
    {
        for (int p : previous)
            if (!std::binary_search(active.begin(), active.end(), p))
            {
                Leave(p);
                keys[static_cast<size_t>(p)] = kNone;
            }
        for (int p : active)
        {
            const Key key = AsTuple(ReferenceKey(host, p));
            if (key == keys[static_cast<size_t>(p)])
                continue;
            Leave(p);
            std::vector<int>* items = Find(key);
            if (!items)
            {
                where[key] = cells.size();
                cells.emplace_back(key, std::vector<int>{});
                items = &cells.back().second;
            }
            items->push_back(p);
            keys[static_cast<size_t>(p)] = key;
        }
        cells.erase(
            std::remove_if(cells.begin(), cells.end(), [](const auto& c) { return c.second.empty(); }),
            cells.end());
        where.clear();
        for (size_t k = 0; k < cells.size(); ++k)
            where[cells[k].first] = k;
        previous = active;
    }
};

// The re-binning is split by cell between the members of a team: whatever
// the split and the order in which members take the ranges, the cells, their
// order and the order of the particles in each must be those of the
// one-by-one re-binning, which every later result (contact order, hence the
// solve) depends on. The heap is big enough for several ranges of cells;
// every frame some particles jitter across cell boundaries, some jump into
// empty space (new cells), some leave the active list and come back.
TEST(GridUpdate, RebinningByCellRangesLeavesTheGridOfAOneByOneRebinning)
{
    constexpr int n = 12000;
    ScopedWorkerCount pool(7);
    ASSERT_EQ(pool.Workers(), 7);
    GridHost host(n);
    uint32_t seed = 7u;
    const auto uniform = [&seed]
    {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f;
    };
    // Cells of 0.125 (radius 0.05): about 11 000 occupied cells of a 48^3 block.
    for (int p = 0; p < n; ++p)
        host.positions[static_cast<size_t>(p)] = Vector4(6 * uniform(), 6 * uniform(), 6 * uniform(), 0);
    ReferenceGrid reference(n);
    std::vector<int> active = HostParticles::FirstIndices(n);
    ParticleGrid& grid = host.Grid();
    bool sawSeveralRanges = false;
    for (int frame = 0; frame < 8; ++frame)
    {
        SCOPED_TRACE(frame);
        if (frame > 0)
        {
            for (int p = 0; p < n; ++p)
            {
                Vector4& x = host.positions[static_cast<size_t>(p)];
                const float roll = uniform();
                if (roll < 0.3f)
                    x += Vector4(0.1f * (uniform() - 0.5f), 0.1f * (uniform() - 0.5f),
                                 0.1f * (uniform() - 0.5f), 0);
                else if (roll < 0.32f)
                    x = Vector4(8 + 4 * uniform(), 4 * uniform(), 4 * uniform(), 0);
            }
            active.clear();
            for (int p = 0; p < n; ++p)
                if ((p + frame) % 11 != 0 || frame % 3 == 0)
                    active.push_back(p);
        }
        host.Activate(active);
        // Over 1 024 active particles per member: the detection runs on all eight.
        ASSERT_GE(active.size(), 8u * 1024u);
        reference.Update(host, active);

        if (frame % 2 == 0)
        {
            // The solver's own path: a collision detection on a team of eight.
            host.Detect();
        }
        else
        {
            // The stages by hand, chunks and ranges taken last first, one at a time.
            ASSERT_TRUE(grid.BeginUpdate(host.Density(), host.positions.data(), host.velocities.data(),
                                         host.principalRadii.data(), host.phases.data(),
                                         host.solver.activeParticles, kDt));
            const int count = grid.UpdateCount();
            for (int begin = (count - 1) / ParticleGrid::particle_grain * ParticleGrid::particle_grain;
                 begin >= 0; begin -= ParticleGrid::particle_grain)
                grid.FindMovingParticles(begin, std::min(count, begin + ParticleGrid::particle_grain));
            grid.PrepareRebin();
            const int ranges = grid.RebinRangeCount();
            sawSeveralRanges = sawSeveralRanges || ranges > 1;
            for (int range = ranges - 1; range >= 0; --range)
                grid.RebinCells(range, range + 1);
            grid.FinishRebin();
            // Renumbered in ranges of 1000 cells, last first.
            const int renumbered = grid.RenumberCount();
            for (int begin = (renumbered - 1) / 1000 * 1000; begin >= 0; begin -= 1000)
                grid.RenumberMovedCells(begin, std::min(renumbered, begin + 1000));
        }

        ASSERT_EQ(grid.cells.size(), reference.cells.size());
        for (size_t k = 0; k < grid.cells.size(); ++k)
        {
            ASSERT_EQ(AsTuple(grid.cells[k].index), reference.cells[k].first) << "cell " << k;
            ASSERT_EQ(grid.cells[k].items, reference.cells[k].second) << "cell " << k;
        }
        ExpectConsistent(grid, active);
    }
    EXPECT_TRUE(sawSeveralRanges) << "the heap must span several ranges of cells";
}

// ---------------------------------------------------------------------------
// Neighbour lists

TEST(NeighbourLists, AnEmptyGridLeavesOneEmptyPacketInTheLastGroup)
{
    GridHost host(4);
    // Stale lists from an earlier search must go.
    host.Density().interactions.emplace_back(1, 2);
    host.Density().packetEnds = {1, 1};
    host.Density().groupEnds = {3};
    host.Collision().contacts.emplace_back(0, 1);
    host.Detect();
    EXPECT_TRUE(host.Grid().cells.empty());
    EXPECT_TRUE(host.Density().interactions.empty());
    EXPECT_TRUE(host.Contacts().empty());
    EXPECT_EQ(host.Density().packetEnds, std::vector<int>{0});
    EXPECT_EQ(host.Density().groupEnds, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // The same straight from UpdateNeighbourLists.
    const std::shared_ptr<Quor::Task> task = host.Grid().UpdateNeighbourLists(
        host.Collision(), host.Density(), host.positions.data(), nullptr, nullptr, nullptr, nullptr, kDt);
    host.solver.taskManager->Complete(task);
    EXPECT_EQ(host.Density().packetEnds, std::vector<int>{0});
    EXPECT_EQ(host.Density().groupEnds, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(NeighbourLists, CellGroupIndexIsTheParityOfTheCoordinates)
{
    EXPECT_EQ(ParticleGrid::CellGroupIndex(CellIndex{0, 0, 0, 5}), 0);
    EXPECT_EQ(ParticleGrid::CellGroupIndex(CellIndex{1, 0, 0, 0}), 1);
    EXPECT_EQ(ParticleGrid::CellGroupIndex(CellIndex{0, -1, 0, 0}), 2);
    EXPECT_EQ(ParticleGrid::CellGroupIndex(CellIndex{-3, 2, 7, -2}), 5);
    EXPECT_EQ(ParticleGrid::CellGroupIndex(CellIndex{INT32_MIN, INT32_MAX, -1, 0}), 6);
}

// Which groups switch the passes on: any contact group re-bins the grid (the
// collider contacts walk its cells); only the particle contact and density
// groups search it.
struct EnabledCase
{
    const char* name;
    bool collision, particleCollision, density;
    bool binned, searched;
};

void PrintTo(const EnabledCase& c, std::ostream* os)
{
    *os << c.name;
}

class PassesEnabled : public ::testing::TestWithParam<EnabledCase>
{
};

TEST_P(PassesEnabled, FollowTheContactAndDensityGroups)
{
    const EnabledCase& c = GetParam();
    GridHost host(2);
    host.positions[1] = Vector4(0.1f, 0, 0, 0);
    host.phases = {MakePhase(1, FL), MakePhase(2, 0)};
    host.ActivateAll();
    for (int type = 0; type < Quor::ConstraintTypeCount; ++type)
        host.Enable(type, false);
    host.Enable(Quor::Collision, c.collision);
    host.Enable(Quor::ParticleCollision, c.particleCollision);
    host.Enable(Quor::Density, c.density);
    host.Collision().contacts.emplace_back(7, 7); // a stale contact
    host.Density().activeConstraints = {9};

    const std::shared_ptr<Quor::Task> grid = host.Grid().UpdateParticleGrid(kDt);
    EXPECT_EQ(grid != nullptr, c.binned);
    host.solver.taskManager->Complete(grid);
    EXPECT_EQ(host.Grid().cells.size(), c.binned ? 1u : 0u); // both in one cell

    const std::shared_ptr<Quor::Task> search = host.Grid().GenerateParticleInteractions(kDt);
    EXPECT_EQ(search != nullptr, c.searched);
    if (search)
    {
        EXPECT_EQ(search->GetName(), "CountFluidParticles");
    }
    host.solver.taskManager->Complete(search);
    ASSERT_EQ(host.Contacts().size(), 1u);
    EXPECT_EQ(host.Contacts()[0].bodyA, c.searched ? 0 : 7);
    EXPECT_EQ(host.Density().activeConstraints, c.searched ? std::vector<int>{0} : std::vector<int>{9});
}

INSTANTIATE_TEST_SUITE_P(Table, PassesEnabled,
                         ::testing::Values(EnabledCase{"None", false, false, false, false, false},
                                           EnabledCase{"CollisionOnly", true, false, false, true, false},
                                           EnabledCase{"ParticleCollisionOnly", false, true, false, true,
                                                       true},
                                           EnabledCase{"DensityOnly", false, false, true, true, true},
                                           EnabledCase{"All", true, true, true, true, true}),
                         [](const ::testing::TestParamInfo<EnabledCase>& info)
                         { return std::string(info.param.name); });

TEST(NeighbourLists, FluidCountListsTheActiveFluidParticlesInActiveOrder)
{
    GridHost host(8);
    for (int p = 0; p < 8; ++p)
        host.positions[static_cast<size_t>(p)] = Vector4(1.0f * p, 0, 0, 0);
    host.phases = {MakePhase(1, FL), MakePhase(1, 0),  MakePhase(2, FL | SC), MakePhase(3, FL),
                   MakePhase(4, 0),  MakePhase(5, FL), MakePhase(6, 0),       MakePhase(7, FL)};
    host.Activate({0, 1, 2, 4, 5, 7}); // 3 is fluid but inactive
    host.Detect();
    EXPECT_EQ(host.Density().activeConstraints, (std::vector<int>{0, 2, 5, 7}));
    EXPECT_EQ(host.Density().GetConstraintCount(), 4);
}

// ---------------------------------------------------------------------------
// Capacity

TEST(GridCapacity, ParticlesAboveASmallerCapacityLeaveTheGrid)
{
    GridHost host(10);
    for (int p = 0; p < 10; ++p)
        host.positions[static_cast<size_t>(p)] = Vector4(0.3f * p, 0, 0, 0);
    host.ActivateAll();
    host.UpdateGrid();
    ASSERT_EQ(host.Grid().cells.size(), 10u);

    host.solver.SetCapacity(6);
    EXPECT_EQ(host.Grid().GetCapacity(), 6);
    EXPECT_EQ(host.Grid().particleCells.size(), 6u);
    EXPECT_EQ(host.Grid().cells.size(), 6u);
    EXPECT_EQ(host.Grid().previousActive, HostParticles::FirstIndices(6));
    ExpectConsistent(host.Grid(), HostParticles::FirstIndices(6));

    host.solver.SetCapacity(10);
    EXPECT_EQ(host.Grid().particleCells.size(), 10u);
    for (size_t p = 6; p < 10; ++p)
        EXPECT_EQ(AsTuple(host.Grid().particleCells[p]), AsTuple(ParticleGrid::none_cell));
    host.ActivateAll();
    host.UpdateGrid();
    ExpectConsistent(host.Grid(), HostParticles::FirstIndices(10));
}

// ---------------------------------------------------------------------------
// The host's view

TEST(GridCells, TheHostReadsEachCellsBoxAndCount)
{
    QuorSolver* handle = CreateSolver(5);
    Quor::Solver& solver = *Internal(handle);
    HostParticles host(5);
    host.Bind(handle);
    for (int p = 0; p < 5; ++p)
        host.principalRadii[static_cast<size_t>(p)] = Vector4(0.4f, 0.4f, 0.4f, 0); // level 0
    host.principalRadii[4] = Vector4(0.001f, 0.001f, 0.001f, 0);                    // level -6
    host.positions = {Vector4(-0.5f, 2.5f, 0.5f, 0), Vector4(-0.1f, 2.9f, 0.1f, 0),
                      Vector4(3.5f, 0.5f, -0.5f, 0), Vector4(-0.9f, 2.0f, 0.9f, 0),
                      Vector4(0.02f, 0.0f, 0.0f, 0)};
    for (int p = 0; p < 5; ++p)
        host.phases[static_cast<size_t>(p)] = MakePhase(p + 1, 0);
    host.ActivateAll(handle);
    Finish(CollisionDetection(handle, kDt));

    ASSERT_EQ(GetParticleGridSize(handle), 3);
    ASSERT_EQ(solver.GetParticleGrid().cells.size(), 3u);
    std::vector<GridCell> cells(4);
    std::memset(cells.data(), 0x5A, sizeof(GridCell) * cells.size());
    const GridCell untouched = cells[3];
    GetParticleGrid(handle, cells.data());
    EXPECT_EQ(std::memcmp(&cells[3], &untouched, sizeof(GridCell)), 0) << "only as many records as cells";

    // Cells in the grid's order; find them by count and centre.
    std::map<std::tuple<float, float, float>, const GridCell*> byCentre;
    for (int k = 0; k < 3; ++k)
        byCentre[{cells[static_cast<size_t>(k)].center[0], cells[static_cast<size_t>(k)].center[1],
                  cells[static_cast<size_t>(k)].center[2]}] = &cells[static_cast<size_t>(k)];
    struct Expected
    {
        float cx, cy, cz, size;
        int count;
    };
    const float tiny = 1.0f / 64.0f;
    for (const Expected& e : {Expected{-0.5f, 2.5f, 0.5f, 1.0f, 3}, Expected{3.5f, 0.5f, -0.5f, 1.0f, 1},
                              Expected{1.5f * tiny, 0.5f * tiny, 0.5f * tiny, tiny, 1}})
    {
        const auto found = byCentre.find({e.cx, e.cy, e.cz});
        ASSERT_NE(found, byCentre.end()) << e.cx << " " << e.cy << " " << e.cz;
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_EQ(found->second->size[axis], e.size);
        EXPECT_EQ(found->second->count, e.count);
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(cells[static_cast<size_t>(k)].count,
                  static_cast<int>(solver.GetParticleGrid().cells[static_cast<size_t>(k)].items.size()));
    DestroySolver(handle);
}

TEST(GridCells, ANullSolverHasNoCellsAndWritesNothing)
{
    EXPECT_EQ(GetParticleGridSize(nullptr), 0);
    GridCell cell;
    std::memset(&cell, 0x5A, sizeof(cell));
    const GridCell before = cell;
    GetParticleGrid(nullptr, &cell);
    EXPECT_EQ(std::memcmp(&cell, &before, sizeof(cell)), 0);
}
} // namespace
