#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <atomic>
#include <cstdint>

namespace Quor
{
// Compliant two-particle distance constraints with an allowance for compression.
struct DistanceConstraintData : LambdaConstraintData<float>
{
    // lambda / dt^2 of constraints [offset, offset + k), k = min(count, size - offset)
    // (never negative); the raw multipliers before any evaluation. Stretched
    // constraints report negative values (tension).
    int32_t GetConstraintForces(float* out, int32_t count, int32_t offset) const override;

    // Host arrays, referenced: (i1, i2) per constraint.
    const int32_t* particleIndices = nullptr;
    // One rest length per constraint.
    const float* restLengths = nullptr;
    // (compliance, maximum compression) per constraint; compliance 0 is rigid,
    // the maximum compression (>= 0) is how far below the rest length the
    // distance may drop before the constraint pushes back.
    const float* stiffnesses = nullptr;
};

class RawDistanceConstraintBatch : public ConstraintBatch<DistanceConstraintData>,
                                   public PacketPathSwitch<RawDistanceConstraintBatch>
{
public:
    ~RawDistanceConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Distance; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes without a virtual call per packet, full packets on
    // the four-wide kernel, sequential passes in place where they can be.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

private:
    // A full packet through the four-wide kernel: the corrections of
    // (a0, b0, a1, b1, ...), multipliers updated.
    void EvaluateFull(ParticleArrays& particles, int start, float dtSquared, Vector4 (&deltas)[8]);
    // Constraints [start, start + count) one at a time, accumulated.
    void EvaluateSingles(ParticleArrays& particles, int start, int count, float dtSquared);
    template <bool Sequential> void Project(const StepContext& context, int first, int last);

public:
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + 2 * constraint;
        return 2;
    }
};
} // namespace Quor
