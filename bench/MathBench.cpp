// Micro-benchmarks of the numerical routines on the per-particle hot paths: the eigen-decomposition
// (fluid anisotropy, one per particle per step), warm-started rotation extraction (shape matching)
// and the closest point on a triangle (mesh and heightmap contacts). Inputs cycle through a table
// prepared before timing, so neither the branch predictor nor the optimiser sees one fixed input.
#include "math/MathUtils.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
using namespace Quor;

constexpr int kInputs = 1024; // a power of two, cycled with a mask

std::mt19937& Engine()
{
    static std::mt19937 engine(1234);
    return engine;
}

float Uniform(float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(Engine());
}

Quaternion RandomRotation()
{
    std::normal_distribution<float> normal;
    return Quaternion(normal(Engine()), normal(Engine()), normal(Engine()), normal(Engine())).normalized();
}

// Covariance-like inputs: symmetric positive semi-definite with random axes and spreads.
AlignedVector<Matrix3> MakeCovariances()
{
    AlignedVector<Matrix3> inputs;
    for (int i = 0; i < kInputs; ++i)
    {
        const Matrix3 q = RandomRotation().toRotationMatrix();
        const Vector3 spread(Uniform(0.5f, 2.0f), Uniform(0.1f, 1.0f), Uniform(0.0f, 0.5f));
        inputs.push_back(q * spread.asDiagonal() * q.transpose());
    }
    return inputs;
}

void BM_EigenSolve(benchmark::State& state)
{
    const AlignedVector<Matrix3> inputs = MakeCovariances();
    int i = 0;
    for (auto _ : state)
    {
        Vector3 values;
        Matrix3 vectors;
        EigenSolve(inputs[i++ & (kInputs - 1)], values, vectors);
        benchmark::DoNotOptimize(values);
        benchmark::DoNotOptimize(vectors);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EigenSolve);

// Shape matching: A = R·S with a mild stretch, started from R perturbed by a frame's worth of
// motion (0.05 rad), as a warm start from the previous step would be.
void BM_ExtractRotationFromMatrix(benchmark::State& state)
{
    const unsigned iterations = unsigned(state.range(0));
    AlignedVector<Matrix4> matrices;
    AlignedVector<Quaternion> starts;
    for (int i = 0; i < kInputs; ++i)
    {
        const Quaternion r = RandomRotation();
        const Matrix3 q = RandomRotation().toRotationMatrix();
        const Vector3 stretch(Uniform(0.8f, 1.25f), Uniform(0.8f, 1.25f), Uniform(0.8f, 1.25f));
        Matrix4 a = Matrix4::Zero();
        a.topLeftCorner<3, 3>() = r.toRotationMatrix() * q * stretch.asDiagonal() * q.transpose();
        matrices.push_back(a);
        const Vector3 axis = Vector3(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1)).normalized();
        starts.push_back(Quaternion(Eigen::AngleAxisf(0.05f, axis)) * r);
    }
    int i = 0;
    for (auto _ : state)
    {
        const int k = i++ & (kInputs - 1);
        Quaternion q = starts[k]; // reset inside the loop: every call does the same work
        ExtractRotationFromMatrix(matrices[k], q, iterations);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractRotationFromMatrix)->Arg(1)->Arg(4)->Arg(8);

// Triangles of unit size and query points spread so that all seven regions occur.
void BM_NearestPointOnTri(benchmark::State& state)
{
    AlignedVector<Vector4> corners, points;
    for (int i = 0; i < kInputs; ++i)
    {
        for (int c = 0; c < 3; ++c)
            corners.emplace_back(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), 0.0f);
        points.emplace_back(Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2), 0.0f);
    }
    int i = 0;
    for (auto _ : state)
    {
        const int k = i++ & (kInputs - 1);
        Vector4 q = NearestPointOnTri(corners[3 * k], corners[3 * k + 1], corners[3 * k + 2], points[k]);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestPointOnTri);

void BM_NearestPointOnEdge(benchmark::State& state)
{
    AlignedVector<Vector4> ends, points;
    for (int i = 0; i < kInputs; ++i)
    {
        for (int c = 0; c < 2; ++c)
            ends.emplace_back(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), 0.0f);
        points.emplace_back(Uniform(-2, 2), Uniform(-2, 2), Uniform(-2, 2), 0.0f);
    }
    int i = 0;
    for (auto _ : state)
    {
        const int k = i++ & (kInputs - 1);
        Vector4 q = NearestPointOnEdge(ends[2 * k], ends[2 * k + 1], points[k]);
        benchmark::DoNotOptimize(q);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NearestPointOnEdge);
} // namespace
