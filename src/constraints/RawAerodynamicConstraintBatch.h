#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Drag and lift on particles moving through wind. Changes velocities directly,
// once per step before prediction, so it carries no multipliers.
struct AerodynamicConstraintData : ConstraintData
{
    // Host array, one particle per constraint.
    const int32_t* particleIndices = nullptr;
    // Host array, three per constraint: (area, drag, lift). The area scales the
    // magnitude of the whole effect.
    const float* aerodynamicCoefficients = nullptr;
};

// Largest velocity scale one aerodynamic evaluation may apply, so that a large
// relative speed, area or time step cannot make the explicit update explode.
constexpr float max_aerodynamic_factor = 1000.0f;

// The velocity change of one particle: with r = velocity - wind (x, y, z),
// u = r / |r| and n the normal turned towards u,
//   (lift * l - drag * u) * (n . u) * min(0.5 |r|^2 area w dt, 1000),
// l = (n x u) x u normalised, the lift direction perpendicular to r, written
// to `change` (fourth lane zero). Returns false, leaving `change` alone, for a
// fixed particle (w <= 0) and for |r| below epsilon, where u is undefined.
bool AerodynamicVelocityChange(const Vector4& velocity, const Vector4& wind, const Vector4& normal,
                               float invMass, float area, float drag, float lift, float dt, Vector4& change);

class RawAerodynamicConstraintBatch : public ConstraintBatch<AerodynamicConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Aerodynamic; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    // Velocities are changed in EvaluateConstraint; there is nothing to apply.
    void ApplyConstraint(Group& /*group*/, int /*start*/, int /*count*/, float /*dt*/) override {}

public:
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + constraint;
        return 1;
    }
};
} // namespace Quor
