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
    m_state.Refresh(*solver);
    // Cleared rather than freed: once it has held a step's contacts the list
    // is refilled without allocating.
    materials.clear();
    if (contacts.empty() || !Bound(m_state.initializeMissing))
        return;

    const Solver& s = *solver;
    for (Contact& contact : contacts)
    {
        const int a = contact.bodyA;
        const int b = contact.bodyB;
        QUOR_ASSERT(a >= 0 && a < s.capacity && b >= 0 && b < s.capacity,
                    "particle contact index out of range (must be below capacity)");

        // Combined once per step, so that the iterations only read the result.
        const CollisionMaterial* materialA = MaterialOf(s, a);
        const CollisionMaterial* materialB = MaterialOf(s, b);
        if (materialA)
            materials.push_back(materialA->CombineWith(materialB));
        else if (materialB)
            materials.push_back(*materialB);
        else
            materials.emplace_back();
        const bool rolling = materials.back().rollingContacts;

        contact.CalculateContactFrame(s.velocities[a], s.velocities[b]);
        contact.CalculateContactMasses(m_state.contact, rolling);

        // The gap at the start of the step, along the normal the search found:
        // the iterations then measure closing speed against it (speculative
        // contacts), whatever the prediction did to the positions.
        const Vector4& n = contact.normal;
        contact.distance = (s.previousPositions[a] - s.previousPositions[b]).dot(n) -
                           (ExtentAlong(s, a, n) + ExtentAlong(s, b, n));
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
    if (!materials[static_cast<size_t>(index)].rollingContacts)
        return s.velocities[a] - s.velocities[b];

    DifferentiateAngular(s.orientations[a], s.previousOrientations[a], s.angularVelocities[a], dt);
    DifferentiateAngular(s.orientations[b], s.previousOrientations[b], s.angularVelocities[b], dt);
    rA = contact.ContactPoint1() - s.previousPositions[a];
    rB = contact.point - s.previousPositions[b];
    const Vector4 atA = s.velocities[a] + s.angularVelocities[a].cross3(rA);
    const Vector4 atB = s.velocities[b] + s.angularVelocities[b].cross3(rB);
    return atA - atB;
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
    // The count is read again for every contact, as the contract of the
    // constraint loops asks.
    for (int k = 0; k < GetConstraintCount(); ++k)
    {
        EvaluateConstraint(k, dt);
        ApplyConstraint(k, dt);
    }
}

void ParticleCollisionConstraintGroup::EvaluateJacobi(float dt)
{
    ProfileScope sample("Jacobi::ParticleCollisions", 0);
    m_state.Refresh(*solver);
    for (int k = 0; k < GetConstraintCount(); ++k)
        EvaluateConstraint(k, dt);
    for (int k = 0; k < GetConstraintCount(); ++k)
        ApplyConstraint(k, dt);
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
    const int pa = contact.bodyA;
    const int pb = contact.bodyB;
    const Matrix4& inertiaA = s.worldInverseInertiaTensors[static_cast<size_t>(pa)];
    const Matrix4& inertiaB = s.worldInverseInertiaTensors[static_cast<size_t>(pb)];
    const Vector4 force = contact.tangent * t + contact.bitangent * b;
    Vector4 spinA = inertiaA * rA.cross3(force);
    Vector4 spinB = -(inertiaB * rB.cross3(force));

    if (material.rollingFriction > 0.0f)
    {
        // Rolling resistance acts on the relative spin the particles would
        // have after the friction torque, with each particle's rotational
        // inverse mass about the axis it turns about.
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

    const Quaternion qA(AngularVelocityToSpinQuaternion(s.orientations[pa], spinA).coeffs() * dt);
    const Quaternion qB(AngularVelocityToSpinQuaternion(s.orientations[pb], spinB).coeffs() * dt);
    s.AccumulateOrientationDelta(pa, qA);
    s.AccumulateOrientationDelta(pb, qB);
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
    for (int k = 0; k < GetConstraintCount(); ++k)
    {
        EvaluateConstraint(k, dt);
        ApplyConstraint(k, dt);
    }
}

void ParticleFrictionConstraintGroup::EvaluateJacobi(float dt)
{
    ProfileScope sample("Jacobi::ParticleFriction", 0);
    m_state.Refresh(*solver);
    for (int k = 0; k < GetConstraintCount(); ++k)
        EvaluateConstraint(k, dt);
    for (int k = 0; k < GetConstraintCount(); ++k)
        ApplyConstraint(k, dt);
}
} // namespace Quor
