// Bend constraints of a 256 x 256 cloth: one projection pass, the packet
// paths (eight-wide where the processor has AVX2, four-wide) against the
// one-at-a-time path.
//
// The cloth is a sheet with a bumpy height field so that every triple is bent
// beyond its (zero) rest bend and does the whole computation. Triples run
// along rows and along columns; those whose middles are equal modulo 3 share
// no particle, which gives six batches (rows 0, 1, 2, columns 0, 1, 2) chained
// with dependencies because batches of different colours share particles.
// 2 x 256 x 254 = 130048 constraints, 65536 particles.
#include "constraints/RawBendConstraintBatch.h"
#include "core/CpuFeatures.h"
#include "solver/Solver.h"
#include "core/TaskManager.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace Quor;

namespace
{
constexpr int side = 256;

struct BendCloth
{
    explicit BendCloth(bool packets) : solver(side * side)
    {
        const int n = side * side;
        positions.resize(n);
        deltas.assign(n, Vector4::Zero());
        invMasses.assign(n, 1.0f);
        counts.assign(n, 0);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                positions[y * side + x] =
                    Vector4(0.01f * x, 0.002f * std::sin(0.7f * x) * std::cos(1.3f * y), 0.01f * y, 0.0f);
        initial = positions;
        solver.positions = positions.data();
        solver.positionDeltas = deltas.data();
        solver.invMasses = invMasses.data();
        solver.positionConstraintCounts = counts.data();

        // Six colours: direction (rows, columns) x middle index modulo 3.
        for (int direction = 0; direction < 2; ++direction)
            for (int colour = 0; colour < 3; ++colour)
            {
                Colour c;
                // Row triples in row order; column triples across the row of
                // their middles, so that neighbouring constraints touch
                // neighbouring particles in memory in both directions.
                if (direction == 0)
                {
                    for (int y = 0; y < side; ++y)
                        for (int m = 1 + colour; m < side - 1; m += 3)
                            c.indices.insert(c.indices.end(),
                                             {y * side + m - 1, y * side + m + 1, y * side + m});
                }
                else
                {
                    for (int m = 1 + colour; m < side - 1; m += 3)
                        for (int x = 0; x < side; ++x)
                            c.indices.insert(c.indices.end(),
                                             {(m - 1) * side + x, (m + 1) * side + x, m * side + x});
                }
                const int count = static_cast<int>(c.indices.size() / 3);
                c.restBends.assign(count, 0.0f);
                c.stiffnesses.assign(2 * count, 0.0f);
                for (int i = 0; i < count; ++i)
                    c.stiffnesses[2 * i + 1] = 1e-6f;
                c.batch = std::make_shared<RawBendConstraintBatch>();
                c.batch->usePacketPath = packets;
                c.batch->data->particleIndices = c.indices.data();
                c.batch->data->restBends = c.restBends.data();
                c.batch->data->stiffnesses = c.stiffnesses.data();
                c.batch->data->count = count;
                c.batch->data->ResizeLambdas(count);
                c.batch->activeCount = count;
                if (!colours.empty())
                    c.batch->SetDependency(colours.back().batch);
                constraints += count;
                colours.push_back(std::move(c));
            }
        group().pending.clear();
        for (auto& c : colours)
            group().AddBatch(c.batch);
        group().UpdateState();
    }

    BatchedConstraintGroup<BendConstraintData>& group()
    {
        return static_cast<BatchedConstraintGroup<BendConstraintData>&>(*solver.GetConstraintGroup(Bend));
    }

    // Back to the bumpy sheet with zero multipliers, as at the start of a step.
    void Reset()
    {
        positions = initial;
        group().Initialize(dt);
    }

    struct Colour
    {
        std::vector<int32_t> indices;
        std::vector<float> restBends, stiffnesses;
        std::shared_ptr<RawBendConstraintBatch> batch;
    };

