// The eight-wide packet kernels. The build compiles this file, and only this
// one, for AVX2 and without fused multiply-adds (a fused a * b + c rounds once
// where the four-wide kernels round twice). It includes nothing but the
// intrinsics: see PacketKernelsAvx2.h.
//
// Each kernel is the four-wide one of DistanceKernels.h or
// RawBendConstraintBatch.cpp with every __m128 operation replaced by its
// __m256 twin, operand for operand; the lower half of every register is the
// first packet, the upper half the second. Loads, shuffles and transposes stay
// within halves, so a lane sees exactly what it sees in the four-wide kernel.
#include "constraints/PacketKernelsAvx2.h"

#if QUOR_HAS_AVX2_KERNELS

#if !defined(__AVX2__)
#error "PacketKernelsAvx2.cpp must be compiled with AVX2 enabled (-mavx2)"
#endif

#include <immintrin.h>

#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace Quor
{
namespace Avx2Kernels
{
namespace
{
// float_epsilon of math/MathTypes.h, which is not included here.
constexpr float kEpsilon = FLT_EPSILON;
// The bend kernels' product for a division by 3.
constexpr float kThird = 1.0f / 3.0f;

#define QUOR_AVX2_INLINE inline __attribute__((always_inline))

QUOR_AVX2_INLINE const float* Point(const float* points, int32_t i)
{
    return points + 4 * static_cast<ptrdiff_t>(i);
}

QUOR_AVX2_INLINE float* Point(float* points, int32_t i)
{
    return points + 4 * static_cast<ptrdiff_t>(i);
}

// A particle index doubled, kept opaque to the compiler: one register then
// addresses the particle's point (scale 8) and its inverse mass or count
// (scale 2) alike, where the plain index needs a shifted copy besides.
QUOR_AVX2_INLINE ptrdiff_t Twice(int32_t i)
{
    ptrdiff_t twice = 2 * static_cast<ptrdiff_t>(i);
    __asm__("" : "+r"(twice));
    return twice;
}

QUOR_AVX2_INLINE const float* PointAt(const float* points, ptrdiff_t twice)
{
    return reinterpret_cast<const float*>(reinterpret_cast<const char*>(points) + 8 * twice);
}

template <typename T> QUOR_AVX2_INLINE T ValueAt(const T* values, ptrdiff_t twice)
{
    static_assert(sizeof(T) == 4, "four-byte values");
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(values) + 2 * twice);
}

// What the kernels read of the particles.
struct Reader
{
    const float* positions;
    const float* invMasses;

    const float* Point(ptrdiff_t twice) const { return PointAt(positions, twice); }
    float InverseMass(ptrdiff_t twice) const { return ValueAt(invMasses, twice); }
};

// One register from two 16-byte aligned points: `lo` to the lower half.
QUOR_AVX2_INLINE __m256 Load2(const float* lo, const float* hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(lo)), _mm_load_ps(hi), 1);
}

QUOR_AVX2_INLINE __m256 Load2Unaligned(const float* lo, const float* hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

QUOR_AVX2_INLINE __m256 Negate(__m256 v)
{
    return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f));
}

// _MM_TRANSPOSE4_PS in each half.
QUOR_AVX2_INLINE void Transpose(__m256& r0, __m256& r1, __m256& r2, __m256& r3)
{
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    r0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    r1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    r2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    r3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// |v| > float_epsilon, lane by lane: ExceedsEpsilon on one component row.
QUOR_AVX2_INLINE __m256 AboveEpsilon(__m256 v)
{
    return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), v), _mm256_set1_ps(kEpsilon), _CMP_GT_OS);
}

// ---------------------------------------------------------------------------
// Exact checks on particle indices. Within a half, a lane against the three
// rotations of another half's lanes meets every lane of it; the halves of one
// register against each other need only three of those comparisons.

QUOR_AVX2_INLINE __m256i Rotate1(__m256i v)
{
    return _mm256_shuffle_epi32(v, _MM_SHUFFLE(0, 3, 2, 1));
}
QUOR_AVX2_INLINE __m256i Rotate2(__m256i v)
{
    return _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
QUOR_AVX2_INLINE __m256i Rotate3(__m256i v)
{
    return _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 1, 0, 3));
}
QUOR_AVX2_INLINE __m256i SwapHalves(__m256i v)
{
    return _mm256_permute2x128_si256(v, v, 0x01);
}

// Lanes equal to another lane of the same half.
QUOR_AVX2_INLINE __m256i RepeatedInHalves(__m256i a)
{
    return _mm256_or_si256(_mm256_cmpeq_epi32(a, Rotate1(a)), _mm256_cmpeq_epi32(a, Rotate2(a)));
}

// Lanes equal to some lane of the other half of the same register.
QUOR_AVX2_INLINE __m256i RepeatedAcrossHalves(__m256i a)
{
    const __m256i s = SwapHalves(a);
    return _mm256_or_si256(_mm256_cmpeq_epi32(a, s), _mm256_or_si256(_mm256_cmpeq_epi32(a, Rotate1(s)),
                                                                     _mm256_cmpeq_epi32(a, Rotate2(s))));
}

