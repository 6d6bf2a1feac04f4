// Binding a detailed garment to a coarse cloth: a 100 000-vertex target bound to a 10 000-triangle
// source, on the calling thread. The source is a 100 x 50-cell sheet rolled a quarter turn about its
// long axis, so its normal field varies; the target vertices lie just off it (up to 1 % of its width)
// with normals and tangents of the surface. The masks split both into regions, one bit each, as a
// host does to keep the pairs it tries down: every vertex is tried against the triangles of its
// region only. The same binding by the plain definition (all three searches and the full error for
// every pair) runs in the same process for the ratio.
#include "mesh/TriangleSkinMap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace Quor;

constexpr int kCellsU = 100;
constexpr int kCellsV = 50; // 2 x 100 x 50 = 10 000 triangles
constexpr int kTargetVertices = 100000;

Vector3 Rolled(float u, float v)
{
    // u runs along the roll's axis (length 2), v around it (a quarter turn of radius 1).
    const float angle = 1.5707964f * v;
    return Vector3(2.0f * u, std::sin(angle), 1.0f - std::cos(angle));
}

Vector3 RolledNormal(float, float v)
{
    const float angle = 1.5707964f * v;
    return Vector3(0.0f, -std::sin(angle), std::cos(angle));
}

// Region of a surface point: a grid of regionsU x regionsV tiles over [0, 1]², one mask bit each.
uint32_t RegionMask(float u, float v, int regionsU, int regionsV)
{
    const int i = std::min(static_cast<int>(u * regionsU), regionsU - 1);
    const int j = std::min(static_cast<int>(v * regionsV), regionsV - 1);
    return 1u << (j * regionsU + i);
}

struct Scene
{
    std::vector<Vector3> positions, normals;
    std::vector<int32_t> corners;
    std::vector<uint32_t> sourceMasks;
    std::vector<float> vertices, targetNormals, tangents;
    std::vector<uint32_t> targetMasks;
    double pairs = 0; // vertex-triangle pairs that share a mask bit

    SkinSourceView Source() const
    {
        SkinSourceView view;
        view.positions = positions.data();
        view.normals = normals.data();
        view.vertexCount = static_cast<int>(positions.size());
        view.faceCorners = corners.data();
        view.faceCount = static_cast<int>(corners.size() / 3);
        view.renderTriangles = corners.data();
        view.renderVertexCount = view.vertexCount;
        return view;
    }

    SkinTargetView Target() const
    {
        SkinTargetView view;
        view.vertices = vertices.data();
        view.normals = targetNormals.data();
        view.tangents = tangents.data();
        view.vertexCount = static_cast<int>(targetMasks.size());
        return view;
    }
};

