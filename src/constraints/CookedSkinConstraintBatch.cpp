/*
 * Keeps particles inside a sphere around their skin point and outside a backstop sphere behind it.
 * EvaluateConstraint computes corrections from the current positions, four at a time through
 * SolveSkinPacket or singly through SolveSkin, and accumulates them on the particles;
 * ApplyConstraint later moves the particles by them. The two solvers hold the same formulas in
 * packet and scalar form, so a change to one must be made in the other too. The multipliers in the
 * batch data carry over from one evaluation to the next.
 */
#include "constraints/CookedSkinConstraintBatch.h"

#include "constraints/Corrections.h"

#include <cstdint>

namespace Quor
{
Vector4 SolveSkin(const Vector4& p, const Vector4& skinPoint, const Vector4& skinNormal, float radius,
                  float backstopRadius, float backstopDistance, float invMass, float alphaTilde,
                  float& lambda)
{
    Vector4 delta = Vector4::Zero();
    // Written as a negated comparison so that a NaN inverse mass also counts as fixed. The
    // multiplier is left untouched in that case.
    if (!(invMass > 0.0f))
        return delta;

    Vector4 d = p - skinPoint;
    d.w() = 0.0f;
    const float length = d.norm();
    const float c = length - radius;
    if (c > 0.0f)
    {
        // With radius 1, length 1.5 and lambda 0, c is 0.5. A zero alphaTilde gives a step of
        // -0.5, right back to the sphere; an alphaTilde of 1 gives -0.25, half the way.
        const float deltaLambda = (-c - alphaTilde * lambda) / (1.0f + alphaTilde);
        delta += deltaLambda * d / (length + float_epsilon);
        lambda += deltaLambda;
    }

    // With backstop radius 2 and backstop distance 0.5 the centre lies 2.5 behind the skin point,
    // so the sphere's nearest surface is 0.5 behind it.
    Vector4 centre = skinPoint - skinNormal * (backstopRadius + backstopDistance);
    Vector4 e = p - centre;
    e.w() = 0.0f;
    const float distance = e.norm();
    const float inside = distance - backstopRadius;
    // The value is negative here, so subtracting it pushes the particle outwards along e. The
    // epsilon keeps the division finite for a particle exactly at the centre, which has no
    // direction and gets no push.
    if (inside < 0.0f)
        delta -= inside * e / (distance + float_epsilon);
    return delta;
}

void SolveSkinPacket(const Vector4 (&p)[4], const Vector4* skinPoints, const Vector4* skinNormals,
                     const float* radiiBackstop, const float (&invMasses)[4], const float (&alphaTilde)[4],
                     float* lambdas, Vector4 (&deltas)[4])
{
    using Lanes = Eigen::Array4f;
    // Constraint j in lane j: the packet is transposed once so that every
    // operation below runs on four constraints.
    Lanes px, py, pz, sx, sy, sz, nx, ny, nz, radius, backstopRadius, backstopDistance;
    for (int j = 0; j < 4; ++j)
    {
        px[j] = p[j].x();
        py[j] = p[j].y();
        pz[j] = p[j].z();
        sx[j] = skinPoints[j].x();
        sy[j] = skinPoints[j].y();
        sz[j] = skinPoints[j].z();
        nx[j] = skinNormals[j].x();
        ny[j] = skinNormals[j].y();
        nz[j] = skinNormals[j].z();
        radius[j] = radiiBackstop[3 * j];
        backstopRadius[j] = radiiBackstop[3 * j + 1];
        backstopDistance[j] = radiiBackstop[3 * j + 2];
    }
    const Lanes w = Eigen::Map<const Lanes>(invMasses);
    const Lanes alpha = Eigen::Map<const Lanes>(alphaTilde);
    Eigen::Map<Lanes, Eigen::Aligned16> lambda(lambdas);
    // This is an unevaluated Eigen expression that refers to w, so w must stay alive and unchanged
    // while it is in use.
    const auto movable = w > 0.0f;

    const Lanes dx = px - sx, dy = py - sy, dz = pz - sz;
    const Lanes length = (dx * dx + dy * dy + dz * dz).sqrt();
    const Lanes c = length - radius;
    const auto stretched = movable && (c > 0.0f);
    // Lanes that are fixed or inside the skin sphere get a zero step, which leaves both their
    // multiplier and their position alone, as the early exits do in SolveSkin.
    const Lanes deltaLambda = stretched.select((-c - alpha * lambda) / (1.0f + alpha), Lanes::Zero());
    const Lanes pull = deltaLambda / (length + float_epsilon);
    lambda += deltaLambda;

    const Lanes offset = backstopRadius + backstopDistance;
    const Lanes ex = px - (sx - nx * offset), ey = py - (sy - ny * offset), ez = pz - (sz - nz * offset);
    const Lanes distance = (ex * ex + ey * ey + ez * ez).sqrt();
    const Lanes inside = distance - backstopRadius;
    // The sign is already turned here, so push is a positive factor on the vector from the centre
    // to the particle.
    const Lanes push =
        (movable && (inside < 0.0f)).select(-inside / (distance + float_epsilon), Lanes::Zero());

    const Lanes ox = pull * dx + push * ex, oy = pull * dy + push * ey, oz = pull * dz + push * ez;
    for (int j = 0; j < 4; ++j)
        deltas[j] = Vector4(ox[j], oy[j], oz[j], 0.0f);
}

void CookedSkinConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    SkinConstraintData& d = *data;
    count = BeginPacket(d, start, count, dt, d.lambdas.size());
    if (count <= 0)
        return;
    ParticleArrays& particles = *group.particles;
    // Compliance is divided by the squared step: 0.0001 at a dt of 0.02 gives 0.0001 / 0.0004 =
    // 0.25.
    const float dtSquared = dt * dt;
    const int32_t* indices = d.particleIndices + start;
    if (count == 4)
    {
        float w[4];
        float alpha[4];
        Vector4 p[4];
        for (int j = 0; j < 4; ++j)
        {
            QUOR_ASSERT(indices[j] >= 0 && indices[j] < particles.capacity,
                        "constraint particle index out of range (must be below capacity)");
            w[j] = particles.invMasses[indices[j]];
        }
        // Skinned cloth pins many particles in place (weight 0): such packets
        // cost only the four mass loads.
        if (!(w[0] > 0.0f || w[1] > 0.0f || w[2] > 0.0f || w[3] > 0.0f))
            return;
        for (int j = 0; j < 4; ++j)
        {
            p[j] = particles.positions[indices[j]];
            alpha[j] = d.stiffnesses[start + j] / dtSquared;
        }
        Vector4 deltas[4];
        // The multipliers are mapped as 16-byte aligned, so start must be a multiple of four on an
        // aligned array.
        SolveSkinPacket(p, d.skinPoints + start, d.skinNormals + start, d.skinRadiiBackstop + 3 * start, w,
                        alpha, d.lambdas.data() + start, deltas);
        for (int j = 0; j < 4; ++j)
            AccumulateCorrection(particles, indices[j], deltas[j]);
        return;
    }
    // Any count other than four is solved here one constraint at a time, with the triples indexed
    // from the start of the batch.
    for (int j = 0; j < count; ++j)
    {
        const int i = start + j;
        const int k = indices[j];
        QUOR_ASSERT(k >= 0 && k < particles.capacity,
                    "constraint particle index out of range (must be below capacity)");
        const Vector4 delta =
            SolveSkin(particles.positions[k], d.skinPoints[i], d.skinNormals[i], d.skinRadiiBackstop[3 * i],
                      d.skinRadiiBackstop[3 * i + 1], d.skinRadiiBackstop[3 * i + 2], particles.invMasses[k],
                      d.stiffnesses[i] / dtSquared, d.lambdas[static_cast<size_t>(i)]);
        AccumulateCorrection(particles, k, delta);
    }
}

void CookedSkinConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    group.particles->ApplyPositionDeltas(data->particleIndices + start, count, group.parameters.SORFactor);
}
} // namespace Quor
