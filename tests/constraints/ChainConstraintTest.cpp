// Chain constraints: the exact tridiagonal solve against closed forms and an
// independent dense solve, the nonlinear finish of steps that do not converge
// (bit for bit absent where they do, and a long swinging chain that needs it),
// and the batch.
#include "constraints/DistanceKernels.h"
#include "constraints/DistanceTestSupport.h"
#include "constraints/RawChainConstraintBatch.h"
#include "quor/quor.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

using namespace Quor;
using namespace Quor::Testing;
using QuorCoreTest::DirectHost;
using QuorCoreTest::HostSolver;
using QuorCoreTest::ParticleSetup;

namespace
{
// One chain given directly by its particles (indices 0 .. N - 1).
struct TestChain
{
    AlignedVector<Vector4> positions;
    std::vector<float> invMasses;
    std::vector<int32_t> indices;

    TestChain(int n)
        : positions(static_cast<size_t>(n)), invMasses(static_cast<size_t>(n), 1.0f),
          indices(static_cast<size_t>(n))
    {
        std::iota(indices.begin(), indices.end(), 0);
    }

    int Size() const { return static_cast<int>(positions.size()); }

    // Solves once and returns the corrections in particle order.
    AlignedVector<Vector4> Solve(float minLength, float maxLength,
                                 DistanceKernels::ChainScratch& scratch) const
    {
        AlignedVector<Vector4> deltas;
        DistanceKernels::SolveChain(
            positions.data(), invMasses.data(), indices.data(), Size(), minLength, maxLength, scratch,
            [&](int k, const Vector4& delta)
            {
                EXPECT_EQ(k, static_cast<int>(deltas.size())) << "particles out of order";
                deltas.push_back(delta);
            });
        return deltas;
    }

    AlignedVector<Vector4> Solve(float minLength, float maxLength) const
    {
        DistanceKernels::ChainScratch scratch;
        return Solve(minLength, maxLength, scratch);
    }

    void Apply(const AlignedVector<Vector4>& deltas)
    {
        for (size_t k = 0; k < deltas.size(); ++k)
            positions[k] += deltas[k];
    }

    float SegmentLength(int j) const
    {
        return (positions[static_cast<size_t>(j)] - positions[static_cast<size_t>(j + 1)]).norm();
    }
};

TestChain StraightChain(int n, const Vector4& origin, const Vector4& dir, float spacing)
{
    TestChain c(n);
    for (int k = 0; k < n; ++k)
        c.positions[static_cast<size_t>(k)] = origin + dir * (spacing * static_cast<float>(k));
    return c;
}

// A chain bent at random, segments of about `spacing`.
TestChain BentChain(std::mt19937& rng, int n, float spacing, float bend)
{
    TestChain c(n);
    Vector4 dir = RandomDirection(rng);
    c.positions[0] = RandomPoint(rng, 1.0f);
    for (int k = 1; k < n; ++k)
    {
        Vector4 turn = dir + RandomDirection(rng) * bend;
        dir = turn / turn.norm();
        c.positions[static_cast<size_t>(k)] = c.positions[static_cast<size_t>(k - 1)] + dir * spacing;
    }
    return c;
}
} // namespace

// Straight chains are exactly linear along their line, so the one linearised
// solve restores every segment. What is left is float round-off of the sweep:
// its solution grows like m^2 C / 8 (the discrete Poisson problem of the
// chain), and so does the error it leaves in the segment lengths; the
// tolerance is 8 m^2 C float epsilons (measured errors stay below m^2 C
// epsilons) plus the epsilon guard in the normals.
TEST(ChainKernel, StretchedStraightChainIsRestoredInOneSolve)
{
    std::mt19937 rng(17);
    for (int n : {2, 3, 10, 50})
    {
        const float u = 0.7f;
        TestChain c = StraightChain(n, RandomPoint(rng, 2.0f), RandomDirection(rng), 1.5f * u);
        Vector4 centre = Vector4::Zero();
        for (const Vector4& p : c.positions)
            centre += p;
        c.Apply(c.Solve(0.0f, u));
        const float m = static_cast<float>(n - 1);
        const float tolerance = 8.0f * FLT_EPSILON * m * m * 0.5f * u + 1e-5f;
        for (int j = 0; j + 1 < n; ++j)
            EXPECT_NEAR(c.SegmentLength(j), u, tolerance) << "n " << n << " segment " << j;
        // Internal corrections of equal masses do not move the centre of mass.
        Vector4 after = Vector4::Zero();
        for (const Vector4& p : c.positions)
            after += p;
        EXPECT_TRUE(NearlyEqual(after / static_cast<float>(n), centre / static_cast<float>(n), 1e-4f))
            << "n " << n;
    }
}

