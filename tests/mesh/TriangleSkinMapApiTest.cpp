// The skin map as the host sees it through the C interface: storing and loading a binding, null
// handles, and the per-frame pass that checks a binding against the meshes it is used with.
#include "quor/quor.h"

#include "core/Profiler.h"
#include "mesh/TriangleSkinMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace Quor
{
namespace
{
// Entry i is spread over the same position in all five vectors, so they must stay equally long.
// Some weights lie outside 0 to 1 and some heights are negative, so a store that clamped its input
// would fail the exact comparison.
struct StoredBinding
{
    std::vector<int32_t> vertices{2, 5, 9};
    std::vector<int32_t> triangles{0, 7, 3};
    std::vector<SkinCoordinates> positions{{0.1f, 0.2f, 0.0f}, {1.5f, -0.25f, 0.125f}, {0.3f, 0.3f, -2.0f}};
    std::vector<SkinCoordinates> normals{{0.1f, 0.2f, 0.1f}, {1.5f, -0.25f, 0.2f}, {0.3f, 0.3f, -1.9f}};
    std::vector<SkinCoordinates> tangents{{0.2f, 0.2f, 0.0f}, {1.4f, -0.2f, 0.1f}, {0.4f, 0.3f, -2.0f}};

    // The count goes through unchecked, which lets the tests pass 0, a negative number or a null
    // map. A count above 3 would promise more entries than the vectors hold.
    void Load(QuorTriangleSkinMap* map, int32_t count) const
    {
        SetSkinInfo(map, vertices.data(), triangles.data(), positions.data(), normals.data(), tangents.data(),
                    count);
    }
};

// Compares bytes, not values within a tolerance, so a single changed bit fails. Both vectors must
// hold at least count records.
bool SameRecords(const std::vector<SkinCoordinates>& a, const std::vector<SkinCoordinates>& b, size_t count)
{
    return std::memcmp(a.data(), b.data(), count * sizeof(SkinCoordinates)) == 0;
}

TEST(TriangleSkinMapApi, StoredBindingReadsBackExactly)
{
    QuorTriangleSkinMap* map = CreateTriangleSkinMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(GetSkinnedVertexCount(map), 0);
    const StoredBinding stored;
    stored.Load(map, 3);
    ASSERT_EQ(GetSkinnedVertexCount(map), 3);

    // No stored index is -1, so an entry that was not written shows up in the comparison.
    std::vector<int32_t> vertices(3, -1), triangles(3, -1);
    std::vector<SkinCoordinates> positions(3), normals(3), tangents(3);
    // The call takes no buffer size. Each buffer must have room for the map's current count, which
    // is why the count is asserted first.
    GetSkinInfo(map, vertices.data(), triangles.data(), positions.data(), normals.data(), tangents.data());
    EXPECT_EQ(vertices, stored.vertices);
    EXPECT_EQ(triangles, stored.triangles);
    EXPECT_TRUE(SameRecords(positions, stored.positions, 3));
    EXPECT_TRUE(SameRecords(normals, stored.normals, 3));
    EXPECT_TRUE(SameRecords(tangents, stored.tangents, 3));

    // A shorter count takes the first entries only; a null output buffer is skipped.
    stored.Load(map, 2);
    ASSERT_EQ(GetSkinnedVertexCount(map), 2);
    // One slot longer than the binding: with two entries stored, the last -1 must survive, which
    // shows that the copy stops at the count.
    std::vector<int32_t> sentinel(3, -1);
    GetSkinInfo(map, nullptr, sentinel.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(sentinel, (std::vector<int32_t>{0, 7, -1}));
    DestroyTriangleSkinMap(map);
}

TEST(TriangleSkinMapApi, CountsThatCannotBeReadEmptyTheMap)
{
    const StoredBinding stored;
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; the map
        // and the binding arrive as arguments.
        void (*load)(QuorTriangleSkinMap*, const StoredBinding&);
    };
    const Case cases[] = {
        {"count 0", [](QuorTriangleSkinMap* m, const StoredBinding& s) { s.Load(m, 0); }},
        {"negative count", [](QuorTriangleSkinMap* m, const StoredBinding& s) { s.Load(m, -5); }},
        {"null vertices",
         [](QuorTriangleSkinMap* m, const StoredBinding& s) {
             SetSkinInfo(m, nullptr, s.triangles.data(), s.positions.data(), s.normals.data(),
                         s.tangents.data(), 3);
         }},
        {"null tangents",
         [](QuorTriangleSkinMap* m, const StoredBinding& s) {
             SetSkinInfo(m, s.vertices.data(), s.triangles.data(), s.positions.data(), s.normals.data(),
                         nullptr, 3);
         }},
    };
    for (const Case& c : cases)
    {
        QuorTriangleSkinMap* map = CreateTriangleSkinMap();
        // Three good entries go in first. A count of 0 afterwards then proves that the rejected
        // load emptied the map, not merely that it added nothing.
        stored.Load(map, 3);
        c.load(map, stored);
        EXPECT_EQ(GetSkinnedVertexCount(map), 0) << c.name;
        // A single int serves as both index buffers, which is enough only because an empty map
        // writes no entries.
        int32_t untouched = -7;
        GetSkinInfo(map, &untouched, &untouched, nullptr, nullptr, nullptr);
        EXPECT_EQ(untouched, -7) << c.name;
        DestroyTriangleSkinMap(map);
    }
}

TEST(TriangleSkinMapApi, NullMapDoesNothing)
{
    const StoredBinding stored;
    std::vector<int32_t> vertices(3, -1);
    // The same buffer is handed over for all three coordinate outputs, so a write through any of
    // them would replace the -1 values.
    std::vector<SkinCoordinates> positions(3, SkinCoordinates{-1.0f, -1.0f, -1.0f});
    const struct
    {
        const char* name;
        void (*call)(const StoredBinding&, int32_t*, SkinCoordinates*);
    } cases[] = {
        {"DestroyTriangleSkinMap",
         [](const StoredBinding&, int32_t*, SkinCoordinates*) { DestroyTriangleSkinMap(nullptr); }},
        {"GetSkinnedVertexCount", [](const StoredBinding&, int32_t*, SkinCoordinates*)
         { EXPECT_EQ(GetSkinnedVertexCount(nullptr), 0); }},
        {"GetSkinInfo",
         [](const StoredBinding&, int32_t* v, SkinCoordinates* p) { GetSkinInfo(nullptr, v, v, p, p, p); }},
        {"SetSkinInfo", [](const StoredBinding& s, int32_t*, SkinCoordinates*) { s.Load(nullptr, 3); }},
        // Neither mesh is read: a null map returns before anything looks at them.
        {"Bind",
         [](const StoredBinding&, int32_t*, SkinCoordinates*)
         {
             uint32_t masks[1] = {1u};
             Bind(nullptr, nullptr, nullptr, masks, masks);
         }},
    };
    for (const auto& c : cases)
    {
        c.call(stored, vertices.data(), positions.data());
        EXPECT_EQ(vertices, std::vector<int32_t>(3, -1)) << c.name;
        EXPECT_EQ(positions[0].u, -1.0f) << c.name;
    }
}

// Finished profiler samples with the given name, each with its type.
std::vector<int> SampleTypes(const char* name)
{
    Profiler& profiler = GetProfiler();
    // The buffer is sized from the profiler's own count before the samples are copied into it.
    std::vector<ProfileInfo> infos(static_cast<size_t>(profiler.GetInfoCount()));
    profiler.GetProfilingInfo(infos.data(), static_cast<int>(infos.size()));
    std::vector<int> types;
    // The comparison is bounded by the size of the name field, so it cannot run past a name that
    // fills the field without a terminator. The low byte of info holds the sample's type.
    for (const ProfileInfo& info : infos)
        if (std::strncmp(info.name, name, sizeof(info.name)) == 0)
            types.push_back(static_cast<int>(info.info & 0xFFu));
    return types;
}

TEST(TriangleSkinMapUpdate, CountsTheEntriesThatFitTheMeshPair)
{
    // 300 entries (more than two chunks of 128), with a few pointing past either mesh.
    constexpr int count = 300;
    std::vector<int32_t> vertices(count), triangles(count);
    std::vector<float> coords(3 * count, 0.25f);
    // Every entry starts out valid: vertices run from 0 to 299 and faces from 0 to 39. The four
    // overrides below put at least one bad entry in each chunk of 128: 0 and 17 in the first, 150
    // in the second, 299 in the third.
    for (int i = 0; i < count; ++i)
    {
        vertices[i] = i;
        triangles[i] = i % 40;
    }
    vertices[17] = count + 20; // past a 310-vertex target
    vertices[150] = -2;
    triangles[299] = 40; // past a 40-face source
    triangles[0] = -1;

    TriangleSkinMap map;
    map.SetSkinInfo(vertices.data(), triangles.data(), coords.data(), coords.data(), coords.data(), count);

    struct Case
    {
        const char* name;
        int sourceFaces, targetVertices, expected;
    };
    // Vertex 320 misses a target of 310 but fits one of 325, so the expected count rises from 296
    // to 297. In the last case 296 entries would still fit 299 vertices; the expected 0 shows that
    // a target with fewer vertices than the binding has entries is refused as a whole.
    const Case cases[] = {
        {"every mesh index checked", 40, 310, count - 4},
        {"a larger target takes the far vertex", 40, count + 25, count - 3},
        {"no source faces", 0, 310, 0},
        {"target smaller than the binding", 40, count - 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(map.UpdateSkinning(c.sourceFaces, c.targetVertices), c.expected) << c.name;
}

TEST(TriangleSkinMapUpdate, RecordsItsParallelLoopInTheProfiler)
{
    // All 200 entries name vertex 0 and face 0. Repeats are counted one by one, so one source face
    // is enough for a result of 200.
    std::vector<int32_t> indices(200, 0);
    std::vector<float> coords(600, 0.0f);
    TriangleSkinMap map;
    map.SetSkinInfo(indices.data(), indices.data(), coords.data(), coords.data(), coords.data(), 200);

    Profiler& profiler = GetProfiler();
    profiler.SetEnabled(true);
    // Samples left from earlier work would otherwise be mistaken for this map's.
    profiler.Clear();
    EXPECT_EQ(map.UpdateSkinning(1, 10), 0); // too few target vertices: nothing runs
    EXPECT_TRUE(SampleTypes("TriangleSkinMap::Update").empty());
    EXPECT_EQ(map.UpdateSkinning(1, 200), 200);
    const std::vector<int> types = SampleTypes("TriangleSkinMap::Update");
    // The samples are already copied into types. The profiler is shared, so it is switched off and
    // emptied before the fatal assertion, which would leave the test early and keep it recording
    // for later tests.
    profiler.SetEnabled(false);
    profiler.Clear();
    ASSERT_FALSE(types.empty());
    for (int type : types)
        EXPECT_EQ(type, 2);
}
} // namespace
} // namespace Quor
