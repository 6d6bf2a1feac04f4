// Data records of the shape-matching, rod, pin, stitch and skin kinds: they are created zeroed
// through CreateBatch, count through the generic batch functions, and the pin
// record reports its multipliers as forces.
#include "api/ObjHandle.h"
#include "constraints/ConstraintKinds.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

using namespace Quor;

TEST(ConstraintRecords, LaterKindsStartEmptyAndCountThroughTheGenericFunctions)
{
    for (int type : {QuorConstraintShapeMatching, QuorConstraintBendTwist, QuorConstraintStretchShear,
                     QuorConstraintPin, QuorConstraintSkin, QuorConstraintStitch})
    {
        QuorHandle* batch = CreateBatch(type);
        ASSERT_NE(batch, nullptr) << type;
        ConstraintBatchBase* b = ObjHandle<ConstraintBatchBase>::Get(batch);
        EXPECT_EQ(b->GetConstraintType(), type);
        EXPECT_EQ(GetBatchConstraintCount(batch), 0);
        SetConstraintCount(batch, 3);
        EXPECT_EQ(GetBatchConstraintCount(batch), 3);
        // The multipliers follow the declared count, new ones zero: pins report
        // them as forces (four floats each), the other kinds report none.
        float out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        const int reported = type == QuorConstraintPin ? 2 : 0;
        EXPECT_EQ(GetBatchConstraintForces(batch, out, 2, 0), reported);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(out[i], i < 4 * reported ? 0.0f : -1.0f) << "float " << i;
        DestroyBatch(batch);
    }
}

// The arrays these kinds own per constraint follow the declared count like the
// multipliers: entries kept keep their values, new ones start as documented
// (no collider for a pin; zero rest moments and identity plastic deformation
// for a cluster), and a lowered count drops the rest.
TEST(ConstraintRecords, OwnedArraysFollowTheDeclaredCount)
{
    PinConstraintData pins;
    pins.Resize(2);
    ASSERT_EQ(pins.colliders.size(), 2u);
    pins.lambdas[0] = Vector4(1, 2, 3, 4);
    pins.Resize(5);
    EXPECT_EQ(pins.count, 5);
    ASSERT_EQ(pins.colliders.size(), 5u);
    ASSERT_EQ(pins.lambdas.size(), 5u);
    EXPECT_EQ(pins.lambdas[0], Vector4(1, 2, 3, 4));
    for (size_t i = 2; i < 5; ++i)
    {
        EXPECT_TRUE(pins.colliders[i].expired()) << "pin " << i;
        EXPECT_EQ(pins.lambdas[i], Vector4::Zero()) << "pin " << i;
    }
    pins.Resize(1);
    EXPECT_EQ(pins.colliders.size(), 1u);
    EXPECT_EQ(pins.lambdas.size(), 1u);

    ShapeMatchingConstraintData clusters;
    clusters.Resize(1);
    clusters.invRestMoments[0] = Matrix4::Constant(2.0f);
    clusters.plasticDeformations[0] = Matrix4::Constant(3.0f);
    clusters.Resize(3);
    ASSERT_EQ(clusters.invRestMoments.size(), 3u);
    ASSERT_EQ(clusters.plasticDeformations.size(), 3u);
    EXPECT_EQ(clusters.invRestMoments[0], Matrix4::Constant(2.0f));
    EXPECT_EQ(clusters.plasticDeformations[0], Matrix4::Constant(3.0f));
    for (size_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ(clusters.invRestMoments[i], Matrix4::Zero()) << "cluster " << i;
        EXPECT_EQ(clusters.plasticDeformations[i], Matrix4::Identity()) << "cluster " << i;
    }
    clusters.Resize(-4);
    EXPECT_EQ(clusters.count, 0);
    EXPECT_TRUE(clusters.invRestMoments.empty());
    EXPECT_TRUE(clusters.plasticDeformations.empty());
    EXPECT_TRUE(clusters.lambdas.empty());
}

TEST(ConstraintRecords, PinMultipliersAreReportedAsForces)
{
    PinConstraintData pins;
    pins.count = 3;
    pins.ResizeLambdas(3);
    for (int i = 0; i < 3; ++i)
        pins.lambdas[i] = Vector4(1, 2, 3, 4) * static_cast<float>(i + 1);

    struct Case
    {
        int n, offset, expected;
        float dtSquared;
    };
    const Case cases[] = {
        {2, 0, 2, 0.0f},   // before any step: the multipliers themselves
        {2, 0, 2, 0.25f},  // after a step: divided by dt^2
        {5, 1, 2, 0.25f},  // clipped at the last pin
        {2, 3, 0, 0.25f},  // offset past the end
        {2, -1, 0, 0.25f}, // before the start: nothing
        {0, 0, 0, 0.25f},
    };
    for (const Case& c : cases)
    {
        pins.dtSquared = c.dtSquared;
        float out[16];
        std::fill(std::begin(out), std::end(out), -7.0f);
        ASSERT_EQ(pins.GetConstraintForces(out, c.n, c.offset), c.expected) << c.n << " " << c.offset;
        const float scale = c.dtSquared > 0 ? 1.0f / c.dtSquared : 1.0f;
        for (int i = 0; i < c.expected; ++i)
            for (int k = 0; k < 4; ++k)
                EXPECT_FLOAT_EQ(out[4 * i + k], pins.lambdas[c.offset + i][k] * scale);
        EXPECT_EQ(out[4 * c.expected], -7.0f); // nothing written beyond
    }

    // Multipliers are reset with the step, like every kind's.
    pins.ResetLambdaMultipliers();
    EXPECT_TRUE(pins.lambdas[2].isZero(0.0f));
}