TEST(ChainKernel, CompressedChainIsPushedToTheMinimumLength)
{
    const float l = 0.4f;
    TestChain c = StraightChain(8, Vector4::Zero(), Vector4(0.0f, 1.0f, 0.0f, 0.0f), 0.5f * l);
    c.Apply(c.Solve(l, 1.0f));
    for (int j = 0; j < 7; ++j)
        EXPECT_NEAR(c.SegmentLength(j), l, 1e-5f) << "segment " << j;
}

TEST(ChainKernel, SegmentsWithinTheirLimitsAreLeftAlone)
{
    std::mt19937 rng(4);
    // Segments of about 0.5 in a chain allowed [0.3, 0.8]: nothing to do.
    TestChain c = BentChain(rng, 12, 0.5f, 0.5f);
    for (const Vector4& delta : c.Solve(0.3f, 0.8f))
        EXPECT_EQ(delta, Vector4::Zero());
}

TEST(ChainKernel, FixedFirstParticleStaysAndTheRestFollows)
{
    const float u = 1.0f;
    TestChain c =
        StraightChain(20, Vector4(0.0f, 5.0f, 0.0f, 0.0f), Vector4(0.0f, -1.0f, 0.0f, 0.0f), 1.2f * u);
    c.invMasses[0] = 0.0f;
    const AlignedVector<Vector4> deltas = c.Solve(0.0f, u);
    ASSERT_EQ(deltas.size(), 20u);
    EXPECT_EQ(deltas[0], Vector4::Zero());
    c.Apply(deltas);
    for (int j = 0; j < 19; ++j)
        EXPECT_NEAR(c.SegmentLength(j), u, 1e-4f) << "segment " << j;
}

// Two fixed neighbours make the first pivot exactly zero; that segment gets no
// correction (its particles cannot move), nothing becomes NaN, and the free
// part is still restored.
TEST(ChainKernel, ZeroPivotGivesThatSegmentNoCorrection)
{
    TestChain c = StraightChain(6, Vector4::Zero(), Vector4(1.0f, 0.0f, 0.0f, 0.0f), 1.5f);
    c.invMasses[0] = 0.0f;
    c.invMasses[1] = 0.0f;
    const AlignedVector<Vector4> deltas = c.Solve(0.0f, 1.0f);
    EXPECT_EQ(deltas[0], Vector4::Zero());
    EXPECT_EQ(deltas[1], Vector4::Zero());
    for (const Vector4& d : deltas)
        ASSERT_TRUE(d.allFinite());
    c.Apply(deltas);
    EXPECT_NEAR(c.SegmentLength(0), 1.5f, 1e-6f);
    for (int j = 1; j < 5; ++j)
        EXPECT_NEAR(c.SegmentLength(j), 1.0f, 1e-5f) << "segment " << j;

    TestChain fixed = StraightChain(4, Vector4::Zero(), Vector4(1.0f, 0.0f, 0.0f, 0.0f), 2.0f);
    std::fill(fixed.invMasses.begin(), fixed.invMasses.end(), 0.0f);
    for (const Vector4& d : fixed.Solve(0.0f, 1.0f))
        EXPECT_EQ(d, Vector4::Zero());
}

