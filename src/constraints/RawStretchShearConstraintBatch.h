#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Stretch-shear of a Cosserat rod segment: keeps the segment between two
// particles at its rest length and along the z axis of a third particle's
// frame, correcting both positions and that orientation (the position and
// orientation based rods of Kugelstadt and Schoemer 2016, solved as XPBD).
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
    ~RawStretchShearConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return StretchShear; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes straight over the constraints, without a virtual
    // call per packet.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    // Only the two end particles: the frame's orientation goes through its own
    // accumulator, so a frame shared by two constraints of a batch is not seen.
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + 2 * constraint;
        return 2;
    }

    // One constraint. xa, xb: end positions; q: the frame particle's orientation;
    // wa, wb: inverse masses; wq: inverse rotational mass of the frame particle;
    // restLength; localOrientation: frame particle to segment frame;
    // alphaTilde: the three compliances over dt^2. Updates `lambda` and writes
    // the corrections to add to a, b (fourth lanes 0) and q's coefficients.
    //
    // C = conj(Q) (xb - xa) / L - e3 with Q = q localOrientation: the segment in
    // its own frame against the unit z axis, shear in x and y, stretch in z.
    // The stretch multiplier moves only the ends: along the frame's axis a
    // rotation has no gradient, and the coefficients it would add to q are a
    // multiple of q itself that normalisation takes out again, after rescaling
    // the shear rotation by 1 / (1 + that multiple), which grows without bound
    // as a folded segment nears reversal and leaves the zero quaternion there.
    static void SolveStretchShearConstraint(const Vector4& xa, const Vector4& xb, const Quaternion& q,
                                            float wa, float wb, float wq, float restLength,
                                            const Quaternion& localOrientation, const Vector3& alphaTilde,
                                            Vector3& lambda, Vector4& deltaA, Vector4& deltaB,
                                            Quaternion& deltaQ);

private:
    // Constraints [start, end): solved and accumulated.
    void Evaluate(ParticleArrays& particles, int start, int end, float dtSquared);
    // Applies the ends and the frame of constraints [start, end).
    void Apply(ParticleArrays& particles, int start, int end, float factor);
    // The end of [start, start + count) that has multipliers.
    int EndWithMultipliers(int start, int count) const;
};
} // namespace Quor
