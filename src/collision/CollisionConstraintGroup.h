#pragma once
// Particle-collider contacts: the Collision group gathers them during
// collision detection and solves their normal and adhesion part; the Friction
// group solves friction and rolling friction on the same contacts.
#include "collision/CollisionMaterial.h"
#include "collision/Contact.h"
#include "collision/Shape.h"
#include "constraints/ConstraintGroup.h"

#include <memory>
#include <string>
#include <vector>

namespace Quor
{
class Solver;
class Task;

class CollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit CollisionConstraintGroup(Solver* solver);
    std::string GetName() const override { return "Collision"; }
    int GetConstraintCount() const override { return static_cast<int>(contacts.size()); }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}
    // This step's contacts of the particles with the broadphase's colliders;
    // no work (an empty task) until contact generation is built.
    std::shared_ptr<Task> GenerateContacts(float /*dt*/) { return nullptr; }
    // Copies the first count contacts (at most as many as there are; none
    // for a negative count) to `out`.
    void GetCollisionContacts(::Contact* out, int count) const;

    Solver* solver;
    ContactList contacts;
    // One combined material per contact, same index.
    std::vector<CollisionMaterial> materials;
    // The collider of each contact, same index.
    ColliderRefs colliders;
};

// Friction against colliders, on the contacts of the group above.
class FrictionConstraintGroup : public ConstraintGroup
{
public:
    FrictionConstraintGroup(Solver* solver, CollisionConstraintGroup* contacts);
    std::string GetName() const override { return "Friction"; }
    int GetConstraintCount() const override { return contactGroup->GetConstraintCount(); }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    Solver* solver;
    CollisionConstraintGroup* contactGroup;
};
} // namespace Quor
