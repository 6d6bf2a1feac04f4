// Rod constraints (stretch-shear and bend-twist): the one-constraint solves
// against the constraint functions they project (the error a projection
// leaves is the compliance times the multiplier), their degenerate inputs, and
// rods stepped through the C interface: a clamped cantilever against
// Euler-Bernoulli, twist carried along a rod, segment lengths of a falling
// rod, fixed rods, and the same bits from one worker as from many.
#include "api/ObjHandle.h"
#include "constraints/RawBendTwistConstraintBatch.h"
#include "constraints/RawStretchShearConstraintBatch.h"
#include "quor/quor.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace Quor;
using QuorCoreTest::C;
using QuorCoreTest::HostSolver;
using QuorCoreTest::ScopedWorkerCount;

namespace
{
Quaternion RandomRotation(std::mt19937& rng)
{
    std::normal_distribution<float> n;
    Quaternion q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return q;
}

Vector3 RandomDirection(std::mt19937& rng)
{
    std::normal_distribution<float> n;
    return Vector3(n(rng), n(rng), n(rng)).normalized();
}

// A rotation by `angle` about `axis`.
Quaternion Turn(float angle, const Vector3& axis)
{
    return Quaternion(Eigen::AngleAxisf(angle, axis.normalized()));
}

Vector4 Point(const Vector3& v)
{
    return Vector4(v.x(), v.y(), v.z(), 0.0f);
}

// The stretch-shear constraint function: the segment in its frame, over the
// rest length, against the unit z axis.
Vector3 StretchShearError(const Vector4& xa, const Vector4& xb, const Quaternion& q, const Quaternion& local,
                          float restLength)
{
    return (q * local).conjugate() * Vector3((xb - xa).head<3>()) / restLength - Vector3::UnitZ();
}

// The bend-twist constraint function, against the nearer sign of the rest value.
Vector3 BendTwistError(const Quaternion& q1, const Quaternion& q2, const Quaternion& rest)
{
    const Vector4 omega = (q1.conjugate() * q2).coeffs();
    const Vector4 minus = omega - rest.coeffs();
    const Vector4 plus = omega + rest.coeffs();
    return (minus.squaredNorm() > plus.squaredNorm() ? plus : minus).head<3>();
}

Quaternion Corrected(Quaternion q, const Quaternion& delta)
{
    q.coeffs() += delta.coeffs();
    q.normalize();
    return q;
}

// ---------------------------------------------------------------------------
// Stretch-shear, one constraint.

struct StretchShearCase
{
    float wa, wb, wq;
    float compliance; // over dt^2, all three components
};

// A segment of rest length 0.1 near its rest pose in a random frame: the
// frame particle's orientation q and the local rotation are random, the
// segment follows their product's z axis, then is displaced by up to 2 % of
// its length in a random direction.
struct Segment
{
    Vector4 xa, xb;
    Quaternion q, local;
    float restLength = 0.1f;
};

Segment RandomSegment(std::mt19937& rng, float displacement)
{
    Segment s;
    s.q = RandomRotation(rng);
    s.local = RandomRotation(rng);
    s.xa = Point(Vector3(0.3f, -0.2f, 0.5f));
    const Vector3 axis = (s.q * s.local) * Vector3::UnitZ();
    s.xb = s.xa + Point(s.restLength * axis + displacement * s.restLength * RandomDirection(rng));
    return s;
}

TEST(StretchShearSolve, SegmentAtRestAlongItsFrameIsLeftAlone)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial)
    {
        const Segment s = RandomSegment(rng, 0.0f);
        Vector3 lambda = Vector3::Zero();
        Vector4 da, db;
        Quaternion dq;
        RawStretchShearConstraintBatch::SolveStretchShearConstraint(
            s.xa, s.xb, s.q, 1.0f, 1.0f, 1.0f, s.restLength, s.local, Vector3::Zero(), lambda, da, db, dq);
        // Zero up to the rounding of rotating the segment into its frame.
        EXPECT_LT(lambda.norm(), 1e-6f) << trial;
        EXPECT_LT(da.norm(), 1e-6f) << trial;
        EXPECT_LT(db.norm(), 1e-6f) << trial;
        EXPECT_LT(dq.coeffs().norm(), 1e-6f) << trial;
    }
}

