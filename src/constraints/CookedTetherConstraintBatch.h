#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <atomic>
#include <cstdint>

namespace Quor
{
// One-sided maximum-distance constraints that pull a tethered particle back
// towards its anchor; only the tethered particle moves.
struct TetherConstraintData : LambdaConstraintData<float>
{
    // Host arrays, referenced: (tethered particle, anchor particle) per constraint.
    const int32_t* particleIndices = nullptr;
    // (length, scale) per constraint; the maximum distance is their product.
    const float* maxLengthScales = nullptr;
    // One compliance per constraint.
    const float* stiffnesses = nullptr;
};

class CookedTetherConstraintBatch : public ConstraintBatch<TetherConstraintData>,
                                    public PacketPathSwitch<CookedTetherConstraintBatch>
{
public:
    ~CookedTetherConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Tether; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes without a virtual call per packet, full packets on
    // the four-wide kernel, sequential passes in place where they can be.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

private:
    // A full packet through the four-wide kernel: the tethered particles'
    // corrections, multipliers updated.
    void EvaluateFull(ParticleArrays& particles, int start, float dtSquared, Vector4 (&deltas)[4]);
    // Constraints [start, start + count) one at a time, accumulated.
    void EvaluateSingles(ParticleArrays& particles, int start, int count, float dtSquared);
    template <bool Sequential> void Project(const StepContext& context, int first, int last);

public:
    // Only the tethered particle moves; many tethers may share an anchor.
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + 2 * constraint;
        return 1;
    }
};
} // namespace Quor
