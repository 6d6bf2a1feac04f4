#pragma once
#include "quor/quor.h"

#include <memory>

namespace Quor
{
// The heap box that carries one shared reference across the C interface.
// The reference is stored type-erased so that every box release function
// performs one and the same operation on any box, whatever it holds; the typed
// accessors below restore the type the box was created with.
template <typename T> struct ObjHandle
{
    std::shared_ptr<void> object;

    // A new box holding `object`. If allocating the box throws, `object` (a
    // copy of the caller's reference) is released, so nothing leaks.
    static QuorHandle* Create(std::shared_ptr<T> object)
    {
        auto* box = new ObjHandle<void>{std::shared_ptr<void>(std::move(object))};
        return reinterpret_cast<QuorHandle*>(box);
    }

    static T* Get(const QuorHandle* handle)
    {
        if (!handle)
            return nullptr;
        return static_cast<T*>(reinterpret_cast<const ObjHandle<void>*>(handle)->object.get());
    }

    static std::shared_ptr<T> Shared(const QuorHandle* handle)
    {
        if (!handle)
            return nullptr;
        return std::static_pointer_cast<T>(reinterpret_cast<const ObjHandle<void>*>(handle)->object);
    }
};

// Drops the box's reference, then frees the box. NULL: nothing.
inline void ReleaseHandle(QuorHandle* handle)
{
    delete reinterpret_cast<ObjHandle<void>*>(handle);
}
} // namespace Quor
