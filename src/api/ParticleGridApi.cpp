// Exported functions: the cells of a solver's particle grid, for display.
#include "api/Boundary.h"
#include "particles/ParticleGrid.h"
#include "solver/Solver.h"

using namespace Quor;

namespace
{
inline Solver* AsSolver(QuorSolver* handle)
{
    return reinterpret_cast<Solver*>(handle);
}
} // namespace

// Counts the cells at the moment of the call; a null solver gives 0.
int32_t GetParticleGridSize(QuorSolver* solver)
{
    return Guarded(0,
                   [&]() -> int32_t
                   {
                       Solver* s = AsSolver(solver);
                       return s ? static_cast<int32_t>(s->GetParticleGrid().cells.size()) : 0;
                   });
}

// No length comes with `cells`, so the host must size it from GetParticleGridSize, with the grid
// unchanged between the two calls.
void GetParticleGrid(QuorSolver* solver, GridCell* cells)
{
    Guarded(
        [&]
        {
            Solver* s = AsSolver(solver);
            if (s && cells)
                s->GetParticleGrid().GetCells(cells);
        });
}
