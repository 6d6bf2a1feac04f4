// The step pipeline: collision detection and the step proper as task graphs.
#include "solver/Solver.h"

#include "collision/CollisionConstraintGroup.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
constexpr int kParticleGrain = 64;

// Rotation of q in the upper-left 3x3 block of a 4x4 identity.
inline Matrix4 RotationMatrix4(const Quaternion& q)
{
    Matrix4 m = Matrix4::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    return m;
}
} // namespace

std::shared_ptr<Task> Solver::CollisionDetection(float dt)
{
    // A NaN time step is not <= 0 and goes through, as a host would expect of a comparison.
    if (dt <= 0.0f)
        return nullptr;

    ProfileScope sample("Contacts", 0);
    for (auto& group : constraintGroups)
        group->UpdateState();

    dimensionMask = parameters.mode == 1 ? Vector4(1, 1, 0, 0) : Vector4(1, 1, 1, 0);
    GetDensityGroup().UpdateKernels();

    taskManager->Complete(particleGrid->UpdateParticleGrid(dt));

    std::shared_ptr<Task> parent = taskManager->CreateTask(nullptr, "", false);
    parent->AddChild(particleGrid->GenerateParticleInteractions(dt));
    parent->AddChild(
        static_cast<CollisionConstraintGroup&>(*constraintGroups[Collision]).GenerateContacts(dt));
    taskManager->Schedule(parent);
    return parent;
}

std::shared_ptr<Task> Solver::Step(float dt)
{
    ProfileScope sample("Step", 0);

    std::shared_ptr<Task> aero = taskManager->CreateTask(
        [this, dt]()
        {
            // Like every other group, a disabled aerodynamic group is not initialised either.
            ConstraintGroupBase& group = *constraintGroups[Aerodynamic];
            if (!group.IsEnabled())
                return;
            group.Initialize(dt);
            group.Apply(dt);
        },
        "Aerodynamics", true);

    std::shared_ptr<Task> predict = PredictParticleDynamics(aero, dt);

    std::shared_ptr<Task> project =
        taskManager->CreateTask([this, dt]() { ProjectConstraints(dt); }, "ProjectConstraints", false);
    taskManager->Chain(predict, project);

    std::shared_ptr<Task> velocities = UpdateVelocities(project, dt);

    std::shared_ptr<Task> internal =
        taskManager->CreateTask([this, dt]() { ApplyInternalForces(dt); }, "ApplyInternalForces", false);
    taskManager->Chain(velocities, internal);

    return UpdatePositions(internal, dt);
}

std::shared_ptr<Task> Solver::PredictParticleDynamics(const std::shared_ptr<Task>& after, float dt)
{
    QUOR_ASSERT(ActiveCount() == 0 ||
                    (positions && previousPositions && orientations && previousOrientations && velocities &&
                     angularVelocities && invMasses && invRotationalMasses && inverseInertiaTensors &&
                     externalForces && externalTorques && phases),
                "the step needs positions, previous positions, orientations, previous orientations, "
                "velocities, angular velocities, inverse masses, inverse rotational masses, inverse inertia "
                "tensors, external forces, external torques and phases bound");
    const Vector4 gravity(parameters.gravity[0], parameters.gravity[1], parameters.gravity[2], 0.0f);
    const float* buoyancies = GetDensityGroup().buoyancies;

    auto body = [this, dt, gravity, buoyancies](int begin, int end)
    {
        const Vector4 mask = dimensionMask;
        for (int i = begin; i < end; ++i)
        {
            const int p = activeParticles[static_cast<size_t>(i)];
            QUOR_ASSERT(p >= 0 && p < capacity,
                        "active particle index out of range (must be below capacity)");
            previousPositions[p] = positions[p];
            previousOrientations[p] = orientations[p];
            positions[p].w() = 0.0f;

            const Matrix4 R = RotationMatrix4(orientations[p]);
            const Matrix4 inertia = R * inverseInertiaTensors[p].asDiagonal() * R.transpose();
            worldInverseInertiaTensors[static_cast<size_t>(p)] = inertia;

            Vector4 v = velocities[p];
            const float w = invMasses[p];
            if (w > 0.0f)
            {
                v += externalForces[p] * (w * dt);
                if (phases[p] & QuorPhaseFluid)
                {
                    QUOR_ASSERT(buoyancies, "fluid particles need the buoyancy array bound");
                    v += gravity * (-buoyancies[p] * dt);
                }
                else
                {
                    v += gravity * dt;
                }
                v = v.cwiseProduct(mask);
                velocities[p] = v;
            }
            if (invRotationalMasses[p] > 0.0f)
                angularVelocities[p] += (inertia * externalTorques[p]) * dt;

            positions[p] += velocities[p] * dt;

            // q += dt/2 * (omega, 0) * q, then renormalise.
            const Vector4& omega = angularVelocities[p];
            const Quaternion wq(0.0f, omega.x(), omega.y(), omega.z());
            Quaternion& q = orientations[p];
            q.coeffs() += (wq * q).coeffs() * (0.5f * dt);
            q.normalize();
        }
    };
    return ParallelFor(body, ActiveCount(), "PredictPositions", after, kParticleGrain);
}

