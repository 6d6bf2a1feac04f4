#pragma once
// How the kinds hand their corrections to the particles, one rule for every
// kind and both paths (a packet of four and a single constraint):
//  - a correction with no component above float_epsilon in magnitude is not
//    counted: most constraints take it (slack tethers, compression within the
//    allowance, fixed particles), and counting it would dilute the average of
//    the corrections that do move the particle;
//  - in a sequential pass, a packet whose particles are distinct and have
//    nothing accumulated applies its corrections straight to the positions,
//    which is exactly accumulate-then-apply with a count of one, without the
//    round trip through the accumulators;
//  - where the processor has AVX2, full packets go two at a time through the
//    eight-wide kernels (PacketKernelsAvx2.h), which give the same bits.
#include "constraints/PacketKernelsAvx2.h"
#include "constraints/ParticleArrays.h"
#include "core/CpuFeatures.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUOR_CORRECTIONS_SSE 1
#else
#define QUOR_CORRECTIONS_SSE 0
#endif

namespace Quor
{
// Whether some component of `delta` exceeds float_epsilon in magnitude.
inline bool ExceedsEpsilon(const Vector4& delta)
{
#if QUOR_CORRECTIONS_SSE
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_load_ps(delta.data()));
    return _mm_movemask_ps(_mm_cmpgt_ps(magnitude, _mm_set1_ps(float_epsilon))) != 0;
#else
    return (delta.cwiseAbs().array() > float_epsilon).any();
#endif
}

// Accumulates `delta` into particle p unless it is a zero correction.
inline void AccumulateCorrection(ParticleArrays& particles, int p, const Vector4& delta)
{
    if (ExceedsEpsilon(delta))
        particles.AccumulatePositionDelta(p, delta);
}

// The rods' rule: a correction is left out only when it is exactly zero (a
// fixed particle, a constraint at rest). Their frames take corrections of
// 2 W_r L times a multiplier step, which for heavy frames and the later
// iterations of a step lie below float_epsilon yet add up over a step to the
// whole bend; dropping them freezes the frames and stiffens the rod.
inline bool IsZeroCorrection(const Vector4& delta)
{
    return (delta.array() == 0.0f).all();
}

inline void AccumulateNonzeroCorrection(ParticleArrays& particles, int p, const Vector4& delta)
{
    if (!IsZeroCorrection(delta))
        particles.AccumulatePositionDelta(p, delta);
}

inline void AccumulateNonzeroOrientationCorrection(ParticleArrays& particles, int p, const Quaternion& delta)
{
    if (!IsZeroCorrection(delta.coeffs()))
        particles.AccumulateOrientationDelta(p, delta);
}

