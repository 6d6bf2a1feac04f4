// The exported functions of colliders, rigidbodies, shapes, materials and the
// collider broadphase: what each does with good records, and that null boxes
// and boxes of another kind make every one of them do nothing.
#include "api/ObjHandle.h"
#include "constraints/ConstraintKinds.h"
#include "collision/Collider.h"
#include "collision/ColliderGrid.h"
#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"
#include "collision/Shape.h"
#include "solver/Solver.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuorCoreTest;

namespace
{
// Gives the object inside the box as a raw pointer and takes no share in its ownership, so the
// result is good only while a box, the broadphase or another owner still holds the collider. The
// two helpers below work the same way for materials and rigidbodies.
Quor::Collider* ColliderOf(QuorHandle* box)
{
    return Quor::ObjHandle<Quor::Collider>::Get(box);
}

Quor::CollisionMaterial* MaterialOf(QuorHandle* box)
{
    return Quor::ObjHandle<Quor::CollisionMaterial>::Get(box);
}

Quor::Rigidbody* RigidbodyOf(QuorHandle* box)
{
    return Quor::ObjHandle<Quor::Rigidbody>::Get(box);
}

// Builds the record of an unrotated cube with side one, centred on (x, 0, 0). With x = 2 the
// bounds run from 1.5 to 2.5 on the first axis and from -0.5 to 0.5 on the other two.
ColliderAdaptor UnitBoxCollider(int32_t id, float x)
{
    ColliderAdaptor a;
    // Clears the fields that are not assigned below, such as the other two translation components,
    // which would otherwise hold indeterminate values.
    std::memset(&a, 0, sizeof(a));
    // The identity rotation has to be written out, because the four zeros left by the memset are
    // not a unit quaternion.
    a.rotation = QuorQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
    a.translation[0] = x;
    for (int k = 0; k < 3; ++k)
    {
        a.scale[k] = 1.0f;
        a.boundsMin[k] = (k == 0 ? x : 0.0f) - 0.5f;
        a.boundsMax[k] = (k == 0 ? x : 0.0f) + 0.5f;
    }
    a.id = id;
    a.thickness = 0.01f;
    a.phase = 3;
    a.isTrigger = 1;
    return a;
}

// How many references to `collider` the broadphase's cells hold.
size_t FiledReferences(const Quor::ColliderGrid& grid, const Quor::Collider* collider)
{
    size_t n = 0;
    // A collider that overlaps several cells is counted once for each cell item that refers to it,
    // so the result can be compared with the length of the collider's own cell list.
    for (const auto& cell : grid.cells)
        for (const auto& item : cell.items)
            n += item.get() == collider;
    return n;
}

// One of each object, for the calls to be made with boxes of the wrong kind.
struct Objects
{
    // Makes a solver with room for four particles and one box of each kind. The objects start out
    // unconnected: no shape, rigidbody or material is set on the collider, and the batch is in no
    // solver.
    Objects()
        : solver(CreateSolver(4)), collider(CreateCollider()), shape(CreateShape(QuorShapeSphere)),
          rigidbody(CreateRigidbody()), material(CreateCollisionMaterial()),
          batch(CreateBatch(QuorConstraintDistance)), task(CreateEmpty())
    {
    }
    // Releases whatever the test has left. A test that releases a box itself must set the member
    // to null afterwards, or the box would be released a second time here.
    ~Objects()
    {
        // The same release call serves all six boxes whatever they hold, and an entry may be null
        // when the test has already let that box go.
        for (QuorHandle* box : {collider, shape, rigidbody, material, batch, task})
            DestroyBatch(box);
        DestroySolver(solver);
    }
    QuorSolver* solver;
    QuorHandle* collider;
    QuorHandle* shape;
    QuorHandle* rigidbody;
    QuorHandle* material;
    QuorHandle* batch;
    QuorHandle* task;
};
} // namespace

