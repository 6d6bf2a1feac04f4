// SetConstraintCount: the declared count of a batch is what gets evaluated and
// reported. A batch filled by its set function for some constraints and then
// given a different count through SetConstraintCount projects exactly the
// declared ones, for every kind that keeps per-constraint arrays of its own
// (multipliers, volume gradient maps).
#include "api/ObjHandle.h"
#include "constraints/ConstraintBatch.h"
#include "constraints/ConstraintData.h"
#include "constraints/TestMeshes.h"
#include "math/MathTypes.h"
#include "quor/quor.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

using namespace Quor;
using QuorCoreTest::HostParticles;
using QuorCoreTest::HostSolver;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
// Constraints the host arrays hold, and how many the set function is told.
constexpr int kHeld = 8;
constexpr int kSet = 4;

// One kind's host arrays for kHeld constraints, each on particles of its own,
// every constraint violated at the start by the same amount.
class Kind
{
public:
    virtual ~Kind() = default;
    virtual const char* Name() const = 0;
    virtual int Type() const = 0;
    virtual int ParticlesPerConstraint() const = 0;
    // Puts constraint i's particles (from `first` on) where it is violated.
    virtual void Place(HostParticles& h, int i, int first) = 0;
    // Calls the kind's set function with the host arrays and `count`.
    virtual void Set(QuorHandle* batch, int count) = 0;
    // How far constraint i is from satisfied, in units of its violation at the start.
    virtual float Residual(const HostParticles& h, int i) const = 0;
};

// Pairs two units apart, rest length 1, rigid.
class DistanceKind : public Kind
{
public:
    const char* Name() const override { return "distance"; }
    int Type() const override { return QuorConstraintDistance; }
    int ParticlesPerConstraint() const override { return 2; }
    void Place(HostParticles& h, int i, int first) override
    {
        const float z = 3.0f * static_cast<float>(i);
        h.positions[static_cast<size_t>(first)] = Vector4(0, 0, z, 0);
        h.positions[static_cast<size_t>(first + 1)] = Vector4(2, 0, z, 0);
        indices.insert(indices.end(), {first, first + 1});
        restLengths.push_back(1.0f);
        stiffnesses.insert(stiffnesses.end(), {0.0f, 0.0f});
    }
    void Set(QuorHandle* batch, int count) override
    {
        SetDistanceConstraints(batch, indices.data(), restLengths.data(), stiffnesses.data(), count);
    }
    float Residual(const HostParticles& h, int i) const override
    {
        return std::fabs(
            Distance(h, indices[static_cast<size_t>(2 * i)], indices[static_cast<size_t>(2 * i + 1)]) - 1.0f);
    }

private:
    static float Distance(const HostParticles& h, int a, int b)
    {
        return (h.positions[static_cast<size_t>(a)] - h.positions[static_cast<size_t>(b)]).norm();
    }
    std::vector<int32_t> indices;
    std::vector<float> restLengths, stiffnesses;
};

// A particle tethered to an anchor two units away, maximum length 1.
class TetherKind : public Kind
{
public:
    const char* Name() const override { return "tether"; }
    int Type() const override { return QuorConstraintTether; }
    int ParticlesPerConstraint() const override { return 2; }
    void Place(HostParticles& h, int i, int first) override
    {
        const float z = 3.0f * static_cast<float>(i);
        h.positions[static_cast<size_t>(first)] = Vector4(2, 0, z, 0);
        h.positions[static_cast<size_t>(first + 1)] = Vector4(0, 0, z, 0);
        h.invMasses[static_cast<size_t>(first + 1)] = 0.0f;
        indices.insert(indices.end(), {first, first + 1});
        maxLengthScales.insert(maxLengthScales.end(), {1.0f, 1.0f});
        stiffnesses.push_back(0.0f);
    }
    void Set(QuorHandle* batch, int count) override
    {
        SetTetherConstraints(batch, indices.data(), maxLengthScales.data(), stiffnesses.data(), count);
    }
    float Residual(const HostParticles& h, int i) const override
    {
        const Vector4 d = h.positions[static_cast<size_t>(indices[static_cast<size_t>(2 * i)])] -
                          h.positions[static_cast<size_t>(indices[static_cast<size_t>(2 * i + 1)])];
        return std::max(d.norm() - 1.0f, 0.0f);
    }

private:
    std::vector<int32_t> indices;
    std::vector<float> maxLengthScales, stiffnesses;
};

