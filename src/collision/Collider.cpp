/*
 * Copies a host record into a collider and passes particles on to its shape. GenerateContacts
 * hands the shape the collider itself, so the shape can read the state FromAdaptor last stored.
 * FromAdaptor does not refile anything: new bounds reach the ColliderGrid only when the collider
 * is removed and added again.
 */
#include "collision/Collider.h"

namespace Quor
{
void Collider::FromAdaptor(const ColliderAdaptor& adaptor)
{
    // Only x, y and z come from the host; the fourth lanes belong to whoever
    // set them before (the broadphase leaves them at 0).
    for (int i = 0; i < 3; ++i)
    {
        bounds.min[i] = adaptor.boundsMin[i];
        bounds.max[i] = adaptor.boundsMax[i];
    }
    const Vector4 translation(adaptor.translation[0], adaptor.translation[1], adaptor.translation[2], 0.0f);
    const Vector4 scale(adaptor.scale[0], adaptor.scale[1], adaptor.scale[2], 1.0f);
    // This constructor takes w first, so the arguments must not be put in x, y, z, w order.
    const Quaternion rotation(adaptor.rotation.w, adaptor.rotation.x, adaptor.rotation.y, adaptor.rotation.z);
    transform = Transform(translation, scale, rotation);
    id = adaptor.id;
    thickness = adaptor.thickness;
    phase = adaptor.phase;
    isTrigger = adaptor.isTrigger != 0;
}

void Collider::GenerateContacts(const Transform& solverSpaceTransform, const Vector4& position,
                                const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                                int particleIndex, float dt, ColliderRefs& colliders,
                                ContactList& contacts) const
{
    if (shape)
        shape->CalculateContacts(*this, solverSpaceTransform, position, velocity, orientation, radii,
                                 particleIndex, dt, colliders, contacts);
}
} // namespace Quor
