// The step pipeline: collision detection and the step proper as task graphs.
#include "solver/Solver.h"

#include "collision/CollisionConstraintGroup.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "core/TeamLoops.h"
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

void Solver::WaitForDetection()
{
    // The same for a collision detection: its task and lists are reused by
    // the next one, and a step reads the contacts it writes.
    if (m_detectionTask && !m_detectionTask->IsComplete() && m_detectionTask->IsScheduled())
        taskManager->Complete(m_detectionTask);
}

namespace
{
// Chunks of the pair search (four cells each) per claim of a member: the
// claims of one counter by every member cost more than the chunks when a
// chunk holds one grain per cell.
constexpr int kSearchChunksPerClaim = 4;
// Ranges of collider contacts one claim copies into place (a range holds a
// few dozen contacts near a wall, none elsewhere).
constexpr int kContactRangesPerCopy = 64;
} // namespace

int Solver::DetectionTeamSize() const
{
    // Binning and the pair search cost some hundreds of nanoseconds per
    // particle; below this many particles per member a member's share is
    // shorter than waking it and the waits between the passes.
    constexpr int kParticlesPerMember = 1024;
    const int threads = taskManager->WorkerCount() + 1;
    return std::clamp(ActiveCount() / kParticlesPerMember, 1, threads);
}

