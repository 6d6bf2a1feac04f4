#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct DistanceConstraintData : LambdaConstraintData<float>
{
};

class RawDistanceConstraintBatch : public ConstraintBatch<DistanceConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Distance; }
};
} // namespace Quor
