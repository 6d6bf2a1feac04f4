#pragma once
#include "constraints/ConstraintGroup.h"

namespace Quor
{
// Fluid density group. Until the fluid solver is in, it holds the per-particle
// fluid arrays that other stages read (buoyancy, used by the prediction) and
// projects nothing.
class DensityConstraintGroup : public ConstraintGroup
{
public:
    explicit DensityConstraintGroup(ParticleArrays* particles) : ConstraintGroup(particles)
    {
        parameters.evaluationOrder = 1;
    }

    std::string GetName() const override { return "Density"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    void SetCapacity(int /*n*/) {}
    void UpdateKernels() {}
    void ApplyVelocityCorrections(float /*dt*/) {}
    // Whether ApplyVelocityCorrections has anything to do this step; while it
    // has not, the step derives velocities and damps them in one sweep.
    bool CorrectsVelocities() const { return false; }
    void LaplacianSmoothing() {}

    // Host array: gravity on a fluid particle is scaled by -buoyancy.
    float* buoyancies = nullptr;
};
} // namespace Quor
