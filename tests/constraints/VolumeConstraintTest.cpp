// Volume constraints: the volume and gradient map against references, the
// multiplier step, and (through a solver) inflation of closed meshes.
#include "api/ObjHandle.h"
#include "support/HostParticles.h"
#include "constraints/RawVolumeConstraintBatch.h"
#include "constraints/TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace Quor;
using QuorTest::TriangleMesh;

namespace
{
int TriangleCount(const TriangleMesh& m)
{
    return static_cast<int>(m.triangles.size() / 3);
}
} // namespace

TEST(VolumeGradients, VolumeOfClosedMeshesMatchesTheReference)
{
    const double pi = 3.14159265358979;
    struct Case
    {
        TriangleMesh mesh;
        double expected;
        double tolerance;
    };
    const Case cases[] = {
        {QuorTest::Tetrahedron(), 1.0 / 6.0, 1e-6},
        // Translation does not change a closed mesh's volume.
        {QuorTest::Tetrahedron(Vector4(3, -2, 5, 0)), 1.0 / 6.0, 1e-5},
        // A fine icosphere approaches the ball: 4/3 pi r^3 within 1% at 3 levels.
        {QuorTest::Icosphere(3, 0.5f), 4.0 / 3.0 * pi * 0.125, 0.01 * 4.0 / 3.0 * pi * 0.125},
    };
    for (const Case& c : cases)
    {
        VolumeGradientMap map;
        const float volume = ComputeVolumeGradients(c.mesh.vertices.data(), c.mesh.triangles.data(), 0,
                                                    TriangleCount(c.mesh), map);
        EXPECT_NEAR(volume, c.expected, c.tolerance);
        EXPECT_NEAR(volume, QuorTest::ReferenceVolume(c.mesh.vertices.data(), c.mesh.triangles), 1e-5);
        EXPECT_EQ(map.Size(), static_cast<int>(c.mesh.vertices.size()));
    }
}

