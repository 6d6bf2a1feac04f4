#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct ChainConstraintData : LambdaConstraintData<float>
{
};

class RawChainConstraintBatch : public ConstraintBatch<ChainConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Chain; }
};
} // namespace Quor
