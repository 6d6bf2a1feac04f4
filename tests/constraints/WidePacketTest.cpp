// The eight-wide AVX2 kernels (two packets of four at a time) against the
// four-wide ones they must reproduce bit for bit: the kernels alone on random
// pairs of packets, the passes of each kind with the eight-wide path on and
// off, and whole cloth steps. Skipped where the processor has no AVX2.
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/Corrections.h"
#include "constraints/DistanceKernels.h"
#include "constraints/PacketKernelsAvx2.h"
#include "constraints/RawBendConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "core/CpuFeatures.h"
#include "support/ClothScene.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace Quor;
using QuorCoreTest::DirectHost;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
constexpr float kDtSquared = kDt * kDt;

bool Avx2Here()
{
    return QUOR_HAS_AVX2_KERNELS && CpuSupportsAvx2();
}

#define QUOR_SKIP_WITHOUT_AVX2()                                                                             \
    do                                                                                                       \
    {                                                                                                        \
        if (!Avx2Here())                                                                                     \
            GTEST_SKIP() << "no AVX2 on this processor or in this build";                                    \
    } while (0)

// Restores the eight-wide path when it goes out of scope.
struct Avx2Scope
{
    explicit Avx2Scope(bool enabled) { Avx2Switch::SetEnabled(enabled); }
    ~Avx2Scope() { Avx2Switch::SetEnabled(true); }
};

template <typename T> bool SameBits(const T* a, const T* b, size_t n)
{
    return std::memcmp(a, b, n * sizeof(T)) == 0;
}

template <typename V> bool SameBits(const V& a, const V& b)
{
    return a.size() == b.size() && SameBits(a.data(), b.data(), a.size());
}

// The same bits, except that any NaN matches any NaN. Where both operands of
// a product or sum are NaN, the hardware returns one of them, and which one
// depends on the order the compiler gives the operands of that commutative
// instruction: neither path promises the sign or payload of a NaN, only that
// it is one. Everything else, signed zeros included, must match.
bool SameBitsOrBothNaN(const float* a, const float* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(a + i, b + i, sizeof(float)) != 0)
            return false;
    return true;
}

bool SameBitsOrBothNaN(const Vector4* a, const Vector4* b, size_t n)
{
    return SameBitsOrBothNaN(a[0].data(), b[0].data(), 4 * n);
}

// Particles for random packets: few of them, so that the constraints of a
// packet often share particles; some fixed; now and then two at the same
// place (zero length), a signed zero, or a non-finite coordinate.
struct RandomParticles
{
    RandomParticles(std::mt19937& rng, int n, bool nonFinite)
        : positions(static_cast<size_t>(n)), invMasses(n)
    {
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), u01(0.0f, 1.0f);
        for (int i = 0; i < n; ++i)
        {
            positions[static_cast<size_t>(i)] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            invMasses[static_cast<size_t>(i)] = u01(rng) < 0.2f ? 0.0f : 0.1f + 2.0f * u01(rng);
        }
        if (n > 1 && u01(rng) < 0.3f)
            positions[1] = positions[0];
        if (u01(rng) < 0.3f)
            positions[static_cast<size_t>(n - 1)].y() = -0.0f;
        if (nonFinite && u01(rng) < 0.3f)
        {
            const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()};
            positions[static_cast<size_t>(n / 2)].x() = bad[static_cast<size_t>(u01(rng) * 2.99f)];
        }
    }

    AlignedVector<Vector4> positions;
    std::vector<float> invMasses;
};

// Per-constraint values of 8 constraints: first values (rest lengths, tether
// lengths or rest bends) near `scale`, (a, b) pairs of stiffness-like values,
// multipliers from earlier iterations.
struct RandomValues
{
    RandomValues(std::mt19937& rng, float scale)
    {
        std::uniform_real_distribution<float> u01(0.0f, 1.0f);
        for (int k = 0; k < 8; ++k)
        {
            first[k] = scale * (0.3f + u01(rng));
            pairs[2 * k] = u01(rng) < 0.4f ? 0.0f : 1e-4f * u01(rng);
            pairs[2 * k + 1] = u01(rng) < 0.3f ? 0.0f : 0.5f * u01(rng);
            lambdas[k] = u01(rng) < 0.5f ? 0.0f : 0.02f * (u01(rng) - 0.5f);
        }
    }