// Lanes of `a` equal to some lane of the same half of `b`.
QUOR_AVX2_INLINE __m256i FoundInHalves(__m256i a, __m256i b)
{
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(a, b), _mm256_cmpeq_epi32(a, Rotate1(b))),
        _mm256_or_si256(_mm256_cmpeq_epi32(a, Rotate2(b)), _mm256_cmpeq_epi32(a, Rotate3(b))));
}

// Lanes of one register equal to another lane of it, anywhere.
QUOR_AVX2_INLINE __m256i Repeated(__m256i a)
{
    return _mm256_or_si256(RepeatedInHalves(a), RepeatedAcrossHalves(a));
}

// Lanes of `a` equal to some lane of `b`, anywhere.
QUOR_AVX2_INLINE __m256i Found(__m256i a, __m256i b)
{
    return _mm256_or_si256(FoundInHalves(a, b), FoundInHalves(a, SwapHalves(b)));
}

QUOR_AVX2_INLINE bool None(__m256i equal)
{
    return _mm256_testz_si256(equal, equal) != 0;
}

// The same on the low 16 bits of the indices, sixteen to a register. Indices
// are equal only if their low halves are, so low halves all different prove
// the indices all different; two different indices with equal low halves
// (65536 or a multiple apart, rare within two packets) only send the pair to
// the four-wide path, never the other way round. Half as many comparisons as
// on whole indices.

// In-lane rotation by k 16-bit elements.
template <int k> QUOR_AVX2_INLINE __m256i Rotate16(__m256i v)
{
    return _mm256_alignr_epi8(v, v, 2 * k);
}

// The low halves of sixteen indices, lanes in an order of their own (the
// checks below do not depend on it).
QUOR_AVX2_INLINE __m256i LowHalves(__m256i r0, __m256i r1)
{
    // Bytes 0, 1, 4, 5, 8, 9, 12, 13 of each 128-bit lane to its low 8 bytes.
    const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4,
                                          5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm256_unpacklo_epi64(_mm256_shuffle_epi8(r0, pick), _mm256_shuffle_epi8(r1, pick));
}

// The low halves of eight indices, in both 128-bit lanes.
QUOR_AVX2_INLINE __m256i LowHalvesTwice(__m256i r)
{
    const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4,
                                          5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(r, pick), _MM_SHUFFLE(2, 0, 2, 0));
}

// 16-bit lanes of x equal to another lane of x.
QUOR_AVX2_INLINE __m256i Repeated16(__m256i x)
{
    // Within each 128-bit lane: offsets 1 to 4 (and so 7 to 4) meet every pair.
    __m256i e = _mm256_or_si256(_mm256_cmpeq_epi16(x, Rotate16<1>(x)), _mm256_cmpeq_epi16(x, Rotate16<2>(x)));
    e = _mm256_or_si256(
        e, _mm256_or_si256(_mm256_cmpeq_epi16(x, Rotate16<3>(x)), _mm256_cmpeq_epi16(x, Rotate16<4>(x))));
    // Across the lanes: the other lane rotated by 0 to 4 gives offsets 0 to 4
    // one way and 0 to -4 the other, all eight.
    const __m256i s = _mm256_permute4x64_epi64(x, _MM_SHUFFLE(1, 0, 3, 2));
    e = _mm256_or_si256(e, _mm256_or_si256(_mm256_cmpeq_epi16(x, s), _mm256_cmpeq_epi16(x, Rotate16<1>(s))));
    e = _mm256_or_si256(
        e, _mm256_or_si256(_mm256_cmpeq_epi16(x, Rotate16<2>(s)), _mm256_cmpeq_epi16(x, Rotate16<3>(s))));
    return _mm256_or_si256(e, _mm256_cmpeq_epi16(x, Rotate16<4>(s)));
}

// 16-bit lanes of x equal to some lane of y, where y holds the same eight
// values in both lanes; and lanes of y equal to another lane of y.
QUOR_AVX2_INLINE __m256i FoundOrRepeated16(__m256i x, __m256i y)
{
    const __m256i y1 = Rotate16<1>(y), y2 = Rotate16<2>(y), y3 = Rotate16<3>(y), y4 = Rotate16<4>(y);
    const __m256i y5 = Rotate16<5>(y), y6 = Rotate16<6>(y), y7 = Rotate16<7>(y);
    __m256i e = _mm256_or_si256(_mm256_cmpeq_epi16(x, y), _mm256_cmpeq_epi16(x, y1));
    e = _mm256_or_si256(e, _mm256_or_si256(_mm256_cmpeq_epi16(x, y2), _mm256_cmpeq_epi16(x, y3)));
    e = _mm256_or_si256(e, _mm256_or_si256(_mm256_cmpeq_epi16(x, y4), _mm256_cmpeq_epi16(x, y5)));
    e = _mm256_or_si256(e, _mm256_or_si256(_mm256_cmpeq_epi16(x, y6), _mm256_cmpeq_epi16(x, y7)));
    // Within y: offsets 1 and 2 in one lane, 3 and 4 in the other.
    e = _mm256_or_si256(e, _mm256_cmpeq_epi16(y, _mm256_blend_epi32(y1, y2, 0xF0)));
    return _mm256_or_si256(e, _mm256_cmpeq_epi16(y, _mm256_blend_epi32(y3, y4, 0xF0)));
}