// Walks through the six known types and three values outside them (7, -1 and a single high bit). A
// known type must give a box whose shape reports that same type; the others must give null.
TEST(CollisionApi, CreateShapeMakesTheKnownShapesAndNothingElse)
{
    struct Case
    {
        int32_t type;
        bool made;
    };
    for (const Case& c :
         {Case{QuorShapeSphere, true}, Case{QuorShapeBox, true}, Case{QuorShapeCapsule, true},
          Case{QuorShapeHeightmap, true}, Case{QuorShapeTriangleMesh, true}, Case{QuorShapeEdgeMesh, true},
          Case{7, false}, Case{-1, false}, Case{1 << 30, false}})
    {
        QuorHandle* shape = CreateShape(c.type);
        EXPECT_EQ(shape != nullptr, c.made) << c.type;
        if (shape)
        {
            EXPECT_EQ(Quor::ObjHandle<Quor::Shape>::Get(shape)->GetShapeType(), c.type);
        }
        // Runs for the refused types too, so this also passes null to the release function.
        DestroyShape(shape);
    }
}

// Checks the defaults of a fresh material, then that one update carries each field over. The
// reference stays bound to the object in the box, so the later checks see the update without
// fetching it again.
TEST(CollisionApi, MaterialRecordIsCopiedWhole)
{
    QuorHandle* box = CreateCollisionMaterial();
    const Quor::CollisionMaterial& m = *MaterialOf(box);
    EXPECT_EQ(m.dynamicFriction, 0.0f);
    EXPECT_EQ(m.stickDistance, 0.0f);
    EXPECT_EQ(m.frictionCombine, 0);
    EXPECT_FALSE(m.rollingContacts);

    // Read through a byte buffer: the record is packed, 29 bytes.
    unsigned char bytes[29 + 3];
    // The five floats all differ, and so do the two combine modes, so a field copied into its
    // neighbour's place shows up in the checks below.
    CollisionMaterial record{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, QuorCombineMaximum, QuorCombineMultiply, 1};
    std::memcpy(bytes + 3, &record, sizeof(record));
    // The record starts three bytes into the buffer, so its address need not be a multiple of a
    // float's alignment. The function has to cope with that, as a packed record promises no more.
    UpdateCollisionMaterial(box, reinterpret_cast<const CollisionMaterial*>(bytes + 3));
    EXPECT_EQ(m.dynamicFriction, 0.1f);
    EXPECT_EQ(m.staticFriction, 0.2f);
    EXPECT_EQ(m.rollingFriction, 0.3f);
    EXPECT_EQ(m.stickiness, 0.4f);
    EXPECT_EQ(m.stickDistance, 0.5f);
    EXPECT_EQ(m.frictionCombine, QuorCombineMaximum);
    EXPECT_EQ(m.stickinessCombine, QuorCombineMultiply);
    EXPECT_TRUE(m.rollingContacts);
    DestroyCollisionMaterial(box);
}

TEST(CollisionApi, RigidbodyVelocityRoundTrip)
{
    QuorHandle* box = CreateRigidbody();
    // Left uninitialised on purpose of the check: the zeros expected below can come only from the
    // call that fills it.
    RigidbodyVelocityDelta out;
    GetRigidbodyVelocity(box, &out);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(out.linear[k] + out.angular[k], 0.0f);
    EXPECT_EQ(RigidbodyOf(box)->inverseMass, 1.0f);

    RigidbodyAdaptor a;
    std::memset(&a, 0, sizeof(a));
    a.rotation = QuorQuaternion{0.0f, 0.0f, 0.0f, 1.0f};
    a.linearVelocity[0] = 1.0f;
    a.linearVelocity[2] = -2.0f;
    a.angularVelocity[1] = 3.0f;
    a.centerOfMass[0] = 5.0f;
    a.inverseInertiaTensor[0] = a.inverseInertiaTensor[1] = a.inverseInertiaTensor[2] = 0.5f;
    a.inverseMass = 0.25f;
    // Nothing steps a solver between this update and the read that follows, so the velocities must
    // come back exactly as they were given, without any tolerance.
    UpdateRigidbody(box, &a);
    GetRigidbodyVelocity(box, &out);
    EXPECT_EQ(out.linear[0], 1.0f);
    EXPECT_EQ(out.linear[2], -2.0f);
    EXPECT_EQ(out.angular[1], 3.0f);
    EXPECT_EQ(RigidbodyOf(box)->inverseMass, 0.25f);
    EXPECT_EQ(RigidbodyOf(box)->centerOfMass.x(), 5.0f);
    DestroyRigidbody(box);
}