    float first[8];
    float pairs[16];
    alignas(16) float lambdas[8];
};

std::vector<int32_t> RandomIndices(std::mt19937& rng, int count, int particles, int perConstraint)
{
    std::uniform_int_distribution<int> pick(0, particles - 1);
    std::vector<int32_t> indices(static_cast<size_t>(count * perConstraint));
    for (int c = 0; c < count; ++c)
        for (int k = 0; k < perConstraint; ++k)
        {
            int p = pick(rng);
            // The particles of one constraint differ, as a host's do.
            for (int again = 0; again < 100 && k > 0 && p == indices[static_cast<size_t>(c * perConstraint)];
                 ++again)
                p = pick(rng);
            indices[static_cast<size_t>(c * perConstraint + k)] = p;
        }
    return indices;
}

// Which corrections a pass counts (ExceedsEpsilon), from the points of a
// four-wide kernel.
uint32_t CountedOf(const Vector4* deltas, int n)
{
    uint32_t bits = 0;
    for (int j = 0; j < n; ++j)
        bits |= ExceedsEpsilon(deltas[j]) ? 1u << j : 0u;
    return bits;
}

// Kernel cases: particle counts from sharing everywhere to nearly none.
constexpr int kParticleCounts[] = {3, 5, 9, 40};
constexpr int kTrials = 1500;
} // namespace

// ---------------------------------------------------------------------------
// The kernels alone: multipliers, corrections and which corrections count, to
// the bit, on pairs of packets that share particles, hold fixed ones, zero
// lengths and non-finite coordinates.

TEST(WidePacketKernel, DistancePairGivesTheBitsOfTwoFourWidePackets)
{
    QUOR_SKIP_WITHOUT_AVX2();
    std::mt19937 rng(11);
    int counted = 0, uncounted = 0;
    for (int trial = 0; trial < kTrials; ++trial)
    {
        const int n = kParticleCounts[trial % 4];
        RandomParticles particles(rng, n, trial % 3 == 0);
        const std::vector<int32_t> indices = RandomIndices(rng, 8, n, 2);
        RandomValues values(rng, 0.8f);

        alignas(16) float fourLambdas[8];
        std::memcpy(fourLambdas, values.lambdas, sizeof(fourLambdas));
        Vector4 four[16];
        Vector4(&first)[8] = *reinterpret_cast<Vector4(*)[8]>(four);
        Vector4(&second)[8] = *reinterpret_cast<Vector4(*)[8]>(four + 8);
        DistanceKernels::EvaluateDistancePacket(particles.positions.data(), particles.invMasses.data(),
                                                indices.data(), values.first, values.pairs, kDtSquared,
                                                fourLambdas, first);
        DistanceKernels::EvaluateDistancePacket(particles.positions.data(), particles.invMasses.data(),
                                                indices.data() + 8, values.first + 4, values.pairs + 8,
                                                kDtSquared, fourLambdas + 4, second);
        const uint32_t fourCounted = CountedOf(four, 16);

        Vector4 wide[16];
        const uint32_t wideCounted = Avx2Kernels::EvaluateDistancePair(
            particles.positions.data()->data(), particles.invMasses.data(), indices.data(), values.first,
            values.pairs, kDtSquared, values.lambdas, wide[0].data());
        ASSERT_TRUE(SameBitsOrBothNaN(values.lambdas, fourLambdas, 8)) << "trial " << trial;
        ASSERT_TRUE(SameBitsOrBothNaN(wide, four, 16)) << "trial " << trial;
        ASSERT_EQ(wideCounted, fourCounted) << "trial " << trial;
        for (int j = 0; j < 16; ++j)
            (fourCounted >> j & 1 ? counted : uncounted) += 1;
    }
    // Both kinds of correction were compared.
    EXPECT_GT(counted, 5000);
    EXPECT_GT(uncounted, 3000);
}