// One projection from zero multipliers leaves C' = alphaTilde * lambda to
// first order in the displacement (with zero compliance: removes the error).
// The stretch component shares the weight of the frame's rotation, which
// cannot change a length, so with a free frame it is only reduced.
TEST(StretchShearSolve, ProjectionLeavesComplianceTimesMultiplier)
{
    const StretchShearCase cases[] = {{1.0f, 1.0f, 0.0f, 0.0f},  {1.0f, 0.0f, 0.0f, 0.0f},
                                      {0.0f, 2.0f, 0.0f, 0.0f},  {1.0f, 1.0f, 50.0f, 0.0f},
                                      {0.0f, 0.0f, 50.0f, 0.0f}, {1.0f, 3.0f, 200.0f, 0.0f},
                                      {1.0f, 1.0f, 0.0f, 20.0f}, {1.0f, 1.0f, 50.0f, 40.0f}};
    std::mt19937 rng(11);
    for (const StretchShearCase& c : cases)
        for (int trial = 0; trial < 20; ++trial)
        {
            Segment s = RandomSegment(rng, 0.02f);
            const Vector3 before = StretchShearError(s.xa, s.xb, s.q, s.local, s.restLength);
            const Vector3 alphaTilde = Vector3::Constant(c.compliance);
            Vector3 lambda = Vector3::Zero();
            Vector4 da, db;
            Quaternion dq;
            RawStretchShearConstraintBatch::SolveStretchShearConstraint(
                s.xa, s.xb, s.q, c.wa, c.wb, c.wq, s.restLength, s.local, alphaTilde, lambda, da, db, dq);
            EXPECT_EQ(da.w(), 0.0f);
            EXPECT_EQ(db.w(), 0.0f);
            const Vector3 after =
                StretchShearError(s.xa + da, s.xb + db, Corrected(s.q, dq), s.local, s.restLength);
            // The constraint measured in lengths: C times the rest length.
            const Vector3 residual = (after - alphaTilde.cwiseProduct(lambda)) * s.restLength;
            const float tolerance = 0.1f * before.norm() * s.restLength;
            SCOPED_TRACE(testing::Message() << "wa " << c.wa << " wb " << c.wb << " wq " << c.wq
                                            << " compliance " << c.compliance << " trial " << trial);
            EXPECT_LT(std::abs(residual.x()), tolerance);
            EXPECT_LT(std::abs(residual.y()), tolerance);
            if (c.wq == 0.0f)
            {
                EXPECT_LT(std::abs(residual.z()), tolerance);
            }
            else if (c.wa + c.wb > 0.0f)
            {
                EXPECT_LT(std::abs(after.z()), std::abs(before.z()));
            }
        }
}

// The correction of the frame's coefficients is orthogonal to them, a pure
// rotation: it cannot shrink the orientation, even for a segment pointing
// against its frame, where a part along q of -q would leave the zero
// quaternion after normalisation.
TEST(StretchShearSolve, FrameCorrectionIsARotationEvenForAReversedSegment)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 30; ++trial)
    {
        Segment s = RandomSegment(rng, 0.5f);
        Vector3 lambda = Vector3::Zero();
        Vector4 da, db;
        Quaternion dq;
        RawStretchShearConstraintBatch::SolveStretchShearConstraint(
            s.xa, s.xb, s.q, 1.0f, 1.0f, 100.0f, s.restLength, s.local, Vector3::Zero(), lambda, da, db, dq);
        EXPECT_NEAR(dq.coeffs().dot(s.q.coeffs()), 0.0f, 1e-5f * (1.0f + dq.coeffs().norm())) << trial;
    }

    // Fixed ends at the rest length, exactly against the frame's z axis.
    const Quaternion q = Turn(0.4f, Vector3(1, 2, 3));
    const float L = 0.25f;
    const Vector4 xa = Vector4::Zero();
    const Vector4 xb = Point(-L * (q * Vector3::UnitZ()));
    Vector3 lambda = Vector3::Zero();
    Vector4 da, db;
    Quaternion dq;
    RawStretchShearConstraintBatch::SolveStretchShearConstraint(
        xa, xb, q, 0.0f, 0.0f, 1.0f, L, Quaternion::Identity(), Vector3::Zero(), lambda, da, db, dq);
    EXPECT_NEAR(lambda.z(), -2.0f / (4.0f * L), 1e-5f) << "the stretch is still measured";
    Quaternion sum = q;
    sum.coeffs() += dq.coeffs();
    EXPECT_NEAR(sum.coeffs().norm(), 1.0f, 1e-5f);
    EXPECT_TRUE(Corrected(q, dq).coeffs().allFinite());
}

