#pragma once
#include <memory>

namespace Quor
{
class Solver;
class Task;

// The solver's particle neighbour grid. Binning and the particle-particle
// interaction pass are not part of the library yet: both passes return no work,
// so a collision detection builds no particle contacts.
class ParticleGrid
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