// Independent reference: assemble the Jacobian of the violated segments
// densely, solve (J W J^T) x = C in double precision and take -W J^T x. The
// tridiagonal sweep must agree to float accuracy on bent chains with unequal
// and zero inverse masses.
TEST(ChainKernel, MatchesADenseSolveOfTheLinearisedSystem)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial)
    {
        const int n = 2 + trial % 15;
        const int m = n - 1;
        const float minLength = 0.8f;
        const float maxLength = 1.0f;
        TestChain c = BentChain(rng, n, 1.0f, 0.8f);
        // Segment lengths spread over [0.6, 1.3]: compressed, free and stretched.
        for (int k = 1; k < n; ++k)
        {
            const Vector4 d = c.positions[static_cast<size_t>(k)] - c.positions[static_cast<size_t>(k - 1)];
            c.positions[static_cast<size_t>(k)] =
                c.positions[static_cast<size_t>(k - 1)] + d * (0.6f + 0.7f * u01(rng));
        }
        for (int k = 0; k < n; ++k)
            c.invMasses[static_cast<size_t>(k)] = (k % 4 == 3) ? 0.0f : 0.2f + 2.0f * u01(rng);

        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(m, 3 * n);
        Eigen::VectorXd C = Eigen::VectorXd::Zero(m);
        for (int j = 0; j < m; ++j)
        {
            const Eigen::Vector3d d =
                (c.positions[static_cast<size_t>(j)] - c.positions[static_cast<size_t>(j + 1)])
                    .head<3>()
                    .cast<double>();
            const double length = d.norm();
            C[j] =
                length >= maxLength ? length - maxLength : (length <= minLength ? length - minLength : 0.0);
            J.block<1, 3>(j, 3 * j) = (d / length).transpose();
            J.block<1, 3>(j, 3 * (j + 1)) = -(d / length).transpose();
        }
        Eigen::VectorXd w(3 * n);
        for (int k = 0; k < n; ++k)
            w.segment<3>(3 * k).setConstant(c.invMasses[static_cast<size_t>(k)]);
        const Eigen::MatrixXd A = J * w.asDiagonal() * J.transpose();
        const Eigen::VectorXd x = A.fullPivLu().solve(C);
        const Eigen::VectorXd expected = -(w.asDiagonal() * J.transpose() * x);

        const AlignedVector<Vector4> deltas = c.Solve(minLength, maxLength);
        ASSERT_EQ(static_cast<int>(deltas.size()), n);
        for (int k = 0; k < n; ++k)
        {
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(deltas[static_cast<size_t>(k)][i], expected[3 * k + i], 1e-4)
                    << "trial " << trial << " particle " << k << " component " << i;
            EXPECT_EQ(deltas[static_cast<size_t>(k)].w(), 0.0f);
        }
    }
}

TEST(ChainKernel, SingleParticleChainAccumulatesOneZeroDelta)
{
    TestChain c(1);
    c.positions[0] = Vector4(1.0f, 2.0f, 3.0f, 0.0f);
    const AlignedVector<Vector4> deltas = c.Solve(0.0f, 1.0f);
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0], Vector4::Zero());
}

TEST(ChainKernel, ChainWithoutParticlesCallsNothing)
{
    DistanceKernels::ChainScratch scratch;
    const Vector4 p[2] = {Vector4::Zero(), Vector4::Ones()};
    const float w[2] = {1.0f, 1.0f};
    const int32_t index[2] = {0, 1};
    for (int n : {0, -1, -7})
    {
        int calls = 0;
        DistanceKernels::SolveChain(p, w, index, n, 0.0f, 1.0f, scratch,
                                    [&](int, const Vector4&) { ++calls; });
        EXPECT_EQ(calls, 0) << "numIndices " << n;
    }
}