TEST(StretchShearSolve, ZeroRestLengthPullsTheEndsTogetherAndStaysFinite)
{
    const Quaternion q = Turn(1.0f, Vector3(0, 1, 1));
    for (const Vector3& gap : {Vector3(0.3f, -0.1f, 0.2f), Vector3(0.0f, 0.0f, 0.0f)})
    {
        const Vector4 xa = Vector4(1, 1, 1, 0);
        const Vector4 xb = xa + Point(gap);
        Vector3 lambda = Vector3::Zero();
        Vector4 da, db;
        Quaternion dq;
        RawStretchShearConstraintBatch::SolveStretchShearConstraint(
            xa, xb, q, 1.0f, 1.0f, 1.0f, 0.0f, Quaternion::Identity(), Vector3::Zero(), lambda, da, db, dq);
        ASSERT_TRUE(lambda.allFinite() && da.allFinite() && db.allFinite() && dq.coeffs().allFinite());
        // Equal masses meet in the middle; the frame has no lever at length 0.
        EXPECT_LT(((xb + db) - (xa + da)).norm(), 1e-5f) << gap.transpose();
        EXPECT_EQ(dq.coeffs(), Vector4::Zero());
    }
}

TEST(StretchShearSolve, FixedFrameLeavesTheCorrectionToTheEnds)
{
    std::mt19937 rng(5);
    const Segment s = RandomSegment(rng, 0.02f);
    Vector3 lambda = Vector3::Zero();
    Vector4 da, db;
    Quaternion dq;
    RawStretchShearConstraintBatch::SolveStretchShearConstraint(
        s.xa, s.xb, s.q, 1.0f, 1.0f, 0.0f, s.restLength, s.local, Vector3::Zero(), lambda, da, db, dq);
    EXPECT_EQ(dq.coeffs(), Vector4::Zero());
    EXPECT_GT(da.norm(), 0.0f);
    EXPECT_GT(db.norm(), 0.0f);
    EXPECT_LT(StretchShearError(s.xa + da, s.xb + db, s.q, s.local, s.restLength).norm(), 1e-3f);
}

// ---------------------------------------------------------------------------
// Bend-twist, one constraint.

TEST(BendTwistSolve, RestRotationOfEitherSignIsLeftAlone)
{
    std::mt19937 rng(13);
    for (int trial = 0; trial < 20; ++trial)
    {
        const Quaternion q1 = RandomRotation(rng);
        Quaternion rest = RandomRotation(rng);
        for (float sign : {1.0f, -1.0f})
        {
            Quaternion signedRest = rest;
            signedRest.coeffs() *= sign;
            const Quaternion q2 = q1 * signedRest;
            Vector3 lambda = Vector3::Zero();
            Quaternion d1, d2;
            RawBendTwistConstraintBatch::SolveBendTwistConstraint(q1, q2, 1.0f, 1.0f, rest, Vector3::Zero(),
                                                                  lambda, d1, d2);
            EXPECT_LT(lambda.norm(), 1e-6f) << trial << " sign " << sign;
            EXPECT_LT(d1.coeffs().norm(), 1e-6f) << trial << " sign " << sign;
            EXPECT_LT(d2.coeffs().norm(), 1e-6f) << trial << " sign " << sign;
        }
    }
}