TEST(VolumeGradients, GradientsAreSixTimesTheVolumeDerivative)
{
    // The volume is linear in each coordinate of one vertex, so a finite
    // difference of any step is exact up to float rounding.
    TriangleMesh mesh = QuorTest::Icosphere(1, 1.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    for (auto& v : mesh.vertices)
        v += Vector4(jitter(rng), jitter(rng), jitter(rng), 0.0f);

    VolumeGradientMap map;
    ComputeVolumeGradients(mesh.vertices.data(), mesh.triangles.data(), 0, TriangleCount(mesh), map);
    ASSERT_EQ(map.Size(), static_cast<int>(mesh.vertices.size()));
    const float step = 0.1f;
    for (int e = 0; e < map.Size(); ++e)
    {
        const int k = map.Particle(e);
        for (int axis = 0; axis < 3; ++axis)
        {
            TriangleMesh plus = mesh, minus = mesh;
            plus.vertices[k][axis] += step;
            minus.vertices[k][axis] -= step;
            const double derivative = (QuorTest::ReferenceVolume(plus.vertices.data(), mesh.triangles) -
                                       QuorTest::ReferenceVolume(minus.vertices.data(), mesh.triangles)) /
                                      (2.0 * step);
            EXPECT_NEAR(map.Gradient(e)[axis], 6.0 * derivative, 1e-4)
                << "particle " << k << " axis " << axis;
        }
        EXPECT_EQ(map.Gradient(e).w(), 0.0f);
    }
}

TEST(VolumeGradients, MapGivesTheSameSumsAsADenseArrayInOrderOfFirstAppearance)
{
    // Random triangles over a sparse, scattered index range: many collisions in
    // a small table, repeated particles, growth while filling.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 499);
    std::uniform_real_distribution<float> pos(-1.0f, 1.0f);
    AlignedVector<Vector4> positions(4000);
    for (auto& p : positions)
        p = Vector4(pos(rng), pos(rng), pos(rng), 0.0f);
    std::vector<int32_t> triangles;
    for (int t = 0; t < 300; ++t)
        for (int c = 0; c < 3; ++c)
            triangles.push_back(pick(rng) * 8); // multiples of 8 stress the hash

    VolumeGradientMap map;
    ComputeVolumeGradients(positions.data(), triangles.data(), 0, 300, map);

    AlignedVector<Vector4> dense(positions.size(), Vector4::Zero());
    std::vector<int> order;
    std::vector<bool> seen(positions.size(), false);
    for (int t = 0; t < 300; ++t)
    {
        const int a = triangles[3 * t], b = triangles[3 * t + 1], c = triangles[3 * t + 2];
        dense[a] += positions[b].cross3(positions[c]);
        dense[b] += positions[c].cross3(positions[a]);
        dense[c] += positions[a].cross3(positions[b]);
        for (int k : {a, b, c})
            if (!seen[k])
            {
                seen[k] = true;
                order.push_back(k);
            }
    }
    ASSERT_EQ(map.Size(), static_cast<int>(order.size()));
    for (int e = 0; e < map.Size(); ++e)
    {
        EXPECT_EQ(map.Particle(e), order[e]);
        EXPECT_TRUE(map.Gradient(e).isApprox(dense[order[e]], 1e-5f) || dense[order[e]].norm() < 1e-5f);
    }
}

TEST(VolumeGradients, RebuildingAWarmedUpMapReallocatesNothing)
{
    TriangleMesh mesh = QuorTest::Icosphere(2, 1.0f);
    VolumeGradientMap map;
    ComputeVolumeGradients(mesh.vertices.data(), mesh.triangles.data(), 0, TriangleCount(mesh), map);
    const size_t entries = map.EntryCapacity(), slots = map.SlotCount();
    const Vector4* storage = &map.Gradient(0);
    for (int rebuild = 0; rebuild < 20; ++rebuild)
    {
        mesh.vertices[rebuild] *= 1.01f;
        ComputeVolumeGradients(mesh.vertices.data(), mesh.triangles.data(), 0, TriangleCount(mesh), map);
        EXPECT_EQ(map.EntryCapacity(), entries);
        EXPECT_EQ(map.SlotCount(), slots);
        EXPECT_EQ(&map.Gradient(0), storage);
    }
    // An empty rebuild leaves an empty map.
    ComputeVolumeGradients(mesh.vertices.data(), mesh.triangles.data(), 0, 0, map);
    EXPECT_EQ(map.Size(), 0);
}

TEST(VolumeKernel, MultiplierStepIsZeroAtTheTargetAndInflatesBelowIt)
{
    const TriangleMesh mesh = QuorTest::Icosphere(1, 1.0f);
    const std::vector<float> w(mesh.vertices.size(), 1.0f);
    VolumeGradientMap map;
    const float volume =
        ComputeVolumeGradients(mesh.vertices.data(), mesh.triangles.data(), 0, TriangleCount(mesh), map);

    EXPECT_EQ(SolveVolumeConstraint(volume, volume, map, w.data(), 0.0f, 0.0f), 0.0f);
    EXPECT_EQ(SolveVolumeConstraint(volume, volume, map, w.data(), 10.0f, 0.0f), 0.0f);

    // A target just above the volume: the step along w g raises the volume, and for a
    // small gap it closes the linearised gap C / 6 (the gradients carry 6x).
    const float target = volume * 1.001f;
    const float deltaLambda = SolveVolumeConstraint(volume, target, map, w.data(), 0.0f, 0.0f);
    EXPECT_GT(deltaLambda, 0.0f);
    TriangleMesh moved = mesh;
    for (int e = 0; e < map.Size(); ++e)
        moved.vertices[map.Particle(e)] += deltaLambda * map.Gradient(e);
    const double grown = QuorTest::ReferenceVolume(moved.vertices.data(), mesh.triangles);
    EXPECT_NEAR(grown - volume, (target - volume) / 6.0, 0.02 * (target - volume) / 6.0);

    // Compliance shrinks the step; fixed particles (w = 0) contribute nothing.
    EXPECT_LT(SolveVolumeConstraint(volume, target, map, w.data(), 1.0f, 0.0f), deltaLambda);
    const std::vector<float> fixed(mesh.vertices.size(), 0.0f);
    const float huge = SolveVolumeConstraint(volume, target, map, fixed.data(), 0.0f, 0.0f);
    EXPECT_TRUE(std::isfinite(huge)); // divided by epsilon, not by zero
}

// ---------------------------------------------------------------------------
// Through a solver and the C interface.

namespace
{
// One closed mesh as particles, with one volume constraint over it.
struct Balloon
{
    explicit Balloon(const TriangleMesh& m) : mesh(m), host(static_cast<int>(m.vertices.size()))
    {
        for (size_t i = 0; i < mesh.vertices.size(); ++i)
            host.positions[i] = mesh.vertices[i];
        firstTriangle = {0, TriangleCount(mesh)};
        restVolume[0] = static_cast<float>(QuorTest::ReferenceVolume(mesh.vertices.data(), mesh.triangles));
        batch = CreateBatch(QuorConstraintVolume);
    }
    ~Balloon() { DestroyBatch(batch); }

    void Set(float pressure, float compliance)
    {
        pressureStiffness[0] = pressure;
        pressureStiffness[1] = compliance;
        SetVolumeConstraints(batch, mesh.triangles.data(), firstTriangle.data(), restVolume,
                             pressureStiffness, 1);
        SetActiveConstraints(batch, 1);
        AddBatch(host.solver, batch);
    }
    double Volume() const { return QuorTest::ReferenceVolume(host.positions.data(), mesh.triangles); }

    TriangleMesh mesh;
    QuorCoreTest::HostSolver host;
    std::vector<int32_t> firstTriangle;
    float restVolume[1];
    float pressureStiffness[2];
    QuorHandle* batch;
};
} // namespace

TEST(VolumeBatch, ClosedMeshesAtRestVolumeStayPut)
{
    for (const TriangleMesh& mesh : {QuorTest::Tetrahedron(), QuorTest::Icosphere(2, 0.7f)})
    {
        Balloon b(mesh);
        b.Set(1.0f, 0.0f);
        for (int step = 0; step < 10; ++step)
            b.host.Step(1.0f / 60.0f);
        // The rest volume is the double-precision volume rounded to float; the
        // float sum differs by a few ulps, a correction far below 1e-6.
        for (size_t i = 0; i < mesh.vertices.size(); ++i)
            EXPECT_TRUE(b.host.positions[i].isApprox(mesh.vertices[i], 1e-5f)) << "vertex " << i;
    }
}

TEST(VolumeBatch, PressureTwoInflatesTowardsTwiceTheRestVolume)
{
    // Both evaluation orders: the sequential one applies per packet, the
    // parallel one applies every constraint's map after all evaluations.
    for (int order : {0, 1})
        for (const TriangleMesh& mesh : {QuorTest::Tetrahedron(), QuorTest::Icosphere(2, 0.7f)})
        {
            Balloon b(mesh);
            b.host.SetDamping(0.5f);
            b.host.SetGroup(QuorConstraintVolume, order, 4);
            b.Set(2.0f, 0.0f);
            const double rest = b.restVolume[0];
            std::vector<double> ratio;
            for (int step = 0; step < 120; ++step)
            {
                b.host.Step(1.0f / 60.0f);
                ratio.push_back(b.Volume() / rest);
            }
            // It grows from the first step on. The gradients carry 6 times
            // the volume's derivative, so each iteration closes about a sixth
            // of the gap; the growth gives the vertices outward velocity, the
            // balloon overshoots and rings down around the target (nothing
            // but the damping opposes the motion).
            EXPECT_GT(ratio[0], 1.2) << "order " << order;
            EXPECT_GT(ratio[1], ratio[0]);
            EXPECT_LT(*std::max_element(ratio.begin(), ratio.end()), 2.5);
            for (int step = 60; step < 120; ++step)
                EXPECT_NEAR(ratio[step], 2.0, 0.005) << "order " << order << " step " << step;
            EXPECT_TRUE(b.host.AllFinite());
        }
}

TEST(VolumeBatch, ComplianceLeavesTheVolumeBetweenRestAndTheStiffResult)
{
    auto inflate = [](float compliance)
    {
        Balloon b(QuorTest::Icosphere(2, 0.7f));
        b.host.SetDamping(0.5f);
        b.Set(2.0f, compliance);
        for (int step = 0; step < 20; ++step)
            b.host.Step(1.0f / 60.0f);
        return b.Volume() / b.restVolume[0];
    };
    const double stiff = inflate(0.0f);
    const double soft = inflate(1e-3f);
    const double softer = inflate(1e-2f);
    EXPECT_GT(softer, 1.0);
    EXPECT_LT(softer, soft);
    EXPECT_LT(soft, stiff);
    EXPECT_LE(stiff, 2.0 * 1.02);
}

TEST(VolumeBatch, OpenMeshDoesNotCrash)
{
    TriangleMesh open = QuorTest::Icosphere(1, 0.5f);
    open.triangles.resize(open.triangles.size() - 3 * 5); // a hole of five triangles
    Balloon b(open);
    b.restVolume[0] = 0.4f;
    b.Set(1.5f, 0.0f);
    for (int step = 0; step < 30; ++step)
        b.host.Step(1.0f / 60.0f);
    EXPECT_TRUE(b.host.AllFinite());
}

TEST(VolumeBatch, EvaluationReusesTheGradientMapOfEachConstraint)
{
    Balloon b(QuorTest::Icosphere(2, 0.7f));
    b.Set(2.0f, 0.0f);
    b.host.Step(1.0f / 60.0f); // warms the map up
    auto& batch = static_cast<RawVolumeConstraintBatch&>(*ObjHandle<ConstraintBatchBase>::Get(b.batch));
    const VolumeGradientMap& map = batch.data->particleGradients[0];
    const size_t entries = map.EntryCapacity(), slots = map.SlotCount();
    const Vector4* storage = &map.Gradient(0);
    for (int step = 0; step < 5; ++step)
        b.host.Step(1.0f / 60.0f);
    EXPECT_EQ(map.Size(), static_cast<int>(b.mesh.vertices.size()));
    EXPECT_EQ(map.EntryCapacity(), entries);
    EXPECT_EQ(map.SlotCount(), slots);
    EXPECT_EQ(&map.Gradient(0), storage);
}

TEST(VolumeBatch, SetVolumeConstraintsSizesOneMapPerConstraintAndIgnoresOtherBatches)
{
    const TriangleMesh a = QuorTest::Tetrahedron(), c = QuorTest::Tetrahedron(Vector4(5, 0, 0, 0));
    std::vector<int32_t> triangles = a.triangles;
    for (int32_t i : c.triangles)
        triangles.push_back(i + 4);
    const int32_t first[3] = {0, 4, 8};
    const float rest[2] = {1.0f / 6, 1.0f / 6}, pressure[4] = {1, 0, 1, 0};

    QuorHandle* volume = CreateBatch(QuorConstraintVolume);
    SetVolumeConstraints(volume, triangles.data(), first, rest, pressure, 2);
    auto& batch = static_cast<RawVolumeConstraintBatch&>(*ObjHandle<ConstraintBatchBase>::Get(volume));
    EXPECT_EQ(GetBatchConstraintCount(volume), 2);
    EXPECT_EQ(batch.data->particleGradients.size(), 2u);
    EXPECT_EQ(batch.data->lambdas.size(), 2u);
    SetVolumeConstraints(volume, triangles.data(), first, rest, pressure, 1);
    EXPECT_EQ(batch.data->particleGradients.size(), 1u);
    DestroyBatch(volume);

    SetVolumeConstraints(nullptr, triangles.data(), first, rest, pressure, 2);
    QuorHandle* bend = CreateBatch(QuorConstraintBend);
    SetVolumeConstraints(bend, triangles.data(), first, rest, pressure, 2);
    EXPECT_EQ(GetBatchConstraintCount(bend), 0);
    DestroyBatch(bend);
}
