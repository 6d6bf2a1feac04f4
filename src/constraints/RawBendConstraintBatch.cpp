#include "constraints/RawBendConstraintBatch.h"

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
// Four points (AoS) to x, y, z rows (SoA); the fourth lanes are dropped.
inline void ToLanes(const Vector4* p, __m128& x, __m128& y, __m128& z)
{
    __m128 r0 = _mm_load_ps(p[0].data());
    __m128 r1 = _mm_load_ps(p[1].data());
    __m128 r2 = _mm_load_ps(p[2].data());
    __m128 r3 = _mm_load_ps(p[3].data());
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    x = r0;
    y = r1;
    z = r2;
}

// x, y, z rows back to four points with a zero fourth lane.
inline void FromLanes(__m128 x, __m128 y, __m128 z, Vector4* p)
{
    __m128 w = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(x, y, z, w);
    _mm_store_ps(p[0].data(), x);
    _mm_store_ps(p[1].data(), y);
    _mm_store_ps(p[2].data(), z);
    _mm_store_ps(p[3].data(), w);
}

inline __m128 Load(const Eigen::Array4f& a)
{
    return _mm_load_ps(a.data());
}

// Whether some component of `v` exceeds epsilon in magnitude.
inline bool Exceeds(const Vector4& v, __m128 epsilon)
{
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_load_ps(v.data()));
    return _mm_movemask_ps(_mm_cmpgt_ps(magnitude, epsilon)) != 0;
}
} // namespace

void SolveBendPacket(const BendPacket& in, float* lambdas, BendPacketCorrection& out)
{
    QUOR_ASSERT(reinterpret_cast<uintptr_t>(lambdas) % 16 == 0,
                "bend multipliers of a packet must be 16-byte aligned");
    __m128 ax, ay, az, bx, by, bz, vx, vy, vz;
    ToLanes(in.pa, ax, ay, az);
    ToLanes(in.pb, bx, by, bz);
    ToLanes(in.pv, vx, vy, vz);
    const __m128 wa = Load(in.wa), wb = Load(in.wb), wv = Load(in.wv);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 oneThird = _mm_set1_ps(third);

    // The same operations in the same order as the scalar kernel (square root
    // and division are correctly rounded in both), so the two paths agree.
    const __m128 W = _mm_add_ps(_mm_add_ps(wa, wb), _mm_mul_ps(two, wv));
    const __m128 dx = _mm_sub_ps(vx, _mm_mul_ps(_mm_add_ps(_mm_add_ps(ax, bx), vx), oneThird));
    const __m128 dy = _mm_sub_ps(vy, _mm_mul_ps(_mm_add_ps(_mm_add_ps(ay, by), vy), oneThird));
    const __m128 dz = _mm_sub_ps(vz, _mm_mul_ps(_mm_add_ps(_mm_add_ps(az, bz), vz), oneThird));
    const __m128 L =
        _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz)));
    const __m128 C = _mm_sub_ps(one, _mm_div_ps(_mm_add_ps(Load(in.restBend), Load(in.maxBending)), L));

    // Lanes that are skipped: W == 0, L <= 0 (or NaN), C < 0 (or NaN). Their
    // quotients may be infinite or NaN; the mask selects zero instead.
    const __m128 active =
        _mm_and_ps(_mm_cmpneq_ps(W, zero), _mm_and_ps(_mm_cmpgt_ps(L, zero), _mm_cmpge_ps(C, zero)));

    const __m128 alphaTilde = Load(in.alphaTilde);
    const __m128 lambda = _mm_load_ps(lambdas);
    const __m128 numerator = _mm_sub_ps(_mm_sub_ps(zero, C), _mm_mul_ps(alphaTilde, lambda));
    const __m128 denominator = _mm_add_ps(_mm_add_ps(W, alphaTilde), _mm_set1_ps(float_epsilon));
    const __m128 deltaLambda = _mm_and_ps(active, _mm_div_ps(numerator, denominator));
    _mm_store_ps(lambdas, _mm_add_ps(lambda, deltaLambda));

    const __m128 sa = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-2.0f), wa), deltaLambda);
    const __m128 sb = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(-2.0f), wb), deltaLambda);
    const __m128 sv = _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(4.0f), wv), deltaLambda);
    // A skipped lane has deltaLambda = 0, but 0 times a non-finite d (from a
    // non-finite position) is NaN, so the mask is applied to the deltas too.
    FromLanes(_mm_and_ps(active, _mm_mul_ps(sa, dx)), _mm_and_ps(active, _mm_mul_ps(sa, dy)),
              _mm_and_ps(active, _mm_mul_ps(sa, dz)), out.deltaA);
    FromLanes(_mm_and_ps(active, _mm_mul_ps(sb, dx)), _mm_and_ps(active, _mm_mul_ps(sb, dy)),
              _mm_and_ps(active, _mm_mul_ps(sb, dz)), out.deltaB);
    FromLanes(_mm_and_ps(active, _mm_mul_ps(sv, dx)), _mm_and_ps(active, _mm_mul_ps(sv, dy)),
              _mm_and_ps(active, _mm_mul_ps(sv, dz)), out.deltaV);
}
#else
namespace
{
inline bool Exceeds(const Vector4& v, float epsilon)
{
    return (v.array().abs() > epsilon).any();
}
} // namespace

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
    ParticleArrays& solver = *group.particles;
    // The multipliers are sized by the set function; a count raised later with
    // SetConstraintCount must not let evaluation run past them.
    const int end = std::min(start + count, static_cast<int>(data->lambdas.size()));
    const float dtSquared = dt * dt;
    if (count == 4 && end == start + 4 && usePacketPath)
        EvaluatePacket(solver, start, dtSquared);
    else
        EvaluateScalar(solver, start, end, dtSquared);
}

