// Shape matching: soft clusters returning to their rest shape, rigid clusters
// tumbling and spinning, plastic flow with creep, recovery and its cap, single
// and fixed clusters, degenerate (flat, collinear) clusters, unbound arrays,
// and the set and rest functions of the C interface.
#include "support/HostParticles.h"
#include "constraints/RawShapeMatchingConstraintBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace Quor;
using QuorCoreTest::C;

namespace
{
constexpr float kDt = 1.0f / 60.0f;

// Material parameters of one cluster, in the order the interface takes them.
struct ClusterMaterial
{
    float stiffness = 1.0f;
    float yield = 0.0f;
    float creep = 0.0f;
    float recovery = 0.0f;
    float maxDeformation = 0.0f;
};

// A side^3 block of particles at `spacing`, centred on `centre`, w = 1.
AlignedVector<Vector4> Block(int side, float spacing, const Vector4& centre = Vector4(0, 0, 0, 0))
{
    AlignedVector<Vector4> points;
    const float half = 0.5f * static_cast<float>(side - 1) * spacing;
    for (int z = 0; z < side; ++z)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                points.emplace_back(centre.x() + static_cast<float>(x) * spacing - half,
                                    centre.y() + static_cast<float>(y) * spacing - half,
                                    centre.z() + static_cast<float>(z) * spacing - half, 1.0f);
    return points;
}

// Inverse inertia of a solid sphere of radius r and mass 1: 5 / (2 r^2).
Vector4 SphereInverseInertia(float radius)
{
    const float w = 2.5f / (radius * radius);
    return Vector4(w, w, w, 0.0f);
}

float MaxPairwiseDistanceError(const AlignedVector<Vector4>& a, const AlignedVector<Vector4>& b, int n)
{
    float worst = 0.0f;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
        {
            const float da = (a[i] - a[j]).head<3>().norm();
            const float db = (b[i] - b[j]).head<3>().norm();
            worst = std::max(worst, std::fabs(da - db));
        }
    return worst;
}

// Rotation angle of a unit quaternion, in [0, pi].
float Angle(const Quaternion& q)
{
    return 2.0f * std::atan2(q.vec().norm(), std::fabs(q.w()));
}

// One shape-matching cluster (all particles of the host) on a host solver,
// set up through the C interface as a host would: rest positions = positions,
// rest data calculated, the batch added.
struct ClusterHost
{
    ClusterHost(const AlignedVector<Vector4>& points, const ClusterMaterial& material,
                const Vector4& inverseInertia = Vector4(1, 1, 1, 0), float invRotationalMass = 0.0f,
                int orientAll = 1)
        : host(static_cast<int>(points.size()), Setup(inverseInertia, invRotationalMass)),
          indices(QuorCoreTest::HostParticles::FirstIndices(static_cast<int>(points.size())))
    {
        const int n = static_cast<int>(points.size());
        for (int i = 0; i < n; ++i)
        {
            host.positions[i] = points[i];
            host.restPositions[i] = points[i];
        }
        first[0] = 0;
        count[0] = n;
        orient[0] = orientAll;
        parameters[0] = material.stiffness;
        parameters[1] = material.yield;
        parameters[2] = material.creep;
        parameters[3] = material.recovery;
        parameters[4] = material.maxDeformation;
        batch = CreateBatch(QuorConstraintShapeMatching);
        SetShapeMatchingConstraints(batch, indices.data(), first, count, orient, parameters, C(&restCom),
                                    C(&com), C(&shape), 1);
        SetActiveConstraints(batch, 1);
        CalculateRestShapeMatching(host.solver, batch);
        AddBatch(host.solver, batch);
    }
    ~ClusterHost() { DestroyBatch(batch); }

    static QuorCoreTest::ParticleSetup Setup(const Vector4& inverseInertia, float invRotationalMass)
    {
        QuorCoreTest::ParticleSetup s = QuorCoreTest::ParticleSetup::Stepping();
        s.fields |= QuorCoreTest::kRestPositions | QuorCoreTest::kRestOrientations;
        s.inverseInertia = inverseInertia;
        s.invRotationalMass = invRotationalMass;
        return s;
    }

    // Rigid motion: velocity v + omega x (x - centre) and spin omega for every particle.
    void Spin(const Vector4& omega, const Vector4& v = Vector4::Zero())
    {
        Vector4 centre = Vector4::Zero();
        for (int i = 0; i < host.count; ++i)
            centre += host.positions[i];
        centre /= static_cast<float>(host.count);
        for (int i = 0; i < host.count; ++i)
        {
            host.velocities[i] = v + omega.cross3(host.positions[i] - centre);
            host.angularVelocities[i] = omega;
        }
    }

