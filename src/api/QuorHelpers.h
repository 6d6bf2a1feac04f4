#pragma once
// Small helpers shared by the exported functions.
#include "api/ObjHandle.h"
#include "constraints/ConstraintBatch.h"

namespace Quor
{
// The batch in `handle` if it is of class B; null for a null or empty box and
// for a batch of another kind, so a kind's set function ignores other kinds.
template <typename B> inline B* BatchOf(QuorHandle* handle)
{
    return dynamic_cast<B*>(ObjHandle<ConstraintBatchBase>::Get(handle));
}
} // namespace Quor