std::shared_ptr<Task> Solver::UpdateVelocities(const std::shared_ptr<Task>& after, float dt)
{
    const bool planar = parameters.mode == 1;
    auto body = [this, dt, planar](int begin, int end)
    {
        for (int i = begin; i < end; ++i)
        {
            const int p = activeParticles[static_cast<size_t>(i)];
            if (planar)
            {
                // 2D particles stay in their plane and turn only about z: keep the
                // twist of the orientation about the z axis.
                positions[p].z() = previousPositions[p].z();
                Quaternion& q = orientations[p];
                q.coeffs() = Eigen::Vector4f(0.0f, 0.0f, q.z(), q.w());
                const float n2 = q.coeffs().squaredNorm();
                if (n2 > 0.0f)
                    q.coeffs() /= std::sqrt(n2);
            }
            if (invMasses[p] > 0.0f)
                DifferentiateLinear(positions[p], previousPositions[p], velocities[p], dt);
            else
                velocities[p].setZero();
            if (invRotationalMasses[p] > 0.0f)
                DifferentiateAngular(orientations[p], previousOrientations[p], angularVelocities[p], dt);
            else
                angularVelocities[p].setZero();
        }
    };
    return ParallelFor(body, ActiveCount(), "UpdateVelocities", after, kParticleGrain);
}

std::shared_ptr<Task> Solver::UpdatePositions(const std::shared_ptr<Task>& after, float dt)
{
    const float k = std::pow(1.0f - std::clamp(parameters.damping, 0.0f, 1.0f), dt);
    const float threshold = parameters.sleepThreshold;
    auto body = [this, k, threshold](int begin, int end)
    {
        for (int i = begin; i < end; ++i)
        {
            const int p = activeParticles[static_cast<size_t>(i)];
            velocities[p] *= k;
            angularVelocities[p] *= k;
            const float e = 0.5f * velocities[p].squaredNorm() + 0.5f * angularVelocities[p].squaredNorm();
            if (e <= threshold)
            {
                positions[p] = previousPositions[p];
                orientations[p] = previousOrientations[p];
                velocities[p].setZero();
                angularVelocities[p].setZero();
            }
        }
    };
    return ParallelFor(body, ActiveCount(), "UpdatePositions", after, kParticleGrain);
}

void Solver::ProjectConstraints(float dt)
{
    // Fixed-size scratch on the stack: the projection allocates nothing.
    int intervals[ConstraintTypeCount] = {};
    const int groups = static_cast<int>(evaluationOrder.size());

    int M = 0;
    for (int g = 0; g < groups; ++g)
    {
        const int type = evaluationOrder[static_cast<size_t>(g)];
        if (type == Aerodynamic)
            continue;
        ConstraintGroupBase& group = *constraintGroups[static_cast<size_t>(type)];
        if (!group.IsEnabled())
            continue;
        M = std::max(M, group.parameters.iterations);
        group.Initialize(dt);
    }

    for (int g = 0; g < groups; ++g)
    {
        const ConstraintGroupBase& group = *constraintGroups[static_cast<size_t>(evaluationOrder[g])];
        const int n = group.parameters.iterations;
        intervals[g] = (group.IsEnabled() && n > 0)
                           ? static_cast<int>(std::ceil(static_cast<float>(M) / static_cast<float>(n)))
                           : M;
    }

    for (int it = 1; it < M; ++it)
    {
        for (int g = 0; g < groups; ++g)
        {
            const int type = evaluationOrder[static_cast<size_t>(g)];
            if (type == Aerodynamic)
                continue;
            if (it % intervals[g] == 0)
                constraintGroups[static_cast<size_t>(type)]->Apply(dt);
        }
    }

    // Final pass: every group with iterations takes part in the last global
    // iteration. Disabled groups would do nothing in Apply; they are skipped.
    for (int g = 0; g < groups; ++g)
    {
        const int type = evaluationOrder[static_cast<size_t>(g)];
        if (type == Aerodynamic)
            continue;
        ConstraintGroupBase& group = *constraintGroups[static_cast<size_t>(type)];
        if (group.parameters.iterations > 0 && group.IsEnabled())
            group.Apply(dt);
    }

    // Contacts get one more pass at the very end.
    for (int type : {static_cast<int>(ParticleCollision), static_cast<int>(Collision)})
    {
        ConstraintGroupBase& group = *constraintGroups[static_cast<size_t>(type)];
        if (group.parameters.iterations > 0)
            group.Apply(dt);
    }

    for (int g = 0; g < groups; ++g)
    {
        const int type = evaluationOrder[static_cast<size_t>(g)];
        if (type == Aerodynamic)
            continue;
        ConstraintGroupBase& group = *constraintGroups[static_cast<size_t>(type)];
        if (group.IsEnabled())
            group.Postprocess(dt);
    }
}

void Solver::ApplyInternalForces(float dt)
{
    DensityConstraintGroup& density = GetDensityGroup();
    if (density.IsEnabled())
        density.ApplyVelocityCorrections(dt);
}

void Solver::ResetForces()
{
    // Arrays the host never bound are skipped rather than written through null.
    for (int i = 0; i < capacity; ++i)
    {
        if (externalForces)
            externalForces[i].setZero();
        if (externalTorques)
            externalTorques[i].setZero();
        if (winds)
            winds[i].setZero();
    }
}
} // namespace Quor
