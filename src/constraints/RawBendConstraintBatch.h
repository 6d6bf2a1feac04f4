#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Three-particle bending: keeps the middle particle v of a triple (a, b, v)
// within its rest bend (plus an allowed extra bending) of the triple's centroid.
struct BendConstraintData : LambdaConstraintData<float>
{
    // Host array, three per constraint: (a, b, v), v the middle particle.
    const int32_t* particleIndices = nullptr;
    // Host array, one per constraint: rest distance of v from the centroid.
    const float* restBends = nullptr;
    // Host array, two per constraint: (maximum bending, compliance). The
    // maximum bending is extra distance beyond the rest bend left uncorrected.
    const float* stiffnesses = nullptr;
};

// Corrections of one bend constraint. Zero when `applied` is false.
struct BendCorrection
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Vector4 deltaA = Vector4::Zero();
    Vector4 deltaB = Vector4::Zero();
    Vector4 deltaV = Vector4::Zero();
    float deltaLambda = 0.0f;
    // False when the constraint is skipped: all three particles fixed, the
    // middle particle exactly on the centroid, or within rest bend + maximum
    // bending of it.
    bool applied = false;
};

// One bend constraint: the triangle bending constraint of Kelager et al. 2010
// (the middle particle kept within h of the triple's centroid), here allowed an
// extra m and written dimensionless as C = 1 - (h + m) / |d|, d = v minus the
// centroid, solved compliantly (XPBD, Macklin et al. 2016). `alphaTilde` is
// compliance / dt^2; `lambda` is read, and the caller adds the returned
// deltaLambda to it. Only x, y and z carry geometry: the fourth lanes of the
// deltas are zero.
BendCorrection SolveBendConstraint(const Vector4& pa, const Vector4& pb, const Vector4& pv, float wa,
                                   float wb, float wv, float restBend, float maxBending, float alphaTilde,
                                   float lambda);

// Four bend constraints at once (lane j = constraint j), the same arithmetic
// as SolveBendConstraint with four-wide operations; skipped lanes get zero
// deltas and an unchanged multiplier. `lambdas` (16-byte aligned) is updated
// in place.
struct BendPacket
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Vector4 pa[4], pb[4], pv[4];
    Eigen::Array4f wa, wb, wv, restBend, maxBending, alphaTilde;
};
struct BendPacketCorrection
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Vector4 deltaA[4], deltaB[4], deltaV[4];
};
void SolveBendPacket(const BendPacket& in, float* lambdas, BendPacketCorrection& out);
// The same kernel read straight from the particle arrays: the four triples at
// `indices` (a, b, v each), their rest bends and (maximum bending, compliance)
// pairs. `deltas` receives the corrections in the order of the indices.
void SolveBendPacket(const Vector4* positions, const float* invMasses, const int32_t* indices,
                     const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                     Vector4 (&deltas)[12]);

// |v - (a + b + v) / 3| of three points given as nine floats (a, b, v).
float BendRest(const float* points);

// Full packets take SolveBendPacket, partial packets SolveBendConstraint; both
// accumulate only corrections with a component above epsilon (fixed particles
// and skipped constraints do not dilute a particle's average).
class RawBendConstraintBatch : public ConstraintBatch<BendConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return Bend; }
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes without a virtual call per packet, full packets on
    // the four-wide kernel, sequential passes in place where they can be.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    // Internal switch (not reachable through the C interface): false sends full
    // packets through the one-at-a-time path, so that the two can be compared.
    bool usePacketPath = true;

private:
    void EvaluateScalar(ParticleArrays& particles, int start, int end, float dtSquared);
    void EvaluatePacket(ParticleArrays& particles, int start, float dtSquared, Vector4 (&deltas)[12]);
    template <bool Sequential> void Project(const StepContext& context, int first, int last);

public:
    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        *particles = data->particleIndices + 3 * constraint;
        return 3;
    }
};
} // namespace Quor