// As for stretch-shear: one projection leaves C = alphaTilde * lambda to first
// order, whichever sign the rest rotation is given with.
TEST(BendTwistSolve, ProjectionLeavesComplianceTimesMultiplier)
{
    struct Case
    {
        float w1, w2, compliance;
    };
    const Case cases[] = {{1.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {2.0f, 0.0f, 0.0f},
                          {3.0f, 0.5f, 0.0f}, {1.0f, 1.0f, 2.0f}, {0.5f, 0.0f, 5.0f}};
    std::mt19937 rng(17);
    for (const Case& c : cases)
        for (int trial = 0; trial < 20; ++trial)
        {
            const Quaternion q1 = RandomRotation(rng);
            const Quaternion rest = Turn(0.3f, RandomDirection(rng));
            const float sign = trial % 2 ? -1.0f : 1.0f;
            Quaternion q2 = q1 * rest * Turn(0.05f, RandomDirection(rng));
            q2.coeffs() *= sign;
            const Vector3 before = BendTwistError(q1, q2, rest);
            const Vector3 alphaTilde = Vector3::Constant(c.compliance);
            Vector3 lambda = Vector3::Zero();
            Quaternion d1, d2;
            RawBendTwistConstraintBatch::SolveBendTwistConstraint(q1, q2, c.w1, c.w2, rest, alphaTilde,
                                                                  lambda, d1, d2);
            const Vector3 after = BendTwistError(Corrected(q1, d1), Corrected(q2, d2), rest);
            SCOPED_TRACE(testing::Message() << "w1 " << c.w1 << " w2 " << c.w2 << " compliance "
                                            << c.compliance << " trial " << trial);
            EXPECT_LT((after - alphaTilde.cwiseProduct(lambda)).norm(), 0.1f * before.norm());
            if (c.w1 == 0.0f)
            {
                EXPECT_EQ(d1.coeffs(), Vector4::Zero());
            }
            if (c.w2 == 0.0f)
            {
                EXPECT_EQ(d2.coeffs(), Vector4::Zero());
            }
        }
}

TEST(BendTwistSolve, FixedFramesMoveNothingAndStayFinite)
{
    const Quaternion q1 = Turn(0.3f, Vector3(1, 0, 0));
    const Quaternion q2 = Turn(2.0f, Vector3(0, 1, 1));
    Vector3 lambda = Vector3::Zero();
    for (int iteration = 0; iteration < 10; ++iteration)
    {
        Quaternion d1, d2;
        RawBendTwistConstraintBatch::SolveBendTwistConstraint(q1, q2, 0.0f, 0.0f, Quaternion::Identity(),
                                                              Vector3::Zero(), lambda, d1, d2);
        EXPECT_EQ(d1.coeffs(), Vector4::Zero());
        EXPECT_EQ(d2.coeffs(), Vector4::Zero());
    }
    EXPECT_TRUE(lambda.allFinite());
}

// ---------------------------------------------------------------------------
// Rods stepped by a solver.

struct RodOptions
{
    int segments = 20;
    float length = 1.0f;
    // The rod runs from the origin along this direction; the particles'
    // orientations start as the identity, and the local orientation of every
    // segment turns z onto the direction.
    Vector3 direction = Vector3::UnitZ();
    // Of the interior particles; the tip has half the mass.
    float invMass = 20.0f;
    float invRotationalMass = 1.0f;
    Vector3 stretchShear = Vector3::Zero(); // compliances (shear x, y, stretch)
    Vector3 bendTwist = Vector3::Zero();    // compliances (bend x, y, twist)
    // Clamp the root frame to a fixed clamp particle's orientation.
    bool clamp = true;
};

// A rod of `segments` segments through the C interface. Particles 0 .. N are
// the nodes (node 0 fixed), segment i runs from node i to node i + 1 and its
// frame is node i's orientation; particle N + 1 is the clamp, fixed in
// position and orientation. Frames i and i + 1 are held by a bend-twist
// constraint at node i + 1, which stands for a length L of rod (EI = L / (4
// alpha), see the cantilever). The clamp holds frame 0 at node 0, where the
// rod's first half segment ends, so that link has half the compliance.
// Constraints sharing a particle go to different batches: stretch-shear and
// bend-twist by parity, odd after even, the clamp before both bend-twist ones.
class Rod
{
public:
    explicit Rod(const RodOptions& o) : n(o.segments), segment(o.length / o.segments), host(o.segments + 2)
    {
        const Quaternion local = Quaternion::FromTwoVectors(Vector3::UnitZ(), o.direction);
        for (int i = 0; i <= n; ++i)
        {
            host.positions[i] = Point(o.direction.normalized() * (segment * static_cast<float>(i)));
            host.invMasses[i] = i == 0 ? 0.0f : (i == n ? 2.0f * o.invMass : o.invMass);
            host.invRotationalMasses[i] = i == n ? 0.0f : o.invRotationalMass;
        }
        host.invMasses[n + 1] = 0.0f;
        host.invRotationalMasses[n + 1] = 0.0f;

        for (int parity = 0; parity < 2; ++parity)
        {
            Batch& s = stretchShear[parity];
            for (int i = parity; i < n; i += 2)
            {
                s.indices.insert(s.indices.end(), {i, i + 1});
                s.frames.push_back(i);
                s.lengths.push_back(segment);
                s.rotations.push_back(local);
                s.compliances.insert(s.compliances.end(),
                                     {o.stretchShear.x(), o.stretchShear.y(), o.stretchShear.z()});
            }
            s.Create(QuorConstraintStretchShear);
            SetStretchShearConstraints(s.box, s.indices.data(), s.frames.data(), s.lengths.data(),
                                       C(s.rotations.data()), s.compliances.data(), s.Count());
            SetActiveConstraints(s.box, s.Count());

            Batch& b = bendTwist[parity];
            for (int j = parity; j + 1 < n; j += 2)
                b.Link(j, j + 1, o.bendTwist);
            b.Create(QuorConstraintBendTwist);
            b.SetBendTwist();
        }
        if (o.clamp)
        {
            clamp.Link(n + 1, 0, o.bendTwist / 2.0f);
            clamp.Create(QuorConstraintBendTwist);
            clamp.SetBendTwist();
            AddBatch(host.solver, clamp.box);
            SetDependency(bendTwist[0].box, clamp.box);
        }
        SetDependency(stretchShear[1].box, stretchShear[0].box);
        SetDependency(bendTwist[1].box, bendTwist[0].box);
        for (int parity = 0; parity < 2; ++parity)
        {
            AddBatch(host.solver, stretchShear[parity].box);
            AddBatch(host.solver, bendTwist[parity].box);
        }
    }

    // Both kinds: the evaluation order and the iterations.
    void SetIterations(int order, int iterations)
    {
        host.SetGroup(QuorConstraintStretchShear, order, iterations);
        host.SetGroup(QuorConstraintBendTwist, order, iterations);
    }

    float MaxRelativeStretch() const
    {
        float worst = 0.0f;
        for (int i = 0; i < n; ++i)
            worst = std::max(worst,
                             std::abs((host.positions[i + 1] - host.positions[i]).norm() / segment - 1.0f));
        return worst;
    }

    struct Batch
    {
        std::vector<int32_t> indices, frames;
        std::vector<float> lengths, compliances;
        AlignedVector<Quaternion> rotations; // local orientations or rest Darboux values
        QuorHandle* box = nullptr;

        int Count() const { return static_cast<int>(lengths.empty() ? rotations.size() : lengths.size()); }
        void Link(int f1, int f2, const Vector3& compliance)
        {
            frames.insert(frames.end(), {f1, f2});
            rotations.push_back(Quaternion::Identity());
            compliances.insert(compliances.end(), {compliance.x(), compliance.y(), compliance.z()});
        }
        void Create(int type)
        {
            box = CreateBatch(type);
            ASSERT_NE(box, nullptr);
        }
        void SetBendTwist()
        {
            SetBendTwistConstraints(box, frames.data(), C(rotations.data()), compliances.data(), Count());
            SetActiveConstraints(box, Count());
        }
        ~Batch() { DestroyBatch(box); }
    };

    const int n;
    const float segment;
    HostSolver host;
    Batch stretchShear[2], bendTwist[2], clamp;
};

// A cantilever of 20 segments clamped at one end sags under its own weight as
// an Euler-Bernoulli beam: tip deflection w = q l^4 / (8 EI) for a load q per
// length.
//
// From compliance to EI: a bend-twist constraint measures the vector part of
// the relative rotation, sin(theta / 2) ~ theta / 2, and XPBD with compliance
// alpha stores the energy C^2 / (2 alpha) = theta^2 / (8 alpha). A beam of
// bending stiffness EI bent by theta over a length L stores EI theta^2 / (2 L).
// So EI = L / (4 alpha), alpha = L / (4 EI), L the length the link stands for
// (a segment; half a segment at the clamp). The shear and stretch are rigid
// (compliance 0), so there is no shear deflection.
//
// Here l = 1 m, mass 1 kg/m lumped at the nodes (0.05 kg, 0.025 kg at the
// tip), g = 9.81 m/s^2 and EI chosen for w = 0.02 m: EI = 9.81 / 0.16 =
// 61.3 N m^2, alpha = 0.05 / (4 EI) = 2.04e-4 / (N m). Curvature lumped at
// the nodes with these lengths gives 0.02005 m, 0.25 % above w; what is left
// is XPBD's own softening when a step's iterations do not converge (about
// 1 % at the tip and 5 % near the root at 100 iterations). Iterations of a step take corrections of the
// frames far below float_epsilon, which must not be lost: 100 iterations
// with such corrections dropped leave a rod four times too stiff.
// The rotational masses only change how the rod gets to rest.
TEST(RodSolver, CantileverTipDeflectsAsEulerBernoulliPredicts)
{
    const float l = 1.0f, g = 9.81f, massPerLength = 1.0f, expected = 0.02f;
    const float EI = massPerLength * g * std::pow(l, 4.0f) / (8.0f * expected);
    for (int iterations : {100, 200})
    {
        RodOptions o;
        o.length = l;
        const float L = l / static_cast<float>(o.segments);
        o.invMass = 1.0f / (massPerLength * L);
        const float alpha = L / (4.0f * EI);
        o.bendTwist = Vector3::Constant(alpha);
        Rod rod(o);
        rod.host.SetGravity(-g);
        rod.host.SetDamping(0.99f);
        rod.SetIterations(0, iterations);
        float tip = 0.0f;
        for (int step = 0; step < 1000; ++step)
        {
            rod.host.Step(1.0f / 240.0f);
            if (step == 900)
                tip = rod.host.positions[o.segments].y();
        }
        const float settled = rod.host.positions[o.segments].y();
        SCOPED_TRACE(testing::Message() << iterations << " iterations");
        EXPECT_NEAR(settled, tip, 1e-3f * expected) << "the rod has come to rest";
        EXPECT_NEAR(-settled, expected, 0.1f * expected);
        // And the whole line: w(z) = q z^2 (6 l^2 - 4 l z + z^2) / (24 EI).
        for (int node = 5; node < o.segments; node += 5)
        {
            const float z = L * static_cast<float>(node);
            const float w = massPerLength * g * z * z * (6.0f * l * l - 4.0f * l * z + z * z) / (24.0f * EI);
            EXPECT_NEAR(-rod.host.positions[node].y(), w, 0.1f * w) << "node " << node;
        }
        EXPECT_LT(rod.MaxRelativeStretch(), 1e-3f);
        EXPECT_TRUE(rod.host.AllFinite());
    }
}

// Twisting the clamp by phi about the rod's axis, with the far frame held
// untwisted, carries the twist through every frame: at rest the twist falls
// off linearly with the compliance between a frame and the far end, (N - 1 -
// k) links out of N - 1 / 2 for frame k (the clamp's link has half the
// compliance). Bending and shear stay untouched. Both evaluation orders.
TEST(RodSolver, TwistAtOneEndIsCarriedAlongTheRod)
{
    const float phi = 1.0f;
    for (int order : {0, 1})
    {
        RodOptions o;
        o.bendTwist = Vector3(1e-3f, 1e-3f, 1e-2f);
        o.invRotationalMass = 100.0f;
        Rod rod(o);
        const int n = o.segments;
        rod.host.orientations[n + 1] = Turn(phi, Vector3::UnitZ());
        rod.host.invRotationalMasses[n - 1] = 0.0f; // the far frame
        rod.host.SetDamping(0.99f);
        rod.SetIterations(order, 20);
        for (int step = 0; step < 1500; ++step)
            rod.host.Step(1.0f / 240.0f);
        SCOPED_TRACE(order == 0 ? "sequential" : "parallel");
        for (int k = 0; k < n; ++k)
        {
            const Quaternion& q = rod.host.orientations[k];
            const float twist = 2.0f * std::atan2(q.z(), q.w());
            const float share = static_cast<float>(n - 1 - k) / (static_cast<float>(n - 1) + 0.5f);
            EXPECT_NEAR(twist, phi * share, 0.01f * phi) << "frame " << k;
            EXPECT_LT(std::hypot(q.x(), q.y()), 1e-4f) << "frame " << k << " bent";
        }
        EXPECT_LT(rod.MaxRelativeStretch(), 1e-4f);
        EXPECT_TRUE(rod.host.AllFinite());
    }
}

// A rod along x, pinned at its root but free to turn there, falls and swings
// under gravity with rigid stretch (compliance 0): no segment leaves its rest
// length by more than 1 % at any step. The local orientations turn the
// frames' z axes onto x.
TEST(RodSolver, StiffRodKeepsItsRestLengthsWhileItFalls)
{
    RodOptions o;
    o.direction = Vector3::UnitX();
    o.clamp = false;
    o.bendTwist = Vector3::Constant(1e-2f);
    Rod rod(o);
    rod.host.SetGravity(-9.81f);
    rod.SetIterations(0, 10);
    float worst = 0.0f;
    for (int step = 0; step < 240; ++step)
    {
        rod.host.Step(1.0f / 240.0f);
        worst = std::max(worst, rod.MaxRelativeStretch());
    }
    EXPECT_LT(worst, 0.01f);
    // It did swing down: the tip is well below the pin.
    EXPECT_LT(rod.host.positions[o.segments].y(), -0.3f);
    EXPECT_TRUE(rod.host.AllFinite());
}

// Constraints whose particles all have zero inverse mass and inverse rotational
// mass move nothing, not a bit, even badly violated and with a rest length of
// 0, while their multipliers take large values; everything stays finite.
TEST(RodSolver, ConstraintsOnFixedParticlesMoveNothing)
{
    for (int order : {0, 1})
    {
        RodOptions o;
        o.segments = 6;
        o.bendTwist = Vector3::Zero();
        Rod rod(o);
        std::mt19937 rng(23);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < rod.host.count; ++i)
        {
            rod.host.positions[i] = Vector4(u(rng), u(rng), u(rng), 0.0f);
            rod.host.orientations[i] = RandomRotation(rng);
            rod.host.invMasses[i] = 0.0f;
            rod.host.invRotationalMasses[i] = 0.0f;
        }
        rod.stretchShear[0].lengths[1] = 0.0f;
        rod.host.positions[3] = rod.host.positions[2]; // and coincident ends at length 0
        rod.SetIterations(order, 5);
        const AlignedVector<Vector4> positions = rod.host.positions;
        const AlignedVector<Quaternion> orientations = rod.host.orientations;
        for (int step = 0; step < 5; ++step)
            rod.host.Step(1.0f / 60.0f);
        SCOPED_TRACE(order == 0 ? "sequential" : "parallel");
        EXPECT_EQ(
            std::memcmp(positions.data(), rod.host.positions.data(), positions.size() * sizeof(Vector4)), 0);
        EXPECT_EQ(std::memcmp(orientations.data(), rod.host.orientations.data(),
                              orientations.size() * sizeof(Quaternion)),
                  0);
        for (const auto* batch :
             {&rod.stretchShear[0], &rod.stretchShear[1], &rod.bendTwist[0], &rod.bendTwist[1], &rod.clamp})
        {
            auto* b = ObjHandle<ConstraintBatchBase>::Get(batch->box);
            const auto& lambdas = b->GetConstraintType() == StretchShear
                                      ? static_cast<StretchShearConstraintData*>(b->GetDataPointer())->lambdas
                                      : static_cast<BendTwistConstraintData*>(b->GetDataPointer())->lambdas;
            for (const Vector3& lambda : lambdas)
                EXPECT_TRUE(lambda.allFinite());
        }
        EXPECT_NE(static_cast<StretchShearConstraintData*>(
                      ObjHandle<ConstraintBatchBase>::Get(rod.stretchShear[0].box)->GetDataPointer())
                      ->lambdas[1],
                  Vector3::Zero())
            << "the violated constraints were evaluated";
    }
}