void RawBendConstraintBatch::EvaluateScalar(ParticleArrays& solver, int start, int end, float dtSquared)
{
    const Vector4* p = solver.positions;
    const float* w = solver.invMasses;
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
        solver.AccumulatePositionDelta(a, c.deltaA);
        solver.AccumulatePositionDelta(b, c.deltaB);
        solver.AccumulatePositionDelta(v, c.deltaV);
    }
}

void RawBendConstraintBatch::EvaluatePacket(ParticleArrays& solver, int start, float dtSquared)
{
    QUOR_ASSERT(start % 4 == 0, "full bend packets start at a multiple of four");
    const Vector4* p = solver.positions;
    const float* w = solver.invMasses;
    const int32_t* idx = data->particleIndices + 3 * start;
    BendPacket in;
    for (int j = 0; j < 4; ++j)
    {
        const int a = idx[3 * j], b = idx[3 * j + 1], v = idx[3 * j + 2];
        in.pa[j] = p[a];
        in.pb[j] = p[b];
        in.pv[j] = p[v];
        in.wa[j] = w[a];
        in.wb[j] = w[b];
        in.wv[j] = w[v];
        in.restBend[j] = data->restBends[start + j];
        in.maxBending[j] = data->stiffnesses[2 * (start + j)];
        in.alphaTilde[j] = data->stiffnesses[2 * (start + j) + 1];
    }
    in.alphaTilde /= dtSquared;

    BendPacketCorrection out;
    SolveBendPacket(in, data->lambdas.data() + start, out);

#if defined(__SSE2__)
    const __m128 epsilon = _mm_set1_ps(float_epsilon);
#else
    const float epsilon = float_epsilon;
#endif
    // Deltas that are zero to within epsilon (skipped lanes, fixed particles)
    // are not accumulated, so they do not dilute the particle's average.
    for (int j = 0; j < 4; ++j)
    {
        if (Exceeds(out.deltaA[j], epsilon))
            solver.AccumulatePositionDelta(idx[3 * j], out.deltaA[j]);
        if (Exceeds(out.deltaB[j], epsilon))
            solver.AccumulatePositionDelta(idx[3 * j + 1], out.deltaB[j]);
        if (Exceeds(out.deltaV[j], epsilon))
            solver.AccumulatePositionDelta(idx[3 * j + 2], out.deltaV[j]);
    }
}

void RawBendConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ParticleArrays& solver = *group.particles;
    const float factor = group.parameters.SORFactor;
    // Constraints without a multiplier were not evaluated (see above).
    const int end = std::min(start + count, static_cast<int>(data->lambdas.size()));
    // Each triple applies a, b and v in that order.
    if (end > start)
        solver.ApplyPositionDeltas(data->particleIndices + 3 * start, 3 * (end - start), factor);
}
} // namespace Quor
