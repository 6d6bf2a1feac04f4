// Tests of QuorHost.h: the colouring must never put two constraints that
// share a particle into one batch, the chaining must order every pair of
// batches that share particles, the meshes must be closed and outward, and the
// frame driver must run the library's frame sequence with the expected physics.
#include "QuorHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace QuorHost;

namespace
{
// Every colour holds constraints on disjoint particles, and every constraint
// has a colour.
void ExpectProperColouring(const ConstraintTable& table, const Colouring& colouring)
{
    ASSERT_EQ(static_cast<int>(colouring.colourOf.size()), table.Count());
    std::vector<std::set<int>> used(static_cast<std::size_t>(colouring.colourCount));
    for (int i = 0; i < table.Count(); ++i)
    {
        const int c = colouring.colourOf[i];
        ASSERT_GE(c, 0);
        ASSERT_LT(c, colouring.colourCount);
        // A particle may repeat inside one tuple (a volume constraint's triangles); only
        // sharing between constraints counts.
        const std::set<int> mine(table.Tuple(i), table.Tuple(i) + table.TupleSize(i));
        for (int p : mine)
            EXPECT_TRUE(used[c].insert(p).second) << "particle " << p << " twice in colour " << c;
    }
}

// Batch c waits for c - 1 when waits[c]. The pass is safe when every two
// colours k < c that share a particle are ordered: c reaches k through waits.
void ExpectSharedColoursOrdered(const ConstraintTable& table, const Colouring& colouring,
                                const std::vector<bool>& waits)
{
    std::map<int, std::set<int>> coloursAt;
    for (int i = 0; i < table.Count(); ++i)
        for (int k = 0; k < table.TupleSize(i); ++k)
            coloursAt[table.Tuple(i)[k]].insert(colouring.colourOf[i]);
    for (const auto& entry : coloursAt)
        for (int k : entry.second)
            for (int c : entry.second)
            {
                if (k >= c)
                    continue;
                for (int j = k + 1; j <= c; ++j)
                {
                    EXPECT_TRUE(waits[j]) << "colours " << k << " and " << c << " share particle "
                                          << entry.first << " but colour " << j << " does not wait";
                }
            }
    if (!waits.empty())
    {
        EXPECT_FALSE(waits[0]) << "the first colour has nothing to wait for";
    }
}

ConstraintTable RandomTuples(int count, int particles, int maxArity, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> particle(0, particles - 1);
    std::uniform_int_distribution<int> arity(1, maxArity);
    ConstraintTable table(0, 0);
    for (int i = 0; i < count; ++i)
    {
        std::vector<int32_t> tuple(static_cast<std::size_t>(arity(random)));
        for (int32_t& p : tuple)
            p = particle(random);
        table.Add(tuple.data(), static_cast<int>(tuple.size()), nullptr, nullptr);
    }
    return table;
}
} // namespace