// The batches' packets run on whichever workers take them, and no two share a
// particle: one worker and many give the same bits.
TEST(RodSolver, SameBitsWithOneWorkerOrMany)
{
    const auto run =
        [](int workers, AlignedVector<Vector4>& positions, AlignedVector<Quaternion>& orientations)
    {
        ScopedWorkerCount pool(workers);
        ASSERT_EQ(pool.Workers(), workers) << "a worker pool outlived an earlier test";
        RodOptions o;
        o.segments = 400; // 200 constraints a batch: several chunks of 32
        o.length = 4.0f;
        o.direction = Vector3(1, 0, 1).normalized();
        o.bendTwist = Vector3(1e-3f, 2e-3f, 1e-2f);
        o.stretchShear = Vector3(1e-6f, 1e-6f, 1e-7f);
        Rod rod(o);
        rod.host.SetGravity(-9.81f);
        rod.SetIterations(0, 4);
        for (int step = 0; step < 20; ++step)
            rod.host.Step(1.0f / 120.0f);
        positions = rod.host.positions;
        orientations = rod.host.orientations;
    };
    AlignedVector<Vector4> alonePositions, sharedPositions;
    AlignedVector<Quaternion> aloneOrientations, sharedOrientations;
    ASSERT_NO_FATAL_FAILURE(run(0, alonePositions, aloneOrientations));
    ASSERT_NO_FATAL_FAILURE(run(4, sharedPositions, sharedOrientations));
    ASSERT_EQ(alonePositions.size(), sharedPositions.size());
    EXPECT_EQ(
        std::memcmp(alonePositions.data(), sharedPositions.data(), alonePositions.size() * sizeof(Vector4)),
        0);
    EXPECT_EQ(std::memcmp(aloneOrientations.data(), sharedOrientations.data(),
                          aloneOrientations.size() * sizeof(Quaternion)),
              0);
    EXPECT_LT(alonePositions[400].y(), -0.01f) << "the rod did move";
}

