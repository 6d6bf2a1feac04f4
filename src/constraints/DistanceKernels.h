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
// Chains.
//
// A solve linearises the segment lengths at the current positions and solves
// (J W J^T) x = C exactly; the step is -W J^T x. This is the fast projection of
// Goldenthal et al. ("Efficient Simulation of Inextensible Cloth", 2007): one
// Gauss-Newton step towards the constraint manifold.
//
// The step is only as good as the linearisation, and on long taut chains it is
// not. The tridiagonal matrix itself stays harmless: with equal masses, fixed
// ends or not, every Thomas pivot is at least half its diagonal whatever the
// angles between segments (a fold, n_j . n_{j+1} = -1, only flips the sign of
// an off-diagonal term). What grows is the reach of the solve: a violation
// moves every particle of the straight, taut stretch of chain behind it (a
// stretched first segment of a fixed chain slides the whole chain back), so
// the multipliers grow with the length of that stretch, and where the chain
// bends they turn into sideways steps x_j (n_{j-1} - n_j) far larger than the
// violation. A sideways step t lengthens its segment by about |t|^2 / 2L,
// which the linearisation does not see. On a chain of a thousand 1 cm
// segments swinging at 240 Hz that second-order stretch exceeds the violation
// being corrected within a few dozen steps: the step leaves the chain farther
// off than it found it, every later solve amplifies it again, and the stretch
// feeds the velocities until the chain is several times its length. A
// double-precision solve does the same. Scaling the step down or clamping each
// particle's step to a segment length makes it worse (what is left is pulled
// on again by the next solve), and finishing with a projection from the fixed
// end outwards, or with the segments' geometric stiffness lumped onto the
// particles, settles the lengths but puts the chain somewhere that feeds it
// energy; the lengths have to be solved nonlinearly with mass-weighted steps.
//
// So a solve whose step does not reduce the chain's largest violation, and
// leaves more than kChainSettledViolation of it, is finished on a copy of the
// chain: rounds of per-segment projections (the even segments, then the odd
// ones: one Gauss-Seidel sweep whose passes have no particle in common), which
// remove the local second-order stretch at the bends, each followed by
// another linearised solve, which carries the long-range part, until the
// violation is below kChainSettledViolation or kChainFallbackRounds rounds
// have run. Both parts move particles only by internal, mass-weighted
// corrections. A chain whose steps converge (short and moderately long chains
// at ordinary time steps, and any chain close to its lengths) never takes
// that path: it gets exactly the one linearised step, bit for bit.

// Largest violation, as a fraction of the limit it breaks, below which a chain
// counts as settled: well under what can be seen, and above the rounding of
// float positions a few metres from the origin for centimetre segments.
constexpr float kChainSettledViolation = 1e-3f;
// Rounds of the nonlinear finish at most. On the swinging thousand-segment
// chain the solves that need it settle in about 15 rounds, a few in more, and
// with at most 32 the chain drifted past 1 % of its length; a chain far off its
// lengths may use them all and is then left where they got it, for the next
// solve to continue.
constexpr int kChainFallbackRounds = 64;

// Temporaries of one chain solve. Reused between solves: resizing never gives
// memory back, so once a thread has solved its longest chain it allocates no
// more.
struct ChainScratch
{
    // m entries each, for m segments.
    AlignedVector<Vector4> normals;
    std::vector<float> lower;
    std::vector<float> diagonal;
    std::vector<float> upper;
    std::vector<float> values;
    std::vector<float> cPrime;
    std::vector<float> dPrime;
    std::vector<float> solution;
    // m + 1 entries each: the step of the latest linearised solve, and the
    // copy of the chain (positions and inverse masses, in chain order) that the
    // nonlinear finish works on.
    AlignedVector<Vector4> points;
    std::vector<float> weights;
    AlignedVector<Vector4> steps;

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
        points.resize(m + 1);
        weights.resize(m + 1);
        steps.resize(m + 1);
    }
};

// The limits [minLength, maxLength] of a chain's segments.
struct ChainLimits
{
    ChainLimits(float minimum, float maximum)
        : minLength(minimum), maxLength(maximum), perMinLength(1.0f / std::max(minimum, float_epsilon)),
          perMaxLength(1.0f / std::max(maximum, float_epsilon))
    {
    }