// Scratch that has held a longer chain must give bit for bit the result of a
// fresh one: nothing left over from an earlier solve may leak into a later one.
TEST(ChainKernel, ReusedScratchGivesTheResultOfFreshScratch)
{
    std::mt19937 rng(8);
    const TestChain longChain = BentChain(rng, 40, 1.2f, 0.6f);
    const TestChain shortChain = BentChain(rng, 6, 1.3f, 0.6f);
    const AlignedVector<Vector4> longFresh = longChain.Solve(0.0f, 1.0f);
    const AlignedVector<Vector4> shortFresh = shortChain.Solve(0.0f, 1.0f);

    DistanceKernels::ChainScratch scratch;
    EXPECT_EQ(longChain.Solve(0.0f, 1.0f, scratch), longFresh);
    EXPECT_EQ(shortChain.Solve(0.0f, 1.0f, scratch), shortFresh);
    const size_t capacity = scratch.solution.capacity();
    EXPECT_EQ(longChain.Solve(0.0f, 1.0f, scratch), longFresh);
    EXPECT_EQ(scratch.solution.capacity(), capacity) << "scratch reallocated for a chain it already fitted";
}

// ---------------------------------------------------------------------------
// The nonlinear finish of solves whose linearised step does not converge.

namespace
{
// The chain solve as it was before steps that do not converge were finished
// nonlinearly: one linearised solve, always. Kept verbatim (own temporaries,
// the same operations in the same order) so that chains that converge can be
// checked to get bit for bit what they got before.
template <typename Accumulate>
void ReferenceLinearisedSolve(const Vector4* positions, const float* invMasses, const int32_t* indices,
                              int numIndices, float minLength, float maxLength, Accumulate&& accumulate)
{
    if (numIndices <= 0)
        return;
    const int m = numIndices - 1;
    const size_t size = static_cast<size_t>(m);
    AlignedVector<Vector4> normals(size);
    std::vector<float> lower(size), diagonal(size), upper(size), values(size), cPrime(size), dPrime(size),
        solution(size);
    Vector4* n = normals.data();
    float* a = lower.data();
    float* b = diagonal.data();
    float* c = upper.data();
    float* C = values.data();
    float* cp = cPrime.data();
    float* dp = dPrime.data();
    float* x = solution.data();

    for (int j = 0; j < m; ++j)
    {
        const Vector4 d = positions[indices[j]] - positions[indices[j + 1]];
        const float length = d.norm();
        if (length >= maxLength)
            C[j] = length - maxLength;
        else if (length <= minLength)
            C[j] = length - minLength;
        else
            C[j] = 0.0f;
        n[j] = d / (length + float_epsilon);
    }
    for (int j = 0; j < m; ++j)
    {
        const float wj = invMasses[indices[j]];
        const float wj1 = invMasses[indices[j + 1]];
        a[j] = j > 0 ? -wj * n[j].dot(n[j - 1]) : 0.0f;
        b[j] = wj + wj1;
        c[j] = j + 1 < m ? -wj1 * n[j].dot(n[j + 1]) : 0.0f;
    }
    float cPrevious = 0.0f;
    float dPrevious = 0.0f;
    for (int j = 0; j < m; ++j)
    {
        const float den = b[j] - cPrevious * a[j];
        if (den == 0.0f)
        {
            cp[j] = 0.0f;
            dp[j] = 0.0f;
        }
        else
        {
            cp[j] = c[j] / den;
            dp[j] = (C[j] - dPrevious * a[j]) / den;
        }
        cPrevious = cp[j];
        dPrevious = dp[j];
    }
    float xNext = 0.0f;
    for (int j = m - 1; j >= 0; --j)
    {
        x[j] = dp[j] - cp[j] * xNext;
        xNext = x[j];
    }
    for (int k = 0; k < numIndices; ++k)
    {
        Vector4 sum = Vector4::Zero();
        if (k > 0)
            sum += x[k - 1] * n[k - 1];
        if (k < m)
            sum -= x[k] * n[k];
        accumulate(k, Vector4(invMasses[indices[k]] * sum));
    }
}

// Largest |L_j - limit| / limit over the segments of a chain held to [minLength, maxLength].
float LargestRelativeViolation(const AlignedVector<Vector4>& p, float minLength, float maxLength)
{
    float largest = 0.0f;
    for (size_t j = 0; j + 1 < p.size(); ++j)
    {
        const float length = (p[j] - p[j + 1]).norm();
        if (length > maxLength)
            largest = std::max(largest, (length - maxLength) / maxLength);
        else if (length < minLength)
            largest = std::max(largest, (minLength - length) / minLength);
    }
    return largest;
}

// A chain of `segments` segments of length u hanging from a fixed first
// particle, released at rest along +x, stepped the way the solver steps it
// (velocity, then position, then `iterations` chain solves each applied in
// full, then the velocity from the displacement), with `solve` as the chain
// solve. `observe(step, positions)` sees the positions after every step.
template <typename Solve, typename Observe>
void SwingChain(int segments, float u, int steps, float dt, int iterations, Solve&& solve, Observe&& observe)
{
    const int n = segments + 1;
    AlignedVector<Vector4> p(static_cast<size_t>(n)), v(static_cast<size_t>(n), Vector4::Zero()),
        previous(static_cast<size_t>(n)), deltas(static_cast<size_t>(n));
    std::vector<float> w(static_cast<size_t>(n), 1.0f);
    w[0] = 0.0f;
    std::vector<int32_t> indices(static_cast<size_t>(n));
    std::iota(indices.begin(), indices.end(), 0);
    for (int k = 0; k < n; ++k)
        p[static_cast<size_t>(k)] = Vector4(u * static_cast<float>(k), 0.0f, 0.0f, 0.0f);
    const Vector4 gravity(0.0f, -9.81f, 0.0f, 0.0f);
    for (int step = 0; step < steps; ++step)
    {
        previous = p;
        for (size_t k = 0; k < p.size(); ++k)
        {
            if (w[k] > 0.0f)
                v[k] += gravity * dt;
            p[k] += v[k] * dt;
        }
        for (int i = 0; i < iterations; ++i)
        {
            solve(p.data(), w.data(), indices.data(), n, u, u,
                  [&](int k, const Vector4& delta) { deltas[static_cast<size_t>(k)] = delta; });
            for (size_t k = 0; k < p.size(); ++k)
                p[k] += deltas[k];
        }
        for (size_t k = 0; k < p.size(); ++k)
            v[k] = (p[k] - previous[k]) / dt;
        observe(step, p);
    }
}
} // namespace

