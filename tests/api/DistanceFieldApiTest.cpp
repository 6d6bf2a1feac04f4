// The exported distance-field functions: a build, a store and a reload through the
// C interface alone, counts and arrays the host gets wrong, and null boxes and boxes
// of another kind.
#include "core/Assert.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{
// A regular tetrahedron-like closed mesh: the unit corner tetrahedron, outward.
const float kVertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
const int32_t kTriangles[] = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};

int BuildToEnd(QuorHandle* field)
{
    int calls = 1;
    while (!ContinueBuildingDistanceField(field))
        ++calls;
    return calls;
}

TEST(DistanceFieldApi, BuildStoreAndReloadThroughTheInterface)
{
    QuorHandle* field = CreateDistanceField();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(SampleDistanceField(field, 0, 0, 0), FLT_MAX) << "a new field is empty";
    EXPECT_TRUE(ContinueBuildingDistanceField(field));

    StartBuildingDistanceField(field, 1e-5f, 5, kVertices, kTriangles, 4, 4);
    const int calls = BuildToEnd(field);
    const int32_t count = GetDistanceFieldNodeCount(field);
    EXPECT_GT(count, 9);
    EXPECT_EQ(calls, count + 1);
    // The root's half-size is 0.6 (the unit box grown by 0.1 on each side), so a cell at
    // depth 5 has h = 0.01875, and interpolating a 1-Lipschitz distance in it errs by at
    // most √3·h = 0.0325. Inside, 0.1 from three faces and farther from the slanted one:
    const float tolerance = 1.7320508f * 0.6f / 32.0f;
    EXPECT_NEAR(SampleDistanceField(field, 0.1f, 0.1f, 0.1f), -0.1f, tolerance);
    EXPECT_NEAR(SampleDistanceField(field, -0.3f, 0.2f, 0.2f), 0.3f, tolerance);

    std::vector<DFNode> stored(static_cast<size_t>(count));
    GetDistanceFieldNodes(field, stored.data());
    GetDistanceFieldNodes(field, nullptr); // no buffer: nothing

    QuorHandle* loaded = CreateDistanceField();
    SetDistanceFieldNodes(loaded, stored.data(), count);
    EXPECT_EQ(GetDistanceFieldNodeCount(loaded), count);
    for (float x = -0.4f; x < 1.2f; x += 0.07f)
        for (float y = -0.4f; y < 1.2f; y += 0.11f)
            EXPECT_EQ(SampleDistanceField(loaded, x, y, 0.3f), SampleDistanceField(field, x, y, 0.3f));

    SetDistanceFieldNodes(loaded, nullptr, 0);
    EXPECT_EQ(GetDistanceFieldNodeCount(loaded), 0);
    DestroyDistanceField(loaded);
    DestroyBatch(field); // any release function releases any box
}

// Counts below zero and missing arrays build an empty mesh: the root alone, centred at
// the origin with half-size 0.1, rather than reading through a bad pointer.
TEST(DistanceFieldApi, NegativeCountsAndMissingArraysBuildAnEmptyMesh)
{
    struct Case
    {
        const char* name;
        const float* vertices;
        const int32_t* triangles;
        int32_t vertexCount, triangleCount;
    } cases[] = {
        {"negative vertex count", kVertices, kTriangles, -4, 0},
        {"negative triangle count", kVertices, kTriangles, 4, -1},
        {"no vertex array", nullptr, nullptr, 4, 0},
        {"no triangle array", kVertices, nullptr, 4, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        QuorHandle* field = CreateDistanceField();
        StartBuildingDistanceField(field, 0.0f, 3, c.vertices, c.triangles, c.vertexCount, c.triangleCount);
        BuildToEnd(field);
        ASSERT_EQ(GetDistanceFieldNodeCount(field), 1) << "nothing to split around";
        DFNode root;
        GetDistanceFieldNodes(field, &root);
        if (c.vertexCount < 0 || !c.vertices)
        {
            EXPECT_FLOAT_EQ(root.center.w, 0.1f);
        }
        EXPECT_EQ(root.firstChild, -1);
        DestroyDistanceField(field);
    }
}

TEST(DistanceFieldApi, NullAndForeignBoxesDoNothing)
{
    QuorHandle* batch = CreateBatch(0);
    QuorHandle* task = CreateEmpty();
    ASSERT_NE(batch, nullptr);
    ASSERT_NE(task, nullptr);
    DFNode buffer[2];
    std::memset(buffer, 0x5A, sizeof(buffer));
    DFNode witness[2];
    std::memcpy(witness, buffer, sizeof(buffer));

    struct Case
    {
        std::string name;
        std::function<void(QuorHandle*)> call;
        std::function<bool(QuorHandle*)> resultIsEmpty;
    };
    const std::vector<Case> cases = {
        {"StartBuildingDistanceField",
         [](QuorHandle* h) { StartBuildingDistanceField(h, 0.0f, 3, kVertices, kTriangles, 4, 4); }, nullptr},
        {"ContinueBuildingDistanceField", nullptr,
         [](QuorHandle* h) { return ContinueBuildingDistanceField(h); }},
        {"GetDistanceFieldNodeCount", nullptr,
         [](QuorHandle* h) { return GetDistanceFieldNodeCount(h) == 0; }},
        {"GetDistanceFieldNodes", [&](QuorHandle* h) { GetDistanceFieldNodes(h, buffer); }, nullptr},
        {"SetDistanceFieldNodes", [&](QuorHandle* h) { SetDistanceFieldNodes(h, witness, 1); }, nullptr},
        {"SampleDistanceField", nullptr,
         [](QuorHandle* h) { return SampleDistanceField(h, 0, 0, 0) == 0.0f; }},
    };
    for (QuorHandle* handle : {static_cast<QuorHandle*>(nullptr), batch, task})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name + (handle ? " on a box of another kind" : " on NULL"));
            if (c.call)
                c.call(handle);
            if (c.resultIsEmpty)
            {
                EXPECT_TRUE(c.resultIsEmpty(handle));
            }
        }
    EXPECT_EQ(std::memcmp(buffer, witness, sizeof(buffer)), 0) << "no node was written";
    EXPECT_EQ(GetBatchConstraintCount(batch), 0) << "the batch was left alone";
    DestroyDistanceField(nullptr);
    DestroyDistanceField(task);
    DestroyDistanceField(batch);
}

#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
// A checked build stops on a malformed stored array and says what is wrong with it.
TEST(DistanceFieldApiDeathTest, CheckedBuildsStopOnBrokenHostContracts)
{
    std::vector<DFNode> nodes(9);
    for (DFNode& n : nodes)
        n.firstChild = -1;
    nodes[0].firstChild = 2;
    QuorHandle* field = CreateDistanceField();
    EXPECT_DEATH(SetDistanceFieldNodes(field, nodes.data(), 9), "children outside the node array");
    nodes[0].firstChild = 0;
    EXPECT_DEATH(SetDistanceFieldNodes(field, nodes.data(), 9), "its own descendant");
    EXPECT_DEATH(SetDistanceFieldNodes(field, nodes.data(), -2), "negative distance-field node count");
    const int32_t badTriangle[] = {0, 1, 7};
    EXPECT_DEATH(StartBuildingDistanceField(field, 0.0f, 2, kVertices, badTriangle, 4, 1),
                 "triangle vertex index outside the vertex array");
    DestroyDistanceField(field);
}
#endif
} // namespace
