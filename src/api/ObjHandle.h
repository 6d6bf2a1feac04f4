#pragma once
#include "quor/quor.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Quor
{
class Task;
class ConstraintBatchBase;
class Collider;
class Shape;
class Rigidbody;
class CollisionMaterial;
class DistanceField;

// What a box holds. A box carries its kind so that a function given a box of
// another kind (a task where a batch is expected) can tell and do nothing,
// exactly as for a null box, instead of calling into an object of the wrong type.
enum class BoxKind : uint32_t
{
    Task = 1,
    Batch = 2,
    Collider = 3,
    Shape = 4,
    Rigidbody = 5,
    CollisionMaterial = 6,
    DistanceField = 7,
};

template <typename T> struct BoxKindOf;
template <> struct BoxKindOf<Task>
{
    static constexpr BoxKind value = BoxKind::Task;
};
template <> struct BoxKindOf<ConstraintBatchBase>
{
    static constexpr BoxKind value = BoxKind::Batch;
};
template <> struct BoxKindOf<Collider>
{
    static constexpr BoxKind value = BoxKind::Collider;
};
template <> struct BoxKindOf<Shape>
{
    static constexpr BoxKind value = BoxKind::Shape;
};
template <> struct BoxKindOf<Rigidbody>
{
    static constexpr BoxKind value = BoxKind::Rigidbody;
};
template <> struct BoxKindOf<CollisionMaterial>
{
    static constexpr BoxKind value = BoxKind::CollisionMaterial;
};
template <> struct BoxKindOf<DistanceField>
{
    static constexpr BoxKind value = BoxKind::DistanceField;
};

// The heap box that carries one shared reference across the C interface.
// The reference is stored type-erased so that every box release function
// performs one and the same operation on any box, whatever it holds; the typed
// accessors below restore the type the box was created with, and give nothing
// for a box of another kind.
struct Box
{
    std::shared_ptr<void> object;
    BoxKind kind;

    // Boxes come and go every frame (each step hands one out); released ones
    // are kept for reuse, so a host's steady frame loop allocates nothing.
    static void* operator new(std::size_t size);
    static void operator delete(void* box) noexcept;
};

template <typename T> struct ObjHandle
{
    static constexpr BoxKind kind = BoxKindOf<T>::value;

    // A new box holding `object`. If allocating the box throws, `object` (a
    // copy of the caller's reference) is released, so nothing leaks.
    static QuorHandle* Create(std::shared_ptr<T> object)
    {
        auto* box = new Box{std::shared_ptr<void>(std::move(object)), kind};
        return reinterpret_cast<QuorHandle*>(box);
    }

    // The object in the box; null for a null box, an empty box or a box of another kind.
    static T* Get(const QuorHandle* handle)
    {
        const Box* box = reinterpret_cast<const Box*>(handle);
        if (!box || box->kind != kind)
            return nullptr;
        return static_cast<T*>(box->object.get());
    }

    static std::shared_ptr<T> Shared(const QuorHandle* handle)
    {
        const Box* box = reinterpret_cast<const Box*>(handle);
        if (!box || box->kind != kind)
            return nullptr;
        return std::static_pointer_cast<T>(box->object);
    }
};

// Drops the box's reference, then frees the box. NULL: nothing.
inline void ReleaseHandle(QuorHandle* handle)
{
    delete reinterpret_cast<Box*>(handle);
}
} // namespace Quor
