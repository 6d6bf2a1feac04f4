// Building a half-edge mesh from a render mesh, as a host's asset pipeline does: CalculatePrimitiveCounts
// then Generate, through the exported functions. The render mesh is an N x N grid of quads (two
// triangles each) whose middle column of vertices is duplicated, as a UV seam leaves it, so welding
// has real work. Arrays are allocated once; every iteration regenerates into them.
#include "quor/quor.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
// Flat arrays as the C functions take them: three floats to a vertex and three indices to a
// triangle, so both sizes are multiples of three.
struct Grid
{
    std::vector<float> positions;
    std::vector<int32_t> indices;
};

// Lays out (n + 1)² vertices row by row, then n + 1 second copies of column n / 2. For n = 4 that
// is 25 + 5 = 30 vertices and 96 indices. An n below 2 would put the seam on the outer edge, with
// no quad to its left.
Grid SeamedGrid(int n)
{
    Grid g;
    const int seam = n / 2;
    auto add = [&g](int i, int j)
    {
        g.positions.insert(g.positions.end(),
                           {0.01f * static_cast<float>(i), 0.01f * static_cast<float>(j), 0.0f});
        return static_cast<int32_t>(g.positions.size() / 3 - 1);
    };
    std::vector<int32_t> left((n + 1) * (n + 1)), right(n + 1);
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            left[j * (n + 1) + i] = add(i, j);
    // The copies come from the same expression as the originals, so their positions are exactly
    // equal.
    for (int j = 0; j <= n; ++j)
        right[j] = add(seam, j);
    // Only quads at or right of the seam take the copies. With n = 4 the seam is column 2: quad 1
    // ends on left[], quad 2 starts on right[], so the two share no index there.
    auto id = [&](int i, int j, bool rightHalf)
    { return rightHalf && i == seam ? right[j] : left[j * (n + 1) + i]; };
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const bool r = i >= seam;
            const int32_t a = id(i, j, r), b = id(i + 1, j, r), c = id(i + 1, j + 1, r), d = id(i, j + 1, r);
            // Both triangles wind the same way and run along the diagonal a-c in opposite
            // directions, as paired half-edges must.
            g.indices.insert(g.indices.end(), {a, b, c, a, c, d});
        }
    return g;
}

void SetCounters(benchmark::State& state, const Grid& grid)
{
    const double triangles = static_cast<double>(grid.indices.size() / 3);
    state.counters["triangles"] = triangles;
    state.counters["render_vertices"] = static_cast<double>(grid.positions.size() / 3);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(triangles));
}

void BM_HalfEdgeCalculatePrimitiveCounts(benchmark::State& state)
{
    const Grid grid = SeamedGrid(static_cast<int>(state.range(0)));
    QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
    const int32_t vertexCount = static_cast<int32_t>(grid.positions.size() / 3);
    const int32_t indexCount = static_cast<int32_t>(grid.indices.size());
    for (auto _ : state)
    {
        CalculatePrimitiveCounts(mesh, grid.positions.data(), grid.indices.data(), vertexCount, indexCount);
        benchmark::DoNotOptimize(GetHalfEdgeCount(mesh));
    }
    SetCounters(state, grid);
    DestroyHalfEdgeMesh(mesh);
}

void BM_HalfEdgeGenerate(benchmark::State& state)
{
    const Grid grid = SeamedGrid(static_cast<int>(state.range(0)));
    QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
    const int32_t vertexCount = static_cast<int32_t>(grid.positions.size() / 3);
    const int32_t indexCount = static_cast<int32_t>(grid.indices.size());
    // Has to run before the arrays are made, since the counts read below give their sizes.
    CalculatePrimitiveCounts(mesh, grid.positions.data(), grid.indices.data(), vertexCount, indexCount);
    std::vector<HalfEdge> halfEdges(GetHalfEdgeCount(mesh));
    std::vector<HalfEdgeVertex> vertices(GetVertexCount(mesh));
    std::vector<HalfEdgeFace> faces(GetFaceCount(mesh));
    // Sized by render vertices, duplicates included, unlike the arrays sized from the mesh's own
    // counts.
    std::vector<int32_t> visualMap(vertexCount);
    std::vector<float> inverseOrientations(4 * vertices.size());
    // Generate writes through these pointers, so the vectors must not be resized while the loop
    // runs.
    SetHalfEdges(mesh, halfEdges.data(), static_cast<int32_t>(halfEdges.size()));
    SetVertices(mesh, vertices.data(), static_cast<int32_t>(vertices.size()));
    SetFaces(mesh, faces.data(), static_cast<int32_t>(faces.size()));
    SetVisualMap(mesh, visualMap.data());
    SetInverseOrientations(mesh, inverseOrientations.data());
    const float scale[3] = {1, 1, 1};
    for (auto _ : state)
    {
        Generate(mesh, grid.positions.data(), grid.indices.data(), vertexCount, indexCount, scale);
        benchmark::DoNotOptimize(halfEdges.data());
        benchmark::ClobberMemory();
    }
    HalfEdgeMeshInfo info;
    GetHalfEdgeMeshInfo(mesh, &info);
    // A welded grid has only its outline as border, n edges a side: 284 for n = 71. An open seam
    // would add n on each of its sides, giving 426.
    if (info.borderEdgeCount != 4 * static_cast<int>(state.range(0)))
        state.SkipWithError("the grid did not weld along its seam");
    SetCounters(state, grid);
    DestroyHalfEdgeMesh(mesh);
}

// 224 x 224 quads = 100 352 triangles; the smaller and larger grids show how the cost grows.
BENCHMARK(BM_HalfEdgeCalculatePrimitiveCounts)
    ->ArgName("grid")
    ->Arg(71)
    ->Arg(224)
    ->Arg(448)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalfEdgeGenerate)->ArgName("grid")->Arg(71)->Arg(224)->Arg(448)->Unit(benchmark::kMillisecond);
} // namespace
