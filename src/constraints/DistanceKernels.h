#pragma once
// The maths of the distance-like constraints, free of batches and solvers so
// that the four-wide paths can be checked against the one-constraint paths and
// both against closed forms.
//
// Distance and tether constraints follow extended position-based dynamics
// (Macklin, Mueller and Chentanez, "XPBD: Position-Based Simulation of
// Compliant Constrained Dynamics", 2016): per constraint
//     dlambda = (-C - alphaTilde * lambda) / (sum of w |grad C|^2 + alphaTilde),
//     dx_i    = w_i * grad_i C * dlambda,
// with alphaTilde = compliance / dt^2, and an epsilon in the denominator so that
// a constraint between two fixed particles stays finite.
//
// The chain solver solves the linearised length constraints of a whole chain
// at once, (J W J^T) x = C, which for a chain is tridiagonal and solved exactly
// by the Thomas algorithm; long ropes then stay inextensible with very few
// iterations instead of relying on Gauss-Seidel to propagate corrections.
#include "constraints/Corrections.h"
#include "math/MathTypes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUOR_DISTANCE_KERNELS_SSE 1
#else
#define QUOR_DISTANCE_KERNELS_SSE 0
#endif

namespace Quor
{
namespace DistanceKernels
{
// Length of a four-float difference, summed in a fixed order ((x + y) + z) + w
// that the four-wide paths reproduce lane by lane, so both paths round alike.
// w is zero during a step, so this is the length over x, y and z.
inline float Length(const Vector4& d)
{
    return std::sqrt(((d.x() * d.x() + d.y() * d.y()) + d.z() * d.z()) + d.w() * d.w());
}

// Zero corrections are told apart by the one rule every kind follows.
using Quor::ExceedsEpsilon;

// ---------------------------------------------------------------------------
// Distance: C = x - max(min(x, 0), -m) with x = |pa - pb| - restLength, so the
// constraint pulls whenever stretched, ignores compression up to m and pushes
// back only beyond it (cloth may buckle a little without fighting bending).
// Updates `lambda` and writes both corrections.
inline void EvaluateDistance(const Vector4& pa, const Vector4& pb, float wa, float wb, float restLength,
                             float compliance, float maxCompression, float dtSquared, float& lambda,
                             Vector4& deltaA, Vector4& deltaB)
{
    const Vector4 d = pa - pb;
    const float length = Length(d);
    const float x = length - restLength;
    const float C = x - std::max(std::min(x, 0.0f), -maxCompression);
    const float alphaTilde = compliance / dtSquared;
    const float deltaLambda = (-C - alphaTilde * lambda) / (((wa + wb) + alphaTilde) + float_epsilon);
    // n = d / (L + eps), folded into the scale of d: one division instead of
    // four, and the same operations as the four-wide path.
    const float inverseLength = 1.0f / (length + float_epsilon);
    deltaA = d * ((wa * deltaLambda) * inverseLength);
    deltaB = d * (-(wb * deltaLambda) * inverseLength);
    lambda += deltaLambda;
}

// ---------------------------------------------------------------------------
// Tether: C = |pa - pb| - length * scale, active only when positive. The
// inverse masses do not enter: the tethered particle is pulled back as if it
// had inverse mass 1 and the anchor were fixed, which is what keeps cloth
// attached to animated anchors however heavy or pinned it is. A slack tether
// leaves `lambda` as it is and writes a zero delta.
inline void EvaluateTether(const Vector4& pa, const Vector4& pb, float length, float scale, float compliance,
                           float dtSquared, float& lambda, Vector4& deltaA)
{
    const Vector4 d = pa - pb;
    const float distance = Length(d);
    const float C = distance - length * scale;
    if (!(C > 0.0f))
    {
        deltaA.setZero();
        return;
    }
    const float alphaTilde = compliance / dtSquared;
    const float deltaLambda = (-C - alphaTilde * lambda) / ((1.0f + alphaTilde) + float_epsilon);
    // delta = deltaLambda d / (L + eps), as one scale of d.
    deltaA = d * (deltaLambda * (1.0f / (distance + float_epsilon)));
    lambda += deltaLambda;
}

// ---------------------------------------------------------------------------
// Four-wide packets. Each takes the batch's arrays at the packet's first
// constraint and gathers the four constraints' particle differences; the
// lengths, constraint values and multiplier updates are computed on
// structure-of-arrays registers (x0..x3, y0..y3, z0..z3, w0..w3), and each
// correction goes back as its gathered difference times its lane's factor.
// `lambdas` must be 16-byte aligned: the four multipliers are read and written
// as one vector. The per-constraint result is the one of the scalar functions
// above up to rounding (the operations are the same, lane by lane).
#if QUOR_DISTANCE_KERNELS_SSE
namespace Detail
{
inline __m128 Negate(__m128 v)
{
    return _mm_xor_ps(v, _mm_set1_ps(-0.0f));
}

// Differences d_k = p[a_k] - p[b_k] of the four (a, b) pairs, as gathered
// (one vector per constraint).
inline void GatherDifferences(const Vector4* positions, const int32_t* indices, __m128 (&d)[4])
{
    for (int k = 0; k < 4; ++k)
        d[k] = _mm_sub_ps(_mm_load_ps(positions[indices[2 * k]].data()),
                          _mm_load_ps(positions[indices[2 * k + 1]].data()));
}

// Lengths of the four differences, over x, y, z and w (w is zero during a
// step), summed in the order of Length().
inline __m128 Lengths(const __m128 (&d)[4])
{
    __m128 x = d[0];
    __m128 y = d[1];
    __m128 z = d[2];
    __m128 w = d[3];
    _MM_TRANSPOSE4_PS(x, y, z, w);
    const __m128 squared = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)), _mm_mul_ps(w, w));
    return _mm_sqrt_ps(squared);
}

