#pragma once
#include "constraints/ConstraintGroup.h"

namespace Quor
{
// Particle-particle contacts. No contacts are generated yet, so it has none to project.
class ParticleCollisionConstraintGroup : public ConstraintGroup
{
public:
    explicit ParticleCollisionConstraintGroup(ParticleArrays* particles) : ConstraintGroup(particles)
    {
        parameters.evaluationOrder = 1;
    }
    std::string GetName() const override { return "ParticleCollision"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}
};

// Friction between particles, working on the particle contacts of the group above.
class ParticleFrictionConstraintGroup : public ConstraintGroup
{
public:
    ParticleFrictionConstraintGroup(ParticleArrays* particles, ParticleCollisionConstraintGroup* contacts)
        : ConstraintGroup(particles), contactGroup(contacts)
    {
        parameters.evaluationOrder = 1;
    }
    std::string GetName() const override { return "ParticleFriction"; }
    void ApplyConstraint(int /*index*/, float /*dt*/) override {}

    ParticleCollisionConstraintGroup* contactGroup;
};
} // namespace Quor
