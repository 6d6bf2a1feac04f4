// Distance fields: the bounding interval hierarchy's build and exact signed-distance
// query on a 100 000-triangle torus (with a scan of every triangle for scale), and an
// adaptive field's build to depth 7 and its sampling throughput.
//
//   quor_bench --benchmark_filter='^BM_BIH|^BM_DistanceField'
#include "fields/BoundingIntervalHierarchy.h"
#include "fields/DistanceField.h"
#include "math/MathUtils.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace Quor;

// Both arrays are flat, three entries to a vertex or a triangle, so they can be handed straight to
// the builders as raw pointers. The counts divide by 3 and hold only while whole triples are
// appended.
struct TorusMesh
{
    std::vector<float> vertices;
    std::vector<int32_t> triangles;
    int32_t VertexCount() const { return static_cast<int32_t>(vertices.size() / 3); }
    int32_t TriangleCount() const { return static_cast<int32_t>(triangles.size() / 3); }
};

// A torus about z (tube centre radius 1, tube radius 0.35) of 2 · major · minor triangles.
TorusMesh Torus(int major, int minor)
{
    TorusMesh m;
    const double tau = 6.283185307179586;
    for (int i = 0; i < major; ++i)
        for (int j = 0; j < minor; ++j)
        {
            // u goes round the z axis and v round the tube. Neither reaches tau, because i stops
            // at major - 1 and j at minor - 1, so no vertex is stored twice at the seams.
            const double u = tau * i / major, v = tau * j / minor;
            m.vertices.push_back(static_cast<float>((1.0 + 0.35 * std::cos(v)) * std::cos(u)));
            m.vertices.push_back(static_cast<float>((1.0 + 0.35 * std::cos(v)) * std::sin(u)));
            m.vertices.push_back(static_cast<float>(0.35 * std::sin(v)));
        }
    // The formula must match the push order above, with j running fastest. The modulos close both
    // seams: for 250 by 200, index(250, 0) and index(0, 200) both give vertex 0.
    auto index = [&](int i, int j) { return (i % major) * minor + j % minor; };
    for (int i = 0; i < major; ++i)
        for (int j = 0; j < minor; ++j)
        {
            // Each grid cell is split along the diagonal from (i, j) to (i + 1, j + 1). Both
            // triangles are wound the same way, with right-hand normals pointing out of the tube,
            // and changing the order in one of them would break that.
            m.triangles.insert(m.triangles.end(), {index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            m.triangles.insert(m.triangles.end(), {index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    return m;
}

const TorusMesh& LargeTorus()
{
    // Built on the first call and kept until exit. The benchmarks fetch it before their timed
    // loops, so making the mesh is not measured.
    static const TorusMesh mesh = Torus(250, 200); // 100 000 triangles
    return mesh;
}

// Points in the torus's box grown by 0.3: most lie within a tube radius of the surface.
std::vector<Vector4> QueryPoints(int count)
{
    // The fixed seed gives the same points on every run of a build, which keeps timings
    // comparable.
    std::mt19937 engine(17);
    // The torus reaches 1.35 in x and y and 0.35 in z; adding 0.3 gives these limits.
    std::uniform_real_distribution<float> xy(-1.65f, 1.65f), z(-0.65f, 0.65f);
    std::vector<Vector4> points;
    for (int i = 0; i < count; ++i)
        points.emplace_back(xy(engine), xy(engine), z(engine), 0.0f);
    return points;
}

// Points within 0.05 of the surface, where a field's deepest cells ask.
std::vector<Vector4> NearSurfacePoints(int count)
{
    std::mt19937 engine(23);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f), offset(-0.05f, 0.05f);
    std::vector<Vector4> points;
    for (int i = 0; i < count; ++i)
    {
        // r is the distance from the tube's centre circle, between 0.30 and 0.40. The offset from
        // 0.35 is thus the distance to the ideal torus, and the flat triangles differ from it
        // slightly.
        const float u = angle(engine), v = angle(engine), r = 0.35f + offset(engine);
        points.emplace_back((1.0f + r * std::cos(v)) * std::cos(u), (1.0f + r * std::cos(v)) * std::sin(u),
                            r * std::sin(v), 0.0f);
    }
    return points;
}

void BM_BIHBuild(benchmark::State& state)
{
    const TorusMesh& m = LargeTorus();
    for (auto _ : state)
    {
        // A new hierarchy for each iteration means no build can reuse the storage of the one
        // before; its construction and destruction are timed too.
        BoundingIntervalHierarchy bih;
        bih.Build(0.7f, 10, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
        benchmark::DoNotOptimize(bih.Nodes().data());
    }
    state.counters["triangles"] = m.TriangleCount();
}
BENCHMARK(BM_BIHBuild)->Name("BM_BIHBuild/100000triangles")->Unit(benchmark::kMillisecond);

void BM_BIHQuery(benchmark::State& state)
{
    const TorusMesh& m = LargeTorus();
    BoundingIntervalHierarchy bih;
    // Built once, with the same settings as in BM_BIHBuild, and outside the loop so that only
    // queries are timed.
    bih.Build(0.7f, 10, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
    const std::vector<Vector4> points = state.range(0) ? NearSurfacePoints(4096) : QueryPoints(4096);
    size_t next = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(bih.DistanceToSurface(points[next]));
        // Walking through the points in turn spreads the queries over the surface instead of
        // repeating one path through the tree. The index wraps after 4096.
        next = (next + 1) % points.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["nodes"] = static_cast<double>(bih.Nodes().size());
}
// Arg 0: points anywhere in the grown box; 1: points within 0.05 of the surface.
BENCHMARK(BM_BIHQuery)->Name("BM_BIHQuery/100000triangles/nearSurface")->Arg(0)->Arg(1);

// The same exact distance by scanning every triangle: what the hierarchy saves.
void BM_BIHQueryBruteForce(benchmark::State& state)
{
    const TorusMesh& m = LargeTorus();
    // The packed floats are widened to aligned four-component vectors before timing. Their w is
    // zero like that of the query points, so it adds nothing to the differences taken below.
    AlignedVector<Vector4> v(static_cast<size_t>(m.VertexCount()));
    for (size_t i = 0; i < v.size(); ++i)
    {
        v[i].x() = m.vertices[3 * i];
        v[i].y() = m.vertices[3 * i + 1];
        v[i].z() = m.vertices[3 * i + 2];
        v[i].w() = 0.0f;
    }
    // A few points are enough here, as each query visits all 100 000 triangles whatever its
    // position.
    const std::vector<Vector4> points = QueryPoints(64);
    size_t next = 0;
    for (auto _ : state)
    {
        const Vector4& p = points[next];
        float best = FLT_MAX;
        for (size_t t = 0; t < m.triangles.size(); t += 3)
        {
            const Vector4 q =
                NearestPointOnTri(v[m.triangles[t]], v[m.triangles[t + 1]], v[m.triangles[t + 2]], p);
            // Comparing squared distances orders the triangles the same way and needs no square
            // root. The result is neither rooted nor signed.
            best = std::min(best, (p - q).squaredNorm());
        }
        benchmark::DoNotOptimize(best);
        next = (next + 1) % points.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BIHQueryBruteForce)
    ->Name("BM_BIHQueryBruteForce/100000triangles")
    ->Unit(benchmark::kMicrosecond);

const TorusMesh& FieldTorus()
{
    static const TorusMesh mesh = Torus(100, 50); // 10 000 triangles
    return mesh;
}

void BuildField(DistanceField& field, int depth)
{
    const TorusMesh& m = FieldTorus();
    field.StartBuilding(1e-6f, depth, m.vertices.data(), m.triangles.data(), m.VertexCount(),
                        m.TriangleCount());
    // The build is incremental: ContinueBuilding is called until it returns true, and only then is
    // the field complete.
    while (!field.ContinueBuilding())
    {
    }
}

void BM_DistanceFieldBuild(benchmark::State& state)
{
    DistanceField field;
    for (auto _ : state)
        BuildField(field, static_cast<int>(state.range(0)));
    state.counters["nodes"] = field.GetDistanceFieldNodeCount();
    state.counters["triangles"] = FieldTorus().TriangleCount();
}
// A single iteration is fixed, so the reported time is that of one whole build rather than an
// average.
BENCHMARK(BM_DistanceFieldBuild)
    ->Name("BM_DistanceFieldBuild/10000triangles/depth")
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

DistanceField& SampledField()
{
    // A function-local static is initialised once even when several benchmark threads arrive
    // together: one builds the field and the others wait. This happens before their timed loops.
    // The object is never deleted, so the reference stays valid until exit.
    static DistanceField* field = []
    {
        auto* f = new DistanceField();
        BuildField(*f, 7);
        return f;
    }();
    return *field;
}

// Sampling only reads the field, and contact generation does it from every worker at
// once: the threaded rows measure that sharing.
void BM_DistanceFieldSample(benchmark::State& state)
{
    const DistanceField& field = SampledField();
    const std::vector<Vector4> points = QueryPoints(1 << 16);
    // Each thread has its own copy of the same points and starts 977 further on (0, 977, 1954,
    // 2931), so the threads do not read the same places in step.
    size_t next = static_cast<size_t>(state.thread_index()) * 977;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(field.Sample(points[next % points.size()]));
        ++next;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["nodes"] = field.GetDistanceFieldNodeCount();
}
// Wall time is the measure here, so the rate shows how much the extra threads really gain.
BENCHMARK(BM_DistanceFieldSample)
    ->Name("BM_DistanceFieldSample/depth7")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
} // namespace
