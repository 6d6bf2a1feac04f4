#pragma once
#include "collision/Contact.h"
#include "math/MathTypes.h"
#include "math/Transform.h"
#include "quor/quor.h"

#include <memory>
#include <vector>

namespace Quor
{
class Collider;

// The colliders of a list of contacts, entry for entry. The contact
// generation that fills the lists holds the colliders alive for the step.
using ColliderRefs = std::vector<const Collider*>;

// A collider's geometry.
class Shape
{
public:
    virtual ~Shape() = default;
    // The QuorShapeType code.
    virtual int GetShapeType() const = 0;
    // Appends the contacts of one particle with this shape of `collider`, and
    // beside each the collider to `colliders`. `transform` is the collider's
    // pose in the solver's space; position and orientation are the
    // particle's, radii its principal radii (1 in the fourth lane). Called
    // from many threads at once on different lists; the shape is read-only.
    virtual void CalculateContacts(const Collider& collider, const Transform& transform,
                                   const Vector4& position, const Vector4& velocity,
                                   const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                   float dt, ColliderRefs& colliders, ContactList& contacts) const = 0;
    // The shape's parameters from the host's record.
    virtual void FromAdaptor(const ShapeAdaptor& adaptor) = 0;
};

// A new, zeroed shape of QuorShapeType `type`; null for a type without one.
std::shared_ptr<Shape> MakeShape(int type);
} // namespace Quor