// A 50-segment chain swinging down from the horizontal for 10 000 steps at
// 240 Hz with three solves per step, and a 200-segment one for 2 000: their
// steps always converge, so every solve must be the one linearised solve, bit
// for bit, and the trajectories identical to the reference's at every step.
TEST(ChainKernel, ChainsWhoseStepsConvergeGetExactlyTheLinearisedSolve)
{
    struct Case
    {
        int segments;
        int steps;
    };
    for (const Case& c : {Case{50, 10000}, Case{200, 2000}})
    {
        const float u = 10.0f / static_cast<float>(c.segments);
        DistanceKernels::ChainScratch scratch;
        std::vector<AlignedVector<Vector4>> expected;
        expected.reserve(static_cast<size_t>(c.steps));
        SwingChain(
            c.segments, u, c.steps, 1.0f / 240.0f, 3,
            [](const Vector4* p, const float* w, const int32_t* i, int n, float lo, float hi, auto&& out)
            { ReferenceLinearisedSolve(p, w, i, n, lo, hi, out); },
            [&](int, const AlignedVector<Vector4>& p) { expected.push_back(p); });
        float lowestTip = 0.0f;
        int firstDifference = -1;
        SwingChain(
            c.segments, u, c.steps, 1.0f / 240.0f, 3,
            [&](const Vector4* p, const float* w, const int32_t* i, int n, float lo, float hi, auto&& out)
            { DistanceKernels::SolveChain(p, w, i, n, lo, hi, scratch, out); },
            [&](int step, const AlignedVector<Vector4>& p)
            {
                if (firstDifference < 0 && p != expected[static_cast<size_t>(step)])
                    firstDifference = step;
                lowestTip = std::min(lowestTip, p.back().y());
            });
        EXPECT_EQ(firstDifference, -1) << c.segments << " segments";
        // The fixture does what it claims: the chain swings through the vertical.
        EXPECT_LT(lowestTip, -9.0f) << c.segments << " segments";
    }
}

