// A hanging cloth stepped by the library, through the public interface, and by
// a plain single-threaded loop of the same algorithm on its own arrays, in one
// process, so that the cost of the library's machinery (task graph, batches,
// packets, accumulators) can be read off against the bare arithmetic.
//
// Scene: N x N particles in the x-y plane at spacing 1 / N, the top row fixed
// (inverse mass 0), the others of inverse mass 1, hanging under the default
// gravity. Structural distance constraints (compliance 0, no compression
// allowance) in 4 batches: horizontal edges starting at even / odd x, vertical
// edges starting at even / odd y. Bend triples (a, b, middle v) along rows and
// columns in 6 batches: horizontal triples starting at x = 0, 1, 2 mod 3, then
// vertical ones likewise. No two constraints of a batch share a particle, and
// every batch waits for the one before it of its kind. Both groups ask for 4
// iterations (sequential order), dt = 1/240, damping 0, sleep threshold 0.
//
// One benchmark iteration is one step; the time unit is ms per step.
//   BM_ClothScalarReference/N            the plain loop
//   BM_ClothLibrary/N/threads:T          CollisionDetection + Complete + Step +
//                                        Complete, T threads (pool workers + caller)
// Counters: particles, constraints, batches, iterations, threads, maxStretch
// (the largest relative elongation of a distance constraint at the end of the
// run); the library's also maxDiff, the largest coordinate difference between
// the library and the plain loop after 10 steps from the same start (measured
// in every run's setup).
// At the end quor_bench prints a table of the two side by side with the
// speed-up of the library over the plain loop.
#include "BenchSummary.h"
#include "BenchThreads.h"
#include "QuorHost.h"

#include "constraints/DistanceKernels.h"
#include "constraints/RawBendConstraintBatch.h"
#include "math/MathTypes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace QuorHost;
using Quor::AlignedVector;
using Quor::Vector4;

constexpr float kDt = 1.0f / 240.0f;
constexpr int kIterations = 4;
constexpr float kBendCompliance = 1.0e-5f;
// The documented default gravity; the library's setup checks that the solver
// starts with it, so both sides fall alike.
constexpr float kGravity[3] = {0.0f, -9.81f, 0.0f};
// Steps after which the library is compared with the plain loop; they also
// warm the caches and the pool up before timing.
constexpr int kCheckSteps = 10;
constexpr int kSides[] = {64, 128, 256, 512};
constexpr int kThreadCounts[] = {1, 2, 4, 8};

// ---------------------------------------------------------------------------
// The scene, as tables of constraints, one table per batch in projection order.
struct HangingCloth
{
    int side = 0;
    std::vector<QuorVector4> positions;
    std::vector<float> inverseMasses;
    std::vector<ConstraintTable> distanceBatches;
    std::vector<ConstraintTable> bendBatches;

    int Count() const { return side * side; }
    int Index(int i, int j) const { return j * side + i; }
    int ConstraintCount() const
    {
        int count = 0;
        for (const ConstraintTable& table : distanceBatches)
            count += table.Count();
        for (const ConstraintTable& table : bendBatches)
            count += table.Count();
        return count;
    }
    int BatchCount() const { return static_cast<int>(distanceBatches.size() + bendBatches.size()); }
};

