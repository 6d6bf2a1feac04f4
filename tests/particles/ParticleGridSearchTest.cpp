// The particle grid on random scenes: incremental re-binning against a grid
// built from scratch, the neighbour search against every pair tested one by
// one, the packet structure the density solve relies on, and identical
// results on one thread and on eight.
#include "ParticleGridTestSupport.h"

#include "core/TaskManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <set>
#include <vector>

using namespace QuorGridTest;

namespace
{
// A random scene in a box of edge `box` centred on the origin. Radii come in
// three classes (0.03-0.045, 0.08-0.095, 0.15-0.19) that land on three grid
// levels with room to spare: every pair within reach is then within one cell
// of the coarser particle's level, so a complete search must find it. A fifth
// of the particles have a stick distance of 0.005, which the classes also
// leave room for.
struct SceneOptions
{
    int count = 1500;
    float box = 1.0f;
    bool planar = false;
    float fluidFraction = 0.3f;
    unsigned seed = 1;
    // Above 0: every particle still, on a lattice of this spacing, with
    // smoothing radii of two or three spacings. With a spacing of a power of
    // two every squared distance is exact, and many fluid pairs sit exactly
    // at their smoothing radius, where the test keeps them.
    float lattice = 0.0f;
};

std::vector<int> MakeScene(GridHost& host, const SceneOptions& o)
{
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto in = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
    host.SetMode(o.planar ? 1 : 0);
    for (int p = 0; p < o.count; ++p)
    {
        const size_t i = static_cast<size_t>(p);
        const float half = 0.5f * o.box;
        host.positions[i] = Vector4(in(-half, half), in(-half, half), in(-half, half), 0.0f);
        const float kind = unit(rng);
        const float r = kind < 0.7f ? in(0.03f, 0.045f) : kind < 0.9f ? in(0.08f, 0.095f) : in(0.15f, 0.19f);
        // Some ellipsoids, turned at random; the first radius is the one that sizes cells and reach.
        if (unit(rng) < 0.3f)
        {
            host.principalRadii[i] = Vector4(r, r * in(0.3f, 1.0f), r * in(0.3f, 1.0f), 0.0f);
            host.orientations[i] = Quaternion(in(-1, 1), in(-1, 1), in(-1, 1), in(-1, 1)).normalized();
        }
        else
        {
            host.SetRadius(p, r);
        }
        if (unit(rng) < 0.2f)
            host.SetStick(p, 0.005f);
        int flags = unit(rng) < 0.5f ? QuorPhaseSelfCollide : 0;
        if (unit(rng) < o.fluidFraction)
        {
            flags |= QuorPhaseFluid;
            host.smoothing[i] = in(0.1f, 0.2f);
        }
        if (unit(rng) < 0.1f)
            flags |= QuorPhaseOrientedContact;
        host.phases[i] = MakePhase(1 + static_cast<int>(unit(rng) * 4.0f), flags);
        // Up to 0.04 of motion over the step.
        if (unit(rng) < 0.3f)
            host.velocities[i] = Vector4(in(-2, 2), in(-2, 2), in(-2, 2), 0.0f);
        // Particles that start out overlapping their neighbours ignore them.
        if (unit(rng) < 0.2f)
            host.restPositions[i] =
                Vector4(host.positions[i].x(), host.positions[i].y(), host.positions[i].z(), 1.0f);
    }
    for (int p = 0; o.lattice > 0.0f && p < o.count; ++p)
    {
        const size_t i = static_cast<size_t>(p);
        const auto snap = [&o](float x) { return std::round(x / o.lattice) * o.lattice; };
        host.positions[i] = Vector4(snap(host.positions[i].x()), snap(host.positions[i].y()),
                                    snap(host.positions[i].z()), 0.0f);
        host.velocities[i] = Vector4::Zero();
        if (host.phases[i] & QuorPhaseFluid)
            host.smoothing[i] = (p % 2 == 0 ? 2.0f : 3.0f) * o.lattice;
    }
    std::vector<int> active;
    for (int p = 0; p < o.count; ++p)
        if (unit(rng) < 0.9f)
            active.push_back(p);
    host.Activate(active);
    return active;
}

// ---------------------------------------------------------------------------
// Incremental re-binning

TEST(IncrementalRebinning, EqualsAGridBuiltFromScratchAfterEveryStep)
{
    constexpr int n = 800;
    GridHost host(n);
    SceneOptions options;
    options.count = n;
    options.box = 2.0f;
    std::vector<int> active = MakeScene(host, options);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto in = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };

