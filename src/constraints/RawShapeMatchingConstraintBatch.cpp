#include "constraints/RawShapeMatchingConstraintBatch.h"

#include "constraints/Corrections.h"
#include "core/Assert.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
// The rotation of q in the upper-left block of an otherwise zero 4x4 matrix.
inline Matrix4 RotationBlock(const Quaternion& q)
{
    Matrix4 R = Matrix4::Zero();
    R.topLeftCorner<3, 3>() = q.toRotationMatrix();
    return R;
}

// R · diag(1 / (invInertia + ε)) · R̄ᵀ: a particle's share of the moment
// matrix from its own extent as an ellipsoid, R its current rotation and R̄ its
// rest rotation (the two are equal in the rest moment). ε keeps the
// reciprocal finite for a particle of infinite inertia (inverse inertia 0).
// The fourth rows and columns of the rotation blocks are zero, so only the
// 3x3 blocks take part.
inline Matrix3 InertiaMoment(const Quaternion& q, const Quaternion& restQ, const Vector4& invInertia)
{
    const Vector3 inertia = (invInertia.head<3>().array() + float_epsilon).inverse().matrix();
    return q.toRotationMatrix() * inertia.asDiagonal() * restQ.toRotationMatrix().transpose();
}

// Material parameters, five per cluster.
struct Material
{
    float stiffness, yield, creep, recovery, maxDeformation;
};

inline Material MaterialOf(const float* parameters, int i)
{
    const float* m = parameters + 5 * i;
    return {m[0], m[1], m[2], m[3], m[4]};
}
} // namespace

namespace ShapeMatchingKernels
{
Matrix4 InvertRestMoment(const Matrix4& D, Matrix4& outRange)
{
    const Matrix3 D3 = D.topLeftCorner<3, 3>();
    Vector3 values;
    Matrix3 vectors;
    EigenSolve(D3, values, vectors);
    // The closed-form eigenvalues of a block with two (nearly) vanishing ones
    // carry an error of about the square root of float epsilon times the
    // largest, far above a vanishing eigenvalue. The subspaces are accurate, so
    // each eigenvector's Rayleigh quotient gives its eigenvalue to rounding.
    float largest = 0.0f;
    for (int k = 0; k < 3; ++k)
    {
        values[k] = vectors.col(k).dot(D3 * vectors.col(k));
        largest = std::max(largest, values[k]);
    }
    const float floor = kSingularRatio * largest;
    // Well conditioned: the general inverse as described.
    if (largest > 0.0f && values.minCoeff() > floor)
    {
        const Matrix4 inverse = D.inverse();
        if (inverse.allFinite())
        {
            outRange = Matrix4::Identity();
            return inverse;
        }
    }
    Matrix4 pseudo = Matrix4::Zero();
    outRange = Matrix4::Zero();
    if (largest > 0.0f && std::isfinite(largest))
    {
        for (int k = 0; k < 3; ++k)
        {
            if (!(values[k] > floor))
                continue;
            const Vector3 v = vectors.col(k);
            pseudo.topLeftCorner<3, 3>() += (v / values[k]) * v.transpose();
            outRange.topLeftCorner<3, 3>() += v * v.transpose();
        }
    }
    if (std::fabs(D(3, 3)) > float_epsilon)
    {
        pseudo(3, 3) = 1.0f / D(3, 3);
        outRange(3, 3) = 1.0f;
    }
    return pseudo;
}
} // namespace ShapeMatchingKernels

const char* RawShapeMatchingConstraintBatch::MissingArray(const ParticleArrays& particles,
                                                          bool restDataOnly) const
{
    const ShapeMatchingConstraintData& d = *data;
    // The rest data is computed from these.
    if (!particles.restPositions)
        return "shape matching needs rest positions bound";
    if (!particles.restOrientations)
        return "shape matching needs rest orientations bound";
    if (!particles.invMasses)
        return "shape matching needs inverse masses bound";
    if (!particles.inverseInertiaTensors)
        return "shape matching needs inverse inertia tensors bound";
    if (!d.particleIndices || !d.firstIndex || !d.numIndices)
        return "shape matching needs its particle indices, first indices and index counts set";
    if (!d.restComs)
        return "shape matching needs its rest centres of mass set";
    if (restDataOnly)
        return nullptr;
    if (!particles.positions)
        return "shape matching needs positions bound";
    if (!particles.orientations)
        return "shape matching needs orientations bound";
    if (!particles.positionDeltas || !particles.positionConstraintCounts)
        return "shape matching needs position deltas and position constraint counts bound";
    if (!d.orientAllParticles || !d.materialParameters || !d.coms || !d.shapeOrientations)
        return "shape matching needs its orientAllParticles, material parameters, centres of mass and "
               "shape orientations set";
    return nullptr;
}

