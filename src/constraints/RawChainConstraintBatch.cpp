#include "constraints/RawChainConstraintBatch.h"

#include "constraints/DistanceKernels.h"

#include <cstdint>

namespace Quor
{
void RawChainConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    ChainConstraintData& d = *data;
    // Written by the first packet only, so concurrent packets do not race on it.
    if (start == 0)
        d.dtSquared = dt * dt;
    if (count <= 0)
        return;

    // One set of temporaries per thread, grown to the longest chain it has
    // solved and reused, so that evaluations do not allocate. Each packet runs
    // on one thread from start to end, so nothing else touches it meanwhile.
    thread_local DistanceKernels::ChainScratch scratch;
    ParticleArrays& solver = *group.particles;
    for (int i = start; i < start + count; ++i)
    {
        const int n = d.numIndices[i];
        // A chain without particles is a host error; there is nothing sound to
        // solve or to correct, so it is skipped.
        if (n <= 0)
            continue;
        const int32_t* indices = d.particleIndices + d.firstIndex[i];
        DistanceKernels::SolveChain(solver.positions, solver.invMasses, indices, n, d.lengths[2 * i],
                                    d.lengths[2 * i + 1], scratch,
                                    [&solver, indices](int k, const Vector4& delta)
                                    { solver.AccumulatePositionDelta(indices[k], delta); });
    }
}

void RawChainConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ParticleArrays& solver = *group.particles;
    const float sor = group.parameters.SORFactor;
    for (int i = start; i < start + count; ++i)
    {
        solver.ApplyPositionDeltas(data->particleIndices + data->firstIndex[i], data->numIndices[i], sor);
    }
}
} // namespace Quor
