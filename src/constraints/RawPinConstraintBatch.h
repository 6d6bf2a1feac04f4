#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Quor
{
class Collider;

// Pins attach a particle to a point fixed in a collider's local space, and
// optionally its orientation to the collider's body. This kind projects
// nothing yet: the record is in place so that batches can be created, added
// and counted.
//
// One four-float multiplier per pin: x, y, z rotational, w positional.
struct PinConstraintData : LambdaConstraintData<Vector4>
{
    // Copies the multipliers of pins [offset, offset + k), k = min(count, pins
    // left after offset), as forces (divided by dtSquared once a step has set
    // it). Writes 4k floats and returns k.
    int32_t GetConstraintForces(float* out, int32_t count, int32_t offset) const override;

    // Host array, one particle per pin.
    const int32_t* particleIndices = nullptr;
    // Owned, one per pin: the collider each pin hangs on. Weak, so that a pin
    // does not keep a destroyed collider alive; such a pin is skipped.
    std::vector<std::weak_ptr<Collider>> colliders;

    // The colliders follow the count with the multipliers; a new pin hangs on
    // no collider (an empty reference, so it is skipped) until the set
    // function gives it one.
    void Resize(int32_t n) override
    {
        LambdaConstraintData<Vector4>::Resize(n);
        colliders.resize(static_cast<size_t>(count));
    }
    // Host array, one per pin: attachment point in the collider's local
    // (unscaled shape) space.
    const Vector4* offsets = nullptr;
    // Host array, one per pin: rest value of conj(particle orientation) * body orientation.
    const Quaternion* restDarbouxs = nullptr;
    // Host array, two per pin: (positional compliance, rotational compliance).
    const float* stiffnesses = nullptr;
};

class RawPinConstraintBatch : public ConstraintBatch<PinConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Pin; }
};
} // namespace Quor
