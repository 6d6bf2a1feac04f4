#include "collision/Rigidbody.h"

#include "math/MathUtils.h"

namespace Quor
{
void Rigidbody::FromAdaptor(const RigidbodyAdaptor& adaptor)
{
    rotation = Quaternion(adaptor.rotation.w, adaptor.rotation.x, adaptor.rotation.y, adaptor.rotation.z);
    velocity.head<3>() =
        Vector3(adaptor.linearVelocity[0], adaptor.linearVelocity[1], adaptor.linearVelocity[2]);
    angularVelocity.head<3>() =
        Vector3(adaptor.angularVelocity[0], adaptor.angularVelocity[1], adaptor.angularVelocity[2]);
    centerOfMass.head<3>() =
        Vector3(adaptor.centerOfMass[0], adaptor.centerOfMass[1], adaptor.centerOfMass[2]);
    inverseMass = adaptor.inverseMass;
    CacheWorldSpaceInertiaTensor(Vector3(adaptor.inverseInertiaTensor[0], adaptor.inverseInertiaTensor[1],
                                         adaptor.inverseInertiaTensor[2]));
}

void Rigidbody::CacheWorldSpaceInertiaTensor(const Vector3& d)
{
    // The fourth row and column stay zero, so products with four-lane vectors
    // never feed a garbage fourth lane into the angular velocity.
    const Matrix3 r = rotation.toRotationMatrix();
    worldInverseInertia.setZero();
    worldInverseInertia.topLeftCorner<3, 3>() = r * d.asDiagonal() * r.transpose();
}

void Rigidbody::ApplyImpulse(const Vector4& impulse, const Vector4& point)
{
    // The centre of mass, inertia and mass do not change during a step, so the
    // increments are formed before the lock; only the two additions need it.
    const Vector4 linear = inverseMass * impulse;
    const Vector4 angular = worldInverseInertia * (point - centerOfMass).cross3(impulse);
    lock.lock();
    Locker guard(lock);
    velocity += linear;
    angularVelocity += angular;
}

Vector4 Rigidbody::GetVelocityAtPoint(const Vector4& point) const
{
    lock.lock();
    const Vector4 linear = velocity;
    const Vector4 angular = angularVelocity;
    lock.unlock();
    // cross3 leaves 0 in the fourth lane, so that lane is the velocity's own.
    return linear + angular.cross3(point - centerOfMass);
}

void Rigidbody::ApplyDeltaQuaternion(const Quaternion& orientation, const Quaternion& delta, float dt)
{
    Quaternion corrected;
    corrected.coeffs() = orientation.coeffs() + delta.coeffs();
    if (corrected.coeffs().squaredNorm() > 0.0f)
        corrected.normalize();
    Vector4 spin = Vector4::Zero();
    DifferentiateAngular(corrected, orientation, spin, dt);
    lock.lock();
    Locker guard(lock);
    angularVelocity += spin;
}

void Rigidbody::GetVelocityDelta(RigidbodyVelocityDelta& out) const
{
    for (int i = 0; i < 3; ++i)
    {
        out.linear[i] = velocity[i];
        out.angular[i] = angularVelocity[i];
    }
}
} // namespace Quor