// Constraints are listed row by row inside each batch, so the chunks that
// different threads take touch separate stretches of the particle arrays.
HangingCloth BuildHangingCloth(int side)
{
    HangingCloth cloth;
    cloth.side = side;
    const float spacing = 1.0f / static_cast<float>(side);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i)
            cloth.positions.push_back(
                Vec(-0.5f + static_cast<float>(i) * spacing, 1.0f - static_cast<float>(j) * spacing, 0.0f));
    cloth.inverseMasses.assign(cloth.positions.size(), 1.0f);
    for (int i = 0; i < side; ++i)
        cloth.inverseMasses[cloth.Index(i, 0)] = 0.0f;

    auto edge = [&](ConstraintTable& table, int a, int b) {
        table.Add({a, b}, {Length3(cloth.positions[a] - cloth.positions[b])}, {0.0f, 0.0f});
    };
    for (int parity = 0; parity < 2; ++parity)
    {
        ConstraintTable table(1, 2);
        for (int j = 0; j < side; ++j)
            for (int i = parity; i + 1 < side; i += 2)
                edge(table, cloth.Index(i, j), cloth.Index(i + 1, j));
        cloth.distanceBatches.push_back(std::move(table));
    }
    for (int parity = 0; parity < 2; ++parity)
    {
        ConstraintTable table(1, 2);
        for (int j = parity; j + 1 < side; j += 2)
            for (int i = 0; i < side; ++i)
                edge(table, cloth.Index(i, j), cloth.Index(i, j + 1));
        cloth.distanceBatches.push_back(std::move(table));
    }

    auto bend = [&](ConstraintTable& table, int a, int b, int v)
    {
        const float rest = RestBend(cloth.positions[a], cloth.positions[b], cloth.positions[v]);
        table.Add({a, b, v}, {rest}, {0.0f, kBendCompliance});
    };
    for (int phase = 0; phase < 3; ++phase)
    {
        ConstraintTable table(1, 2);
        for (int j = 0; j < side; ++j)
            for (int i = phase; i + 2 < side; i += 3)
                bend(table, cloth.Index(i, j), cloth.Index(i + 2, j), cloth.Index(i + 1, j));
        cloth.bendBatches.push_back(std::move(table));
    }
    for (int phase = 0; phase < 3; ++phase)
    {
        ConstraintTable table(1, 2);
        for (int j = phase; j + 2 < side; j += 3)
            for (int i = 0; i < side; ++i)
                bend(table, cloth.Index(i, j), cloth.Index(i, j + 2), cloth.Index(i, j + 1));
        cloth.bendBatches.push_back(std::move(table));
    }
    return cloth;
}

// ---------------------------------------------------------------------------
// The plain loop: the library's step for this scene, one thread, one
// constraint at a time, corrections applied as soon as they are computed.
// Only what the scene uses is kept: no forces, no rotation (orientations and
// world inertia never change), damping 0 (the velocity factor is exactly 1).
// The corrections come from the library's own one-constraint kernels.
class ScalarCloth
{
public:
    explicit ScalarCloth(const HangingCloth& cloth)
        : m_cloth(cloth), m_positions(cloth.positions.size()), m_previous(cloth.positions.size()),
          m_velocities(cloth.positions.size(), Vector4::Zero()), m_inverseMasses(cloth.inverseMasses),
          m_gravity(kGravity[0], kGravity[1], kGravity[2], 0.0f)
    {
        for (size_t p = 0; p < m_positions.size(); ++p)
        {
            const QuorVector4& x = cloth.positions[p];
            m_positions[p] = Vector4(x.x, x.y, x.z, 0.0f);
            m_previous[p] = m_positions[p];
        }
        for (const ConstraintTable& table : cloth.distanceBatches)
            m_distanceLambdas.emplace_back(static_cast<size_t>(table.Count()), 0.0f);
        for (const ConstraintTable& table : cloth.bendBatches)
            m_bendLambdas.emplace_back(static_cast<size_t>(table.Count()), 0.0f);
    }

    void Step(float dt)
    {
        const size_t n = m_positions.size();
        const Vector4 mask(1.0f, 1.0f, 1.0f, 0.0f);
        for (size_t p = 0; p < n; ++p)
        {
            m_previous[p] = m_positions[p];
            m_positions[p].w() = 0.0f;
            if (m_inverseMasses[p] > 0.0f)
            {
                Vector4 v = m_velocities[p] + m_gravity * dt;
                m_velocities[p] = v.cwiseProduct(mask);
            }
            m_positions[p] += m_velocities[p] * dt;
        }

        for (auto& lambdas : m_distanceLambdas)
            std::fill(lambdas.begin(), lambdas.end(), 0.0f);
        for (auto& lambdas : m_bendLambdas)
            std::fill(lambdas.begin(), lambdas.end(), 0.0f);
        // Every group is projected in every global iteration (both ask for
        // all of them), bend before distance as in the solver's order.
        const float dtSquared = dt * dt;
        for (int it = 0; it < kIterations; ++it)
        {
            for (size_t b = 0; b < m_cloth.bendBatches.size(); ++b)
                SolveBends(m_cloth.bendBatches[b], m_bendLambdas[b].data(), dtSquared);
            for (size_t b = 0; b < m_cloth.distanceBatches.size(); ++b)
                SolveDistances(m_cloth.distanceBatches[b], m_distanceLambdas[b].data(), dtSquared);
        }

        for (size_t p = 0; p < n; ++p)
        {
            if (m_inverseMasses[p] > 0.0f)
                m_velocities[p] = (m_positions[p] - m_previous[p]) / dt;
            else
                m_velocities[p].setZero();
            // Sleep threshold 0: only a particle that did not move at all sleeps.
            if (0.5f * m_velocities[p].squaredNorm() <= 0.0f)
            {
                m_positions[p] = m_previous[p];
                m_velocities[p].setZero();
            }
        }
    }

