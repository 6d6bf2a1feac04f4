#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct BendTwistConstraintData : LambdaConstraintData<Eigen::Vector3f>
{
};

class RawBendTwistConstraintBatch : public ConstraintBatch<BendTwistConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return BendTwist; }
};
} // namespace Quor
