// Counting and generation through the exported functions, as a host builds its asset: the counts
// it allocates, the records written into them, the summary, and the slots left alone.
#include "MeshFixtures.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace QuorMeshTest;

namespace
{
struct GenerationCase
{
    std::string name;
    RenderMesh render;
    // What CalculatePrimitiveCounts reports.
    int32_t faces, vertices, halfEdges;
    // What Generate writes.
    int32_t writtenFaces, borders;
    bool nonManifold;
    // V - E + F over the vertices that have a face: 2 for a closed sphere, 1 for a disc.
    int32_t euler;
    double area, volume;
};

std::vector<GenerationCase> GenerationCases()
{
    RenderMesh withUnused = SingleTriangle();
    withUnused.AddVertex(5, 5, 5);
    const double sphereArea = 4.0 * M_PI, sphereVolume = 4.0 / 3.0 * M_PI;
    return {
        {"single triangle", SingleTriangle(), 1, 3, 6, 1, 3, false, 1, 0.5, 0.0},
        {"triangle and an unused vertex", withUnused, 1, 4, 6, 1, 3, false, 1, 0.5, 0.0},
        {"quad on shared vertices", Quad(), 2, 4, 10, 2, 4, false, 1, 1.0, 0.0},
        // Counted on welded vertices the seam is one shared edge: exactly 6 + 4 half-edges.
        {"quad with a seam along its diagonal", QuadWithSeam(), 2, 4, 10, 2, 4, false, 1, 1.0, 0.0},
        {"tetrahedron", Tetrahedron(), 4, 4, 12, 4, 0, false, 2, 1.5 + std::sqrt(3.0) / 2.0, 1.0 / 6.0},
        // 320 flat faces inside the unit sphere: area and volume within 5 % below the sphere's.
        {"closed icosphere", Icosphere(2), 320, 162, 960, 320, 0, false, 2, sphereArea, sphereVolume},
        {"grid with a duplicated seam column", GridWithSeam(4, 2), 32, 25, 96 + 16, 32, 16, false, 1, 16.0,
         0.0},
        // The third triangle runs edge 0 -> 1 again: skipped, its slots and vertex 4 untouched by faces.
        {"fan with a non-manifold edge", NonManifoldFan(), 3, 5, 9 + 4, 2, 4, true, 1, 1.0, 0.0},
    };
}

double Tolerance(const GenerationCase& c, double value)
{
    // The icosphere's facets cut inside the sphere; everything else is exact up to float rounding.
    return c.name == "closed icosphere" ? 0.05 * std::abs(value) : 1e-6 + 1e-6 * std::abs(value);
}

// Area and signed volume of the kept triangles, in double precision.
std::pair<double, double> ReferenceAreaVolume(const RenderMesh& m, const std::vector<int32_t>& skipped)
{
    double area = 0.0, volume = 0.0;
    for (std::size_t t = 0; t < m.indices.size() / 3; ++t)
    {
        if (std::find(skipped.begin(), skipped.end(), static_cast<int32_t>(t)) != skipped.end())
            continue;
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = Eigen::Vector3d(m.positions[3 * m.indices[3 * t + k]],
                                   m.positions[3 * m.indices[3 * t + k] + 1],
                                   m.positions[3 * m.indices[3 * t + k] + 2]);
        area += 0.5 * (p[1] - p[0]).cross(p[2] - p[0]).norm();
        volume += p[0].cross(p[1]).dot(p[2]) / 6.0;
    }
    return {area, volume};
}

TEST(HalfEdgeGenerate, TableOfMeshes)
{
    for (const GenerationCase& c : GenerationCases())
    {
        SCOPED_TRACE(c.name);
        HostMesh host;
        host.Allocate(c.render);
        EXPECT_EQ(GetFaceCount(host.mesh), c.faces);
        EXPECT_EQ(GetVertexCount(host.mesh), c.vertices);
        EXPECT_EQ(GetHalfEdgeCount(host.mesh), c.halfEdges);
        host.Generate(c.render);

        // Generate changes no count.
        EXPECT_EQ(GetFaceCount(host.mesh), c.faces);
        EXPECT_EQ(GetVertexCount(host.mesh), c.vertices);
        EXPECT_EQ(GetHalfEdgeCount(host.mesh), c.halfEdges);

        const HalfEdgeMeshInfo info = host.Info();
        EXPECT_EQ(info.borderEdgeCount, c.borders);
        EXPECT_EQ(info.closed, c.borders == 0 ? 1 : 0);
        EXPECT_EQ(info.nonManifold, c.nonManifold ? 1 : 0);
        EXPECT_NEAR(info.area, c.area, Tolerance(c, c.area));
        EXPECT_NEAR(info.volume, c.volume, Tolerance(c, c.volume));
        // Summed in float, face by face: a few float roundings per face off the double sum.
        const auto [area, volume] =
            ReferenceAreaVolume(c.render, c.nonManifold ? std::vector<int32_t>{2} : std::vector<int32_t>{});
        EXPECT_NEAR(info.area, area, 1e-5 * area + 1e-6);
        EXPECT_NEAR(info.volume, volume, 1e-5 * std::abs(volume) + 1e-6);
        ASSERT_EQ(host.WrittenFaces(), c.writtenFaces);
        EXPECT_TRUE(LinksConsistent(host));

        // Slots past what was written keep the host's contents.
        for (std::size_t f = c.writtenFaces; f < host.faces.size(); ++f)
            EXPECT_EQ(host.faces[f].index, kUntouched) << "face slot " << f;
        for (std::size_t h = host.WrittenHalfEdges(); h < host.halfEdges.size(); ++h)
            EXPECT_EQ(host.halfEdges[h].index, kUntouched) << "half-edge slot " << h;

        // Every border half-edge leaves a vertex whose own half-edge is a border one, so that walks
        // around a boundary vertex start on the boundary.
        int32_t usedVertices = 0;
        for (const HalfEdgeVertex& v : host.vertices)
            usedVertices += v.halfEdge >= 0 ? 1 : 0;
        for (int32_t h = 3 * c.writtenFaces; h < host.WrittenHalfEdges(); ++h)
        {
            const int32_t from = StartVertex(host.halfEdges, host.halfEdges[h]);
            EXPECT_EQ(host.halfEdges[host.vertices[from].halfEdge].face, -1) << "vertex " << from;
        }
        const int32_t edges = (3 * c.writtenFaces + c.borders) / 2;
        EXPECT_EQ(usedVertices - edges + c.writtenFaces, c.euler);

        // The visual map sends each render vertex to the welded vertex at its position, and render
        // vertices at one position to the same welded vertex.
        for (int32_t r = 0; r < c.render.VertexCount(); ++r)
        {
            const int32_t w = host.visualMap[r];
            ASSERT_GE(w, 0);
            ASSERT_LT(w, c.vertices);
            EXPECT_EQ(0,
                      std::memcmp(host.vertices[w].position, &c.render.positions[3 * r], 3 * sizeof(float)))
                << "render vertex " << r;
        }
        std::set<int32_t> distinct(host.visualMap.begin(), host.visualMap.end());
        EXPECT_EQ(static_cast<int32_t>(distinct.size()), c.vertices);

        EXPECT_TRUE(ValidateHalfEdgeMesh(host.mesh, c.render.VertexCount()));
    }
}

// Face f of the output is the f-th triangle kept, with its corners in the triangle's order.
TEST(HalfEdgeGenerate, FacesFollowTheTrianglesInOrder)
{
    const RenderMesh render = NonManifoldFan();
    HostMesh host;
    host.Build(render);
    const int32_t kept[2] = {0, 1};
    for (int32_t f = 0; f < 2; ++f)
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(host.halfEdges[3 * f + k].endVertex, host.visualMap[render.indices[3 * kept[f] + k]]);
}

TEST(HalfEdgeGenerate, WindingGivesTheSignOfTheVolume)
{
    HostMesh outward, inward;
    outward.Build(Tetrahedron());
    inward.Build(Reversed(Tetrahedron()));
    EXPECT_NEAR(outward.Info().volume, 1.0f / 6.0f, 1e-7f);
    EXPECT_NEAR(inward.Info().volume, -1.0f / 6.0f, 1e-7f);
    EXPECT_EQ(inward.Info().closed, 1);
    EXPECT_TRUE(LinksConsistent(inward));
}

TEST(HalfEdgeGenerate, ScaleMultipliesStoredPositionsButNotWelding)
{
    const RenderMesh render = Tetrahedron();
    HostMesh unit, doubled;
    unit.Build(render);
    doubled.Build(render, {2, 2, 2});
    for (std::size_t v = 0; v < unit.vertices.size(); ++v)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(doubled.vertices[v].position[k], 2.0f * unit.vertices[v].position[k]);
    EXPECT_FLOAT_EQ(doubled.Info().area, 4.0f * unit.Info().area);
    EXPECT_FLOAT_EQ(doubled.Info().volume, 8.0f * unit.Info().volume);

    // A zero scale puts every stored position at the origin; welding still tells the corners apart by
    // their input positions, so the tetrahedron keeps its four vertices and its topology.
    HostMesh flat;
    flat.Build(render, {0, 0, 0});
    EXPECT_EQ(flat.Info().closed, 1);
    EXPECT_EQ(flat.Info().nonManifold, 0);
    EXPECT_EQ(flat.Info().volume, 0.0f);
    EXPECT_TRUE(LinksConsistent(flat));
}

TEST(HalfEdgeGenerate, NegativeZeroWeldsWithPositiveZero)
{
    RenderMesh render = QuadWithSeam();
    render.positions[3 * 3 + 0] = -0.0f; // render vertex 3 is (0, 0, 0) again, written (-0, 0, 0)
    HostMesh host;
    host.Allocate(render);
    EXPECT_EQ(GetVertexCount(host.mesh), 4);
    host.Generate(render);
    EXPECT_EQ(host.visualMap[3], host.visualMap[0]);
    EXPECT_EQ(host.Info().borderEdgeCount, 4);
}

// A triangle that runs a shared edge the same way as its neighbour (one of the two wound the wrong way)
// repeats a directed edge: skipped and flagged, never linked.
TEST(HalfEdgeGenerate, InconsistentWindingIsSkippedAndFlagged)
{
    RenderMesh render = Quad();
    render.indices = {0, 1, 2, 0, 3, 2}; // the second runs 2 -> 0 like the first
    HostMesh host;
    host.Build(render);
    EXPECT_EQ(host.Info().nonManifold, 1);
    EXPECT_EQ(host.WrittenFaces(), 1);
    EXPECT_EQ(host.faces[1].index, kUntouched);
    EXPECT_EQ(host.Info().borderEdgeCount, 3);
    EXPECT_TRUE(LinksConsistent(host));
    EXPECT_TRUE(ValidateHalfEdgeMesh(host.mesh, render.VertexCount()));
}

// A triangle whose three corners weld into one vertex would put three half-edges on one directed
// edge, one of them never paired: it is skipped like a repeated edge.
TEST(HalfEdgeGenerate, TriangleCollapsedToOneVertexIsSkipped)
{
    RenderMesh render = SingleTriangle();
    const int32_t a = render.AddVertex(3, 3, 3), b = render.AddVertex(3, 3, 3), c = render.AddVertex(3, 3, 3);
    render.AddTriangle(a, b, c);
    HostMesh host;
    host.Build(render);
    EXPECT_EQ(host.Info().nonManifold, 1);
    EXPECT_EQ(host.WrittenFaces(), 1);
    EXPECT_TRUE(LinksConsistent(host));
    EXPECT_TRUE(ValidateHalfEdgeMesh(host.mesh, render.VertexCount()));
}

// Counts that cannot hold the input make Generate change nothing at all: records, visual map,
// orientations, summary and counts stay as they were.
TEST(HalfEdgeGenerate, CountsThatDoNotFitChangeNothing)
{
    const RenderMesh quad = Quad();
    struct Case
    {
        std::string name;
        int32_t halfEdges, vertices, faces;
        std::function<void(RenderMesh&)> alter;
    };
    const std::vector<Case> cases = {
        {"fewer vertices than distinct positions", 10, 3, 2, nullptr},
        {"more vertices than input vertices", 10, 5, 2, nullptr},
        {"face count not a third of the indices", 10, 4, 1, nullptr},
        {"fewer half-edges than three per triangle", 5, 4, 2, nullptr},
        {"no room for the border half-edges", 8, 4, 2, nullptr},
        {"an index past the vertices", 10, 4, 2, [](RenderMesh& m) { m.indices[4] = 4; }},
        {"a negative index", 10, 4, 2, [](RenderMesh& m) { m.indices[2] = -1; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RenderMesh render = quad;
        if (c.alter)
            c.alter(render);
        HostMesh host;
        host.Bind(c.halfEdges, c.vertices, c.faces, render.VertexCount());
        HostMesh reference;
        reference.Bind(c.halfEdges, c.vertices, c.faces, render.VertexCount());
        const HalfEdgeMeshInfo before = host.Info();
        host.Generate(render);

        const HalfEdgeMeshInfo after = host.Info();
        EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(after)));
        EXPECT_EQ(0, std::memcmp(host.halfEdges.data(), reference.halfEdges.data(),
                                 host.halfEdges.size() * sizeof(HalfEdge)));
        EXPECT_EQ(0, std::memcmp(host.vertices.data(), reference.vertices.data(),
                                 host.vertices.size() * sizeof(HalfEdgeVertex)));
        EXPECT_EQ(0, std::memcmp(host.faces.data(), reference.faces.data(),
                                 host.faces.size() * sizeof(HalfEdgeFace)));
        EXPECT_EQ(host.visualMap, reference.visualMap);
        EXPECT_EQ(host.inverseOrientations, reference.inverseOrientations);
        EXPECT_EQ(GetHalfEdgeCount(host.mesh), c.halfEdges);
        EXPECT_EQ(GetVertexCount(host.mesh), c.vertices);
        EXPECT_EQ(GetFaceCount(host.mesh), c.faces);
    }

    // The same arrays with room for the result do get written: the cases above failed on their counts.
    HostMesh fits;
    fits.Bind(10, 4, 2, quad.VertexCount());
    fits.Generate(quad);
    EXPECT_TRUE(LinksConsistent(fits));
}

// Counts the host cannot allocate from (negative counts, out-of-range indices) come back as zeros.
TEST(HalfEdgeGenerate, UnusableInputCountsNothing)
{
    const RenderMesh quad = Quad();
    RenderMesh pastEnd = quad;
    pastEnd.indices[5] = 4;
    struct Case
    {
        std::string name;
        const RenderMesh& render;
        int32_t vertexCount, indexCount;
    };
    const std::vector<Case> cases = {
        {"negative vertex count", quad, -1, 6},
        {"negative index count", quad, 4, -3},
        {"index past the vertices", pastEnd, 4, 6},
        {"index count past the vertices' reach", quad, 3, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostMesh host;
        CalculatePrimitiveCounts(host.mesh, quad.positions.data(), quad.indices.data(), 4, 6);
        ASSERT_EQ(GetHalfEdgeCount(host.mesh), 10);
        CalculatePrimitiveCounts(host.mesh, c.render.positions.data(), c.render.indices.data(), c.vertexCount,
                                 c.indexCount);
        EXPECT_EQ(GetHalfEdgeCount(host.mesh), 0);
        EXPECT_EQ(GetVertexCount(host.mesh), 0);
        EXPECT_EQ(GetFaceCount(host.mesh), 0);
    }

    // Two indices that make no triangle are not one: the counts keep the host's index count.
    HostMesh partial;
    RenderMesh trailing = SingleTriangle();
    trailing.indices.insert(trailing.indices.end(), {0, 1});
    partial.Allocate(trailing);
    EXPECT_EQ(GetFaceCount(partial.mesh), 1);
    EXPECT_EQ(GetHalfEdgeCount(partial.mesh), 5 + 3);
    partial.Generate(trailing);
    EXPECT_EQ(partial.Info().borderEdgeCount, 3);
    EXPECT_TRUE(LinksConsistent(partial));
}

// NaN equals nothing, not even itself: a NaN position is a vertex of its own wherever it appears.
TEST(HalfEdgeGenerate, NanPositionsAreNeverWelded)
{
    RenderMesh render = QuadWithSeam();
    const float nan = std::nanf("");
    for (int32_t r : {0, 3})
        render.positions[3 * r] = nan;
    HostMesh host;
    host.Allocate(render);
    EXPECT_EQ(GetVertexCount(host.mesh), 5);
    host.Generate(render);
    EXPECT_NE(host.visualMap[0], host.visualMap[3]);
    EXPECT_TRUE(LinksConsistent(host));
    EXPECT_TRUE(ValidateHalfEdgeMesh(host.mesh, render.VertexCount()));
}
} // namespace

namespace
{
// A vertex array bound with room to spare (up to the render vertex count, as the counts check allows):
// the welded vertices fill its front, and the slots past them, never written, are never read either.
TEST(HalfEdgeGenerate, VertexArrayLargerThanTheWeldedCount)
{
    const RenderMesh render = QuadWithSeam();
    HostMesh host;
    host.Bind(10, render.VertexCount(), 2, render.VertexCount());
    host.Generate(render);
    EXPECT_EQ(host.Info().borderEdgeCount, 4);
    for (int32_t v = 4; v < 6; ++v)
    {
        EXPECT_EQ(host.vertices[v].index, kUntouched);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(host.inverseOrientations[4 * v + k], -7.0f);
    }
    for (int32_t v = 0; v < 4; ++v)
        EXPECT_NE(host.inverseOrientations[4 * v + 3], -7.0f);
}
} // namespace