    // C of a segment of `length`.
    float Violation(float length) const
    {
        if (length >= maxLength)
            return length - maxLength;
        if (length <= minLength)
            return length - minLength;
        return 0.0f;
    }

    // |C| as a fraction of the limit it breaks.
    float Relative(float C) const { return std::fabs(C) * (C > 0.0f ? perMaxLength : perMinLength); }

    // The largest relative violation of segments whose squared lengths, over
    // the squared limits, range over [lowest, highest]: the extremes decide, so
    // a pass over many segments needs no square root per segment.
    float RelativeFromSquaredRatios(float lowest, float highest) const
    {
        const float stretch = std::sqrt(highest) - 1.0f;
        const float compression = minLength > 0.0f ? 1.0f - std::sqrt(lowest) : 0.0f;
        return std::max(std::max(stretch, compression), 0.0f);
    }

    float minLength;
    float maxLength;
    float perMinLength;
    float perMaxLength;
};

namespace ChainDetail
{
// Solves the tridiagonal system (lower, diagonal, upper) x = values of the m
// segments in the scratch into solution, by the Thomas algorithm. A pivot of
// exactly zero (both particles of a segment fixed, nothing to move) gives that
// segment no correction instead of a division by zero.
inline void SolveTridiagonal(int m, ChainScratch& s)
{
    const float* a = s.lower.data();
    const float* b = s.diagonal.data();
    const float* c = s.upper.data();
    const float* C = s.values.data();
    float* cp = s.cPrime.data();
    float* dp = s.dPrime.data();
    float* x = s.solution.data();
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
}

// The particles of a chain as the solves read them: straight from the
// solver's arrays through the chain's indices, or from the scratch copy that
// the nonlinear finish works on.
struct IndexedParticles
{
    const Vector4* positions;
    const float* invMasses;
    const int32_t* indices;
    const Vector4& Position(int k) const { return positions[indices[k]]; }
    float Weight(int k) const { return invMasses[indices[k]]; }
};
struct ScratchParticles
{
    const Vector4* points;
    const float* weights;
    const Vector4& Position(int k) const { return points[k]; }
    float Weight(int k) const { return weights[k]; }
};

// The largest relative violation of a chain before and after a step.
struct ChainViolations
{
    float before;
    float after;
};

// One linearised solve of the chain: writes every particle's step to
// scratch.steps and returns the largest relative violation of the positions
// it started from and of the positions it leads to.
template <typename Particles>
ChainViolations LinearisedStep(const Particles& particles, int numIndices, const ChainLimits& limits,
                               ChainScratch& s)
{
    const int m = numIndices - 1;
    Vector4* n = s.normals.data();
    float* a = s.lower.data();
    float* b = s.diagonal.data();
    float* c = s.upper.data();
    float* C = s.values.data();
    const float* x = s.solution.data();
    Vector4* step = s.steps.data();

    float before = 0.0f;
    for (int j = 0; j < m; ++j)
    {
        const Vector4 d = particles.Position(j) - particles.Position(j + 1);
        const float length = d.norm();
        C[j] = limits.Violation(length);
        n[j] = d / (length + float_epsilon);
        before = std::max(before, limits.Relative(C[j]));
    }

    // J W J^T: segments j and j + 1 share particle j + 1, whose gradients are
    // -n_j and +n_{j+1}.
    for (int j = 0; j < m; ++j)
    {
        const float wj = particles.Weight(j);
        const float wj1 = particles.Weight(j + 1);
        a[j] = j > 0 ? -wj * n[j].dot(n[j - 1]) : 0.0f;
        b[j] = wj + wj1;
        c[j] = j + 1 < m ? -wj1 * n[j].dot(n[j + 1]) : 0.0f;
    }
    SolveTridiagonal(m, s);

    // step_k = -W J^T x: particle k is the second particle of segment k - 1
    // and the first of segment k. On the way, the squared lengths that the
    // steps give the segments, over the squared limits: their extremes give
    // the largest violation after the step without a square root per segment.
    const float perMin = limits.perMinLength * limits.perMinLength;
    const float perMax = limits.perMaxLength * limits.perMaxLength;
    float lowest = 1.0f;
    float highest = 1.0f;
    for (int k = 0; k < numIndices; ++k)
    {
        Vector4 sum = Vector4::Zero();
        if (k > 0)
            sum += x[k - 1] * n[k - 1];
        if (k < m)
            sum -= x[k] * n[k];
        step[k] = particles.Weight(k) * sum;
        if (k > 0)
        {
            const float squared =
                ((particles.Position(k - 1) + step[k - 1]) - (particles.Position(k) + step[k])).squaredNorm();
            lowest = std::min(lowest, squared * perMin);
            highest = std::max(highest, squared * perMax);
        }
    }
    return {before, limits.RelativeFromSquaredRatios(lowest, highest)};
}

// Projects every other segment of scratch.points, those j = first, first + 2,
// ..., each to its limits with mass-weighted corrections along it
// (position-based dynamics' distance projection), and returns the largest
// relative violation it found. No two of them share a particle, so the
// passes of the two parities together make one Gauss-Seidel sweep of the
// chain, with no dependency from one segment to the next within a pass.
inline float ProjectSegments(int numIndices, const ChainLimits& limits, int first, ChainScratch& s)
{
    Vector4* p = s.points.data();
    const float* w = s.weights.data();
    float largest = 0.0f;
    for (int j = first; j + 1 < numIndices; j += 2)
    {
        const Vector4 d = p[j] - p[j + 1];
        const float length = d.norm();
        const float C = limits.Violation(length);
        largest = std::max(largest, limits.Relative(C));
        const float weight = w[j] + w[j + 1];
        if (C == 0.0f || weight == 0.0f)
            continue;
        const Vector4 correction = d * (C / (weight * (length + float_epsilon)));
        p[j] -= w[j] * correction;
        p[j + 1] += w[j + 1] * correction;
    }
    return largest;
}
} // namespace ChainDetail