    const Matrix4& Deformation() { return Data().plasticDeformations[0]; }
    ShapeMatchingConstraintData& Data()
    {
        return *static_cast<RawShapeMatchingConstraintBatch*>(ObjHandle<ConstraintBatchBase>::Get(batch))
                    ->data;
    }

    QuorCoreTest::HostSolver host;
    std::vector<int32_t> indices;
    int32_t first[1];
    int32_t count[1];
    int32_t orient[1];
    float parameters[5];
    Vector4 restCom = Vector4::Zero();
    Vector4 com = Vector4::Zero();
    Quaternion shape = Quaternion::Identity();
    QuorHandle* batch = nullptr;
};

// A batch driven directly through its group (no step), for tests that hold
// particles in place between evaluations or take arrays away.
struct DirectCluster
{
    // Small spheres by default (radius 0.05), whose inertia terms are a few per
    // cent of the moment of a block at spacing 0.1.
    explicit DirectCluster(const AlignedVector<Vector4>& points, const ClusterMaterial& material,
                           const Vector4& inverseInertia = SphereInverseInertia(0.05f))
        : host(static_cast<int>(points.size()), Setup(inverseInertia)),
          batch(std::make_shared<RawShapeMatchingConstraintBatch>())
    {
        const int n = static_cast<int>(points.size());
        indices = QuorCoreTest::HostParticles::FirstIndices(n);
        for (int i = 0; i < n; ++i)
            host.positions[i] = host.restPositions[i] = points[i];
        first = 0;
        count = n;
        SetMaterial(material);
        ShapeMatchingConstraintData& d = *batch->data;
        d.Resize(1);
        d.particleIndices = indices.data();
        d.firstIndex = &first;
        d.numIndices = &count;
        d.orientAllParticles = &orient;
        d.materialParameters = parameters;
        d.restComs = &restCom;
        d.coms = &com;
        d.shapeOrientations = &shape;
        batch->activeCount = 1;
        Group().AddBatch(batch);
        Group().UpdateState();
        batch->RecalculateRestData(Group());
    }

    static QuorCoreTest::ParticleSetup Setup(const Vector4& inverseInertia)
    {
        QuorCoreTest::ParticleSetup s = QuorCoreTest::ParticleSetup::Projection();
        s.fields |= QuorCoreTest::kRestPositions | QuorCoreTest::kRestOrientations |
                    QuorCoreTest::kOrientations | QuorCoreTest::kInverseInertia;
        s.inverseInertia = inverseInertia;
        return s;
    }

    void SetMaterial(const ClusterMaterial& m)
    {
        parameters[0] = m.stiffness;
        parameters[1] = m.yield;
        parameters[2] = m.creep;
        parameters[3] = m.recovery;
        parameters[4] = m.maxDeformation;
    }

    BatchedConstraintGroup<ShapeMatchingConstraintData>& Group()
    {
        return host.Group<ShapeMatchingConstraintData>(QuorConstraintShapeMatching);
    }
    void Evaluate(float dt = kDt) { Group().EvaluateGaussSeidel(dt); }
    Matrix4& Deformation() { return batch->data->plasticDeformations[0]; }

    QuorCoreTest::DirectHost host;
    std::shared_ptr<RawShapeMatchingConstraintBatch> batch;
    std::vector<int32_t> indices;
    int32_t first = 0, count = 0, orient = 1;
    float parameters[5] = {};
    Vector4 restCom = Vector4::Zero();
    Vector4 com = Vector4::Zero();
    Quaternion shape = Quaternion::Identity();
};

// Scales the points about their mean: y by `sy`, x and z by `sxz`.
AlignedVector<Vector4> Squashed(const AlignedVector<Vector4>& points, float sy, float sxz)
{
    Vector4 mean = Vector4::Zero();
    for (const Vector4& p : points)
        mean += p;
    mean /= static_cast<float>(points.size());
    AlignedVector<Vector4> out;
    for (const Vector4& p : points)
    {
        const Vector4 r = p - mean;
        out.push_back(mean + Vector4(sxz * r.x(), sy * r.y(), sxz * r.z(), 0.0f));
    }
    return out;
}

// Height of the cluster (extent along y) over its width (extent along x).
float Aspect(const AlignedVector<Vector4>& points, int n)
{
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int i = 0; i < n; ++i)
        for (int a = 0; a < 2; ++a)
        {
            lo[a] = std::min(lo[a], points[i][a]);
            hi[a] = std::max(hi[a], points[i][a]);
        }
    return (hi[1] - lo[1]) / (hi[0] - lo[0]);
}
} // namespace

// --- elastic and rigid clusters ------------------------------------------------------

