#pragma once
// What every data-driven shape does once it has a closest point: the contact
// record in solver space, and per-thread scratch for the queries of the
// shapes' own grids.
#include "collision/CellIndex.h"
#include "collision/Collider.h"
#include "collision/Shape.h"
#include "math/MathUtils.h"

#include <vector>

namespace Quor
{
// Appends the contact of a closest point and unit normal given in the
// collider's unscaled local frame, at centre-to-surface distance s; the
// primitive shapes and the data-driven ones all report through it. The
// particle's extent is measured along the normal in solver space, where its
// orientation lives: the same extent the collision group measures when it
// recomputes the distance at the start of the step, so the contact that is
// found and the one that is solved agree for ellipsoids on rotated colliders.
inline void AppendShapeContact(const Collider& collider, const Transform& transform,
                               const Vector4& localPoint, const Vector4& localNormal, float s,
                               const Quaternion& orientation, const Vector4& radii, int particleIndex,
                               ColliderRefs& colliders, ContactList& contacts)
{
    Vector4 point = localPoint;
    transform.TransformPointUnscaled(point);
    Vector4 normal = localNormal;
    transform.TransformDirection(normal);
    const float r = EllipsoidRadius(normal, orientation, radii);
    contacts.emplace_back(point, normal, s - (r + collider.thickness), particleIndex, collider.id);
    colliders.push_back(&collider);
}

// The buffer of one thread's grid queries. Contact generation runs on the
// worker threads with the shapes read-only, so each thread keeps its own; it
// grows to the largest query once and is reused from then on.
//
// The shapes query their grids over every cell the particle's swept, padded
// box covers, not only the first two per axis as the broadphase does: mesh
// primitives are often far smaller than a particle or its motion over a step,
// and a primitive filed only in the cells beyond the first two would never be
// tested, so the particle would rest on nothing or pass through.
struct MeshQueryScratch
{
    // A triangle's or an edge's closest point to the particle, before it
    // becomes a contact.
    struct Candidate
    {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Vector4 closest;
        Vector4 normal;
        float distance;
        // The primitive's vertices, by the indices that neighbouring
        // primitives share (an edge's third is -1).
        int32_t vertices[3];
        // 3 for a triangle, 2 for an edge.
        int32_t cornerCount;
        // The corners (bits 0, 1, 2) the closest point depends on: all of
        // them for a point inside the primitive, two on a triangle's edge,
        // one at a corner.
        unsigned corners;
    };

    std::vector<int> items;
    AlignedVector<Candidate> candidates;

    static MeshQueryScratch& ForThisThread()
    {
        thread_local MeshQueryScratch scratch;
        return scratch;
    }
};

// The corners of triangle a, b, c whose weight in `closest`, a point of the
// triangle, is not zero, as bits 0, 1, 2.
unsigned ClosestFeature(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& closest);

// The corners of edge a-b that `closest` (NearestPointOnEdge's result)
// depends on: bit 0 at a, bit 1 at b, both inside.
inline unsigned ClosestEdgeFeature(const Vector4& a, const Vector4& b, const Vector4& closest)
{
    // NearestPointOnEdge returns an endpoint exactly when it clamps to it.
    if (closest == a)
        return 1u;
    if (closest == b)
        return 2u;
    return 3u;
}

// Whether the edge or corner that `candidate`'s closest point lies on is
// shared (by vertex index) with a strictly closer candidate's primitive.
//
// Such a primitive gives no contact. Over a smooth or flat stretch of mesh
// (or along a polyline) every primitive around the one nearest the particle
// would otherwise add a contact through the shared edge or corner, tilted
// away from the surface's normal, and the step's averaging of a particle's
// corrections over its contacts would then leave a resting particle sunk in
// and jittering, and let a fast one sink through. Ridges, creases, corners
// seen from straight above and the outer edges of a mesh keep every contact:
// there no closer primitive owns the feature.
bool IsCoveredByACloserPrimitive(const MeshQueryScratch::Candidate& candidate,
                                 const AlignedVector<MeshQueryScratch::Candidate>& all);
} // namespace Quor
