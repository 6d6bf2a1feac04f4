#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
// Aerodynamic constraints carry no multipliers.
struct AerodynamicConstraintData : ConstraintData
{
};

class RawAerodynamicConstraintBatch : public ConstraintBatch<AerodynamicConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Aerodynamic; }
};
} // namespace Quor
