#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct StitchConstraintData : LambdaConstraintData<float>
{
};

class RawStitchConstraintBatch : public ConstraintBatch<StitchConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Stitch; }
};
} // namespace Quor