TEST(ColourConstraints, GreedyColouringIsProperOnEveryShape)
{
    ClothDesc desc;
    desc.nx = 17;
    desc.ny = 11;
    const Cloth cloth = BuildClothGrid(desc);
    const Rope rope = BuildRope(Vec(0, 0, 0), Vec(1, 0, 0), 50, 0.1f);
    const TriangleMesh sphere = BuildIcosphere(Vec(0, 0, 0), 1.0f, 2);
    ConstraintTable star(1, 2);
    for (int i = 1; i < 12; ++i)
        star.Add({0, i}, {1.0f}, {0.0f, 0.0f});

    struct Case
    {
        const char* name;
        ConstraintTable table;
        int particles;
        int maxColours; // 0: only the greedy bound below; otherwise what the builder's order reaches
    };
    const Case cases[] = {
        {"cloth distances", cloth.distances, cloth.Count(), 8},
        {"cloth bends", cloth.bends, cloth.Count(), 6},
        {"rope", rope.distances, rope.Count(), 2},
        {"chain", rope.chain, rope.Count(), 1},
        {"sphere edges", BuildEdgeDistances(sphere, 0, 0.0f), static_cast<int>(sphere.vertices.size()), 0},
        {"star", star, 12, 11},
        {"random", RandomTuples(400, 300, 4, 7), 300, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Colouring colouring = ColourConstraints(c.table, c.particles);
        ExpectProperColouring(c.table, colouring);
        // Greedy never needs more colours than one constraint has neighbours, plus one.
        std::vector<int> degree(static_cast<std::size_t>(c.particles), 0);
        for (int i = 0; i < c.table.Count(); ++i)
            for (int p : std::set<int>(c.table.Tuple(i), c.table.Tuple(i) + c.table.TupleSize(i)))
                ++degree[p];
        int bound = 0;
        for (int i = 0; i < c.table.Count(); ++i)
        {
            int neighbours = 0;
            for (int p : std::set<int>(c.table.Tuple(i), c.table.Tuple(i) + c.table.TupleSize(i)))
                neighbours += degree[p] - 1;
            bound = std::max(bound, neighbours + 1);
        }
        EXPECT_LE(colouring.colourCount, bound);
        if (c.maxColours > 0)
        {
            EXPECT_LE(colouring.colourCount, c.maxColours);
        }
        ExpectSharedColoursOrdered(c.table, colouring, ChainedColours(c.table, colouring, c.particles));
    }
}

// A colouring made some other way, where colour 1 shares nothing with colour 0
// but colour 2 shares with both: chaining only 2 -> 1 would let 2 overlap 0,
// so 1 must wait for 0 as well.
TEST(ChainedColours, OrdersColoursThatShareThroughAGap)
{
    ConstraintTable table(0, 0);
    table.Add({0, 1});
    table.Add({2, 3});
    table.Add({1, 3});
    table.Add({5, 6});
    Colouring colouring;
    colouring.colourOf = {0, 1, 2, 3};
    colouring.colourCount = 4;
    const std::vector<bool> waits = ChainedColours(table, colouring, 7);
    ExpectSharedColoursOrdered(table, colouring, waits);
    EXPECT_TRUE(waits[1]);
    EXPECT_TRUE(waits[2]);
    EXPECT_FALSE(waits[3]) << "a colour that shares nothing need not wait";
}

TEST(ChainedColours, RandomValidColouringsAreAlwaysOrdered)
{
    // Proper colourings in a shuffled colour order, so earlier colours are not
    // necessarily neighbours of later ones.
    for (unsigned seed = 1; seed <= 20; ++seed)
    {
        const ConstraintTable table = RandomTuples(120, 150, 3, seed);
        Colouring colouring = ColourConstraints(table, 150);
        std::vector<int> permutation(static_cast<std::size_t>(colouring.colourCount));
        for (int c = 0; c < colouring.colourCount; ++c)
            permutation[c] = c;
        std::shuffle(permutation.begin(), permutation.end(), std::mt19937(seed));
        for (int& c : colouring.colourOf)
            c = permutation[c];
        ExpectSharedColoursOrdered(table, colouring, ChainedColours(table, colouring, 150));
    }
}

TEST(BuildIcosphere, IsClosedOutwardAndConvergesToTheSphere)
{
    const double kPi = 3.14159265358979323846;
    double previousVolume = 0.0;
    for (int subdivisions = 0; subdivisions <= 3; ++subdivisions)
    {
        SCOPED_TRACE(subdivisions);
        const QuorVector4 centre = Vec(0.5f, -2.0f, 3.0f);
        const TriangleMesh mesh = BuildIcosphere(centre, 2.0f, subdivisions);
        const int faces = static_cast<int>(mesh.triangles.size() / 3);
        EXPECT_EQ(static_cast<int>(mesh.vertices.size()), 10 * (1 << (2 * subdivisions)) + 2);
        EXPECT_EQ(static_cast<int>(mesh.vertices.size()) - static_cast<int>(mesh.edges.size()) + faces, 2);

        // Closed and consistently wound: every directed edge appears once, and its reverse once.
        std::map<std::pair<int, int>, int> directed;
        for (std::size_t f = 0; f < mesh.triangles.size(); f += 3)
            for (int k = 0; k < 3; ++k)
                ++directed[{mesh.triangles[f + k], mesh.triangles[f + (k + 1) % 3]}];
        for (const auto& entry : directed)
        {
            EXPECT_EQ(entry.second, 1);
            EXPECT_EQ(directed.count({entry.first.second, entry.first.first}), 1u);
        }
        // Outward: each face normal points away from the centre.
        for (std::size_t f = 0; f < mesh.triangles.size(); f += 3)
        {
            const QuorVector4 a = mesh.vertices[mesh.triangles[f]] - centre;
            const QuorVector4 b = mesh.vertices[mesh.triangles[f + 1]] - centre;
            const QuorVector4 c = mesh.vertices[mesh.triangles[f + 2]] - centre;
            EXPECT_GT(Dot3(Cross3(b - a, c - a), a + b + c), 0.0f);
        }
        for (const QuorVector4& v : mesh.vertices)
            EXPECT_NEAR(Length3(v - centre), 2.0f, 1e-5f);
        // Inscribed polyhedra grow towards the sphere's volume from below.
        const double volume = mesh.Volume();
        EXPECT_GT(volume, previousVolume);
        EXPECT_LT(volume, 4.0 / 3.0 * kPi * 8.0);
        previousVolume = volume;
    }
    // Three subdivisions: within 1 % of the sphere (the polyhedron is inscribed).
    EXPECT_NEAR(previousVolume / (4.0 / 3.0 * kPi * 8.0), 1.0, 0.01);
}

TEST(BuildClothGrid, CountsRestLengthsAndRestBends)
{
    ClothDesc desc;
    desc.nx = 5;
    desc.ny = 4;
    desc.spacing = 0.1f;
    const Cloth cloth = BuildClothGrid(desc);
    // Structural (nx-1)ny + nx(ny-1), shear 2(nx-1)(ny-1); bends (nx-2)ny + nx(ny-2).
    EXPECT_EQ(cloth.distances.Count(), 4 * 4 + 5 * 3 + 2 * 4 * 3);
    EXPECT_EQ(cloth.bends.Count(), 3 * 4 + 5 * 2);
    EXPECT_EQ(static_cast<int>(cloth.triangles.size()), 2 * 3 * 4 * 3);
    EXPECT_EQ(std::count(cloth.inverseMasses.begin(), cloth.inverseMasses.end(), 0.0f), 0);
    desc.pins = {{0, 0}, {4, 3}};
    const Cloth pinned = BuildClothGrid(desc);
    EXPECT_EQ(pinned.inverseMasses[pinned.Index(0, 0)], 0.0f);
    EXPECT_EQ(pinned.inverseMasses[pinned.Index(4, 3)], 0.0f);
    EXPECT_EQ(std::count(pinned.inverseMasses.begin(), pinned.inverseMasses.end(), desc.inverseMass),
              5 * 4 - 2);
    for (int i = 0; i < cloth.distances.Count(); ++i)
    {
        const float rest = cloth.distances.attributesA[i];
        EXPECT_TRUE(std::fabs(rest - 0.1f) < 1e-6f || std::fabs(rest - 0.1f * std::sqrt(2.0f)) < 1e-6f)
            << rest;
    }
    // A flat grid has no rest bend; the library's own measure says so.
    for (float bend : cloth.bends.attributesA)
        EXPECT_NEAR(bend, 0.0f, 1e-6f);
    const float bent[9] = {0, 0, 0, 2, 0, 0, 1, 3, 0};
    EXPECT_NEAR(BendingConstraintRest(bent), 2.0f, 1e-6f);
}

// The batches a table becomes hold every constraint exactly once.
TEST(ConstraintBatches, SplitTheTableIntoBatchesOfItsKind)
{
    ClothDesc desc;
    desc.nx = 9;
    desc.ny = 7;
    const Cloth cloth = BuildClothGrid(desc);
    ConstraintBatches batches(QuorConstraintDistance, cloth.distances, cloth.Count());
    EXPECT_EQ(batches.BatchCount(), ColourConstraints(cloth.distances, cloth.Count()).colourCount);
    int total = 0;
    for (int b = 0; b < batches.BatchCount(); ++b)
        total += GetBatchConstraintCount(batches.BatchHandle(b));
    EXPECT_EQ(total, cloth.distances.Count());
    // Attributes are reachable by the original index, inside the batch's own arrays.
    batches.AttributesA(5)[0] = 0.25f;
    EXPECT_EQ(batches.AttributesA(5)[0], 0.25f);
    EXPECT_EQ(batches.Source().attributesA[5], cloth.distances.attributesA[5]);
}

// Free fall through the whole frame sequence. Prediction is symplectic Euler
// with no correction, so after n steps of dt the drop is exactly
// g dt^2 n (n + 1) / 2. The step derives velocity from the change of position,
// so float rounding of positions (one ulp near 0.14 is 1.5e-8, against a move
// of at least 1.7e-4 per step) limits the velocity to about 1e-4 relative; the
// particle starts at the origin to keep that rounding small.
TEST(FrameDriver, FreeFallFollowsTheDiscreteIntegrator)
{
    Simulation sim(1);
    sim.GetParticles().Place(0, Vec(0, 0, 0), 1.0f);
    sim.ActivateRange(1);
    SolverParameters parameters = sim.GetParameters();
    parameters.sleepThreshold = 0.0f;
    sim.SetParameters(parameters);
    FrameDriver driver(sim.Solver(), sim.GetParticles(), 4, 1.0f / 60.0f);
    driver.Initialize();
    const int frames = 10;
    for (int f = 0; f < frames; ++f)
        driver.Advance();
    const double dt = 1.0 / 240.0;
    const int n = 4 * frames;
    const double drop = 9.81 * dt * dt * n * (n + 1) / 2.0;
    EXPECT_NEAR(sim.GetParticles().positions[0].y, -drop, 1e-5);
    EXPECT_NEAR(sim.GetParticles().velocities[0].y, -9.81 * dt * n, 1e-3 * 9.81 * dt * n);
    EXPECT_EQ(sim.GetParticles().renderablePositions[0].y, sim.GetParticles().positions[0].y)
        << "a frame that ends on a step renders that step";
    EXPECT_EQ(driver.Frames(), frames);
}

// A chain solved exactly per evaluation keeps a hanging rope at its length,
// and coloured distance batches on a cloth keep it together and finite: both
// only hold if the batches were built and ordered right.
TEST(FrameDriver, RopesAndClothKeepTheirLengths)
{
    const Rope rope = BuildRope(Vec(0, 2, 0), Vec(1, 0, 0), 30, 0.05f);
    Simulation sim(rope.Count());
    sim.GetParticles().PlaceAll(rope.positions, 1.0f);
    sim.GetParticles().Pin(0);
    sim.ActivateRange(rope.Count());
    ConstraintBatches& chain = sim.AddConstraints(QuorConstraintChain, rope.chain);
    SolverParameters parameters = sim.GetParameters();
    parameters.sleepThreshold = 0.0f;
    sim.SetParameters(parameters);
    FrameDriver driver(sim.Solver(), sim.GetParticles(), 4, 1.0f / 60.0f);
    driver.Initialize();
    for (int f = 0; f < 60; ++f)
        driver.Advance();
    // Each evaluation solves the linearised chain exactly, so the three passes
    // of a step leave only second-order error: measured about 5e-7, held to 0.1 %.
    EXPECT_LT(MaxChainStretch(sim.GetParticles().positions.data(), chain.Source()), 1e-3f);
    EXPECT_LT(sim.GetParticles().positions[rope.Count() - 1].y, 2.0f - 0.5f) << "the free end swung down";

    ClothDesc desc;
    desc.nx = 12;
    desc.ny = 12;
    desc.spacing = 0.05f;
    desc.origin = Vec(0, 1, 0);
    desc.pins = {{0, 0}, {desc.nx - 1, 0}};
    const Cloth cloth = BuildClothGrid(desc);
    Simulation clothSim(cloth.Count());
    clothSim.GetParticles().PlaceAll(cloth.positions, cloth.inverseMasses);
    clothSim.ActivateRange(cloth.Count());
    ConstraintBatches& distances = clothSim.AddConstraints(QuorConstraintDistance, cloth.distances);
    clothSim.AddConstraints(QuorConstraintBend, cloth.bends);
    clothSim.SetGroup(QuorConstraintDistance, 12);
    clothSim.SetParameters(parameters);
    FrameDriver clothDriver(clothSim.Solver(), clothSim.GetParticles(), 8, 1.0f / 60.0f);
    clothDriver.Initialize();
    for (int f = 0; f < 30; ++f)
        clothDriver.Advance();
    for (int p = 0; p < cloth.Count(); ++p)
        ASSERT_TRUE(std::isfinite(clothSim.GetParticles().positions[p].y));
    // 12 x 12 with 96 passes per frame converges to under 1 % (measured 0.7 %)
    // where the pins carry the weight; held to 2 %. A batch run out of order or
    // a colour with shared particles leaves far larger errors (or NaN) behind.
    EXPECT_LT(MaxStretch(clothSim.GetParticles().positions.data(), distances.Source()), 0.02f);
    EXPECT_LT(clothSim.GetParticles().positions[cloth.Index(0, desc.ny - 1)].y, 1.0f - 0.3f)
        << "the cloth hangs";
}

// Pressure edited in the batch's own arrays between frames takes effect: a
// free sphere with soft edges grows towards the new target volume.
TEST(ConstraintBatches, EditedPressureInflatesAClosedMesh)
{
    const TriangleMesh mesh = BuildIcosphere(Vec(0, 0, 0), 0.5f, 2);
    const int n = static_cast<int>(mesh.vertices.size());
    Simulation sim(n);
    sim.GetParticles().PlaceAll(mesh.vertices, 1.0f);
    sim.ActivateRange(n);
    sim.AddConstraints(QuorConstraintDistance, BuildEdgeDistances(mesh, 0, 5.0e-3f, 0.3f));
    ConstraintBatches& volume =
        sim.AddConstraints(QuorConstraintVolume, BuildVolumeConstraint(mesh, 0, 1.0f, 0.0f));
    SolverParameters parameters = sim.GetParameters();
    parameters.gravity[1] = 0.0f;
    parameters.damping = 0.5f;
    parameters.sleepThreshold = 0.0f;
    sim.SetParameters(parameters);
    FrameDriver driver(sim.Solver(), sim.GetParticles(), 4, 1.0f / 60.0f);
    driver.Initialize();
    volume.AttributesB(0)[0] = 1.5f;
    for (int f = 0; f < 120; ++f)
        driver.Advance();
    TriangleMesh now = mesh;
    for (int p = 0; p < n; ++p)
        now.vertices[p] = sim.GetParticles().positions[p];
    // Soft edges pull back a little: the volume settles a few per cent short of the target.
    EXPECT_NEAR(now.Volume() / mesh.Volume(), 1.5, 0.05);
}

// Fluid state a spawn test hands to DiffuseParticles::Spawn: host arrays only,
// no solver is involved in spawning.
struct FluidState
{
    explicit FluidState(int n) : positions(n), velocities(n), fluidData(n), restDensities(n, 1.0f)
    {
        for (int i = 0; i < n; ++i)
        {
            positions[i] = Vec(static_cast<float>(i), 0.0f, 0.0f); // parents told apart by x
            fluid.push_back(i);
        }
    }
    // Speed along +y and density as a fraction of the rest density.
    void Set(int i, float speed, float densityRatio)
    {
        velocities[i] = Vec(0.0f, speed, 0.0f);
        fluidData[i] = Vec(densityRatio, 0.0f, 0.0f);
    }
    int Spawn(DiffuseParticles& pool)
    {
        return pool.Spawn(positions.data(), velocities.data(), fluidData.data(), restDensities.data(), fluid);
    }
    AlignedArray<QuorVector4> positions, velocities, fluidData;
    std::vector<float> restDensities;
    std::vector<int32_t> fluid;
};

DiffuseParticles::Rule ExactRule()
{
    DiffuseParticles::Rule rule;
    rule.minSpeed = 2.0f;
    rule.maxDensityRatio = 0.8f;
    rule.velocityJitter = 0.0f;
    rule.positionJitter = 0.0f;
    return rule;
}

const QuorVector4 kWide = Vec(-100, -100, -100), kWider = Vec(100, 100, 100);

// Only fast particles at the surface (short of rest density) emit, each one
// diffuse particle at its own place with its own velocity, jittered within
// the rule's bounds.
TEST(DiffuseParticles, SpawnAtFastSurfaceParticlesOnly)
{
    struct Case
    {
        float speed, densityRatio;
        bool emits;
    } cases[] = {{3.0f, 0.5f, true},   {2.0f, 0.8f, true},  {1.99f, 0.5f, false},
                 {3.0f, 0.81f, false}, {3.0f, 1.0f, false}, {0.0f, 0.0f, false}};
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    FluidState fluid(n);
    for (int i = 0; i < n; ++i)
        fluid.Set(i, cases[i].speed, cases[i].densityRatio);

    DiffuseParticles exact(16, ExactRule(), kWide, kWider);
    EXPECT_EQ(fluid.Spawn(exact), 2);
    ASSERT_EQ(exact.Count(), 2);
    std::set<int> parents;
    for (int d = 0; d < exact.Count(); ++d)
    {
        const int parent = static_cast<int>(exact.Position(d).x);
        EXPECT_TRUE(cases[parent].emits) << "particle " << parent << " should not emit";
        parents.insert(parent);
        EXPECT_EQ(exact.Position(d).x, fluid.positions[parent].x);
        EXPECT_EQ(exact.Velocity(d).y, cases[parent].speed);
        EXPECT_FLOAT_EQ(exact.Life(d), 1.0f);
    }
    EXPECT_EQ(parents.size(), 2u);

    DiffuseParticles::Rule jittered = ExactRule();
    jittered.velocityJitter = 0.2f;
    jittered.positionJitter = 0.01f;
    DiffuseParticles pool(16, jittered, kWide, kWider);
    ASSERT_EQ(fluid.Spawn(pool), 2);
    for (int d = 0; d < pool.Count(); ++d)
    {
        const int parent = static_cast<int>(std::lround(pool.Position(d).x));
        const QuorVector4 offset = pool.Position(d) - fluid.positions[parent];
        const QuorVector4 kick = pool.Velocity(d) - fluid.velocities[parent];
        for (float c : {offset.x, offset.y, offset.z})
            EXPECT_LE(std::fabs(c), 0.01f);
        for (float c : {kick.x, kick.y, kick.z})
            EXPECT_LE(std::fabs(c), 0.2f * cases[parent].speed + 1e-6f);
        EXPECT_GT(Length3(kick), 0.0f) << "a stream of spray should fan out";
    }
}

// At most maxPerFrame are born per frame and never more than the capacity;
// the candidates a frame did not reach come first in the next.
TEST(DiffuseParticles, SpawnBudgetGoesRoundTheCandidates)
{
    FluidState fluid(5);
    for (int i = 0; i < 5; ++i)
        fluid.Set(i, 3.0f, 0.5f);
    DiffuseParticles::Rule rule = ExactRule();
    rule.maxPerFrame = 2;
    DiffuseParticles pool(5, rule, kWide, kWider);
    const std::vector<std::vector<int>> expected = {{0, 1}, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}};
    const int born[] = {2, 2, 1, 0};
    for (std::size_t frame = 0; frame < expected.size(); ++frame)
    {
        EXPECT_EQ(fluid.Spawn(pool), born[frame]) << "frame " << frame;
        std::vector<int> parents;
        for (int d = 0; d < pool.Count(); ++d)
            parents.push_back(static_cast<int>(pool.Position(d).x));
        EXPECT_EQ(parents, expected[frame]) << "frame " << frame;
    }
    DiffuseParticles none(0, rule, kWide, kWider);
    EXPECT_EQ(fluid.Spawn(none), 0);
    EXPECT_EQ(none.Count(), 0);
}