TEST(ShapeMatching, SquashedCubeReturnsToItsRestShape)
{
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    // Both evaluation orders; a soft and a stiff material.
    for (int order : {0, 1})
        for (float stiffness : {0.3f, 1.0f})
        {
            ClusterMaterial material;
            material.stiffness = stiffness;
            ClusterHost c(rest, material);
            c.host.SetGroup(QuorConstraintShapeMatching, order, 2);
            c.host.SetDamping(0.5f);
            const AlignedVector<Vector4> squashed = Squashed(rest, 0.5f, 1.2f);
            for (int i = 0; i < c.host.count; ++i)
                c.host.positions[i] = squashed[i];
            ASSERT_GT(MaxPairwiseDistanceError(c.host.positions, rest, c.host.count), 0.05f);
            for (int step = 0; step < 120; ++step)
                c.host.Step(kDt);
            // Two seconds later the block has its rest shape back, to a
            // hundredth of a millimetre on a 20 cm block, and has not drifted.
            EXPECT_LT(MaxPairwiseDistanceError(c.host.positions, rest, c.host.count), 1e-5f)
                << "order " << order << " stiffness " << stiffness;
            EXPECT_LT(c.com.head<3>().norm(), 1e-5f);
            EXPECT_TRUE(c.host.AllFinite());
        }
}

TEST(ShapeMatching, RigidClusterKeepsItsPairwiseDistancesWhileTumbling)
{
    // An irregular cluster (no symmetry to hide a wrong rotation), spun about an
    // axis that is not principal, so it tumbles, and flying off at the same time.
    AlignedVector<Vector4> points = {Vector4(0, 0, 0, 1),
                                     Vector4(0.3f, 0, 0, 1),
                                     Vector4(0, 0.15f, 0, 1),
                                     Vector4(0, 0, 0.08f, 1),
                                     Vector4(0.2f, 0.1f, 0, 1),
                                     Vector4(-0.1f, 0.05f, 0.12f, 1),
                                     Vector4(0.05f, -0.2f, 0.02f, 1)};
    ClusterMaterial rigid;
    rigid.stiffness = 1.0f;
    ClusterHost c(points, rigid, SphereInverseInertia(0.02f), 1.0f);
    c.Spin(Vector4(1.0f, 4.0f, -2.5f, 0.0f), Vector4(0.5f, 0.0f, 0.0f, 0.0f));
    float worst = 0.0f, turned = 0.0f;
    for (int step = 0; step < 120; ++step)
    {
        c.host.Step(kDt);
        worst = std::max(worst, MaxPairwiseDistanceError(c.host.positions, points, c.host.count));
        turned = std::max(turned, Angle(c.shape));
    }
    EXPECT_LT(worst, 1e-4f);
    // It did tumble (about 4.8 rad/s for two seconds) and fly.
    EXPECT_GT(turned, 2.0f);
    EXPECT_GT(c.com.x(), 0.5f);
    // The particles turn with it.
    for (int i = 0; i < c.host.count; ++i)
        EXPECT_LT(Angle(c.host.orientations[i] * c.shape.conjugate()), 1e-5f);
}

TEST(ShapeMatching, SpinningRigidClusterKeepsItsSpinForASecond)
{
    // A 3x3x3 block of small spheres spinning at 1 rad/s about a skew axis,
    // stepped 240 times a second. Position-based projection itself loses about
    // (omega dt)^2 of the spin per step, 0.4 % over the second; a rotation that
    // lags the particles would lose far more (about 11 % per step with two
    // warm-started extraction steps).
    for (int order : {0, 1})
    {
        ClusterMaterial rigid;
        rigid.stiffness = 1.0f;
        ClusterHost c(Block(3, 0.1f), rigid, SphereInverseInertia(0.05f), 1.0f);
        c.host.SetGroup(QuorConstraintShapeMatching, order, 1);
        const Vector3 axis = Vector3(1.0f, 2.0f, 0.5f).normalized();
        const float omega = 1.0f;
        c.Spin(Vector4(axis.x(), axis.y(), axis.z(), 0.0f) * omega);
        const float dt = 1.0f / 240.0f;
        Quaternion previous = c.shape;
        float lastTurn = 0.0f;
        for (int step = 0; step < 240; ++step)
        {
            c.host.Step(dt);
            const Quaternion turn = c.shape * previous.conjugate();
            lastTurn = Angle(turn);
            // About the axis it was given.
            if (step > 0)
            {
                EXPECT_GT(std::fabs(turn.vec().normalized().dot(axis)), 0.999f) << "step " << step;
            }
            previous = c.shape;
        }
        EXPECT_GT(lastTurn / (omega * dt), 0.98f) << "order " << order;
        EXPECT_LT(lastTurn / (omega * dt), 1.001f) << "order " << order;
    }
}

