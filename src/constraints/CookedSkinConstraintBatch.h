#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Skin constraints keep a particle within a sphere around its animated skin
// position and out of a backstop sphere behind the skin surface. This kind
// projects nothing yet: the record is in place so that batches can be created,
// added and counted.
struct SkinConstraintData : LambdaConstraintData<float>
{
    // Host array, one particle per constraint.
    const int32_t* particleIndices = nullptr;
    // Host array, three per constraint: (skin radius, backstop radius, backstop distance).
    const float* skinRadiiBackstop = nullptr;
    // Host array, one per constraint: the animated skin position, solver space.
    const Vector4* skinPoints = nullptr;
    // Host array, one per constraint: the unit skin normal at that point.
    const Vector4* skinNormals = nullptr;
    // Host array, one compliance per constraint.
    const float* stiffnesses = nullptr;
};

class CookedSkinConstraintBatch : public ConstraintBatch<SkinConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Skin; }
};
} // namespace Quor
