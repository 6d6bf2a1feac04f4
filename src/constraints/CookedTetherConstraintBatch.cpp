#include "constraints/CookedTetherConstraintBatch.h"

#include "core/Assert.h"
#include "constraints/DistanceKernels.h"

#include <algorithm>
#include <cstdint>

namespace Quor
{
void CookedTetherConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    TetherConstraintData& d = *data;
    const float dtSquared = dt * dt;
    count = BeginPacket(d, start, count, dt, d.lambdas.size());
    if (count == 0)
        return;

    ParticleArrays& solver = *group.particles;
    const int32_t* indices = d.particleIndices + 2 * start;
    if (count == 4 && PacketPathEnabled())
    {
        QUOR_ASSERT(start % 4 == 0 && reinterpret_cast<uintptr_t>(d.lambdas.data() + start) % 16 == 0,
                    "a full tether packet must start at a multiple of four on aligned multipliers");
        Vector4 deltas[4];
        DistanceKernels::EvaluateTetherPacket(solver.positions, indices, d.maxLengthScales + 2 * start,
                                              d.stiffnesses + start, dtSquared, d.lambdas.data() + start,
                                              deltas);
        for (int k = 0; k < 4; ++k)
        {
            if (DistanceKernels::ExceedsEpsilon(deltas[k]))
                solver.AccumulatePositionDelta(indices[2 * k], deltas[k]);
        }
        return;
    }

    for (int i = 0; i < count; ++i)
    {
        const int c = start + i;
        const int a = indices[2 * i];
        const int b = indices[2 * i + 1];
        Vector4 delta;
        DistanceKernels::EvaluateTether(solver.positions[a], solver.positions[b], d.maxLengthScales[2 * c],
                                        d.maxLengthScales[2 * c + 1], d.stiffnesses[c], dtSquared,
                                        d.lambdas[static_cast<size_t>(c)], delta);
        solver.AccumulatePositionDelta(a, delta);
    }
}

void CookedTetherConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Both particles of each pair, in order; the anchor usually has nothing to
    // apply, unless another constraint of the group accumulated into it.
    group.particles->ApplyPositionDeltas(data->particleIndices + 2 * start, 2 * count,
                                         group.parameters.SORFactor);
}
} // namespace Quor