TEST(ShapeMatchingKernels, WarmStartedExtractionConvergesToTheTurnOfAStep)
{
    // F of a rotated block (positions only): the extraction from the previous
    // step's rotation must land on the new one, not part of the way.
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    const Quaternion before(Eigen::AngleAxisf(0.4f, Vector3(0, 0, 1)));
    for (float turn : {0.004f, 0.05f, 0.3f})
    {
        const Quaternion after =
            Quaternion(Eigen::AngleAxisf(turn, Vector3(1, 2, 0.5f).normalized())) * before;
        Matrix4 F = Matrix4::Zero();
        for (const Vector4& r : rest)
        {
            const Vector4 x0(r.x(), r.y(), r.z(), 0.0f);
            Vector4 x = Vector4::Zero();
            x.head<3>() = after * x0.head<3>();
            F += x * x0.transpose();
        }
        Quaternion q = before;
        ShapeMatchingKernels::ExtractClusterRotation(F, q);
        EXPECT_LT(Angle(q * after.conjugate()), 1e-5f * std::max(1.0f, turn / 0.004f)) << "turn " << turn;
        // What a fixed two steps would leave: a ninth of the turn for a round block.
        Quaternion two = before;
        ShapeMatchingKernels::ExtractClusterRotation(F, two, 2);
        EXPECT_GT(Angle(two * after.conjugate()), 0.05f * turn) << "turn " << turn;
    }
}

// --- plasticity -----------------------------------------------------------------------

TEST(ShapeMatchingPlasticity, DeformationPastTheYieldPersists)
{
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    const AlignedVector<Vector4> squashed = Squashed(rest, 0.6f, 1.0f);
    struct Case
    {
        float yield, creep;
        bool flows;
    };
    // Below the yield, and with creep off, nothing flows; past it, it does.
    const Case cases[] = {
        {0.05f, 0.1f, true}, {5.0f, 0.1f, false}, {0.0f, 0.0f, false}, {0.0f, -1.0f, false}};
    for (const Case& k : cases)
    {
        ClusterMaterial m;
        m.stiffness = 1.0f;
        m.yield = k.yield;
        m.creep = k.creep;
        m.maxDeformation = 1.0f;
        DirectCluster c(rest, m);
        // Held squashed for 30 evaluations (the host's arrays are the hold).
        for (int e = 0; e < 30; ++e)
        {
            for (int i = 0; i < c.host.count; ++i)
                c.host.positions[i] = squashed[i];
            c.Evaluate();
        }
        const float deformation = (c.Deformation() - Matrix4::Identity()).norm();
        // Released: stiff shape matching pulls it to the shape it now has at rest.
        for (int e = 0; e < 30; ++e)
            c.Evaluate();
        const float aspect = Aspect(c.host.positions, c.host.count);
        if (k.flows)
        {
            EXPECT_GT(deformation, 0.2f);
            // Flow happens along the squash: the block stays flattened.
            EXPECT_LT(aspect, 0.8f) << "yield " << k.yield;
            EXPECT_LT(c.Deformation()(1, 1), 0.85f);
            EXPECT_TRUE(c.batch->data->invRestMoments[0].allFinite());
        }
        else
        {
            EXPECT_EQ(deformation, 0.0f) << "yield " << k.yield << " creep " << k.creep;
            EXPECT_NEAR(aspect, 1.0f, 1e-4f);
        }
    }
}

TEST(ShapeMatchingPlasticity, CreepIsFasterAtAHigherRateAndStopsAtTheMaximum)
{
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    const AlignedVector<Vector4> squashed = Squashed(rest, 0.4f, 1.3f);
    const auto hold = [&](float creep, float maximum, int evaluations)
    {
        ClusterMaterial m;
        m.yield = 0.01f;
        m.creep = creep;
        m.maxDeformation = maximum;
        DirectCluster c(rest, m);
        std::vector<float> norms;
        for (int e = 0; e < evaluations; ++e)
        {
            for (int i = 0; i < c.host.count; ++i)
                c.host.positions[i] = squashed[i];
            c.Evaluate();
            norms.push_back((c.Deformation() - Matrix4::Identity()).norm());
        }
        return norms;
    };
    const std::vector<float> slow = hold(0.05f, 10.0f, 10);
    const std::vector<float> fast = hold(0.2f, 10.0f, 10);
    for (size_t e = 1; e < slow.size(); ++e)
    {
        EXPECT_GT(slow[e], slow[e - 1]); // flow goes on while the strain stays past the yield
        EXPECT_GT(fast[e], slow[e]);
    }
    // The cap: never above it, and reached under a strong hold.
    for (float maximum : {0.1f, 0.3f})
    {
        const std::vector<float> capped = hold(0.5f, maximum, 40);
        for (float n : capped)
            EXPECT_LE(n, maximum * (1.0f + 1e-5f));
        EXPECT_NEAR(capped.back(), maximum, 1e-5f * maximum);
    }
}

