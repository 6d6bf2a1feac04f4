#include "constraints/RawBendConstraintBatch.h"

#include "constraints/Corrections.h"
#include "core/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quor
{
namespace
{
// The centroid is taken with a product rather than a division by 3, in both
// paths, so that they keep rounding alike.
constexpr float third = 1.0f / 3.0f;
} // namespace

BendCorrection SolveBendConstraint(const Vector4& pa, const Vector4& pb, const Vector4& pv, float wa,
                                   float wb, float wv, float restBend, float maxBending, float alphaTilde,
                                   float lambda)
{
    BendCorrection out;
    // The middle particle counts twice: it moves against both neighbours.
    const float W = wa + wb + 2.0f * wv;
    if (W == 0.0f)
        return out;

    const Vector4 centroid = (pa + pb + pv) * third;
    Vector4 d = pv - centroid;
    d.w() = 0.0f;
    const float L = std::sqrt(d.x() * d.x() + d.y() * d.y() + d.z() * d.z());
    // Written as negated comparisons so that a NaN skips, as in the packet path.
    if (!(L > 0.0f))
        return out;
    const float C = 1.0f - (restBend + maxBending) / L;
    if (!(C >= 0.0f))
        return out;

    const float deltaLambda = (-C - alphaTilde * lambda) / (W + alphaTilde + float_epsilon);
    // d is deliberately not normalised: with the dimensionless C above, the
    // scaled d is the step that brings |d| to h + m for equal masses.
    out.deltaA = (-2.0f * wa * deltaLambda) * d;
    out.deltaB = (-2.0f * wb * deltaLambda) * d;
    out.deltaV = (4.0f * wv * deltaLambda) * d;
    out.deltaLambda = deltaLambda;
    out.applied = true;
    return out;
}

#if defined(__SSE2__)
namespace
{
inline __m128 Load(const Eigen::Array4f& a)
{
    return _mm_load_ps(a.data());
}

// The four-wide kernel on structure-of-arrays lanes: the same operations in
// the same order as the scalar kernel (square root and division are correctly
// rounded in both), so the two paths agree. Writes the three scaled
// corrections as rows (x, y, z) and updates the four multipliers.
struct BendLanes
{
    __m128 ax, ay, az, bx, by, bz, vx, vy, vz;
    __m128 wa, wb, wv, restBend, maxBending, alphaTilde;
};

inline void SolveBendLanes(const BendLanes& in, float* lambdas, __m128 (&outA)[3], __m128 (&outB)[3],
                           __m128 (&outV)[3])
{
    QUOR_ASSERT(reinterpret_cast<uintptr_t>(lambdas) % 16 == 0,
                "bend multipliers of a packet must be 16-byte aligned");
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 oneThird = _mm_set1_ps(third);

    const __m128 W = _mm_add_ps(_mm_add_ps(in.wa, in.wb), _mm_mul_ps(two, in.wv));
    const __m128 dx = _mm_sub_ps(in.vx, _mm_mul_ps(_mm_add_ps(_mm_add_ps(in.ax, in.bx), in.vx), oneThird));
    const __m128 dy = _mm_sub_ps(in.vy, _mm_mul_ps(_mm_add_ps(_mm_add_ps(in.ay, in.by), in.vy), oneThird));
    const __m128 dz = _mm_sub_ps(in.vz, _mm_mul_ps(_mm_add_ps(_mm_add_ps(in.az, in.bz), in.vz), oneThird));
    const __m128 L =
        _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
    const __m128 C = _mm_sub_ps(one, _mm_div_ps(_mm_add_ps(in.restBend, in.maxBending), L));

    // Lanes that are skipped: W == 0, L <= 0 (or NaN), C < 0 (or NaN). Their
    // quotients may be infinite or NaN; the mask selects zero instead.
    const __m128 active =
        _mm_and_ps(_mm_cmpneq_ps(W, zero), _mm_and_ps(_mm_cmpgt_ps(L, zero), _mm_cmpge_ps(C, zero)));

    const __m128 lambda = _mm_load_ps(lambdas);
    const __m128 numerator = _mm_sub_ps(_mm_sub_ps(zero, C), _mm_mul_ps(in.alphaTilde, lambda));
    const __m128 denominator = _mm_add_ps(_mm_add_ps(W, in.alphaTilde), _mm_set1_ps(float_epsilon));
    const __m128 deltaLambda = _mm_and_ps(active, _mm_div_ps(numerator, denominator));
    _mm_store_ps(lambdas, _mm_add_ps(lambda, deltaLambda));

    const __m128 sa = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-2.0f), in.wa), deltaLambda);
    const __m128 sb = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-2.0f), in.wb), deltaLambda);
    const __m128 sv = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(4.0f), in.wv), deltaLambda);
    // A skipped lane has deltaLambda = 0, but 0 times a non-finite d (from a
    // non-finite position) is NaN, so the mask is applied to the deltas too.
    const __m128 d[3] = {dx, dy, dz};
    for (int c = 0; c < 3; ++c)
    {
        outA[c] = _mm_and_ps(active, _mm_mul_ps(sa, d[c]));
        outB[c] = _mm_and_ps(active, _mm_mul_ps(sb, d[c]));
        outV[c] = _mm_and_ps(active, _mm_mul_ps(sv, d[c]));
    }
}

