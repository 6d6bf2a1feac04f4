// The step pipeline: collision detection and the step proper as task graphs.
#include "solver/Solver.h"

#include "collision/CollisionConstraintGroup.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "core/TeamTask.h"

#include <algorithm>
#include <cmath>

namespace Quor
{
namespace
{
// Rotation of q in the upper-left 3x3 block of a 4x4 identity.
inline Matrix4 RotationMatrix4(const Quaternion& q)
{
    Matrix4 m = Matrix4::Identity();
    m.topLeftCorner<3, 3>() = q.toRotationMatrix();
    return m;
}
} // namespace

void Solver::WaitForStep()
{
    // A step still in flight owns the particle arrays and the plan. The host
    // waits for it before the next collision detection or step; if it has
    // not, waiting here keeps the two from running over each other.
    if (m_stepTask && !m_stepTask->IsComplete() && m_stepTask->IsScheduled())
        taskManager->Complete(m_stepTask);
}

std::shared_ptr<Task> Solver::CollisionDetection(float dt)
{
    // A NaN time step is not <= 0 and goes through, as a host would expect of a comparison.
    if (dt <= 0.0f)
        return nullptr;

    WaitForStep();
    ProfileScope sample("Contacts", 0);
    for (auto& group : constraintGroups)
        group->UpdateState();

    dimensionMask = parameters.mode == 1 ? Vector4(1, 1, 0, 0) : Vector4(1, 1, 1, 0);
    GetDensityGroup().UpdateKernels();

    taskManager->Complete(particleGrid->UpdateParticleGrid(dt));

    std::shared_ptr<Task> interactions = particleGrid->GenerateParticleInteractions(dt);
    std::shared_ptr<Task> contacts =
        static_cast<CollisionConstraintGroup&>(*constraintGroups[Collision]).GenerateContacts(dt);
    // With no contact work there is nothing to wait for: no task is made.
    if (!interactions && !contacts)
        return nullptr;
    std::shared_ptr<Task> parent = taskManager->CreateTask(nullptr, "", false);
    parent->AddChild(interactions);
    parent->AddChild(contacts);
    taskManager->Schedule(parent);
    return parent;
}

std::shared_ptr<Task> Solver::Step(float dt)
{
    ProfileScope sample("Step", 0);
    WaitForStep();

    const int team = StepPlan::TeamSizeFor(*this, taskManager->WorkerCount() + 1);
    m_plan.Update(*this, team);
    m_plan.SetTimeStep(*this, dt);

    // One task serves every step of this solver. The previous step is over
    // (see above), so the task can be rearmed even if a box of the host, a
    // worker that ran it or a spent queue entry still refers to it: whoever
    // reaches it from now on sees the new step.
    if (!m_stepTask)
        m_stepTask = std::make_shared<TeamTask>(taskManager.get());
    const std::shared_ptr<TeamTask>& task = m_stepTask;
    task->Prepare(&StepPlan::RunMember, &m_plan, team);
    taskManager->Schedule(task);
    return task;
}

void Solver::PrepareStepConstants(float dt)
{
    QUOR_ASSERT(ActiveCount() == 0 ||
                    (positions && previousPositions && orientations && previousOrientations && velocities &&
                     angularVelocities && invMasses && invRotationalMasses && inverseInertiaTensors &&
                     externalForces && externalTorques && phases),
                "the step needs positions, previous positions, orientations, previous orientations, "
                "velocities, angular velocities, inverse masses, inverse rotational masses, inverse inertia "
                "tensors, external forces, external torques and phases bound");
    m_step.gravity = Vector4(parameters.gravity[0], parameters.gravity[1], parameters.gravity[2], 0.0f);
    m_step.mask = dimensionMask;
    m_step.buoyancies = GetDensityGroup().buoyancies;
    m_step.dt = dt;
    m_step.damping = std::pow(1.0f - std::clamp(parameters.damping, 0.0f, 1.0f), dt);
    m_step.sleepThreshold = parameters.sleepThreshold;
    m_step.planar = parameters.mode == 1;
}

void Solver::PredictRange(int begin, int end)
{
    const float dt = m_step.dt;
    const Vector4 mask = m_step.mask;
    const Vector4 gravityStep = m_step.gravity * dt;
    const float* buoyancies = m_step.buoyancies;
    for (int i = begin; i < end; ++i)
    {
        const int p = activeParticles[static_cast<size_t>(i)];
        QUOR_ASSERT(p >= 0 && p < capacity, "active particle index out of range (must be below capacity)");
        // The position stays in a register until its one store below: a
        // store to its fourth lane followed by a load of the whole point
        // would stall the load on every particle.
        Vector4 x = positions[p];
        previousPositions[p] = x;
        previousOrientations[p] = orientations[p];
        x.w() = 0.0f;

        // The world inverse inertia is only read weighted by the inverse
        // rotational mass; a particle that cannot rotate skips it (its entry
        // keeps whatever it last held).
        if (invRotationalMasses[p] > 0.0f)
        {
            const Matrix4 R = RotationMatrix4(orientations[p]);
            const Matrix4 inertia = R * inverseInertiaTensors[p].asDiagonal() * R.transpose();
            worldInverseInertiaTensors[static_cast<size_t>(p)] = inertia;
            angularVelocities[p] += (inertia * externalTorques[p]) * dt;
        }

        const float w = invMasses[p];
        if (w > 0.0f)
        {
            Vector4 v = velocities[p];
            v += externalForces[p] * (w * dt);
            // Gravity on a fluid particle is scaled by -buoyancy; without a
            // bound buoyancy array it falls like any other (buoyancy -1).
            if ((phases[p] & QuorPhaseFluid) && buoyancies)
                v += m_step.gravity * (-buoyancies[p] * dt);
            else
                v += gravityStep;
            velocities[p] = v.cwiseProduct(mask);
        }

        x += velocities[p] * dt;
        positions[p] = x;

        // q += dt/2 * (omega, 0) * q, then renormalise. Without angular
        // velocity the sum adds nothing, and a unit quaternion divides by
        // one: both are left out, with the same result.
        const Vector4& omega = angularVelocities[p];
        Quaternion& q = orientations[p];
        if (omega.x() != 0.0f || omega.y() != 0.0f || omega.z() != 0.0f)
        {
            const Quaternion wq(0.0f, omega.x(), omega.y(), omega.z());
            q.coeffs() += (wq * q).coeffs() * (0.5f * dt);
            q.normalize();
        }
        else if (q.coeffs().squaredNorm() != 1.0f)
        {
            q.normalize();
        }
    }
}

void Solver::UpdateVelocitiesRange(int begin, int end)
{
    const float dt = m_step.dt;
    const bool planar = m_step.planar;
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
}

void Solver::UpdatePositionsRange(int begin, int end)
{
    const float k = m_step.damping;
    const float threshold = m_step.sleepThreshold;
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
}

void Solver::UpdateVelocitiesAndPositionsRange(int begin, int end)
{
    // Particle by particle the two passes touch only that particle, so one
    // sweep in chunks gives what two sweeps give, with one read of the arrays.
    constexpr int kChunk = 64;
    for (int first = begin; first < end; first += kChunk)
    {
        const int last = std::min(first + kChunk, end);
        UpdateVelocitiesRange(first, last);
        UpdatePositionsRange(first, last);
    }
}

bool Solver::HasInternalForces() const
{
    const DensityConstraintGroup& density = GetDensityGroup();
    return density.IsEnabled() && density.CorrectsVelocities();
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
