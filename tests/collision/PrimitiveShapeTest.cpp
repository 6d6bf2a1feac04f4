// Contacts of the sphere, box and capsule: against an independent closest-point reference on random
// poses and particles, then the cases where the shapes have to choose (ties, 2D, degenerate capsules,
// the scale rules, a particle at the centre).
#include "ShapeReference.h"

#include "collision/Collider.h"
#include "collision/PrimitiveShapes.h"
#include "math/RandomGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace Quor
{
namespace
{
using ShapeTest::Closest;
using ShapeTest::Vec3d;
using Mat3d = Eigen::Matrix3d;

Vec3d ToDouble(const Vector4& v)
{
    return v.head<3>().cast<double>();
}

// The collider's pose in double precision, from the same float values the shape reads.
struct Pose
{
    explicit Pose(const Transform& t)
        : translation(ToDouble(t.translation)), scale(ToDouble(t.scale)),
          rotation(t.rotation.cast<double>().toRotationMatrix())
    {
    }
    Vec3d ToLocal(const Vec3d& world) const { return rotation.transpose() * (world - translation); }
    Vec3d ToWorld(const Vec3d& local) const { return translation + rotation * local; }

    Vec3d translation;
    Vec3d scale;
    Mat3d rotation;
};

// One random collider: the shape, the reference for it and a sampler of particle offsets from its
// centre (in the unscaled local frame) that reaches inside, outside, the surface, edges and corners.
struct RandomCase
{
    std::shared_ptr<Shape> shape;
    Vec3d centre;  // scaled centre, local frame
    double extent; // the shape's largest half dimension
    std::function<Closest(const Vec3d&)> reference;
    std::function<Vec3d(MathTest::RandomGeometry&)> sample;
};

// An offset of random sign whose size is spread over many orders of magnitude, 0 included.
double SmallOffset(MathTest::RandomGeometry& rng, double size)
{
    const float pick = rng.Uniform(0, 1);
    if (pick < 0.1f)
        return 0.0;
    const double magnitude = size * std::pow(10.0, rng.Uniform(-6.0f, -1.0f));
    return rng.Uniform(0, 1) < 0.5f ? magnitude : -magnitude;
}

Vec3d UnitVec3d(MathTest::RandomGeometry& rng)
{
    return rng.UnitVec3().cast<double>();
}

Vec3d Scaled(const Vector3& v, const Vec3d& scale)
{
    return v.cast<double>().cwiseProduct(scale);
}

RandomCase SphereCase(MathTest::RandomGeometry& rng, const Pose& pose, bool is2D)
{
    auto sphere = std::make_shared<SphereShape>();
    sphere->center = rng.Vec3();
    sphere->radius = rng.Uniform(0.2f, 2.0f);
    sphere->is2D = is2D;
    const double rs = sphere->radius * pose.scale.minCoeff();

    RandomCase c;
    c.shape = sphere;
    c.centre = Scaled(sphere->center, pose.scale);
    c.extent = rs;
    c.reference = [rs](const Vec3d& d) { return ShapeTest::SphereClosest(d, rs); };
    c.sample = [rs](MathTest::RandomGeometry& rng) -> Vec3d
    {
        const float pick = rng.Uniform(0, 1);
        const Vec3d u = UnitVec3d(rng);
        if (pick < 0.3f)
            return rng.Vec3(-2, 2).cast<double>() * rs;
        if (pick < 0.7f)
            return u * (rs + SmallOffset(rng, rs));
        if (pick < 0.85f)
            return u * rs * rng.Uniform(2, 20);
        return u * rs * rng.Uniform(0.01f, 0.5f);
    };
    return c;
}

RandomCase BoxCase(MathTest::RandomGeometry& rng, const Pose& pose, bool is2D)
{
    auto box = std::make_shared<BoxShape>();
    box->center = rng.Vec3();
    box->size = rng.Vec3(0.1f, 3.0f);
    box->is2D = is2D;
    const Vec3d h = Scaled(box->size, pose.scale) * 0.5;

    RandomCase c;
    c.shape = box;
    c.centre = Scaled(box->center, pose.scale);
    c.extent = h.maxCoeff();
    c.reference = [h, is2D](const Vec3d& d) { return ShapeTest::BoxClosest(d, h, is2D); };
    c.sample = [h](MathTest::RandomGeometry& rng) -> Vec3d
    {
        const float pick = rng.Uniform(0, 1);
        const auto corner = [&]()
        {
            return Vec3d(rng.Uniform(0, 1) < 0.5f ? h.x() : -h.x(), rng.Uniform(0, 1) < 0.5f ? h.y() : -h.y(),
                         rng.Uniform(0, 1) < 0.5f ? h.z() : -h.z());
        };
        Vec3d p = rng.Vec3(-1, 1).cast<double>().cwiseProduct(h);
        if (pick < 0.25f)
            return p * 1.5;
        const int axis = static_cast<int>(rng.Uniform(0, 2.999f));
        const Vec3d c = corner();
        if (pick < 0.5f) // on or near a face, along its normal
        {
            p[axis] = c[axis] + std::copysign(1.0, c[axis]) * SmallOffset(rng, h.maxCoeff());
            return p;
        }
        if (pick < 0.7f) // on or near an edge: two coordinates at the box's limits
        {
            const Vec3d edge = c + Vec3d::Unit(axis) * (p[axis] - c[axis]);
            return edge + UnitVec3d(rng) * std::abs(SmallOffset(rng, h.maxCoeff()));
        }
        if (pick < 0.85f) // on or near a corner
            return c + UnitVec3d(rng) * std::abs(SmallOffset(rng, h.maxCoeff()));
        return UnitVec3d(rng) * h.norm() * rng.Uniform(1.5f, 10.0f);
    };
    return c;
}

RandomCase CapsuleCase(MathTest::RandomGeometry& rng, const Pose& pose, bool is2D)
{
    auto capsule = std::make_shared<CapsuleShape>();
    capsule->center = rng.Vec3();
    capsule->radius = rng.Uniform(0.1f, 1.0f);
    capsule->height = rng.Uniform(0.0f, 6.0f); // often shorter than its caps: a sphere
    capsule->direction = static_cast<int32_t>(rng.Uniform(0, 2.999f));
    capsule->is2D = is2D;
    const int a = capsule->direction;
    const double rc = capsule->radius * std::max(pose.scale[(a + 1) % 3], pose.scale[(a + 2) % 3]);
    const double hh = std::abs(0.5 * capsule->height * pose.scale[a]);
    const double halfSegment = std::max(rc, hh) - rc;

    RandomCase c;
    c.shape = capsule;
    c.centre = Scaled(capsule->center, pose.scale);
    c.extent = halfSegment + rc;
    c.reference = [rc, halfSegment, a](const Vec3d& d)
    { return ShapeTest::CapsuleClosest(d, rc, halfSegment, a); };
    c.sample = [rc, halfSegment, a](MathTest::RandomGeometry& rng) -> Vec3d
    {
        const float pick = rng.Uniform(0, 1);
        const Vec3d axis = Vec3d::Unit(a);
        const Vec3d u = UnitVec3d(rng);
        const Vec3d across = (u - u.dot(axis) * axis).normalized();
        if (pick < 0.25f)
        {
            Vec3d p = rng.Vec3(-1.5f, 1.5f).cast<double>() * rc;
            p[a] = rng.Uniform(-1.5f, 1.5f) * (halfSegment + rc);
            return p;
        }
        if (pick < 0.45f) // on or near the cylinder, the seams with the caps included
        {
            const double z = rng.Uniform(0, 1) < 0.2f ? std::copysign(halfSegment, rng.Uniform(-1, 1))
                                                      : rng.Uniform(-1, 1) * halfSegment;
            return z * axis + across * (rc + SmallOffset(rng, rc));
        }
        if (pick < 0.65f) // on or near a cap
        {
            const double sign = rng.Uniform(0, 1) < 0.5f ? 1.0 : -1.0;
            Vec3d n = u;
            if (n.dot(axis) * sign < 0)
                n -= 2.0 * n.dot(axis) * axis;
            return sign * halfSegment * axis + n * (rc + SmallOffset(rng, rc));
        }
        if (pick < 0.8f) // deep inside, near the inner segment
            return rng.Uniform(-1, 1) * halfSegment * axis + across * rc * rng.Uniform(0.01f, 0.3f);
        return u * (halfSegment + rc) * rng.Uniform(1.5f, 10.0f);
    };
    return c;
}

using CaseMaker = RandomCase (*)(MathTest::RandomGeometry&, const Pose&, bool);

struct ShapeUnderTest
{
    const char* name;
    CaseMaker make;
};

const ShapeUnderTest kShapes[] = {{"sphere", SphereCase}, {"box", BoxCase}, {"capsule", CapsuleCase}};

Transform RandomTransform(MathTest::RandomGeometry& rng)
{
    return Transform(rng.Point(-5, 5),
                     Vector4(rng.Uniform(0.3f, 3), rng.Uniform(0.3f, 3), rng.Uniform(0.3f, 3), 1),
                     rng.Rotation());
}

// Compares one contact of a spherical particle of radius r with the reference. Tolerances, with
// L the magnitude of the coordinates involved: distances and points to 1e-5 L, normals of unit
// length to 1e-5. The particle's local offset carries rounding of up to about 1e-6 L from the float
// transform, so the normal's direction is only determined to that over the reference's
// conditioning length; where that length is too short for any direction to be meaningful (a
// particle just outside a box's edge, near a sphere's centre), the contact must still be a closest
// point: on the surface, at the reference distance.
void ExpectMatchesReference(const RandomCase& shapeCase, const Pose& pose, const Vector4& position, float r,
                            float thickness, const Contact& contact, bool is2D, const std::string& where)
{
    SCOPED_TRACE(where);
    Vec3d d = pose.ToLocal(ToDouble(position)) - shapeCase.centre;
    if (is2D)
        d.z() = 0.0;
    const Closest ref = shapeCase.reference(d);

    const double scale = std::max({1.0, ToDouble(position).norm(), pose.translation.norm(),
                                   shapeCase.centre.norm() + shapeCase.extent});
    const double tolerance = 1e-5 * scale;
    const double rounding = 1e-6 * scale;

    ASSERT_TRUE(contact.point.allFinite() && contact.normal.allFinite() && std::isfinite(contact.distance));
    EXPECT_NEAR(contact.distance, ref.s - (r + thickness), tolerance);

    const Vec3d normal = ToDouble(contact.normal);
    const double length = normal.norm();
    EXPECT_NEAR(length, 1.0, 1e-5);

    const Vec3d point = ToDouble(contact.point);
    if (ref.conditioning > 100.0 * rounding)
    {
        const Vec3d expectedNormal = pose.rotation * ref.n;
        const double directionTolerance = 1e-5 + 4.0 * rounding / ref.conditioning;
        EXPECT_LE((normal - expectedNormal).norm(), directionTolerance)
            << "normal " << normal.transpose() << " expected " << expectedNormal.transpose();
        const Vec3d expectedPoint = pose.ToWorld(shapeCase.centre + ref.q);
        EXPECT_LE((point - expectedPoint).norm(), tolerance + shapeCase.extent * directionTolerance)
            << "point " << point.transpose() << " expected " << expectedPoint.transpose();
    }
    else
    {
        const Vec3d q = pose.ToLocal(point) - shapeCase.centre;
        EXPECT_NEAR(shapeCase.reference(q).s, 0.0, tolerance) << "contact point off the surface";
        EXPECT_NEAR((d - q).norm(), std::abs(ref.s), tolerance);
    }
}

void RunAgainstReference(const ShapeUnderTest& shapeUnderTest, bool is2D, unsigned seed)
{
    MathTest::RandomGeometry rng(seed);
    constexpr int kColliders = 40, kParticles = 100;
    for (int k = 0; k < kColliders; ++k)
    {
        Collider collider;
        collider.id = 100 + k;
        collider.thickness = rng.Uniform(0.0f, 0.1f);
        collider.transform = RandomTransform(rng);
        const Pose pose(collider.transform);
        const RandomCase shapeCase = shapeUnderTest.make(rng, pose, is2D);
        collider.shape = shapeCase.shape;

        ColliderRefs colliders;
        ContactList contacts;
        for (int i = 0; i < kParticles; ++i)
        {
            Vec3d local = shapeCase.sample(rng);
            if (is2D)
                local.z() += rng.Uniform(-2, 2); // a 2D shape sees the particle's projection
            const Vector3 world = pose.ToWorld(shapeCase.centre + local).cast<float>();
            const Vector4 position(world.x(), world.y(), world.z(), 0.0f);
            const float r = rng.Uniform(0.0f, 0.3f);

            collider.GenerateContacts(collider.transform, position, Vector4::Zero(), Quaternion::Identity(),
                                      Vector4(r, r, r, 1), i, 0.01f, colliders, contacts);
            ASSERT_EQ(contacts.size(), static_cast<size_t>(i + 1)) << "one contact per particle";
            ASSERT_EQ(colliders.size(), contacts.size());
            EXPECT_EQ(colliders.back(), &collider);
            EXPECT_EQ(contacts.back().bodyA, i);
            EXPECT_EQ(contacts.back().bodyB, collider.id);
            ExpectMatchesReference(shapeCase, pose, position, r, collider.thickness, contacts.back(), is2D,
                                   std::string(shapeUnderTest.name) + " collider " + std::to_string(k) +
                                       " particle " + std::to_string(i));
        }
    }
}

class PrimitiveShapeReference : public ::testing::TestWithParam<int>
{
};

TEST_P(PrimitiveShapeReference, MatchesClosestPointsUnderScaledRotatedPoses3D)
{
    RunAgainstReference(kShapes[GetParam()], false, 1000u + static_cast<unsigned>(GetParam()));
}

TEST_P(PrimitiveShapeReference, MatchesClosestPointsUnderScaledRotatedPoses2D)
{
    RunAgainstReference(kShapes[GetParam()], true, 2000u + static_cast<unsigned>(GetParam()));
}

// An ellipsoidal particle stands off by its own extent along the normal, taken in the particle's
// space (where its orientation lives), under unrotated and rotated colliders alike.
TEST_P(PrimitiveShapeReference, EllipsoidalParticleStandsOffByItsExtentAlongTheNormal)
{
    const ShapeUnderTest& shapeUnderTest = kShapes[GetParam()];
    MathTest::RandomGeometry rng(3000u + static_cast<unsigned>(GetParam()));
    for (const bool rotatedCollider : {false, true})
        for (int k = 0; k < 20; ++k)
        {
            Collider collider;
            collider.thickness = rng.Uniform(0.0f, 0.1f);
            const Transform random = RandomTransform(rng);
            collider.transform = Transform(random.translation, random.scale,
                                           rotatedCollider ? random.rotation : Quaternion::Identity());
            const Pose pose(collider.transform);
            const RandomCase shapeCase = shapeUnderTest.make(rng, pose, false);
            collider.shape = shapeCase.shape;

            ColliderRefs colliders;
            ContactList contacts;
            for (int i = 0; i < 50; ++i)
            {
                // Outside and well clear (twice a box's largest half extent is beyond its corners), so the
                // normal is well conditioned for every shape.
                const Vec3d local = UnitVec3d(rng) * (shapeCase.extent * rng.Uniform(2.0f, 4.0f) + 0.5);
                const Vector3 world = pose.ToWorld(shapeCase.centre + local).cast<float>();
                const Vector4 position(world.x(), world.y(), world.z(), 0.0f);
                const Vector4 radii(rng.Uniform(0.05f, 0.5f), rng.Uniform(0.05f, 0.5f),
                                    rng.Uniform(0.05f, 0.5f), 1);
                const Quaternion orientation = rng.Rotation();

                collider.GenerateContacts(collider.transform, position, Vector4::Zero(), orientation, radii,
                                          i, 0.01f, colliders, contacts);
                const Vec3d d = pose.ToLocal(ToDouble(position)) - shapeCase.centre;
                const Closest ref = shapeCase.reference(d);
                const Vec3d localNormal = (d - ref.q) / ref.s;
                const Vec3d solverNormal = pose.rotation * localNormal;
                const double extent = ShapeTest::EllipsoidExtent(
                    solverNormal, orientation.cast<double>().toRotationMatrix(), ToDouble(radii));
                EXPECT_NEAR(contacts.back().distance, ref.s - (extent + collider.thickness), 1e-4)
                    << shapeUnderTest.name << (rotatedCollider ? " rotated" : " unrotated") << " collider "
                    << k << " particle " << i;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PrimitiveShapeReference, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::string(kShapes[info.param].name); });

// ---------------------------------------------------------------------------------------------
// Choices the shapes make. Poses here are exact in float (identity or half-turn rotations, dyadic
// numbers), so the expected values are exact too.

Contact ContactOf(const Shape& shape, const Transform& transform, const Vector4& position, float r = 0.0f,
                  float thickness = 0.0f)
{
    Collider collider;
    collider.id = 7;
    collider.thickness = thickness;
    ColliderRefs colliders;
    ContactList contacts;
    shape.CalculateContacts(collider, transform, position, Vector4::Zero(), Quaternion::Identity(),
                            Vector4(r, r, r, 1), 3, 0.01f, colliders, contacts);
    EXPECT_EQ(contacts.size(), 1u);
    return contacts.empty() ? Contact() : contacts.front();
}

struct BoxTie
{
    const char* what;
    Vector3 size;
    Vector4 position;
    bool is2D;
    int axis; // of the chosen face
    Vector4 normal;
    float distance;
};

TEST(BoxShapeChoice, InsideTheNearestFaceWinsAndTheEarlierAxisOnTies)
{
    const BoxTie cases[] = {
        {"x and y equally deep: x", {2, 2, 4}, {0.5f, 0.5f, 0, 0}, false, 0, {1, 0, 0, 0}, -0.5f},
        {"x and y equally deep, negative x: -x",
         {2, 2, 4},
         {-0.5f, 0.5f, 0, 0},
         false,
         0,
         {-1, 0, 0, 0},
         -0.5f},
        {"y and z equally deep: y", {4, 2, 2}, {0, 0.5f, -0.5f, 0}, false, 1, {0, 1, 0, 0}, -0.5f},
        {"all three equally deep: x", {2, 2, 2}, {0.25f, -0.25f, 0.25f, 0}, false, 0, {1, 0, 0, 0}, -0.75f},
        {"the centre of a cube: -x", {2, 2, 2}, {0, 0, 0, 0}, false, 0, {-1, 0, 0, 0}, -1.0f},
        {"z the shallowest in 3D", {4, 4, 1}, {0.5f, 0.25f, 0.25f, 0}, false, 2, {0, 0, 1, 0}, -0.25f},
        {"z the shallowest, but a 2D box: x",
         {4, 4, 1},
         {0.5f, 0.25f, 0.25f, 0},
         true,
         0,
         {1, 0, 0, 0},
         -1.5f},
        {"2D tie between x and y: x", {3, 3, 0.5f}, {-0.5f, 0.5f, 0.2f, 0}, true, 0, {-1, 0, 0, 0}, -1.0f},
    };
    for (const BoxTie& c : cases)
    {
        SCOPED_TRACE(c.what);
        BoxShape box;
        box.size = c.size;
        box.is2D = c.is2D;
        const Contact contact = ContactOf(box, Transform(), c.position, 0.125f, 0.0625f);
        EXPECT_EQ(contact.normal, c.normal);
        EXPECT_EQ(contact.distance, c.distance - 0.125f - 0.0625f);
        // The point is on the chosen face, in line with the particle.
        Vector4 expectedPoint = c.position;
        if (c.is2D)
            expectedPoint.z() = 0;
        expectedPoint[c.axis] = 0.5f * c.size[c.axis] * c.normal[c.axis];
        EXPECT_EQ(contact.point, expectedPoint);
    }
}

// A 2D box is a rectangle in its local xy plane: whatever the particle's local z, the normal has no
// z component and the contact point lies in the plane of the box's centre.
TEST(BoxShapeChoice, TwoDimensionalBoxStaysInItsPlane)
{
    MathTest::RandomGeometry rng(41);
    for (int k = 0; k < 200; ++k)
    {
        BoxShape box;
        box.is2D = true;
        box.center = rng.Vec3();
        box.size = Vector3(rng.Uniform(0.5f, 3), rng.Uniform(0.5f, 3), rng.Uniform(0.05f, 0.2f)); // thin in z
        const Transform transform = RandomTransform(rng);
        const Pose pose(transform);
        const Vec3d centre = Scaled(box.center, pose.scale);
        const Vec3d local = rng.Vec3(-2, 2).cast<double>().cwiseProduct(Scaled(box.size, pose.scale));
        const Vector3 world = pose.ToWorld(centre + local).cast<float>();
        const Contact contact = ContactOf(box, transform, Vector4(world.x(), world.y(), world.z(), 0));

        const Vec3d localNormal = pose.rotation.transpose() * ToDouble(contact.normal);
        const Vec3d localPoint = pose.ToLocal(ToDouble(contact.point)) - centre;
        EXPECT_NEAR(localNormal.z(), 0.0, 1e-6) << k;
        EXPECT_NEAR(localPoint.z(), 0.0, 1e-5) << k;
    }

    // Exactly so under an unrotated pose: the point's z is the centre's, whatever the particle's.
    BoxShape box;
    box.is2D = true;
    box.center = Vector3(0, 0, 0.5f);
    box.size = Vector3(2, 2, 0.25f);
    const Transform transform(Vector4(1, 2, 3, 0), Vector4(1, 1, 2, 1), Quaternion::Identity());
    for (const Vector4& position : {Vector4(1.5f, 2.25f, 9, 0), Vector4(4, 2, -7, 0), Vector4(1, 5, 3, 0)})
    {
        const Contact contact = ContactOf(box, transform, position);
        EXPECT_EQ(contact.point.z(), 4.0f);
        EXPECT_EQ(contact.normal.z(), 0.0f);
    }
}

// Capsule dimensions under scale (1, 2, 3): the radius takes the larger scale across the axis, the
// half height the scale along it. Particles straight out along each local axis measure both.
TEST(CapsuleShapeChoice, ScaleRulesPerAxis)
{
    struct Case
    {
        int direction;
        float rc;  // 0.5 x the larger scale across the axis
        float tip; // centre to cap tip: max(rc, 0.5 x 4 x scale along the axis)
    };
    const Case cases[] = {{0, 1.5f, 2.0f}, {1, 1.5f, 4.0f}, {2, 1.0f, 6.0f}};
    const Transform transform(Vector4::Zero(), Vector4(1, 2, 3, 1), Quaternion::Identity());
    for (const Case& c : cases)
    {
        SCOPED_TRACE("direction " + std::to_string(c.direction));
        CapsuleShape capsule;
        capsule.radius = 0.5f;
        capsule.height = 4.0f;
        capsule.direction = c.direction;
        for (int axis = 0; axis < 3; ++axis)
        {
            Vector4 position = Vector4::Zero();
            position[axis] = 10.0f;
            const float expected = 10.0f - (axis == c.direction ? c.tip : c.rc);
            EXPECT_FLOAT_EQ(ContactOf(capsule, transform, position).distance, expected) << "axis " << axis;
        }
    }
}

// With a height no longer than its two caps the inner segment vanishes and the capsule is the sphere
// of its scaled radius, in every direction.
TEST(CapsuleShapeChoice, ShortCapsuleIsASphere)
{
    MathTest::RandomGeometry rng(43);
    const Vector4 scale(1, 2, 3, 1);
    for (const float height : {0.0f, 0.5f, 1.0f, 1.4f, 1.5f}) // up to 2 x rc / scale along y = 1.5
    {
        CapsuleShape capsule;
        capsule.radius = 0.5f; // rc = 0.5 x 3
        capsule.height = height;
        capsule.direction = 1;
        capsule.center = Vector3(0.25f, -0.5f, 1);
        SphereShape sphere;
        sphere.radius = 1.5f; // rs = 1.5 x the smallest scale, 1
        sphere.center = capsule.center;
        for (int i = 0; i < 200; ++i)
        {
            const Transform transform(rng.Point(-3, 3), scale, rng.Rotation());
            const Vector4 position = rng.Point(-6, 6);
            const Contact a = ContactOf(capsule, transform, position);
            const Contact b = ContactOf(sphere, transform, position);
            const float tolerance = 1e-5f * 10.0f;
            EXPECT_NEAR(a.distance, b.distance, tolerance) << "height " << height;
            EXPECT_LE((a.point - b.point).norm(), tolerance) << "height " << height;
            EXPECT_LE((a.normal - b.normal).norm(), 1e-5f) << "height " << height;
        }
    }
}

// A particle exactly at a shape's centre (and, for a capsule, anywhere on its inner segment) has no
// preferred way out. It still gets a finite contact with a unit normal: the sphere pushes it along
// the collider's local +y, the box through its shallowest face (the first axis on ties, minus side),
// the capsule along local +y, or +x for a capsule along y.
TEST(ShapeAtItsCentre, FiniteContactWithAFixedUnitNormal)
{
    struct Case
    {
        const char* what;
        std::shared_ptr<Shape> shape;
        Vector4 offset;      // from the scaled centre, local frame
        Vector4 localNormal; // expected
        float depth;         // expected centre-to-surface distance, negated
    };
    const auto sphere = [](bool is2D)
    {
        auto s = std::make_shared<SphereShape>();
        s->center = Vector3(0.25f, 1, -0.5f);
        s->radius = 1.5f; // x 0.5, the smallest scale
        s->is2D = is2D;
        return s;
    };
    const auto box = [](bool is2D)
    {
        auto b = std::make_shared<BoxShape>();
        b->center = Vector3(0.25f, 1, -0.5f);
        b->size = Vector3(2, 3, 0.25f); // half extents (2, 0.75, 0.5)
        b->is2D = is2D;
        return b;
    };
    const auto capsule = [](int direction, bool is2D)
    {
        auto c = std::make_shared<CapsuleShape>();
        c->center = Vector3(0.25f, 1, -0.5f);
        c->radius = 0.25f;
        c->height = 12.0f;
        c->direction = direction;
        c->is2D = is2D;
        return c;
    };
    // Scale (2, 0.5, 4): capsule along x: rc 1, along y: rc 1, along z: rc 0.5.
    const Case cases[] = {
        {"sphere", sphere(false), Vector4::Zero(), {0, 1, 0, 0}, 0.75f},
        {"2D sphere", sphere(true), Vector4::Zero(), {0, 1, 0, 0}, 0.75f},
        {"box", box(false), Vector4::Zero(), {0, 0, -1, 0}, 0.5f},
        {"2D box", box(true), Vector4::Zero(), {0, -1, 0, 0}, 0.75f},
        {"capsule along x", capsule(0, false), Vector4::Zero(), {0, 1, 0, 0}, 1.0f},
        {"capsule along y", capsule(1, false), Vector4::Zero(), {1, 0, 0, 0}, 1.0f},
        {"capsule along z", capsule(2, false), Vector4::Zero(), {0, 1, 0, 0}, 0.5f},
        {"2D capsule along z", capsule(2, true), Vector4::Zero(), {0, 1, 0, 0}, 0.5f},
        {"capsule along x, on its segment", capsule(0, false), {5, 0, 0, 0}, {0, 1, 0, 0}, 1.0f},
        {"capsule along y, on its segment", capsule(1, false), {0, -1.5f, 0, 0}, {1, 0, 0, 0}, 1.0f},
        {"capsule along y, at its segment's end", capsule(1, false), {0, 2, 0, 0}, {1, 0, 0, 0}, 1.0f},
    };
    const Quaternion rotations[] = {Quaternion::Identity(), Quaternion(0, 1, 0, 0), Quaternion(0, 0, 1, 0)};
    for (const Case& c : cases)
        for (const Quaternion& rotation : rotations)
        {
            SCOPED_TRACE(std::string(c.what) + ", rotation " + std::to_string(rotation.x()) +
                         std::to_string(rotation.y()));
            const Transform transform(Vector4(1.5f, -2, 3, 0), Vector4(2, 0.5f, 4, 1), rotation);
            const Vector4 centre = Vector4(0.25f, 1, -0.5f, 0).cwiseProduct(transform.scale);
            const Vector4 position = transform.translation + transform.rotationMatrix * (centre + c.offset);
            const Contact contact = ContactOf(*c.shape, transform, position, 0.125f, 0.0625f);

            ASSERT_TRUE(contact.point.allFinite() && contact.normal.allFinite() &&
                        std::isfinite(contact.distance));
            EXPECT_EQ(contact.normal, transform.rotationMatrix * c.localNormal);
            EXPECT_EQ(contact.distance, -c.depth - 0.125f - 0.0625f);
            const Vector4 expectedPoint =
                transform.translation +
                transform.rotationMatrix * (centre + c.offset + c.depth * c.localNormal);
            EXPECT_LE((contact.point - expectedPoint).norm(), 1e-6f);
        }
}

// An offset so small that its squared length underflows has no length to divide by; the contact
// takes the same fixed direction as at the centre (for the box, the face of the slab the particle
// is outside of) instead of dividing by zero.
TEST(ShapeAtItsCentre, UnderflowingOffsetsTakeTheFixedDirection)
{
    const float tiny = 1e-25f; // squared, far below the smallest normal float
    SphereShape sphere;
    sphere.radius = 1.0f;
    BoxShape point; // a box of no size: every particle but one at its centre is outside
    CapsuleShape capsule;
    capsule.radius = 0.5f;
    capsule.height = 3.0f;
    capsule.direction = 1;
    const struct
    {
        const char* what;
        const Shape* shape;
        Vector4 position;
        Vector4 normal;
        float distance;
    } cases[] = {
        {"sphere", &sphere, {tiny, 0, 0, 0}, {0, 1, 0, 0}, -1.0f},
        {"box of no size", &point, {-tiny, 0, 0, 0}, {-1, 0, 0, 0}, 0.0f},
        {"box of no size, off in y", &point, {0, tiny, 0, 0}, {0, 1, 0, 0}, 0.0f},
        {"capsule", &capsule, {0, 0.5f, tiny, 0}, {1, 0, 0, 0}, -0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const Contact contact = ContactOf(*c.shape, Transform(), c.position, 0.125f);
        ASSERT_TRUE(contact.point.allFinite() && contact.normal.allFinite() &&
                    std::isfinite(contact.distance));
        EXPECT_EQ(contact.normal, c.normal);
        EXPECT_NEAR(contact.distance, c.distance - 0.125f, 1e-7f);
    }
}

// Near the centre within rounding (a rotated pose never maps a centre back exactly) the sphere's
// normal is still a unit vector, whichever way rounding points it.
TEST(ShapeAtItsCentre, SphereNormalIsUnitWithinRoundingOfTheCentre)
{
    MathTest::RandomGeometry rng(47);
    SphereShape sphere;
    sphere.radius = 1.0f;
    for (int i = 0; i < 200; ++i)
    {
        sphere.center = rng.Vec3();
        const Transform transform = RandomTransform(rng);
        Vector4 position =
            Vector4(sphere.center.x(), sphere.center.y(), sphere.center.z(), 0).cwiseProduct(transform.scale);
        transform.TransformPointUnscaled(position);
        const Contact contact = ContactOf(sphere, transform, position);
        ASSERT_TRUE(contact.normal.allFinite());
        EXPECT_NEAR(contact.normal.norm(), 1.0f, 1e-6f);
        EXPECT_NEAR(contact.distance, -transform.scale.head<3>().minCoeff(), 1e-5f);
    }
}
} // namespace
} // namespace Quor