    for (int step = 0; step < 200; ++step)
    {
        SCOPED_TRACE(step);
        // A step's worth of change: most particles drift, some jump, some
        // change size or kind, some leave and others join.
        for (int p = 0; p < n; ++p)
        {
            const size_t i = static_cast<size_t>(p);
            const float u = unit(rng);
            if (u < 0.5f)
                host.positions[i] += Vector4(in(-0.03f, 0.03f), in(-0.03f, 0.03f), in(-0.03f, 0.03f), 0.0f);
            else if (u < 0.55f)
                host.positions[i] = Vector4(in(-1, 1), in(-1, 1), in(-1, 1), 0.0f);
            else if (u < 0.57f)
                host.SetRadius(p, in(0.001f, 0.3f));
            else if (u < 0.58f)
                host.phases[i] ^= QuorPhaseFluid;
            else if (u < 0.6f)
                host.velocities[i] = Vector4(in(-5, 5), in(-5, 5), in(-5, 5), 0.0f);
        }
        std::vector<int> next;
        for (int p = 0; p < n; ++p)
        {
            const bool was = std::binary_search(active.begin(), active.end(), p);
            if (was ? unit(rng) >= 0.03f : unit(rng) < 0.3f)
                next.push_back(p);
        }
        active = next;
        host.Activate(active);
        if (step == 100)
            host.SetMode(1); // every key changes
        if (step == 150)
            host.Enable(Quor::Density, false); // fluid cells no longer fit the smoothing radius

        host.UpdateGrid();
        ASSERT_NO_FATAL_FAILURE(ExpectConsistent(host.Grid(), active));
        for (int p : active)
            ASSERT_EQ(AsTuple(host.Grid().particleCells[static_cast<size_t>(p)]),
                      AsTuple(ReferenceKey(host, p)))
                << "particle " << p;

        ParticleGrid scratch(&host.solver, n);
        host.solver.taskManager->Complete(scratch.Update(host.Density(), host.positions.data(),
                                                         host.velocities.data(), host.principalRadii.data(),
                                                         host.phases.data(), active, kDt));
        ASSERT_EQ(Contents(host.Grid()), Contents(scratch));
        EXPECT_EQ(host.Grid().levelPopulation, scratch.levelPopulation);
    }
}

// ---------------------------------------------------------------------------
// The neighbour search against every pair

struct SearchCase
{
    const char* name;
    SceneOptions options;
};

void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.name;
}

class NeighbourSearch : public ::testing::TestWithParam<SearchCase>
{
};

TEST_P(NeighbourSearch, FindsExactlyThePairsThatPassThePairTestEachOnce)
{
    const SearchCase& c = GetParam();
    GridHost host(c.options.count);
    const std::vector<int> active = MakeScene(host, c.options);
    host.Detect();
    ASSERT_GT(host.Grid().levelPopulation.size(), 2u) << "the scene spans several levels";

    const BruteForce expected = BruteForcePairs(host, active);
    ASSERT_GT(expected.contactPairs.size(), 100u);
    ASSERT_GT(expected.interactionPairs.size(), 100u);
    if (c.options.lattice > 0.0f)
    {
        // The scene does test the edge: kept pairs exactly at the radius.
        int atTheRadius = 0;
        for (const std::pair<int, int>& pair : expected.interactionPairs)
        {
            const size_t a = static_cast<size_t>(pair.first), b = static_cast<size_t>(pair.second);
            const float h = std::max(host.smoothing[a], host.smoothing[b]);
            const Vector4 d = (host.positions[a] - host.positions[b])
                                  .cwiseProduct(c.options.planar ? Vector4(1, 1, 0, 0) : Vector4(1, 1, 1, 0));
            atTheRadius += d.squaredNorm() == h * h ? 1 : 0;
        }
        EXPECT_GT(atTheRadius, 20);
    }

    // Each record is what the pair test makes for its two particles in that
    // order, and each pair comes once.
    std::set<std::pair<int, int>> contactPairs, interactionPairs;
    ContactList one;
    Quor::AlignedVector<Interaction> none;
    for (const Quor::Contact& contact : host.Contacts())
    {
        EXPECT_TRUE(contactPairs.insert(Unordered(contact.bodyA, contact.bodyB)).second)
            << contact.bodyA << "-" << contact.bodyB << " twice";
        one.clear();
        host.Pair(contact.bodyA, contact.bodyB, one, none);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_TRUE(SameBytes(&one[0], &contact, sizeof(Quor::Contact)))
            << contact.bodyA << "-" << contact.bodyB;
    }
    for (const Interaction& it : host.Density().interactions)
        EXPECT_TRUE(interactionPairs.insert(Unordered(it.particleA, it.particleB)).second)
            << it.particleA << "-" << it.particleB << " twice";
    EXPECT_TRUE(contactPairs == expected.contactPairs)
        << contactPairs.size() << " contacts found, " << expected.contactPairs.size() << " expected";
    EXPECT_TRUE(interactionPairs == expected.interactionPairs)
        << interactionPairs.size() << " interactions found, " << expected.interactionPairs.size()
        << " expected";
}

