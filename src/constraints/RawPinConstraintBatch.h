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
// optionally its orientation to the collider's body. With a rigidbody behind
// the collider the pin is two-way: the body takes the reaction impulse and an
// orientation correction.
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
    // Host array, one per pin: attachment point in the collider's local space;
    // it is scaled by the collider's scale before the collider's rotation and
    // translation place it in the world.
    const Vector4* offsets = nullptr;
    // Host array, one per pin: rest value of conj(particle orientation) * body orientation.
    const Quaternion* restDarbouxs = nullptr;
    // Host array, two per pin: (positional compliance, rotational compliance).
    const float* stiffnesses = nullptr;
};

// One pin's correction with everything already in solver space: the particle,
// the predicted attachment point and the predicted body orientation, with the
// body's inverse mass and its angular term along the pin.
struct PinInputs
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Vector4 position = Vector4::Zero();
    Quaternion orientation = Quaternion::Identity();
    Vector4 target = Vector4::Zero();
    Quaternion bodyOrientation = Quaternion::Identity();
    Quaternion restDarboux = Quaternion::Identity();
    float invMass = 0.0f;
    float invRotationalMass = 0.0f;
    float bodyInvMass = 0.0f;
    // (r x n) . I^-1 (r x n) of the body, r its lever arm to the attachment point.
    float bodyAngular = 0.0f;
    // Compliances over dt^2: positional, rotational.
    float alphaTilde = 0.0f;
    float betaTilde = 0.0f;
};

struct PinCorrection
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Vector4 positionDelta = Vector4::Zero();
    // Coefficient corrections (added, then normalised); all zero when the
    // rotational part does not run.
    Quaternion orientationDelta = Quaternion(0.0f, 0.0f, 0.0f, 0.0f);
    Quaternion bodyOrientationDelta = Quaternion(0.0f, 0.0f, 0.0f, 0.0f);
    // delta-lambda * n: the impulse on the particle times dt; the body takes
    // the opposite.
    Vector4 impulseDt = Vector4::Zero();
};

// The XPBD update (Macklin et al. 2016) of one pin. Positional part:
// C = |p - target|, shared between the particle and the body's linear and
// angular terms. Rotational part (only when the particle or the body can turn):
// the vector part of the Darboux vector conj(q) * qb against its rest value,
// taken with the sign of the rest value that is nearer, as the orientation
// constraints of Kugelstadt and Schoemer 2016 do for rods. `lambda` (x, y, z
// rotational, w positional) accumulates the multipliers.
PinCorrection SolvePin(const PinInputs& in, Vector4& lambda);

class RawPinConstraintBatch : public ConstraintBatch<PinConstraintData>
{
public:
    ~RawPinConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Pin; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes over runs of packets, so that consecutive pins on
    // one collider lock its reference once per run, not once per pin.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + constraint;
        return 1;
    }

private:
    struct HeldCollider;
    void EvaluatePins(ParticleArrays& particles, int start, int count, float dt, float sorFactor,
                      HeldCollider& held);
    static void ApplyPins(ParticleArrays& particles, const int32_t* indices, int count, float sorFactor);
};
} // namespace Quor
