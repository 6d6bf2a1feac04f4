// Binding a target mesh to a source mesh: which vertices bind, to which triangle, and whether the
// coordinates carry the target along when the source moves.
#include "SkinTestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Quor
{
namespace
{
using SkinTest::CopyOf;
using SkinTest::MakePatch;
using SkinTest::SourceMesh;
using SkinTest::TargetMesh;

void BindViews(TriangleSkinMap& map, const SourceMesh& source, const TargetMesh& target)
{
    map.Bind(source.View(), target.View(), source.masks.data(), target.masks.data());
}

// Appends the faces and vertices of `other` to `mesh`, as one source with two parts.
void Append(SourceMesh& mesh, const SourceMesh& other)
{
    const int32_t offset = static_cast<int32_t>(mesh.positions.size());
    mesh.positions.insert(mesh.positions.end(), other.positions.begin(), other.positions.end());
    mesh.normals.insert(mesh.normals.end(), other.normals.begin(), other.normals.end());
    mesh.masks.insert(mesh.masks.end(), other.masks.begin(), other.masks.end());
    for (int32_t c : other.corners)
        mesh.corners.push_back(c + offset);
}

SourceMesh Sheet(float z, uint32_t mask)
{
    return MakePatch(
        4, [z](float u, float v) { return Vector3(u, v, z); }, mask);
}

TEST(TriangleSkinMapBind, TargetCoincidingWithTheSourceBindsEveryVertexAtHeightZero)
{
    const SourceMesh source = MakePatch(8, SkinTest::Dome);
    const TargetMesh target = CopyOf(source);
    TriangleSkinMap map;
    BindViews(map, source, target);

    ASSERT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
    {
        const int j = map.SkinnedVertices()[i];
        EXPECT_EQ(j, i); // every vertex, in ascending order
        EXPECT_NEAR(map.PositionCoords()[i].z(), 0.0f, 1e-5f) << "vertex " << j;
        // The carrying triangle holds the vertex as a corner, with weight 1 there.
        const Vector3 c = map.PositionCoords()[i];
        const int f = map.SkinnedTriangles()[i];
        const Vector3 weights(c.x(), c.y(), 1.0f - c.x() - c.y());
        const int32_t* corners = source.corners.data() + 3 * f;
        int at = -1;
        for (int k = 0; k < 3; ++k)
            if (corners[k] == j)
                at = k;
        ASSERT_NE(at, -1) << "vertex " << j << " bound to face " << f << ", which does not touch it";
        EXPECT_NEAR(weights[at], 1.0f, 1e-5f) << "vertex " << j;
        // Its normal point sits 0.1 up the vertex's own unit normal: height 0.1.
        EXPECT_NEAR(map.NormalCoords()[i].z(), 0.1f, 1e-4f) << "vertex " << j;
    }
}

// Target vertices scattered over and around a dome at heights of up to `maxHeight`, with the
// dome's normals and tangents along +u.
TargetMesh ScatterAround(const SkinTest::Surface& surface, int count, float maxHeight, uint32_t seed)
{
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> unit(0.02f, 0.98f);
    std::uniform_real_distribution<float> height(-maxHeight, maxHeight);
    TargetMesh target;
    const float d = 1e-3f;
    for (int i = 0; i < count; ++i)
    {
        const float u = unit(engine), v = unit(engine);
        const Vector3 du = surface(u + d, v) - surface(u - d, v);
        const Vector3 dv = surface(u, v + d) - surface(u, v - d);
        const Vector3 n = du.cross(dv).normalized();
        target.Add(surface(u, v) + height(engine) * n, n, du.normalized());
    }
    return target;
}

struct Reproduced
{
    Vector3 position, normal, tangent;
};

// The host's side: evaluates the read-out triples on (possibly moved) source corners.
Reproduced Reproduce(const TriangleSkinMap& map, const SourceMesh& moved, int entry)
{
    const int f = map.SkinnedTriangles()[entry];
    const Vector3 p = moved.Evaluate(f, map.PositionCoords()[entry]);
    return {p, (moved.Evaluate(f, map.NormalCoords()[entry]) - p).normalized(),
            (moved.Evaluate(f, map.TangentCoords()[entry]) - p).normalized()};
}

TEST(TriangleSkinMapBind, RigidlyMovedSourceCarriesTheTargetWithIt)
{
    const SourceMesh source = MakePatch(6, SkinTest::Dome);
    const TargetMesh target = ScatterAround(SkinTest::Dome, 300, 0.01f, 11);
    TriangleSkinMap map;
    BindViews(map, source, target);
    ASSERT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());

    const Matrix3 R = Eigen::AngleAxisf(1.1f, Vector3(1, 2, -0.5f).normalized()).toRotationMatrix();
    const Vector3 shift(3.0f, -1.0f, 0.5f);
    SourceMesh moved = source;
    for (size_t i = 0; i < moved.positions.size(); ++i)
    {
        moved.positions[i] = R * source.positions[i] + shift;
        moved.normals[i] = R * source.normals[i];
    }
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
    {
        const int j = map.SkinnedVertices()[i];
        const Reproduced r = Reproduce(map, moved, i);
        const Vector3 expected = R * target.Position(j) + shift;
        EXPECT_LT((r.position - expected).norm(), 1e-4f) << "vertex " << j;
        const Vector3 n(target.normals[3 * j], target.normals[3 * j + 1], target.normals[3 * j + 2]);
        const Vector3 t(target.tangents[4 * j], target.tangents[4 * j + 1], target.tangents[4 * j + 2]);
        // The directions come from points 0.1 from the vertex, a height at which the search stops
        // a few 1e-4 short of its fixed point: up to about 5e-3 rad.
        EXPECT_GT(r.normal.dot(R * n), std::cos(5e-3f)) << "vertex " << j;
        EXPECT_GT(r.tangent.dot(R * t), std::cos(5e-3f)) << "vertex " << j;
    }
}

TEST(TriangleSkinMapBind, BentSourceCarriesVerticesLyingOnItsSurface)
{
    // A flat sheet rolled into a quarter cylinder: target points on the sheet must follow their own
    // triangle, at their own weights, whatever the bend does to the triangles' shapes.
    constexpr int n = 6;
    const SourceMesh source = MakePatch(n, SkinTest::Flat);
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> unit(0.01f, 0.99f);
    TargetMesh target;
    std::vector<Vector3> expectedWeights; // of the lower-left, lower-right and far corners of a half cell
    std::vector<int> expectedFace;
    for (int i = 0; i < 200; ++i)
    {
        const float u = unit(engine), v = unit(engine);
        target.Add(Vector3(u, v, 0.0f), Vector3::UnitZ(), Vector3::UnitX());
        const int ci = std::min(static_cast<int>(u * n), n - 1),
                  cj = std::min(static_cast<int>(v * n), n - 1);
        const float a = u * n - ci, b = v * n - cj;
        // Faces of a cell: (i, j) (i+1, j) (i+1, j+1) below the diagonal, (i, j) (i+1, j+1) (i, j+1) above.
        if (a >= b)
        {
            expectedFace.push_back(2 * (cj * n + ci));
            expectedWeights.push_back(Vector3(1.0f - a, a - b, b));
        }
        else
        {
            expectedFace.push_back(2 * (cj * n + ci) + 1);
            expectedWeights.push_back(Vector3(1.0f - b, a, b - a));
        }
    }
    TriangleSkinMap map;
    BindViews(map, source, target);
    ASSERT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());

    SourceMesh moved = source;
    for (size_t i = 0; i < moved.positions.size(); ++i)
    {
        const float angle = 1.5f * source.positions[i].x();
        moved.positions[i] = Vector3(std::sin(angle), source.positions[i].y(), 1.0f - std::cos(angle));
        moved.normals[i] = Vector3(-std::sin(angle), 0.0f, std::cos(angle));
    }
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
    {
        const int j = map.SkinnedVertices()[i];
        const int32_t* c = moved.corners.data() + 3 * expectedFace[j];
        const Vector3& w = expectedWeights[j];
        const Vector3 expected =
            moved.positions[c[0]] * w.x() + moved.positions[c[1]] * w.y() + moved.positions[c[2]] * w.z();
        EXPECT_LT((Reproduce(map, moved, i).position - expected).norm(), 1e-4f) << "vertex " << j;
    }
}