std::shared_ptr<Task> Solver::CollisionDetection(float dt)
{
    // A NaN time step is not <= 0 and goes through, as a host would expect of a comparison.
    if (dt <= 0.0f)
        return nullptr;

    WaitForStep();
    WaitForDetection();
    ProfileScope sample("Contacts", 0);
    for (auto& group : constraintGroups)
        group->UpdateState();

    dimensionMask = parameters.mode == 1 ? Vector4(1, 1, 0, 0) : Vector4(1, 1, 1, 0);
    GetDensityGroup().UpdateKernels();

    // Both passes run on one team task that every detection rearms, as the
    // step does, so that a detection allocates nothing once its lists have grown.
    if (!m_detectionTask)
        m_detectionTask = std::make_shared<TeamTask>(taskManager.get());
    const int team = DetectionTeamSize();
    ParticleGrid& grid = *particleGrid;
    const bool searched = GetConstraintGroup(ParticleCollision)->IsEnabled() || GetDensityGroup().IsEnabled();
    const bool binned = searched || GetConstraintGroup(Collision)->IsEnabled();

    // The grid is complete before any contact is looked for.
    if (binned && grid.BeginUpdate(GetDensityGroup(), positions, velocities, principalRadii, phases,
                                   activeParticles, dt))
    {
        m_gridLoops.Clear();
        m_gridLoops.Add([](void* g, int, int begin, int end)
                        { static_cast<ParticleGrid*>(g)->FindMovingParticles(begin, end); },
                        [](void* g, int) { return static_cast<ParticleGrid*>(g)->UpdateCount(); }, &grid, 0,
                        ParticleGrid::particle_grain, "FindMovingParticles");
        m_gridLoops.AddSerial([](void* g, int, int, int) { static_cast<ParticleGrid*>(g)->PrepareRebin(); },
                              &grid, 0, "PrepareRebin");
        m_gridLoops.Add([](void* g, int, int begin, int end)
                        { static_cast<ParticleGrid*>(g)->RebinCells(begin, end); },
                        [](void* g, int) { return static_cast<ParticleGrid*>(g)->RebinRangeCount(); }, &grid,
                        0, 1, "RebinCells");
        m_gridLoops.AddSerial([](void* g, int, int, int) { static_cast<ParticleGrid*>(g)->FinishRebin(); },
                              &grid, 0, "RemoveEmptyCells");
        m_gridLoops.Add([](void* g, int, int begin, int end)
                        { static_cast<ParticleGrid*>(g)->RenumberMovedCells(begin, end); },
                        [](void* g, int) { return static_cast<ParticleGrid*>(g)->RenumberCount(); }, &grid, 0,
                        ParticleGrid::renumber_grain, "RenumberCells");
        m_gridLoops.Rearm();
        if (team == 1)
        {
            m_gridLoops.Run();
        }
        else
        {
            m_detectionTask->Prepare(&TeamLoops::RunMember, &m_gridLoops, team);
            taskManager->Schedule(m_detectionTask);
            taskManager->Complete(m_detectionTask);
        }
    }

    // Then the particle pairs and the collider contacts, at once: the
    // collider contacts are taken up by members that wait between the passes
    // of the pair search.
    m_contactLoops.Clear();
    auto& colliderContacts = static_cast<CollisionConstraintGroup&>(*constraintGroups[Collision]);
    const bool colliderGenerating = colliderContacts.BeginContactGeneration(dt);
    if (colliderGenerating)
        m_contactLoops.AddBackground(
            [](void* g, int, int begin, int end)
            { static_cast<CollisionConstraintGroup*>(g)->GenerateCells(begin, end); },
            [](void* g, int) { return static_cast<CollisionConstraintGroup*>(g)->ContactCellCount(); },
            &colliderContacts, 0, CollisionConstraintGroup::contact_cell_grain, "ColliderContacts");
    if (searched)
    {
        auto& pairs = static_cast<ParticleCollisionConstraintGroup&>(*constraintGroups[ParticleCollision]);
        if (grid.BeginNeighbourSearch(pairs, GetDensityGroup(), positions, velocities, restPositions,
                                      principalRadii, phases, dt))
        {
            const auto cells = [](void* g, int) { return static_cast<ParticleGrid*>(g)->CellCount(); };
            m_contactLoops.Add([](void* g, int, int begin, int end)
                               { static_cast<ParticleGrid*>(g)->GatherCandidates(begin, end); },
                               cells, &grid, 0, ParticleGrid::particle_grain, "GatherParticles");
            // The nine passes as one loop over all their chunks, closed
            // together: a pass reads nothing another writes, so they need
            // not wait for each other.
            m_contactLoops.Add([](void* g, int, int begin, int end)
                               { static_cast<ParticleGrid*>(g)->SearchChunks(begin, end); },
                               [](void* g, int) { return static_cast<ParticleGrid*>(g)->SearchChunkCount(); },
                               &grid, 0, kSearchChunksPerClaim, "SearchCells");
            m_contactLoops.AddSerial([](void* g, int, int, int) { static_cast<ParticleGrid*>(g)->ClosePasses(); },
                                     &grid, 0, nullptr);
            m_contactLoops.Add([](void* g, int, int begin, int end)
                               { static_cast<ParticleGrid*>(g)->CopyChunks(begin, end); },
                               [](void* g, int) { return static_cast<ParticleGrid*>(g)->SearchChunkCount(); },
                               &grid, 0, ParticleGrid::copy_grain, "CopyNeighbourLists");
            m_contactLoops.AddSerial([](void* g, int, int, int)
                                     { static_cast<ParticleGrid*>(g)->CountFluidParticles(); },
                                     &grid, 0, "CountFluidParticles");
        }
        else
        {
            // Nothing to search: the empty lists are written, the fluid count is made here.
            grid.CountFluidParticles();
        }
    }
    if (m_contactLoops.LoopCount() == 0)
        return nullptr;
    m_contactLoops.AddJoin();
    if (colliderGenerating)
    {
        // The ranges' contacts are copied into place by the team.
        m_contactLoops.AddSerial([](void* g, int, int, int)
                                 { static_cast<CollisionConstraintGroup*>(g)->PlaceContactRanges(); },
                                 &colliderContacts, 0, nullptr);
        m_contactLoops.Add([](void* g, int, int begin, int end)
                           { static_cast<CollisionConstraintGroup*>(g)->CopyContactRanges(begin, end); },
                           [](void* g, int) { return static_cast<CollisionConstraintGroup*>(g)->ContactRangeCount(); },
                           &colliderContacts, 0, kContactRangesPerCopy, nullptr);
    }
    m_contactLoops.AddSerial([](void* g, int, int, int)
                             { static_cast<CollisionConstraintGroup*>(g)->FinishContactGeneration(); },
                             &colliderContacts, 0, nullptr);
    m_contactLoops.Rearm();
    m_detectionTask->Prepare(&TeamLoops::RunMember, &m_contactLoops, team);
    taskManager->Schedule(m_detectionTask);
    return m_detectionTask;
}

std::shared_ptr<Task> Solver::Step(float dt)
{
    ProfileScope sample("Step", 0);
    WaitForStep();
    WaitForDetection();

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