// A middle particle half a unit off the line of its two neighbours, rest bend 0.
class BendKind : public Kind
{
public:
    const char* Name() const override { return "bend"; }
    int Type() const override { return QuorConstraintBend; }
    int ParticlesPerConstraint() const override { return 3; }
    void Place(HostParticles& h, int i, int first) override
    {
        const float z = 3.0f * static_cast<float>(i);
        h.positions[static_cast<size_t>(first)] = Vector4(-1, 0, z, 0);
        h.positions[static_cast<size_t>(first + 1)] = Vector4(1, 0, z, 0);
        h.positions[static_cast<size_t>(first + 2)] = Vector4(0, 0.75f, z, 0);
        indices.insert(indices.end(), {first, first + 1, first + 2});
        restBends.push_back(0.0f);
        stiffnesses.insert(stiffnesses.end(), {0.0f, 0.0f});
    }
    void Set(QuorHandle* batch, int count) override
    {
        SetBendingConstraints(batch, indices.data(), restBends.data(), stiffnesses.data(), count);
    }
    float Residual(const HostParticles& h, int i) const override
    {
        const Vector4& a = h.positions[static_cast<size_t>(indices[static_cast<size_t>(3 * i)])];
        const Vector4& b = h.positions[static_cast<size_t>(indices[static_cast<size_t>(3 * i + 1)])];
        const Vector4& v = h.positions[static_cast<size_t>(indices[static_cast<size_t>(3 * i + 2)])];
        // Distance of v from the centroid; 0.5 at the start.
        return (v - (a + b + v) / 3.0f).norm() / 0.5f;
    }

private:
    std::vector<int32_t> indices;
    std::vector<float> restBends, stiffnesses;
};

// A tetrahedron shrunk to 0.8 of its size (about half its rest volume), pressure 1.
class VolumeKind : public Kind
{
public:
    const char* Name() const override { return "volume"; }
    int Type() const override { return QuorConstraintVolume; }
    int ParticlesPerConstraint() const override { return 4; }
    void Place(HostParticles& h, int i, int first) override
    {
        const QuorTest::TriangleMesh tet =
            QuorTest::Tetrahedron(Vector4(0, 0, 3.0f * static_cast<float>(i), 0));
        const Vector4 centre = (tet.vertices[0] + tet.vertices[1] + tet.vertices[2] + tet.vertices[3]) / 4.0f;
        for (int k = 0; k < 4; ++k)
            h.positions[static_cast<size_t>(first + k)] =
                centre + (tet.vertices[static_cast<size_t>(k)] - centre) * 0.8f;
        if (firstTriangle.empty())
            firstTriangle.push_back(0);
        for (int32_t corner : tet.triangles)
            triangles.push_back(first + corner);
        // Constraint i uses triangles firstTriangle[i] .. firstTriangle[i + 1] - 1.
        firstTriangle.push_back(static_cast<int32_t>(triangles.size() / 3));
        restVolumes.push_back(
            static_cast<float>(QuorTest::ReferenceVolume(tet.vertices.data(), tet.triangles)));
        pressureStiffness.insert(pressureStiffness.end(), {1.0f, 0.0f});
        start.push_back(Volume(h, i));
    }
    void Set(QuorHandle* batch, int count) override
    {
        SetVolumeConstraints(batch, triangles.data(), firstTriangle.data(), restVolumes.data(),
                             pressureStiffness.data(), count);
    }
    float Residual(const HostParticles& h, int i) const override
    {
        const float rest = restVolumes[static_cast<size_t>(i)];
        return std::fabs(Volume(h, i) - rest) / (rest - start[static_cast<size_t>(i)]);
    }

private:
    float Volume(const HostParticles& h, int i) const
    {
        const std::vector<int32_t> own(triangles.begin() + 12 * i, triangles.begin() + 12 * (i + 1));
        return static_cast<float>(QuorTest::ReferenceVolume(h.positions.data(), own));
    }
    std::vector<int32_t> triangles, firstTriangle;
    std::vector<float> restVolumes, pressureStiffness, start;
};

// A solver with kHeld constraints of one kind in one batch, the set function
// told kSet of them.
struct CountedBatch
{
    explicit CountedBatch(std::unique_ptr<Kind> k)
        : kind(std::move(k)), host(kHeld * kind->ParticlesPerConstraint())
    {
        for (int i = 0; i < kHeld; ++i)
            kind->Place(host, i, i * kind->ParticlesPerConstraint());
        batch = CreateBatch(kind->Type());
        kind->Set(batch, kSet);
    }
    ~CountedBatch() { DestroyBatch(batch); }

    const ConstraintData& Data() const
    {
        return *ObjHandle<ConstraintBatchBase>::Get(batch)->GetDataPointer();
    }
    size_t Multipliers() const
    {
        // Every kind here keeps one float multiplier per constraint.
        return static_cast<const LambdaConstraintData<float>&>(Data()).lambdas.size();
    }

    std::unique_ptr<Kind> kind;
    HostSolver host;
    QuorHandle* batch;
};

std::vector<std::unique_ptr<Kind>> AllKinds()
{
    std::vector<std::unique_ptr<Kind>> kinds;
    kinds.push_back(std::make_unique<DistanceKind>());
    kinds.push_back(std::make_unique<TetherKind>());
    kinds.push_back(std::make_unique<BendKind>());
    kinds.push_back(std::make_unique<VolumeKind>());
    return kinds;
}
} // namespace