QUOR_AVX2_INLINE __m256i LoadIndices(const int32_t* indices)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices));
}

// Whether any of the n particles has an accumulated correction: one scalar
// load each, as gathers or index registers taken apart lane by lane cost more
// here. The empty statements keep the compiler from doing either: it cannot
// see that `scalars` are the indices it loaded as vectors, nor vectorise an
// or kept in a general register.
template <int n> QUOR_AVX2_INLINE bool Pending(const int* counts, const int32_t* indices)
{
    const int32_t* scalars = indices;
    __asm__("" : "+r"(scalars));
    int pending = 0;
#pragma GCC unroll 24
    for (int k = 0; k < n; ++k)
    {
        pending |= counts[scalars[k]];
        __asm__("" : "+r"(pending));
    }
    return pending != 0;
}

// ---------------------------------------------------------------------------
// Corrections of one role (a, b, v or tethered) of two packets: point k of
// each packet in points[k] (first packet in the lower half), and which are
// counted (bit k for the first packet, 4 + k for the second).
struct RoleCorrections
{
    __m256 points[4];
    int counted;
};

// The corrections of rows x, y, z, w scaled by s lane by lane (the four-wide
// kernels' d_k * s_k), counted on the rows, then turned back into points.
QUOR_AVX2_INLINE void ScaleRows(__m256 x, __m256 y, __m256 z, __m256 w, __m256 s, RoleCorrections& out)
{
    __m256 cx = _mm256_mul_ps(x, s);
    __m256 cy = _mm256_mul_ps(y, s);
    __m256 cz = _mm256_mul_ps(z, s);
    __m256 cw = _mm256_mul_ps(w, s);
    out.counted = _mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(AboveEpsilon(cx), AboveEpsilon(cy)),
                                                  _mm256_or_ps(AboveEpsilon(cz), AboveEpsilon(cw))));
    Transpose(cx, cy, cz, cw);
    out.points[0] = cx;
    out.points[1] = cy;
    out.points[2] = cz;
    out.points[3] = cw;
}

// Rows x, y, z with a zero w, counted and turned back into points.
QUOR_AVX2_INLINE void RowsToPoints(__m256 x, __m256 y, __m256 z, RoleCorrections& out)
{
    out.counted =
        _mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(AboveEpsilon(x), AboveEpsilon(y)), AboveEpsilon(z)));
    __m256 w = _mm256_setzero_ps();
    Transpose(x, y, z, w);
    out.points[0] = x;
    out.points[1] = y;
    out.points[2] = z;
    out.points[3] = w;
}

// Differences p[a_k] - p[b_k] of both packets' (a, b) pairs, as rows, and
// with `Masses` the inverse masses of the a and b particles.
template <bool Masses>
QUOR_AVX2_INLINE void PairDifferences(const Reader& reader, const int32_t* i, __m256& x, __m256& y, __m256& z,
                                      __m256& w, __m256& wa, __m256& wb)
{
    const int32_t* j = i + 8;
    __m256 d[4];
    float m[4][4];
    for (int k = 0; k < 4; ++k)
    {
        const ptrdiff_t a0 = Twice(i[2 * k]), b0 = Twice(i[2 * k + 1]);
        const ptrdiff_t a1 = Twice(j[2 * k]), b1 = Twice(j[2 * k + 1]);
        d[k] = _mm256_sub_ps(Load2(reader.Point(a0), reader.Point(a1)),
                             Load2(reader.Point(b0), reader.Point(b1)));
        if (Masses)
        {
            m[0][k] = reader.InverseMass(a0);
            m[1][k] = reader.InverseMass(a1);
            m[2][k] = reader.InverseMass(b0);
            m[3][k] = reader.InverseMass(b1);
        }
    }
    if (Masses)
    {
        wa = _mm256_setr_ps(m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3]);
        wb = _mm256_setr_ps(m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1], m[3][2], m[3][3]);
    }
    x = d[0];
    y = d[1];
    z = d[2];
    w = d[3];
    Transpose(x, y, z, w);
}

QUOR_AVX2_INLINE __m256 Lengths(__m256 x, __m256 y, __m256 z, __m256 w)
{
    return _mm256_sqrt_ps(_mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, x), _mm256_mul_ps(y, y)), _mm256_mul_ps(z, z)),
        _mm256_mul_ps(w, w)));
}

// ---------------------------------------------------------------------------
// The kernels.

// alphaTilde = compliance / dt^2 for the eight constraints of a pair. Hosts
// give most batches one compliance throughout, so a run keeps the quotient of
// the last compliances it divided and reuses it while the next pair's are the
// same bits: the same inputs give the same quotient, and every pair but the
// first of such a run spends no division on it.
class AlphaTilde
{
public:
    explicit AlphaTilde(float dtSquared)
        : m_dtSquared(_mm256_set1_ps(dtSquared)), m_compliance(_mm256_setzero_ps()),
          m_value(_mm256_div_ps(m_compliance, m_dtSquared))
    {
    }