namespace
{
struct FinishCase
{
    const char* name;
    int n;
    float spacing;
    float bend;
    float minLength;
    float maxLength;
    bool fixedEnds;
};
} // namespace

// Chains well off their lengths, bent at random, on which the linearised step
// leaves the chain farther off than it found it (checked against the
// reference): the solve finishes them nonlinearly. Whatever it does, fixed
// particles get exactly zero, the limits are met to kChainSettledViolation,
// and internal corrections of a chain without fixed particles keep its centre
// of mass.
TEST(ChainKernel, StepThatMakesTheChainWorseIsFinishedNonlinearly)
{
    const FinishCase cases[] = {
        {"stretched", 40, 1.2f, 0.6f, 0.0f, 1.0f, false},
        {"stretched, both ends fixed", 40, 1.2f, 0.6f, 0.0f, 1.0f, true},
        {"within [0.5, 1] and beyond it", 30, 1.25f, 0.7f, 0.5f, 1.0f, false},
        {"compressed", 60, 0.6f, 0.3f, 0.9f, 1.0f, false},
    };
    for (const FinishCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(8);
        TestChain chain = BentChain(rng, c.n, c.spacing, c.bend);
        if (c.fixedEnds)
        {
            chain.invMasses.front() = 0.0f;
            chain.invMasses.back() = 0.0f;
        }
        const float before = LargestRelativeViolation(chain.positions, c.minLength, c.maxLength);

        TestChain linearised = chain;
        AlignedVector<Vector4> referenceDeltas;
        ReferenceLinearisedSolve(linearised.positions.data(), linearised.invMasses.data(),
                                 linearised.indices.data(), linearised.Size(), c.minLength, c.maxLength,
                                 [&](int, const Vector4& d) { referenceDeltas.push_back(d); });
        linearised.Apply(referenceDeltas);
        ASSERT_GT(LargestRelativeViolation(linearised.positions, c.minLength, c.maxLength), before)
            << "the fixture must be one the linearised step makes worse";

        const AlignedVector<Vector4> deltas = chain.Solve(c.minLength, c.maxLength);
        TestChain solved = chain;
        solved.Apply(deltas);
        EXPECT_LE(LargestRelativeViolation(solved.positions, c.minLength, c.maxLength),
                  DistanceKernels::kChainSettledViolation);
        for (size_t k = 0; k < deltas.size(); ++k)
        {
            ASSERT_TRUE(deltas[k].allFinite()) << "particle " << k;
            EXPECT_EQ(deltas[k].w(), 0.0f);
            if (chain.invMasses[k] == 0.0f)
            {
                EXPECT_EQ(deltas[k], Vector4::Zero()) << "fixed particle " << k;
            }
        }
        if (!c.fixedEnds)
        {
            Vector4 shift = Vector4::Zero();
            for (const Vector4& d : deltas)
                shift += d;
            EXPECT_LT(shift.norm() / static_cast<float>(c.n), 1e-4f * c.spacing)
                << "the corrections moved the centre of mass";
        }
    }
}

namespace
{
// Steps of the swinging thousand-segment chain below: the full 10 000 in
// plain builds; sanitized builds, many times slower, swing it through the
// first stretch in which the linearised step used to run away (it stretched
// the chain past 1 % within 100 steps) and somewhat beyond.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLongChainSteps = 1000;
#else
constexpr int kLongChainSteps = 10000;
#endif
} // namespace

