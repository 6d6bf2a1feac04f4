#pragma once
#include "collision/HierarchicalGrid.h"

#include <memory>

namespace Quor
{
class Solver;
class Task;

// The solver's broadphase for its own particles: the active particles binned
// into a multi-level spatial hash whose items are particle indices.
// Binning and the neighbour search are not built yet: both passes return no
// work, so the grid stays empty.
class ParticleGrid : public HierarchicalGrid<int>
{
public:
    ParticleGrid(Solver* solver, int capacity) : m_solver(solver), m_capacity(capacity) {}

    void SetCapacity(int n) { m_capacity = n; }
    int GetCapacity() const { return m_capacity; }

    std::shared_ptr<Task> UpdateParticleGrid(float /*dt*/) { return nullptr; }
    std::shared_ptr<Task> GenerateParticleInteractions(float /*dt*/) { return nullptr; }

private:
    Solver* m_solver;
    int m_capacity;
};
} // namespace Quor
