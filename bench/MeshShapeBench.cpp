// Contact generation against the data-driven shapes, as a host's frame runs
// it: CollisionDetection over 100 000 particles of radius 0.05 resting
// on a 100 x 100 terrain (gentle waves up to 0.5 high), given either as a
// triangle mesh of 1 000 000 triangles (1000 x 500 quads of 0.1 x 0.2) or as
// a 1024 x 1024 heightmap in both of its modes. Each particle rests on the
// surface (its centre its radius above it) with zero velocity, so every one
// of them meets the collider: one contact from the interpolated heightmap,
// one or a few from the triangles around it. One iteration is one CollisionDetection, completed;
// the particle positions do not change, so every iteration does the same work.
// "empty" is the same solver without a collider: the particle grid's binning
// alone, which the other figures include.
//
// Also timed: UpdateShape of the million-triangle mesh (copying it and filing
// its triangles), once per iteration.
//
//   quor_bench --benchmark_filter='^BM_MeshContacts|^BM_MeshShapeUpdate'
#include "BenchThreads.h"
#include "QuorHost.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
using namespace QuorHost;

constexpr int kParticles = 100000;
constexpr float kRadius = 0.05f;
constexpr float kExtent = 100.0f;
constexpr float kDt = 1.0f / 60.0f;

float Terrain(float x, float z)
{
    return 0.25f * std::sin(0.37f * x) * std::cos(0.23f * z) + 0.25f;
}

struct MeshData
{
    std::vector<float> vertices;
    std::vector<int32_t> indices;
};

// nx x nz quads over [0, kExtent]^2, two triangles each.
MeshData TerrainMesh(int nx, int nz)
{
    MeshData m;
    m.vertices.reserve(static_cast<size_t>(3 * (nx + 1) * (nz + 1)));
    for (int j = 0; j <= nz; ++j)
        for (int i = 0; i <= nx; ++i)
        {
            const float x = kExtent * static_cast<float>(i) / static_cast<float>(nx);
            const float z = kExtent * static_cast<float>(j) / static_cast<float>(nz);
            m.vertices.insert(m.vertices.end(), {x, Terrain(x, z), z});
        }
    m.indices.reserve(static_cast<size_t>(6 * nx * nz));
    for (int j = 0; j < nz; ++j)
        for (int i = 0; i < nx; ++i)
        {
            const int a = j * (nx + 1) + i;
            m.indices.insert(m.indices.end(), {a, a + nx + 1, a + 1, a + 1, a + nx + 1, a + nx + 2});
        }
    return m;
}

const MeshData& MillionTriangles()
{
    static const MeshData mesh = TerrainMesh(1000, 500);
    return mesh;
}

const std::vector<float>& HeightSamples()
{
    static const std::vector<float> heights = []
    {
        constexpr int n = 1024;
        std::vector<float> h(static_cast<size_t>(n * n));
        for (int v = 0; v < n; ++v)
            for (int u = 0; u < n; ++u)
                h[static_cast<size_t>(v * n + u)] = Terrain(kExtent * static_cast<float>(u) / (n - 1),
                                                            kExtent * static_cast<float>(v) / (n - 1));
        return h;
    }();
    return heights;
}

ShapeAdaptor MeshAdaptor(const MeshData& m)
{
    ShapeAdaptor a;
    std::memset(&a, 0, sizeof(a));
    a.data.pointer = m.vertices.data();
    a.indices.pointer = m.indices.data();
    a.dataCount = static_cast<int32_t>(m.vertices.size() / 3);
    a.indexCount = static_cast<int32_t>(m.indices.size());
    return a;
}

enum class Collider
{
    None,
    Mesh,
    Heightmap,
    HeightmapTriangles
};