// Follows one collider from its defaults through a record update to having its three parts set and
// cleared.
TEST(CollisionApi, ColliderTakesItsRecordAndParts)
{
    Objects o;
    Quor::Collider& c = *ColliderOf(o.collider);
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.phase, 0);
    EXPECT_EQ(c.shape, nullptr);

    ColliderAdaptor a = UnitBoxCollider(42, 2.0f);
    UpdateCollider(o.collider, &a);
    EXPECT_EQ(c.id, 42);
    EXPECT_EQ(c.phase, 3);
    EXPECT_EQ(c.thickness, 0.01f);
    EXPECT_TRUE(c.isTrigger);
    EXPECT_EQ(c.transform.translation.x(), 2.0f);
    EXPECT_EQ(c.bounds.min.x(), 1.5f);
    EXPECT_EQ(c.bounds.max.x(), 2.5f);

    SetColliderShape(o.collider, o.shape);
    SetColliderRigidbody(o.collider, o.rigidbody);
    SetColliderMaterial(o.collider, o.material);
    // Compares addresses, not contents: the collider must refer to the very object in the part's
    // box, so that a later update through that box reaches the collider as well.
    EXPECT_EQ(c.shape.get(), Quor::ObjHandle<Quor::Shape>::Get(o.shape));
    EXPECT_EQ(c.rigidbody.get(), RigidbodyOf(o.rigidbody));
    EXPECT_EQ(c.material.get(), MaterialOf(o.material));

    // The collider keeps its parts alive after their boxes are released.
    const std::weak_ptr<Quor::Shape> shape = c.shape;
    DestroyShape(o.shape);
    // Stops the destructor of the fixture from releasing the same box again.
    o.shape = nullptr;
    EXPECT_FALSE(shape.expired());

    // A null part box clears the part.
    SetColliderShape(o.collider, nullptr);
    SetColliderRigidbody(o.collider, nullptr);
    SetColliderMaterial(o.collider, nullptr);
    EXPECT_EQ(c.shape, nullptr);
    EXPECT_EQ(c.rigidbody, nullptr);
    EXPECT_EQ(c.material, nullptr);
    // The box went earlier and the collider has just dropped its reference, so no owner remains
    // and the shape must be gone.
    EXPECT_TRUE(shape.expired());
}