// d_k times lane k of s.
template <int k> inline __m128 ScaleByLane(__m128 d, __m128 s)
{
    return _mm_mul_ps(d, _mm_shuffle_ps(s, s, _MM_SHUFFLE(k, k, k, k)));
}

// out[k * stride] = d_k * s_k: the corrections go back along the gathered
// differences, so no transpose is needed on the way out.
inline void ScatterScaled(const __m128 (&d)[4], __m128 s, Vector4* out, int stride)
{
    _mm_store_ps(out[0].data(), ScaleByLane<0>(d[0], s));
    _mm_store_ps(out[stride].data(), ScaleByLane<1>(d[1], s));
    _mm_store_ps(out[2 * stride].data(), ScaleByLane<2>(d[2], s));
    _mm_store_ps(out[3 * stride].data(), ScaleByLane<3>(d[3], s));
}
} // namespace Detail
#endif

// Four distance constraints. `indices` holds the four (a, b) pairs, `restLengths`
// four values, `stiffnesses` four (compliance, maximum compression) pairs.
// `deltas` receives the corrections in the order (a0, b0, a1, b1, a2, b2, a3, b3).
inline void EvaluateDistancePacket(const Vector4* positions, const float* invMasses, const int32_t* indices,
                                   const float* restLengths, const float* stiffnesses, float dtSquared,
                                   float* lambdas, Vector4 (&deltas)[8])
{
#if QUOR_DISTANCE_KERNELS_SSE
    using namespace Detail;
    __m128 d[4];
    GatherDifferences(positions, indices, d);
    const __m128 wa = _mm_setr_ps(invMasses[indices[0]], invMasses[indices[2]], invMasses[indices[4]],
                                  invMasses[indices[6]]);
    const __m128 wb = _mm_setr_ps(invMasses[indices[1]], invMasses[indices[3]], invMasses[indices[5]],
                                  invMasses[indices[7]]);
    const __m128 s01 = _mm_loadu_ps(stiffnesses);
    const __m128 s23 = _mm_loadu_ps(stiffnesses + 4);
    const __m128 compliance = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 maxCompression = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 lambda = _mm_load_ps(lambdas);
    const __m128 epsilon = _mm_set1_ps(float_epsilon);

    const __m128 length = Lengths(d);
    const __m128 x = _mm_sub_ps(length, _mm_loadu_ps(restLengths));
    const __m128 C = _mm_sub_ps(x, _mm_max_ps(_mm_min_ps(x, _mm_setzero_ps()), Negate(maxCompression)));
    const __m128 alphaTilde = _mm_div_ps(compliance, _mm_set1_ps(dtSquared));
    const __m128 numerator = _mm_sub_ps(Negate(C), _mm_mul_ps(alphaTilde, lambda));
    const __m128 denominator = _mm_add_ps(_mm_add_ps(_mm_add_ps(wa, wb), alphaTilde), epsilon);
    const __m128 deltaLambda = _mm_div_ps(numerator, denominator);
    _mm_store_ps(lambdas, _mm_add_ps(lambda, deltaLambda));

    const __m128 inverseLength = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(length, epsilon));
    ScatterScaled(d, _mm_mul_ps(_mm_mul_ps(wa, deltaLambda), inverseLength), deltas, 2);
    ScatterScaled(d, _mm_mul_ps(Negate(_mm_mul_ps(wb, deltaLambda)), inverseLength), deltas + 1, 2);
#else
    for (int k = 0; k < 4; ++k)
    {
        const int a = indices[2 * k];
        const int b = indices[2 * k + 1];
        EvaluateDistance(positions[a], positions[b], invMasses[a], invMasses[b], restLengths[k],
                         stiffnesses[2 * k], stiffnesses[2 * k + 1], dtSquared, lambdas[k], deltas[2 * k],
                         deltas[2 * k + 1]);
    }
#endif
}