SceneOptions Options(bool planar, float box, float fluidFraction, unsigned seed, float lattice = 0.0f)
{
    SceneOptions o;
    o.lattice = lattice;
    o.planar = planar;
    o.box = box;
    o.fluidFraction = fluidFraction;
    o.seed = seed;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeighbourSearch,
    ::testing::Values(SearchCase{"Spatial", Options(false, 1.0f, 0.3f, 1)},
                      SearchCase{"SpatialMostlyFluid", Options(false, 1.0f, 0.9f, 2)},
                      // In the plane the same count is far denser.
                      SearchCase{"Planar", Options(true, 3.0f, 0.3f, 3)},
                      SearchCase{"SpatialAroundTheOrigin", Options(false, 0.6f, 0.3f, 4)},
                      // Pairs exactly at their smoothing radius.
                      SearchCase{"SpatialLattice", Options(false, 1.0f, 0.6f, 5, 0.0625f)},
                      SearchCase{"PlanarLattice", Options(true, 3.0f, 0.6f, 6, 0.0625f)}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Packets

TEST(InteractionPackets, NoTwoPacketsOfAColourGroupShareAParticle)
{
    GridHost host(3000);
    SceneOptions o;
    o.count = 3000;
    o.fluidFraction = 1.0f;
    o.box = 1.5f;
    MakeScene(host, o);
    host.Detect();
    const Quor::DensityConstraintGroup& density = host.Density();
    const std::vector<int>& packets = density.packetEnds;
    const std::vector<int>& groups = density.groupEnds;
    ASSERT_EQ(groups.size(), 9u);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back(), static_cast<int>(density.interactions.size()));
    EXPECT_EQ(groups.back(), static_cast<int>(packets.size()));
    EXPECT_EQ(groups[8], groups[7] + 1) << "the interlevel pairs are one packet";
    EXPECT_TRUE(std::is_sorted(packets.begin(), packets.end()));
    EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end()));

    int busiest = 0;
    for (int g = 0; g < 8; ++g)
    {
        SCOPED_TRACE(g);
        std::vector<int> owner(3000, -1);
        const int firstPacket = g == 0 ? 0 : groups[static_cast<size_t>(g - 1)];
        busiest = std::max(busiest, groups[static_cast<size_t>(g)] - firstPacket);
        for (int k = firstPacket; k < groups[static_cast<size_t>(g)]; ++k)
        {
            const int begin = k == 0 ? 0 : packets[static_cast<size_t>(k - 1)];
            ASSERT_LT(begin, packets[static_cast<size_t>(k)])
                << "only chunks that found pairs close a packet";
            for (int i = begin; i < packets[static_cast<size_t>(k)]; ++i)
            {
                const Interaction& it = density.interactions[static_cast<size_t>(i)];
                for (int p : {it.particleA, it.particleB})
                {
                    int& o = owner[static_cast<size_t>(p)];
                    EXPECT_TRUE(o == -1 || o == k) << "particle " << p << " in packets " << o << " and " << k;
                    o = k;
                }
            }
        }
    }
    EXPECT_GT(busiest, 10) << "the colour groups are split into many packets";
}

