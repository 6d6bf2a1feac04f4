#include "particles/ParticleCollisionConstraintGroup.h"

#include "core/Assert.h"
#include "core/Profiler.h"
#include "math/MathUtils.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quor
{
namespace
{
// The message of the first array in the list that is not bound, or null.
template <size_t N> const char* FirstMissing(const void* const (&arrays)[N], const char* const (&messages)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (!arrays[i])
            return messages[i];
    return nullptr;
}

// True when nothing is missing; a checked build stops on the missing array.
inline bool Bound(const char* missing)
{
    QUOR_ASSERT(missing == nullptr, missing);
    return missing == nullptr;
}

inline const CollisionMaterial* MaterialOf(const Solver& solver, int particle)
{
    const auto& materials = solver.collisionMaterials;
    return static_cast<size_t>(particle) < materials.size() ? materials[static_cast<size_t>(particle)].get()
                                                            : nullptr;
}

// The particle's extent along the unit direction n, from its principal radii
// in its own frame.
inline float ExtentAlong(const Solver& solver, int particle, const Vector4& n)
{
    Vector4 radii = solver.principalRadii[particle];
    radii.w() = 1.0f;
    return EllipsoidRadius(n, solver.orientations[particle], radii);
}

inline Vector4 NormalisedOrZero(const Vector4& v)
{
    const float lengthSq = v.squaredNorm();
    return lengthSq > 0.0f ? Vector4(v / std::sqrt(lengthSq)) : Vector4(Vector4::Zero());
}

// The orientation corrections (times dt) that the friction impulse (t, b) of
// a rolling contact gives its two particles: the torque of the impulse about
// each centre, then, with rolling friction, the resistance to the relative
// spin the particles would have after that torque, each with its rotational
// inverse mass about the axis it turns about. rA and rB are the levers from
// the particles' previous positions to the contact points.
void FrictionSpins(const Solver& s, Contact& contact, const CollisionMaterial& material, const Vector4& rA,
                   const Vector4& rB, float t, float b, float dt, Quaternion& qA, Quaternion& qB)
{
    const int pa = contact.bodyA;
    const int pb = contact.bodyB;
    const Matrix4& inertiaA = s.worldInverseInertiaTensors[static_cast<size_t>(pa)];
    const Matrix4& inertiaB = s.worldInverseInertiaTensors[static_cast<size_t>(pb)];
    const Vector4 force = contact.tangent * t + contact.bitangent * b;
    Vector4 spinA = inertiaA * rA.cross3(force);
    Vector4 spinB = -(inertiaB * rB.cross3(force));
    if (material.rollingFriction > 0.0f)
    {
        const Vector4 omegaA = s.angularVelocities[pa] + spinA;
        const Vector4 omegaB = s.angularVelocities[pb] + spinB;
        const float massA = (inertiaA * NormalisedOrZero(omegaA)).norm();
        const float massB = (inertiaB * NormalisedOrZero(omegaB)).norm();
        Vector4 axis = Vector4::Zero();
        const float rolling =
            SolveRollingFriction(omegaA, omegaB, contact, material.rollingFriction, massA, massB, axis);
        spinA += axis * (massA * rolling);
        spinB -= axis * (massB * rolling);
    }
    qA = Quaternion(AngularVelocityToSpinQuaternion(s.orientations[pa], spinA).coeffs() * dt);
    qB = Quaternion(AngularVelocityToSpinQuaternion(s.orientations[pb], spinB).coeffs() * dt);
}

// The two position corrections Contact::ApplyNormalImpulse accumulates for a
// non-zero impulse, computed the same way, for a pass that sums them by
// particle afterwards.
inline void NormalCorrections(const ContactSolverState& state, const Contact& contact, float lambda, float dt,
                              Vector4& a, Vector4& b)
{
    Vector4 down = state.gravity;
    const float gravitySq = down.squaredNorm();
    if (gravitySq > 0.0f)
        down /= std::sqrt(gravitySq);
    const float k = state.shockPropagation * contact.normal.head<3>().dot(down.head<3>());
    const Vector4 j = -lambda * dt * contact.normal;
    a = j * (contact.normalInvMassA * (1.0f - k));
    b = -j * (contact.normalInvMassB * (1.0f + k));
}

// The two corrections of Contact::ApplyFrictionImpulse, for impulses it does
// not skip.
inline void FrictionCorrections(const Contact& contact, float t, float b, float dt, Vector4& outA,
                                Vector4& outB)
{
    outA = (contact.bitangent * (b * contact.bitangentInvMassA) +
            contact.tangent * (t * contact.tangentInvMassA)) *
           dt;
    outB = -(contact.bitangent * (b * contact.bitangentInvMassB) +
             contact.tangent * (t * contact.tangentInvMassB)) *
           dt;
}

inline bool FrictionSkipped(float t, float b)
{
    return std::abs(t) <= float_epsilon && std::abs(b) <= float_epsilon;
}

using TeamPass = ConstraintGroupBase::TeamPass;
} // namespace

void ParticleContactSolverState::Refresh(Solver& solver)
{
    contact.particles = &solver;
    contact.worldInverseInertia = solver.worldInverseInertiaTensors.data();
    const SolverParameters& p = solver.parameters;
    contact.gravity = Vector4(p.gravity[0], p.gravity[1], p.gravity[2], 0.0f);
    contact.shockPropagation = p.shockPropagation;
    contact.frame = solver.currentFrame;
    maxDepenetration = p.maxDepenetration;

    initializeMissing = FirstMissing(
        {solver.velocities, solver.invMasses, solver.previousPositions, solver.orientations,
         solver.principalRadii},
        {"particle contacts need particle velocities bound", "particle contacts need inverse masses bound",
         "particle contacts need previous positions bound", "particle contacts need orientations bound",
         "particle contacts need principal radii bound"});
    linearMissing = FirstMissing(
        {solver.positions, solver.previousPositions, solver.velocities, solver.positionDeltas,
         solver.positionConstraintCounts},
        {"particle contacts need particle positions bound", "particle contacts need previous positions bound",
         "particle contacts need particle velocities bound", "particle contacts need position deltas bound",
         "particle contacts need position constraint counts bound"});
    spinMissing = FirstMissing({solver.orientations, solver.previousOrientations, solver.angularVelocities},
                               {"rolling particle contacts need orientations bound",
                                "rolling particle contacts need previous orientations bound",
                                "rolling particle contacts need angular velocities bound"});
    rotationMissing =
        FirstMissing({solver.orientations, solver.orientationDeltas, solver.orientationConstraintCounts},
                     {"rolling particle contacts need orientations bound",
                      "rolling particle contacts need orientation deltas bound",
                      "rolling particle contacts need orientation constraint counts bound"});
}

// ---------------------------------------------------------------------------
// Collision

ParticleCollisionConstraintGroup::ParticleCollisionConstraintGroup(Solver* inSolver)
    : ConstraintGroup(inSolver), solver(inSolver)
{
    parameters.evaluationOrder = 1;
}

void ParticleCollisionConstraintGroup::Initialize(float /*dt*/)
{
    BeginInitialize(true);
}

void ParticleCollisionConstraintGroup::BeginInitialize(bool wholeOnThisThread)
{
    m_state.Refresh(*solver);
    m_initializeContacts = 0;
    m_listContacts = -1;
    m_initializeHere = false;
    m_anyRolling.store(false, std::memory_order_relaxed);
    m_selfContact.store(false, std::memory_order_relaxed);
    m_indexOutOfRange.store(false, std::memory_order_relaxed);
    if (contacts.empty() || !Bound(m_state.initializeMissing))
    {
        // Cleared rather than freed: once it has held a step's contacts the
        // list is refilled without allocating.
        materials.clear();
        return;
    }
    m_initializeContacts = static_cast<int>(contacts.size());
    materials.resize(contacts.size());
    if (m_endCursor.size() < static_cast<size_t>(solver->capacity))
        m_endCursor.resize(static_cast<size_t>(solver->capacity));
    m_ends.resize(2 * contacts.size());
    m_endPlace.resize(2 * contacts.size());
    if (!wholeOnThisThread)
        return;
    for (int phase = 1; phase < PhaseCount(TeamPass::Initialize); ++phase)
    {
        const int items = InitializeItems(phase);
        if (items > 0)
            RunInitializePhase(phase, 0, items);
    }
    m_initializeHere = true;
}

int ParticleCollisionConstraintGroup::InitializeItems(int phase) const
{
    if (m_initializeContacts == 0)
        return 0;
    switch (phase)
    {
    case 1:
        return solver->capacity;
    case 2:
        return m_initializeContacts;
    case 3:
        return 1;
    case 4:
        return m_listContacts > 0 ? m_initializeContacts : 0;
    default:
        return m_listContacts > 0 ? static_cast<int>(m_listParticles.size()) : 0;
    }
}

void ParticleCollisionConstraintGroup::RunInitializePhase(int phase, int first, int last)
{
    // A counting sort of the contacts' ends by particle, around the work on
    // the contacts themselves: count each particle's ends (with the contacts),
    // turn the counts into starts, place the ends, and put each particle's
    // ends back in contact order, which the placing on many threads loses.
    // The counters and flags are relaxed: only their totals matter, and they
    // are read in a later phase, after the wait between phases (which
    // releases and acquires) has ordered every increment before the read.
    switch (phase)
    {
    case 1:
        std::fill(m_endCursor.begin() + first, m_endCursor.begin() + last, 0);
        return;
    case 2:
        InitializeContacts(first, last);
        CountEnds(first, last);
        return;
    case 3:
        ListParticles();
        return;
    case 4:
        PlaceEnds(first, last);
        return;
    default:
        SortEndsAndMarkRolling(first, last);
        return;
    }
}

void ParticleCollisionConstraintGroup::CountEnds(int first, int last)
{
    const int capacity = solver->capacity;
    bool self = false;
    bool outOfRange = false;
    for (int k = first; k < last; ++k)
    {
        const Contact& contact = contacts[static_cast<size_t>(k)];
        const int a = contact.bodyA;
        const int b = contact.bodyB;
        // A checked build has stopped on an index out of range; a release
        // build leaves such contacts to the serial passes.
        if (a < 0 || a >= capacity || b < 0 || b >= capacity)
        {
            outOfRange = true;
            continue;
        }
        self = self || a == b;
        __atomic_fetch_add(&m_endCursor[static_cast<size_t>(a)], 1, __ATOMIC_RELAXED);
        __atomic_fetch_add(&m_endCursor[static_cast<size_t>(b)], 1, __ATOMIC_RELAXED);
    }
    if (self)
        m_selfContact.store(true, std::memory_order_relaxed);
    if (outOfRange)
        m_indexOutOfRange.store(true, std::memory_order_relaxed);
}

void ParticleCollisionConstraintGroup::ListParticles()
{
    m_listParticles.clear();
    m_firstEnd.clear();
    if (m_indexOutOfRange.load(std::memory_order_relaxed))
        return;
    // The particles in increasing index order, each with the start of its
    // ends; the counts become the cursors of the placing.
    const int capacity = solver->capacity;
    int start = 0;
    for (int p = 0; p < capacity; ++p)
    {
        const int count = m_endCursor[static_cast<size_t>(p)];
        if (count == 0)
            continue;
        m_listParticles.push_back(p);
        m_firstEnd.push_back(start);
        m_endCursor[static_cast<size_t>(p)] = start;
        start += count;
    }
    m_firstEnd.push_back(start);
    m_rollingParticle.resize(m_listParticles.size());
    m_listContacts = m_initializeContacts;
}

void ParticleCollisionConstraintGroup::PlaceEnds(int first, int last)
{
    for (int k = first; k < last; ++k)
    {
        const Contact& contact = contacts[static_cast<size_t>(k)];
        const int slotA =
            __atomic_fetch_add(&m_endCursor[static_cast<size_t>(contact.bodyA)], 1, __ATOMIC_RELAXED);
        m_ends[static_cast<size_t>(slotA)] = 2 * k;
        const int slotB =
            __atomic_fetch_add(&m_endCursor[static_cast<size_t>(contact.bodyB)], 1, __ATOMIC_RELAXED);
        m_ends[static_cast<size_t>(slotB)] = 2 * k + 1;
    }
}

void ParticleCollisionConstraintGroup::SortEndsAndMarkRolling(int first, int last)
{
    // The contacts' materials were combined in an earlier phase: without a
    // rolling one, the ends need not look theirs up (a read of a contact's
    // material at a scattered index for every end).
    const bool anyRolling = m_anyRolling.load(std::memory_order_relaxed);
    for (int i = first; i < last; ++i)
    {
        int* begin = m_ends.data() + m_firstEnd[static_cast<size_t>(i)];
        int* end = m_ends.data() + m_firstEnd[static_cast<size_t>(i) + 1];
        // A dozen ends or so: an insertion sort.
        bool rolling = false;
        for (int* e = begin; e < end; ++e)
        {
            const int value = *e;
            int* hole = e;
            for (; hole > begin && hole[-1] > value; --hole)
                *hole = hole[-1];
            *hole = value;
            rolling = rolling || (anyRolling && materials[static_cast<size_t>(value >> 1)].rollingContacts);
        }
        m_rollingParticle[static_cast<size_t>(i)] = rolling ? 1 : 0;
        for (int* e = begin; e < end; ++e)
            m_endPlace[static_cast<size_t>(*e)] = static_cast<int>(e - m_ends.data());
    }
}

void ParticleCollisionConstraintGroup::InitializeContacts(int first, int last)
{
    const Solver& s = *solver;
    bool rollingFound = false;
    for (int k = first; k < last; ++k)
    {
        Contact& contact = contacts[static_cast<size_t>(k)];
        const int a = contact.bodyA;
        const int b = contact.bodyB;
        QUOR_ASSERT(a >= 0 && a < s.capacity && b >= 0 && b < s.capacity,
                    "particle contact index out of range (must be below capacity)");

        // Combined once per step, so that the iterations only read the result.
        const CollisionMaterial* materialA = MaterialOf(s, a);
        const CollisionMaterial* materialB = MaterialOf(s, b);
        CollisionMaterial& material = materials[static_cast<size_t>(k)];
        if (materialA)
            material = materialA->CombineWith(materialB);
        else if (materialB)
            material = *materialB;
        else
            material = CollisionMaterial();
        const bool rolling = material.rollingContacts;
        rollingFound = rollingFound || rolling;

        contact.CalculateContactFrame(s.velocities[a], s.velocities[b]);
        contact.CalculateContactMasses(m_state.contact, rolling);

        // The gap at the start of the step, along the normal the search found:
        // the iterations then measure closing speed against it (speculative
        // contacts), whatever the prediction did to the positions.
        const Vector4& n = contact.normal;
        contact.distance = (s.previousPositions[a] - s.previousPositions[b]).dot(n) -
                           (ExtentAlong(s, a, n) + ExtentAlong(s, b, n));
    }
    if (rollingFound)
        m_anyRolling.store(true, std::memory_order_relaxed);
}

bool ParticleCollisionConstraintGroup::ParticleListReady() const
{
    return m_listContacts > 0 && static_cast<size_t>(m_listContacts) == contacts.size() &&
           materials.size() == contacts.size() && !m_selfContact.load(std::memory_order_relaxed);
}

void ParticleCollisionConstraintGroup::GrowCorrections()
{
    const size_t n = contacts.size();
    if (m_endCorrections.size() < 4 * n)
        m_endCorrections.resize(4 * n);
    if (m_endKinds.size() < 2 * n)
        m_endKinds.resize(2 * n);
}

int ParticleCollisionConstraintGroup::PhaseCount(TeamPass pass) const
{
    if (pass == TeamPass::Initialize)
        return 6;
    return parameters.evaluationOrder == 1 ? 4 : 0;
}

int ParticleCollisionConstraintGroup::PhaseItems(TeamPass pass, int phase) const
{
    if (phase == 0)
        return 1;
    if (pass == TeamPass::Initialize)
        return m_initializeHere ? 0 : InitializeItems(phase);
    if (!m_teamApply)
        return 0;
    return phase == 2 ? static_cast<int>(contacts.size()) : static_cast<int>(m_listParticles.size());
}

void ParticleCollisionConstraintGroup::RunPhase(TeamPass pass, int phase, int first, int last, float dt)
{
    if (pass == TeamPass::Initialize)
    {
        if (phase == 0)
            BeginInitialize(!TeamPassesEnabled());
        else
            RunInitializePhase(phase, first, last);
        return;
    }

    switch (phase)
    {
    case 0:
        m_state.Refresh(*solver);
        // By particle only when every contact is evaluated the same way:
        // otherwise the serial pass, with its checks, does it all.
        m_teamApply = parameters.evaluationOrder == 1 && TeamPassesEnabled() && ParticleListReady() &&
                      m_state.linearMissing == nullptr &&
                      (!m_anyRolling.load(std::memory_order_relaxed) || m_state.spinMissing == nullptr);
        if (m_teamApply)
            GrowCorrections();
        else
            EvaluateJacobi(dt);
        return;
    case 1:
        DifferentiateParticles(first, last, dt);
        return;
    case 2:
        EvaluateContacts(first, last, dt);
        return;
    default:
        ApplyParticles(first, last);
        return;
    }
}

void ParticleCollisionConstraintGroup::DifferentiateParticles(int first, int last, float dt)
{
    // In a parallel-order pass the positions do not move until every contact
    // is evaluated, so every contact of a particle would write it the same
    // velocity: it is written once.
    Solver& s = *solver;
    for (int i = first; i < last; ++i)
    {
        const int p = m_listParticles[static_cast<size_t>(i)];
        DifferentiateLinear(s.positions[p], s.previousPositions[p], s.velocities[p], dt);
        if (m_rollingParticle[static_cast<size_t>(i)])
            DifferentiateAngular(s.orientations[p], s.previousOrientations[p], s.angularVelocities[p], dt);
    }
}

Vector4 ParticleCollisionConstraintGroup::ContactVelocity(int index, Vector4& rA, Vector4& rB) const
{
    const Solver& s = *solver;
    const Contact& contact = contacts[static_cast<size_t>(index)];
    const int a = contact.bodyA;
    const int b = contact.bodyB;
    if (!materials[static_cast<size_t>(index)].rollingContacts)
        return s.velocities[a] - s.velocities[b];
    rA = contact.ContactPoint1() - s.previousPositions[a];
    rB = contact.point - s.previousPositions[b];
    const Vector4 atA = s.velocities[a] + s.angularVelocities[a].cross3(rA);
    const Vector4 atB = s.velocities[b] + s.angularVelocities[b].cross3(rB);
    return atA - atB;
}

void ParticleCollisionConstraintGroup::EvaluateContacts(int first, int last, float dt)
{
    for (int k = first; k < last; ++k)
    {
        const CollisionMaterial& material = materials[static_cast<size_t>(k)];
        Vector4 rA = Vector4::Zero();
        Vector4 rB = Vector4::Zero();
        const Vector4 v = ContactVelocity(k, rA, rB);
        Contact& contact = contacts[static_cast<size_t>(k)];
        const size_t placeA = static_cast<size_t>(m_endPlace[2 * static_cast<size_t>(k)]);
        const size_t placeB = static_cast<size_t>(m_endPlace[2 * static_cast<size_t>(k) + 1]);
        Vector4* outA = &m_endCorrections[2 * placeA];
        Vector4* outB = &m_endCorrections[2 * placeB];
        // As EvaluateConstraint: adhesion, then the normal impulse, each
        // correcting both particles when it is not zero.
        int count = 0;
        const float stick = SolveAdhesion(contact, material);
        if (stick != 0.0f)
        {
            NormalCorrections(m_state.contact, contact, stick, dt, outA[0], outB[0]);
            count = 1;
        }
        const float push = SolveContact(v, contact, m_state.maxDepenetration, dt);
        if (push != 0.0f)
        {
            NormalCorrections(m_state.contact, contact, push, dt, outA[count], outB[count]);
            ++count;
        }
        m_endKinds[placeA] = static_cast<uint8_t>(count);
        m_endKinds[placeB] = static_cast<uint8_t>(count);
    }
}

void ParticleCollisionConstraintGroup::ApplyParticles(int first, int last)
{
    Solver& s = *solver;
    const float sor = parameters.SORFactor;
    for (int i = first; i < last; ++i)
    {
        const int p = m_listParticles[static_cast<size_t>(i)];
        // Summed in the order the serial pass accumulates them, so that the
        // rounding is the same.
        Vector4 delta = s.positionDeltas[p];
        auto count = s.positionConstraintCounts[p];
        for (int e = m_firstEnd[static_cast<size_t>(i)]; e < m_firstEnd[static_cast<size_t>(i) + 1]; ++e)
        {
            const size_t place = static_cast<size_t>(e);
            const int corrections = m_endKinds[place];
            for (int c = 0; c < corrections; ++c)
            {
                delta += m_endCorrections[2 * place + static_cast<size_t>(c)];
                count += 1;
            }
        }
        s.positionDeltas[p] = delta;
        s.positionConstraintCounts[p] = count;
        s.ApplyPositionDelta(p, sor);
    }
}

Vector4 ParticleCollisionConstraintGroup::UpdateContactData(int index, float dt, Vector4& rA, Vector4& rB)
{
    Solver& s = *solver;
    const Contact& contact = contacts[static_cast<size_t>(index)];
    const int a = contact.bodyA;
    const int b = contact.bodyB;
    DifferentiateLinear(s.positions[a], s.previousPositions[a], s.velocities[a], dt);
    DifferentiateLinear(s.positions[b], s.previousPositions[b], s.velocities[b], dt);
    if (materials[static_cast<size_t>(index)].rollingContacts)
    {
        DifferentiateAngular(s.orientations[a], s.previousOrientations[a], s.angularVelocities[a], dt);
        DifferentiateAngular(s.orientations[b], s.previousOrientations[b], s.angularVelocities[b], dt);
    }
    return ContactVelocity(index, rA, rB);
}

void ParticleCollisionConstraintGroup::EvaluateConstraint(int index, float dt)
{
    // Without this step's material (Initialize skipped or the list grown since)
    // there is nothing to evaluate the contact with.
    if (static_cast<size_t>(index) >= materials.size() || !Bound(m_state.linearMissing))
        return;
    const CollisionMaterial& material = materials[static_cast<size_t>(index)];
    if (material.rollingContacts && !Bound(m_state.spinMissing))
        return;

    Vector4 rA = Vector4::Zero();
    Vector4 rB = Vector4::Zero();
    const Vector4 v = UpdateContactData(index, dt, rA, rB);
    Contact& contact = contacts[static_cast<size_t>(index)];
    // Adhesion first, from the same relative velocity: the normal solve then
    // sees the stick impulse only through the positions of the next pass.
    const float stick = SolveAdhesion(contact, material);
    contact.ApplyNormalImpulse(m_state.contact, stick, dt);
    const float push = SolveContact(v, contact, m_state.maxDepenetration, dt);
    contact.ApplyNormalImpulse(m_state.contact, push, dt);
}

void ParticleCollisionConstraintGroup::ApplyConstraint(int index, float /*dt*/)
{
    if (!Bound(m_state.linearMissing))
        return;
    const Contact& contact = contacts[static_cast<size_t>(index)];
    solver->ApplyPositionDelta(contact.bodyA, parameters.SORFactor);
    solver->ApplyPositionDelta(contact.bodyB, parameters.SORFactor);
}

void ParticleCollisionConstraintGroup::EvaluateGaussSeidel(float dt)
{
    ProfileScope sample("GS::ParticleCollisions", 0);
    m_state.Refresh(*solver);
    EvaluateInOrder(*this, true, dt);
}

void ParticleCollisionConstraintGroup::EvaluateJacobi(float dt)
{
    ProfileScope sample("Jacobi::ParticleCollisions", 0);
    m_state.Refresh(*solver);
    EvaluateInOrder(*this, false, dt);
}

void ParticleCollisionConstraintGroup::GetCollisionContacts(::Contact* out, int count) const
{
    const int n = std::min(count, static_cast<int>(contacts.size()));
    if (out && n > 0)
        std::memcpy(static_cast<void*>(out), contacts.data(), sizeof(Contact) * static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Friction

ParticleFrictionConstraintGroup::ParticleFrictionConstraintGroup(Solver* inSolver,
                                                                 ParticleCollisionConstraintGroup* contacts)
    : ConstraintGroup(inSolver), solver(inSolver), contactGroup(contacts)
{
    parameters.evaluationOrder = 1;
}

void ParticleFrictionConstraintGroup::Initialize(float /*dt*/)
{
    m_state.Refresh(*solver);
}

void ParticleFrictionConstraintGroup::EvaluateConstraint(int index, float dt)
{
    ParticleCollisionConstraintGroup& group = *contactGroup;
    if (static_cast<size_t>(index) >= group.materials.size() || !Bound(m_state.linearMissing))
        return;
    const CollisionMaterial& material = group.materials[static_cast<size_t>(index)];
    if (material.rollingContacts && !(Bound(m_state.spinMissing) && Bound(m_state.rotationMissing)))
        return;

    Vector4 rA = Vector4::Zero();
    Vector4 rB = Vector4::Zero();
    const Vector4 v = group.UpdateContactData(index, dt, rA, rB);
    Contact& contact = group.contacts[static_cast<size_t>(index)];
    const Eigen::Vector2f impulse = SolveFriction(v, contact, material);
    contact.ApplyFrictionImpulse(m_state.contact, impulse, dt);

    const float t = impulse.x();
    const float b = impulse.y();
    if (!material.rollingContacts || (std::abs(t) <= float_epsilon && std::abs(b) <= float_epsilon))
        return;

    // The friction impulse acts at the contact points, off the particles'
    // centres: its torque about each centre spins the particle, which is what
    // makes a sliding sphere start to roll.
    Solver& s = *solver;
    Quaternion qA, qB;
    FrictionSpins(s, contact, material, rA, rB, t, b, dt, qA, qB);
    s.AccumulateOrientationDelta(contact.bodyA, qA);
    s.AccumulateOrientationDelta(contact.bodyB, qB);
}

void ParticleFrictionConstraintGroup::ApplyConstraint(int index, float /*dt*/)
{
    ParticleCollisionConstraintGroup& group = *contactGroup;
    if (!Bound(m_state.linearMissing))
        return;
    const Contact& contact = group.contacts[static_cast<size_t>(index)];
    const float sor = parameters.SORFactor;
    solver->ApplyPositionDelta(contact.bodyA, sor);
    solver->ApplyPositionDelta(contact.bodyB, sor);
    if (static_cast<size_t>(index) < group.materials.size() &&
        group.materials[static_cast<size_t>(index)].rollingContacts && Bound(m_state.rotationMissing))
    {
        solver->ApplyOrientationDelta(contact.bodyA, sor);
        solver->ApplyOrientationDelta(contact.bodyB, sor);
    }
}

void ParticleFrictionConstraintGroup::EvaluateGaussSeidel(float dt)
{
    ProfileScope sample("GS::ParticleFriction", 0);
    m_state.Refresh(*solver);
    EvaluateInOrder(*this, true, dt);
}

void ParticleFrictionConstraintGroup::EvaluateJacobi(float dt)
{
    ProfileScope sample("Jacobi::ParticleFriction", 0);
    m_state.Refresh(*solver);
    EvaluateInOrder(*this, false, dt);
}

int ParticleFrictionConstraintGroup::PhaseCount(TeamPass pass) const
{
    return pass == TeamPass::Apply && parameters.evaluationOrder == 1 ? 4 : 0;
}

int ParticleFrictionConstraintGroup::PhaseItems(TeamPass /*pass*/, int phase) const
{
    if (phase == 0)
        return 1;
    if (!m_teamApply)
        return 0;
    const ParticleCollisionConstraintGroup& group = *contactGroup;
    return phase == 2 ? static_cast<int>(group.contacts.size())
                      : static_cast<int>(group.m_listParticles.size());
}

void ParticleFrictionConstraintGroup::RunPhase(TeamPass /*pass*/, int phase, int first, int last, float dt)
{
    ParticleCollisionConstraintGroup& group = *contactGroup;
    switch (phase)
    {
    case 0:
    {
        m_state.Refresh(*solver);
        // The particle list is the collision group's, built by its
        // Initialize in this step only when that group is enabled.
        const bool rolling = group.m_anyRolling.load(std::memory_order_relaxed);
        m_teamApply = parameters.evaluationOrder == 1 &&
                      ParticleCollisionConstraintGroup::TeamPassesEnabled() && group.IsEnabled() &&
                      group.ParticleListReady() && m_state.linearMissing == nullptr &&
                      (!rolling || (m_state.spinMissing == nullptr && m_state.rotationMissing == nullptr));
        if (m_teamApply)
            group.GrowCorrections();
        else
            EvaluateJacobi(dt);
        return;
    }
    case 1:
        group.DifferentiateParticles(first, last, dt);
        return;
    case 2:
        EvaluateContacts(first, last, dt);
        return;
    default:
        ApplyParticles(first, last);
        return;
    }
}

void ParticleFrictionConstraintGroup::EvaluateContacts(int first, int last, float dt)
{
    ParticleCollisionConstraintGroup& group = *contactGroup;
    Solver& s = *solver;
    for (int k = first; k < last; ++k)
    {
        const CollisionMaterial& material = group.materials[static_cast<size_t>(k)];
        Vector4 rA = Vector4::Zero();
        Vector4 rB = Vector4::Zero();
        const Vector4 v = group.ContactVelocity(k, rA, rB);
        Contact& contact = group.contacts[static_cast<size_t>(k)];
        const size_t placeA = static_cast<size_t>(group.m_endPlace[2 * static_cast<size_t>(k)]);
        const size_t placeB = static_cast<size_t>(group.m_endPlace[2 * static_cast<size_t>(k) + 1]);
        Vector4* outA = &group.m_endCorrections[2 * placeA];
        Vector4* outB = &group.m_endCorrections[2 * placeB];
        uint8_t kinds = 0;
        // As EvaluateConstraint, with the corrections kept for the sums by particle.
        const Eigen::Vector2f impulse = SolveFriction(v, contact, material);
        const float t = impulse.x();
        const float b = impulse.y();
        if (!FrictionSkipped(t, b))
        {
            FrictionCorrections(contact, t, b, dt, outA[0], outB[0]);
            kinds = 1;
        }
        if (material.rollingContacts && kinds != 0)
        {
            Quaternion qA, qB;
            FrictionSpins(s, contact, material, rA, rB, t, b, dt, qA, qB);
            outA[1] = qA.coeffs();
            outB[1] = qB.coeffs();
            kinds |= 2;
        }
        group.m_endKinds[placeA] = kinds;
        group.m_endKinds[placeB] = kinds;
    }
}

void ParticleFrictionConstraintGroup::ApplyParticles(int first, int last)
{
    const ParticleCollisionConstraintGroup& group = *contactGroup;
    Solver& s = *solver;
    const float sor = parameters.SORFactor;
    for (int i = first; i < last; ++i)
    {
        const int p = group.m_listParticles[static_cast<size_t>(i)];
        const bool rolling = group.m_rollingParticle[static_cast<size_t>(i)] != 0;
        Vector4 delta = s.positionDeltas[p];
        auto count = s.positionConstraintCounts[p];
        Vector4 spin = Vector4::Zero();
        int spinCount = 0;
        if (rolling)
        {
            spin = s.orientationDeltas[p].coeffs();
            spinCount = s.orientationConstraintCounts[p];
        }
        for (int e = group.m_firstEnd[static_cast<size_t>(i)];
             e < group.m_firstEnd[static_cast<size_t>(i) + 1]; ++e)
        {
            const size_t place = static_cast<size_t>(e);
            const uint8_t kinds = group.m_endKinds[place];
            if (kinds & 1)
            {
                delta += group.m_endCorrections[2 * place];
                count += 1;
            }
            if (kinds & 2)
            {
                spin += group.m_endCorrections[2 * place + 1];
                spinCount += 1;
            }
        }
        s.positionDeltas[p] = delta;
        s.positionConstraintCounts[p] = count;
        s.ApplyPositionDelta(p, sor);
        if (rolling)
        {
            s.orientationDeltas[p].coeffs() = spin;
            s.orientationConstraintCounts[p] = spinCount;
            s.ApplyOrientationDelta(p, sor);
        }
    }
}
} // namespace Quor