TEST(WidePacketKernel, TetherPairGivesTheBitsOfTwoFourWidePackets)
{
    QUOR_SKIP_WITHOUT_AVX2();
    std::mt19937 rng(12);
    int slack = 0, taut = 0;
    for (int trial = 0; trial < kTrials; ++trial)
    {
        const int n = kParticleCounts[trial % 4];
        RandomParticles particles(rng, n, trial % 3 == 0);
        const std::vector<int32_t> indices = RandomIndices(rng, 8, n, 2);
        RandomValues values(rng, 0.8f);

        alignas(16) float fourLambdas[8];
        std::memcpy(fourLambdas, values.lambdas, sizeof(fourLambdas));
        Vector4 four[8];
        Vector4(&first)[4] = *reinterpret_cast<Vector4(*)[4]>(four);
        Vector4(&second)[4] = *reinterpret_cast<Vector4(*)[4]>(four + 4);
        // (length, scale) pairs and one compliance per tether.
        float lengthScales[16];
        for (int k = 0; k < 8; ++k)
        {
            lengthScales[2 * k] = values.first[k];
            lengthScales[2 * k + 1] = 0.5f + values.pairs[2 * k + 1];
        }
        const float* compliances = values.pairs; // any eight small values
        DistanceKernels::EvaluateTetherPacket(particles.positions.data(), indices.data(), lengthScales,
                                              compliances, kDtSquared, fourLambdas, first);
        DistanceKernels::EvaluateTetherPacket(particles.positions.data(), indices.data() + 8,
                                              lengthScales + 8, compliances + 4, kDtSquared, fourLambdas + 4,
                                              second);
        const uint32_t fourCounted = CountedOf(four, 8);

        Vector4 wide[8];
        const uint32_t wideCounted =
            Avx2Kernels::EvaluateTetherPair(particles.positions.data()->data(), indices.data(), lengthScales,
                                            compliances, kDtSquared, values.lambdas, wide[0].data());
        ASSERT_TRUE(SameBitsOrBothNaN(values.lambdas, fourLambdas, 8)) << "trial " << trial;
        ASSERT_TRUE(SameBitsOrBothNaN(wide, four, 8)) << "trial " << trial;
        ASSERT_EQ(wideCounted, fourCounted) << "trial " << trial;
        for (int j = 0; j < 8; ++j)
            (fourCounted >> j & 1 ? taut : slack) += 1;
    }
    EXPECT_GT(taut, 2000);
    EXPECT_GT(slack, 1000);
}

TEST(WidePacketKernel, BendPairGivesTheBitsOfTwoFourWidePackets)
{
    QUOR_SKIP_WITHOUT_AVX2();
    std::mt19937 rng(13);
    int counted = 0, uncounted = 0;
    for (int trial = 0; trial < kTrials; ++trial)
    {
        const int n = kParticleCounts[trial % 4];
        RandomParticles particles(rng, n, trial % 3 == 0);
        const std::vector<int32_t> indices = RandomIndices(rng, 8, n, 3);
        // Rest bends small enough that many triples bend beyond them.
        RandomValues values(rng, 0.2f);
        // Now and then a middle particle on its triple's centroid.
        if (trial % 7 == 0)
        {
            const int32_t* t = indices.data() + 3 * (trial % 8);
            particles.positions[static_cast<size_t>(t[2])] =
                (particles.positions[static_cast<size_t>(t[0])] +
                 particles.positions[static_cast<size_t>(t[1])]) /
                2.0f;
        }

        alignas(16) float fourLambdas[8];
        std::memcpy(fourLambdas, values.lambdas, sizeof(fourLambdas));
        Vector4 four[24];
        Vector4(&first)[12] = *reinterpret_cast<Vector4(*)[12]>(four);
        Vector4(&second)[12] = *reinterpret_cast<Vector4(*)[12]>(four + 12);
        SolveBendPacket(particles.positions.data(), particles.invMasses.data(), indices.data(), values.first,
                        values.pairs, kDtSquared, fourLambdas, first);
        SolveBendPacket(particles.positions.data(), particles.invMasses.data(), indices.data() + 12,
                        values.first + 4, values.pairs + 8, kDtSquared, fourLambdas + 4, second);
        const uint32_t fourCounted = CountedOf(four, 24);

        Vector4 wide[24];
        const uint32_t wideCounted = Avx2Kernels::SolveBendPair(
            particles.positions.data()->data(), particles.invMasses.data(), indices.data(), values.first,
            values.pairs, kDtSquared, values.lambdas, wide[0].data());
        ASSERT_TRUE(SameBitsOrBothNaN(values.lambdas, fourLambdas, 8)) << "trial " << trial;
        ASSERT_TRUE(SameBitsOrBothNaN(wide, four, 24)) << "trial " << trial;
        ASSERT_EQ(wideCounted, fourCounted) << "trial " << trial;
        for (int j = 0; j < 24; ++j)
            (fourCounted >> j & 1 ? counted : uncounted) += 1;
    }
    EXPECT_GT(counted, 5000);
    EXPECT_GT(uncounted, 5000);
}

