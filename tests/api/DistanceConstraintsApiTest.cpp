// The exported set functions of distance, tether and chain batches.
#include "api/ObjHandle.h"
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/RawChainConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using namespace Quor;

namespace
{
template <typename B> B* Typed(QuorHandle* box)
{
    return dynamic_cast<B*>(ObjHandle<ConstraintBatchBase>::Get(box));
}
} // namespace

TEST(DistanceConstraintsApi, SetFunctionsStoreThePointersAndTheCount)
{
    const int32_t indices[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const float pairs[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    const float singles[4] = {1, 1, 1, 1};
    const int32_t firsts[2] = {0, 4};
    const int32_t nums[2] = {4, 4};

    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(distance, indices, singles, pairs, 4);
    const DistanceConstraintData& d = *Typed<RawDistanceConstraintBatch>(distance)->data;
    EXPECT_EQ(d.particleIndices, indices);
    EXPECT_EQ(d.restLengths, singles);
    EXPECT_EQ(d.stiffnesses, pairs);
    EXPECT_EQ(d.count, 4);
    EXPECT_EQ(d.lambdas.size(), 4u);
    EXPECT_EQ(GetBatchConstraintCount(distance), 4);

    QuorHandle* tether = CreateBatch(QuorConstraintTether);
    SetTetherConstraints(tether, indices, pairs, singles, 3);
    const TetherConstraintData& t = *Typed<CookedTetherConstraintBatch>(tether)->data;
    EXPECT_EQ(t.particleIndices, indices);
    EXPECT_EQ(t.maxLengthScales, pairs);
    EXPECT_EQ(t.stiffnesses, singles);
    EXPECT_EQ(t.count, 3);
    EXPECT_EQ(t.lambdas.size(), 3u);

    QuorHandle* chain = CreateBatch(QuorConstraintChain);
    SetChainConstraints(chain, indices, pairs, firsts, nums, 2);
    const ChainConstraintData& c = *Typed<RawChainConstraintBatch>(chain)->data;
    EXPECT_EQ(c.particleIndices, indices);
    EXPECT_EQ(c.lengths, pairs);
    EXPECT_EQ(c.firstIndex, firsts);
    EXPECT_EQ(c.numIndices, nums);
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.lambdas.size(), 2u);

    DestroyBatch(distance);
    DestroyBatch(tether);
    DestroyBatch(chain);
}

// Resizing keeps the multipliers that exist and starts new ones at zero; a
// negative count leaves no multipliers.
TEST(DistanceConstraintsApi, SettingAgainResizesTheMultipliersKeepingExistingOnes)
{
    const int32_t indices[16] = {};
    const float values[16] = {};
    QuorHandle* box = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(box, indices, values, values, 2);
    DistanceConstraintData& d = *Typed<RawDistanceConstraintBatch>(box)->data;
    d.lambdas[0] = -3.0f;
    d.lambdas[1] = 5.0f;
    SetDistanceConstraints(box, indices, values, values, 6);
    ASSERT_EQ(d.lambdas.size(), 6u);
    EXPECT_EQ(d.lambdas[0], -3.0f);
    EXPECT_EQ(d.lambdas[1], 5.0f);
    for (size_t i = 2; i < 6; ++i)
        EXPECT_EQ(d.lambdas[i], 0.0f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.lambdas.data()) % 16, 0u)
        << "packets load multipliers as aligned vectors";
    SetDistanceConstraints(box, indices, values, values, -1);
    EXPECT_EQ(d.lambdas.size(), 0u);
    DestroyBatch(box);
}

TEST(DistanceConstraintsApi, NullEmptyOrOtherKindOfBoxIsLeftAlone)
{
    const int32_t indices[4] = {0, 1, 2, 3};
    const float values[4] = {1, 1, 1, 1};
    SetDistanceConstraints(nullptr, indices, values, values, 2);
    SetTetherConstraints(nullptr, indices, values, values, 2);
    SetChainConstraints(nullptr, indices, values, indices, indices, 1);

    QuorHandle* empty = ObjHandle<ConstraintBatchBase>::Create(nullptr);
    SetDistanceConstraints(empty, indices, values, values, 2);
    SetTetherConstraints(empty, indices, values, values, 2);
    SetChainConstraints(empty, indices, values, indices, indices, 1);
    DestroyBatch(empty);

    // Each set function on each of the other two kinds (and a bend batch).
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    QuorHandle* tether = CreateBatch(QuorConstraintTether);
    QuorHandle* chain = CreateBatch(QuorConstraintChain);
    QuorHandle* bend = CreateBatch(QuorConstraintBend);
    for (QuorHandle* other : {tether, chain, bend})
        SetDistanceConstraints(other, indices, values, values, 2);
    for (QuorHandle* other : {distance, chain, bend})
        SetTetherConstraints(other, indices, values, values, 2);
    for (QuorHandle* other : {distance, tether, bend})
        SetChainConstraints(other, indices, values, indices, indices, 1);
    for (QuorHandle* box : {distance, tether, chain, bend})
    {
        EXPECT_EQ(GetBatchConstraintCount(box), 0);
        const auto* data = ObjHandle<ConstraintBatchBase>::Get(box)->GetDataPointer();
        EXPECT_EQ(data->count, 0);
    }
    EXPECT_EQ(Typed<RawDistanceConstraintBatch>(distance)->data->particleIndices, nullptr);
    EXPECT_EQ(Typed<CookedTetherConstraintBatch>(tether)->data->particleIndices, nullptr);
    EXPECT_EQ(Typed<RawChainConstraintBatch>(chain)->data->particleIndices, nullptr);
    for (QuorHandle* box : {distance, tether, chain, bend})
        DestroyBatch(box);
}

// Only distance batches report forces; tethers and chains keep the base answer.
TEST(DistanceConstraintsApi, OnlyDistanceBatchesReportForces)
{
    const int32_t indices[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const float values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    QuorHandle* tether = CreateBatch(QuorConstraintTether);
    QuorHandle* chain = CreateBatch(QuorConstraintChain);
    SetDistanceConstraints(distance, indices, values, values, 4);
    SetTetherConstraints(tether, indices, values, values, 4);
    SetChainConstraints(chain, indices, values, indices, indices, 1);
    float out[4] = {9, 9, 9, 9};
    EXPECT_EQ(GetBatchConstraintForces(tether, out, 4, 0), 0);
    EXPECT_EQ(GetBatchConstraintForces(chain, out, 4, 0), 0);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(GetBatchConstraintForces(distance, out, 4, 0), 4);
    EXPECT_EQ(out[0], 0.0f);
    DestroyBatch(distance);
    DestroyBatch(tether);
    DestroyBatch(chain);
}
