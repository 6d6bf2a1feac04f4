#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Stretch-shear of a Cosserat rod segment: keeps the segment between two
// particles at its rest length and along the z axis of a third particle's
// frame. This kind projects nothing yet: the record is in place so that
// batches can be created, added and counted.
//
// Three multipliers per constraint (shear x, y and stretch z), stored one
// constraint after another as packed Vector3f in 16-byte aligned storage; the
// kind has no four-wide path, so no constraint needs a padded 16-byte slot.
struct StretchShearConstraintData : LambdaConstraintData<Eigen::Vector3f>
{
    // Host array, two per constraint: the segment's end particles (a, b).
    const int32_t* particleIndices = nullptr;
    // Host array, one per constraint: the particle whose orientation is the
    // segment's frame.
    const int32_t* frameIndices = nullptr;
    // Host array, one per constraint.
    const float* restLengths = nullptr;
    // Host array, one per constraint: fixed rotation from the frame particle's
    // orientation to the segment's frame.
    const Quaternion* localOrientations = nullptr;
    // Host array, three per constraint: compliances (x, y: shear, z: stretch).
    const float* stiffnesses = nullptr;
};

class RawStretchShearConstraintBatch : public ConstraintBatch<StretchShearConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return StretchShear; }
};
} // namespace Quor
