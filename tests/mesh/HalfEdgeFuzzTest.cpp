// Random and mutated triangle lists through counting and generation, as render meshes arrive from
// files: repeated and out-of-range indices, welded corners, duplicated and flipped triangles, NaN and
// signed-zero positions. Under AddressSanitizer any read or write past an array fails the run; the
// checks here add what must hold of the output whatever the input.
#include "MeshFixtures.h"

#include "mesh/HalfEdgeMesh.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace QuorMeshTest;

namespace
{
class Mutator
{
public:
    explicit Mutator(unsigned seed) : engine(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(engine); }

    // A coordinate from a few values, so that positions often coincide and weld; now and then a
    // signed zero or a NaN.
    float Coordinate()
    {
        if (Chance(0.02))
            return std::nanf("");
        if (Chance(0.05))
            return -0.0f;
        return static_cast<float>(Int(0, 3));
    }

    RenderMesh Random()
    {
        RenderMesh m;
        const int vertices = Int(0, 24);
        for (int v = 0; v < vertices; ++v)
            m.AddVertex(Coordinate(), Coordinate(), Coordinate());
        const int indexCount = Int(0, 60);
        for (int i = 0; i < indexCount; ++i)
            m.indices.push_back(vertices > 0 ? Int(0, vertices - 1) : 0);
        return m;
    }

    // A mesh that starts well formed and is then damaged the way real files are.
    RenderMesh Mutated()
    {
        static const RenderMesh bases[] = {Quad(),       QuadWithSeam(),     Tetrahedron(),
                                           Icosphere(0), GridWithSeam(3, 1), NonManifoldFan()};
        RenderMesh m = bases[Int(0, 5)];
        const int mutations = Int(1, 4);
        for (int k = 0; k < mutations; ++k)
        {
            const int triangles = static_cast<int>(m.indices.size() / 3);
            switch (Int(0, 6))
            {
            case 0: // a corner moved to another vertex (often repeating one of its triangle)
                if (!m.indices.empty())
                    m.indices[Int(0, static_cast<int>(m.indices.size()) - 1)] = Int(0, m.VertexCount() - 1);
                break;
            case 1: // a triangle given twice
                if (triangles > 0)
                {
                    const int t = Int(0, triangles - 1);
                    m.AddTriangle(m.indices[3 * t], m.indices[3 * t + 1], m.indices[3 * t + 2]);
                }
                break;
            case 2: // a triangle wound the other way
                if (triangles > 0)
                {
                    const int t = Int(0, triangles - 1);
                    std::swap(m.indices[3 * t + 1], m.indices[3 * t + 2]);
                }
                break;
            case 3: // two vertices moved onto one position
            {
                const int a = Int(0, m.VertexCount() - 1), b = Int(0, m.VertexCount() - 1);
                std::memcpy(&m.positions[3 * a], &m.positions[3 * b], 3 * sizeof(float));
                break;
            }
            case 4: // a NaN coordinate
                m.positions[Int(0, static_cast<int>(m.positions.size()) - 1)] = std::nanf("");
                break;
            case 5: // an index cut off the end
                if (!m.indices.empty())
                    m.indices.pop_back();
                break;
            default: // an index outside the vertices
                if (!m.indices.empty())
                {
                    const int bad[] = {-1, m.VertexCount(), INT_MAX, INT_MIN};
                    m.indices[Int(0, static_cast<int>(m.indices.size()) - 1)] = bad[Int(0, 3)];
                }
                break;
            }
        }
        return m;
    }

private:
    std::mt19937 engine;
};

bool IndicesInRange(const RenderMesh& m)
{
    for (std::size_t i = 0; i < m.indices.size() / 3 * 3; ++i)
        if (m.indices[i] < 0 || m.indices[i] >= m.VertexCount())
            return false;
    return true;
}

TEST(HalfEdgeFuzz, RandomAndMutatedTriangleLists)
{
    Mutator mutator(20261224);
    int generated = 0, rejected = 0, skipping = 0;
    for (int iteration = 0; iteration < 10000; ++iteration)
    {
        const RenderMesh render = iteration % 2 == 0 ? mutator.Random() : mutator.Mutated();
        SCOPED_TRACE(testing::Message() << "iteration " << iteration);
        HostMesh host;
        host.Allocate(render);
        const int32_t halfEdgeCount = GetHalfEdgeCount(host.mesh);
        if (!IndicesInRange(render))
        {
            // Nothing to allocate from, and Generate into arrays sized as if the indices were fine
            // writes nothing.
            ASSERT_EQ(halfEdgeCount, 0);
            ASSERT_EQ(GetVertexCount(host.mesh), 0);
            ASSERT_EQ(GetFaceCount(host.mesh), 0);
            host.Bind(render.IndexCount() * 2, render.VertexCount(), render.IndexCount() / 3,
                      render.VertexCount());
            std::vector<HalfEdge> before = host.halfEdges;
            host.Generate(render);
            ASSERT_EQ(0, std::memcmp(before.data(), host.halfEdges.data(), before.size() * sizeof(HalfEdge)));
            ASSERT_EQ(host.Info().area, 0.0f);
            ++rejected;
            continue;
        }
        host.Generate(render);
        const HalfEdgeMeshInfo info = host.Info();
        // The counts were exact: what is not written is exactly the slots of skipped triangles.
        ASSERT_EQ(halfEdgeCount, render.IndexCount() + info.borderEdgeCount);
        ASSERT_EQ(info.nonManifold != 0, host.WrittenFaces() < render.IndexCount() / 3);
        ASSERT_TRUE(LinksConsistent(host));
        ASSERT_TRUE(ValidateHalfEdgeMesh(host.mesh, render.VertexCount()));
        ASSERT_EQ(info.closed != 0, info.borderEdgeCount == 0);
        // Walks around every vertex end, and only on faces that hold it.
        const Quor::HalfEdgeMesh& internal = *Quor::HalfEdgeMesh::FromHandle(host.mesh);
        for (int32_t v = 0; v < GetVertexCount(host.mesh); ++v)
            for (const HalfEdgeFace* face : internal.GetAdjacentFaces(v))
                ASSERT_LT(face->index, host.WrittenFaces());
        ++generated;
        skipping += info.nonManifold;
    }
    // The generators reach every path: clean meshes, meshes with skipped triangles, rejected input.
    EXPECT_GT(generated, 3000);
    EXPECT_GT(skipping, 1000);
    EXPECT_GT(rejected, 300);
}
} // namespace
