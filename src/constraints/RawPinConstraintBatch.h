#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct PinConstraintData : LambdaConstraintData<Eigen::Vector4f>
{
};

class RawPinConstraintBatch : public ConstraintBatch<PinConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Pin; }
};
} // namespace Quor
