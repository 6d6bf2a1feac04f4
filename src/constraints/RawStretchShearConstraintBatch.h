#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct StretchShearConstraintData : LambdaConstraintData<Eigen::Vector3f>
{
};

class RawStretchShearConstraintBatch : public ConstraintBatch<StretchShearConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return StretchShear; }
};
} // namespace Quor