    QUOR_AVX2_INLINE __m256 Of(__m256 compliance)
    {
        const __m256i changed =
            _mm256_xor_si256(_mm256_castps_si256(compliance), _mm256_castps_si256(m_compliance));
        if (__builtin_expect(!_mm256_testz_si256(changed, changed), 0))
        {
            m_compliance = compliance;
            m_value = _mm256_div_ps(compliance, m_dtSquared);
        }
        return m_value;
    }

private:
    __m256 m_dtSquared;
    __m256 m_compliance;
    __m256 m_value;
};

// numerator / denominator, lane by lane. Where every lane's denominator is a
// power of two whose reciprocal is a normal float, the quotient is the
// product with that reciprocal: both are the correctly rounded value of the
// same real number, so the bits are the division's. Rigid distance
// constraints between unit masses have a denominator of exactly 2 (the
// epsilon is lost to rounding), and for them this takes the division out of
// the pair's chain; any other denominator divides.
QUOR_AVX2_INLINE __m256 Quotient(__m256 numerator, __m256 denominator)
{
    const __m256i bits = _mm256_castps_si256(denominator);
    // Biased exponent in [1, 253] (so 2^(127 - e) is normal), positive, no
    // mantissa: bits - 2^23 below 253 * 2^23 exactly then, once the mantissa
    // is known to be zero.
    const __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi32(0x007FFFFF));
    const __m256i offset = _mm256_sub_epi32(bits, _mm256_set1_epi32(0x00800000));
    const __m256i outside =
        _mm256_or_si256(mantissa, _mm256_cmpgt_epi32(offset, _mm256_set1_epi32(252 << 23)));
    if (_mm256_testz_si256(outside, outside) && _mm256_testz_si256(offset, _mm256_set1_epi32(INT32_MIN)))
    {
        const __m256 reciprocal = _mm256_castsi256_ps(_mm256_sub_epi32(_mm256_set1_epi32(254 << 23), bits));
        return _mm256_mul_ps(numerator, reciprocal);
    }
    return _mm256_div_ps(numerator, denominator);
}

QUOR_AVX2_INLINE void DistancePair(const Reader& reader, const int32_t* i, const float* restLengths,
                                   const float* stiffnesses, AlphaTilde& alpha, const float* lambdas,
                                   __m256& updatedLambdas, RoleCorrections& outA, RoleCorrections& outB)
{
    __m256 x, y, z, w, wa, wb;
    PairDifferences<true>(reader, i, x, y, z, w, wa, wb);
    const __m256 s01 = Load2Unaligned(stiffnesses, stiffnesses + 8);
    const __m256 s23 = Load2Unaligned(stiffnesses + 4, stiffnesses + 12);
    const __m256 compliance = _mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 maxCompression = _mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 lambda = _mm256_loadu_ps(lambdas);
    const __m256 epsilon = _mm256_set1_ps(kEpsilon);

    const __m256 length = Lengths(x, y, z, w);
    const __m256 stretch = _mm256_sub_ps(length, _mm256_loadu_ps(restLengths));
    const __m256 C = _mm256_sub_ps(
        stretch, _mm256_max_ps(_mm256_min_ps(stretch, _mm256_setzero_ps()), Negate(maxCompression)));
    const __m256 alphaTilde = alpha.Of(compliance);
    const __m256 numerator = _mm256_sub_ps(Negate(C), _mm256_mul_ps(alphaTilde, lambda));
    const __m256 denominator = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(wa, wb), alphaTilde), epsilon);
    const __m256 deltaLambda = Quotient(numerator, denominator);
    updatedLambdas = _mm256_add_ps(lambda, deltaLambda);

    const __m256 inverseLength = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(length, epsilon));
    ScaleRows(x, y, z, w, _mm256_mul_ps(_mm256_mul_ps(wa, deltaLambda), inverseLength), outA);
    ScaleRows(x, y, z, w, _mm256_mul_ps(Negate(_mm256_mul_ps(wb, deltaLambda)), inverseLength), outB);
}

QUOR_AVX2_INLINE void TetherPair(const Reader& reader, const int32_t* i, const float* maxLengthScales,
                                 const float* compliances, AlphaTilde& alpha, const float* lambdas,
                                 __m256& updatedLambdas, RoleCorrections& out)
{
    __m256 x, y, z, w, unused;
    PairDifferences<false>(reader, i, x, y, z, w, unused, unused);
    const __m256 m01 = Load2Unaligned(maxLengthScales, maxLengthScales + 8);
    const __m256 m23 = Load2Unaligned(maxLengthScales + 4, maxLengthScales + 12);
    const __m256 length = _mm256_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 scale = _mm256_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 lambda = _mm256_loadu_ps(lambdas);
    const __m256 epsilon = _mm256_set1_ps(kEpsilon);

    const __m256 distance = Lengths(x, y, z, w);
    const __m256 C = _mm256_sub_ps(distance, _mm256_mul_ps(length, scale));
    const __m256 taut = _mm256_cmp_ps(C, _mm256_setzero_ps(), _CMP_GT_OS);
    const __m256 alphaTilde = alpha.Of(_mm256_loadu_ps(compliances));
    const __m256 numerator = _mm256_sub_ps(Negate(C), _mm256_mul_ps(alphaTilde, lambda));
    const __m256 denominator = _mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(1.0f), alphaTilde), epsilon);
    const __m256 deltaLambda = _mm256_and_ps(taut, _mm256_div_ps(numerator, denominator));
    updatedLambdas = _mm256_add_ps(lambda, deltaLambda);

    const __m256 inverseLength = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(distance, epsilon));
    ScaleRows(x, y, z, w, _mm256_mul_ps(deltaLambda, inverseLength), out);
}