TEST(TriangleSkinMapBind, MasksDecideWhichTrianglesAVertexMayUse)
{
    // Two sheets, z = 0 with mask bit 1 and z = 0.5 with bit 2; the vertex sits just above the first.
    SourceMesh source = Sheet(0.0f, 1u);
    const int firstSheetFaces = source.FaceCount();
    Append(source, Sheet(0.5f, 2u));

    struct Case
    {
        uint32_t mask;
        int sheet; // -1: not bound
    };
    const Case cases[] = {{1u, 0}, {2u, 1}, {3u, 0}, {0xFFu, 0}, {4u, -1}, {0u, -1}};
    TargetMesh target;
    for (const Case& c : cases)
        target.Add(Vector3(0.3f, 0.6f, 0.1f), Vector3::UnitZ(), Vector3::UnitX(), c.mask);

    TriangleSkinMap map;
    BindViews(map, source, target);
    int entry = 0;
    for (int j = 0; j < target.VertexCount(); ++j)
    {
        const Case& c = cases[j];
        const bool bound = entry < map.GetSkinnedVertexCount() && map.SkinnedVertices()[entry] == j;
        ASSERT_EQ(bound, c.sheet >= 0) << "mask " << c.mask;
        if (!bound)
            continue;
        const int f = map.SkinnedTriangles()[entry];
        EXPECT_EQ(f >= firstSheetFaces ? 1 : 0, c.sheet) << "mask " << c.mask;
        EXPECT_NEAR(map.PositionCoords()[entry].z(), c.sheet == 0 ? 0.1f : -0.4f, 1e-5f) << "mask " << c.mask;
        ++entry;
    }
    EXPECT_EQ(map.GetSkinnedVertexCount(), 4); // only the bound vertices are counted
}

