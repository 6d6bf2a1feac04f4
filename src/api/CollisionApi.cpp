// Exported functions: collision materials, rigidbodies, shapes, colliders and
// the collider broadphase. Every box argument goes through ObjHandle, which
// gives nothing for a null box and for a box of another kind, so such a call
// does nothing.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "collision/Collider.h"
#include "collision/ColliderGrid.h"
#include "collision/CollisionConstraintGroup.h"
#include "collision/CollisionMaterial.h"
#include "collision/Rigidbody.h"
#include "collision/Shape.h"
#include "solver/Solver.h"

#include <memory>

using namespace Quor;

namespace
{
// Sets one of a collider's parts from a box: a null box clears the part, a
// box holding that kind of object sets it, and a box of another kind leaves
// the part as it was (a host that passed the wrong box loses nothing).
template <typename T> void SetPart(std::shared_ptr<T>& part, const QuorHandle* box)
{
    if (!box)
        part.reset();
    else if (std::shared_ptr<T> object = ObjHandle<T>::Shared(box))
        part = std::move(object);
}
} // namespace

extern "C"
{
    // --- collision materials -------------------------------------------------

    QUOR_API_ATTR QuorHandle* CreateCollisionMaterial(void)
    {
        return Guarded(nullptr,
                       [] {
                           return ObjHandle<Quor::CollisionMaterial>::Create(
                               std::make_shared<Quor::CollisionMaterial>());
                       });
    }

    QUOR_API_ATTR void DestroyCollisionMaterial(QuorHandle* material)
    {
        Guarded([&] { ReleaseHandle(material); });
    }

    QUOR_API_ATTR void UpdateCollisionMaterial(QuorHandle* material, const ::CollisionMaterial* record)
    {
        Quor::CollisionMaterial* m = ObjHandle<Quor::CollisionMaterial>::Get(material);
        if (m && record)
            m->FromRecord(*record);
    }

    QUOR_API_ATTR void SetCollisionMaterials(QuorSolver* solver, QuorHandle* const* materials,
                                             const int32_t* indices, int32_t count)
    {
        Solver* s = reinterpret_cast<Solver*>(solver);
        if (!s || !materials || !indices || count <= 0)
            return;
        // Copying a shared reference does not throw; out-of-range indices
        // are skipped by the solver. A null entry clears the particle's
        // material; an entry holding another kind of object leaves it.
        for (int32_t k = 0; k < count; ++k)
        {
            std::shared_ptr<Quor::CollisionMaterial> m =
                ObjHandle<Quor::CollisionMaterial>::Shared(materials[k]);
            if (m || !materials[k])
                s->SetCollisionMaterial(indices[k], std::move(m));
        }
    }

    // --- rigidbodies ---------------------------------------------------------

    QUOR_API_ATTR QuorHandle* CreateRigidbody(void)
    {
        return Guarded(nullptr,
                       []
                       {
                           return ObjHandle<Rigidbody>::Create(
                               std::allocate_shared<Rigidbody>(Eigen::aligned_allocator<Rigidbody>()));
                       });
    }

    QUOR_API_ATTR void DestroyRigidbody(QuorHandle* rigidbody)
    {
        Guarded([&] { ReleaseHandle(rigidbody); });
    }

    QUOR_API_ATTR void UpdateRigidbody(QuorHandle* rigidbody, const RigidbodyAdaptor* adaptor)
    {
        Rigidbody* r = ObjHandle<Rigidbody>::Get(rigidbody);
        if (r && adaptor)
            r->FromAdaptor(*adaptor);
    }

    QUOR_API_ATTR void GetRigidbodyVelocity(QuorHandle* rigidbody, RigidbodyVelocityDelta* out)
    {
        const Rigidbody* r = ObjHandle<Rigidbody>::Get(rigidbody);
        if (r && out)
            r->GetVelocityDelta(*out);
    }

    // --- shapes --------------------------------------------------------------

    QUOR_API_ATTR QuorHandle* CreateShape(int32_t type)
    {
        return Guarded(nullptr,
                       [&]() -> QuorHandle*
                       {
                           std::shared_ptr<Shape> shape = MakeShape(type);
                           return shape ? ObjHandle<Shape>::Create(std::move(shape)) : nullptr;
                       });
    }

    QUOR_API_ATTR void DestroyShape(QuorHandle* shape)
    {
        Guarded([&] { ReleaseHandle(shape); });
    }

    QUOR_API_ATTR void UpdateShape(QuorHandle* shape, const ShapeAdaptor* adaptor)
    {
        Shape* s = ObjHandle<Shape>::Get(shape);
        if (s && adaptor)
            Guarded([&] { s->FromAdaptor(*adaptor); });
    }

    // --- colliders -----------------------------------------------------------

    QUOR_API_ATTR QuorHandle* CreateCollider(void)
    {
        return Guarded(nullptr,
                       []
                       {
                           return ObjHandle<Collider>::Create(
                               std::allocate_shared<Collider>(Eigen::aligned_allocator<Collider>()));
                       });
    }

    QUOR_API_ATTR void DestroyCollider(QuorHandle* collider)
    {
        Guarded([&] { ReleaseHandle(collider); });
    }

    QUOR_API_ATTR void UpdateCollider(QuorHandle* collider, const ColliderAdaptor* adaptor)
    {
        Collider* c = ObjHandle<Collider>::Get(collider);
        if (c && adaptor)
            c->FromAdaptor(*adaptor);
    }

    QUOR_API_ATTR void SetColliderShape(QuorHandle* collider, QuorHandle* shape)
    {
        if (Collider* c = ObjHandle<Collider>::Get(collider))
            SetPart(c->shape, shape);
    }

    QUOR_API_ATTR void SetColliderRigidbody(QuorHandle* collider, QuorHandle* rigidbody)
    {
        if (Collider* c = ObjHandle<Collider>::Get(collider))
            SetPart(c->rigidbody, rigidbody);
    }

    QUOR_API_ATTR void SetColliderMaterial(QuorHandle* collider, QuorHandle* material)
    {
        if (Collider* c = ObjHandle<Collider>::Get(collider))
            SetPart(c->material, material);
    }

    // --- broadphase ----------------------------------------------------------

    QUOR_API_ATTR void AddCollider(QuorHandle* collider)
    {
        std::shared_ptr<Collider> c = ObjHandle<Collider>::Shared(collider);
        if (!c)
            return;
        // Filed over the next 0.02 s of its rigidbody's motion.
        Guarded([&] { ColliderGrid::GetInstance()->AddCollider(c, 0.02f); });
    }

    QUOR_API_ATTR void RemoveCollider(QuorHandle* collider)
    {
        std::shared_ptr<Collider> c = ObjHandle<Collider>::Shared(collider);
        if (!c)
            return;
        Guarded([&] { ColliderGrid::GetInstance()->RemoveCollider(c); });
    }

    // --- contacts --------------------------------------------------------------

    QUOR_API_ATTR void GetCollisionContacts(QuorSolver* solver, ::Contact* out, int32_t count)
    {
        Solver* s = reinterpret_cast<Solver*>(solver);
        if (!s || !out)
            return;
        static_cast<const CollisionConstraintGroup&>(*s->GetConstraintGroup(Collision))
            .GetCollisionContacts(out, count);
    }
}
