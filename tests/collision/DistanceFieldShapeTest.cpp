// Contacts of the distance-field shape against the surface the field was built
// from, against the field's own samples under a pose and a scale, and the
// attaching of fields to shapes through the C interface.
#include "fields/FieldMeshes.h"

#include "api/ObjHandle.h"
#include "collision/Collider.h"
#include "collision/DistanceFieldShape.h"
#include "fields/DistanceField.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

namespace Quor
{
namespace
{
const Vector4 kRadii(0.05f, 0.05f, 0.05f, 1.0f);

const FieldTest::Mesh& Sphere()
{
    static const FieldTest::Mesh sphere = FieldTest::Icosphere(3, 1.0);
    return sphere;
}

// A field of the unit icosphere, fine enough near the surface that its
// interpolation error is far below the tolerances used against the sphere;
// built once and shared (read-only) by the tests.
std::shared_ptr<DistanceField> SphereField()
{
    static const std::shared_ptr<DistanceField> field = []
    {
        auto f = std::make_shared<DistanceField>();
        f->StartBuilding(1e-6f, 5, Sphere().vertices.data(), Sphere().triangles.data(),
                         Sphere().VertexCount(), Sphere().TriangleCount());
        while (!f->ContinueBuilding())
        {
        }
        return f;
    }();
    return field;
}

ContactList ContactsOf(const Collider& collider, const Vector4& position, const Transform& pose)
{
    ContactList contacts;
    ColliderRefs colliders;
    collider.GenerateContacts(pose, position, Vector4::Zero(), Quaternion::Identity(), kRadii, 2, 0.01f,
                              colliders, contacts);
    EXPECT_EQ(colliders.size(), contacts.size());
    return contacts;
}
} // namespace

// Around the sphere the field was built from, inside and out (where the
// build refines its cells, within 0.08 of the surface): one contact
// each, its point on the mesh (within 0.005), its normal radial (within the
// 3 degrees between a face and the sphere), its gap the brute-force signed distance less the radius, within
// the field's interpolation error.
TEST(DistanceFieldShape, ContactsFollowTheSurfaceTheFieldWasBuiltFrom)
{
    const FieldTest::Mesh& sphere = Sphere();
    auto shape = std::make_shared<DistanceFieldShape>();
    shape->distanceField = SphereField();
    Collider collider;
    collider.id = 4;
    collider.thickness = 0.01f;
    collider.shape = shape;
    std::mt19937 engine(3);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<float> radius(0.92f, 1.08f);
    for (int k = 0; k < 300; ++k)
    {
        const Vector4 direction = Vector4(gauss(engine), gauss(engine), gauss(engine), 0.0f).normalized();
        const Vector4 p = direction * radius(engine);
        const ContactList contacts = ContactsOf(collider, p, Transform());
        ASSERT_EQ(contacts.size(), 1u);
        const Contact& c = contacts[0];
        EXPECT_EQ(c.bodyA, 2);
        EXPECT_EQ(c.bodyB, 4);
        EXPECT_NEAR(c.normal.norm(), 1.0f, 1e-5f);
        EXPECT_GT(c.normal.dot(direction), 0.995f) << p.transpose();
        EXPECT_LT(FieldTest::BruteForceUnsignedDistance(sphere, c.point), 0.005f) << p.transpose();
        EXPECT_NEAR(c.distance, FieldTest::BruteForceSignedDistance(sphere, p) - 0.05f - 0.01f, 0.005f)
            << p.transpose();
    }
}

// Under a pose with a uniform scale the field's distances scale with it (a
// collider scaled by 2 reports twice the field's distance), its point is the
// field's surface point carried forward, its normal the field's direction
// turned by the rotation; the smallest axis scale measures a stretched field.
TEST(DistanceFieldShape, PoseAndScaleCarryTheFieldsSample)
{
    auto shape = std::make_shared<DistanceFieldShape>();
    shape->distanceField = SphereField();
    Collider collider;
    collider.shape = shape;
    const Quaternion rotation(Eigen::AngleAxisf(0.9f, Vector3(1, -2, 0.5f).normalized()));
    for (const Vector4& scale : {Vector4(2, 2, 2, 1), Vector4(0.5f, 0.5f, 0.5f, 1), Vector4(1.5f, 3, 2, 1)})
    {
        SCOPED_TRACE(testing::Message() << scale.transpose());
        const Transform pose(Vector4(3, -1, 2, 0), scale, rotation);
        for (const Vector4& local : {Vector4(0.3f, 1.2f, -0.4f, 0), Vector4(-0.2f, 0.1f, 0.3f, 0)})
        {
            Vector4 world = local.cwiseProduct(scale);
            pose.TransformPointUnscaled(world);
            const ContactList contacts = ContactsOf(collider, world, pose);
            ASSERT_EQ(contacts.size(), 1u);
            const Vector4 g = shape->distanceField->Sample(local);
            const Vector4 n = Vector4(g.x(), g.y(), g.z(), 0).normalized();
            Vector4 point = (local - n * g.w()).cwiseProduct(scale);
            pose.TransformPointUnscaled(point);
            Vector4 normal = n;
            pose.TransformDirection(normal);
            EXPECT_NEAR(contacts[0].distance, g.w() * scale.head<3>().minCoeff() - 0.05f, 2e-5f);
            EXPECT_NEAR((contacts[0].point - point).norm(), 0.0f, 2e-5f);
            EXPECT_NEAR((contacts[0].normal - normal).norm(), 0.0f, 1e-5f);
        }
    }
}

// No field, or a field without nodes, gives no contact; a field whose
// gradient vanishes pushes along the field's local +y.
TEST(DistanceFieldShape, NoFieldNoNodesAndAFlatField)
{
    DistanceFieldShape shape;
    Collider collider;
    collider.shape = std::shared_ptr<Shape>(std::shared_ptr<Shape>(), &shape);
    EXPECT_TRUE(ContactsOf(collider, Vector4(0, 0, 0, 0), Transform()).empty());
    shape.distanceField = std::make_shared<DistanceField>();
    EXPECT_TRUE(ContactsOf(collider, Vector4(0, 0, 0, 0), Transform()).empty());

    DFNode flat(Vector4(0, 0, 0, 1));
    for (float& d : flat.distances)
        d = -0.5f;
    ASSERT_EQ(shape.distanceField->SetDistanceFieldNodes(&flat, 1), nullptr);
    const Quaternion quarter(Eigen::AngleAxisf(1.5707964f, Vector3::UnitZ())); // local +y to world -x
    const ContactList contacts =
        ContactsOf(collider, Vector4(0.2f, 0.1f, 0, 0), Transform(Vector4::Zero(), Vector4::Ones(), quarter));
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NEAR((contacts[0].normal - Vector4(-1, 0, 0, 0)).norm(), 0.0f, 1e-6f);
    EXPECT_NEAR(contacts[0].distance, -0.5f - 0.05f, 1e-6f);
}

// SetShapeDistanceField attaches a field to a distance-field shape and keeps
// it alive; with a shape of another type, a box of another kind or NULL it
// does nothing.
TEST(DistanceFieldShape, SetShapeDistanceFieldTakesOnlyAFieldForAFieldShape)
{
    QuorHandle* shape = CreateShape(QuorShapeDistanceField);
    QuorHandle* sphere = CreateShape(QuorShapeSphere);
    QuorHandle* field = CreateDistanceField();
    QuorHandle* collider = CreateCollider();
    ASSERT_NE(shape, nullptr);
    auto* fieldShape = static_cast<DistanceFieldShape*>(ObjHandle<Shape>::Get(shape));
    EXPECT_EQ(fieldShape->GetShapeType(), QuorShapeDistanceField);

    SetShapeDistanceField(shape, nullptr);
    SetShapeDistanceField(shape, collider); // a box of another kind
    SetShapeDistanceField(nullptr, field);
    SetShapeDistanceField(collider, field);
    SetShapeDistanceField(sphere, field); // a shape of another type
    EXPECT_EQ(fieldShape->distanceField, nullptr);
    EXPECT_EQ(ObjHandle<Shape>::Get(sphere)->GetShapeType(), QuorShapeSphere);

    SetShapeDistanceField(shape, field);
    const DistanceField* attached = ObjHandle<DistanceField>::Get(field);
    EXPECT_EQ(fieldShape->distanceField.get(), attached);
    // Other boxes afterwards leave it attached.
    SetShapeDistanceField(shape, collider);
    SetShapeDistanceField(shape, nullptr);
    EXPECT_EQ(fieldShape->distanceField.get(), attached);
    // The shape keeps the field alive after the host released its box.
    DestroyDistanceField(field);
    ASSERT_NE(fieldShape->distanceField, nullptr);
    EXPECT_EQ(fieldShape->distanceField->GetDistanceFieldNodeCount(), 0);

    DestroyCollider(collider);
    DestroyShape(sphere);
    DestroyShape(shape);
}
} // namespace Quor
