#pragma once
#include "constraints/BatchedConstraintGroup.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"

#include <cstdint>

namespace Quor
{
// Shape matching of particle clusters (soft bodies, rigid groups) with a plastic
// deformation per cluster. This kind projects nothing yet: the record is in
// place so that batches can be created, added and counted.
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
    }

    // Owned, one per constraint (new entries zero): inverse of the cluster's
    // rest moment matrix.
    AlignedVector<Matrix4> invRestMoments;
    // Owned, one per constraint (new entries identity): the cluster's
    // accumulated plastic deformation T.
    AlignedVector<Matrix4> plasticDeformations;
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

class RawShapeMatchingConstraintBatch : public ConstraintBatch<ShapeMatchingConstraintData>
{
public:
    ConstraintType GetConstraintType() const override { return ShapeMatching; }

    // A fixed particle (inverse mass 0) weighs this much in a cluster, and no
    // particle weighs more.
    float maxParticleMass = 10000.0f;
};
} // namespace Quor