    const AlignedVector<Vector4>& Positions() const { return m_positions; }

private:
    // The library evaluates a batch in packets of four. A full packet leaves
    // out corrections that are zero to within float_epsilon, the partial last
    // packet applies all of them; with no particle shared inside a batch every
    // particle then holds one correction, and applying its average with
    // SOR factor 1 is adding it.
    static bool InFullPacket(int i, int count) { return i < count / 4 * 4; }
    static bool Applies(int i, int count, const Vector4& delta)
    {
        return !InFullPacket(i, count) || Quor::DistanceKernels::ExceedsEpsilon(delta);
    }

    void SolveDistances(const ConstraintTable& table, float* lambdas, float dtSquared)
    {
        const int count = table.Count();
        const int32_t* indices = table.particles.data();
        const float* rest = table.attributesA.data();
        const float* stiffness = table.attributesB.data();
        for (int i = 0; i < count; ++i)
        {
            const int a = indices[2 * i];
            const int b = indices[2 * i + 1];
            Vector4 deltaA;
            Vector4 deltaB;
            Quor::DistanceKernels::EvaluateDistance(
                m_positions[a], m_positions[b], m_inverseMasses[a], m_inverseMasses[b], rest[i],
                stiffness[2 * i], stiffness[2 * i + 1], dtSquared, lambdas[i], deltaA, deltaB);
            if (Applies(i, count, deltaA))
                m_positions[a] += deltaA;
            if (Applies(i, count, deltaB))
                m_positions[b] += deltaB;
        }
    }

    void SolveBends(const ConstraintTable& table, float* lambdas, float dtSquared)
    {
        const int count = table.Count();
        const int32_t* indices = table.particles.data();
        const float* rest = table.attributesA.data();
        const float* stiffness = table.attributesB.data();
        for (int i = 0; i < count; ++i)
        {
            const int a = indices[3 * i];
            const int b = indices[3 * i + 1];
            const int v = indices[3 * i + 2];
            const Quor::BendCorrection c = Quor::SolveBendConstraint(
                m_positions[a], m_positions[b], m_positions[v], m_inverseMasses[a], m_inverseMasses[b],
                m_inverseMasses[v], rest[i], stiffness[2 * i], stiffness[2 * i + 1] / dtSquared, lambdas[i]);
            if (!c.applied)
                continue;
            lambdas[i] += c.deltaLambda;
            if (Applies(i, count, c.deltaA))
                m_positions[a] += c.deltaA;
            if (Applies(i, count, c.deltaB))
                m_positions[b] += c.deltaB;
            if (Applies(i, count, c.deltaV))
                m_positions[v] += c.deltaV;
        }
    }

    const HangingCloth& m_cloth;
    AlignedVector<Vector4> m_positions, m_previous, m_velocities;
    std::vector<float> m_inverseMasses;
    std::vector<std::vector<float>> m_distanceLambdas, m_bendLambdas;
    Vector4 m_gravity;
};

