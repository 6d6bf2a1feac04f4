#include "collision/CollisionConstraintGroup.h"

#include "solver/Solver.h"

#include <algorithm>
#include <cstring>

namespace Quor
{
CollisionConstraintGroup::CollisionConstraintGroup(Solver* inSolver)
    : ConstraintGroup(inSolver), solver(inSolver)
{
    parameters.evaluationOrder = 1;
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
} // namespace Quor
