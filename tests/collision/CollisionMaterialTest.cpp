// Combining a particle's material with a collider's: which mode governs which
// coefficient, and what the host's packed record fills in.
#include "collision/CollisionMaterial.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
using Material = Quor::CollisionMaterial;

// Gives the dynamic, static and rolling coefficients one shared value, so a test that has to tell
// them apart overwrites them afterwards. The stick distance and the rolling-contacts flag keep
// whatever a default-constructed material holds.
Material Make(float friction, int32_t frictionMode, float stickiness, int32_t stickinessMode)
{
    Material m;
    m.dynamicFriction = m.staticFriction = m.rollingFriction = friction;
    m.frictionCombine = frictionMode;
    m.stickiness = stickiness;
    m.stickinessCombine = stickinessMode;
    return m;
}

TEST(CollisionMaterialCombine, EachModeAndAnUnknownOne)
{
    struct Case
    {
        int32_t mode;
        float expected;
    };
    // For the pair 0.2 and 0.6 the average is 0.8 / 2 = 0.4 and the product is 0.12. Values
    // outside the four named modes, on either end (-1, 4, 7), must yield 0 and not fall back to a
    // neighbouring mode.
    const Case cases[] = {
        {QuorCombineAverage, 0.4f},
        {QuorCombineMinimum, 0.2f},
        {QuorCombineMultiply, 0.12f},
        {QuorCombineMaximum, 0.6f},
        {4, 0.0f},
        {7, 0.0f},
        {-1, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Both argument orders are tried because the two sides of a contact have no fixed roles;
        // each mode has to be symmetric.
        EXPECT_NEAR(Material::Combine(0.2f, 0.6f, c.mode), c.expected, 1e-7f);
        EXPECT_NEAR(Material::Combine(0.6f, 0.2f, c.mode), c.expected, 1e-7f);
    }
}

TEST(CollisionMaterialCombine, TheLargerModeWinsForEachGroupOfCoefficients)
{
    // Frictions: Average against Maximum, so Maximum. Stickiness: Minimum
    // against Average, so Minimum, whatever the friction modes say.
    Material a = Make(0.2f, QuorCombineAverage, 0.3f, QuorCombineMinimum);
    Material b = Make(0.6f, QuorCombineMaximum, 0.9f, QuorCombineAverage);
    // Distinct values per friction coefficient, so crossed wires show.
    a.staticFriction = 0.1f;
    // With Maximum governing, the static result 0.7 comes from b while the rolling result 0.05
    // comes from a. A combination that merely copied one side's frictions would fail on one of the
    // two.
    b.staticFriction = 0.7f;
    a.rollingFriction = 0.05f;
    b.rollingFriction = 0.01f;

    for (bool swapped : {false, true})
    {
        SCOPED_TRACE(swapped);
        // Calling from either side must give the same material, since the winning mode is chosen
        // by comparing the two modes and not by which object is asked.
        const Material c = swapped ? b.CombineWith(&a) : a.CombineWith(&b);
        EXPECT_FLOAT_EQ(c.dynamicFriction, 0.6f);
        EXPECT_FLOAT_EQ(c.staticFriction, 0.7f);
        EXPECT_FLOAT_EQ(c.rollingFriction, 0.05f);
        EXPECT_FLOAT_EQ(c.stickiness, 0.3f);
        // A combined material is final: its own modes are 0.
        EXPECT_EQ(c.frictionCombine, 0);
        EXPECT_EQ(c.stickinessCombine, 0);
    }
}

TEST(CollisionMaterialCombine, AnUnknownModeZeroesOnlyTheCoefficientsItGoverns)
{
    struct Case
    {
        const char* name;
        int32_t frictionA, stickinessA, frictionB, stickinessB;
        float friction, stickiness;
    };
    // Mode 7 is larger than the mode it meets in each row, so it wins, and Combine turns it into
    // 0. In the first row it even beats Maximum, while stickiness still averages 0.4 and 0.8 to
    // 0.6. In the last row the roles are swapped: friction takes the maximum 0.6 and stickiness
    // drops to 0.
    const Case cases[] = {
        {"friction mode 7 on this side", 7, QuorCombineAverage, QuorCombineMaximum, QuorCombineAverage, 0.0f,
         0.6f},
        {"friction mode 7 on the other side", QuorCombineMinimum, QuorCombineAverage, 7, QuorCombineAverage,
         0.0f, 0.6f},
        {"stickiness mode 7", QuorCombineMaximum, QuorCombineAverage, QuorCombineAverage, 7, 0.6f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Material a = Make(0.2f, c.frictionA, 0.4f, c.stickinessA);
        const Material b = Make(0.6f, c.frictionB, 0.8f, c.stickinessB);
        const Material m = a.CombineWith(&b);
        EXPECT_FLOAT_EQ(m.dynamicFriction, c.friction);
        EXPECT_FLOAT_EQ(m.staticFriction, c.friction);
        EXPECT_FLOAT_EQ(m.rollingFriction, c.friction);
        EXPECT_FLOAT_EQ(m.stickiness, c.stickiness);
    }
}

TEST(CollisionMaterialCombine, StickDistanceIsTheLargerAndRollingContactsEitherOne)
{
    struct Case
    {
        bool rollingA, rollingB, expected;
    };
    const Case cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases)
    {
        Material a, b;
        a.stickDistance = 0.1f;
        b.stickDistance = 0.4f;
        a.rollingContacts = c.rollingA;
        b.rollingContacts = c.rollingB;
        // Neither of these two properties has a combine mode: the flag is a logical or, the
        // distance a maximum. The distance is one of the inputs passed through unchanged, so exact
        // equality is fair.
        EXPECT_EQ(a.CombineWith(&b).rollingContacts, c.expected);
        EXPECT_EQ(b.CombineWith(&a).rollingContacts, c.expected);
        EXPECT_EQ(a.CombineWith(&b).stickDistance, 0.4f);
        EXPECT_EQ(b.CombineWith(&a).stickDistance, 0.4f);
    }
}

TEST(CollisionMaterialCombine, WithNoOtherMaterialACopyModesIncluded)
{
    Material a = Make(0.3f, QuorCombineMaximum, 0.5f, QuorCombineMultiply);
    a.staticFriction = 0.35f;
    a.rollingFriction = 0.05f;
    a.stickDistance = 0.2f;
    a.rollingContacts = true;
    // A null partner means nothing is combined, so the modes survive here, whereas combining two
    // materials resets them to 0. The comparisons are exact because no arithmetic should touch the
    // values.
    const Material c = a.CombineWith(nullptr);
    EXPECT_EQ(c.dynamicFriction, 0.3f);
    EXPECT_EQ(c.staticFriction, 0.35f);
    EXPECT_EQ(c.rollingFriction, 0.05f);
    EXPECT_EQ(c.stickiness, 0.5f);
    EXPECT_EQ(c.stickDistance, 0.2f);
    EXPECT_EQ(c.frictionCombine, QuorCombineMaximum);
    EXPECT_EQ(c.stickinessCombine, QuorCombineMultiply);
    EXPECT_TRUE(c.rollingContacts);
}

// The host's record written byte by byte at its documented offsets.
TEST(CollisionMaterialRecord, FromRecordReadsEveryFieldAtItsOffset)
{
    // The flag travels as a whole byte. The value 2 checks that anything nonzero reads as true,
    // not just 1.
    for (uint8_t rolling : {uint8_t(0), uint8_t(1), uint8_t(2)})
    {
        SCOPED_TRACE(int(rolling));
        unsigned char bytes[29];
        const float floats[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
        const int32_t modes[2] = {QuorCombineMultiply, QuorCombineMaximum};
        std::memcpy(bytes, floats, sizeof(floats));
        std::memcpy(bytes + 20, modes, sizeof(modes));
        bytes[28] = rolling;
        ::CollisionMaterial record;
        // Five floats and two 32-bit integers take 28 bytes, and the flag makes 29. Ordinary
        // alignment to 4 would pad the struct to 32, so this fails to compile if the packing is
        // lost, before the memcpy below could read past the end of the byte array.
        static_assert(sizeof(record) == sizeof(bytes), "the record is 29 bytes");
        std::memcpy(&record, bytes, sizeof(bytes));

        Material m;
        m.FromRecord(record);
        EXPECT_EQ(m.dynamicFriction, 0.1f);
        EXPECT_EQ(m.staticFriction, 0.2f);
        EXPECT_EQ(m.rollingFriction, 0.3f);
        EXPECT_EQ(m.stickiness, 0.4f);
        EXPECT_EQ(m.stickDistance, 0.5f);
        EXPECT_EQ(m.frictionCombine, QuorCombineMultiply);
        EXPECT_EQ(m.stickinessCombine, QuorCombineMaximum);
        EXPECT_EQ(m.rollingContacts, rolling != 0);
    }
}
} // namespace