// A neighbouring pair of same-level cells lies in the 2 x 2 x 2 block whose
// lowest corner is their componentwise minimum. The colour groups hold every
// pair whose corner cell exists; the serial last group only those whose
// corner is empty, so in a filled block of fluid it is a thin skin.
TEST(InteractionPackets, TheSerialGroupHoldsOnlyPairsWhoseBlockCornerIsEmpty)
{
    constexpr int side = 24;
    constexpr int n = side * side * side;
    GridHost host(n);
    SceneOptions o;
    o.count = n;
    o.fluidFraction = 1.0f;
    o.box = 1.0f;
    MakeScene(host, o);
    // A lattice of one size fills every cell of one level, not a random
    // scatter over three.
    const float spacing = 1.0f / side;
    for (int p = 0; p < n; ++p)
    {
        host.SetRadius(p, 0.5f * spacing);
        host.smoothing[static_cast<size_t>(p)] = 2.0f * spacing;
        host.positions[static_cast<size_t>(p)] =
            Vector4((static_cast<float>(p % side) + 0.5f) * spacing,
                    (static_cast<float>(p / side % side) + 0.5f) * spacing,
                    (static_cast<float>(p / (side * side)) + 0.5f) * spacing, 0.0f);
        host.velocities[static_cast<size_t>(p)].setZero();
    }
    host.Detect();
    const Quor::DensityConstraintGroup& density = host.Density();
    const ParticleGrid& grid = host.Grid();
    std::set<Key> occupied;
    for (const CellIndex& key : grid.particleCells)
        occupied.insert(AsTuple(key));
    ASSERT_EQ(density.groupEnds.size(), 9u);
    const int first = density.GetFirstInteractionInPacket(density.GetFirstPacketInGroup(8));
    const int total = static_cast<int>(density.interactions.size());
    ASSERT_GT(total, 0);
    for (int i = first; i < total; ++i)
    {
        const Interaction& it = density.interactions[static_cast<size_t>(i)];
        const CellIndex& a = grid.particleCells[static_cast<size_t>(it.particleA)];
        const CellIndex& b = grid.particleCells[static_cast<size_t>(it.particleB)];
        ASSERT_EQ(a.level, b.level) << "one size of particle, one level";
        const Key corner =
            AsTuple(CellIndex{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z), a.level});
        EXPECT_EQ(occupied.count(corner), 0u) << "pair " << it.particleA << "-" << it.particleB
                                              << " has an occupied corner cell but is in the serial group";
    }
    EXPECT_LT(total - first, total / 10) << "the serial group is only the block's skin";
}

// ---------------------------------------------------------------------------
// Determinism

// Everything a search leaves behind, as bytes.
struct Snapshot
{
    std::vector<unsigned char> contacts, interactions;
    std::vector<int> packetEnds, groupEnds, fluids;
    std::vector<std::pair<Key, std::vector<int>>> cells;
    std::vector<Key> particleCells;

    bool operator==(const Snapshot& o) const
    {
        return contacts == o.contacts && interactions == o.interactions && packetEnds == o.packetEnds &&
               groupEnds == o.groupEnds && fluids == o.fluids && cells == o.cells &&
               particleCells == o.particleCells;
    }
};

Snapshot Take(GridHost& host)
{
    Snapshot s;
    const auto* c = reinterpret_cast<const unsigned char*>(host.Contacts().data());
    s.contacts.assign(c, c + host.Contacts().size() * sizeof(Quor::Contact));
    const auto* i = reinterpret_cast<const unsigned char*>(host.Density().interactions.data());
    s.interactions.assign(i, i + host.Density().interactions.size() * sizeof(Interaction));
    s.packetEnds = host.Density().packetEnds;
    s.groupEnds = host.Density().groupEnds;
    s.fluids = host.Density().activeConstraints;
    for (const auto& cell : host.Grid().cells)
        s.cells.emplace_back(AsTuple(cell.index), cell.items);
    for (const CellIndex& key : host.Grid().particleCells)
        s.particleCells.push_back(AsTuple(key));
    return s;
}

// Ten collision detections of a moving scene, with particles leaving and joining.
std::vector<Snapshot> Simulate(int workers)
{
    ScopedWorkerCount pool(workers);
    EXPECT_EQ(pool.Workers(), workers) << "a worker pool outlived an earlier test";
    constexpr int n = 4000;
    GridHost host(n);
    SceneOptions o;
    o.count = n;
    o.box = 1.6f;
    const std::vector<int> scene = MakeScene(host, o);
    std::vector<int> active = scene;
    std::vector<Snapshot> out;
    for (int step = 0; step < 10; ++step)
    {
        host.Detect();
        out.push_back(Take(host));
        for (int p = 0; p < n; ++p)
            host.positions[static_cast<size_t>(p)] += host.velocities[static_cast<size_t>(p)] * kDt;
        // A different seventh of the scene sits out each step; last step's comes back.
        active.clear();
        for (int p : scene)
            if ((p + step) % 7 != 0)
                active.push_back(p);
        host.Activate(active);
    }
    return out;
}

TEST(GridDeterminism, OneThreadAndEightGiveTheSameBits)
{
    const std::vector<Snapshot> alone = Simulate(0);
    const std::vector<Snapshot> shared = Simulate(7);
    ASSERT_EQ(alone.size(), shared.size());
    for (size_t step = 0; step < alone.size(); ++step)
    {
        SCOPED_TRACE(step);
        // The scene is busy: thousands of contacts and interactions, many packets.
        EXPECT_GT(alone[step].contacts.size() / sizeof(Quor::Contact), 1000u);
        EXPECT_GT(alone[step].interactions.size() / sizeof(Interaction), 1000u);
        EXPECT_GT(alone[step].packetEnds.size(), 50u);
        EXPECT_TRUE(alone[step] == shared[step]);
    }
}
} // namespace