void RawShapeMatchingConstraintBatch::RecalculateRestData(const ParticleArrays& particles, int i)
{
    ShapeMatchingConstraintData& d = *data;
    const size_t c = static_cast<size_t>(i);
    Vector4 com = Vector4::Zero();
    Matrix4 A = Matrix4::Zero();
    Matrix3 B = Matrix3::Zero();
    const int n = d.numIndices[i];
    const int32_t* indices = d.particleIndices + d.firstIndex[i];
    for (int k = 0; k < n; ++k)
    {
        const int p = indices[k];
        QUOR_ASSERT(p >= 0 && p < particles.capacity,
                    "shape matching particle index out of range (must be below capacity)");
        const float m = ShapeMatchingKernels::ParticleMass(particles.invMasses[p], maxParticleMass);
        const Vector4& rest = particles.restPositions[p];
        com += m * rest;
        const Quaternion& restQ = particles.restOrientations[p];
        B += InertiaMoment(restQ, restQ, particles.inverseInertiaTensors[p]);
        const Vector4 x(rest.x(), rest.y(), rest.z(), 0.0f);
        A += (m * x) * x.transpose();
    }
    d.restComs[i] = com;
    d.invRestMoments[c].setZero();
    d.restMomentRanges[c].setIdentity();
    const float M = com.w();
    if (!(M >= float_epsilon))
        return;
    com.head<3>() /= M;
    d.restComs[i] = com;
    const Vector4 c0(com.x(), com.y(), com.z(), 0.0f);
    A -= (M * c0) * c0.transpose();
    A(3, 3) = 1.0f;
    const Matrix4& T = d.plasticDeformations[c];
    Matrix4 D = T * A * T.transpose();
    D.topLeftCorner<3, 3>() += B;
    d.invRestMoments[c] = ShapeMatchingKernels::InvertRestMoment(D, d.restMomentRanges[c]);
}

void RawShapeMatchingConstraintBatch::RecalculateRestData(Group& group, int i)
{
    const char* missing = MissingArray(*group.particles, true);
    QUOR_ASSERT(!missing, missing);
    if (missing || i < 0 || i >= std::min(data->count, static_cast<int32_t>(data->invRestMoments.size())))
        return;
    RecalculateRestData(*group.particles, i);
}

void RawShapeMatchingConstraintBatch::RecalculateRestData(Group& group)
{
    // A batch without clusters reads no particle array, so unbound arrays are
    // no broken contract there.
    const int clusters = std::min(data->count, static_cast<int32_t>(data->invRestMoments.size()));
    if (clusters <= 0)
        return;
    const char* missing = MissingArray(*group.particles, true);
    QUOR_ASSERT(!missing, missing);
    if (missing)
        return;
    for (int i = 0; i < clusters; ++i)
        RecalculateRestData(*group.particles, i);
}