// A 10 m chain of 1000 segments of 1 cm, fixed at one end and released along
// the horizontal, swings under gravity for kLongChainSteps steps at 240 Hz
// with three chain iterations, driven through the exported functions. Its
// kinks cross several segments per step, where the linearised step alone
// stretched it to seven times its length within a few hundred steps. It has to
// stay within 1 % of its length at every step, and, since projection can only
// take energy out, never gain mechanical energy (beyond a sliver of its
// potential-energy scale).
TEST(ChainRope, ThousandSegmentChainSwingsWithoutStretching)
{
    const int segments = 1000;
    const int n = segments + 1;
    const float u = 0.01f;
    const float restLength = u * static_cast<float>(segments);
    const float dt = 1.0f / 240.0f;
    const float g = 9.81f;

    // One chain is one packet: a single worker does all the work, and idle ones
    // would only spin. The result does not depend on the worker count.
    QuorCoreTest::ScopedWorkerCount workers(1);
    HostSolver h(n, ParticleSetup::Rope());
    for (int k = 0; k < n; ++k)
        h.positions[static_cast<size_t>(k)] = Vector4(u * static_cast<float>(k), 0.0f, 0.0f, 0.0f);
    h.invMasses[0] = 0.0f;
    h.SetGravity(-g);
    h.SetDamping(0.0f);
    h.SetGroup(QuorConstraintChain, 0, 3);
    std::vector<int32_t> indices(static_cast<size_t>(n));
    std::iota(indices.begin(), indices.end(), 0);
    const float lengths[2] = {u, u};
    const int32_t first = 0;
    const int32_t count = n;
    QuorHandle* chain = CreateBatch(QuorConstraintChain);
    SetChainConstraints(chain, indices.data(), lengths, &first, &count, 1);
    SetActiveConstraints(chain, 1);
    AddBatch(h.solver, chain);

    // Unit masses: kinetic plus potential energy, 0 at release.
    auto energy = [&]
    {
        double e = 0.0;
        for (int k = 1; k < n; ++k)
            e += 0.5 * h.velocities[static_cast<size_t>(k)].squaredNorm() +
                 g * h.positions[static_cast<size_t>(k)].y();
        return e;
    };
    const double energyScale = static_cast<double>(segments) * g * restLength;
    float worstStretch = 0.0f;
    int worstStep = -1;
    double mostEnergy = -1e30;
    float lowestTip = 0.0f;
    for (int step = 0; step < kLongChainSteps; ++step)
    {
        h.Step(dt);
        float total = 0.0f;
        for (int j = 0; j < segments; ++j)
            total += (h.positions[static_cast<size_t>(j)] - h.positions[static_cast<size_t>(j + 1)]).norm();
        const float stretch = std::fabs(total - restLength) / restLength;
        if (!(stretch <= worstStretch))
        {
            worstStretch = stretch;
            worstStep = step;
        }
        mostEnergy = std::max(mostEnergy, energy());
        lowestTip = std::min(lowestTip, h.positions.back().y());
    }
    EXPECT_LT(worstStretch, 0.01f) << "at step " << worstStep;
    EXPECT_LT(mostEnergy, 0.01 * energyScale);
    EXPECT_TRUE(h.AllFinite());
    EXPECT_EQ(h.positions[0], Vector4(0.0f, 0.0f, 0.0f, 0.0f));
    // The chain did swing down rather than being held up.
    EXPECT_LT(lowestTip, -0.5f * restLength);
    DestroyBatch(chain);
}

// ---------------------------------------------------------------------------
// The batch: each constraint is a whole chain.

namespace
{
struct ChainArrays
{
    std::vector<int32_t> indices;
    std::vector<float> lengths;
    std::vector<int32_t> firstIndex;
    std::vector<int32_t> numIndices;

    // A chain of the particles first .. first + n - 1 (n may be 0 or negative).
    void Add(int first, int n, float minLength, float maxLength)
    {
        firstIndex.push_back(static_cast<int32_t>(indices.size()));
        numIndices.push_back(n);
        lengths.push_back(minLength);
        lengths.push_back(maxLength);
        for (int k = 0; k < n; ++k)
            indices.push_back(first + k);
    }

