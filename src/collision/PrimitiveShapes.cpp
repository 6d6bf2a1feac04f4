#include "collision/PrimitiveShapes.h"

#include "collision/Collider.h"
#include "collision/ShapeContact.h"
#include "core/Assert.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Quor
{
namespace
{
// Normals are divided by the exact length of the offset they come from, so
// that they are unit vectors however close the particle is to the surface
// (or, for the capsule, to its inner segment): the particle's extent along
// the normal, and so the contact distance, would otherwise grow as the
// offset shrinks towards FLT_EPSILON. Below this squared length the offset
// has underflowed and a fixed direction is used instead.
constexpr float kUnderflowSquared = FLT_MIN;

Vector4 ToPoint(const Vector3& v)
{
    return Vector4(v.x(), v.y(), v.z(), 0.0f);
}

Vector3 ReadVector3(const float (&v)[3])
{
    return Vector3(v[0], v[1], v[2]);
}

// The particle in the collider's unscaled local frame, as an offset from the
// shape's scaled centre (outCentre). A 2D shape tests the particle's
// projection onto its plane.
Vector4 LocalOffset(const Transform& transform, const Vector3& center, bool is2D, const Vector4& position,
                    Vector4& outCentre)
{
    Vector4 x = position;
    transform.InverseTransformPointUnscaled(x);
    outCentre = ToPoint(center).cwiseProduct(transform.scale);
    Vector4 d = x - outCentre;
    if (is2D)
        d.z() = 0.0f;
    return d;
}

// Appends the contact of local closest point q (relative to the centre c),
// local normal n and centre-to-surface distance s, as every shape does once
// it has a closest point (AppendShapeContact).
void AppendContact(const Collider& collider, const Transform& transform, const Vector4& c, const Vector4& q,
                   const Vector4& n, float s, const Quaternion& orientation, const Vector4& radii,
                   int particleIndex, ColliderRefs& colliders, ContactList& contacts)
{
    AppendShapeContact(collider, transform, c + q, n, s, orientation, radii, particleIndex, colliders,
                       contacts);
}
} // namespace

void SphereShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    center = ReadVector3(adaptor.center);
    radius = adaptor.size[0];
    is2D = adaptor.is2D != 0;
}

void SphereShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                    const Vector4& position, const Vector4& /*velocity*/,
                                    const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                    float /*dt*/, ColliderRefs& colliders, ContactList& contacts) const
{
    Vector4 c;
    const Vector4 d = LocalOffset(transform, center, is2D, position, c);
    const float rs = radius * transform.scale.head<3>().minCoeff();

    const float lengthSquared = d.squaredNorm();
    Vector4 n(0.0f, 1.0f, 0.0f, 0.0f);
    float length = 0.0f;
    if (lengthSquared > kUnderflowSquared)
    {
        length = std::sqrt(lengthSquared);
        n = d / length;
    }
    AppendContact(collider, transform, c, n * rs, n, length - rs, orientation, radii, particleIndex,
                  colliders, contacts);
}

void BoxShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    center = ReadVector3(adaptor.center);
    size = ReadVector3(adaptor.size);
    is2D = adaptor.is2D != 0;
}

void BoxShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                 const Vector4& position, const Vector4& /*velocity*/,
                                 const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                 float /*dt*/, ColliderRefs& colliders, ContactList& contacts) const
{
    Vector4 c;
    const Vector4 d = LocalOffset(transform, center, is2D, position, c);
    const Vector4 h = ToPoint(size).cwiseProduct(transform.scale) * 0.5f;
    const Vector4 depth = h - d.cwiseAbs();

    Vector4 q;
    Vector4 n;
    float s;
    if (depth.x() >= 0.0f && depth.y() >= 0.0f && depth.z() >= 0.0f)
    {
        // Inside: out through the nearest face. Strict comparisons keep the
        // earlier axis on a tie, so a particle on a diagonal leaves the same
        // way every step.
        int axis = depth.y() < depth.x() ? 1 : 0;
        if (!is2D && depth.z() < depth[axis])
            axis = 2;
        const float sign = d[axis] > 0.0f ? 1.0f : -1.0f;
        n = Vector4::Zero();
        n[axis] = sign;
        q = d;
        q[axis] = h[axis] * sign;
        s = -depth[axis];
    }
    else
    {
        q = d.cwiseMax(-h).cwiseMin(h);
        if (is2D)
            q.z() = 0.0f;
        const Vector4 v = d - q;
        const float lengthSquared = v.squaredNorm();
        if (lengthSquared > kUnderflowSquared)
        {
            s = std::sqrt(lengthSquared);
            n = v / s;
        }
        else
        {
            // On the surface to within underflow: out through the face of
            // the slab the particle is furthest outside of.
            int axis = depth.y() < depth.x() ? 1 : 0;
            if (depth.z() < depth[axis])
                axis = 2;
            s = 0.0f;
            n = Vector4::Zero();
            n[axis] = d[axis] > 0.0f ? 1.0f : -1.0f;
        }
    }
    AppendContact(collider, transform, c, q, n, s, orientation, radii, particleIndex, colliders, contacts);
}

void CapsuleShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    center = ReadVector3(adaptor.center);
    radius = adaptor.size[0];
    height = adaptor.size[1];
    direction = static_cast<int32_t>(adaptor.size[2]);
    is2D = adaptor.is2D != 0;
}

void CapsuleShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                     const Vector4& position, const Vector4& /*velocity*/,
                                     const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                     float /*dt*/, ColliderRefs& colliders, ContactList& contacts) const
{
    QUOR_ASSERT(direction >= 0 && direction <= 2, "capsule axis must be 0 (x), 1 (y) or 2 (z)");
    // Read a broken axis code as x rather than reading outside the scale vector.
    const int a = static_cast<unsigned>(direction) <= 2u ? direction : 0;
    const int across1 = a == 2 ? 0 : a + 1;
    const int across2 = a == 0 ? 2 : a - 1;

    Vector4 c;
    const Vector4 d = LocalOffset(transform, center, is2D, position, c);
    const float rc = radius * std::max(transform.scale[across1], transform.scale[across2]);
    const float hh = std::abs(0.5f * height * transform.scale[a]);
    // Half-length of the inner segment; 0 when the caps meet, and the capsule
    // is a sphere.
    const float segmentHalf = std::max(rc, hh) - rc;

    // The closest point of the inner segment.
    Vector4 base = Vector4::Zero();
    base[a] = std::min(std::max(d[a], -segmentHalf), segmentHalf);
    const Vector4 v = d - base;

    const float lengthSquared = v.squaredNorm();
    Vector4 n;
    float length;
    if (lengthSquared > kUnderflowSquared)
    {
        length = std::sqrt(lengthSquared);
        n = v / length;
    }
    else
    {
        // On the segment itself: every direction across the axis is equally
        // short. A fixed one in the xy plane keeps the contact finite and
        // keeps a 2D capsule's normal in its plane.
        length = 0.0f;
        n = Vector4::Zero();
        n[a == 1 ? 0 : 1] = 1.0f;
    }
    AppendContact(collider, transform, c, base + rc * n, n, length - rc, orientation, radii, particleIndex,
                  colliders, contacts);
}
} // namespace Quor