// Four points, loaded from where they are, to x, y, z rows; the fourth lanes are dropped.
inline void GatherLanes(const Vector4& p0, const Vector4& p1, const Vector4& p2, const Vector4& p3, __m128& x,
                        __m128& y, __m128& z)
{
    __m128 r0 = _mm_load_ps(p0.data());
    __m128 r1 = _mm_load_ps(p1.data());
    __m128 r2 = _mm_load_ps(p2.data());
    __m128 r3 = _mm_load_ps(p3.data());
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x = r0;
    y = r1;
    z = r2;
}

// Rows back to four points with a zero fourth lane, at out[0], out[stride], ...
inline void ScatterLanes(const __m128 (&rows)[3], Vector4* out, int stride)
{
    __m128 x = rows[0], y = rows[1], z = rows[2], w = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(x, y, z, w);
    _mm_store_ps(out[0].data(), x);
    _mm_store_ps(out[stride].data(), y);
    _mm_store_ps(out[2 * stride].data(), z);
    _mm_store_ps(out[3 * stride].data(), w);
}
} // namespace

void SolveBendPacket(const BendPacket& in, float* lambdas, BendPacketCorrection& out)
{
    BendLanes lanes;
    GatherLanes(in.pa[0], in.pa[1], in.pa[2], in.pa[3], lanes.ax, lanes.ay, lanes.az);
    GatherLanes(in.pb[0], in.pb[1], in.pb[2], in.pb[3], lanes.bx, lanes.by, lanes.bz);
    GatherLanes(in.pv[0], in.pv[1], in.pv[2], in.pv[3], lanes.vx, lanes.vy, lanes.vz);
    lanes.wa = Load(in.wa);
    lanes.wb = Load(in.wb);
    lanes.wv = Load(in.wv);
    lanes.restBend = Load(in.restBend);
    lanes.maxBending = Load(in.maxBending);
    lanes.alphaTilde = Load(in.alphaTilde);
    __m128 a[3], b[3], v[3];
    SolveBendLanes(lanes, lambdas, a, b, v);
    ScatterLanes(a, out.deltaA, 1);
    ScatterLanes(b, out.deltaB, 1);
    ScatterLanes(v, out.deltaV, 1);
}

