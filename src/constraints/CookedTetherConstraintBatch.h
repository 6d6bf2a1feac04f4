#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct TetherConstraintData : LambdaConstraintData<float>
{
};

class CookedTetherConstraintBatch : public ConstraintBatch<TetherConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Tether; }
};
} // namespace Quor
