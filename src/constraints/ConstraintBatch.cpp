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

bool FindSharedParticle(const ConstraintBatchBase& batch, int capacity, std::vector<int>& owner,
                        int& particle, int& first, int& second)
{
    if (capacity <= 0)
        return false;
    // owner[p]: the first constraint seen correcting p, or -1.
    owner.assign(static_cast<size_t>(capacity), -1);
    const int active = batch.EffectiveActiveCount();
    for (int c = 0; c < active; ++c)
    {
        const int32_t* particles = nullptr;
        const int n = batch.CorrectedParticles(c, &particles);
        if (n < 0)
            return false;
        for (int k = 0; k < n; ++k)
        {
            const int p = particles[k];
            if (p < 0 || p >= capacity)
                continue; // reported by the index checks of the kinds
            int& seen = owner[static_cast<size_t>(p)];
            if (seen >= 0 && seen / 4 != c / 4)
            {
                particle = p;
                first = seen;
                second = c;
                return true;
            }
            if (seen < 0)
                seen = c;
        }
    }
    return false;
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
