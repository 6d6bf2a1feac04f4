// A 32 x 32 cloth of distance and bend constraints hanging from two corners,
// driven entirely through the C interface as a host would drive it.
#include "support/HostParticles.h"
#include "quor/quor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
constexpr int side = 32;
constexpr float spacing = 0.05f;

int At(int x, int z)
{
    return z * side + x;
}

// One batch's host arrays. Each batch holds constraints on disjoint particles
// (a colouring); batches of one kind are chained with SetDependency because
// different colours share particles.
struct HostBatch
{
    std::vector<int32_t> indices;
    std::vector<float> rest, stiffnesses;
    QuorHandle* batch = nullptr;
};

// Laid out flat and horizontal, gathered along x to 90% of its rest width so
// that the edge between the two pinned corners has slack to sag (a taut edge
// between fixed points could only carry the cloth's weight by stretching).
// Distances may be compressed by up to the slack without pushing back.
constexpr float gather = 0.9f;
constexpr float maxCompression = 0.11f * spacing;

class Cloth
{
public:
    explicit Cloth(float bendCompliance) : host(side * side)
    {
        for (int z = 0; z < side; ++z)
            for (int x = 0; x < side; ++x)
                host.positions[At(x, z)] = Quor::Vector4(gather * spacing * x, 0.0f, spacing * z, 0.0f);
        // Pinned at the two corners of the first row.
        host.invMasses[At(0, 0)] = 0.0f;
        host.invMasses[At(side - 1, 0)] = 0.0f;
        host.SetGravity(-9.81f);
        host.SetDamping(0.95f);
        host.SetGroup(QuorConstraintDistance, 0, 6);
        host.SetGroup(QuorConstraintBend, 0, 1);

        // Distances: edges along x and along z, split by the parity of their
        // first particle's coordinate along the edge (four colours).
        for (int direction = 0; direction < 2; ++direction)
            for (int parity = 0; parity < 2; ++parity)
            {
                HostBatch b;
                for (int line = 0; line < side; ++line)
                    for (int k = parity; k + 1 < side; k += 2)
                    {
                        const int i = direction == 0 ? At(k, line) : At(line, k);
                        const int j = direction == 0 ? At(k + 1, line) : At(line, k + 1);
                        b.indices.insert(b.indices.end(), {i, j});
                        b.rest.push_back(spacing);
                        b.stiffnesses.insert(b.stiffnesses.end(),
                                             {0.0f, maxCompression}); // rigid when stretched
                    }
                b.batch = CreateBatch(QuorConstraintDistance);
                SetDistanceConstraints(b.batch, b.indices.data(), b.rest.data(), b.stiffnesses.data(),
                                       static_cast<int32_t>(b.rest.size()));
                Add(distances, std::move(b));
            }
        // Bends: triples along x and along z, coloured by their middle modulo 3.
        for (int direction = 0; direction < 2; ++direction)
            for (int colour = 0; colour < 3; ++colour)
            {
                HostBatch b;
                for (int line = 0; line < side; ++line)
                    for (int m = 1 + colour; m + 1 < side; m += 3)
                    {
                        auto at = [&](int along)
                        { return direction == 0 ? At(along, line) : At(line, along); };
                        b.indices.insert(b.indices.end(), {at(m - 1), at(m + 1), at(m)});
                        b.rest.push_back(0.0f); // flat at rest
                        b.stiffnesses.insert(b.stiffnesses.end(), {0.0f, bendCompliance});
                    }
                b.batch = CreateBatch(QuorConstraintBend);
                SetBendingConstraints(b.batch, b.indices.data(), b.rest.data(), b.stiffnesses.data(),
                                      static_cast<int32_t>(b.rest.size()));
                Add(bends, std::move(b));
            }
    }

    ~Cloth()
    {
        for (auto* list : {&distances, &bends})
            for (HostBatch& b : *list)
                DestroyBatch(b.batch);
    }

    // Mean kinetic energy per unit mass of the free particles.
    double KineticEnergy() const
    {
        double e = 0.0;
        int n = 0;
        for (int i = 0; i < host.count; ++i)
            if (host.invMasses[i] > 0.0f)
            {
                e += 0.5 * host.velocities[i].head<3>().squaredNorm();
                ++n;
            }
        return e / n;
    }

