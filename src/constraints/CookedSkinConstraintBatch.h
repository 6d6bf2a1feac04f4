#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Skin constraints keep a particle within a sphere around its animated skin
// position and out of a backstop sphere behind the skin surface: cloth driven
// by a skinned mesh may swing within the radius but never pass through the body.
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

// One skin constraint's correction of a particle at `p` (zero for a fixed
// particle). The skin sphere, C = |p - skin| - radius >= 0 violated, is a
// compliant XPBD update (Macklin et al. 2016) whose step does not depend on
// the particle's mass, so that light and heavy cloth follow the skin alike;
// `lambda` accumulates its multiplier. The backstop sphere, centred
// backstopRadius + backstopDistance behind the skin point along the normal,
// is a hard projection onto its surface, measured from `p` as given.
Vector4 SolveSkin(const Vector4& p, const Vector4& skinPoint, const Vector4& skinNormal, float radius,
                  float backstopRadius, float backstopDistance, float invMass, float alphaTilde,
                  float& lambda);

// The same for four constraints at once, lane j of every input belonging to
// constraint j: positions, skin points and normals, (radius, backstop radius,
// backstop distance) triples, inverse masses and compliances over dt^2.
// `lambdas` are the four multipliers, 16-byte aligned.
void SolveSkinPacket(const Vector4 (&p)[4], const Vector4* skinPoints, const Vector4* skinNormals,
                     const float* radiiBackstop, const float (&invMasses)[4], const float (&alphaTilde)[4],
                     float* lambdas, Vector4 (&deltas)[4]);

class CookedSkinConstraintBatch : public ConstraintBatch<SkinConstraintData>
{
public:
    ~CookedSkinConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Skin; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;

    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + constraint;
        return 1;
    }
};
} // namespace Quor
