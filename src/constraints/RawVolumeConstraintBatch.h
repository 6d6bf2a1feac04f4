#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct VolumeConstraintData : LambdaConstraintData<float>
{
};

class RawVolumeConstraintBatch : public ConstraintBatch<VolumeConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Volume; }
};
} // namespace Quor
