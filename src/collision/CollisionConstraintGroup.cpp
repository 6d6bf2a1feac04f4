#include "collision/CollisionConstraintGroup.h"

#include "collision/Collider.h"
#include "collision/ColliderGrid.h"
#include "collision/Rigidbody.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "math/MathUtils.h"
#include "particles/ParticleGrid.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quor
{
namespace
{
constexpr int kCellGrain = CollisionConstraintGroup::contact_cell_grain;

Vector4 Cross(const Vector4& a, const Vector4& b)
{
    return Vector4(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(),
                   a.x() * b.y() - a.y() * b.x(), 0.0f);
}

// Unit vector along v over four lanes; a zero vector stays zero.
Vector4 NormalisedOrZero(const Vector4& v)
{
    const float n = v.norm();
    return n > 0.0f ? Vector4(v / n) : Vector4::Zero();
}

// A solver-space point in world space: frame translation + R (scale * point).
Vector4 ToWorldPoint(const Transform& frame, const Vector4& point)
{
    Vector4 w = point;
    frame.TransformVector(w);
    return w + frame.translation;
}

float StickDistance(const Solver& solver, int p)
{
    const size_t k = static_cast<size_t>(p);
    return k < solver.collisionMaterials.size() && solver.collisionMaterials[k]
               ? solver.collisionMaterials[k]->stickDistance
               : 0.0f;
}

const CollisionMaterial* ParticleMaterial(const Solver& solver, int p)
{
    const size_t k = static_cast<size_t>(p);
    return k < solver.collisionMaterials.size() ? solver.collisionMaterials[k].get() : nullptr;
}

Quaternion OrientationOf(const Solver& solver, int p)
{
    return solver.orientations ? solver.orientations[p] : Quaternion::Identity();
}

Vector4 RadiiOf(const Solver& solver, int p)
{
    if (!solver.principalRadii)
        return Vector4(0.0f, 0.0f, 0.0f, 1.0f);
    const Vector4& r = solver.principalRadii[p];
    return Vector4(r.x(), r.y(), r.z(), 1.0f);
}

float RadiusOf(const Solver& solver, int p)
{
    return solver.principalRadii ? solver.principalRadii[p].x() : 0.0f;
}

Vector4 VelocityOf(const Solver& solver, int p)
{
    return solver.velocities ? solver.velocities[p] : Vector4::Zero();
}

// Whether the arrays a pass over the contacts reads and writes are bound; a
// checked build names the first one missing.
bool ProjectionArraysBound(const Solver& s, bool rolling)
{
    const bool linear =
        s.positions && s.previousPositions && s.velocities && s.positionDeltas && s.positionConstraintCounts;
    QUOR_ASSERT(linear,
                "collider contacts need positions, previous positions, velocities, position deltas and "
                "position constraint counts bound");
    if (!linear)
        return false;
    if (rolling)
    {
        const bool angular = s.orientations && s.previousOrientations && s.angularVelocities &&
                             s.orientationDeltas && s.orientationConstraintCounts;
        QUOR_ASSERT(angular, "rolling collider contacts need orientations, previous orientations, angular "
                             "velocities, orientation deltas and orientation constraint counts bound");
        return angular;
    }
    return true;
}

// The passes both groups make over the contacts of the collision group
// (`contacts`): one after another, each applied before the next is
// evaluated, or all evaluated before any is applied. Nothing when the step
// has not prepared the contacts or an array the passes need is unbound.
template <typename Group>
void RunContactPasses(Group& group, const CollisionConstraintGroup& contacts, bool sequential, float dt)
{
    ProfileScope sample(sequential ? "GS::Collisions" : "Jacobi::Collisions", 0);
    if (contacts.contacts.empty() || contacts.materials.size() != contacts.contacts.size() ||
        !ProjectionArraysBound(*contacts.solver, contacts.AnyRollingContact()))
        return;
    EvaluateInOrder(group, sequential, dt);
}

// One phase of either group's pass on the team: phase 0 decides whether the
// contacts can go range by range (otherwise it runs the whole pass), then
// each range's contacts are evaluated and applied in order (sequential) or
// all evaluated in phase 1 and applied in phase 2 (parallel).
template <typename Group>
void RunRangePhase(Group& group, const CollisionConstraintGroup& contacts, bool& teamApply, int phase, int first,
                   int last, float dt)
{
    const bool sequential = group.parameters.evaluationOrder == 0;
    if (phase == 0)
    {
        teamApply = group.IsEnabled() && contacts.RangesSolvable();
        if (!teamApply)
        {
            if (sequential)
                group.EvaluateGaussSeidel(dt);
            else
                group.EvaluateJacobi(dt);
        }
        return;
    }
    int from = 0, to = 0;
    contacts.RangesStartingIn(first, last, from, to);
    for (int k = from; k < to; ++k)
    {
        if (phase == 1)
            group.EvaluateConstraint(k, dt);
        if (sequential || phase == 2)
            group.ApplyConstraint(k, dt);
    }
}
} // namespace

CollisionConstraintGroup::CollisionConstraintGroup(Solver* inSolver)
    : ConstraintGroup(inSolver), solver(inSolver)
{
    parameters.evaluationOrder = 1;
}

ContactSolverState CollisionConstraintGroup::SolverState() const
{
    ContactSolverState state;
    state.particles = solver;
    state.worldInverseInertia =
        solver->worldInverseInertiaTensors.empty() ? nullptr : solver->worldInverseInertiaTensors.data();
    state.gravity = Vector4(solver->parameters.gravity[0], solver->parameters.gravity[1],
                            solver->parameters.gravity[2], 0.0f);
    state.shockPropagation = solver->parameters.shockPropagation;
    state.frame = solver->currentFrame;
    return state;
}

bool CollisionConstraintGroup::BeginContactGeneration(float dt)
{
    m_held.clear();
    m_generating = false;
    m_placed = false;
    ColliderGrid* grid = solver->colliderGrid.get();
    const ParticleGrid& particles = solver->GetParticleGrid();
    // Without positions the particle grid holds nothing; unbound velocities
    // and radii read as zero, as the particle grid reads them.
    if (!IsEnabled() || !grid || particles.cells.empty() || !solver->positions)
    {
        contacts.clear();
        colliders.clear();
        return false;
    }

    // Held shared across the whole generation, so that a host filing
    // colliders on another thread waits for it; released when the ranges
    // are merged.
    grid->LockShared();
    if (grid->cells.empty())
    {
        grid->UnlockShared();
        contacts.clear();
        colliders.clear();
        return false;
    }
    try
    {
        m_cellCount = static_cast<int>(particles.cells.size());
        m_rangeCount = (m_cellCount + kCellGrain - 1) / kCellGrain;
        if (m_ranges.size() < static_cast<size_t>(m_rangeCount))
            m_ranges.resize(static_cast<size_t>(m_rangeCount));
    }
    catch (...)
    {
        grid->UnlockShared();
        throw;
    }
    m_dt = dt;
    m_grid = grid;
    m_generating = true;
    return true;
}

void CollisionConstraintGroup::GenerateCells(int begin, int end)
{
    // A range is always [k grain, (k + 1) grain): its lists are found by k,
    // whichever thread runs it.
    GenerateRange(m_ranges[static_cast<size_t>(begin / kCellGrain)], begin, end, m_dt);
}

void CollisionConstraintGroup::FinishContactGeneration()
{
    if (!m_generating)
        return;
    m_generating = false;
    if (!m_placed)
    {
        PlaceContactRanges();
        CopyContactRanges(0, m_rangeCount);
    }
    m_grid->UnlockShared();
}

std::shared_ptr<Task> CollisionConstraintGroup::GenerateContacts(float dt)
{
    if (!BeginContactGeneration(dt))
        return nullptr;
    std::shared_ptr<Task> work;
    try
    {
        work = ParallelFor([this](int begin, int end) { GenerateCells(begin, end); }, m_cellCount,
                           "ColliderContacts", nullptr, kCellGrain);
        if (!work)
        {
            FinishContactGeneration();
            return nullptr;
        }
        std::shared_ptr<Task> merge =
            solver->taskManager->CreateTask([this] { FinishContactGeneration(); }, "", false);
        solver->taskManager->Chain(work, merge);
        return merge;
    }
    catch (...)
    {
        if (work)
            solver->taskManager->Complete(work);
        FinishContactGeneration();
        throw;
    }
}

namespace
{
// Whether boxes a and b are further apart than `gap` along some axis (x and y
// only when planar), with room to spare for the rounding of the particle
// tests that they stand for: a pair of boxes within a thousandth of a
// per cent of touching counts as touching. A NaN anywhere counts as touching.
bool Apart(const Bounds& a, const Bounds& b, float gap, bool planar)
{
    const Vector4 scale = a.min.cwiseAbs()
                              .cwiseMax(a.max.cwiseAbs())
                              .cwiseMax(b.min.cwiseAbs())
                              .cwiseMax(b.max.cwiseAbs())
                              .cwiseMax(Vector4::Ones());
    const Vector4 margin = scale * 1e-5f + Vector4::Constant(gap);
    const auto apart =
        ((a.max + margin).array() < b.min.array()) || ((b.max + margin).array() < a.min.array());
    return apart.x() || apart.y() || (!planar && apart.z());
}
} // namespace

void CollisionConstraintGroup::GenerateRange(RangeLists& lists, int begin, int end, float dt)
{
    const Solver& s = *solver;
    const ParticleGrid& particles = s.GetParticleGrid();
    const ColliderGrid& grid = *s.colliderGrid;
    const Transform& frame = s.currentFrame;
    const Transform inverse = frame.Inverse();
    const bool planar = s.parameters.mode == 1;
    lists.contacts.clear();
    lists.colliders.clear();
    lists.held.clear();
    lists.placed.clear();
    // The broadphase may have changed since the range's last generation.
    lists.query.Forget();
    // The collider's pose and filed bounds in solver space, kept for the
    // first few colliders the range meets (a range of a scene of many small
    // colliders meets many, each near few of its cells). The room is kept
    // from one generation to the next and never grows past it, so the kept
    // records stay where they are.
    constexpr size_t kPlacedColliders = 16;
    lists.placed.reserve(kPlacedColliders);
    const auto place = [&lists, &inverse](const Collider& C) -> const RangeLists::Placed&
    {
        for (const RangeLists::Placed& placed : lists.placed)
            if (placed.collider == &C)
                return placed;
        Vector4 translation = C.transform.translation;
        inverse.TransformVector(translation);
        RangeLists::Placed& placed =
            lists.placed.size() < kPlacedColliders ? lists.placed.emplace_back() : lists.unkept;
        placed.collider = &C;
        placed.pose =
            Transform(inverse.translation + translation, inverse.scale.cwiseProduct(C.transform.scale),
                      inverse.rotation * C.transform.rotation);
        placed.filed = C.gridBounds;
        placed.filed.TransformBy(inverse);
        return placed;
    };

    for (int c = begin; c < end; ++c)
    {
        const std::vector<int>& cell = particles.cells[static_cast<size_t>(c)].items;
        // The box of the cell's particles, swept over the step.
        Bounds box;
        for (int p : cell)
        {
            const Vector4 pad = Vector4::Constant(1.2f * RadiusOf(s, p) + StickDistance(s, p));
            const Vector4& start = s.positions[p];
            const Vector4 finish = start + VelocityOf(s, p) * dt;
            box.min = box.min.cwiseMin(start - pad).cwiseMin(finish - pad);
            box.max = box.max.cwiseMax(start + pad).cwiseMax(finish + pad);
        }
        const Bounds cellBox = box;
        box.TransformBy(frame);

        const auto candidates = [&](const std::vector<const std::shared_ptr<Collider>*>& found, bool)
        {
            for (const std::shared_ptr<Collider>* collider : found)
            {
                const Collider& C = **collider;
                const RangeLists::Placed& placed = place(C);
                const Transform& pose = placed.pose;
                const Bounds& filed = placed.filed;
                // Every particle's swept reach lies in the cell's box: a
                // collider that the box misses by more than its thickness
                // misses each particle of the cell, and most cells of a heap
                // in a box are far from every wall.
                if (Apart(cellBox, filed, C.thickness, planar))
                    continue;
                const size_t before = lists.contacts.size();
                for (int p : cell)
                {
                    const int group = s.phases ? (s.phases[p] & QuorPhaseGroupMask) : 0;
                    if (C.phase == group)
                        continue;
                    // The collider's thickness is in the reach: a host's bounds
                    // need not include it, and without it a particle resting on
                    // a thick collider would lose its contact every other step.
                    const Vector4 pad =
                        Vector4::Constant(1.2f * RadiusOf(s, p) + StickDistance(s, p) + C.thickness);
                    const Bounds reach(filed.min - pad, filed.max + pad);
                    const Vector4 velocity = VelocityOf(s, p);
                    const Vector4 motion = velocity * dt;
                    const Vector4 inverseMotion(IEEEInvert(motion.x()), IEEEInvert(motion.y()),
                                                IEEEInvert(motion.z()), IEEEInvert(motion.w()));
                    const bool hit = planar ? reach.IntersectRay<true>(s.positions[p], inverseMotion)
                                            : reach.IntersectRay<false>(s.positions[p], inverseMotion);
                    if (hit)
                        C.GenerateContacts(pose, s.positions[p], velocity, OrientationOf(s, p), RadiiOf(s, p),
                                           p, dt, lists.colliders, lists.contacts);
                }
                if (lists.contacts.size() != before)
                    lists.held.push_back(collider);
            }
        };
        // Colliders are filed in spatial cells, so the query looks at the z
        // cells the box covers even in a 2D solver (whose plane need not be
        // near z = 0); only the segment test above is planar.
        grid.BoundsQueryItems(candidates, lists.query, box, false);
    }
}

void CollisionConstraintGroup::PlaceContactRanges()
{
    // The lists keep their length from the last generation, so that only
    // the difference is made or dropped here; every record is then written
    // by the copies.
    m_rangeStarts.resize(static_cast<size_t>(m_rangeCount) + 1);
    size_t total = 0;
    for (int r = 0; r < m_rangeCount; ++r)
    {
        m_rangeStarts[static_cast<size_t>(r)] = static_cast<int>(total);
        RangeLists& lists = m_ranges[static_cast<size_t>(r)];
        total += lists.contacts.size();
        m_heldRefs.insert(m_heldRefs.end(), lists.held.begin(), lists.held.end());
        lists.held.clear();
    }
    m_rangeStarts[static_cast<size_t>(m_rangeCount)] = static_cast<int>(total);
    contacts.resize(total);
    colliders.resize(total);
    // Each collider held once: the broadphase's references are sorted and
    // made unique first, so that a collider that many cells touched costs
    // one copy of its shared pointer (an atomic increment), not one a cell.
    // They sort by the collider they point to, as the held pointers did.
    std::sort(m_heldRefs.begin(), m_heldRefs.end(),
              [](const std::shared_ptr<Collider>* a, const std::shared_ptr<Collider>* b) { return *a < *b; });
    m_heldRefs.erase(std::unique(m_heldRefs.begin(), m_heldRefs.end(),
                                 [](const std::shared_ptr<Collider>* a, const std::shared_ptr<Collider>* b)
                                 { return *a == *b; }),
                     m_heldRefs.end());
    for (const std::shared_ptr<Collider>* held : m_heldRefs)
        m_held.push_back(*held);
    m_heldRefs.clear();
    m_placed = true;
}

void CollisionConstraintGroup::CopyContactRanges(int begin, int end)
{
    for (int r = begin; r < end; ++r)
    {
        const RangeLists& lists = m_ranges[static_cast<size_t>(r)];
        const size_t at = static_cast<size_t>(m_rangeStarts[static_cast<size_t>(r)]);
        std::copy(lists.contacts.begin(), lists.contacts.end(), contacts.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy(lists.colliders.begin(), lists.colliders.end(),
                  colliders.begin() + static_cast<std::ptrdiff_t>(at));
    }
}

void CollisionConstraintGroup::Initialize(float /*dt*/)
{
    materials.clear();
    const Solver& s = *solver;
    if (contacts.empty() || !s.velocities || !s.previousPositions)
        return;
    materials.resize(contacts.size());
    m_anyRolling.store(false, std::memory_order_relaxed);
    InitializeContacts(0, static_cast<int>(contacts.size()));
}

void CollisionConstraintGroup::InitializeContacts(int first, int last)
{
    const Solver& s = *solver;
    const ContactSolverState state = SolverState();
    const Transform& frame = s.currentFrame;
    const Transform inverse = frame.Inverse();
    bool rolling = false;
    for (size_t i = static_cast<size_t>(first); i < static_cast<size_t>(last); ++i)
    {
        Contact& contact = contacts[i];
        const Collider& C = *colliders[i];
        const int p = contact.bodyA;
        const CollisionMaterial* own = ParticleMaterial(s, p);
        const CollisionMaterial* other = C.material.get();
        materials[i] = own ? own->CombineWith(other) : other ? *other : CollisionMaterial();
        const CollisionMaterial& m = materials[i];
        rolling = rolling || m.rollingContacts;

        Vector4 bodyVelocity = Vector4::Zero();
        if (C.rigidbody)
        {
            bodyVelocity = C.rigidbody->GetVelocityAtPoint(ToWorldPoint(frame, contact.point));
            inverse.TransformVector(bodyVelocity);
        }
        contact.CalculateContactFrame(s.velocities[p], bodyVelocity);
        contact.CalculateContactMasses(state, C.rigidbody.get(), m.rollingContacts);
        contact.distance =
            (s.previousPositions[p] - contact.point).dot(contact.normal) -
            (EllipsoidRadius(contact.normal, OrientationOf(s, p), RadiiOf(s, p)) + C.thickness);
    }
    if (rolling)
        m_anyRolling.store(true, std::memory_order_relaxed);
}

Vector4 CollisionConstraintGroup::UpdateContactData(int index, float dt, Vector4& leverA, Vector4& leverB)
{
    Solver& s = *solver;
    const Contact& contact = contacts[static_cast<size_t>(index)];
    const Collider& C = *colliders[static_cast<size_t>(index)];
    const CollisionMaterial& m = materials[static_cast<size_t>(index)];
    const int p = contact.bodyA;
    s.velocities[p] = (s.positions[p] - s.previousPositions[p]) / dt;

    Vector4 bodyVelocity = Vector4::Zero();
    Vector4 worldPoint = Vector4::Zero();
    if (C.rigidbody)
    {
        worldPoint = ToWorldPoint(s.currentFrame, contact.point);
        bodyVelocity = C.rigidbody->GetVelocityAtPoint(worldPoint);
        s.currentFrame.InverseTransformVector(bodyVelocity);
    }
    if (!m.rollingContacts)
        return s.velocities[p] - bodyVelocity;

    DifferentiateAngular(s.orientations[p], s.previousOrientations[p], s.angularVelocities[p], dt);
    leverA = contact.ContactPoint1() - s.previousPositions[p];
    const Vector4 v = s.velocities[p] + Cross(s.angularVelocities[p], leverA);
    if (!C.rigidbody)
        return v;
    // The body's lever in world space, where its centre of mass is.
    leverB = worldPoint - C.rigidbody->centerOfMass;
    leverB.w() = 0.0f;
    return v - bodyVelocity;
}

void CollisionConstraintGroup::EvaluateConstraint(int index, float dt)
{
    const Collider& C = *colliders[static_cast<size_t>(index)];
    if (C.isTrigger)
        return;
    Contact& contact = contacts[static_cast<size_t>(index)];
    const ContactSolverState state = SolverState();
    Vector4 leverA = Vector4::Zero(), leverB = Vector4::Zero();
    const Vector4 relative = UpdateContactData(index, dt, leverA, leverB);
    // Adhesion first, both from the same relative velocity.
    const float stick = SolveAdhesion(contact, materials[static_cast<size_t>(index)]);
    contact.ApplyNormalImpulse(state, C.rigidbody.get(), stick, dt);
    const float push = SolveContact(relative, contact, solver->parameters.maxDepenetration, dt);
    contact.ApplyNormalImpulse(state, C.rigidbody.get(), push, dt);
}

void CollisionConstraintGroup::ApplyConstraint(int index, float /*dt*/)
{
    const int p = contacts[static_cast<size_t>(index)].bodyA;
    solver->ApplyPositionDelta(p, parameters.SORFactor);
    if (materials[static_cast<size_t>(index)].rollingContacts)
        solver->ApplyOrientationDelta(p, parameters.SORFactor);
}

void CollisionConstraintGroup::EvaluateGaussSeidel(float dt)
{
    RunContactPasses(*this, *this, true, dt);
}

void CollisionConstraintGroup::EvaluateJacobi(float dt)
{
    RunContactPasses(*this, *this, false, dt);
}

void CollisionConstraintGroup::RangesStartingIn(int first, int last, int& firstContact, int& lastContact) const
{
    // The first range start at or after `at`, as a contact index.
    const auto from = [this](int at)
    {
        const auto it = std::lower_bound(m_rangeStarts.begin(), m_rangeStarts.end(), at);
        return it == m_rangeStarts.end() ? static_cast<int>(contacts.size()) : *it;
    };
    firstContact = from(first);
    lastContact = from(last);
}

bool CollisionConstraintGroup::RangesSolvable() const
{
    return TeamPassesEnabled() && !m_anyBody && !contacts.empty() && materials.size() == contacts.size() &&
           m_rangeStarts.size() == static_cast<size_t>(m_rangeCount) + 1 &&
           m_rangeStarts.back() == static_cast<int>(contacts.size()) &&
           ProjectionArraysBound(*solver, AnyRollingContact());
}

int CollisionConstraintGroup::PhaseCount(TeamPass pass) const
{
    if (pass == TeamPass::Initialize)
        return 2;
    if (pass != TeamPass::Apply)
        return 0;
    const int order = parameters.evaluationOrder;
    return order == 0 ? 2 : order == 1 ? 3 : 0;
}

int CollisionConstraintGroup::PhaseItems(TeamPass pass, int phase) const
{
    if (phase == 0)
        return 1;
    const bool team = pass == TeamPass::Initialize ? m_teamInitialize : m_teamApply;
    return team ? static_cast<int>(contacts.size()) : 0;
}

void CollisionConstraintGroup::RunPhase(TeamPass pass, int phase, int first, int last, float dt)
{
    if (pass == TeamPass::Initialize)
    {
        if (phase == 0)
        {
            // Whether a contact has a rigidbody is known only from the
            // contacts, so the look is part of the set-up; both are a walk
            // over the contacts, far cheaper than preparing them.
            m_anyBody = false;
            for (const auto& C : colliders)
                m_anyBody = m_anyBody || C->rigidbody != nullptr;
            materials.clear();
            const Solver& s = *solver;
            m_teamInitialize = TeamPassesEnabled() && !contacts.empty() && s.velocities && s.previousPositions &&
                               m_rangeStarts.size() == static_cast<size_t>(m_rangeCount) + 1;
            m_anyRolling.store(false, std::memory_order_relaxed);
            if (m_teamInitialize)
                materials.resize(contacts.size());
            else
                Initialize(dt);
            return;
        }
        int from = 0, to = 0;
        RangesStartingIn(first, last, from, to);
        InitializeContacts(from, to);
        return;
    }
    RunRangePhase(*this, *this, m_teamApply, phase, first, last, dt);
}

void CollisionConstraintGroup::GetCollisionContacts(::Contact* out, int count) const
{
    const int n = std::min(count, static_cast<int>(contacts.size()));
    if (out && n > 0)
        std::memcpy(static_cast<void*>(out), contacts.data(), sizeof(Contact) * static_cast<size_t>(n));
}

FrictionConstraintGroup::FrictionConstraintGroup(Solver* inSolver, CollisionConstraintGroup* contacts)
    : ConstraintGroup(inSolver), solver(inSolver), contactGroup(contacts)
{
    parameters.evaluationOrder = 1;
}

void FrictionConstraintGroup::EvaluateConstraint(int index, float dt)
{
    CollisionConstraintGroup& g = *contactGroup;
    const Collider& C = *g.colliders[static_cast<size_t>(index)];
    if (C.isTrigger)
        return;
    Solver& s = *solver;
    Contact& contact = g.contacts[static_cast<size_t>(index)];
    const CollisionMaterial& m = g.materials[static_cast<size_t>(index)];
    const ContactSolverState state = g.SolverState();
    Rigidbody* body = C.rigidbody.get();

    Vector4 leverA = Vector4::Zero(), leverB = Vector4::Zero();
    const Vector4 relative = g.UpdateContactData(index, dt, leverA, leverB);
    const Eigen::Vector2f impulses = SolveFriction(relative, contact, m);
    contact.ApplyFrictionImpulse(state, body, impulses, dt);

    if (!m.rollingContacts ||
        (std::fabs(impulses.x()) <= float_epsilon && std::fabs(impulses.y()) <= float_epsilon))
        return;
    const int p = contact.bodyA;
    const Vector4 J = contact.tangent * impulses.x() + contact.bitangent * impulses.y();
    const Matrix4& Wp = s.worldInverseInertiaTensors[static_cast<size_t>(p)];
    Vector4 spinA = Wp * Cross(leverA, J);
    Vector4 spinB = Vector4::Zero();
    Vector4 worldJ = J;
    if (body)
    {
        // The body's lever is in world space: so is the impulse it feels.
        s.currentFrame.TransformVector(worldJ);
        spinB = -(body->worldInverseInertia * Cross(leverB, worldJ));
    }
    if (m.rollingFriction > 0.0f)
    {
        const Vector4 wA = s.angularVelocities[p] + spinA;
        const Vector4 wB = body ? Vector4(body->angularVelocity + spinB) : Vector4::Zero();
        const float kA = (Wp * NormalisedOrZero(wA)).norm();
        const float kB = body ? (body->worldInverseInertia * NormalisedOrZero(wB)).norm() : 0.0f;
        Vector4 axis = Vector4::Zero();
        const float roll = SolveRollingFriction(wA, wB, contact, m.rollingFriction, kA, kB, axis);
        spinA += axis * (kA * roll);
        spinB -= axis * (kB * roll);
    }
    Quaternion q = AngularVelocityToSpinQuaternion(s.orientations[p], spinA);
    q.coeffs() *= dt;
    s.AccumulateOrientationDelta(p, q);
    if (body)
    {
        // Two solvers may step at once against the same body.
        body->lock.lock();
        body->angularVelocity += spinB;
        body->lock.unlock();
    }
}

void FrictionConstraintGroup::ApplyConstraint(int index, float /*dt*/)
{
    CollisionConstraintGroup& g = *contactGroup;
    const int p = g.contacts[static_cast<size_t>(index)].bodyA;
    solver->ApplyPositionDelta(p, parameters.SORFactor);
    if (g.materials[static_cast<size_t>(index)].rollingContacts)
        solver->ApplyOrientationDelta(p, parameters.SORFactor);
}

void FrictionConstraintGroup::EvaluateGaussSeidel(float dt)
{
    RunContactPasses(*this, *contactGroup, true, dt);
}

int FrictionConstraintGroup::PhaseCount(TeamPass pass) const
{
    if (pass != TeamPass::Apply)
        return 0;
    const int order = parameters.evaluationOrder;
    return order == 0 ? 2 : order == 1 ? 3 : 0;
}

int FrictionConstraintGroup::PhaseItems(TeamPass /*pass*/, int phase) const
{
    if (phase == 0)
        return 1;
    return m_teamApply ? contactGroup->GetConstraintCount() : 0;
}

void FrictionConstraintGroup::RunPhase(TeamPass /*pass*/, int phase, int first, int last, float dt)
{
    RunRangePhase(*this, *contactGroup, m_teamApply, phase, first, last, dt);
}

void FrictionConstraintGroup::EvaluateJacobi(float dt)
{
    RunContactPasses(*this, *contactGroup, false, dt);
}
} // namespace Quor