// Four tethers. `indices` holds the four (tethered, anchor) pairs,
// `maxLengthScales` four (length, scale) pairs, `compliances` four values.
// `deltas` receives the tethered particles' corrections; slack tethers give
// zero and keep their multiplier.
inline void EvaluateTetherPacket(const Vector4* positions, const int32_t* indices,
                                 const float* maxLengthScales, const float* compliances, float dtSquared,
                                 float* lambdas, Vector4 (&deltas)[4])
{
#if QUOR_DISTANCE_KERNELS_SSE
    using namespace Detail;
    __m128 d[4];
    GatherDifferences(positions, indices, d);
    const __m128 m01 = _mm_loadu_ps(maxLengthScales);
    const __m128 m23 = _mm_loadu_ps(maxLengthScales + 4);
    const __m128 length = _mm_shuffle_ps(m01, m23, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 scale = _mm_shuffle_ps(m01, m23, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 lambda = _mm_load_ps(lambdas);
    const __m128 epsilon = _mm_set1_ps(float_epsilon);

    const __m128 distance = Lengths(d);
    const __m128 C = _mm_sub_ps(distance, _mm_mul_ps(length, scale));
    const __m128 taut = _mm_cmpgt_ps(C, _mm_setzero_ps());
    const __m128 alphaTilde = _mm_div_ps(_mm_loadu_ps(compliances), _mm_set1_ps(dtSquared));
    const __m128 numerator = _mm_sub_ps(Negate(C), _mm_mul_ps(alphaTilde, lambda));
    const __m128 denominator = _mm_add_ps(_mm_add_ps(_mm_set1_ps(1.0f), alphaTilde), epsilon);
    // Slack lanes get exactly zero (whatever the division gave), so their
    // multipliers and particles stay as they are.
    const __m128 deltaLambda = _mm_and_ps(taut, _mm_div_ps(numerator, denominator));
    _mm_store_ps(lambdas, _mm_add_ps(lambda, deltaLambda));

    const __m128 inverseLength = _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(distance, epsilon));
    ScatterScaled(d, _mm_mul_ps(deltaLambda, inverseLength), deltas, 1);
#else
    for (int k = 0; k < 4; ++k)
        EvaluateTether(positions[indices[2 * k]], positions[indices[2 * k + 1]], maxLengthScales[2 * k],
                       maxLengthScales[2 * k + 1], compliances[k], dtSquared, lambdas[k], deltas[k]);
#endif
}

// ---------------------------------------------------------------------------
// Chains. Temporaries of one chain solve, m entries each for m segments.
// Reused between solves: resizing never gives memory back, so once a thread has
// solved its longest chain it allocates no more.
struct ChainScratch
{
    AlignedVector<Vector4> normals;
    std::vector<float> lower;
    std::vector<float> diagonal;
    std::vector<float> upper;
    std::vector<float> values;
    std::vector<float> cPrime;
    std::vector<float> dPrime;
    std::vector<float> solution;

    void Resize(size_t m)
    {
        normals.resize(m);
        lower.resize(m);
        diagonal.resize(m);
        upper.resize(m);
        values.resize(m);
        cPrime.resize(m);
        dPrime.resize(m);
        solution.resize(m);
    }
};

// Solves the chain of the `numIndices` particles indices[0 .. numIndices - 1]
// with segment lengths kept in [minLength, maxLength], and calls
// accumulate(k, delta_k) for every particle k in order, fixed ones included
// (their delta is zero). Segment j has C_j = L_j - maxLength when L_j >= maxLength,
// L_j - minLength when L_j <= minLength, else 0, and gradient +-n_j on its two
// particles. Nothing is called for numIndices <= 0.
template <typename Accumulate>
void SolveChain(const Vector4* positions, const float* invMasses, const int32_t* indices, int numIndices,
                float minLength, float maxLength, ChainScratch& scratch, Accumulate&& accumulate)
{
    if (numIndices <= 0)
        return;
    const int m = numIndices - 1;
    scratch.Resize(static_cast<size_t>(m));
    Vector4* n = scratch.normals.data();
    float* a = scratch.lower.data();
    float* b = scratch.diagonal.data();
    float* c = scratch.upper.data();
    float* C = scratch.values.data();
    float* cp = scratch.cPrime.data();
    float* dp = scratch.dPrime.data();
    float* x = scratch.solution.data();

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

    // J W J^T: segments j and j + 1 share particle j + 1, whose gradients are
    // -n_j and +n_{j+1}.
    for (int j = 0; j < m; ++j)
    {
        const float wj = invMasses[indices[j]];
        const float wj1 = invMasses[indices[j + 1]];
        a[j] = j > 0 ? -wj * n[j].dot(n[j - 1]) : 0.0f;
        b[j] = wj + wj1;
        c[j] = j + 1 < m ? -wj1 * n[j].dot(n[j + 1]) : 0.0f;
    }

    // Thomas algorithm. A pivot of exactly zero (both particles of a segment
    // fixed, nothing to move) gives that segment no correction instead of a
    // division by zero.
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

    // delta_k = -W J^T x: particle k is the second particle of segment k - 1
    // and the first of segment k.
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
} // namespace DistanceKernels
} // namespace Quor
