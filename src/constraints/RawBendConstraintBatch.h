#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct BendConstraintData : LambdaConstraintData<float>
{
};

class RawBendConstraintBatch : public ConstraintBatch<BendConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Bend; }
};
} // namespace Quor