// ---------------------------------------------------------------------------
// Passes: every kind's sequential and parallel passes over a batch, with the
// eight-wide path on and off, must leave the same bits in positions,
// accumulators and multipliers. The batches are built to reach each way a
// pair can go: in place, back to the four-wide path because particles repeat
// (within a packet, across the two, or only in the low 16 bits of their
// indices), because something is pending, and the commits with uncounted
// corrections and a relaxation factor other than 1.

namespace
{
enum class Kind
{
    Distance,
    Tether,
    Bend
};

struct PassCase
{
    const char* name;
    Kind kind;
    int constraints;
    // Disjoint particles in every packet pair unless one of these is set.
    bool shareWithinPackets;
    bool shareAcrossPackets;
    bool sameLowHalves;
    bool pending;
    bool fixed;
    float sorFactor;
    bool parallel;
    int firstPacket;
    // The first pass sees every packet pair disjoint; the sharing above is
    // edited into the host's indices before the next step's pass.
    bool sharedFromTheNextStep = false;
    // Inverse masses by pair of packets whose sums are powers of two (1 + 1,
    // 1 + 2, 0 + 0, 2^119 + 2^119, and 2^126 + 2^126, whose reciprocal would
    // not be normal), so that distance pairs divide by powers of two.
    bool powerOfTwoMasses = false;
    // Compliances the same over runs of pairs, changing between them (+0,
    // -0 and a positive one), as the eight-wide runs see them.
    bool complianceRuns = false;
};

void PrintTo(const PassCase& c, std::ostream* os)
{
    *os << c.name;
}

int PerConstraint(Kind kind)
{
    return kind == Kind::Bend ? 3 : 2;
}

// The state a pass leaves, for comparing two passes.
struct PassOutcome
{
    AlignedVector<Vector4> positions, deltas;
    std::vector<int32_t> counts;
    std::vector<float> lambdas;
};

class WidePacketPass : public ::testing::TestWithParam<PassCase>
{
protected:
    // Particles far enough apart that the low-halves case can place two at
    // indices 65536 apart.
    static constexpr int kParticles = 65536 + 512;

    void SetUp() override
    {
        QUOR_SKIP_WITHOUT_AVX2();
        const PassCase& c = GetParam();
        std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(c.name)));
        const int per = PerConstraint(c.kind);
        // Particle slots 0, 1, 2, ... in order: every constraint and packet
        // disjoint from every other.
        indices.resize(static_cast<size_t>(c.constraints * per));
        for (size_t s = 0; s < indices.size(); ++s)
            indices[s] = static_cast<int32_t>(s);
        const int packetSlots = 4 * per;
        disjoint = indices;
        // Pairs of full packets only.
        for (int p = 0; p + 1 < c.constraints / 4; p += 2)
        {
            int32_t* first = indices.data() + p * packetSlots;
            int32_t* second = first + packetSlots;
            if (c.shareWithinPackets && p % 4 == 0)
                first[per] = first[0];
            // Tethers may share anchors, across packets too; what they may
            // not is move a particle the other packet reads.
            if (c.kind == Kind::Tether && p % 4 == 2)
                for (int k = 0; k < 8; ++k)
                    first[2 * k + 1] = first[1];
            if (c.shareAcrossPackets && p % 4 == 0)
            {
                if (c.kind == Kind::Tether)
                    second[1] = first[0];
                else
                    second[per + 1] = first[1];
            }
            if (c.sameLowHalves && p % 4 == 0)
                second[0] = first[0] + 65536;
        }