// Entry k of the boxes goes to the particle named by entry k of the indices. Here particle 0 gets
// a material, 1 is cleared, 2 gets the second material, index 4 is skipped because the solver
// holds particles 0 to 3, and particle 3 is offered a box of the wrong kind.
TEST(CollisionApi, SetCollisionMaterialsSkipsWhatItCannotPlace)
{
    Objects o;
    QuorHandle* second = CreateCollisionMaterial();
    QuorHandle* boxes[] = {o.material, nullptr, second, o.material, o.task};
    const int32_t indices[] = {0, 1, 2, 4, 3}; // 4 is past the capacity
    Quor::Solver& s = *Internal(o.solver);
    // Particle 1 needs a material beforehand; otherwise the null box for it would leave null
    // either way and clearing could not be told from skipping.
    s.SetCollisionMaterial(1, Quor::ObjHandle<Quor::CollisionMaterial>::Shared(second));
    SetCollisionMaterials(o.solver, boxes, indices, 5);
    EXPECT_EQ(s.collisionMaterials[0].get(), MaterialOf(o.material));
    EXPECT_EQ(s.collisionMaterials[1], nullptr); // a null box clears
    EXPECT_EQ(s.collisionMaterials[2].get(), MaterialOf(second));
    EXPECT_EQ(s.collisionMaterials[3], nullptr); // a task box leaves what was there (nothing)
    // The index past the capacity must not have made the list grow.
    ASSERT_EQ(s.collisionMaterials.size(), 4u);

    // Counts of zero and below, and null arrays, change nothing.
    SetCollisionMaterials(o.solver, boxes, indices, -3);
    SetCollisionMaterials(o.solver, nullptr, indices, 5);
    SetCollisionMaterials(o.solver, boxes, nullptr, 5);
    SetCollisionMaterials(nullptr, boxes, indices, 5);
    EXPECT_EQ(s.collisionMaterials[0].get(), MaterialOf(o.material));
    EXPECT_EQ(s.collisionMaterials[2].get(), MaterialOf(second));

    // An entry of another kind leaves the particle's material as it was.
    QuorHandle* wrong[] = {o.collider};
    SetCollisionMaterials(o.solver, wrong, indices, 1);
    EXPECT_EQ(s.collisionMaterials[0].get(), MaterialOf(o.material));

    // The solver keeps the materials alive.
    DestroyCollisionMaterial(second);
    // The second material's box is gone by now, so this read goes through the reference kept by
    // the solver. The value is the default of a material that was never updated.
    EXPECT_EQ(s.collisionMaterials[2]->dynamicFriction, 0.0f);
}

TEST(CollisionApi, BroadphaseFilesAndForgetsColliders)
{
    Objects o; // its solver keeps the broadphase alive
    // The grid is one shared instance, which is why the checks count references to this test's own
    // collider and do not expect the grid to be otherwise empty.
    std::shared_ptr<Quor::ColliderGrid> grid = Quor::ColliderGrid::GetInstance();
    ColliderAdaptor a = UnitBoxCollider(1, 0.0f);
    UpdateCollider(o.collider, &a);
    const Quor::Collider* c = ColliderOf(o.collider);
    AddCollider(o.collider);
    EXPECT_GT(FiledReferences(*grid, c), 0u);
    // Filing is recorded on both sides, in the cells' item lists and in the collider's list of
    // cells, and the two must agree in number.
    EXPECT_EQ(FiledReferences(*grid, c), c->cells.size());

    // Filed, the collider outlives its box; removal lets it go.
    const std::weak_ptr<Quor::Collider> alive = Quor::ObjHandle<Quor::Collider>::Shared(o.collider);
    // Removal takes a box, and the first one is about to be released, so a second box is made
    // around the same collider. It also keeps the raw pointer valid for the count after the
    // removal.
    QuorHandle* second = Quor::ObjHandle<Quor::Collider>::Create(alive.lock());
    DestroyCollider(o.collider);
    o.collider = nullptr;
    EXPECT_FALSE(alive.expired());
    RemoveCollider(second);
    EXPECT_EQ(FiledReferences(*grid, c), 0u);
    DestroyCollider(second);
    // With the cells cleared and both boxes released nothing owns the collider any more. The raw
    // pointer dangles from here on and must not be used.
    EXPECT_TRUE(alive.expired());
}

