/*
 * Turns host material records into engine materials and merges a particle's material with a
 * collider's into the one that the contact solve routines read.
 */
#include "collision/CollisionMaterial.h"

#include <algorithm>

namespace Quor
{
float CollisionMaterial::Combine(float a, float b, int32_t mode)
{
    switch (mode)
    {
    case QuorCombineAverage:
        return (a + b) * 0.5f;
    case QuorCombineMinimum:
        return std::min(a, b);
    case QuorCombineMultiply:
        return a * b;
    case QuorCombineMaximum:
        return std::max(a, b);
    // An unrecognised mode zeroes the coefficient, so SolveFriction or SolveAdhesion then adds no
    // impulse.
    default:
        return 0.0f;
    }
}

void CollisionMaterial::FromRecord(const ::CollisionMaterial& record)
{
    // The record is packed: its fields are read by value, never by reference.
    dynamicFriction = record.dynamicFriction;
    staticFriction = record.staticFriction;
    rollingFriction = record.rollingFriction;
    stickiness = record.stickiness;
    stickDistance = record.stickDistance;
    frictionCombine = record.frictionCombine;
    stickinessCombine = record.stickinessCombine;
    // Any nonzero flag counts as true.
    rollingContacts = record.rollingContacts != 0;
}

CollisionMaterial CollisionMaterial::CombineWith(const CollisionMaterial* other) const
{
    if (!other)
        return *this;
    // The larger mode wins, so one material can insist on, say, the maximum
    // whatever the other one asks for.
    const int32_t frictionMode = std::max(frictionCombine, other->frictionCombine);
    const int32_t stickinessMode = std::max(stickinessCombine, other->stickinessCombine);
    CollisionMaterial combined;
    // One mode serves all three frictions: 0.2 and 0.6 average to 0.4 but multiply to 0.12. For
    // non-negative inputs, static stays at or above dynamic if both materials have it so.
    combined.dynamicFriction = Combine(dynamicFriction, other->dynamicFriction, frictionMode);
    combined.staticFriction = Combine(staticFriction, other->staticFriction, frictionMode);
    combined.rollingFriction = Combine(rollingFriction, other->rollingFriction, frictionMode);
    combined.stickiness = Combine(stickiness, other->stickiness, stickinessMode);
    // No mode applies here; a zero combined stickiness still disables adhesion whatever this
    // distance.
    combined.stickDistance = std::max(stickDistance, other->stickDistance);
    combined.rollingContacts = rollingContacts || other->rollingContacts;
    // The modes keep their defaults, so combining this result again would lose the inputs' choice.
    return combined;
}
} // namespace Quor
