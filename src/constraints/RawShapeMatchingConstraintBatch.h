#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cstdint>

namespace Quor
{
// Shape matching of particle clusters (soft bodies, rigid groups) with a plastic
// deformation per cluster (Müller et al., "Meshless Deformations Based on Shape
// Matching", 2005, with the oriented-particle moments of Müller and Chentanez,
// "Solid Simulation with Oriented Particles", 2011).
struct ShapeMatchingConstraintData : LambdaConstraintData<float>
{
    // The multipliers are kept sized with count but never read: shape matching
    // moves particles towards goal positions, not by multipliers.
    void ResetLambdaMultipliers() override {}
    // The owned per-cluster matrices follow the count with the multipliers,
    // new ones zero and identity as the comments below give them.
    void Resize(int32_t n) override
    {
        LambdaConstraintData<float>::Resize(n);
        invRestMoments.resize(static_cast<size_t>(count), Matrix4::Zero());
        plasticDeformations.resize(static_cast<size_t>(count), Matrix4::Identity());
        restMomentRanges.resize(static_cast<size_t>(count), Matrix4::Identity());
    }

    // Owned, one per constraint (new entries zero): inverse of the cluster's
    // rest moment matrix (its pseudo-inverse when the matrix is singular).
    AlignedVector<Matrix4> invRestMoments;
    // Owned, one per constraint (new entries identity): the cluster's
    // accumulated plastic deformation T.
    AlignedVector<Matrix4> plasticDeformations;
    // Owned, one per constraint (new entries identity): the projector onto the
    // directions in which the rest moment matrix is invertible, the identity
    // for every cluster with a regular rest moment. A flat or collinear
    // cluster without inertia has no rest extent across its plane or line, so
    // no strain can be measured there; the plastic strain is taken only within
    // this range, so that the missing directions do not read as a full
    // collapse and make the cluster flow.
    AlignedVector<Matrix4> restMomentRanges;
    // Host array: the particles of all clusters one after another.
    const int32_t* particleIndices = nullptr;
    // Host array, one per constraint: position of the cluster's first particle
    // in particleIndices.
    const int32_t* firstIndex = nullptr;
    // Host array, one per constraint: the cluster's particle count.
    const int32_t* numIndices = nullptr;
    // Host array, one per constraint: 0 turns only the first particle with the
    // cluster, any other value all of them.
    const int32_t* orientAllParticles = nullptr;
    // Host array, five per constraint: stiffness, plastic yield, plastic creep,
    // plastic recovery (per second), maximum plastic deformation.
    const float* materialParameters = nullptr;
    // Host array, one per constraint, written with the rest data: rest centre of
    // mass (x, y, z) and mass sum (w).
    Vector4* restComs = nullptr;
    // Host array, one per constraint, written by every evaluation: the current
    // centre of mass.
    Vector4* coms = nullptr;
    // Host array, one per constraint: the cluster's rotation from rest; read as
    // the starting guess of an evaluation and written back by it.
    Quaternion* shapeOrientations = nullptr;
};

namespace ShapeMatchingKernels
{
// Steps of the warm-started rotation extraction per evaluation, at most. The
// extraction shrinks its error by roughly the ratio of the cluster's middle to
// total rest moment per step (a third for a round cluster), so a fixed two
// steps leave a ninth of every step's turn behind, and a stiff spinning cluster
// loses about that much of its spin per step. Iterating until the correction
// vanishes keeps the spin; from a warm start that takes a handful of steps, and
// this cap only bounds the odd cluster that converges slowly.
constexpr unsigned kMaxRotationIterations = 24;

// Eigenvalues of the rest moment's 3x3 block below this fraction of the largest
// count as zero. Inverting a float matrix of a larger condition number would
// amplify rounding in the strain beyond the yield thresholds hosts use.
constexpr float kSingularRatio = 1.0e-5f;

// The mass of a particle of inverse mass w in a cluster: 1 / w, but no more
// than maxParticleMass (which fixed particles weigh).
inline float ParticleMass(float w, float maxParticleMass)
{
    return w > 1.0f / maxParticleMass ? 1.0f / w : maxParticleMass;
}

// The inverse of the rest moment D (symmetric). A regular D gets its general
// inverse and the identity as its range. When the 3x3 block is near singular
// (a flat or collinear cluster whose inertia terms do not make up for it) its
// pseudo-inverse is taken instead, from the eigen decomposition with the
// vanishing eigenvalues dropped, and outRange is the projector onto the kept
// eigenvectors; the fourth row and column (those of the identity whenever the
// fourth lanes are 1) are inverted on their own.
Matrix4 InvertRestMoment(const Matrix4& D, Matrix4& outRange);

// The rotation of the deformation F, warm-started from ioQ, iterated until the
// correction vanishes or kMaxRotationIterations steps are done. A degenerate F
// (collinear or coincident particles without inertia) leaves the turn about the
// missing directions as ioQ had it, since the extraction's torque has no
// component there.
inline void ExtractClusterRotation(const Matrix4& F, Quaternion& ioQ,
                                   unsigned maxIterations = kMaxRotationIterations)
{
    ExtractRotationFromMatrix(F, ioQ, maxIterations);
}
} // namespace ShapeMatchingKernels

class RawShapeMatchingConstraintBatch : public ConstraintBatch<ShapeMatchingConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return ShapeMatching; }

    // Clusters [start, start + count): centre of mass and rotation, particle
    // orientations, goal corrections into the accumulators, plastic flow and
    // recovery.
    void EvaluateConstraint(Group& group, int start, int count, float dt) override;
    void ApplyConstraint(Group& group, int start, int count, float dt) override;
    // The projection passes, skipped whole while an array they read is unbound.
    void RunPass(BatchPass pass, ConstraintGroupBase& group, const StepContext& context, int first,
                 int last) override;

    // The rest centre of mass and inverse rest moment of cluster i, for its
    // current plastic deformation.
    void RecalculateRestData(Group& group, int i);
    // The rest data of every declared cluster, active or not. Does nothing while
    // an array it reads is unbound.
    void RecalculateRestData(Group& group);

    // The name of an array that the passes read and that is unbound (solver or
    // batch array), or null when all are bound. With restDataOnly, only the
    // arrays that the rest data is computed from.
    const char* MissingArray(const ParticleArrays& particles, bool restDataOnly) const;

    int CorrectedParticles(int constraint, const int32_t** particles) const override
    {
        if (!data->particleIndices || !data->firstIndex || !data->numIndices)
            return 0;
        *particles = data->particleIndices + data->firstIndex[constraint];
        return std::max(data->numIndices[constraint], 0);
    }

    // A fixed particle (inverse mass 0) weighs this much in a cluster, and no
    // particle weighs more.
    float maxParticleMass = 10000.0f;

private:
    void RecalculateRestData(const ParticleArrays& particles, int i);
    void EvaluateCluster(ParticleArrays& particles, int i, float dt);
};
} // namespace Quor
