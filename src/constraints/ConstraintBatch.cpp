#include "constraints/ConstraintBatch.h"

#include "constraints/ConstraintKinds.h"

#include <algorithm>

namespace Quor
{
bool ConstraintBatchBase::SetDependency(std::shared_ptr<ConstraintBatchBase> other)
{
    // Walk the dependency chain from `other`; reaching this batch means the new
    // link would close a cycle, whose tasks would wait on each other forever.
    for (const ConstraintBatchBase* b = other.get(); b; b = b->dependency.get())
    {
        if (b == this)
            return false;
    }
    dependency = std::move(other);
    return true;
}

int ConstraintBatchBase::EffectiveActiveCount() const
{
    return std::clamp(activeCount, 0, std::max(GetSize(), 0));
}

const char* ConstraintGroupName(int type)
{
    static const char* const names[ConstraintTypeCount] = {
        "Tether",           "Volume",    "Chain",        "Bend",        "Distance",
        "ShapeMatching",    "BendTwist", "StretchShear", "Pin",         "ParticleCollision",
        "Density",          "Collision", "Skin",         "Aerodynamic", "Stitch",
        "ParticleFriction", "Friction"};
    return type >= 0 && type < ConstraintTypeCount ? names[type] : "";
}
} // namespace Quor