// ---------------------------------------------------------------------------
// The library's side: the cloth through the public interface.
class LibraryCloth
{
public:
    // With `shuffled`, each batch lists its packets of four in a random
    // order, as a host that colours its own constraints might: the library
    // then orders them itself.
    explicit LibraryCloth(const HangingCloth& cloth, bool shuffled = false) : m_sim(cloth.Count())
    {
        m_sim.GetParticles().PlaceAll(cloth.positions, cloth.inverseMasses);
        m_sim.ActivateRange(cloth.Count());
        if (shuffled)
        {
            AddShuffled(QuorConstraintBend, cloth.bendBatches);
            AddShuffled(QuorConstraintDistance, cloth.distanceBatches);
        }
        else
        {
            AddChained(QuorConstraintBend, cloth.bendBatches);
            AddChained(QuorConstraintDistance, cloth.distanceBatches);
        }
        m_sim.SetGroup(QuorConstraintBend, kIterations);
        m_sim.SetGroup(QuorConstraintDistance, kIterations);
        // The cloth touches no collider and not itself: a host turns the
        // contact and fluid groups off, and collision detection then has no
        // particle grid to keep (the plain loop has none either).
        for (QuorConstraintType type :
             {QuorConstraintCollision, QuorConstraintParticleCollision, QuorConstraintDensity})
        {
            ConstraintGroupParameters off;
            GetConstraintGroupParameters(m_sim.Solver(), type, &off);
            off.enabled = 0;
            SetConstraintGroupParameters(m_sim.Solver(), type, &off);
        }
        SolverParameters parameters = m_sim.GetParameters();
        parameters.damping = 0.0f;
        parameters.sleepThreshold = 0.0f;
        m_sim.SetParameters(parameters);
    }

    bool HasDefaultGravity() const
    {
        const SolverParameters parameters = m_sim.GetParameters();
        return std::equal(std::begin(kGravity), std::end(kGravity), parameters.gravity);
    }

    void Step()
    {
        CompleteAndRelease(CollisionDetection(m_sim.Solver(), kDt));
        CompleteAndRelease(::Step(m_sim.Solver(), kDt));
    }

    Vector4 Position(int p) const
    {
        const QuorVector4& x = m_sim.GetParticles().positions[static_cast<size_t>(p)];
        return Vector4(x.x, x.y, x.z, 0.0f);
    }

    // Largest coordinate difference to `positions`.
    float MaxDifference(const AlignedVector<Vector4>& positions) const
    {
        float worst = 0.0f;
        for (size_t p = 0; p < positions.size(); ++p)
            worst = std::max(worst, (Position(static_cast<int>(p)) - positions[p]).cwiseAbs().maxCoeff());
        return worst;
    }

private:
    // Each table holds no two constraints on one particle, so it becomes one
    // batch; each batch waits for the previous one of its kind.
    void AddChained(QuorConstraintType type, const std::vector<ConstraintTable>& tables)
    {
        QuorHandle* previous = nullptr;
        for (const ConstraintTable& table : tables)
        {
            const ConstraintBatches& batches = m_sim.AddConstraints(type, table);
            QuorHandle* batch = batches.BatchHandle(0);
            if (previous)
                SetDependency(batch, previous);
            previous = batch;
        }
    }

    // Each table as one batch through the C interface, its packets shuffled.
    void AddShuffled(QuorConstraintType type, const std::vector<ConstraintTable>& tables)
    {
        std::mt19937 rng(7);
        QuorHandle* previous = nullptr;
        for (const ConstraintTable& table : tables)
        {
            const int n = table.Count();
            std::vector<int> packets((n + 3) / 4);
            for (size_t p = 0; p < packets.size(); ++p)
                packets[p] = static_cast<int>(p);
            // The last packet may be partial: it stays last, so every other
            // packet stays full.
            std::shuffle(packets.begin(), packets.end() - 1, rng);
            RawBatch& raw = m_raw.emplace_back();
            for (int p : packets)
                for (int i = 4 * p; i < std::min(4 * p + 4, n); ++i)
                {
                    raw.indices.insert(raw.indices.end(), table.Tuple(i),
                                       table.Tuple(i) + table.TupleSize(i));
                    raw.a.insert(raw.a.end(), table.attributesA.begin() + i * table.strideA,
                                 table.attributesA.begin() + (i + 1) * table.strideA);
                    raw.b.insert(raw.b.end(), table.attributesB.begin() + i * table.strideB,
                                 table.attributesB.begin() + (i + 1) * table.strideB);
                }
            raw.handle = CreateBatch(type);
            if (type == QuorConstraintBend)
                SetBendingConstraints(raw.handle, raw.indices.data(), raw.a.data(), raw.b.data(), n);
            else
                SetDistanceConstraints(raw.handle, raw.indices.data(), raw.a.data(), raw.b.data(), n);
            SetActiveConstraints(raw.handle, n);
            if (previous)
                SetDependency(raw.handle, previous);
            previous = raw.handle;
            AddBatch(m_sim.Solver(), raw.handle);
        }
    }

