#include "api/ObjHandle.h"

#include "core/SpinLock.h"

#include <new>

namespace Quor
{
namespace
{
// A small stack of released boxes. A host holds a handful of boxes at a time
// (a step's and a collision detection's, per solver), so a short stack covers
// a steady frame loop; boxes beyond it go back to the heap.
constexpr int kKeptBoxes = 64;
SpinLock s_lock;
void* s_kept[kKeptBoxes];
int s_keptCount = 0;
} // namespace

void* Box::operator new(std::size_t size)
{
    if (size == sizeof(Box))
    {
        s_lock.lock();
        Locker lock(s_lock);
        if (s_keptCount > 0)
            return s_kept[--s_keptCount];
    }
    return ::operator new(size);
}

void Box::operator delete(void* box) noexcept
{
    if (!box)
        return;
    {
        s_lock.lock();
        Locker lock(s_lock);
        if (s_keptCount < kKeptBoxes)
        {
            s_kept[s_keptCount++] = box;
            return;
        }
    }
    ::operator delete(box);
}
} // namespace Quor
