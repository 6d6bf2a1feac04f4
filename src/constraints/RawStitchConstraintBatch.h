#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Stitches sew two particles together: a compliant distance constraint of rest
// length 0, so that the seam closes whatever direction the particles lie in.
struct StitchConstraintData : LambdaConstraintData<float>
{
    // Host array, two per stitch.
    const int32_t* particleIndices = nullptr;
    // Host array, one compliance per stitch.
    const float* stiffnesses = nullptr;
};

// One stitch, C = |pa - pb|, by the XPBD update (Macklin et al. 2016);
// `lambda` accumulates the multiplier. The deltas are zero for coincident
// particles (the direction is then undefined and nothing needs to move).
void SolveStitch(const Vector4& pa, const Vector4& pb, float wa, float wb, float alphaTilde, float& lambda,
                 Vector4& deltaA, Vector4& deltaB);

class RawStitchConstraintBatch : public ConstraintBatch<StitchConstraintData>
{
public:
    ~RawStitchConstraintBatch() override = default;
    ConstraintType GetConstraintType() const override { return Stitch; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;

    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + 2 * constraint;
        return 2;
    }
};
} // namespace Quor