    struct RawBatch
    {
        std::vector<int32_t> indices;
        std::vector<float> a, b;
        QuorHandle* handle = nullptr;
    };

    // Batches made here rather than by the host helper, with the arrays they
    // point at; declared first so that the solver goes before its arrays.
    std::deque<RawBatch> m_raw;
    Simulation m_sim;

public:
    ~LibraryCloth()
    {
        for (RawBatch& raw : m_raw)
            DestroyBatch(raw.handle);
    }
};

// ---------------------------------------------------------------------------
// Figures for the closing table: ms per step of the longest timed loops of
// each benchmark (Google Benchmark first runs short loops to size the real
// one), the median over repetitions.
struct Measured
{
    long long iterations = 0;
    std::vector<double> msPerStep;

    double Median() const
    {
        std::vector<double> sorted(msPerStep);
        std::sort(sorted.begin(), sorted.end());
        const size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }
};
std::map<std::pair<int, int>, Measured>& Figures()
{
    static std::map<std::pair<int, int>, Measured> figures;
    return figures;
}
constexpr int kScalar = 0; // the "threads" key of the plain loop

void Record(int side, int threads, long long iterations, double ms)
{
    Measured& m = Figures()[{side, threads}];
    if (iterations == 0 || iterations < m.iterations)
        return;
    if (iterations > m.iterations)
        m = Measured{iterations, {}};
    m.msPerStep.push_back(ms / static_cast<double>(iterations));
}

void SetSceneCounters(benchmark::State& state, const HangingCloth& cloth, int threads)
{
    state.counters["particles"] = cloth.Count();
    state.counters["constraints"] = cloth.ConstraintCount();
    state.counters["batches"] = cloth.BatchCount();
    state.counters["iterations"] = kIterations;
    state.counters["threads"] = threads;
}

// The positions of the plain loop after kCheckSteps steps, per side.
const AlignedVector<Vector4>& ReferencePositions(const HangingCloth& cloth)
{
    static std::map<int, AlignedVector<Vector4>> cache;
    auto found = cache.find(cloth.side);
    if (found == cache.end())
    {
        ScalarCloth reference(cloth);
        for (int s = 0; s < kCheckSteps; ++s)
            reference.Step(kDt);
        found = cache.emplace(cloth.side, reference.Positions()).first;
    }
    return found->second;
}

// Largest relative elongation of the distance constraints. A cloth that has
// gone unstable over the thousands of timed steps shows it here (or as NaN).
template <typename PositionOf> float MaxStretch(const HangingCloth& cloth, PositionOf&& positionOf)
{
    float worst = 0.0f;
    for (const ConstraintTable& table : cloth.distanceBatches)
        for (int i = 0; i < table.Count(); ++i)
        {
            const int32_t* pair = table.Tuple(i);
            const float length = (positionOf(pair[0]) - positionOf(pair[1])).norm();
            const float stretch = length / table.attributesA[static_cast<size_t>(i)] - 1.0f;
            // Written so that a NaN is kept.
            if (!(stretch <= worst))
                worst = stretch;
        }
    return worst;
}

void ReportStretch(benchmark::State& state, float stretch)
{
    state.counters["maxStretch"] = stretch;
    if (!std::isfinite(stretch))
        state.SkipWithError("the cloth went unstable during the timed steps");
}

