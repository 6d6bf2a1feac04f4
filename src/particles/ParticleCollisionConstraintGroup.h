#pragma once
// Particle-particle contacts: the ParticleCollision group pushes overlapping
// particles apart and applies adhesion; the ParticleFriction group applies
// sliding and rolling friction on the same contacts. The particle grid fills
// the contact list during collision detection.
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "constraints/ConstraintGroup.h"

#include <string>
#include <vector>

namespace Quor
{
class Solver;

class ParticleCollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit ParticleCollisionConstraintGroup(Solver* solver);
    std::string GetName() const override { return "ParticleCollision"; }
    int GetConstraintCount() const override { return static_cast<int>(contacts.size()); }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}
    // Copies the first count contacts (at most as many as there are; none
    // for a negative count) to `out`.
    void GetCollisionContacts(::Contact* out, int count) const;

    Solver* solver;
    // bodyA and bodyB are the two particles, the normal points from B to A.
    ContactList contacts;
    // One combined material per contact, same index.
    std::vector<CollisionMaterial> materials;
};

// Friction between particles, on the contacts of the group above.
class ParticleFrictionConstraintGroup : public ConstraintGroup
{
public:
    ParticleFrictionConstraintGroup(Solver* solver, ParticleCollisionConstraintGroup* contacts);
    std::string GetName() const override { return "ParticleFriction"; }
    int GetConstraintCount() const override { return contactGroup->GetConstraintCount(); }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    Solver* solver;
    ParticleCollisionConstraintGroup* contactGroup;
};
} // namespace Quor