    void Fill(RawChainConstraintBatch& batch) const
    {
        const int n = static_cast<int>(numIndices.size());
        batch.data->particleIndices = indices.data();
        batch.data->lengths = lengths.data();
        batch.data->firstIndex = firstIndex.data();
        batch.data->numIndices = numIndices.data();
        batch.data->count = n;
        batch.data->ResizeLambdas(n);
        batch.activeCount = n;
    }
};
} // namespace

TEST(ChainBatch, SingleParticleChainAccumulatesOneZeroDeltaAndChangesNothing)
{
    DirectHost state(1);
    state.positions[0] = Vector4(1.0f, 2.0f, 3.0f, 0.0f);
    auto& group = state.Group<ChainConstraintData>(Chain);
    ChainArrays arrays;
    arrays.Add(0, 1, 0.0f, 1.0f);
    RawChainConstraintBatch batch;
    arrays.Fill(batch);
    batch.EvaluateConstraint(group, 0, 1, 1.0f / 60.0f);
    EXPECT_EQ(state.positionCounts[0], 1);
    EXPECT_EQ(state.positionDeltas[0], Vector4::Zero());
    batch.ApplyConstraint(group, 0, 1, 1.0f / 60.0f);
    EXPECT_EQ(state.positions[0], Vector4(1.0f, 2.0f, 3.0f, 0.0f));
    EXPECT_EQ(state.positionCounts[0], 0);
}

// Chains of 0 or fewer particles are host errors and skipped; the chains
// around them in the same packet are still solved and applied.
TEST(ChainBatch, ChainsWithoutParticlesAreSkipped)
{
    DirectHost state(6);
    for (int k = 0; k < 6; ++k)
        state.positions[static_cast<size_t>(k)] = Vector4(1.5f * static_cast<float>(k), 0.0f, 0.0f, 0.0f);
    auto& group = state.Group<ChainConstraintData>(Chain);
    ChainArrays arrays;
    arrays.Add(0, 3, 0.0f, 1.0f);
    arrays.Add(0, 0, 0.0f, 1.0f);
    arrays.Add(0, -2, 0.0f, 1.0f);
    arrays.Add(3, 3, 0.0f, 1.0f);
    RawChainConstraintBatch batch;
    arrays.Fill(batch);
    batch.EvaluateConstraint(group, 0, 4, 1.0f / 60.0f);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(state.positionCounts[static_cast<size_t>(k)], 1) << "particle " << k;
    batch.ApplyConstraint(group, 0, 4, 1.0f / 60.0f);
    for (int k : {0, 1, 3, 4})
        EXPECT_NEAR(
            (state.positions[static_cast<size_t>(k + 1)] - state.positions[static_cast<size_t>(k)]).norm(),
            1.0f, 1e-5f);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(state.positionCounts[static_cast<size_t>(k)], 0) << "particle " << k;
}

// A packet of four chains of different lengths gives exactly what the chains
// give one at a time: the per-thread scratch carries nothing from one chain
// to the next.
TEST(ChainBatch, PacketOfChainsMatchesTheChainsOneByOne)
{
    std::mt19937 rng(12);
    const int sizes[4] = {30, 2, 11, 5};
    ChainArrays arrays;
    AlignedVector<Vector4> start;
    int first = 0;
    for (int n : sizes)
    {
        const TestChain c = BentChain(rng, n, 1.25f, 0.7f);
        start.insert(start.end(), c.positions.begin(), c.positions.end());
        arrays.Add(first, n, 0.5f, 1.0f);
        first += n;
    }
    auto run = [&](bool together)
    {
        DirectHost state(first);
        std::copy(start.begin(), start.end(), state.positions.begin());
        auto& group = state.Group<ChainConstraintData>(Chain);
        RawChainConstraintBatch batch;
        arrays.Fill(batch);
        if (together)
            batch.EvaluateConstraint(group, 0, 4, 1.0f / 60.0f);
        else
            for (int i : {3, 1, 0, 2})
                batch.EvaluateConstraint(group, i, 1, 1.0f / 60.0f);
        return state.positionDeltas;
    };
    EXPECT_EQ(run(true), run(false));
}
