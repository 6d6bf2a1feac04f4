#pragma once
// The table of batched constraint kinds: code -> batch class.
#include "constraints/CookedSkinConstraintBatch.h"
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/RawAerodynamicConstraintBatch.h"
#include "constraints/RawBendConstraintBatch.h"
#include "constraints/RawBendTwistConstraintBatch.h"
#include "constraints/RawChainConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"
#include "constraints/RawPinConstraintBatch.h"
#include "constraints/RawShapeMatchingConstraintBatch.h"
#include "constraints/RawStitchConstraintBatch.h"
#include "constraints/RawStretchShearConstraintBatch.h"
#include "constraints/RawVolumeConstraintBatch.h"

namespace Quor
{
template <typename B> struct BatchKind
{
    using Batch = B;
    using Data = typename B::Data;
    using Group = BatchedConstraintGroup<typename B::Data>;
};

// Calls f(BatchKind<Class>{}) for a batched kind's code and returns true;
// returns false for codes without a batch class (9, 10, 11 and out of range).
template <typename F> bool VisitBatchKind(int type, F&& f)
{
    switch (type)
    {
    case Tether:
        f(BatchKind<CookedTetherConstraintBatch>{});
        return true;
    case Volume:
        f(BatchKind<RawVolumeConstraintBatch>{});
        return true;
    case Chain:
        f(BatchKind<RawChainConstraintBatch>{});
        return true;
    case Bend:
        f(BatchKind<RawBendConstraintBatch>{});
        return true;
    case Distance:
        f(BatchKind<RawDistanceConstraintBatch>{});
        return true;
    case ShapeMatching:
        f(BatchKind<RawShapeMatchingConstraintBatch>{});
        return true;
    case BendTwist:
        f(BatchKind<RawBendTwistConstraintBatch>{});
        return true;
    case StretchShear:
        f(BatchKind<RawStretchShearConstraintBatch>{});
        return true;
    case Pin:
        f(BatchKind<RawPinConstraintBatch>{});
        return true;
    case Skin:
        f(BatchKind<CookedSkinConstraintBatch>{});
        return true;
    case Aerodynamic:
        f(BatchKind<RawAerodynamicConstraintBatch>{});
        return true;
    case Stitch:
        f(BatchKind<RawStitchConstraintBatch>{});
        return true;
    default:
        return false;
    }
}

// The group name of each constraint type, in table order.
const char* ConstraintGroupName(int type);
} // namespace Quor