TEST(TriangleSkinMapBind, OfTwoContainingTrianglesTheCloserWinsAndTiesGoToTheFirst)
{
    struct Case
    {
        const char* name;
        float lowerZ, upperZ; // the first sheet in face order, then the second
        float vertexZ;
        int winner; // 0: first sheet, 1: second
    };
    const Case cases[] = {
        {"closer to the second", 0.0f, 1.0f, 0.8f, 1},
        {"closer to the first", 0.0f, 1.0f, 0.3f, 0},
        {"halfway: the first", 0.0f, 1.0f, 0.5f, 0},
        {"halfway, order swapped: the first", 1.0f, 0.0f, 0.5f, 0},
        {"order swapped, closer to the second", 1.0f, 0.0f, 0.1f, 1},
    };
    for (const Case& c : cases)
    {
        SourceMesh source = Sheet(c.lowerZ, 1u);
        const int firstSheetFaces = source.FaceCount();
        Append(source, Sheet(c.upperZ, 1u));
        TargetMesh target;
        // The normal point stays inside both sheets' cells too: only the heights differ.
        target.Add(Vector3(0.3f, 0.6f, c.vertexZ), Vector3::UnitZ(), Vector3::UnitX());
        TriangleSkinMap map;
        BindViews(map, source, target);
        ASSERT_EQ(map.GetSkinnedVertexCount(), 1) << c.name;
        EXPECT_EQ(map.SkinnedTriangles()[0] >= firstSheetFaces ? 1 : 0, c.winner) << c.name;
    }
}

// The binding by the plain definition: every triangle that shares a mask bit is tried with all
// three searches and the full error, and the strictly smallest error wins.
struct Binding
{
    std::vector<int32_t> vertices, triangles;
    std::vector<Vector3> positions, normals, tangents;
};

Binding BindByDefinition(const SourceMesh& source, const TargetMesh& target)
{
    std::vector<TriangleSkinData> triangles;
    TriangleSkinMap::BuildSkinTriangles(source.View(), source.masks.data(), triangles);
    Binding result;
    for (int j = 0; j < target.VertexCount(); ++j)
    {
        if (target.masks[j] == 0)
            continue;
        const Vector3 p = target.Position(j);
        const Vector3 nrm =
            Vector3(target.normals[3 * j], target.normals[3 * j + 1], target.normals[3 * j + 2]).normalized();
        const Vector3 tng =
            Vector3(target.tangents[4 * j], target.tangents[4 * j + 1], target.tangents[4 * j + 2])
                .normalized();
        int best = -1;
        float bestError = std::numeric_limits<float>::max();
        TriangleSkinData winner;
        for (size_t k = 0; k < triangles.size(); ++k)
        {
            TriangleSkinData& t = triangles[k];
            if ((t.mask & target.masks[j]) == 0)
                continue;
            TriangleSkinMap::CalculateTriangleSkinning(t, p, p + 0.1f * nrm, p + 0.1f * tng);
            const float error = TriangleSkinMap::GetTriangleMappingError(t, nrm);
            if (error < bestError)
            {
                bestError = error;
                best = static_cast<int>(k);
                winner = t;
            }
        }
        if (best < 0)
            continue;
        result.vertices.push_back(j);
        result.triangles.push_back(best);
        result.positions.push_back(winner.positionCoords);
        result.normals.push_back(winner.normalCoords);
        result.tangents.push_back(winner.tangentCoords);
    }
    return result;
}

