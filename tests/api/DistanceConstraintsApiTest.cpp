// The exported set functions of distance, tether and chain batches.
#include "api/ObjHandle.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "quor/quor.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

using namespace Quor;
using QuorCoreTest::HostSolver;

namespace
{
template <typename B> B* Typed(QuorHandle* box)
{
    return dynamic_cast<B*>(ObjHandle<ConstraintBatchBase>::Get(box));
}
} // namespace

namespace
{
// The host's particles on a vertical line two units apart and at rest,
// particle 0 fixed, nothing else acting on them: one step shows what the
// constraints make of it.
void Stretch(HostSolver& h)
{
    for (int k = 0; k < h.count; ++k)
    {
        h.positions[static_cast<size_t>(k)] = Vector4(0, -2.0f * static_cast<float>(k), 0, 0);
        h.velocities[static_cast<size_t>(k)] = Vector4::Zero();
    }
}

float Gap(const HostSolver& h, int a, int b)
{
    return (h.positions[static_cast<size_t>(a)] - h.positions[static_cast<size_t>(b)]).norm();
}
} // namespace

// Each set function hands the batch the host's own arrays: a step projects
// the constraints they describe, and a change the host makes to its arrays
// later, without calling the set function again, is what the next step uses.
TEST(DistanceConstraintsApi, SetFunctionsProjectTheHostArraysInPlace)
{
    const float dt = 1.0f / 60.0f;
    {
        SCOPED_TRACE("distance");
        HostSolver h(2);
        h.invMasses[0] = 0.0f;
        const int32_t indices[2] = {0, 1};
        float rest[1] = {1.0f};
        const float stiffness[2] = {0.0f, 0.0f};
        QuorHandle* box = CreateBatch(QuorConstraintDistance);
        SetDistanceConstraints(box, indices, rest, stiffness, 1);
        EXPECT_EQ(GetBatchConstraintCount(box), 1);
        SetActiveConstraints(box, 1);
        AddBatch(h.solver, box);
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.0f, 1e-5f);
        rest[0] = 1.5f;
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.5f, 1e-5f);
        float force = 0.0f;
        EXPECT_EQ(GetBatchConstraintForces(box, &force, 1, 0), 1);
        EXPECT_LT(force, 0.0f); // it pulled
        DestroyBatch(box);
    }
    {
        SCOPED_TRACE("tether");
        HostSolver h(2);
        h.invMasses[0] = 0.0f;
        const int32_t indices[2] = {1, 0}; // tethered, anchor
        float lengthAndScale[2] = {1.0f, 1.0f};
        const float compliance[1] = {0.0f};
        QuorHandle* box = CreateBatch(QuorConstraintTether);
        SetTetherConstraints(box, indices, lengthAndScale, compliance, 1);
        EXPECT_EQ(GetBatchConstraintCount(box), 1);
        SetActiveConstraints(box, 1);
        AddBatch(h.solver, box);
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.0f, 1e-5f);
        lengthAndScale[1] = 1.5f; // the maximum length is their product
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.5f, 1e-5f);
        DestroyBatch(box);
    }
    {
        SCOPED_TRACE("chain");
        HostSolver h(3);
        h.invMasses[0] = 0.0f;
        const int32_t indices[3] = {0, 1, 2};
        float lengths[2] = {1.0f, 1.0f}; // minimum and maximum segment length
        const int32_t first[1] = {0};
        const int32_t count[1] = {3};
        QuorHandle* box = CreateBatch(QuorConstraintChain);
        SetChainConstraints(box, indices, lengths, first, count, 1);
        EXPECT_EQ(GetBatchConstraintCount(box), 1);
        SetActiveConstraints(box, 1);
        AddBatch(h.solver, box);
        // A straight chain is solved exactly by its linearisation.
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.0f, 1e-5f);
        EXPECT_NEAR(Gap(h, 1, 2), 1.0f, 1e-5f);
        lengths[0] = lengths[1] = 1.5f;
        Stretch(h);
        h.Step(dt);
        EXPECT_NEAR(Gap(h, 0, 1), 1.5f, 1e-5f);
        EXPECT_NEAR(Gap(h, 1, 2), 1.5f, 1e-5f);
        DestroyBatch(box);
    }
}

// Setting again resizes the multipliers, which the host reads as forces: the
// existing ones keep their values, new ones start at zero, and a negative
// count leaves none. Six stretched pairs, two of them set first.
TEST(DistanceConstraintsApi, SettingAgainKeepsTheExistingMultipliers)
{
    const int pairs = 6;
    const float dt = 1.0f / 60.0f;
    HostSolver h(2 * pairs);
    std::vector<int32_t> indices;
    for (int k = 0; k < pairs; ++k)
    {
        indices.insert(indices.end(), {2 * k, 2 * k + 1});
        h.invMasses[static_cast<size_t>(2 * k)] = 0.0f;
        h.positions[static_cast<size_t>(2 * k)] = Vector4(static_cast<float>(k), 0, 0, 0);
        h.positions[static_cast<size_t>(2 * k + 1)] = Vector4(static_cast<float>(k), -2, 0, 0);
    }
    const std::vector<float> rest(pairs, 1.0f);
    const std::vector<float> stiffness(2 * pairs, 0.0f);
    QuorHandle* box = CreateBatch(QuorConstraintDistance);
    SetDistanceConstraints(box, indices.data(), rest.data(), stiffness.data(), 2);
    SetActiveConstraints(box, 2);
    AddBatch(h.solver, box);
    h.Step(dt);
    float first[2];
    ASSERT_EQ(GetBatchConstraintForces(box, first, 2, 0), 2);
    EXPECT_LT(first[0], 0.0f);
    EXPECT_LT(first[1], 0.0f);

    SetDistanceConstraints(box, indices.data(), rest.data(), stiffness.data(), pairs);
    float all[pairs];
    ASSERT_EQ(GetBatchConstraintForces(box, all, pairs, 0), pairs);
    EXPECT_EQ(all[0], first[0]);
    EXPECT_EQ(all[1], first[1]);
    for (int k = 2; k < pairs; ++k)
        EXPECT_EQ(all[k], 0.0f) << k;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Typed<RawDistanceConstraintBatch>(box)->data->lambdas.data()) % 16,
              0u)
        << "packets load multipliers as aligned vectors";
    // All six now project from the stretched start, the first four as one packet.
    SetActiveConstraints(box, pairs);
    for (int k = 0; k < pairs; ++k)
    {
        h.positions[static_cast<size_t>(2 * k + 1)] = Vector4(static_cast<float>(k), -2, 0, 0);
        h.velocities[static_cast<size_t>(2 * k + 1)] = Vector4::Zero();
    }
    h.Step(dt);
    for (int k = 0; k < pairs; ++k)
        EXPECT_NEAR(Gap(h, 2 * k, 2 * k + 1), 1.0f, 1e-5f) << k;

    SetDistanceConstraints(box, indices.data(), rest.data(), stiffness.data(), -1);
    EXPECT_EQ(GetBatchConstraintForces(box, all, pairs, 0), 0);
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
        EXPECT_EQ(GetBatchConstraintCount(box), 0);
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
