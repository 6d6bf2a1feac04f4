// Reference frames and the per-frame finishing work: the solver simulates in
// the local space of a frame the host moves; this file tracks that frame,
// carries a chosen part of its motion into the particles and produces the
// render data once the frame's steps are done.
#include "solver/Solver.h"

#include "collision/ColliderGrid.h"
#include "particles/DensityConstraintGroup.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"

#include <cmath>

namespace Quor
{
namespace
{
constexpr int kParticleGrain = 64;

// x × y on the first three lanes, fourth lane 0.
inline Vector4 Cross(const Vector4& x, const Vector4& y)
{
    return x.cross3(y);
}
} // namespace

void Solver::InitializeFrame(const Vector4& position, const Vector4& scale, const Quaternion& rotation)
{
    currentFrame = Transform(position, scale, rotation);
    previousFrame = currentFrame;
    frameAngularAcceleration.setZero();
    frameLinearAcceleration.setZero();
    frameAngularVelocity.setZero();
    frameLinearVelocity.setZero();
}

void Solver::UpdateFrame(const Vector4& position, const Vector4& scale, const Quaternion& rotation, float dt)
{
    const Vector4 v0 = frameLinearVelocity;
    const Vector4 w0 = frameAngularVelocity;

    previousFrame = currentFrame;
    currentFrame = Transform(position, scale, rotation);

    DifferentiateLinear(currentFrame.translation, previousFrame.translation, frameLinearVelocity, dt);
    // q and -q are the same pose, and hosts that rebuild the frame's quaternion
    // from a matrix each frame may hand over either sign. Differencing across the
    // sign change would reverse the measured spin (and put a spike of 2ω/dt into
    // the angular acceleration), so the current rotation is taken in the
    // hemisphere of the previous one: the shorter of the two arcs between them.
    Quaternion current = currentFrame.rotation;
    if (current.dot(previousFrame.rotation) < 0.0f)
        current.coeffs() = -current.coeffs();
    DifferentiateAngular(current, previousFrame.rotation, frameAngularVelocity, dt);
    DifferentiateLinear(frameLinearVelocity, v0, frameLinearAcceleration, dt);
    DifferentiateLinear(frameAngularVelocity, w0, frameAngularAcceleration, dt);
}

void Solver::ApplyFrame(float worldLinearInertiaScale, float worldAngularInertiaScale,
                        float linearInertiaScale, float angularInertiaScale, float dt)
{
    const float f1 = worldLinearInertiaScale;
    const float f2 = worldAngularInertiaScale;
    const float f3 = linearInertiaScale;
    const float f4 = angularInertiaScale;
    if (!(f1 > 0.0f || f2 > 0.0f || f3 > 0.0f || f4 > 0.0f))
        return;

    QUOR_ASSERT(capacity <= 0 || (positions && velocities && invMasses),
                "ApplyFrame needs positions, velocities and inverse masses bound");

    // delta = inverse(current) ∘ previous: takes a point from the previous frame's
    // local space to the current one's, i.e. what keeps it fixed in world space.
    const Transform inv = currentFrame.Inverse();
    Transform delta(inv.translation + inv.rotationMatrix * inv.scale.cwiseProduct(previousFrame.translation),
                    inv.scale.cwiseProduct(previousFrame.scale), inv.rotation * previousFrame.rotation);
    // Only the chosen fractions of that correction are applied; scale is never carried over.
    delta = Transform().Interpolate(delta, f1, 0.0f, f2);

    // The frame's motion seen from its own axes. The frame vectors are world-space
    // vectors, so they are brought into the frame by the inverse rotation. (Taking
    // the diagonal of M⁻¹·diag(ω)·M instead would only agree when the frame is
    // turned about the spin axis itself: for a tilted frame it mixes the axes with
    // squared weights, losing the sign of the Coriolis term and scaling the
    // centrifugal one wrongly.)
    const Matrix4& M = currentFrame.rotationMatrix;
    const Matrix4 Minv = M.inverse();
    Vector4 A = Minv * frameLinearAcceleration;
    Vector4 W = Minv * frameAngularVelocity;
    Vector4 B = Minv * frameAngularAcceleration;
    A.w() = 0.0f;
    W.w() = 0.0f;
    B.w() = 0.0f;

    const Vector4 linear = A * f3;
    const Vector4 deltaTranslation = delta.translation;
    const Vector4 deltaScale = delta.scale;
    const Matrix4 deltaRotation = delta.rotationMatrix;

    auto body = [this, linear, W, B, f4, dt, deltaTranslation, deltaScale, deltaRotation](int begin, int end)
    {
        for (int i = begin; i < end; ++i)
        {
            if (!(invMasses[i] > 0.0f))
                continue;
            const Vector4 x = positions[i];
            const Vector4 v = velocities[i];
            // Linear, centrifugal, Euler and Coriolis accelerations of a non-inertial frame.
            const Vector4 rotational = Cross(W, Cross(W, x)) + Cross(B, x) + 2.0f * Cross(W, v);
            velocities[i] = v - (linear + rotational * f4) * dt;
            positions[i] = deltaTranslation + deltaRotation * deltaScale.cwiseProduct(x);
        }
    };
    taskManager->Complete(ParallelFor(body, capacity, "ApplyNonInertialFrame", nullptr, kParticleGrain));
}

void Solver::ApplyPositionInterpolation(const Vector4* startPositions, const Quaternion* startOrientations,
                                        float stepTime, float accumulatedTime)
{
    ProfileScope sample("FinalizeFrame", 0);

    QUOR_ASSERT(
        capacity <= 0 || (positions && orientations && renderablePositions && renderableOrientations),
        "ApplyPositionInterpolation needs positions, orientations, renderable positions and renderable "
        "orientations bound");

    if (parameters.interpolation == 1 && stepTime != 0.0f)
    {
        QUOR_ASSERT(capacity <= 0 || (startPositions && startOrientations),
                    "interpolation needs the start positions and start orientations of the step");
        const float a = accumulatedTime / stepTime;
        auto body = [this, startPositions, startOrientations, a](int begin, int end)
        {
            for (int i = begin; i < end; ++i)
            {
                renderablePositions[i] = positions[i] * a + startPositions[i] * (1.0f - a);
                renderableOrientations[i] = startOrientations[i].slerp(a, orientations[i]);
            }
        };
        taskManager->Complete(
            ParallelFor(body, capacity, "InterpolateAndTransform", nullptr, kParticleGrain));
    }
    else
    {
        auto body = [this](int begin, int end)
        {
            for (int i = begin; i < end; ++i)
            {
                renderablePositions[i] = positions[i];
                renderableOrientations[i] = orientations[i];
            }
        };
        taskManager->Complete(ParallelFor(body, capacity, "Transform", nullptr, kParticleGrain));
    }

    UpdateParticleNormals();

    DensityConstraintGroup& density = GetDensityGroup();
    if (density.IsEnabled())
        density.LaplacianSmoothing();

    colliderGrid->RemoveEmptyCellsLocked();

    taskManager->Complete(UpdatePrincipalAxes());
}

void Solver::UpdateParticleNormals()
{
    QUOR_ASSERT(deformableTriangles.empty() || (normals && renderablePositions),
                "deformable triangles need particle normals and renderable positions bound");
    // A host without deformable surfaces need not bind normals at all.
    if (!normals)
        return;

    for (int i = 0; i < capacity; ++i)
        normals[i].setZero();

    // Unnormalised face normals: each is twice its triangle's area long, so
    // larger triangles weigh more in the vertex normal.
    const size_t indexCount = deformableTriangles.size() / 3 * 3;
    for (size_t t = 0; t < indexCount; t += 3)
    {
        const int i0 = deformableTriangles[t];
        const int i1 = deformableTriangles[t + 1];
        const int i2 = deformableTriangles[t + 2];
        QUOR_ASSERT(i0 >= 0 && i0 < capacity && i1 >= 0 && i1 < capacity && i2 >= 0 && i2 < capacity,
                    "deformable triangle index out of range (must be below capacity)");
        const Vector4& p0 = renderablePositions[i0];
        const Vector4 n = Cross(renderablePositions[i1] - p0, renderablePositions[i2] - p0);
        normals[i0] += n;
        normals[i1] += n;
        normals[i2] += n;
    }

    for (int p : activeParticles)
    {
        Vector4& n = normals[p];
        const float length2 = n.squaredNorm();
        if (length2 > 0.0f)
            n /= std::sqrt(length2);
    }
}
} // namespace Quor
