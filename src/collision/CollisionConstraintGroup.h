#pragma once
#include "constraints/ConstraintGroup.h"

#include <memory>

namespace Quor
{
class Task;

// Particle-collider contacts. Colliders are not part of the library yet, so
// contact generation has no work and the group has nothing to project.
class CollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit CollisionConstraintGroup(Solver* solver) : ConstraintGroup(solver)
    {
        parameters.evaluationOrder = 1;
    }
    std::string GetName() const override { return "Collision"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}
    std::shared_ptr<Task> GenerateContacts(float /*dt*/) { return nullptr; }
};

// Friction against colliders, working on the contacts of the group above.
class FrictionConstraintGroup : public ConstraintGroup
{
public:
    FrictionConstraintGroup(Solver* solver, CollisionConstraintGroup* contacts)
        : ConstraintGroup(solver), contactGroup(contacts)
    {
        parameters.evaluationOrder = 1;
    }
    std::string GetName() const override { return "Friction"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    CollisionConstraintGroup* contactGroup;
};
} // namespace Quor
