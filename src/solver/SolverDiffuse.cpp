/*
 * Hands interpolation of particle properties at diffuse positions to the density group, supplying
 * the solver's own grid and positions.
 */
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "solver/Solver.h"

namespace Quor
{
void Solver::InterpolateDiffuseParticles(const Vector4* properties, const Vector4* diffusePositions,
                                         Vector4* propertiesOut, int* neighbourCounts, int count) const
{
    // Uses simulated positions, not the renderable ones; the grid is not rebinned here but in
    // CollisionDetection.
    GetDensityGroup().InterpolateDiffuseParticles(*particleGrid, positions, properties, diffusePositions,
                                                  propertiesOut, neighbourCounts, count);
}
} // namespace Quor