void BM_MeshContacts(benchmark::State& state, Collider kind, int threads)
{
    const int used = QuorBench::UsePool(threads);
    {
        QuorSolver* solver = CreateSolver(kParticles);
        Particles particles(kParticles);
        std::mt19937 engine(7);
        std::uniform_real_distribution<float> coordinate(0.5f, kExtent - 0.5f);
        std::vector<int32_t> active(kParticles);
        for (int i = 0; i < kParticles; ++i)
        {
            const float x = coordinate(engine), z = coordinate(engine);
            particles.Place(i, Vec(x, Terrain(x, z) + kRadius, z), 1.0f, kRadius);
            active[static_cast<size_t>(i)] = i;
        }
        particles.Bind(solver);
        SetActiveParticles(solver, active.data(), kParticles);

        QuorHandle* shape = nullptr;
        QuorHandle* collider = nullptr;
        if (kind != Collider::None)
        {
            ShapeAdaptor a;
            if (kind == Collider::Mesh)
            {
                shape = CreateShape(QuorShapeTriangleMesh);
                a = MeshAdaptor(MillionTriangles());
            }
            else
            {
                shape = CreateShape(QuorShapeHeightmap);
                std::memset(&a, 0, sizeof(a));
                a.data.pointer = HeightSamples().data();
                a.dataCount = static_cast<int32_t>(HeightSamples().size());
                a.resolution = 1024;
                a.size[0] = kExtent;
                a.size[1] = 1.0f;
                a.size[2] = kExtent;
                a.heightmapFlag = kind == Collider::HeightmapTriangles ? 1 : 0;
            }
            UpdateShape(shape, &a);
            collider = CreateCollider();
            ColliderAdaptor ca;
            std::memset(&ca, 0, sizeof(ca));
            ca.rotation = QuorQuaternion{0, 0, 0, 1};
            for (int k = 0; k < 3; ++k)
                ca.scale[k] = 1.0f;
            ca.boundsMax[0] = kExtent;
            ca.boundsMax[1] = 0.6f;
            ca.boundsMax[2] = kExtent;
            ca.id = 1;
            UpdateCollider(collider, &ca);
            SetColliderShape(collider, shape);
            AddCollider(collider);
        }

        const auto detect = [&]
        {
            QuorHandle* task = CollisionDetection(solver, kDt);
            Complete(task);
            DestroyBatch(task);
        };
        detect(); // warm-up: buffers grow to their size
        for (auto _ : state)
            detect();
        const int contacts = GetConstraintCount(solver, QuorConstraintCollision);
        state.counters["contacts"] = contacts;
        state.counters["threads"] = used;
        state.counters["particles"] = kParticles;
        state.counters["time_per_particle"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * kParticles,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);

        if (collider)
        {
            RemoveCollider(collider);
            DestroyCollider(collider);
        }
        DestroyShape(shape);
        DestroySolver(solver);
    }
    QuorBench::UseDefaultPool();
}

void BM_MeshShapeUpdate(benchmark::State& state)
{
    // The broadphase lives while a solver does; none is needed for the shape.
    const ShapeAdaptor a = MeshAdaptor(MillionTriangles());
    QuorHandle* shape = CreateShape(QuorShapeTriangleMesh);
    for (auto _ : state)
        UpdateShape(shape, &a);
    DestroyShape(shape);
    state.counters["triangles"] = static_cast<double>(a.indexCount / 3);
}

const bool kRegistered = []
{
    const struct
    {
        const char* name;
        Collider kind;
    } kinds[] = {{"empty", Collider::None},
                 {"mesh/triangles:1000000", Collider::Mesh},
                 {"heightmap/samples:1024x1024/interpolated", Collider::Heightmap},
                 {"heightmap/samples:1024x1024/triangles", Collider::HeightmapTriangles}};
    for (const auto& k : kinds)
        for (int threads : {1, QuorBench::kAllThreads})
        {
            const std::string name = std::string("BM_MeshContacts/") + k.name +
                                     "/particles:100000/threads:" + (threads == 1 ? "1" : "all");
            benchmark::RegisterBenchmark(name.c_str(), BM_MeshContacts, k.kind, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinWarmUpTime(0.2);
        }
    benchmark::RegisterBenchmark("BM_MeshShapeUpdate/triangles:1000000", BM_MeshShapeUpdate)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    return true;
}();
} // namespace