// Rows x, y, z of the points of one role of both packets' triples (offset 0
// for a, 1 for b, 2 for v), and their inverse masses.
QUOR_AVX2_INLINE void GatherRole(const Reader& reader, const int32_t* i, int role, __m256& x, __m256& y,
                                 __m256& z, __m256& w)
{
    const int32_t* j = i + 12;
    float m[2][4];
    __m256 r[4];
    for (int k = 0; k < 4; ++k)
    {
        const ptrdiff_t first = Twice(i[role + 3 * k]);
        const ptrdiff_t second = Twice(j[role + 3 * k]);
        r[k] = Load2(reader.Point(first), reader.Point(second));
        m[0][k] = reader.InverseMass(first);
        m[1][k] = reader.InverseMass(second);
    }
    Transpose(r[0], r[1], r[2], r[3]);
    x = r[0];
    y = r[1];
    z = r[2];
    w = _mm256_setr_ps(m[0][0], m[0][1], m[0][2], m[0][3], m[1][0], m[1][1], m[1][2], m[1][3]);
}

QUOR_AVX2_INLINE void BendPair(const Reader& reader, const int32_t* i, const float* restBends,
                               const float* stiffnesses, AlphaTilde& alpha, const float* lambdas,
                               __m256& updatedLambdas, RoleCorrections& outA, RoleCorrections& outB,
                               RoleCorrections& outV)
{
    __m256 ax, ay, az, bx, by, bz, vx, vy, vz, wa, wb, wv;
    GatherRole(reader, i, 0, ax, ay, az, wa);
    GatherRole(reader, i, 1, bx, by, bz, wb);
    GatherRole(reader, i, 2, vx, vy, vz, wv);
    const __m256 restBend = _mm256_loadu_ps(restBends);
    // (maximum bending, compliance) pairs, de-interleaved.
    const __m256 s01 = Load2Unaligned(stiffnesses, stiffnesses + 8);
    const __m256 s23 = Load2Unaligned(stiffnesses + 4, stiffnesses + 12);
    const __m256 maxBending = _mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 alphaTilde = alpha.Of(_mm256_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));

    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 oneThird = _mm256_set1_ps(kThird);

    const __m256 W = _mm256_add_ps(_mm256_add_ps(wa, wb), _mm256_mul_ps(two, wv));
    const __m256 dx = _mm256_sub_ps(vx, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(ax, bx), vx), oneThird));
    const __m256 dy = _mm256_sub_ps(vy, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(ay, by), vy), oneThird));
    const __m256 dz = _mm256_sub_ps(vz, _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(az, bz), vz), oneThird));
    const __m256 L = _mm256_sqrt_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz)));
    const __m256 C = _mm256_sub_ps(one, _mm256_div_ps(_mm256_add_ps(restBend, maxBending), L));
    const __m256 active =
        _mm256_and_ps(_mm256_cmp_ps(W, zero, _CMP_NEQ_UQ),
                      _mm256_and_ps(_mm256_cmp_ps(L, zero, _CMP_GT_OS), _mm256_cmp_ps(C, zero, _CMP_GE_OS)));

    const __m256 lambda = _mm256_loadu_ps(lambdas);
    const __m256 numerator = _mm256_sub_ps(_mm256_sub_ps(zero, C), _mm256_mul_ps(alphaTilde, lambda));
    const __m256 denominator = _mm256_add_ps(_mm256_add_ps(W, alphaTilde), _mm256_set1_ps(kEpsilon));
    const __m256 deltaLambda = _mm256_and_ps(active, _mm256_div_ps(numerator, denominator));
    updatedLambdas = _mm256_add_ps(lambda, deltaLambda);

    const __m256 sa = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), wa), deltaLambda);
    const __m256 sb = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(-2.0f), wb), deltaLambda);
    const __m256 sv = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(4.0f), wv), deltaLambda);
    RowsToPoints(_mm256_and_ps(active, _mm256_mul_ps(sa, dx)), _mm256_and_ps(active, _mm256_mul_ps(sa, dy)),
                 _mm256_and_ps(active, _mm256_mul_ps(sa, dz)), outA);
    RowsToPoints(_mm256_and_ps(active, _mm256_mul_ps(sb, dx)), _mm256_and_ps(active, _mm256_mul_ps(sb, dy)),
                 _mm256_and_ps(active, _mm256_mul_ps(sb, dz)), outB);
    RowsToPoints(_mm256_and_ps(active, _mm256_mul_ps(sv, dx)), _mm256_and_ps(active, _mm256_mul_ps(sv, dy)),
                 _mm256_and_ps(active, _mm256_mul_ps(sv, dz)), outV);
}

