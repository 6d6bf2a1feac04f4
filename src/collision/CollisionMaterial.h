#pragma once
#include "quor/quor.h"

#include <cstdint>

namespace Quor
{
// Friction and stickiness of a collider or a particle. A contact uses the
// particle's material combined with the collider's.
class CollisionMaterial
{
public:
    // a and b combined with `mode` (QuorCombineMode); any other mode gives 0.
    static float Combine(float a, float b, int32_t mode);

    // All eight fields from the host's record.
    void FromRecord(const ::CollisionMaterial& record);

    // This material (the particle's) combined with `other` (the collider's):
    // the larger of the two combine modes governs the frictions, the larger
    // stickiness mode the stickiness; the larger stick distance; rolling
    // contacts when either asks. The result's modes are 0. With no other
    // material, a copy of this one, modes included.
    CollisionMaterial CombineWith(const CollisionMaterial* other) const;

    float dynamicFriction = 0.0f;
    float staticFriction = 0.0f;
    float rollingFriction = 0.0f;
    float stickiness = 0.0f;
    float stickDistance = 0.0f;
    int32_t frictionCombine = 0;
    int32_t stickinessCombine = 0;
    bool rollingContacts = false;
};
} // namespace Quor
