/*
 * Pulls tethered particles back towards their anchors, either packet by packet through the virtual
 * evaluate and apply calls or in whole ranges through RunPass. Both ways share EvaluateFull for
 * four constraints and EvaluateSingles for shorter packets, and both update the multipliers in the
 * batch data. Corrections are normally accumulated on the particles and applied afterwards.
 * Sequential passes apply them before the next packet is evaluated and skip the accumulation where
 * nothing else is pending, while parallel passes leave them for a separate apply pass.
 */
#include "constraints/CookedTetherConstraintBatch.h"

#include "core/Assert.h"
#include "constraints/Corrections.h"
#include "constraints/DistanceKernels.h"

#include <algorithm>
#include <cstdint>

namespace Quor
{
// Only computes: the four corrections are handed back so that the caller can choose between
// accumulating them and applying them in place. Pairs and length scales hold two entries per
// constraint, hence the doubled offsets.
void CookedTetherConstraintBatch::EvaluateFull(ParticleArrays& particles, int start, float dtSquared,
                                               Vector4 (&deltas)[4])
{
    TetherConstraintData& d = *data;
    QUOR_ASSERT(start % 4 == 0 && reinterpret_cast<uintptr_t>(d.lambdas.data() + start) % 16 == 0,
                "a full tether packet must start at a multiple of four on aligned multipliers");
    DistanceKernels::EvaluateTetherPacket(particles.positions, d.particleIndices + 2 * start,
                                          d.maxLengthScales + 2 * start, d.stiffnesses + start, dtSquared,
                                          d.lambdas.data() + start, deltas);
}

void CookedTetherConstraintBatch::EvaluateSingles(ParticleArrays& particles, int start, int count,
                                                  float dtSquared)
{
    TetherConstraintData& d = *data;
    // This pointer is already advanced to the packet, so it takes the local i, while the other
    // arrays take the batch-wide c. For start 4 and i 1, both reach entry 10 of their pair arrays.
    const int32_t* indices = d.particleIndices + 2 * start;
    for (int i = 0; i < count; ++i)
    {
        const int c = start + i;
        Vector4 delta;
        DistanceKernels::EvaluateTether(particles.positions[indices[2 * i]],
                                        particles.positions[indices[2 * i + 1]], d.maxLengthScales[2 * c],
                                        d.maxLengthScales[2 * c + 1], d.stiffnesses[c], dtSquared,
                                        d.lambdas[static_cast<size_t>(c)], delta);
        AccumulateCorrection(particles, indices[2 * i], delta);
    }
}

void CookedTetherConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    count = BeginPacket(*data, start, count, dt, data->lambdas.size());
    if (count == 0)
        return;
    ParticleArrays& particles = *group.particles;
    // With the packet path switched off, full packets also go through the scalar kernel.
    if (count == 4 && PacketPathEnabled())
    {
        Vector4 deltas[4];
        EvaluateFull(particles, start, dt * dt, deltas);
        const int32_t* indices = data->particleIndices + 2 * start;
        // The even entries are the tethered particles; anchors receive no correction.
        for (int k = 0; k < 4; ++k)
            AccumulateCorrection(particles, indices[2 * k], deltas[k]);
        return;
    }
    EvaluateSingles(particles, start, count, dt * dt);
}

void CookedTetherConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Both particles of each pair, in order; the anchor usually has nothing to
    // apply, unless another constraint of the group accumulated into it.
    group.particles->ApplyPositionDeltas(data->particleIndices + 2 * start, 2 * count,
                                         group.parameters.SORFactor);
}
// The range counts packets of four constraints, not constraints. The template argument fixes the
// manner at compile time: true applies each packet's corrections at once, false only accumulates
// them.
template <bool Sequential>
void CookedTetherConstraintBatch::Project(const StepContext& context, int first, int last)
{
    TetherConstraintData& d = *data;
    ParticleArrays& particles = *context.particles;
    // Only the range that begins at packet 0 stores the step, so ranges of one pass running side
    // by side do not all write the same field.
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
    // The wide kernels work on the raw particle arrays, so those they need must be present; the
    // delta array is required only when corrections are accumulated.
    const bool wide =
        UseAvx2Kernels() && particles.positionConstraintCounts && (Sequential || particles.positionDeltas);
    const Avx2Kernels::Particles raw = Avx2Particles(particles);
    // Here p is the first packet and count a number of packet pairs. One pair is 8 constraints and
    // so 16 particle indices. The result is the number of pairs done, which can fall short of
    // count only in the sequential case.
    const auto pairs = [&](int p, int count)
    {
        const int start = 4 * p;
        const int32_t* pairIndices = d.particleIndices + 2 * start;
        QUOR_ASSERT(AllBelowCapacity(particles, pairIndices, 16 * count),
                    "constraint particle index out of range (must be below capacity)");
        int done = count;
        if (Sequential)
            done = Avx2Kernels::ProjectTetherPairsInPlace(
                raw, RunPairChecks(d.pairCheckedAt, p, count, context), pairIndices,
                d.maxLengthScales + 2 * start, d.stiffnesses + start, context.dtSquared,
                d.lambdas.data() + start, factor, count);
        else
            Avx2Kernels::AccumulateTetherPairs(raw, pairIndices, d.maxLengthScales + 2 * start,
                                               d.stiffnesses + start, context.dtSquared,
                                               d.lambdas.data() + start, count);
        return done;
    };
#else
    // No packet counts as full for the wide path in this build, so the work is left to the packet
    // function below.
    const int full = 0;
    const bool wide = false;
    const auto pairs = [](int, int) { return 0; };
#endif
    ForEachPacket(
        first, last, full, wide, pairs,
        [&](int p)
        {
            const int start = 4 * p;
            // With 10 active constraints, packet 2 starts at 8 and has 2 left. Packet 3 would give
            // -2, which the check below turns away.
            const int count = WithMultipliers(start, std::min(start + 4, active) - start, multipliers);
            if (count <= 0)
                return;
            const int32_t* indices = d.particleIndices + 2 * start;
            if (count == 4)
            {
                Vector4 deltas[4];
                EvaluateFull(particles, start, context.dtSquared, deltas);
                // Only the tethered particles move; the anchors (often one for
                // many tethers) need nothing pending.
                const int32_t tethered[4] = {indices[0], indices[2], indices[4], indices[6]};
                const int32_t anchors[4] = {indices[1], indices[3], indices[5], indices[7]};
                const int* counts = particles.positionConstraintCounts;
                // Going in place skips the apply call below, so nothing may be pending on any of
                // the eight particles or it would stay unapplied. The tethered ones must also
                // differ, since each is moved by its own correction. Or-ing the counts tests the
                // four anchors at once.
                if (Sequential && DistinctAndEmpty<4>(particles, tethered) &&
                    (counts[anchors[0]] | counts[anchors[1]] | counts[anchors[2]] | counts[anchors[3]]) == 0)
                {
                    for (int k = 0; k < 4; ++k)
                        ApplyCorrectionInPlace(particles, tethered[k], deltas[k], factor);
                    return;
                }
                for (int k = 0; k < 4; ++k)
                    AccumulateCorrection(particles, tethered[k], deltas[k]);
            }
            else
            {
                EvaluateSingles(particles, start, count, context.dtSquared);
            }
            // Covers both particles of each pair, so that corrections already pending on an anchor
            // are applied too, before the next packet reads the positions.
            if (Sequential)
                particles.ApplyPositionDeltas(indices, 2 * count, factor);
        });
}

void CookedTetherConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group,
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
        // Here the range counts constraints rather than packets: first 3 and last 5 cover index
        // entries 6 to 9.
        context.particles->ApplyPositionDeltas(data->particleIndices + 2 * first, 2 * (last - first),
                                               context.sorFactor);
        break;
    default:
        ConstraintBatch::RunPass(pass, group, context, first, last);
        break;
    }
}
} // namespace Quor
