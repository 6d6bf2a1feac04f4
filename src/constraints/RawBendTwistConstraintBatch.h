#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Bend-twist of a Cosserat rod: keeps the relative rotation of two neighbouring
// frame orientations at its rest Darboux value. This kind projects nothing yet:
// the record is in place so that batches can be created, added and counted.
//
// Three multipliers per constraint (bending x, y and twist z), stored one
// constraint after another as packed Vector3f in 16-byte aligned storage; the
// kind has no four-wide path, so no constraint needs a padded 16-byte slot.
struct BendTwistConstraintData : LambdaConstraintData<Eigen::Vector3f>
{
    // Host array, two per constraint: the particles whose orientations are coupled.
    const int32_t* frameIndices = nullptr;
    // Host array, one per constraint: rest value of conj(q1) * q2.
    const Quaternion* restDarbouxs = nullptr;
    // Host array, three per constraint: compliances (x, y: bending, z: twist).
    const float* stiffnesses = nullptr;
};

class RawBendTwistConstraintBatch : public ConstraintBatch<BendTwistConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return BendTwist; }
};
} // namespace Quor
