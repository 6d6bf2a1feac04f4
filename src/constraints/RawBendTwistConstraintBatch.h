#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Bend-twist of a Cosserat rod: keeps the relative rotation of two neighbouring
// frame orientations at its rest Darboux value, correcting only orientations
// (Kugelstadt and Schoemer 2016, solved as XPBD).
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
    ~RawBendTwistConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return BendTwist; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes straight over the constraints, without a virtual
    // call per packet.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->frameIndices + 2 * constraint;
        return 2;
    }

    // One constraint. q1, q2: the two orientations; w1, w2: their inverse
    // rotational masses; restDarboux: the rest value of conj(q1) q2;
    // alphaTilde: the three compliances over dt^2. Updates `lambda` and writes
    // the corrections to add to the coefficients of q1 and q2.
    //
    // C is the vector part of conj(q1) q2 - restDarboux, or of conj(q1) q2 +
    // restDarboux when that is nearer (both describe the rest rotation): for
    // small angles half the bending (x, y) and twist (z) angles in q1's frame.
    static void SolveBendTwistConstraint(const Quaternion& q1, const Quaternion& q2, float w1, float w2,
                                         const Quaternion& restDarboux, const Vector3& alphaTilde,
                                         Vector3& lambda, Quaternion& deltaQ1, Quaternion& deltaQ2);

private:
    // Constraints [start, end): solved and accumulated.
    void Evaluate(ParticleArrays& particles, int start, int end, float dtSquared);
    // Applies both frames of constraints [start, end).
    void Apply(ParticleArrays& particles, int start, int end, float factor);
    // The end of [start, start + count) that has multipliers.
    int EndWithMultipliers(int start, int count) const;
};
} // namespace Quor
