// The collider record from the host, contact generation through a collider, and making and
// filling shapes from the host's codes and records.
#include "collision/Collider.h"
#include "collision/PrimitiveShapes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace Quor
{
namespace
{
// Checks that a collider takes its pose, bounds and flags from a host record, that contact
// generation goes through the collider's shape, and that shapes are made from type codes and
// filled from their own records. The collider tests start from one fixed record, built here with
// distinct values so that a swapped or misread field shows up as a wrong number. The contact tests
// load that record first and then attach a shape, since loading leaves the shape alone. The shape
// tests use a second record builder and need no collider. Each test builds its own objects, so
// they can run in any order.
ColliderAdaptor MakeColliderAdaptor()
{
    ColliderAdaptor a;
    // Zeroed first, so that fields not set below have a known value; clearing after the
    // assignments would wipe them.
    std::memset(&a, 0, sizeof(a));
    const Quaternion q = Quaternion(0.9f, 0.1f, -0.3f, 0.2f).normalized();
    // The Quaternion constructor takes w first, but the record stores x, y, z, w.
    a.rotation = {q.x(), q.y(), q.z(), q.w()};
    const float translation[3] = {1, -2, 3};
    // The floats after translation and after scale are what a four-wide load of either would pick
    // up as its fourth lane: make them values that cannot pass for 0 or 1.
    const float scale[3] = {7, 8, 9};
    // The box is centred on (-0.5, -0.5, -0.5), not on the translation (1, -2, 3), so bounds
    // derived from the pose instead of copied would not match.
    const float boundsMin[3] = {-5, -6, -7};
    const float boundsMax[3] = {4, 5, 6};
    // The sizes are those of the local three-float arrays, so each copy writes exactly three
    // floats and leaves whatever follows the destination alone.
    std::memcpy(a.translation, translation, sizeof(translation));
    std::memcpy(a.scale, scale, sizeof(scale));
    std::memcpy(a.boundsMin, boundsMin, sizeof(boundsMin));
    std::memcpy(a.boundsMax, boundsMax, sizeof(boundsMax));
    a.id = 42;
    a.thickness = 0.05f;
    a.phase = 3;
    a.isTrigger = 1;
    return a;
}

TEST(ColliderFromAdaptor, CopiesThePoseBoundsAndFlags)
{
    const ColliderAdaptor adaptor = MakeColliderAdaptor();
    Collider collider;
    collider.FromAdaptor(adaptor);

    EXPECT_EQ(collider.transform.translation, Vector4(1, -2, 3, 0));
    EXPECT_EQ(collider.transform.scale, Vector4(7, 8, 9, 1));
    // Rebuilt from the stored floats, w first, so the coefficients can be compared exactly:
    // loading must not alter them, not even by normalising again.
    const Quaternion q(adaptor.rotation.w, adaptor.rotation.x, adaptor.rotation.y, adaptor.rotation.z);
    EXPECT_EQ(collider.transform.rotation.coeffs(), q.coeffs());
    const Matrix3 rotation = collider.transform.rotationMatrix.topLeftCorner<3, 3>();
    EXPECT_TRUE(rotation.isApprox(q.toRotationMatrix(), 1e-6f));
    // The inverse of a rotation is its transpose, and the exact comparison leaves no room for the
    // rounding of a separate inversion.
    EXPECT_EQ(collider.transform.inverseRotationMatrix, collider.transform.rotationMatrix.transpose());
    EXPECT_EQ(collider.id, 42);
    EXPECT_EQ(collider.thickness, 0.05f);
    EXPECT_EQ(collider.phase, 3);
    EXPECT_TRUE(collider.isTrigger);

    // Loading into the same collider again shows that a zero flag clears an earlier true rather
    // than leaving it set.
    ColliderAdaptor solid = adaptor;
    solid.isTrigger = 0;
    collider.FromAdaptor(solid);
    EXPECT_FALSE(collider.isTrigger);
}

TEST(ColliderFromAdaptor, BoundsTakeXYZAndKeepTheirFourthLanes)
{
    Collider collider;
    // 11 and -13 occur nowhere in the record, so a fourth lane that was zeroed or loaded from it
    // would be noticed.
    collider.bounds.min.w() = 11.0f;
    collider.bounds.max.w() = -13.0f;
    collider.FromAdaptor(MakeColliderAdaptor());
    EXPECT_EQ(collider.bounds.min, Vector4(-5, -6, -7, 11));
    EXPECT_EQ(collider.bounds.max, Vector4(4, 5, 6, -13));
}

TEST(ColliderFromAdaptor, LeavesShapeAttachmentsAndBroadphaseFilingAlone)
{
    Collider collider;
    auto shape = std::make_shared<SphereShape>();
    collider.shape = shape;
    // These corners differ from the record's bounds in every lane, so copying the new bounds into
    // the filed box would fail the checks below.
    collider.gridBounds = Bounds(Vector4(1, 2, 3, 4), Vector4(5, 6, 7, 8));
    // One default cell is enough to notice the list being cleared or refilled, as only its length
    // is checked.
    collider.cells.push_back(CellIndex{});
    collider.FromAdaptor(MakeColliderAdaptor());
    EXPECT_EQ(collider.shape, shape);
    EXPECT_EQ(collider.rigidbody, nullptr);
    EXPECT_EQ(collider.material, nullptr);
    EXPECT_EQ(collider.gridBounds.min, Vector4(1, 2, 3, 4));
    EXPECT_EQ(collider.gridBounds.max, Vector4(5, 6, 7, 8));
    EXPECT_EQ(collider.cells.size(), 1u);
}

TEST(ColliderContacts, WithoutAShapeNothingIsGenerated)
{
    Collider collider;
    collider.FromAdaptor(MakeColliderAdaptor());
    ColliderRefs colliders;
    ContactList contacts;
    collider.GenerateContacts(collider.transform, Vector4::Zero(), Vector4::Zero(), Quaternion::Identity(),
                              Vector4(0.1f, 0.1f, 0.1f, 1), 0, 0.01f, colliders, contacts);
    // Both lists must stay empty together, because entry i of one belongs to entry i of the other.
    EXPECT_TRUE(contacts.empty());
    EXPECT_TRUE(colliders.empty());
}

// Through the collider, each shape appends one contact after what the lists already hold, with the
// collider beside it, its id as body B and every field but point, normal and distance zero.
TEST(ColliderContacts, EachShapeAppendsOneContactWithTheCollider)
{
    auto sphere = std::make_shared<SphereShape>();
    sphere->radius = 1;
    auto box = std::make_shared<BoxShape>();
    box->size = Vector3(1, 2, 3);
    auto capsule = std::make_shared<CapsuleShape>();
    capsule->radius = 0.5f;
    capsule->height = 3;
    const std::shared_ptr<Shape> shapes[] = {sphere, box, capsule};

    for (const auto& shape : shapes)
    {
        SCOPED_TRACE("shape type " + std::to_string(shape->GetShapeType()));
        Collider collider;
        collider.FromAdaptor(MakeColliderAdaptor());
        collider.shape = shape;
        Collider other;
        // Each list starts with one entry, so the new contact must land at index 1 in both; 123
        // marks the old contact to show it is not overwritten.
        ColliderRefs colliders{&other};
        ContactList contacts(1);
        contacts[0].distance = 123.0f;

        // The query position is about 99, 92 and 77 units from the collider along x, y and z. A
        // contact is still expected at that range, with a positive distance meaning separation.
        collider.GenerateContacts(collider.transform, Vector4(100, 90, 80, 0), Vector4(1, 1, 1, 0),
                                  Quaternion::Identity(), Vector4(0.1f, 0.1f, 0.1f, 1), 9, 0.01f, colliders,
                                  contacts);
        // Asserted rather than expected, since the lines below index element 1 of both lists.
        ASSERT_EQ(contacts.size(), 2u);
        ASSERT_EQ(colliders.size(), 2u);
        EXPECT_EQ(colliders[0], &other);
        EXPECT_EQ(contacts[0].distance, 123.0f);
        EXPECT_EQ(colliders[1], &collider);

        const Contact& c = contacts[1];
        EXPECT_EQ(c.bodyA, 9);
        EXPECT_EQ(c.bodyB, 42);
        EXPECT_GT(c.distance, 0.0f); // far outside every shape
        EXPECT_NEAR(c.normal.norm(), 1.0f, 1e-6f);
        EXPECT_EQ(c.tangent, Vector4::Zero());
        EXPECT_EQ(c.bitangent, Vector4::Zero());
        for (const float f : {c.normalImpulse, c.tangentImpulse, c.bitangentImpulse, c.stickImpulse,
                              c.rollingImpulse, c.normalInvMassA, c.tangentInvMassA, c.bitangentInvMassA,
                              c.normalInvMassB, c.tangentInvMassB, c.bitangentInvMassB})
            EXPECT_EQ(f, 0.0f);
        EXPECT_EQ(c.reserved, 0.0);
    }
}

TEST(MakeShape, KnownPrimitiveCodesMakeZeroedShapesOfThatType)
{
    // The cast gives null if the code made another class, and the assertion then stops the test
    // before the pointer is used.
    const auto sphere = std::dynamic_pointer_cast<SphereShape>(MakeShape(QuorShapeSphere));
    ASSERT_NE(sphere, nullptr);
    EXPECT_EQ(sphere->GetShapeType(), QuorShapeSphere);
    // Eigen leaves a fixed-size vector uninitialised by default, so a zero centre has to be set
    // explicitly by the shape.
    EXPECT_EQ(sphere->center, Vector3::Zero());
    EXPECT_EQ(sphere->radius, 0.0f);
    EXPECT_FALSE(sphere->is2D);

    const auto box = std::dynamic_pointer_cast<BoxShape>(MakeShape(QuorShapeBox));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetShapeType(), QuorShapeBox);
    EXPECT_EQ(box->center, Vector3::Zero());
    EXPECT_EQ(box->size, Vector3::Zero());
    EXPECT_FALSE(box->is2D);

    const auto capsule = std::dynamic_pointer_cast<CapsuleShape>(MakeShape(QuorShapeCapsule));
    ASSERT_NE(capsule, nullptr);
    EXPECT_EQ(capsule->GetShapeType(), QuorShapeCapsule);
    EXPECT_EQ(capsule->center, Vector3::Zero());
    EXPECT_EQ(capsule->radius, 0.0f);
    EXPECT_EQ(capsule->height, 0.0f);
    EXPECT_EQ(capsule->direction, 0);
    EXPECT_FALSE(capsule->is2D);
}

TEST(MakeShape, UnknownCodesMakeNothing)
{
    // The extreme values would expose arithmetic on the code or a table lookup done without a
    // range check.
    for (const int type : {7, -1, 8, 100, INT_MAX, INT_MIN})
        EXPECT_EQ(MakeShape(type), nullptr) << type;
}

ShapeAdaptor MakeShapeAdaptor(float sx, float sy, float sz, uint8_t is2D)
{
    ShapeAdaptor a;
    std::memset(&a, 0xAB, sizeof(a)); // fields no primitive reads hold garbage
    a.center[0] = 0.5f;
    a.center[1] = -1.5f;
    a.center[2] = 2.5f;
    a.size[0] = sx;
    a.size[1] = sy;
    a.size[2] = sz;
    a.is2D = is2D;
    return a;
}

TEST(ShapeFromAdaptor, SphereAndBoxTakeCentreSizeAndPlane)
{
    SphereShape sphere;
    // Only size.x is the radius; the 9s would show up if another component were read.
    sphere.FromAdaptor(MakeShapeAdaptor(1.25f, 9, 9, 1));
    EXPECT_EQ(sphere.center, Vector3(0.5f, -1.5f, 2.5f));
    EXPECT_EQ(sphere.radius, 1.25f);
    EXPECT_TRUE(sphere.is2D);

    BoxShape box;
    box.FromAdaptor(MakeShapeAdaptor(1, 2, 3, 0));
    EXPECT_EQ(box.center, Vector3(0.5f, -1.5f, 2.5f));
    EXPECT_EQ(box.size, Vector3(1, 2, 3));
    EXPECT_FALSE(box.is2D);
}

// The capsule's axis travels as a float in size.z and is truncated toward zero.
TEST(ShapeFromAdaptor, CapsuleAxisIsTruncatedTowardZero)
{
    // 0.99 and 1.7 tell truncation from rounding, which would give 1 and 2, and -0.7 tells it from
    // flooring, which would give -1.
    const struct
    {
        float code;
        int32_t direction;
    } cases[] = {{0.0f, 0}, {0.99f, 0}, {1.0f, 1}, {1.7f, 1}, {2.0f, 2}, {2.5f, 2}, {-0.7f, 0}};
    for (const auto& c : cases)
    {
        // A fresh capsule for each case, so that a direction left over from the previous one
        // cannot pass for the expected value.
        CapsuleShape capsule;
        capsule.FromAdaptor(MakeShapeAdaptor(0.75f, 4.5f, c.code, 1));
        EXPECT_EQ(capsule.direction, c.direction) << c.code;
        EXPECT_EQ(capsule.center, Vector3(0.5f, -1.5f, 2.5f));
        EXPECT_EQ(capsule.radius, 0.75f);
        EXPECT_EQ(capsule.height, 4.5f);
        EXPECT_TRUE(capsule.is2D);
    }
}
} // namespace
} // namespace Quor
