#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct SkinConstraintData : LambdaConstraintData<float>
{
};

class CookedSkinConstraintBatch : public ConstraintBatch<SkinConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Skin; }
};
} // namespace Quor