void SolveBendPacket(const Vector4* positions, const float* invMasses, const int32_t* indices,
                     const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                     Vector4 (&deltas)[12])
{
    const int32_t* i = indices;
    BendLanes lanes;
    // Straight from the particles into registers: no packet of copies in memory.
    GatherLanes(positions[i[0]], positions[i[3]], positions[i[6]], positions[i[9]], lanes.ax, lanes.ay,
                lanes.az);
    GatherLanes(positions[i[1]], positions[i[4]], positions[i[7]], positions[i[10]], lanes.bx, lanes.by,
                lanes.bz);
    GatherLanes(positions[i[2]], positions[i[5]], positions[i[8]], positions[i[11]], lanes.vx, lanes.vy,
                lanes.vz);
    lanes.wa = _mm_setr_ps(invMasses[i[0]], invMasses[i[3]], invMasses[i[6]], invMasses[i[9]]);
    lanes.wb = _mm_setr_ps(invMasses[i[1]], invMasses[i[4]], invMasses[i[7]], invMasses[i[10]]);
    lanes.wv = _mm_setr_ps(invMasses[i[2]], invMasses[i[5]], invMasses[i[8]], invMasses[i[11]]);
    lanes.restBend = _mm_loadu_ps(restBends);
    // (maximum bending, compliance) pairs, de-interleaved.
    const __m128 s01 = _mm_loadu_ps(stiffnesses);
    const __m128 s23 = _mm_loadu_ps(stiffnesses + 4);
    lanes.maxBending = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0));
    lanes.alphaTilde = _mm_div_ps(_mm_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)), _mm_set1_ps(dtSquared));
    __m128 a[3], b[3], v[3];
    SolveBendLanes(lanes, lambdas, a, b, v);
    // Corrections in the order of the indices: (a, b, v) of each constraint.
    ScatterLanes(a, deltas, 3);
    ScatterLanes(b, deltas + 1, 3);
    ScatterLanes(v, deltas + 2, 3);
}
#else
// Without SSE the packet is four scalar constraints; the result is the same.
void SolveBendPacket(const Vector4* positions, const float* invMasses, const int32_t* indices,
                     const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                     Vector4 (&deltas)[12])
{
    for (int j = 0; j < 4; ++j)
    {
        const int32_t* i = indices + 3 * j;
        const BendCorrection c =
            SolveBendConstraint(positions[i[0]], positions[i[1]], positions[i[2]], invMasses[i[0]],
                                invMasses[i[1]], invMasses[i[2]], restBends[j], stiffnesses[2 * j],
                                stiffnesses[2 * j + 1] / dtSquared, lambdas[j]);
        lambdas[j] += c.deltaLambda;
        deltas[3 * j] = c.deltaA;
        deltas[3 * j + 1] = c.deltaB;
        deltas[3 * j + 2] = c.deltaV;
    }
}

// Without SSE the packet is four scalar constraints; the result is the same.
void SolveBendPacket(const BendPacket& in, float* lambdas, BendPacketCorrection& out)
{
    for (int j = 0; j < 4; ++j)
    {
        const BendCorrection c =
            SolveBendConstraint(in.pa[j], in.pb[j], in.pv[j], in.wa[j], in.wb[j], in.wv[j], in.restBend[j],
                                in.maxBending[j], in.alphaTilde[j], lambdas[j]);
        lambdas[j] += c.deltaLambda;
        out.deltaA[j] = c.deltaA;
        out.deltaB[j] = c.deltaB;
        out.deltaV[j] = c.deltaV;
    }
}
#endif

float BendRest(const float* points)
{
    const Eigen::Map<const Vector3> a(points), b(points + 3), v(points + 6);
    return (v - (a + b + v) / 3.0f).norm();
}

void RawBendConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    ParticleArrays& particles = *group.particles;
    // The multipliers are sized by the set function; a count raised later with
    // SetConstraintCount must not let evaluation run past them.
    const int end = std::min(start + count, static_cast<int>(data->lambdas.size()));
    const float dtSquared = dt * dt;
    if (count == 4 && end == start + 4 && usePacketPath)
    {
        Vector4 deltas[12];
        EvaluatePacket(particles, start, dtSquared, deltas);
        const int32_t* idx = data->particleIndices + 3 * start;
        for (int k = 0; k < 12; ++k)
            AccumulateCorrection(particles, idx[k], deltas[k]);
    }
    else
    {
        EvaluateScalar(particles, start, end, dtSquared);
    }
}

void RawBendConstraintBatch::EvaluateScalar(ParticleArrays& particles, int start, int end, float dtSquared)
{
    const Vector4* p = particles.positions;
    const float* w = particles.invMasses;
    for (int i = start; i < end; ++i)
    {
        const int32_t* idx = data->particleIndices + 3 * i;
        const int a = idx[0], b = idx[1], v = idx[2];
        const float* stiffness = data->stiffnesses + 2 * i;
        float& lambda = data->lambdas[static_cast<size_t>(i)];
        const BendCorrection c = SolveBendConstraint(p[a], p[b], p[v], w[a], w[b], w[v], data->restBends[i],
                                                     stiffness[0], stiffness[1] / dtSquared, lambda);
        if (!c.applied)
            continue;
        lambda += c.deltaLambda;
        AccumulateCorrection(particles, a, c.deltaA);
        AccumulateCorrection(particles, b, c.deltaB);
        AccumulateCorrection(particles, v, c.deltaV);
    }
}