        std::uniform_real_distribution<float> u(-1.0f, 1.0f), u01(0.0f, 1.0f);
        start.resize(kParticles);
        masses.resize(kParticles);
        for (int i = 0; i < kParticles; ++i)
        {
            // Some fourth lanes negative zero: a commit must add 0 + delta
            // as the accumulators do, which turns -0 + -0 into +0.
            start[static_cast<size_t>(i)] = Vector4(u(rng), u(rng), u(rng), i % 3 == 0 ? -0.0f : 0.0f);
            masses[static_cast<size_t>(i)] = c.fixed && u01(rng) < 0.25f ? 0.0f : 0.5f + u01(rng);
        }
        for (int k = 0; k < c.constraints; ++k)
        {
            first.push_back(c.kind == Kind::Bend ? 0.05f * u01(rng) : 0.5f * (0.5f + u01(rng)));
            pairs.push_back(c.kind == Kind::Bend ? 0.02f * u01(rng) : (u01(rng) < 0.5f ? 0.0f : 1e-5f));
            pairs.push_back(c.kind == Kind::Bend ? (u01(rng) < 0.5f ? 0.0f : 1e-5f) : 0.2f * u01(rng));
            tetherScales.push_back(c.kind == Kind::Tether ? 0.5f + u01(rng) : 1.0f);
            compliances.push_back(u01(rng) < 0.5f ? 0.0f : 1e-5f);
        }
        if (c.powerOfTwoMasses)
            for (int k = 0; k < c.constraints; ++k)
            {
                const int q = k / 8;
                float a = 1.0f, b = 1.0f;
                switch (q % 5)
                {
                case 1:
                    a = k % 2 ? 1.0f : 2.0f;
                    b = a;
                    if (k % 3 == 0)
                        a = b = 0.0f;
                    break;
                case 2:
                    a = b = 0x1p119f;
                    break;
                case 3:
                    a = b = 0x1p126f;
                    break;
                case 4:
                    // 0.5 + 0.5 + epsilon is no power of two: the pair divides.
                    a = b = k % 8 == 5 ? 0.5f : 1.0f;
                    break;
                default:
                    break;
                }
                masses[static_cast<size_t>(indices[static_cast<size_t>(k * per)])] = a;
                masses[static_cast<size_t>(indices[static_cast<size_t>(k * per + 1)])] = b;
            }
        if (c.complianceRuns)
        {
            const float runs[] = {0.0f, 0.0f, -0.0f, -0.0f, 1e-5f, 1e-5f, 0.0f, 2e-6f};
            for (int k = 0; k < c.constraints; ++k)
            {
                const float compliance = runs[(k / 8) % 8];
                pairs[static_cast<size_t>(2 * k + (c.kind == Kind::Bend ? 1 : 0))] = compliance;
                compliances[static_cast<size_t>(k)] = compliance;
            }
        }
        if (c.kind == Kind::Tether)
            for (int k = 0; k < c.constraints; ++k)
            {
                lengthScales.push_back(first[static_cast<size_t>(k)]);
                lengthScales.push_back(tetherScales[static_cast<size_t>(k)]);
            }
    }

    PassOutcome Run(bool avx2)
    {
        const PassCase& c = GetParam();
        Avx2Scope scope(avx2);
        DirectHost host(kParticles);
        std::copy(start.begin(), start.end(), host.positions.begin());
        std::copy(masses.begin(), masses.end(), host.invMasses.begin());
        if (c.pending)
        {
            // Something accumulated (and not yet applied) on a particle of
            // every fourth packet pair.
            const int per = PerConstraint(c.kind);
            for (size_t s = 0; s < indices.size(); s += static_cast<size_t>(16 * per))
            {
                host.positionDeltas[static_cast<size_t>(indices[s])] = Vector4(0.01f, -0.02f, 0.03f, 0.0f);
                host.positionCounts[static_cast<size_t>(indices[s])] = 2;
            }
        }
        StepContext context;
        context.particles = &host.solver;
        context.dt = kDt;
        context.dtSquared = kDtSquared;
        context.sorFactor = c.sorFactor;
        const BatchPass pass = c.parallel ? BatchPass::JacobiEvaluate : BatchPass::GaussSeidel;
        const int packets = c.constraints / 4 + 1;
        PassOutcome out;
        // The host's index array as the passes read it.
        std::vector<int32_t> hostIndices = c.sharedFromTheNextStep ? disjoint : indices;
        auto twoPasses = [&](auto& batch, auto& group)
        {
            batch.data->particleIndices = hostIndices.data();
            // Two passes: the second starts from multipliers of the first.
            for (int i = 0; i < 2; ++i)
            {
                if (i == 1 && c.sharedFromTheNextStep)
                {
                    std::copy(indices.begin(), indices.end(), hostIndices.begin());
                    ++context.serial;
                }
                batch.RunPass(pass, group, context, c.firstPacket, packets);
            }
            out.lambdas.assign(batch.data->lambdas.begin(), batch.data->lambdas.end());
        };
        if (c.kind == Kind::Distance)
        {
            RawDistanceConstraintBatch batch;
            batch.data->restLengths = first.data();
            batch.data->stiffnesses = pairs.data();
            Size(batch, c.constraints);
            twoPasses(batch, host.Group<DistanceConstraintData>(Distance));
        }
        else if (c.kind == Kind::Tether)
        {
            CookedTetherConstraintBatch batch;
            batch.data->maxLengthScales = lengthScales.data();
            batch.data->stiffnesses = compliances.data();
            Size(batch, c.constraints);
            twoPasses(batch, host.Group<TetherConstraintData>(Tether));
        }
        else
        {
            RawBendConstraintBatch batch;
            batch.data->restBends = first.data();
            batch.data->stiffnesses = pairs.data();
            Size(batch, c.constraints);
            twoPasses(batch, host.Group<BendConstraintData>(Bend));
        }
        out.positions = host.positions;
        out.deltas = host.positionDeltas;
        out.counts = host.positionCounts;
        return out;
    }

    template <typename B> static void Size(B& batch, int n)
    {
        batch.data->count = n;
        batch.data->ResizeLambdas(n);
        batch.activeCount = n;
    }

    std::vector<int32_t> indices, disjoint;
    AlignedVector<Vector4> start;
    std::vector<float> masses, first, pairs, tetherScales, compliances, lengthScales;
};
} // namespace