TEST(ShapeMatchingPlasticity, RecoveryDecaysTheDeformationTowardsTheIdentity)
{
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    Matrix4 start = Matrix4::Identity();
    start(1, 1) = 0.6f;
    start(0, 1) = 0.2f;
    struct Case
    {
        float recovery, dt;
    };
    const Case cases[] = {{2.0f, kDt}, {0.5f, 1.0f / 240.0f}, {60.0f, kDt}, {100.0f, kDt}};
    for (const Case& k : cases)
    {
        ClusterMaterial m;
        m.recovery = k.recovery;
        DirectCluster c(rest, m);
        c.Deformation() = start;
        const int evaluations = 10;
        for (int e = 0; e < evaluations; ++e)
            c.Evaluate(k.dt);
        // T - I shrinks by (1 - min(dt recovery, 1)) per evaluation: with
        // dt recovery >= 1, at once.
        const float factor =
            std::pow(1.0f - std::min(k.dt * k.recovery, 1.0f), static_cast<float>(evaluations));
        const Matrix4 expected = Matrix4::Identity() + (start - Matrix4::Identity()) * factor;
        EXPECT_LT((c.Deformation() - expected).norm(), 1e-5f) << "recovery " << k.recovery;
        // The rest data was recomputed for it: the rest moment is that of T.
        EXPECT_TRUE(c.batch->data->invRestMoments[0].allFinite());
    }
    // Recovery at 0 or below leaves T alone.
    for (float none : {0.0f, -1.0f})
    {
        ClusterMaterial m;
        m.recovery = none;
        DirectCluster c(rest, m);
        c.Deformation() = start;
        c.Evaluate();
        EXPECT_EQ(c.Deformation(), start);
    }
}

// --- small, fixed and degenerate clusters -------------------------------------------

TEST(ShapeMatching, ClusterOfOneParticleFollowsItsOrientation)
{
    const Quaternion restQ(Eigen::AngleAxisf(0.7f, Vector3(0, 1, 0)));
    const Quaternion turned = Quaternion(Eigen::AngleAxisf(1.1f, Vector3(1, 1, 0).normalized())) * restQ;
    for (const Vector4& inverseInertia : {Vector4(1, 1, 1, 0), Vector4(1, 2, 0.5f, 0)})
    {
        DirectCluster c({Vector4(0.3f, -0.2f, 0.5f, 1.0f)}, ClusterMaterial{}, inverseInertia);
        c.host.restOrientations[0] = restQ;
        c.batch->RecalculateRestData(c.Group());
        c.host.orientations[0] = turned;
        c.host.positions[0] = Vector4(1.0f, 2.0f, 3.0f, 0.0f);
        c.Evaluate();
        EXPECT_LT(Angle(c.shape * (turned * restQ.conjugate()).conjugate()), 1e-5f);
        EXPECT_LT(Angle(c.host.orientations[0] * turned.conjugate()), 1e-5f);
        // Its goal is where it is: nothing moves.
        EXPECT_EQ(c.host.positions[0], Vector4(1.0f, 2.0f, 3.0f, 0.0f));
        EXPECT_TRUE(c.com.head<3>().isApprox(Vector3(1, 2, 3), 1e-6f));
    }
}

TEST(ShapeMatching, ClusterOfFixedParticlesMovesNothing)
{
    // All particles fixed, and held out of their rest shape: nothing may move
    // and everything the evaluation writes stays finite.
    const AlignedVector<Vector4> rest = Block(3, 0.1f);
    ClusterMaterial m;
    m.yield = 0.01f;
    m.creep = 0.3f;
    m.maxDeformation = 0.5f;
    ClusterHost c(rest, m);
    const AlignedVector<Vector4> squashed = Squashed(rest, 0.5f, 1.1f);
    for (int i = 0; i < c.host.count; ++i)
    {
        c.host.invMasses[i] = 0.0f;
        c.host.positions[i] = squashed[i];
    }
    CalculateRestShapeMatching(c.host.solver, c.batch);
    EXPECT_NEAR(c.restCom.w(), 27.0f * 10000.0f, 1.0f); // each weighs 10000
    for (int step = 0; step < 10; ++step)
        c.host.Step(kDt);
    for (int i = 0; i < c.host.count; ++i)
        EXPECT_EQ(c.host.positions[i].head<3>(), squashed[i].head<3>()) << "particle " << i;
    EXPECT_TRUE(c.com.allFinite());
    EXPECT_TRUE(c.shape.coeffs().allFinite());
    EXPECT_NEAR(c.shape.norm(), 1.0f, 1e-5f);
    EXPECT_TRUE(c.Deformation().allFinite());
}