void RawShapeMatchingConstraintBatch::EvaluateCluster(ParticleArrays& particles, int i, float dt)
{
    ShapeMatchingConstraintData& d = *data;
    const size_t c = static_cast<size_t>(i);
    const int n = d.numIndices[i];
    if (n <= 0)
        return;
    const int32_t* indices = d.particleIndices + d.firstIndex[i];

    // Centre of mass, the inertia terms and the moment Σ m x x̄ᵀ in one sweep.
    Vector4 com = Vector4::Zero();
    Matrix3 inertia = Matrix3::Zero();
    Matrix4 P = Matrix4::Zero();
    for (int k = 0; k < n; ++k)
    {
        const int p = indices[k];
        QUOR_ASSERT(p >= 0 && p < particles.capacity,
                    "shape matching particle index out of range (must be below capacity)");
        const float m = ShapeMatchingKernels::ParticleMass(particles.invMasses[p], maxParticleMass);
        const Vector4& x = particles.positions[p];
        com += m * x;
        inertia += InertiaMoment(particles.orientations[p], particles.restOrientations[p],
                                 particles.inverseInertiaTensors[p]);
        const Vector4& rest = particles.restPositions[p];
        const Vector4 restX(rest.x(), rest.y(), rest.z(), 0.0f);
        P += (m * x) * restX.transpose();
    }
    d.coms[i] = com;
    const Vector4 restCom = d.restComs[i];
    const float M = restCom.w();
    if (!(M >= float_epsilon))
        return;
    com /= M;
    d.coms[i] = com;
    const Vector4 c0(restCom.x(), restCom.y(), restCom.z(), 0.0f);
    P -= (M * com) * c0.transpose();

    Matrix4 T = d.plasticDeformations[c];
    Matrix4 F = P * T.transpose();
    F.topLeftCorner<3, 3>() += inertia;

    Quaternion& shape = d.shapeOrientations[i];
    ShapeMatchingKernels::ExtractClusterRotation(F, shape);
    Matrix4 Q = RotationBlock(shape);

    // Written directly: the cluster's rotation is the particles' rotation, not
    // a correction to be averaged with others.
    const int oriented = d.orientAllParticles[i] != 0 ? n : 1;
    for (int k = 0; k < oriented; ++k)
    {
        const int p = indices[k];
        particles.orientations[p] = shape * particles.restOrientations[p];
    }

    const Material material = MaterialOf(d.materialParameters, i);
    const Matrix4 QT = Q * T;
    for (int k = 0; k < n; ++k)
    {
        const int p = indices[k];
        // A fixed particle stays where the host put it; it still anchors the
        // cluster through its (large) mass.
        if (!(particles.invMasses[p] > 0.0f))
            continue;
        const Vector4 goal = com + QT * (particles.restPositions[p] - restCom);
        AccumulateCorrection(particles, p, (goal - particles.positions[p]) * material.stiffness);
    }

    bool changed = false;
    bool recalculate = false;
    if (material.creep > 0.0f)
    {
        // Plastic flow (Müller et al. 2004, "Point Based Animation of Elastic,
        // Plastic and Melting Objects"): strain S = Qᵀ F D⁻¹ − I, measured
        // within the range of the rest moment, absorbed into T at the creep
        // rate once it passes the yield.
        Q(3, 3) = 1.0f;
        F(3, 3) = 1.0f;
        const Matrix4 S = Q.transpose() * F * d.invRestMoments[c] - d.restMomentRanges[c];
        if (S.norm() > material.yield)
        {
            T = (Matrix4::Identity() + material.creep * S) * T;
            const Matrix4 excess = T - Matrix4::Identity();
            const float norm = excess.norm();
            const float cap = std::max(material.maxDeformation, 0.0f);
            if (norm > cap)
                T = Matrix4::Identity() + excess * (cap / norm);
            changed = true;
            recalculate = material.recovery == 0.0f;
        }
    }
    if (material.recovery > 0.0f)
    {
        T += (Matrix4::Identity() - T) * std::min(dt * material.recovery, 1.0f);
        changed = true;
        recalculate = true;
    }
    if (changed)
        d.plasticDeformations[c] = T;
    if (recalculate)
        RecalculateRestData(particles, i);
}

void RawShapeMatchingConstraintBatch::EvaluateConstraint(Group& group, int start, int count, float dt)
{
    ParticleArrays& particles = *group.particles;
    // Clusters past the owned arrays (a count raised without the set function)
    // have no rest data to match.
    const int end = std::min(start + count, static_cast<int>(data->invRestMoments.size()));
    for (int i = start; i < end; ++i)
        EvaluateCluster(particles, i, dt);
}

void RawShapeMatchingConstraintBatch::ApplyConstraint(Group& group, int start, int count, float /*dt*/)
{
    ParticleArrays& particles = *group.particles;
    const float factor = group.parameters.SORFactor;
    for (int i = start; i < start + count; ++i)
        particles.ApplyPositionDeltas(data->particleIndices + data->firstIndex[i],
                                      std::max(data->numIndices[i], 0), factor);
}

void RawShapeMatchingConstraintBatch::RunPass(BatchPass pass, ConstraintGroupBase& group,
                                              const StepContext& context, int first, int last)
{
    const bool projects =
        pass == BatchPass::GaussSeidel || pass == BatchPass::JacobiEvaluate || pass == BatchPass::JacobiApply;
    // A batch with no active cluster reads nothing, so it needs nothing bound.
    if (projects && EffectiveActiveCount() > 0)
    {
        const char* missing = MissingArray(*context.particles, false);
        QUOR_ASSERT(!missing, missing);
        if (missing)
            return;
    }
    ConstraintBatch::RunPass(pass, group, context, first, last);
}
} // namespace Quor
