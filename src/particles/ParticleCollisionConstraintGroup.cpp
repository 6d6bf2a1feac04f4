#include "particles/ParticleCollisionConstraintGroup.h"

#include "solver/Solver.h"

#include <algorithm>
#include <cstring>

namespace Quor
{
ParticleCollisionConstraintGroup::ParticleCollisionConstraintGroup(Solver* inSolver)
    : ConstraintGroup(inSolver), solver(inSolver)
{
    parameters.evaluationOrder = 1;
}

void ParticleCollisionConstraintGroup::GetCollisionContacts(::Contact* out, int count) const
{
    const int n = std::min(count, static_cast<int>(contacts.size()));
    if (out && n > 0)
        std::memcpy(static_cast<void*>(out), contacts.data(), sizeof(Contact) * static_cast<size_t>(n));
}

ParticleFrictionConstraintGroup::ParticleFrictionConstraintGroup(Solver* inSolver,
                                                                 ParticleCollisionConstraintGroup* contacts)
    : ConstraintGroup(inSolver), solver(inSolver), contactGroup(contacts)
{
    parameters.evaluationOrder = 1;
}
} // namespace Quor