TEST(ShapeMatchingDegenerate, FlatAndCollinearClustersMatchWithoutNaNOrFlow)
{
    // Point-like particles (inverse inertia so large that their inertia terms
    // vanish) in a plane or on a line: the rest moment is singular. Moved
    // rigidly, such a cluster must be matched exactly, with plastic flow on and
    // a low yield: no correction, no flow, nothing non-finite.
    AlignedVector<Vector4> flat, line;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            flat.emplace_back(0.1f * static_cast<float>(x), 0.1f * static_cast<float>(y), 0.0f, 1.0f);
    for (int x = 0; x < 5; ++x)
        line.emplace_back(0.1f * static_cast<float>(x), 0.0f, 0.0f, 1.0f);
    const Quaternion R(Eigen::AngleAxisf(0.9f, Vector3(0.3f, -1.0f, 0.4f).normalized()));
    const Vector4 offset(0.4f, -0.1f, 0.2f, 0.0f);
    for (const auto& [points, collinear] : {std::pair<AlignedVector<Vector4>, bool>{flat, false},
                                            std::pair<AlignedVector<Vector4>, bool>{line, true}})
    {
        ClusterMaterial m;
        m.stiffness = 1.0f;
        m.yield = 0.01f;
        m.creep = 0.5f;
        m.maxDeformation = 1.0f;
        DirectCluster c(points, m, Vector4::Constant(1e30f));
        ASSERT_TRUE(c.batch->data->invRestMoments[0].allFinite());
        AlignedVector<Vector4> moved;
        for (const Vector4& p : points)
        {
            Vector4 x = offset;
            x.head<3>() += R * p.head<3>();
            moved.push_back(x);
        }
        for (int e = 0; e < 40; ++e)
        {
            for (int i = 0; i < c.host.count; ++i)
                c.host.positions[i] = moved[i];
            c.Evaluate();
            for (int i = 0; i < c.host.count; ++i)
                ASSERT_LT((c.host.positions[i] - moved[i]).head<3>().norm(), 1e-5f)
                    << (collinear ? "line" : "plane") << " particle " << i << " evaluation " << e;
        }
        EXPECT_LT((c.Deformation() - Matrix4::Identity()).norm(), 1e-4f) << (collinear ? "line" : "plane");
        EXPECT_TRUE(c.shape.coeffs().allFinite());
        // The rotation found maps the rest shape onto the moved one: fully for
        // the plane; for the line, its direction (the turn about it is free).
        if (collinear)
        {
            EXPECT_LT((c.shape * Vector3::UnitX() - R * Vector3::UnitX()).norm(), 1e-5f);
        }
        else
        {
            EXPECT_LT(Angle(c.shape * R.conjugate()), 1e-4f);
        }
    }
}

TEST(ShapeMatchingKernels, SingularRestMomentGetsAPseudoInverse)
{
    struct Case
    {
        Vector3 values;
        int rank;
    };
    const Case cases[] = {{Vector3(2.0f, 0.5f, 0.1f), 3},
                          {Vector3(2.0f, 0.5f, 0.0f), 2},
                          {Vector3(2.0f, 1e-9f, 0.0f), 1},
                          {Vector3(0.0f, 0.0f, 0.0f), 0}};
    const Matrix3 V = Quaternion(Eigen::AngleAxisf(0.8f, Vector3(1, -2, 3).normalized())).toRotationMatrix();
    for (const Case& k : cases)
    {
        Matrix4 D = Matrix4::Zero();
        D.topLeftCorner<3, 3>() = V * k.values.asDiagonal() * V.transpose();
        D(3, 3) = 1.0f;
        Matrix4 range;
        const Matrix4 X = ShapeMatchingKernels::InvertRestMoment(D, range);
        ASSERT_TRUE(X.allFinite()) << "rank " << k.rank;
        // The Moore-Penrose conditions that matter here: D X D = D, X D X = X,
        // and the range projector D X, of rank k.rank (+1 for the fourth lane).
        EXPECT_LT((D * X * D - D).norm(), 1e-5f) << "rank " << k.rank;
        EXPECT_LT((X * D * X - X).norm(), 1e-4f * std::max(1.0f, X.norm())) << "rank " << k.rank;
        EXPECT_LT((D * X - range).norm(), 1e-5f) << "rank " << k.rank;
        EXPECT_NEAR(range.trace(), static_cast<float>(k.rank + 1), 1e-5f) << "rank " << k.rank;
        if (k.rank == 3)
        {
            EXPECT_EQ(range, Matrix4::Identity());
        }
    }
}

