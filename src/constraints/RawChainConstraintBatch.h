#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <algorithm>
#include <cstdint>

namespace Quor
{
// Whole chains of particles whose segment lengths are solved together, exactly,
// at every evaluation. Each constraint of the batch is one chain.
struct ChainConstraintData : LambdaConstraintData<float>
{
    // Host arrays, referenced: the particles of all chains, one chain after another.
    const int32_t* particleIndices = nullptr;
    // (minimum segment length, maximum segment length) per chain.
    const float* lengths = nullptr;
    // Per chain: position of its first particle in particleIndices.
    const int32_t* firstIndex = nullptr;
    // Per chain: number of particles (segments = numIndices - 1).
    const int32_t* numIndices = nullptr;
};

class RawChainConstraintBatch : public ConstraintBatch<ChainConstraintData>
{
public:
    ~RawChainConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Chain; }
    // Chains [start, start + count); there is no four-wide path, a packet is
    // simply up to four chains.
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;

public:
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + data->firstIndex[constraint];
        return std::max(data->numIndices[constraint], 0);
    }
};
} // namespace Quor