TEST(CollisionApi, NullBoxesDoNothing)
{
    Objects o;
    ColliderAdaptor collider = UnitBoxCollider(7, 0.0f);
    RigidbodyAdaptor body;
    std::memset(&body, 0, sizeof(body));
    ShapeAdaptor shape;
    std::memset(&shape, 0, sizeof(shape));
    CollisionMaterial material{1, 1, 1, 1, 1, 1, 1, 1};
    RigidbodyVelocityDelta out;
    // Fills the output with a pattern that a call given a null box must leave in place; it is
    // compared byte by byte at the end.
    std::memset(&out, 0x5A, sizeof(out));

    DestroyCollisionMaterial(nullptr);
    UpdateCollisionMaterial(nullptr, &material);
    DestroyRigidbody(nullptr);
    UpdateRigidbody(nullptr, &body);
    GetRigidbodyVelocity(nullptr, &out);
    DestroyShape(nullptr);
    UpdateShape(nullptr, &shape);
    DestroyCollider(nullptr);
    UpdateCollider(nullptr, &collider);
    SetColliderShape(nullptr, o.shape);
    SetColliderRigidbody(nullptr, o.rigidbody);
    SetColliderMaterial(nullptr, o.material);
    AddCollider(nullptr);
    RemoveCollider(nullptr);
    // Null records too.
    UpdateCollisionMaterial(o.material, nullptr);
    UpdateRigidbody(o.rigidbody, nullptr);
    GetRigidbodyVelocity(o.rigidbody, nullptr);
    UpdateShape(o.shape, nullptr);
    UpdateCollider(o.collider, nullptr);

    RigidbodyVelocityDelta fill;
    std::memset(&fill, 0x5A, sizeof(fill));
    EXPECT_EQ(std::memcmp(&out, &fill, sizeof(out)), 0);
    // The record passed above carries id 7 and the material record is all ones, so zeros here mean
    // that neither was applied.
    EXPECT_EQ(ColliderOf(o.collider)->id, 0);
    EXPECT_EQ(MaterialOf(o.material)->dynamicFriction, 0.0f);
}

