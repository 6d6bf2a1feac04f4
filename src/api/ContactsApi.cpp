// Exported functions: the contacts of the last collision detection.
#include "api/Boundary.h"
#include "constraints/ConstraintType.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "solver/Solver.h"

using namespace Quor;

// Copies particle contacts out to the host by forwarding to the solver's ParticleCollision group.
// A null solver or buffer does nothing. The static_cast is unchecked and relies on that type's
// slot holding a ParticleCollisionConstraintGroup.
extern "C"
{

    QUOR_API_ATTR void GetParticleCollisionContacts(QuorSolver* solver, ::Contact* out, int32_t count)
    {
        Guarded(
            [&]
            {
                Solver* s = reinterpret_cast<Solver*>(solver);
                if (!s || !out)
                    return;
                static_cast<const ParticleCollisionConstraintGroup*>(s->GetConstraintGroup(ParticleCollision))
                    ->GetCollisionContacts(out, count);
            });
    }

} // extern "C"