TEST(TriangleSkinMapBind, SkippingHopelessTrianglesChoosesExactlyAsTryingThemAll)
{
    // Random masks over three bits, random vertex normals (so the normal term matters) and heights
    // large enough that many triangles compete.
    SourceMesh source = MakePatch(6, SkinTest::Dome);
    std::mt19937 engine(3);
    for (uint32_t& m : source.masks)
        m = 1u << (engine() % 3);
    TargetMesh target = ScatterAround(SkinTest::Dome, 400, 0.2f, 17);
    std::normal_distribution<float> gauss;
    for (int j = 0; j < target.VertexCount(); ++j)
    {
        target.masks[j] = engine() % 8;
        for (int k = 0; k < 3; ++k)
            target.normals[3 * j + k] = gauss(engine);
    }

    TriangleSkinMap map;
    BindViews(map, source, target);
    const Binding expected = BindByDefinition(source, target);
    EXPECT_GT(map.GetSkinnedVertexCount(), 300);
    EXPECT_EQ(map.SkinnedVertices(), expected.vertices);
    EXPECT_EQ(map.SkinnedTriangles(), expected.triangles);
    EXPECT_EQ(map.PositionCoords(), expected.positions);
    EXPECT_EQ(map.NormalCoords(), expected.normals);
    EXPECT_EQ(map.TangentCoords(), expected.tangents);
}

TEST(TriangleSkinMapBind, BothMeshesAreTakenThroughTheInverseOfTheirTransforms)
{
    const SourceMesh source = MakePatch(5, SkinTest::Dome);
    const TargetMesh target = ScatterAround(SkinTest::Dome, 100, 0.05f, 23);
    TriangleSkinMap reference;
    BindViews(reference, source, target);

    Eigen::Affine3f T = Eigen::Affine3f::Identity();
    T.rotate(Eigen::AngleAxisf(0.7f, Vector3(0.3f, -1.0f, 0.2f).normalized()));
    T.pretranslate(Vector3(2.0f, 0.5f, -1.0f));

    // Mesh data given in the transformed space, with that transform: the same binding.
    SourceMesh movedSource = source;
    for (size_t i = 0; i < source.positions.size(); ++i)
    {
        movedSource.positions[i] = T * source.positions[i];
        movedSource.normals[i] = T.linear() * source.normals[i];
    }
    movedSource.transform = T.matrix();
    TargetMesh movedTarget = target;
    for (int j = 0; j < target.VertexCount(); ++j)
    {
        const Vector3 p = T * target.Position(j);
        const Vector3 n =
            T.linear() * Vector3(target.normals[3 * j], target.normals[3 * j + 1], target.normals[3 * j + 2]);
        const Vector3 t = T.linear() * Vector3(target.tangents[4 * j], target.tangents[4 * j + 1],
                                               target.tangents[4 * j + 2]);
        for (int k = 0; k < 3; ++k)
        {
            movedTarget.vertices[3 * j + k] = p[k];
            movedTarget.normals[3 * j + k] = n[k];
            movedTarget.tangents[4 * j + k] = t[k];
        }
    }
    movedTarget.transform = T.matrix();

    struct Case
    {
        const char* name;
        const SourceMesh* source;
        const TargetMesh* target;
    };
    const Case cases[] = {{"source moved", &movedSource, &target},
                          {"target moved", &source, &movedTarget},
                          {"both moved", &movedSource, &movedTarget}};
    for (const Case& c : cases)
    {
        TriangleSkinMap map;
        BindViews(map, *c.source, *c.target);
        ASSERT_EQ(map.GetSkinnedVertexCount(), reference.GetSkinnedVertexCount()) << c.name;
        EXPECT_EQ(map.SkinnedTriangles(), reference.SkinnedTriangles()) << c.name;
        for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
        {
            EXPECT_LT((map.PositionCoords()[i] - reference.PositionCoords()[i]).norm(), 1e-4f) << c.name;
            EXPECT_LT((map.NormalCoords()[i] - reference.NormalCoords()[i]).norm(), 1e-4f) << c.name;
            EXPECT_LT((map.TangentCoords()[i] - reference.TangentCoords()[i]).norm(), 1e-4f) << c.name;
        }
    }

    // A non-uniform scale on the target alone changes where its vertices are taken to: the binding
    // must differ (the transform is not ignored).
    TargetMesh scaled = target;
    scaled.transform = Eigen::Affine3f(Eigen::Scaling(1.0f, 1.0f, 0.5f)).matrix();
    TriangleSkinMap map;
    BindViews(map, source, scaled);
    ASSERT_EQ(map.GetSkinnedVertexCount(), reference.GetSkinnedVertexCount());
    float largest = 0.0f;
    for (int i = 0; i < map.GetSkinnedVertexCount(); ++i)
        largest =
            std::max(largest, std::fabs(map.PositionCoords()[i].z() - reference.PositionCoords()[i].z()));
    EXPECT_GT(largest, 0.01f);
}

