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
    explicit CollisionConstraintGroup(ParticleArrays* particles) : ConstraintGroup(particles)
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
    FrictionConstraintGroup(ParticleArrays* particles, CollisionConstraintGroup* contacts)
        : ConstraintGroup(particles), contactGroup(contacts)
    {
        parameters.evaluationOrder = 1;
    }
    std::string GetName() const override { return "Friction"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    CollisionConstraintGroup* contactGroup;
};
} // namespace Quor
