#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Stitches sew two particles together (a compliant distance of rest length 0).
// This kind projects nothing yet: the record is in place so that batches can be
// created, added and counted.
struct StitchConstraintData : LambdaConstraintData<float>
{
    // Host array, two per stitch.
    const int32_t* particleIndices = nullptr;
    // Host array, one compliance per stitch.
    const float* stiffnesses = nullptr;
};

class RawStitchConstraintBatch : public ConstraintBatch<StitchConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Stitch; }
};
} // namespace Quor