void RawBendConstraintBatch::EvaluatePacket(ParticleArrays& particles, int start, float dtSquared,
                                            Vector4 (&deltas)[12])
{
    QUOR_ASSERT(start % 4 == 0, "full bend packets start at a multiple of four");
    SolveBendPacket(particles.positions, particles.invMasses, data->particleIndices + 3 * start,
                    data->restBends + start, data->stiffnesses + 2 * start, dtSquared,
                    data->lambdas.data() + start, deltas);
}

void RawBendConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ParticleArrays& particles = *group.particles;
    const float factor = group.parameters.SORFactor;
    // Constraints without a multiplier were not evaluated (see above).
    const int end = std::min(start + count, static_cast<int>(data->lambdas.size()));
    // Each triple applies a, b and v in that order.
    if (end > start)
        particles.ApplyPositionDeltas(data->particleIndices + 3 * start, 3 * (end - start), factor);
}

template <bool Sequential>
void RawBendConstraintBatch::Project(const StepContext& context, int first, int last)
{
    ParticleArrays& particles = *context.particles;
    const int active = EffectiveActiveCount();
    const int multipliers = static_cast<int>(data->lambdas.size());
    const float factor = context.sorFactor;
#if QUOR_HAS_AVX2_KERNELS
    // Packets below `full` have four constraints with multipliers; pairs of
    // them may take the eight-wide kernels. A pair that cannot (its packets
    // share particles, or one has something pending) goes four-wide, both
    // packets.
    const int full = std::min(active, static_cast<int>(multipliers)) / 4;
    const bool wide =
        UseAvx2Kernels() && particles.positionConstraintCounts && (Sequential || particles.positionDeltas);
    const Avx2Kernels::Particles raw = Avx2Particles(particles);
    const auto pairs = [&](int p, int count)
    {
        const int start = 4 * p;
        const int32_t* pairIndices = data->particleIndices + 3 * start;
        QUOR_ASSERT(AllBelowCapacity(particles, pairIndices, 24 * count),
                    "constraint particle index out of range (must be below capacity)");
        int done = count;
        if (Sequential)
            done = Avx2Kernels::SolveBendPairsInPlace(
                raw, RunPairChecks(data->pairCheckedAt, p, count, context), pairIndices,
                data->restBends + start, data->stiffnesses + 2 * start, context.dtSquared,
                data->lambdas.data() + start, factor, count);
        else
            Avx2Kernels::AccumulateBendPairs(raw, pairIndices, data->restBends + start,
                                             data->stiffnesses + 2 * start, context.dtSquared,
                                             data->lambdas.data() + start, count);
        return done;
    };
#else
    const int full = 0;
    const bool wide = false;
    const auto pairs = [](int, int) { return 0; };
#endif
    ForEachPacket(first, last, full, wide, pairs,
                  [&](int p)
                  {
                      const int start = 4 * p;
                      const int end = std::min({start + 4, active, multipliers});
                      if (end <= start)
                          return;
                      const int32_t* idx = data->particleIndices + 3 * start;
                      if (end == start + 4)
                      {
                          Vector4 deltas[12];
                          EvaluatePacket(particles, start, context.dtSquared, deltas);
                          if (Sequential && DistinctAndEmpty<12>(particles, idx))
                          {
                              for (int k = 0; k < 12; ++k)
                                  ApplyCorrectionInPlace(particles, idx[k], deltas[k], factor);
                              return;
                          }
                          for (int k = 0; k < 12; ++k)
                              AccumulateCorrection(particles, idx[k], deltas[k]);
                      }
                      else
                      {
                          EvaluateScalar(particles, start, end, context.dtSquared);
                      }
                      if (Sequential)
                          particles.ApplyPositionDeltas(idx, 3 * (end - start), factor);
                  });
}

void RawBendConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context,
                                     int first, int last)
{
    if (!usePacketPath)
        return ConstraintBatch::RunPass(pass, group, context, first, last);
    switch (pass)
    {
    case BatchPass::GaussSeidel:
        Project<true>(context, first, last);
        break;
    case BatchPass::JacobiEvaluate:
        Project<false>(context, first, last);
        break;
    case BatchPass::JacobiApply:
    {
        const int end = std::min(last, static_cast<int>(data->lambdas.size()));
        if (end > first)
            context.particles->ApplyPositionDeltas(data->particleIndices + 3 * first, 3 * (end - first),
                                                   context.sorFactor);
        break;
    }
    default:
        ConstraintBatch::RunPass(pass, group, context, first, last);
        break;
    }
}
} // namespace Quor
