#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

namespace Quor
{
struct ShapeMatchingConstraintData : LambdaConstraintData<float>
{
};

class RawShapeMatchingConstraintBatch : public ConstraintBatch<ShapeMatchingConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return ShapeMatching; }
};
} // namespace Quor