// With particles in range a diffuse particle takes their mean velocity (all
// equal here, so exactly that); with none it falls under gravity as the
// semi-implicit integrator predicts: after n frames x0 + g dt^2 n (n + 1) / 2.
TEST(DiffuseParticles, CarriedByTheFluidOrBallistic)
{
    Simulation sim(4);
    Particles& particles = sim.GetParticles();
    for (int i = 0; i < 4; ++i)
        particles.Place(i, Vec(0.02f * static_cast<float>(i), 1.0f, 0.0f), 1.0f, 0.05f);
    sim.ActivateRange(4);
    CompleteAndRelease(CollisionDetection(sim.Solver(), 1.0f / 60.0f));
    AlignedArray<QuorVector4> carried(4);
    for (int i = 0; i < 4; ++i)
        carried[i] = Vec(1.0f, 2.0f, 0.0f);

    // Parent 0 inside the particles, parent 1 far from them, both at rest.
    FluidState fluid(2);
    fluid.positions[0] = Vec(0.03f, 1.0f, 0.0f);
    fluid.positions[1] = Vec(5.0f, 5.0f, 5.0f);
    DiffuseParticles::Rule rule = ExactRule();
    rule.minSpeed = 0.0f;
    rule.lifetime = 100.0f;
    DiffuseParticles pool(2, rule, kWide, kWider);
    ASSERT_EQ(fluid.Spawn(pool), 2);

    const float dt = 1.0f / 60.0f;
    const QuorVector4 g = Vec(0.0f, -9.81f, 0.0f);
    pool.Advance(sim.Solver(), carried.data(), g, dt);
    ASSERT_EQ(pool.Count(), 2);
    EXPECT_GT(pool.Neighbours(0), 0);
    EXPECT_NEAR(pool.Velocity(0).x, 1.0f, 1e-5f);
    EXPECT_NEAR(pool.Velocity(0).y, 2.0f, 1e-5f);
    EXPECT_NEAR(pool.Position(0).x, 0.03f + dt, 1e-5f);
    EXPECT_NEAR(pool.Position(0).y, 1.0f + 2.0f * dt, 1e-5f);
    EXPECT_EQ(pool.Neighbours(1), 0);

    const int frames = 30;
    for (int f = 1; f < frames; ++f)
        pool.Advance(sim.Solver(), carried.data(), g, dt);
    ASSERT_EQ(pool.Count(), 2);
    EXPECT_EQ(pool.Neighbours(1), 0);
    const double fall = 9.81 * dt * dt * frames * (frames + 1) / 2.0;
    EXPECT_NEAR(pool.Position(1).y, 5.0 - fall, 1e-4);
    EXPECT_NEAR(pool.Velocity(1).y, -9.81 * dt * frames, 1e-4);
    EXPECT_FLOAT_EQ(pool.Position(1).x, 5.0f);
}