TEST_P(WidePacketPass, LeavesTheBitsOfTheFourWidePath)
{
    const PassOutcome wide = Run(true);
    const PassOutcome four = Run(false);
    EXPECT_TRUE(SameBits(wide.positions, four.positions));
    EXPECT_TRUE(SameBits(wide.deltas, four.deltas));
    EXPECT_TRUE(SameBits(wide.counts, four.counts));
    EXPECT_TRUE(SameBits(wide.lambdas, four.lambdas));
    // The pass did work: something moved or was accumulated.
    EXPECT_FALSE(SameBits(four.positions, start) &&
                 SameBits(four.deltas, AlignedVector<Vector4>(four.deltas.size(), Vector4::Zero())));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WidePacketPass,
    ::testing::Values(
        // name, kind, constraints, share within, share across, low halves, pending, fixed, SOR, parallel,
        // first
        PassCase{"DistanceInPlace", Kind::Distance, 64, false, false, false, false, false, 1.0f, false, 0},
        PassCase{"DistanceUnevenPacketsAndStart", Kind::Distance, 61, false, false, false, false, false, 1.0f,
                 false, 1},
        PassCase{"DistanceScaledAndFixed", Kind::Distance, 64, false, false, false, false, true, 0.6f, false,
                 0},
        PassCase{"DistanceSharedWithinPackets", Kind::Distance, 64, true, false, false, false, false, 1.0f,
                 false, 0},
        PassCase{"DistanceSharedAcrossPackets", Kind::Distance, 64, false, true, false, false, false, 1.0f,
                 false, 0},
        PassCase{"DistanceSameLowHalves", Kind::Distance, 64, false, false, true, false, false, 1.0f, false,
                 0},
        PassCase{"DistancePending", Kind::Distance, 64, false, false, false, true, false, 1.0f, false, 0},
        PassCase{"DistanceParallel", Kind::Distance, 61, true, true, false, true, true, 1.0f, true, 0},
        PassCase{"TetherInPlace", Kind::Tether, 64, false, false, false, false, false, 1.0f, false, 0},
        PassCase{"TetherScaledAndFixed", Kind::Tether, 63, false, false, false, false, true, 0.6f, false, 1},
        PassCase{"TetherSharedWithinPackets", Kind::Tether, 64, true, false, false, false, false, 1.0f, false,
                 0},
        PassCase{"TetherAnchorOfTheOtherPacket", Kind::Tether, 64, false, true, false, false, false, 1.0f,
                 false, 0},
        PassCase{"TetherPending", Kind::Tether, 64, false, false, false, true, false, 1.0f, false, 0},
        PassCase{"TetherParallel", Kind::Tether, 62, true, true, false, true, false, 1.0f, true, 0},
        PassCase{"BendInPlace", Kind::Bend, 64, false, false, false, false, false, 1.0f, false, 0},
        PassCase{"BendUnevenPacketsAndStart", Kind::Bend, 59, false, false, false, false, false, 1.0f, false,
                 1},
        PassCase{"BendScaledAndFixed", Kind::Bend, 64, false, false, false, false, true, 0.6f, false, 0},
        PassCase{"BendSharedWithinPackets", Kind::Bend, 64, true, false, false, false, false, 1.0f, false, 0},
        PassCase{"BendSharedAcrossPackets", Kind::Bend, 64, false, true, false, false, false, 1.0f, false, 0},
        PassCase{"BendSameLowHalves", Kind::Bend, 64, false, false, true, false, false, 1.0f, false, 0},
        PassCase{"BendPending", Kind::Bend, 64, false, false, false, true, false, 1.0f, false, 0},
        PassCase{"BendParallel", Kind::Bend, 61, true, true, false, true, true, 1.0f, true, 0},
        // Divisions by powers of two taken as products, alone and in runs of
        // repeated compliances, in place and accumulated.
        PassCase{"DistancePowerOfTwoDenominators", Kind::Distance, 160, false, false, false, false, false,
                 1.0f, false, 0, false, true, true},
        PassCase{"DistancePowerOfTwoDenominatorsParallel", Kind::Distance, 160, false, false, false, false,
                 false, 1.0f, true, 0, false, true, true},
        PassCase{"DistanceComplianceRunsScaled", Kind::Distance, 128, false, false, false, true, true, 0.6f,
                 false, 0, false, false, true},
        PassCase{"TetherComplianceRuns", Kind::Tether, 128, false, false, false, false, false, 1.0f, false, 0,
                 false, false, true},
        PassCase{"BendComplianceRuns", Kind::Bend, 128, false, false, false, false, true, 1.0f, false, 0,
                 false, false, true},
        PassCase{"BendComplianceRunsParallel", Kind::Bend, 128, false, false, false, false, false, 1.0f, true,
                 0, false, false, true},
        // What a step learnt of its pairs does not outlive it.
        PassCase{"DistanceSharedFromTheNextStep", Kind::Distance, 64, true, true, false, false, false, 1.0f,
                 false, 0, true},
        PassCase{"TetherSharedFromTheNextStep", Kind::Tether, 64, true, true, false, false, false, 1.0f,
                 false, 0, true},
        PassCase{"BendSharedFromTheNextStep", Kind::Bend, 64, true, true, false, false, false, 1.0f, false, 0,
                 true}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole steps through the interface: a hanging cloth of distance, bend and
// tether batches, stepped with the eight-wide path forced off and on, alone
// and by a team of threads, sequential and parallel distance groups.

namespace
{
using namespace QuorCoreTest;

AlignedVector<Vector4> SimulateCloth(bool jacobi, int workers, bool avx2)
{
    Avx2Scope scope(avx2);
    ScopedWorkerCount pool(workers);
    ClothOptions options;
    options.jacobi = jacobi;
    options.compression = 0.1f;
    options.wrinkle = 0.05f;
    options.tetherSlack = 1.02f;
    ClothScene cloth(34, options);
    cloth.Run(40);
    return cloth.Positions();
}
} // namespace

TEST(WidePacketCloth, StepsGiveTheSameBitsWithTheEightWidePathOnAndOff)
{
    QUOR_SKIP_WITHOUT_AVX2();
    for (bool jacobi : {false, true})
    {
        SCOPED_TRACE(jacobi ? "parallel distance group" : "sequential");
        const AlignedVector<Vector4> four = SimulateCloth(jacobi, 0, false);
        // The cloth has fallen and is finite: not two idle scenes compared.
        EXPECT_LT(four.back().y(), 1.0f / 34.0f - 0.01f);
        for (const Vector4& p : four)
            ASSERT_TRUE(p.allFinite());
        for (int workers : {0, 3})
        {
            SCOPED_TRACE(workers);
            EXPECT_TRUE(SameBits(SimulateCloth(jacobi, workers, true), four));
        }
    }
}

TEST(WidePacketCloth, IndicesEditedBetweenStepsAreCheckedAgain)
{
    QUOR_SKIP_WITHOUT_AVX2();
    // Packet 41 of the first distance colour is made to share a particle
    // with packet 40 (a pair, rows below the fixed top) after the first
    // steps: from then on that pair must leave the in-place path, which the
    // first steps found it fit for.
    auto simulate = [](bool avx2)
    {
        Avx2Scope scope(avx2);
        ScopedWorkerCount pool(0);
        ClothScene cloth(34, ClothOptions{});
        cloth.Run(10);
        int32_t* indices = cloth.Indices(0);
        indices[2 * 4 * 41 + 1] = indices[2 * 4 * 40];
        cloth.Run(10);
        return cloth.Positions();
    };
    const AlignedVector<Vector4> four = simulate(false);
    for (const Vector4& p : four)
        ASSERT_TRUE(p.allFinite());
    EXPECT_TRUE(SameBits(simulate(true), four));
}

TEST(WidePacketCloth, CorrectionsPendingAtTheStartOfAStepAreStillSeen)
{
    QUOR_SKIP_WITHOUT_AVX2();
    // The host hands the solver counts with corrections already accumulated
    // on a few particles, once after some steps. A sequential pass that
    // starts so must look at its particles' counts (the pairs that touch
    // them leave the in-place path, as the four-wide path's do), and one
    // that starts with every count zero need not: both give the four-wide
    // path's bits.
    auto simulate = [](bool avx2, int workers)
    {
        Avx2Scope scope(avx2);
        ScopedWorkerCount pool(workers);
        ClothOptions options;
        options.wrinkle = 0.05f;
        ClothScene cloth(34, options);
        cloth.Run(6);
        HostParticles& host = cloth.Host();
        for (int p : {40, 41, 300, 301, 302, 700})
        {
            host.positionDeltas[static_cast<size_t>(p)] = Vector4(0.002f, -0.001f, 0.003f, 0.0f);
            host.positionCounts[static_cast<size_t>(p)] = 1;
        }
        cloth.Run(6);
        return cloth.Positions();
    };
    const AlignedVector<Vector4> four = simulate(false, 0);
    for (const Vector4& p : four)
        ASSERT_TRUE(p.allFinite());
    // The pending corrections were applied: without them the cloth ends elsewhere.
    ClothOptions options;
    options.wrinkle = 0.05f;
    AlignedVector<Vector4> untouched;
    {
        ScopedWorkerCount pool(0);
        ClothScene cloth(34, options);
        cloth.Run(12);
        untouched = cloth.Positions();
    }
    EXPECT_FALSE(SameBits(four, untouched));
    for (int workers : {0, 3})
    {
        SCOPED_TRACE(workers);
        EXPECT_TRUE(SameBits(simulate(true, workers), four));
    }
}