TEST(TriangleSkinMapBind, FacesPointingOutsideTheirArraysCarryNothing)
{
    const SourceMesh good = Sheet(0.0f, 1u);
    const TargetMesh target = CopyOf(good);

    struct Case
    {
        const char* name;
        int face, corner;
        int32_t value;
    };
    const Case cases[] = {
        {"corner past the vertex count", 0, 1, 1000},
        {"negative corner", 3, 2, -1},
        {"corner just past the end", 5, 0, static_cast<int32_t>(good.positions.size())},
    };
    for (const Case& c : cases)
    {
        SourceMesh broken = good;
        broken.corners[3 * c.face + c.corner] = c.value;
        TriangleSkinMap map;
        // Corners and render triangles are the same array here, so both checks are crossed.
        BindViews(map, broken, target);
        EXPECT_EQ(map.GetSkinnedVertexCount(), target.VertexCount()) << c.name;
        for (int f : map.SkinnedTriangles())
            EXPECT_NE(f, c.face) << c.name;
    }

    // Render triangles of their own, with one pointing past the masks.
    SourceMesh separate = good;
    std::vector<int32_t> render = good.corners;
    render[7] = static_cast<int32_t>(good.masks.size()) + 3;
    SkinSourceView view = separate.View();
    view.renderTriangles = render.data();
    TriangleSkinMap map;
    map.Bind(view, target.View(), separate.masks.data(), target.masks.data());
    EXPECT_EQ(map.GetSkinnedVertexCount(), target.VertexCount());
    for (int f : map.SkinnedTriangles())
        EXPECT_NE(f, 2);
}

TEST(TriangleSkinMapBind, MissingInputsLeaveTheMapEmpty)
{
    const SourceMesh source = Sheet(0.0f, 1u);
    const TargetMesh target = CopyOf(source);
    struct Case
    {
        const char* name;
        void (*breakIt)(SkinSourceView&, SkinTargetView&, const uint32_t*&, const uint32_t*&);
    };
    const Case cases[] = {
        {"no source masks",
         [](SkinSourceView&, SkinTargetView&, const uint32_t*& s, const uint32_t*&) { s = nullptr; }},
        {"no target masks",
         [](SkinSourceView&, SkinTargetView&, const uint32_t*&, const uint32_t*& t) { t = nullptr; }},
        {"no target normals",
         [](SkinSourceView&, SkinTargetView& t, const uint32_t*&, const uint32_t*&) { t.normals = nullptr; }},
        {"no target tangents", [](SkinSourceView&, SkinTargetView& t, const uint32_t*&, const uint32_t*&)
         { t.tangents = nullptr; }},
        {"no source corners", [](SkinSourceView& s, SkinTargetView&, const uint32_t*&, const uint32_t*&)
         { s.faceCorners = nullptr; }},
        {"negative face count",
         [](SkinSourceView& s, SkinTargetView&, const uint32_t*&, const uint32_t*&) { s.faceCount = -4; }},
        {"negative vertex count",
         [](SkinSourceView&, SkinTargetView& t, const uint32_t*&, const uint32_t*&) { t.vertexCount = -1; }},
    };
    for (const Case& c : cases)
    {
        TriangleSkinMap map;
        BindViews(map, source, target); // a binding that the failed one must replace
        ASSERT_GT(map.GetSkinnedVertexCount(), 0);
        SkinSourceView s = source.View();
        SkinTargetView t = target.View();
        const uint32_t* sm = source.masks.data();
        const uint32_t* tm = target.masks.data();
        c.breakIt(s, t, sm, tm);
        map.Bind(s, t, sm, tm);
        EXPECT_EQ(map.GetSkinnedVertexCount(), 0) << c.name;
    }
}
} // namespace
} // namespace Quor