// ---------------------------------------------------------------------------
// Commits.

// Stores point k of both packets of one role to `out` at `stride`, first
// packet then second (`secondOffset` points further on).
QUOR_AVX2_INLINE void StorePoints(const RoleCorrections& role, float* out, int stride, int secondOffset)
{
    for (int k = 0; k < 4; ++k)
    {
        _mm_store_ps(out + 4 * (k * stride), _mm256_castps256_ps128(role.points[k]));
        _mm_store_ps(out + 4 * (secondOffset + k * stride), _mm256_extractf128_ps(role.points[k], 1));
    }
}

// Bits of one role spread to the index order: bit (h * packetPoints +
// k * stride + offset) for point k of packet h.
QUOR_AVX2_INLINE uint32_t SpreadBits(int counted, int stride, int offset, int packetPoints)
{
    uint32_t bits = 0;
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k)
            if (counted >> (4 * h + k) & 1)
                bits |= 1u << (h * packetPoints + k * stride + offset);
    return bits;
}

// positions[p] += (0 + delta) * factor for the counted points of one role,
// what ApplyCorrectionInPlace does; the product is left out for a factor of
// exactly 1, where it changes nothing. `first` and `second` are the two
// packets' indices of the role, `stride` apart. With `all`, every point is
// counted (as nearly always), and each two go as one register.
template <bool Scaled, bool All>
QUOR_AVX2_INLINE void AddInPlace(float* positions, const RoleCorrections& role, const int32_t* first,
                                 const int32_t* second, int stride, __m256 factor)
{
    for (int k = 0; k < 4; ++k)
    {
        __m256 c = _mm256_add_ps(_mm256_setzero_ps(), role.points[k]);
        if (Scaled)
            c = _mm256_mul_ps(c, factor);
        float* p0 = Point(positions, first[k * stride]);
        float* p1 = Point(positions, second[k * stride]);
        if (All)
        {
            const __m256 moved = _mm256_add_ps(Load2(p0, p1), c);
            _mm_store_ps(p0, _mm256_castps256_ps128(moved));
            _mm_store_ps(p1, _mm256_extractf128_ps(moved, 1));
            continue;
        }
        if (role.counted >> k & 1)
            _mm_store_ps(p0, _mm_add_ps(_mm_load_ps(p0), _mm256_castps256_ps128(c)));
        if (role.counted >> (4 + k) & 1)
            _mm_store_ps(p1, _mm_add_ps(_mm_load_ps(p1), _mm256_extractf128_ps(c, 1)));
    }
}

// AddInPlace for the roles of both packets, as one of four instantiations.
template <bool Scaled, bool All, int n>
QUOR_AVX2_INLINE void AddRolesInPlace(float* positions, const RoleCorrections (&roles)[n],
                                      const int32_t* indices, __m256 factor)
{
    // n roles: n indices per constraint, 4 n per packet.
    for (int r = 0; r < n; ++r)
        AddInPlace<Scaled, All>(positions, roles[r], indices + r, indices + 4 * n + r, n, factor);
}

template <int n>
QUOR_AVX2_INLINE void CommitInPlace(float* positions, const RoleCorrections (&roles)[n],
                                    const int32_t* indices, float factor)
{
    int all = 0xFF;
    for (int r = 0; r < n; ++r)
        all &= roles[r].counted;
    const __m256 f = _mm256_set1_ps(factor);
    if (factor == 1.0f)
    {
        if (all == 0xFF)
            AddRolesInPlace<false, true>(positions, roles, indices, f);
        else
            AddRolesInPlace<false, false>(positions, roles, indices, f);
    }
    else
    {
        if (all == 0xFF)
            AddRolesInPlace<true, true>(positions, roles, indices, f);
        else
            AddRolesInPlace<true, false>(positions, roles, indices, f);
    }
}

// AccumulateCorrection of point k of packet h of one role, when counted.
QUOR_AVX2_INLINE void AccumulatePoint(const Particles& particles, const RoleCorrections& role, int h, int k,
                                      int32_t p)
{
    if (!(role.counted >> (4 * h + k) & 1))
        return;
    const __m128 delta =
        h == 0 ? _mm256_castps256_ps128(role.points[k]) : _mm256_extractf128_ps(role.points[k], 1);
    float* accumulated = Point(particles.positionDeltas, p);
    _mm_store_ps(accumulated, _mm_add_ps(_mm_load_ps(accumulated), delta));
    particles.positionConstraintCounts[p] += 1;
}
} // namespace

// ---------------------------------------------------------------------------

uint32_t EvaluateDistancePair(const float* positions, const float* invMasses, const int32_t* indices,
                              const float* restLengths, const float* stiffnesses, float dtSquared,
                              float* lambdas, float* deltas)
{
    Reader reader{positions, invMasses};
    AlphaTilde alpha(dtSquared);
    __m256 updated;
    RoleCorrections a, b;
    DistancePair(reader, indices, restLengths, stiffnesses, alpha, lambdas, updated, a, b);
    _mm256_storeu_ps(lambdas, updated);
    StorePoints(a, deltas, 2, 8);
    StorePoints(b, deltas + 4, 2, 8);
    return SpreadBits(a.counted, 2, 0, 8) | SpreadBits(b.counted, 2, 1, 8);
}