// --- unbound arrays -------------------------------------------------------------------

// Under ThreadSanitizer a checked build runs neither: death tests fork a
// threaded process, and the skipping variant would stop at the check.
#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
TEST(ShapeMatchingDeathTest, AnUnboundArrayIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        Vector4* ParticleArrays::*vectors;
        Quaternion* ParticleArrays::*quaternions;
        float* ParticleArrays::*floats;
        const char* name;
    };
    const Case cases[] = {
        {&ParticleArrays::positions, nullptr, nullptr, "positions"},
        {&ParticleArrays::restPositions, nullptr, nullptr, "rest positions"},
        {&ParticleArrays::inverseInertiaTensors, nullptr, nullptr, "inverse inertia tensors"},
        {&ParticleArrays::positionDeltas, nullptr, nullptr, "position deltas"},
        {nullptr, &ParticleArrays::orientations, nullptr, "orientations"},
        {nullptr, &ParticleArrays::restOrientations, nullptr, "rest orientations"},
        {nullptr, nullptr, &ParticleArrays::invMasses, "inverse masses"},
    };
    for (const Case& k : cases)
    {
        DirectCluster c(Block(2, 0.1f), ClusterMaterial{});
        ParticleArrays& arrays = c.host.solver;
        if (k.vectors)
            arrays.*k.vectors = nullptr;
        if (k.quaternions)
            arrays.*k.quaternions = nullptr;
        if (k.floats)
            arrays.*k.floats = nullptr;
        EXPECT_DEATH(c.Evaluate(), k.name);
        EXPECT_DEATH(c.Group().EvaluateJacobi(kDt), k.name);
    }
    // The rest data, and the batch's own arrays.
    {
        DirectCluster c(Block(2, 0.1f), ClusterMaterial{});
        c.host.solver.restOrientations = nullptr;
        EXPECT_DEATH(c.batch->RecalculateRestData(c.Group()), "rest orientations");
    }
    {
        DirectCluster c(Block(2, 0.1f), ClusterMaterial{});
        c.batch->data->shapeOrientations = nullptr;
        EXPECT_DEATH(c.Evaluate(), "shape orientations");
    }
}
#elif !QUOR_ASSERTS_ENABLED
TEST(ShapeMatching, ABatchWithAnUnboundArrayIsSkipped)
{
    const AlignedVector<Vector4> rest = Block(2, 0.1f);
    const AlignedVector<Vector4> squashed = Squashed(rest, 0.5f, 1.0f);
    DirectCluster c(rest, ClusterMaterial{});
    for (int i = 0; i < c.host.count; ++i)
        c.host.positions[i] = squashed[i];
    c.host.solver.restOrientations = nullptr;
    c.Evaluate();
    c.Group().EvaluateJacobi(kDt);
    for (int i = 0; i < c.host.count; ++i)
        EXPECT_EQ(c.host.positions[i], squashed[i]);
}
#endif

// --- the interface ---------------------------------------------------------------------

TEST(ShapeMatchingApi, SetKeepsExistingDeformationsAndStartsNewClustersUndeformed)
{
    QuorHandle* batch = CreateBatch(QuorConstraintShapeMatching);
    auto* b = static_cast<RawShapeMatchingConstraintBatch*>(ObjHandle<ConstraintBatchBase>::Get(batch));
    ASSERT_NE(b, nullptr);
    const int32_t indices[3] = {0, 1, 2}, first[3] = {0, 1, 2}, counts[3] = {1, 1, 1}, orient[3] = {1, 1, 1};
    const float parameters[15] = {};
    AlignedVector<Vector4> restComs(3, Vector4::Zero()), coms(3, Vector4::Zero());
    AlignedVector<Quaternion> shapes(3, Quaternion::Identity());
    SetShapeMatchingConstraints(batch, indices, first, counts, orient, parameters, C(restComs.data()),
                                C(coms.data()), C(shapes.data()), 1);
    EXPECT_EQ(GetBatchConstraintCount(batch), 1);
    EXPECT_EQ(b->maxParticleMass, 10000.0f);
    Matrix4 kept = Matrix4::Identity();
    kept(0, 0) = 0.7f;
    b->data->plasticDeformations[0] = kept;
    b->data->invRestMoments[0] = Matrix4::Identity();
    SetShapeMatchingConstraints(batch, indices, first, counts, orient, parameters, C(restComs.data()),
                                C(coms.data()), C(shapes.data()), 3);
    EXPECT_EQ(GetBatchConstraintCount(batch), 3);
    ASSERT_EQ(b->data->plasticDeformations.size(), 3u);
    EXPECT_EQ(b->data->plasticDeformations[0], kept);
    EXPECT_EQ(b->data->invRestMoments[0], Matrix4::Identity());
    for (size_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ(b->data->plasticDeformations[i], Matrix4::Identity());
        EXPECT_EQ(b->data->invRestMoments[i], Matrix4::Zero());
    }
    EXPECT_EQ(b->data->particleIndices, indices);
    EXPECT_EQ(b->data->shapeOrientations, shapes.data());
    // Nothing reports forces.
    float forces[3] = {-1, -1, -1};
    EXPECT_EQ(GetBatchConstraintForces(batch, forces, 3, 0), 0);

    // Another kind's batch, null boxes: ignored.
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    SetShapeMatchingConstraints(distance, indices, first, counts, orient, parameters, C(restComs.data()),
                                C(coms.data()), C(shapes.data()), 3);
    EXPECT_EQ(GetBatchConstraintCount(distance), 0);
    SetShapeMatchingConstraints(nullptr, indices, first, counts, orient, parameters, C(restComs.data()),
                                C(coms.data()), C(shapes.data()), 3);
    QuorCoreTest::HostSolver host(3);
    CalculateRestShapeMatching(nullptr, batch);
    CalculateRestShapeMatching(host.solver, nullptr);
    CalculateRestShapeMatching(host.solver, distance);
    EXPECT_EQ(restComs[0], Vector4::Zero());
    DestroyBatch(distance);
    DestroyBatch(batch);
}