// Every function given a box of another kind: the object in the box it was
// given must not be touched as if it were of the expected type (the sanitizer
// builds would see that), and the objects stay as they were.
TEST(CollisionApi, BoxesOfAnotherKindDoNothing)
{
    Objects o;
    ColliderAdaptor collider = UnitBoxCollider(7, 0.0f);
    RigidbodyAdaptor body;
    std::memset(&body, 0, sizeof(body));
    // The records hold values unlike the defaults checked at the end (inverse mass 9 against 1, id
    // 7 against 0, friction 1 against 0), so a write that reached an object would be seen.
    body.inverseMass = 9.0f;
    ShapeAdaptor shape;
    std::memset(&shape, 0, sizeof(shape));
    shape.size[0] = 3.0f;
    CollisionMaterial material{1, 1, 1, 1, 1, 1, 1, 1};
    RigidbodyVelocityDelta out;
    std::memset(&out, 0x5A, sizeof(out));

    // Wraps each function so that the box under test is its one open argument. The remaining
    // arguments are valid objects of the fixture wherever the kind of the box alone should decide
    // the outcome.
    const std::vector<std::pair<std::string, std::function<void(QuorHandle*)>>> calls = {
        {"UpdateCollisionMaterial", [&](QuorHandle* b) { UpdateCollisionMaterial(b, &material); }},
        {"UpdateRigidbody", [&](QuorHandle* b) { UpdateRigidbody(b, &body); }},
        {"GetRigidbodyVelocity", [&](QuorHandle* b) { GetRigidbodyVelocity(b, &out); }},
        {"UpdateShape", [&](QuorHandle* b) { UpdateShape(b, &shape); }},
        {"UpdateCollider", [&](QuorHandle* b) { UpdateCollider(b, &collider); }},
        {"SetColliderShape", [&](QuorHandle* b) { SetColliderShape(b, o.shape); }},
        {"SetColliderRigidbody", [&](QuorHandle* b) { SetColliderRigidbody(b, o.rigidbody); }},
        {"SetColliderMaterial", [&](QuorHandle* b) { SetColliderMaterial(b, o.material); }},
        {"AddCollider", [&](QuorHandle* b) { AddCollider(b); }},
        {"RemoveCollider", [&](QuorHandle* b) { RemoveCollider(b); }},
        // The batch functions with collision boxes.
        {"AddBatch", [&](QuorHandle* b) { AddBatch(o.solver, b); }},
        {"SetActiveConstraints", [&](QuorHandle* b) { SetActiveConstraints(b, 3); }},
        {"SetDistanceConstraints",
         [&](QuorHandle* b) { SetDistanceConstraints(b, nullptr, nullptr, nullptr, 2); }},
        {"Schedule", [&](QuorHandle* b) { Schedule(b); }},
        {"Complete", [&](QuorHandle* b) { Complete(b); }},
    };
    // For each call, every box except the kind it expects.
    const std::vector<std::pair<std::string, std::vector<QuorHandle*>>> wrong = {
        {"UpdateCollisionMaterial", {o.collider, o.shape, o.rigidbody, o.batch, o.task}},
        {"UpdateRigidbody", {o.collider, o.shape, o.material, o.batch, o.task}},
        {"GetRigidbodyVelocity", {o.collider, o.shape, o.material, o.batch, o.task}},
        {"UpdateShape", {o.collider, o.rigidbody, o.material, o.batch, o.task}},
        {"UpdateCollider", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"SetColliderShape", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"SetColliderRigidbody", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"SetColliderMaterial", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"AddCollider", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"RemoveCollider", {o.shape, o.rigidbody, o.material, o.batch, o.task}},
        {"AddBatch", {o.collider, o.shape, o.rigidbody, o.material}},
        {"SetActiveConstraints", {o.collider, o.shape, o.rigidbody, o.material}},
        {"SetDistanceConstraints", {o.collider, o.shape, o.rigidbody, o.material}},
        {"Schedule", {o.collider, o.shape, o.rigidbody, o.material}},
        {"Complete", {o.collider, o.shape, o.rigidbody, o.material}},
    };
    // The two tables are paired by position. Equal lengths and equal names in each row are
    // required first, so that a row added to one table alone stops the test and does not hand a
    // function the very kind it expects.
    ASSERT_EQ(calls.size(), wrong.size());
    for (size_t k = 0; k < calls.size(); ++k)
    {
        ASSERT_EQ(calls[k].first, wrong[k].first);
        for (QuorHandle* box : wrong[k].second)
            calls[k].second(box);
    }

    RigidbodyVelocityDelta fill;
    std::memset(&fill, 0x5A, sizeof(fill));
    EXPECT_EQ(std::memcmp(&out, &fill, sizeof(out)), 0);
    const Quor::Collider& c = *ColliderOf(o.collider);
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(c.shape, nullptr);
    EXPECT_EQ(c.rigidbody, nullptr);
    EXPECT_EQ(c.material, nullptr);
    EXPECT_TRUE(c.cells.empty());
    EXPECT_EQ(MaterialOf(o.material)->dynamicFriction, 0.0f);
    EXPECT_EQ(RigidbodyOf(o.rigidbody)->inverseMass, 1.0f);
    // The task box went through all the collision functions above and must still have the one
    // pending work item it started with.
    EXPECT_EQ(Quor::ObjHandle<Quor::Task>::Get(o.task)->PendingWorkItems(), 1);
    EXPECT_TRUE(
        GroupOf<Quor::DistanceConstraintData>(*Internal(o.solver), QuorConstraintDistance).pending.empty());

    // A part box of another kind leaves the part as it was; a null one clears it.
    SetColliderShape(o.collider, o.shape);
    SetColliderRigidbody(o.collider, o.rigidbody);
    SetColliderMaterial(o.collider, o.material);
    // Three rounds of wrong part boxes. A collider box is replaced by a part of another kind: the
    // material stands in as shape, the shape as rigidbody and the rigidbody as material. The other
    // two rounds pass the batch and the task box. The parts set just before must survive all of
    // them.
    for (QuorHandle* other : {o.collider, o.batch, o.task})
    {
        SetColliderShape(o.collider, other == o.collider ? o.material : other);
        SetColliderRigidbody(o.collider, other == o.collider ? o.shape : other);
        SetColliderMaterial(o.collider, other == o.collider ? o.rigidbody : other);
    }
    EXPECT_EQ(c.shape.get(), Quor::ObjHandle<Quor::Shape>::Get(o.shape));
    EXPECT_EQ(c.rigidbody.get(), RigidbodyOf(o.rigidbody));
    EXPECT_EQ(c.material.get(), MaterialOf(o.material));
    SetColliderShape(o.collider, nullptr);
    EXPECT_EQ(c.shape, nullptr);
}
