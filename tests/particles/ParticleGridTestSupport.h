#pragma once
// An internal solver with every host array bound, for driving its particle
// grid the way collision detection does, plus the reference computations the
// grid tests compare against: the cell key written out from its definition,
// a snapshot of the grid's contents, and the neighbour pairs of a brute-force
// pass over every pair of active particles.
#include "collision/CollisionMaterial.h"
#include "constraints/ConstraintType.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace QuorGridTest
{
using namespace QuorCoreTest;
using Quor::CellIndex;
using Quor::ContactList;
using Quor::Interaction;
using Quor::ParticleGrid;

constexpr float kDt = 0.02f;

// Every array bound, every particle a small sphere (radius 0.05) of its own
// group, at rest at the origin, no particle active. The contact groups and
// the density group are enabled (the solver's default).
class GridHost : public DirectHost
{
public:
    explicit GridHost(int n)
        : DirectHost(n, ParticleSetup::Everything()), smoothing(static_cast<size_t>(n), 0.0f)
    {
        for (int p = 0; p < n; ++p)
        {
            principalRadii[static_cast<size_t>(p)] = Vector4(0.05f, 0.05f, 0.05f, 0.0f);
            phases[static_cast<size_t>(p)] = MakePhase(p + 1, 0);
        }
        solver.GetDensityGroup().smoothingRadii = smoothing.data();
        solver.dimensionMask = Vector4(1, 1, 1, 0);
    }

    ParticleGrid& Grid() { return *solver.particleGrid; }
    Quor::DensityConstraintGroup& Density() { return solver.GetDensityGroup(); }
    Quor::ParticleCollisionConstraintGroup& Collision()
    {
        return static_cast<Quor::ParticleCollisionConstraintGroup&>(
            *solver.GetConstraintGroup(Quor::ParticleCollision));
    }
    const ContactList& Contacts() { return Collision().contacts; }

    void Activate(const std::vector<int>& list)
    {
        solver.SetActiveParticles(list.data(), static_cast<int>(list.size()));
    }
    void ActivateAll() { Activate(FirstIndices(count)); }

    void SetMode(int mode)
    {
        solver.parameters.mode = mode;
        solver.dimensionMask = mode == 1 ? Vector4(1, 1, 0, 0) : Vector4(1, 1, 1, 0);
    }
    void SetRadius(int p, float r) { principalRadii[static_cast<size_t>(p)] = Vector4(r, r, r, 0.0f); }
    void SetStick(int p, float stickDistance)
    {
        auto material = std::make_shared<Quor::CollisionMaterial>();
        material->stickDistance = stickDistance;
        solver.SetCollisionMaterial(p, material);
    }
    void Enable(int type, bool enabled)
    {
        solver.GetConstraintGroup(type)->parameters.enabled = enabled ? 1 : 0;
    }

    // A whole collision detection, completed.
    void Detect(float dt = kDt)
    {
        std::shared_ptr<Quor::Task> task = solver.CollisionDetection(dt);
        solver.taskManager->Complete(task);
    }
    // Only the grid's update, completed.
    void UpdateGrid(float dt = kDt) { solver.taskManager->Complete(Grid().UpdateParticleGrid(dt)); }

    // The pair test of the grid on particles i and j.
    void Pair(int i, int j, ContactList& contacts, Quor::AlignedVector<Interaction>& interactions,
              float dt = kDt)
    {
        Grid().MakeNeighbours(i, j, contacts, interactions, Density(), positions.data(), velocities.data(),
                              restPositions.data(), principalRadii.data(), phases.data(), dt);
    }

    std::vector<float> smoothing;
};

// The key of particle p's cell, from its definition (division, not the
// grid's multiplication by the reciprocal).
inline CellIndex ReferenceKey(GridHost& host, int p, float dt = kDt)
{
    const size_t i = static_cast<size_t>(p);
    const Quor::CollisionMaterial* material = host.solver.collisionMaterials[i].get();
    float size = 2.2f * host.principalRadii[i].x() + 2.0f * (material ? material->stickDistance : 0.0f);
    if (host.Density().IsEnabled() && (host.phases[i] & QuorPhaseFluid))
        size = std::max(size, host.smoothing[i]);
    size = std::max(size, 0.01f);
    const int level = static_cast<int>(std::ceil(std::log(size) * 1.442695f));
    const float s = std::ldexp(1.0f, level);
    const Vector4 predicted = host.positions[i] + host.velocities[i] * dt;
    const int z = host.solver.parameters.mode == 1 ? 0 : static_cast<int>(std::floor(predicted.z() / s));
    return CellIndex{static_cast<int>(std::floor(predicted.x() / s)),
                     static_cast<int>(std::floor(predicted.y() / s)), z, level};
}

using Key = std::tuple<int, int, int, int>;
inline Key AsTuple(const CellIndex& c)
{
    return Key(c.x, c.y, c.z, c.level);
}

// The grid's cells by key, each with its particles as a set.
inline std::map<Key, std::multiset<int>> Contents(const ParticleGrid& grid)
{
    std::map<Key, std::multiset<int>> out;
    for (const auto& cell : grid.cells)
        out[AsTuple(cell.index)].insert(cell.items.begin(), cell.items.end());
    return out;
}

// Checks the grid's internal consistency: one map entry per cell pointing at
// it, level counts matching the cells, no empty cell, every listed particle
// in exactly one cell whose key particleCells holds, every other particle
// "none".
inline void ExpectConsistent(const ParticleGrid& grid, const std::vector<int>& active)
{
    ASSERT_EQ(grid.cellIndices.size(), grid.cells.size());
    std::map<int, uint32_t> levels;
    std::vector<int> cellCount(grid.particleCells.size(), 0);
    for (size_t k = 0; k < grid.cells.size(); ++k)
    {
        const auto& cell = grid.cells[k];
        const auto entry = grid.cellIndices.find(cell.index);
        ASSERT_NE(entry, grid.cellIndices.end());
        EXPECT_EQ(entry->second, k);
        EXPECT_FALSE(cell.items.empty()) << "an empty cell was kept";
        ++levels[cell.index.level];
        for (int p : cell.items)
        {
            ASSERT_LT(static_cast<size_t>(p), cellCount.size());
            ++cellCount[static_cast<size_t>(p)];
            EXPECT_EQ(AsTuple(grid.particleCells[static_cast<size_t>(p)]), AsTuple(cell.index)) << p;
        }
    }
    EXPECT_EQ(levels, grid.levelPopulation);
    std::vector<bool> isActive(grid.particleCells.size(), false);
    for (int p : active)
        isActive[static_cast<size_t>(p)] = true;
    for (size_t p = 0; p < cellCount.size(); ++p)
    {
        EXPECT_EQ(cellCount[p], isActive[p] ? 1 : 0) << "particle " << p;
        if (!isActive[p])
        {
            EXPECT_EQ(AsTuple(grid.particleCells[p]), AsTuple(ParticleGrid::none_cell)) << p;
        }
    }
}

// An unordered pair.
inline std::pair<int, int> Unordered(int a, int b)
{
    return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

// Every pair of active particles through the grid's own pair test: the pairs
// a complete neighbour search must find, whichever way round.
struct BruteForce
{
    std::set<std::pair<int, int>> contactPairs;
    std::set<std::pair<int, int>> interactionPairs;
};

inline BruteForce BruteForcePairs(GridHost& host, const std::vector<int>& active, float dt = kDt)
{
    BruteForce out;
    ContactList contacts;
    Quor::AlignedVector<Interaction> interactions;
    for (size_t a = 0; a < active.size(); ++a)
        for (size_t b = a + 1; b < active.size(); ++b)
        {
            contacts.clear();
            interactions.clear();
            host.Pair(active[a], active[b], contacts, interactions, dt);
            if (!contacts.empty())
                out.contactPairs.insert(Unordered(active[a], active[b]));
            if (!interactions.empty())
                out.interactionPairs.insert(Unordered(active[a], active[b]));
        }
    return out;
}

inline bool SameBytes(const void* a, const void* b, size_t bytes)
{
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}
} // namespace QuorGridTest