TEST(ShapeMatchingApi, RestDataIsTheMassWeightedCentreAndNothingMovesBeforeIt)
{
    AlignedVector<Vector4> points = {Vector4(0, 0, 0, 1), Vector4(1, 0, 0, 1), Vector4(0, 2, 0, 1)};
    DirectCluster c(points, ClusterMaterial{});
    // Masses 1, 2 and the fixed 10000.
    c.host.invMasses[0] = 1.0f;
    c.host.invMasses[1] = 0.5f;
    c.host.invMasses[2] = 0.0f;
    c.batch->RecalculateRestData(c.Group());
    const float M = 1.0f + 2.0f + 10000.0f;
    EXPECT_NEAR(c.restCom.w(), M, 1e-2f);
    EXPECT_NEAR(c.restCom.x(), 2.0f / M, 1e-7f);
    EXPECT_NEAR(c.restCom.y(), 20000.0f / M, 1e-5f);

    // A cluster whose rest data was never calculated (zeroed restComs) makes
    // no corrections and leaves its orientation alone.
    DirectCluster fresh(points, ClusterMaterial{});
    fresh.restCom = Vector4::Zero();
    fresh.batch->data->invRestMoments[0].setZero();
    const AlignedVector<Vector4> squashed = Squashed(points, 0.5f, 1.0f);
    for (int i = 0; i < 3; ++i)
        fresh.host.positions[i] = squashed[i];
    fresh.host.orientations[0] = Quaternion(Eigen::AngleAxisf(0.3f, Vector3::UnitZ()));
    fresh.Evaluate();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fresh.host.positions[i], squashed[i]);
    EXPECT_EQ(fresh.shape.coeffs(), Quaternion::Identity().coeffs());
}

TEST(ShapeMatching, StiffnessZeroAndOrientingOnlyTheFirstParticle)
{
    const AlignedVector<Vector4> rest = Block(2, 0.1f);
    const Quaternion R(Eigen::AngleAxisf(0.5f, Vector3::UnitY()));
    for (int orientAll : {0, 1})
    {
        ClusterMaterial soft;
        soft.stiffness = 0.0f;
        // Point-like particles: the positions alone give the rotation.
        DirectCluster c(rest, soft, Vector4::Constant(1e30f));
        c.orient = orientAll;
        AlignedVector<Vector4> turned;
        for (int i = 0; i < c.host.count; ++i)
        {
            Vector4 x = Vector4::Zero();
            x.head<3>() = R * rest[i].head<3>() * 1.2f; // turned and stretched
            turned.push_back(x);
            c.host.positions[i] = x;
        }
        c.Evaluate();
        // Positions stay, the state is still written.
        for (int i = 0; i < c.host.count; ++i)
            EXPECT_EQ(c.host.positions[i], turned[i]);
        EXPECT_LT(Angle(c.shape * R.conjugate()), 1e-3f);
        EXPECT_LT(c.com.head<3>().norm(), 1e-6f);
        for (int i = 0; i < c.host.count; ++i)
        {
            const bool oriented = i == 0 || orientAll != 0;
            EXPECT_EQ(Angle(c.host.orientations[i]) > 0.4f, oriented) << "particle " << i;
        }
    }
}
