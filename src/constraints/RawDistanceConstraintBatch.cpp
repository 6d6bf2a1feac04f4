/*
 * Solves pairwise distance constraints in packets of four and turns their stored multipliers into
 * forces on request. Evaluation reads positions and inverse masses, hands the multipliers to the
 * kernels and gathers position corrections per particle; applying them, scaled by the SOR factor,
 * is a separate step. A packet can be driven through the evaluate and apply overrides, or whole
 * ranges can run through the pass entry point, which picks eight-wide, four-wide or single
 * kernels. Both routes share the multipliers and the squared time step, so evaluation has to come
 * before applying or reading forces.
 */
#include "constraints/RawDistanceConstraintBatch.h"

#include "core/Assert.h"
#include "constraints/Corrections.h"
#include "constraints/DistanceKernels.h"

#include <algorithm>
#include <cstdint>

namespace Quor
{
int32_t DistanceConstraintData::GetConstraintForces(float* out, int32_t n, int32_t offset) const
{
    // A negative offset would read before the multipliers; it reports nothing.
    if (offset < 0)
        return 0;
    const int32_t size = static_cast<int32_t>(lambdas.size());
    // Clamps to the multipliers that exist from offset on: with 10 multipliers, offset 8 and n =
    // 5, k is 2. An offset past the end or a negative n gives 0, so out is left untouched.
    const int32_t k = std::max(0, std::min(n, std::max(size - offset, 0)));
    // A multiplier over dt^2 is a force: 0.5 with dt = 0.5 gives 0.5 / 0.25 = 2. When the stored
    // squared step is near zero the raw multiplier is written instead, which avoids dividing by
    // it.
    const bool divide = dtSquared > float_epsilon;
    for (int32_t i = 0; i < k; ++i)
    {
        const float lambda = lambdas[static_cast<size_t>(offset + i)];
        out[i] = divide ? lambda / dtSquared : lambda;
    }
    return k;
}

void RawDistanceConstraintBatch::EvaluateFull(ParticleArrays& particles, int start, float dtSquared,
                                              Vector4 (&deltas)[8])
{
    DistanceConstraintData& d = *data;
    QUOR_ASSERT(start % 4 == 0 && reinterpret_cast<uintptr_t>(d.lambdas.data() + start) % 16 == 0,
                "a full distance packet must start at a multiple of four on aligned multipliers");
    // Strides differ per array: for start = 8 the indices and stiffnesses begin at element 16, the
    // rest lengths and multipliers at 8. The deltas come back in index order, so deltas[k] belongs
    // to the k-th index of the packet.
    DistanceKernels::EvaluateDistancePacket(
        particles.positions, particles.invMasses, d.particleIndices + 2 * start, d.restLengths + start,
        d.stiffnesses + 2 * start, dtSquared, d.lambdas.data() + start, deltas);
}

void RawDistanceConstraintBatch::EvaluateSingles(ParticleArrays& particles, int start, int count,
                                                 float dtSquared)
{
    DistanceConstraintData& d = *data;
    const int32_t* indices = d.particleIndices + 2 * start;
    for (int i = 0; i < count; ++i)
    {
        // The index pointer is already advanced to start, so it takes the relative i, while the
        // other arrays take the absolute c. With start = 8 and i = 1, c is 9 and the pair is read
        // from particleIndices[18] and [19].
        const int c = start + i;
        const int a = indices[2 * i];
        const int b = indices[2 * i + 1];
        Vector4 deltaA;
        Vector4 deltaB;
        DistanceKernels::EvaluateDistance(particles.positions[a], particles.positions[b],
                                          particles.invMasses[a], particles.invMasses[b], d.restLengths[c],
                                          d.stiffnesses[2 * c], d.stiffnesses[2 * c + 1], dtSquared,
                                          d.lambdas[static_cast<size_t>(c)], deltaA, deltaB);
        AccumulateCorrection(particles, a, deltaA);
        AccumulateCorrection(particles, b, deltaB);
    }
}

void RawDistanceConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    count = BeginPacket(*data, start, count, dt, data->lambdas.size());
    if (count == 0)
        return;
    ParticleArrays& particles = *group.particles;
    // The four-wide kernel reads four complete constraints, so a packet cut short goes through the
    // single path.
    if (count == 4 && PacketPathEnabled())
    {
        Vector4 deltas[8];
        EvaluateFull(particles, start, dt * dt, deltas);
        const int32_t* indices = data->particleIndices + 2 * start;
        for (int k = 0; k < 8; ++k)
            AccumulateCorrection(particles, indices[k], deltas[k]);
        return;
    }
    EvaluateSingles(particles, start, count, dt * dt);
}

void RawDistanceConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Both particles of each pair, in order.
    group.particles->ApplyPositionDeltas(data->particleIndices + 2 * start, 2 * count,
                                         group.parameters.SORFactor);
}

// With Sequential true, a packet's corrections reach the positions before the next packet is
// solved; with false they are only accumulated, and the JacobiApply pass applies them later.
template <bool Sequential>
void RawDistanceConstraintBatch::Project(const StepContext& context, int first, int last)
{
    DistanceConstraintData& d = *data;
    ParticleArrays& particles = *context.particles;
    if (first == 0)
        d.dtSquared = context.dtSquared;
    const int active = EffectiveActiveCount();
    const size_t multipliers = d.lambdas.size();
    const float factor = context.sorFactor;
#if QUOR_HAS_AVX2_KERNELS
    // Packets below `full` have four constraints with multipliers; pairs of
    // them may take the eight-wide kernels. A pair that cannot (its packets
    // share particles, or one has something pending) goes four-wide, both
    // packets.
    const int full = std::min(active, static_cast<int>(multipliers)) / 4;
    // Accumulating needs the delta array, while the sequential kernel works in place and needs
    // only the counts. As an example of the limit above, 10 active constraints with 9 multipliers
    // give full = 2, so packet 2 is left to the narrower path.
    const bool wide =
        UseAvx2Kernels() && particles.positionConstraintCounts && (Sequential || particles.positionDeltas);
    const Avx2Kernels::Particles raw = Avx2Particles(particles);
    // Handles count pairs of packets from packet p on, each pair being eight constraints or 16
    // indices, and returns how many pairs it finished. The in-place kernel may finish fewer than
    // asked; accumulating reports them all.
    const auto pairs = [&](int p, int count)
    {
        const int start = 4 * p;
        const int32_t* pairIndices = d.particleIndices + 2 * start;
        QUOR_ASSERT(AllBelowCapacity(particles, pairIndices, 16 * count),
                    "constraint particle index out of range (must be below capacity)");
        int done = count;
        if (Sequential)
            done = Avx2Kernels::ProjectDistancePairsInPlace(
                raw, RunPairChecks(d.pairCheckedAt, p, count, context), pairIndices, d.restLengths + start,
                d.stiffnesses + 2 * start, context.dtSquared, d.lambdas.data() + start, factor, count);
        else
            Avx2Kernels::AccumulateDistancePairs(raw, pairIndices, d.restLengths + start,
                                                 d.stiffnesses + 2 * start, context.dtSquared,
                                                 d.lambdas.data() + start, count);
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
                      // Trims the last packet: with 10 active constraints, p = 2 has start = 8 and
                      // keeps 2, before the limit set by the multipliers.
                      const int count =
                          WithMultipliers(start, std::min(start + 4, active) - start, multipliers);
                      if (count <= 0)
                          return;
                      const int32_t* indices = d.particleIndices + 2 * start;
                      if (count == 4)
                      {
                          Vector4 deltas[8];
                          EvaluateFull(particles, start, context.dtSquared, deltas);
                          // Writing straight to the positions is only equivalent when no particle
                          // occurs twice and none has a correction pending; otherwise the
                          // corrections must be accumulated so that they are averaged.
                          if (Sequential && DistinctAndEmpty<8>(particles, indices))
                          {
                              for (int k = 0; k < 8; ++k)
                                  ApplyCorrectionInPlace(particles, indices[k], deltas[k], factor);
                              return;
                          }
                          for (int k = 0; k < 8; ++k)
                              AccumulateCorrection(particles, indices[k], deltas[k]);
                      }
                      else
                      {
                          EvaluateSingles(particles, start, count, context.dtSquared);
                      }
                      if (Sequential)
                          particles.ApplyPositionDeltas(indices, 2 * count, factor);
                  });
}

void RawDistanceConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group,
                                         const StepContext& context, int first, int last)
{
    if (!PacketPathEnabled())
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
        // Here first and last count constraints, two indices each, unlike in Project, which
        // multiplies its packet numbers by four.
        context.particles->ApplyPositionDeltas(data->particleIndices + 2 * first, 2 * (last - first),
                                               context.sorFactor);
        break;
    default:
        ConstraintBatch::RunPass(pass, group, context, first, last);
        break;
    }
}
} // namespace Quor