uint32_t EvaluateTetherPair(const float* positions, const int32_t* indices, const float* maxLengthScales,
                            const float* compliances, float dtSquared, float* lambdas, float* deltas)
{
    Reader reader{positions, nullptr};
    AlphaTilde alpha(dtSquared);
    __m256 updated;
    RoleCorrections t;
    TetherPair(reader, indices, maxLengthScales, compliances, alpha, lambdas, updated, t);
    _mm256_storeu_ps(lambdas, updated);
    StorePoints(t, deltas, 1, 4);
    return SpreadBits(t.counted, 1, 0, 4);
}

uint32_t SolveBendPair(const float* positions, const float* invMasses, const int32_t* indices,
                       const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                       float* deltas)
{
    Reader reader{positions, invMasses};
    AlphaTilde alpha(dtSquared);
    __m256 updated;
    RoleCorrections a, b, v;
    BendPair(reader, indices, restBends, stiffnesses, alpha, lambdas, updated, a, b, v);
    _mm256_storeu_ps(lambdas, updated);
    StorePoints(a, deltas, 3, 12);
    StorePoints(b, deltas + 4, 3, 12);
    StorePoints(v, deltas + 8, 3, 12);
    return SpreadBits(a.counted, 3, 0, 12) | SpreadBits(b.counted, 3, 1, 12) |
           SpreadBits(v.counted, 3, 2, 12);
}

namespace
{
// ---------------------------------------------------------------------------
// In place: the checks come first, integer work that overlaps the end of the
// previous pair (read with the positions instead, the counts cost more).

QUOR_AVX2_INLINE bool DistancePairInPlace(const Particles& particles, const PairChecks& checks, int q,
                                          const int32_t* indices, const float* restLengths,
                                          const float* stiffnesses, AlphaTilde& alpha, float* lambdas,
                                          float factor)
{
    if (!checks.Known(q) && !None(Repeated16(LowHalves(LoadIndices(indices), LoadIndices(indices + 8)))))
        return false;
    checks.Remember(q);
    if (!checks.nothingPending && Pending<16>(particles.positionConstraintCounts, indices))
        return false;
    Reader reader{particles.positions, particles.invMasses};
    __m256 updated;
    RoleCorrections roles[2];
    DistancePair(reader, indices, restLengths, stiffnesses, alpha, lambdas, updated, roles[0], roles[1]);
    _mm256_storeu_ps(lambdas, updated);
    CommitInPlace(particles.positions, roles, indices, factor);
    return true;
}

QUOR_AVX2_INLINE bool TetherPairInPlace(const Particles& particles, const PairChecks& checks, int q,
                                        const int32_t* indices, const float* maxLengthScales,
                                        const float* compliances, AlphaTilde& alpha, float* lambdas,
                                        float factor)
{
    // Tethered particles (lower half: first packet) and anchors, de-interleaved.
    const __m256 i01 = _mm256_castsi256_ps(_mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indices))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + 8)), 1));
    const __m256 i23 = _mm256_castsi256_ps(_mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + 4))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + 12)), 1));
    const __m256i tethered = _mm256_castps_si256(_mm256_shuffle_ps(i01, i23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i anchors = _mm256_castps_si256(_mm256_shuffle_ps(i01, i23, _MM_SHUFFLE(3, 1, 3, 1)));
    // No tethered particle twice, none an anchor of the other packet (an
    // anchor of its own packet is read before anything moves, as in the
    // four-wide path), nothing pending on any of the particles.
    if (!checks.Known(q) &&
        !None(_mm256_or_si256(Repeated(tethered), FoundInHalves(tethered, SwapHalves(anchors)))))
        return false;
    checks.Remember(q);
    if (!checks.nothingPending && Pending<16>(particles.positionConstraintCounts, indices))
        return false;
    Reader reader{particles.positions, nullptr};
    __m256 updated;
    RoleCorrections roles[1];
    TetherPair(reader, indices, maxLengthScales, compliances, alpha, lambdas, updated, roles[0]);
    _mm256_storeu_ps(lambdas, updated);
    // The tethered particles are the first of each (tethered, anchor) pair.
    const __m256 f = _mm256_set1_ps(factor);
    if (factor == 1.0f)
        AddInPlace<false, false>(particles.positions, roles[0], indices, indices + 8, 2, f);
    else
        AddInPlace<true, false>(particles.positions, roles[0], indices, indices + 8, 2, f);
    return true;
}

QUOR_AVX2_INLINE bool BendPairInPlace(const Particles& particles, const PairChecks& checks, int q,
                                      const int32_t* indices, const float* restBends,
                                      const float* stiffnesses, AlphaTilde& alpha, float* lambdas,
                                      float factor)
{
    if (!checks.Known(q))
    {
        const __m256i x = LowHalves(LoadIndices(indices), LoadIndices(indices + 8));
        const __m256i y = LowHalvesTwice(LoadIndices(indices + 16));
        if (!None(_mm256_or_si256(Repeated16(x), FoundOrRepeated16(x, y))))
            return false;
        checks.Remember(q);
    }
    if (!checks.nothingPending && Pending<24>(particles.positionConstraintCounts, indices))
        return false;
    Reader reader{particles.positions, particles.invMasses};
    __m256 updated;
    RoleCorrections roles[3];
    BendPair(reader, indices, restBends, stiffnesses, alpha, lambdas, updated, roles[0], roles[1], roles[2]);
    _mm256_storeu_ps(lambdas, updated);
    CommitInPlace(particles.positions, roles, indices, factor);
    return true;
}

// ---------------------------------------------------------------------------

QUOR_AVX2_INLINE void DistancePairAccumulate(const Particles& particles, const int32_t* indices,
                                             const float* restLengths, const float* stiffnesses,
                                             AlphaTilde& alpha, float* lambdas)
{
    Reader reader{particles.positions, particles.invMasses};
    __m256 updated;
    RoleCorrections a, b;
    DistancePair(reader, indices, restLengths, stiffnesses, alpha, lambdas, updated, a, b);
    _mm256_storeu_ps(lambdas, updated);
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k)
        {
            AccumulatePoint(particles, a, h, k, indices[8 * h + 2 * k]);
            AccumulatePoint(particles, b, h, k, indices[8 * h + 2 * k + 1]);
        }
}