// Solves the chain of the `numIndices` particles indices[0 .. numIndices - 1]
// with segment lengths kept in [minLength, maxLength], and calls
// accumulate(k, delta_k) for every particle k in order, fixed ones included
// (their delta is zero). Segment j has C_j = L_j - maxLength when L_j >= maxLength,
// L_j - minLength when L_j <= minLength, else 0, and gradient +-n_j on its two
// particles. The deltas are one linearised solve's, or those of the nonlinear
// finish when that step would leave the chain farther off (see above).
// Nothing is called for numIndices <= 0.
template <typename Accumulate>
void SolveChain(const Vector4* positions, const float* invMasses, const int32_t* indices, int numIndices,
                float minLength, float maxLength, ChainScratch& scratch, Accumulate&& accumulate)
{
    if (numIndices <= 0)
        return;
    const ChainLimits limits(minLength, maxLength);
    scratch.Resize(static_cast<size_t>(numIndices - 1));
    const ChainDetail::IndexedParticles particles{positions, invMasses, indices};
    const ChainDetail::ChainViolations step =
        ChainDetail::LinearisedStep(particles, numIndices, limits, scratch);
    if (!(step.after > std::max(step.before, kChainSettledViolation)))
    {
        for (int k = 0; k < numIndices; ++k)
            accumulate(k, scratch.steps[static_cast<size_t>(k)]);
        return;
    }

    // The step made things worse: finish the lengths nonlinearly on a copy of
    // the chain, from where the step got to. Fixed particles never move in
    // either part (their weight is 0), so their deltas stay exactly zero.
    for (int k = 0; k < numIndices; ++k)
    {
        scratch.points[static_cast<size_t>(k)] =
            positions[indices[k]] + scratch.steps[static_cast<size_t>(k)];
        scratch.weights[static_cast<size_t>(k)] = invMasses[indices[k]];
    }
    const ChainDetail::ScratchParticles copy{scratch.points.data(), scratch.weights.data()};
    for (int round = 0; round < kChainFallbackRounds; ++round)
    {
        const float even = ChainDetail::ProjectSegments(numIndices, limits, 0, scratch);
        const float odd = ChainDetail::ProjectSegments(numIndices, limits, 1, scratch);
        if (!(std::max(even, odd) > kChainSettledViolation))
            break;
        ChainDetail::LinearisedStep(copy, numIndices, limits, scratch);
        for (int k = 0; k < numIndices; ++k)
            scratch.points[static_cast<size_t>(k)] += scratch.steps[static_cast<size_t>(k)];
    }
    for (int k = 0; k < numIndices; ++k)
        accumulate(k, Vector4(scratch.points[static_cast<size_t>(k)] - positions[indices[k]]));
}
} // namespace DistanceKernels
} // namespace Quor