// Raised from 4 to the 8 the host arrays hold, with 8 active: all 8 are
// projected, the last as well as the first, and after the first step their
// multipliers are the same since their constraints are.
TEST(SetConstraintCount, RaisedCountIsEvaluatedForEveryKind)
{
    for (std::unique_ptr<Kind>& k : AllKinds())
    {
        SCOPED_TRACE(k->Name());
        CountedBatch c(std::move(k));
        SetConstraintCount(c.batch, kHeld);
        SetActiveConstraints(c.batch, kHeld);
        AddBatch(c.host.solver, c.batch);
        EXPECT_EQ(GetBatchConstraintCount(c.batch), kHeld);
        ASSERT_EQ(c.Multipliers(), static_cast<size_t>(kHeld));

        c.host.Step(kDt);
        const auto& lambdas = static_cast<const LambdaConstraintData<float>&>(c.Data()).lambdas;
        EXPECT_NE(lambdas[0], 0.0f);
        // The same up to the rounding of positions placed further out.
        for (int i = 1; i < kHeld; ++i)
            EXPECT_NEAR(lambdas[static_cast<size_t>(i)], lambdas[0], 1e-4f * std::fabs(lambdas[0]))
                << "constraint " << i;
        for (int step = 1; step < 60; ++step)
            c.host.Step(kDt);
        for (int i = 0; i < kHeld; ++i)
            EXPECT_LT(c.kind->Residual(c.host, i), 1e-3f) << "constraint " << i;
    }
}

// Distance batches report forces: after the first step, for all 8 declared
// constraints, the same tension for each (their constraints are the same).
TEST(SetConstraintCount, RaisedDistanceCountReportsForcesForEveryConstraint)
{
    CountedBatch c(std::make_unique<DistanceKind>());
    SetConstraintCount(c.batch, kHeld);
    SetActiveConstraints(c.batch, kHeld);
    AddBatch(c.host.solver, c.batch);
    c.host.Step(kDt);
    float forces[kHeld + 2];
    std::fill(std::begin(forces), std::end(forces), 1.0f);
    EXPECT_EQ(GetBatchConstraintForces(c.batch, forces, kHeld + 2, 0), kHeld);
    EXPECT_LT(forces[0], 0.0f) << "a stretched constraint reports tension as a negative force";
    for (int i = 1; i < kHeld; ++i)
        EXPECT_EQ(forces[i], forces[0]) << "constraint " << i;
    EXPECT_EQ(forces[kHeld], 1.0f) << "nothing is written past the declared constraints";
}

// Lowered from 4 to 2 with all 8 asked to be active: only the 2 declared are
// projected and reported; raised back to 8, the dropped ones come back with
// fresh multipliers and are projected again.
TEST(SetConstraintCount, LoweredCountDropsTheConstraintsBeyondIt)
{
    for (std::unique_ptr<Kind>& k : AllKinds())
    {
        SCOPED_TRACE(k->Name());
        CountedBatch c(std::move(k));
        SetConstraintCount(c.batch, 2);
        SetActiveConstraints(c.batch, 2);
        AddBatch(c.host.solver, c.batch);
        EXPECT_EQ(GetBatchConstraintCount(c.batch), 2);
        EXPECT_EQ(c.Multipliers(), 2u);
        for (int step = 0; step < 60; ++step)
            c.host.Step(kDt);
        for (int i = 0; i < 2; ++i)
            EXPECT_LT(c.kind->Residual(c.host, i), 1e-3f) << "constraint " << i;
        for (int i = 2; i < kHeld; ++i)
            EXPECT_GT(c.kind->Residual(c.host, i), 0.99f) << "constraint " << i << " is not declared";
        float forces[kHeld];
        EXPECT_EQ(GetBatchConstraintForces(c.batch, forces, kHeld, 0),
                  c.kind->Type() == QuorConstraintDistance ? 2 : 0);

        SetConstraintCount(c.batch, kHeld);
        SetActiveConstraints(c.batch, kHeld);
        for (int step = 0; step < 60; ++step)
            c.host.Step(kDt);
        for (int i = 0; i < kHeld; ++i)
            EXPECT_LT(c.kind->Residual(c.host, i), 1e-3f) << "constraint " << i;
    }
}

// A negative count declares nothing: the batch reports 0 constraints, keeps
// no multipliers and projects nothing even with all 8 asked to be active.
TEST(SetConstraintCount, NegativeCountDeclaresNothing)
{
    for (std::unique_ptr<Kind>& k : AllKinds())
    {
        SCOPED_TRACE(k->Name());
        CountedBatch c(std::move(k));
        SetConstraintCount(c.batch, -3);
        SetActiveConstraints(c.batch, kHeld);
        AddBatch(c.host.solver, c.batch);
        EXPECT_EQ(GetBatchConstraintCount(c.batch), 0);
        EXPECT_EQ(c.Multipliers(), 0u);
        const AlignedVector<Vector4> start = c.host.positions;
        for (int step = 0; step < 5; ++step)
            c.host.Step(kDt);
        EXPECT_EQ(c.host.positions, start);
        float forces[2] = {1.0f, 1.0f};
        EXPECT_EQ(GetBatchConstraintForces(c.batch, forces, 2, 0), 0);
        EXPECT_EQ(forces[0], 1.0f);
    }
}
