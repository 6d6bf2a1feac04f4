// Data records of the kinds that project nothing yet: they are created zeroed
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
        float out[8] = {};
        // No multipliers were sized by a set function: nothing to report.
        EXPECT_EQ(GetBatchConstraintForces(batch, out, 2, 0), 0);
        DestroyBatch(batch);
    }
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