    static constexpr float dt = 1.0f / 60.0f;
    Solver solver;
    AlignedVector<Vector4> positions, initial, deltas;
    std::vector<float> invMasses;
    std::vector<int32_t> counts;
    std::vector<Colour> colours;
    int constraints = 0;
};

// One Gauss-Seidel pass of the bend group on the worker pool. `path`: 0 one
// constraint at a time, 1 the four-wide packets alone, 2 packets two at a time
// on the eight-wide kernels where the processor has AVX2 (the default).
void BendPass(benchmark::State& state, int path)
{
    SetWorkerCountOverride(static_cast<int>(state.range(0)));
    Avx2Switch::SetEnabled(path == 2);
    {
        BendCloth cloth(path != 0);
        cloth.group().Apply(BendCloth::dt); // warm-up
        for (auto _ : state)
        {
            state.PauseTiming();
            cloth.Reset();
            state.ResumeTiming();
            cloth.group().Apply(BendCloth::dt);
        }
        state.counters["workers"] = static_cast<double>(cloth.solver.taskManager->WorkerCount());
        state.counters["constraints"] = cloth.constraints;
        state.SetItemsProcessed(state.iterations() * cloth.constraints);
    }
    Avx2Switch::SetEnabled(true);
    SetWorkerCountOverride(-1);
}

// The same pass on the calling thread alone, packet by packet in order: the
// kernels' own speed without scheduling.
void BendKernels(benchmark::State& state, bool packets)
{
    BendCloth cloth(packets);
    auto& group = cloth.group();
    auto pass = [&]
    {
        for (auto& c : cloth.colours)
        {
            const int active = c.batch->activeCount;
            for (int start = 0; start < active; start += 4)
            {
                const int n = std::min(4, active - start);
                c.batch->EvaluateConstraint(group, start, n, BendCloth::dt);
                c.batch->ApplyConstraint(group, start, n, BendCloth::dt);
            }
        }
    };
    pass(); // warm-up
    for (auto _ : state)
    {
        state.PauseTiming();
        cloth.Reset();
        state.ResumeTiming();
        pass();
    }
    state.counters["constraints"] = cloth.constraints;
    state.SetItemsProcessed(state.iterations() * cloth.constraints);
}

// The kernels alone on pre-gathered packets that stay in cache: the arithmetic
// of 4096 constraints, four at a time against one at a time.
void BendSolve(benchmark::State& state, bool packets)
{
    constexpr int count = 1024;
    std::vector<BendPacket, Eigen::aligned_allocator<BendPacket>> in(count);
    AlignedVector<float> lambdas(4 * count, 0.0f);
    for (int p = 0; p < count; ++p)
        for (int j = 0; j < 4; ++j)
        {
            const float t = 0.001f * static_cast<float>(4 * p + j);
            in[p].pa[j] = Vector4(-1.0f, std::sin(t), 0.0f, 0.0f);
            in[p].pb[j] = Vector4(1.0f, std::cos(t), 0.0f, 0.0f);
            in[p].pv[j] = Vector4(0.0f, 0.5f, std::sin(3 * t), 0.0f);
            in[p].wa[j] = in[p].wb[j] = in[p].wv[j] = 1.0f;
            in[p].restBend[j] = 0.01f;
            in[p].maxBending[j] = 0.0f;
            in[p].alphaTilde[j] = 0.1f;
        }
    BendPacketCorrection out;
    for (auto _ : state)
    {
        for (int p = 0; p < count; ++p)
        {
            if (packets)
            {
                SolveBendPacket(in[p], lambdas.data() + 4 * p, out);
                benchmark::DoNotOptimize(out);
            }
            else
                for (int j = 0; j < 4; ++j)
                {
                    const BendCorrection c = SolveBendConstraint(
                        in[p].pa[j], in[p].pb[j], in[p].pv[j], in[p].wa[j], in[p].wb[j], in[p].wv[j],
                        in[p].restBend[j], in[p].maxBending[j], in[p].alphaTilde[j], lambdas[4 * p + j]);
                    lambdas[4 * p + j] += c.deltaLambda;
                    benchmark::DoNotOptimize(c);
                }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 4 * count);
}
} // namespace

BENCHMARK_CAPTURE(BendPass, 256x256_packet, 2)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BendPass, 256x256_fourwide, 1)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BendPass, 256x256_scalar, 0)
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BendKernels, 256x256_packet, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BendKernels, 256x256_scalar, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BendSolve, 4096_packet, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BendSolve, 4096_scalar, false)->Unit(benchmark::kMicrosecond);