// ---------------------------------------------------------------------------
// The set functions.

TEST(RodSetFunctions, StoreTheArraysAndFollowTheCountOnlyForTheirKind)
{
    const int32_t indices[6] = {0, 1, 1, 2, 2, 3};
    const int32_t frames[3] = {0, 1, 2};
    const float lengths[3] = {1, 1, 1};
    AlignedVector<Quaternion> rotations(3, Quaternion::Identity());
    const float compliances[9] = {};

    QuorHandle* stretch = CreateBatch(QuorConstraintStretchShear);
    QuorHandle* bend = CreateBatch(QuorConstraintBendTwist);
    QuorHandle* distance = CreateBatch(QuorConstraintDistance);
    auto* s = static_cast<StretchShearConstraintData*>(
        ObjHandle<ConstraintBatchBase>::Get(stretch)->GetDataPointer());
    auto* b =
        static_cast<BendTwistConstraintData*>(ObjHandle<ConstraintBatchBase>::Get(bend)->GetDataPointer());

    SetStretchShearConstraints(stretch, indices, frames, lengths, C(rotations.data()), compliances, 2);
    SetBendTwistConstraints(bend, indices, C(rotations.data()), compliances, 2);
    EXPECT_EQ(GetBatchConstraintCount(stretch), 2);
    EXPECT_EQ(GetBatchConstraintCount(bend), 2);
    EXPECT_EQ(s->particleIndices, indices);
    EXPECT_EQ(s->frameIndices, frames);
    EXPECT_EQ(s->restLengths, lengths);
    EXPECT_EQ(s->localOrientations, rotations.data());
    EXPECT_EQ(s->stiffnesses, compliances);
    EXPECT_EQ(b->frameIndices, indices);
    EXPECT_EQ(b->restDarbouxs, rotations.data());
    EXPECT_EQ(b->stiffnesses, compliances);

    // A larger count keeps the multipliers there are; new ones start at 0.
    s->lambdas[1] = Vector3(1, 2, 3);
    b->lambdas[0] = Vector3(4, 5, 6);
    SetStretchShearConstraints(stretch, indices, frames, lengths, C(rotations.data()), compliances, 3);
    SetBendTwistConstraints(bend, indices, C(rotations.data()), compliances, 3);
    ASSERT_EQ(s->lambdas.size(), 3u);
    ASSERT_EQ(b->lambdas.size(), 3u);
    EXPECT_EQ(s->lambdas[1], Vector3(1, 2, 3));
    EXPECT_EQ(s->lambdas[2], Vector3::Zero());
    EXPECT_EQ(b->lambdas[0], Vector3(4, 5, 6));
    EXPECT_EQ(b->lambdas[2], Vector3::Zero());

    // Null boxes and boxes of other kinds are left alone.
    SetStretchShearConstraints(nullptr, indices, frames, lengths, C(rotations.data()), compliances, 1);
    SetBendTwistConstraints(nullptr, indices, C(rotations.data()), compliances, 1);
    SetStretchShearConstraints(bend, indices, frames, lengths, C(rotations.data()), compliances, 1);
    SetBendTwistConstraints(stretch, indices, C(rotations.data()), compliances, 1);
    SetStretchShearConstraints(distance, indices, frames, lengths, C(rotations.data()), compliances, 1);
    SetBendTwistConstraints(distance, indices, C(rotations.data()), compliances, 1);
    EXPECT_EQ(GetBatchConstraintCount(stretch), 3);
    EXPECT_EQ(GetBatchConstraintCount(bend), 3);
    EXPECT_EQ(GetBatchConstraintCount(distance), 0);
    // No forces are reported.
    float out[3] = {-1, -1, -1};
    EXPECT_EQ(GetBatchConstraintForces(stretch, out, 3, 0), 0);
    EXPECT_EQ(GetBatchConstraintForces(bend, out, 3, 0), 0);
    EXPECT_EQ(out[0], -1.0f);

    DestroyBatch(stretch);
    DestroyBatch(bend);
    DestroyBatch(distance);
}
} // namespace
