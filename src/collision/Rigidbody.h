#pragma once
#include "core/SpinLock.h"
#include "math/MathTypes.h"
#include "quor/quor.h"

namespace Quor
{
// The host's rigid body as particles see it: a velocity accumulator that
// contact and pin impulses push on and the host reads back. The library does
// not integrate it.
class alignas(16) Rigidbody
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    // Pose, velocities, centre of mass and inverse mass from the host's record,
    // then the world inverse inertia from its principal diagonal. No lock: the
    // host calls it between steps.
    void FromAdaptor(const RigidbodyAdaptor& adaptor);
    // worldInverseInertia = R diag(d, 0) R^T, R the rotation of `rotation`.
    void CacheWorldSpaceInertiaTensor(const Vector3& d);

    // Adds impulse / mass to the velocity and I^-1 (r x impulse) to the
    // angular velocity, r = point - centre of mass (world space). Safe from
    // many threads at once.
    void ApplyImpulse(const Vector4& impulse, const Vector4& point);
    // Velocity of the body at a world point. Reads the velocities under the
    // lock, since pins on other threads may be adding impulses meanwhile.
    Vector4 GetVelocityAtPoint(const Vector4& point) const;
    // Turns the orientation correction `delta` of `orientation` over dt into
    // spin. Safe from many threads at once.
    void ApplyDeltaQuaternion(const Quaternion& orientation, const Quaternion& delta, float dt);
    void GetVelocityDelta(RigidbodyVelocityDelta& out) const;

    // Guards the velocities: impulses and the readers of the velocity during
    // a step may run on several threads at once.
    mutable SpinLock lock;
    Vector4 velocity = Vector4::Zero();
    Vector4 angularVelocity = Vector4::Zero();
    Quaternion rotation = Quaternion::Identity();
    Vector4 centerOfMass = Vector4::Zero();
    Matrix4 worldInverseInertia = Matrix4::Identity();
    float inverseMass = 1.0f;
};
} // namespace Quor