void BM_ClothScalarReference(benchmark::State& state, int side)
{
    const HangingCloth cloth = BuildHangingCloth(side);
    ScalarCloth scalar(cloth);
    for (int s = 0; s < kCheckSteps; ++s)
        scalar.Step(kDt);

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        scalar.Step(kDt);
        benchmark::ClobberMemory();
    }
    Record(side, kScalar, static_cast<long long>(state.iterations()),
           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    SetSceneCounters(state, cloth, 1);
    ReportStretch(state,
                  MaxStretch(cloth, [&](int p) { return scalar.Positions()[static_cast<size_t>(p)]; }));
}

void BM_ClothLibrary(benchmark::State& state, int side, int threads, bool shuffled)
{
    const HangingCloth cloth = BuildHangingCloth(side);
    const AlignedVector<Vector4>& reference = ReferencePositions(cloth);
    const int usedThreads = QuorBench::UsePool(threads);
    {
        LibraryCloth library(cloth, shuffled);
        if (library.HasDefaultGravity())
        {
            for (int s = 0; s < kCheckSteps; ++s)
                library.Step();
            state.counters["maxDiff"] = library.MaxDifference(reference);

            const auto start = std::chrono::steady_clock::now();
            for (auto _ : state)
                library.Step();
            if (!shuffled)
                Record(side, usedThreads, static_cast<long long>(state.iterations()),
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                           .count());
            ReportStretch(state, MaxStretch(cloth, [&](int p) { return library.Position(p); }));
        }
        else
        {
            state.SkipWithError("the solver's default gravity is not the one the plain loop assumes");
            for (auto _ : state)
            {
            }
        }
    }
    QuorBench::UseDefaultPool();
    SetSceneCounters(state, cloth, usedThreads);
}

void PrintClothTable()
{
    const auto& figures = Figures();
    bool any = false;
    for (int side : kSides)
        any = any || figures.count({side, kScalar});
    if (!any)
        return;
    std::printf("\nHanging cloth, ms per step (%d iterations, dt 1/240); median of repetitions;\n"
                "speed-up = plain loop / library\n",
                kIterations);
    std::printf("%6s %10s %12s %10s", "N", "particles", "constraints", "plain");
    for (int threads : kThreadCounts)
        std::printf("   lib %2dT", threads);
    std::printf("  speed-up 1T  speed-up %dT\n", kThreadCounts[std::size(kThreadCounts) - 1]);
    for (int side : kSides)
    {
        auto scalar = figures.find({side, kScalar});
        if (scalar == figures.end())
            continue;
        const HangingCloth cloth = BuildHangingCloth(side);
        std::printf("%6d %10d %12d %10.3f", side, cloth.Count(), cloth.ConstraintCount(),
                    scalar->second.Median());
        for (int threads : kThreadCounts)
        {
            auto library = figures.find({side, threads});
            if (library == figures.end())
                std::printf(" %9s", "-");
            else
                std::printf(" %9.3f", library->second.Median());
        }
        for (int threads : {kThreadCounts[0], kThreadCounts[std::size(kThreadCounts) - 1]})
        {
            auto library = figures.find({side, threads});
            if (library == figures.end())
                std::printf(" %12s", "-");
            else
                std::printf(" %12.2f", scalar->second.Median() / library->second.Median());
        }
        std::printf("\n");
    }
}

const bool registered = []
{
    // Per side: the plain loop, then the library at each thread count, so a
    // filtered run interleaves them.
    for (int side : kSides)
    {
        const std::string size = std::to_string(side);
        benchmark::RegisterBenchmark(("BM_ClothScalarReference/" + size).c_str(), BM_ClothScalarReference,
                                     side)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (int threads : kThreadCounts)
            benchmark::RegisterBenchmark(
                ("BM_ClothLibrary/" + size + "/threads:" + std::to_string(threads)).c_str(), BM_ClothLibrary,
                side, threads, false)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        // The same cloth with each batch's packets listed in random order.
        for (int threads : {1, kThreadCounts[std::size(kThreadCounts) - 1]})
            benchmark::RegisterBenchmark(
                ("BM_ClothShuffledPackets/" + size + "/threads:" + std::to_string(threads)).c_str(),
                BM_ClothLibrary, side, threads, true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
    return QuorBench::AddSummary(PrintClothTable);
}();
} // namespace