// What ApplyPositionDelta does for a particle whose accumulator held nothing
// before `delta` was accumulated: the zero added first gives the same signed
// zeros as the accumulator, the division by a count of one is exact.
inline void ApplyCorrectionInPlace(ParticleArrays& particles, int p, const Vector4& delta, float factor)
{
    if (ExceedsEpsilon(delta))
    {
        QUOR_ASSERT(p >= 0 && p < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");
        particles.positions[p] += (Vector4::Zero() + delta) * factor;
    }
}

// Whether full packets go two at a time through the eight-wide kernels: they
// were built, the processor runs them, and Avx2Switch leaves them on. Asked
// once per pass.
inline bool UseAvx2Kernels()
{
#if QUOR_HAS_AVX2_KERNELS
    return Avx2Switch::Enabled();
#else
    return false;
#endif
}

// Whether the n particle indices name particles of the arrays (for checks in
// checked builds, ahead of a kernel that reads them all).
inline bool AllBelowCapacity(const ParticleArrays& particles, const int32_t* indices, int n)
{
    for (int k = 0; k < n; ++k)
        if (indices[k] < 0 || indices[k] >= particles.capacity)
            return false;
    return true;
}

// The raw arrays the eight-wide kernels take.
inline Avx2Kernels::Particles Avx2Particles(ParticleArrays& particles)
{
    return {particles.positions ? particles.positions->data() : nullptr, particles.invMasses,
            particles.positionDeltas ? particles.positionDeltas->data() : nullptr,
            particles.positionConstraintCounts};
}

#if QUOR_HAS_AVX2_KERNELS
// The pair checks of a run of `count` pairs from packet p: remembered when the
// data has an entry for each of them, otherwise made afresh.
inline Avx2Kernels::PairChecks RunPairChecks(std::vector<uint32_t>& checkedAt, int p, int count,
                                             const StepContext& context)
{
    const bool kept =
        p >= 0 && static_cast<size_t>(p) + 2 * static_cast<size_t>(count) <= checkedAt.size() + 1;
    return {kept ? checkedAt.data() + p : nullptr, context.serial, context.nothingPending};
}
#endif

// Whether the N particle indices of a packet are all different and none of
// those particles has an accumulated correction, so that the packet may apply
// its corrections in place. N is 4, 8 or 12.
template <int N> inline bool DistinctAndEmpty(const ParticleArrays& particles, const int32_t* indices)
{
    static_assert(N % 4 == 0 && N <= 12, "packets of 4, 8 or 12 particle indices");
    const int* counts = particles.positionConstraintCounts;
    if (!counts)
        return false;
    int pending = 0;
    for (int k = 0; k < N; ++k)
        pending |= counts[indices[k]];
    if (pending != 0)
        return false;
#if QUOR_CORRECTIONS_SSE
    // Each group of four against its own rotations and against every other
    // group and its rotations covers every pair.
    __m128i v[N / 4];
    for (int g = 0; g < N / 4; ++g)
        v[g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + 4 * g));
    __m128i equal = _mm_setzero_si128();
    for (int g = 0; g < N / 4; ++g)
    {
        equal = _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], _mm_shuffle_epi32(v[g], _MM_SHUFFLE(0, 3, 2, 1))));
        equal = _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], _mm_shuffle_epi32(v[g], _MM_SHUFFLE(1, 0, 3, 2))));
        for (int h = g + 1; h < N / 4; ++h)
        {
            equal = _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], v[h]));
            equal =
                _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], _mm_shuffle_epi32(v[h], _MM_SHUFFLE(0, 3, 2, 1))));
            equal =
                _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], _mm_shuffle_epi32(v[h], _MM_SHUFFLE(1, 0, 3, 2))));
            equal =
                _mm_or_si128(equal, _mm_cmpeq_epi32(v[g], _mm_shuffle_epi32(v[h], _MM_SHUFFLE(2, 1, 0, 3))));
        }
    }
    return _mm_movemask_epi8(equal) == 0;
#else
    for (int a = 0; a < N; ++a)
        for (int b = a + 1; b < N; ++b)
            if (indices[a] == indices[b])
                return false;
    return true;
#endif
}

// The packets [first, last) of a pass, as every kind with an eight-wide path
// runs them: runs of pairs of full packets (those below `full`) go to
// `pairs(p, count)`, which takes up to `count` pairs from packet p on and
// returns how many it did; a pair it could not take goes packet by packet to
// `single(p)`, and so does every other packet. Packets run in order.
template <typename Pairs, typename Single>
inline void ForEachPacket(int first, int last, int full, bool wide, Pairs&& pairs, Single&& single)
{
    int oneAtATimeUntil = first;
    for (int p = first; p < last; ++p)
    {
        if (wide && p >= oneAtATimeUntil && p + 1 < last && p + 1 < full)
        {
            const int count = (std::min(last, full) - p) / 2;
            const int done = pairs(p, count);
            p += 2 * done;
            if (done == count)
            {
                --p;
                continue;
            }
            // Both packets of the refused pair go one at a time.
            oneAtATimeUntil = p + 2;
        }
        single(p);
    }
}
} // namespace Quor