    // Longest edge relative to its rest length.
    float MaxStretch() const
    {
        float longest = 0.0f;
        for (int z = 0; z < side; ++z)
            for (int x = 0; x < side; ++x)
            {
                if (x + 1 < side)
                    longest =
                        std::max(longest, (host.positions[At(x + 1, z)] - host.positions[At(x, z)]).norm());
                if (z + 1 < side)
                    longest =
                        std::max(longest, (host.positions[At(x, z + 1)] - host.positions[At(x, z)]).norm());
            }
        return longest / spacing;
    }

    QuorCoreTest::HostSolver host;
    std::vector<HostBatch> distances, bends;

private:
    void Add(std::vector<HostBatch>& list, HostBatch b)
    {
        SetActiveConstraints(b.batch, static_cast<int32_t>(b.rest.size()));
        if (!list.empty())
            SetDependency(b.batch, list.back().batch);
        AddBatch(host.solver, b.batch);
        list.push_back(std::move(b));
    }
};
} // namespace

TEST(Cloth, HangingFromTwoCornersComesToRestWithoutNaN)
{
    Cloth cloth(1e-4f);
    const float dt = 1.0f / 60.0f;
    const Quor::Vector4 pinA = cloth.host.positions[At(0, 0)], pinB = cloth.host.positions[At(side - 1, 0)];
    double peak = 0.0, settled = 0.0;
    const int steps = 5 * 60;
    for (int step = 0; step < steps; ++step)
    {
        cloth.host.Step(dt);
        ASSERT_TRUE(cloth.host.AllFinite()) << "step " << step;
        const double e = cloth.KineticEnergy();
        peak = std::max(peak, e);
        if (step >= steps - 30)
            settled = std::max(settled, e);
    }
    // It fell and swung about the line of the pins at metres per second, then
    // settled: over the last half second of five the mean kinetic energy stays
    // below 1e-4 J/kg, a speed of about 1.4 cm/s and a ten-thousandth of the
    // peak. A damping of 0.95 leaves a twentieth of the velocity per second;
    // what takes longer is the ringing of the cloth's stretch modes, since a
    // finite number of iterations makes rigid distances act as stiff springs.
    EXPECT_GT(peak, 1.0);
    EXPECT_LT(settled, 1e-4);
    // Pins stay where they are; the cloth hangs below them and holds together.
    // The edges next to the pins carry the weight of the whole cloth and six
    // Gauss-Seidel passes leave them well stretched (about 3.6 times their rest
    // length); the bound catches a cloth that tears apart or blows up.
    EXPECT_EQ(cloth.host.positions[At(0, 0)], pinA);
    EXPECT_EQ(cloth.host.positions[At(side - 1, 0)], pinB);
    EXPECT_LT(cloth.host.positions[At(side / 2, side - 1)].y(), -0.5f * spacing * (side - 1));
    EXPECT_LT(cloth.MaxStretch(), 5.0f);
}

TEST(Cloth, SameResultWithOneThreadAndWithWorkers)
{
    // Batches are coloured and chained, so every particle receives its
    // corrections in the same order however the packets are spread over
    // threads: the result must be bit for bit the same. Each run makes its
    // cloth (and so its solver, which takes the pool) inside the scope that
    // sets the pool's size.
    auto run = [](int workers, Quor::AlignedVector<Quor::Vector4>& out)
    {
        QuorCoreTest::ScopedWorkerCount pool(workers);
        ASSERT_EQ(pool.Workers(), workers) << "a worker pool outlived an earlier test";
        Cloth cloth(1e-4f);
        for (int step = 0; step < 30; ++step)
            cloth.host.Step(1.0f / 60.0f);
        out = cloth.host.positions;
    };
    Quor::AlignedVector<Quor::Vector4> alone, shared;
    ASSERT_NO_FATAL_FAILURE(run(0, alone));
    ASSERT_NO_FATAL_FAILURE(run(4, shared));
    ASSERT_EQ(alone.size(), shared.size());
    EXPECT_EQ(std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(Quor::Vector4)), 0);
    // And the cloth did move: the middle of the free edge fell.
    EXPECT_LT(alone[At(side / 2, side - 1)].y(), -0.1f);
}