// Source vertices carry the mask of the tile of the cell they start, so that a face's mask (the
// OR of its corners) covers its own tile and, along tile borders, its neighbour's.
Scene MakeScene(int regionsU, int regionsV)
{
    Scene scene;
    for (int j = 0; j <= kCellsV; ++j)
        for (int i = 0; i <= kCellsU; ++i)
        {
            const float u = static_cast<float>(i) / kCellsU, v = static_cast<float>(j) / kCellsV;
            scene.positions.push_back(Rolled(u, v));
            scene.normals.push_back(RolledNormal(u, v));
            scene.sourceMasks.push_back(RegionMask(u, v, regionsU, regionsV));
        }
    const auto index = [](int i, int j) { return static_cast<int32_t>(j * (kCellsU + 1) + i); };
    for (int j = 0; j < kCellsV; ++j)
        for (int i = 0; i < kCellsU; ++i)
        {
            scene.corners.insert(scene.corners.end(), {index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            scene.corners.insert(scene.corners.end(), {index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    std::mt19937 engine(99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), height(-0.01f, 0.01f);
    for (int k = 0; k < kTargetVertices; ++k)
    {
        const float u = unit(engine), v = unit(engine);
        const Vector3 n = RolledNormal(u, v);
        const Vector3 p = Rolled(u, v) + height(engine) * n;
        scene.vertices.insert(scene.vertices.end(), {p.x(), p.y(), p.z()});
        scene.targetNormals.insert(scene.targetNormals.end(), {n.x(), n.y(), n.z()});
        scene.tangents.insert(scene.tangents.end(), {1.0f, 0.0f, 0.0f, 1.0f});
        scene.targetMasks.push_back(RegionMask(u, v, regionsU, regionsV));
    }
    std::vector<uint32_t> faceMasks;
    for (size_t f = 0; f < scene.corners.size(); f += 3)
        faceMasks.push_back(scene.sourceMasks[scene.corners[f]] | scene.sourceMasks[scene.corners[f + 1]] |
                            scene.sourceMasks[scene.corners[f + 2]]);
    for (uint32_t mask : scene.targetMasks)
        for (uint32_t faceMask : faceMasks)
            scene.pairs += (mask & faceMask) != 0 ? 1.0 : 0.0;
    return scene;
}

void BM_SkinMapBind(benchmark::State& state)
{
    const int regionsU = static_cast<int>(state.range(0)), regionsV = static_cast<int>(state.range(1));
    const Scene scene = MakeScene(regionsU, regionsV);
    TriangleSkinMap map;
    for (auto _ : state)
    {
        map.Bind(scene.Source(), scene.Target(), scene.sourceMasks.data(), scene.targetMasks.data());
        benchmark::DoNotOptimize(map.GetSkinnedVertexCount());
    }
    state.counters["bound"] = map.GetSkinnedVertexCount();
    state.counters["regions"] = regionsU * regionsV;
    state.counters["pairs"] = scene.pairs;
    state.SetLabel("100000 vertices, 10000 triangles, 1 thread");
}

// The definition, pair by pair: the reference for the cost of skipping triangles that cannot win.
void BM_SkinMapBindByDefinition(benchmark::State& state)
{
    const int regionsU = static_cast<int>(state.range(0)), regionsV = static_cast<int>(state.range(1));
    const Scene scene = MakeScene(regionsU, regionsV);
    std::vector<TriangleSkinData> triangles;
    int bound = 0;
    for (auto _ : state)
    {
        TriangleSkinMap::BuildSkinTriangles(scene.Source(), scene.sourceMasks.data(), triangles);
        bound = 0;
        for (int j = 0; j < kTargetVertices; ++j)
        {
            const Vector3 p(scene.vertices[3 * j], scene.vertices[3 * j + 1], scene.vertices[3 * j + 2]);
            const Vector3 n(scene.targetNormals[3 * j], scene.targetNormals[3 * j + 1],
                            scene.targetNormals[3 * j + 2]);
            float bestError = std::numeric_limits<float>::max();
            int best = -1;
            for (size_t k = 0; k < triangles.size(); ++k)
            {
                TriangleSkinData& t = triangles[k];
                if ((t.mask & scene.targetMasks[j]) == 0)
                    continue;
                TriangleSkinMap::CalculateTriangleSkinning(t, p, p + 0.1f * n, p + 0.1f * Vector3::UnitX());
                const float error = TriangleSkinMap::GetTriangleMappingError(t, n);
                if (error < bestError)
                {
                    bestError = error;
                    best = static_cast<int>(k);
                }
            }
            bound += best >= 0 ? 1 : 0;
        }
        benchmark::DoNotOptimize(bound);
    }
    state.counters["bound"] = bound;
    state.counters["regions"] = regionsU * regionsV;
    state.counters["pairs"] = scene.pairs;
    state.SetLabel("100000 vertices, 10000 triangles, 1 thread");
}

// 8 x 4 regions (32 mask bits, tiles of 12.5 x 12.5 cells, about 312 triangles each) and 4 x 4
// (16 bits, about 625 triangles each).
BENCHMARK(BM_SkinMapBind)
    ->Name("SkinMapBind/100000vertices/10000triangles")
    ->ArgNames({"regionsU", "regionsV"})
    ->Args({8, 4})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SkinMapBindByDefinition)
    ->Name("SkinMapBindByDefinition/100000vertices/10000triangles")
    ->ArgNames({"regionsU", "regionsV"})
    ->Args({8, 4})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
