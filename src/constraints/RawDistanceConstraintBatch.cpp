#include "constraints/RawDistanceConstraintBatch.h"

#include "core/Assert.h"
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
    const int32_t k = std::max(0, std::min(n, std::max(size - offset, 0)));
    const bool divide = dtSquared > float_epsilon;
    for (int32_t i = 0; i < k; ++i)
    {
        const float lambda = lambdas[static_cast<size_t>(offset + i)];
        out[i] = divide ? lambda / dtSquared : lambda;
    }
    return k;
}

void RawDistanceConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    DistanceConstraintData& d = *data;
    const float dtSquared = dt * dt;
    count = BeginPacket(d, start, count, dt, d.lambdas.size());
    if (count == 0)
        return;

    ParticleArrays& solver = *group.particles;
    const int32_t* indices = d.particleIndices + 2 * start;
    if (count == 4 && PacketPathEnabled())
    {
        QUOR_ASSERT(start % 4 == 0 && reinterpret_cast<uintptr_t>(d.lambdas.data() + start) % 16 == 0,
                    "a full distance packet must start at a multiple of four on aligned multipliers");
        Vector4 deltas[8];
        DistanceKernels::EvaluateDistancePacket(solver.positions, solver.invMasses, indices,
                                                d.restLengths + start, d.stiffnesses + 2 * start, dtSquared,
                                                d.lambdas.data() + start, deltas);
        for (int k = 0; k < 8; ++k)
        {
            if (DistanceKernels::ExceedsEpsilon(deltas[k]))
                solver.AccumulatePositionDelta(indices[k], deltas[k]);
        }
        return;
    }

    for (int i = 0; i < count; ++i)
    {
        const int c = start + i;
        const int a = indices[2 * i];
        const int b = indices[2 * i + 1];
        Vector4 deltaA;
        Vector4 deltaB;
        DistanceKernels::EvaluateDistance(solver.positions[a], solver.positions[b], solver.invMasses[a],
                                          solver.invMasses[b], d.restLengths[c], d.stiffnesses[2 * c],
                                          d.stiffnesses[2 * c + 1], dtSquared,
                                          d.lambdas[static_cast<size_t>(c)], deltaA, deltaB);
        solver.AccumulatePositionDelta(a, deltaA);
        solver.AccumulatePositionDelta(b, deltaB);
    }
}

void RawDistanceConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    // Both particles of each pair, in order.
    group.particles->ApplyPositionDeltas(data->particleIndices + 2 * start, 2 * count,
                                         group.parameters.SORFactor);
}
} // namespace Quor