// Each lives 0.5 to 1.5 lifetimes: all are there before half a lifetime, none
// after one and a half, the survivors keep their order, and one that leaves
// the box goes at once.
TEST(DiffuseParticles, AgeOutInOrderAndLeaveWithTheBox)
{
    Simulation empty(1); // no active particle: every diffuse particle flies free
    CompleteAndRelease(CollisionDetection(empty.Solver(), 0.01f));
    AlignedArray<QuorVector4> velocities(1);
    const int n = 40;
    FluidState fluid(n);
    for (int i = 0; i < n; ++i)
        fluid.Set(i, 0.0f, 0.0f);
    DiffuseParticles::Rule rule = ExactRule();
    rule.minSpeed = 0.0f;
    rule.lifetime = 1.0f;
    rule.maxPerFrame = n;
    DiffuseParticles pool(n, rule, Vec(-1, -1, -1), Vec(100, 1, 1));
    ASSERT_EQ(fluid.Spawn(pool), n);

    const QuorVector4 still = Vec(0, 0, 0);
    const float dt = 0.05f;
    int previous = n;
    bool someDiedEarly = false, someLivedLong = false;
    for (int step = 1; step <= 31; ++step)
    {
        pool.Advance(empty.Solver(), velocities.data(), still, dt);
        const float age = dt * static_cast<float>(step);
        if (age < 0.5f - 1e-4f)
        {
            EXPECT_EQ(pool.Count(), n) << "at " << age << " s";
        }
        EXPECT_LE(pool.Count(), previous);
        if (age < 1.0f - 1e-4f && pool.Count() < n)
            someDiedEarly = true;
        if (age > 1.0f + 1e-4f && pool.Count() > 0)
            someLivedLong = true;
        for (int d = 0; d < pool.Count(); ++d)
        {
            EXPECT_GT(pool.Life(d), 0.0f);
            if (d > 0)
            {
                EXPECT_LT(pool.Position(d - 1).x, pool.Position(d).x) << "survivors out of order";
            }
        }
        previous = pool.Count();
    }
    EXPECT_EQ(pool.Count(), 0);
    EXPECT_TRUE(someDiedEarly && someLivedLong) << "lifetimes should spread around the mean";

    // Gravity drops them out of the bottom of the box [-1, 1] in y within a second.
    DiffuseParticles box(n, rule, Vec(-1, -1, -1), Vec(100, 1, 1));
    ASSERT_EQ(fluid.Spawn(box), n);
    const QuorVector4 g = Vec(0.0f, -9.81f, 0.0f);
    int frames = 0;
    while (box.Count() > 0 && frames < 100)
    {
        box.Advance(empty.Solver(), velocities.data(), g, 0.01f);
        ++frames;
        for (int d = 0; d < box.Count(); ++d)
            EXPECT_GE(box.Position(d).y, -1.0f);
    }
    EXPECT_EQ(box.Count(), 0);
    EXPECT_NEAR(frames, 45, 2) << "1 m at 9.81 m/s^2 takes 0.45 s";
}