QUOR_AVX2_INLINE void TetherPairAccumulate(const Particles& particles, const int32_t* indices,
                                           const float* maxLengthScales, const float* compliances,
                                           AlphaTilde& alpha, float* lambdas)
{
    Reader reader{particles.positions, nullptr};
    __m256 updated;
    RoleCorrections t;
    TetherPair(reader, indices, maxLengthScales, compliances, alpha, lambdas, updated, t);
    _mm256_storeu_ps(lambdas, updated);
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k)
            AccumulatePoint(particles, t, h, k, indices[8 * h + 2 * k]);
}

QUOR_AVX2_INLINE void BendPairAccumulate(const Particles& particles, const int32_t* indices,
                                         const float* restBends, const float* stiffnesses, AlphaTilde& alpha,
                                         float* lambdas)
{
    Reader reader{particles.positions, particles.invMasses};
    __m256 updated;
    RoleCorrections a, b, v;
    BendPair(reader, indices, restBends, stiffnesses, alpha, lambdas, updated, a, b, v);
    _mm256_storeu_ps(lambdas, updated);
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k)
        {
            AccumulatePoint(particles, a, h, k, indices[12 * h + 3 * k]);
            AccumulatePoint(particles, b, h, k, indices[12 * h + 3 * k + 1]);
            AccumulatePoint(particles, v, h, k, indices[12 * h + 3 * k + 2]);
        }
}
} // namespace

// ---------------------------------------------------------------------------
// Runs of pairs: one call for as many pairs as a pass has in a row, so that
// the call, the saved registers and the constants are paid once per run.

int ProjectDistancePairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                                const float* restLengths, const float* stiffnesses, float dtSquared,
                                float* lambdas, float factor, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        if (!DistancePairInPlace(particles, checks, q, indices + 16 * q, restLengths + 8 * q,
                                 stiffnesses + 16 * q, alpha, lambdas + 8 * q, factor))
            return q;
    return pairs;
}

int ProjectTetherPairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                              const float* maxLengthScales, const float* compliances, float dtSquared,
                              float* lambdas, float factor, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        if (!TetherPairInPlace(particles, checks, q, indices + 16 * q, maxLengthScales + 16 * q,
                               compliances + 8 * q, alpha, lambdas + 8 * q, factor))
            return q;
    return pairs;
}

int SolveBendPairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                          const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                          float factor, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        if (!BendPairInPlace(particles, checks, q, indices + 24 * q, restBends + 8 * q, stiffnesses + 16 * q,
                             alpha, lambdas + 8 * q, factor))
            return q;
    return pairs;
}

void AccumulateDistancePairs(const Particles& particles, const int32_t* indices, const float* restLengths,
                             const float* stiffnesses, float dtSquared, float* lambdas, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        DistancePairAccumulate(particles, indices + 16 * q, restLengths + 8 * q, stiffnesses + 16 * q, alpha,
                               lambdas + 8 * q);
}

void AccumulateTetherPairs(const Particles& particles, const int32_t* indices, const float* maxLengthScales,
                           const float* compliances, float dtSquared, float* lambdas, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        TetherPairAccumulate(particles, indices + 16 * q, maxLengthScales + 16 * q, compliances + 8 * q,
                             alpha, lambdas + 8 * q);
}

void AccumulateBendPairs(const Particles& particles, const int32_t* indices, const float* restBends,
                         const float* stiffnesses, float dtSquared, float* lambdas, int pairs)
{
    AlphaTilde alpha(dtSquared);
    for (int q = 0; q < pairs; ++q)
        BendPairAccumulate(particles, indices + 24 * q, restBends + 8 * q, stiffnesses + 16 * q, alpha,
                           lambdas + 8 * q);
}
} // namespace Avx2Kernels
} // namespace Quor

#endif
