#include "collision/EdgeMeshShape.h"

#include "collision/ShapeContact.h"
#include "collision/TriangleMeshShape.h"
#include "math/Bounds.h"
#include "math/MathUtils.h"

#include <cfloat>
#include <cmath>

namespace Quor
{
void EdgeMeshShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    CopyMeshData(adaptor, vertices, edges);
    is2D = adaptor.is2D != 0;
    const int vertexCount = static_cast<int>(vertices.size());
    const int edgeCount = static_cast<int>(edges.size() / 2);
    if (is2D)
        grid.Build<true>(vertices.data(), edges.data(), vertexCount, edgeCount);
    else
        grid.Build<false>(vertices.data(), edges.data(), vertexCount, edgeCount);
}

void EdgeMeshShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                      const Vector4& position, const Vector4& velocity,
                                      const Quaternion& orientation, const Vector4& radii, int particleIndex,
                                      float dt, ColliderRefs& colliders, ContactList& contacts) const
{
    if (grid.cells.empty())
        return;
    const MeshParticleQuery q(transform, position, velocity, radii.x() + collider.thickness, dt, is2D);
    const Vector4& x = q.x;
    const Vector4& xm = q.xm;
    const Vector4& rm = q.rm;
    const Vector4& inverseMotion = q.inverseMotion;

    const Vector4& scale = transform.scale;
    const bool planar = is2D;
    MeshQueryScratch& scratch = MeshQueryScratch::ForThisThread();
    scratch.candidates.clear();
    const auto candidates = [&](const std::vector<int>& found, bool)
    {
        for (int e : found)
        {
            const int32_t* ends = &edges[2 * static_cast<size_t>(e)];
            const Vector4& a = vertices[static_cast<size_t>(ends[0])];
            const Vector4& b = vertices[static_cast<size_t>(ends[1])];
            Bounds box;
            box.FromEdge(a.head<3>(), b.head<3>(), 0.01f);
            box.min -= rm;
            box.max += rm;
            const bool hit = planar ? box.IntersectRay<true>(xm, inverseMotion)
                                    : box.IntersectRay<false>(xm, inverseMotion);
            if (!hit)
                continue;
            // A 2D outline is the projection of its edges onto z = 0 (its grid
            // and the segment test above ignore z): the closest point is taken
            // on the projected edge, which for an edge whose ends differ in z
            // is not the projection of the 3D edge's closest point.
            Vector4 sa = a.cwiseProduct(scale), sb = b.cwiseProduct(scale);
            if (planar)
                sa.z() = sb.z() = 0.0f;
            const Vector4 closest = NearestPointOnEdge(sa, sb, x);
            const Vector4 d = x - closest;
            const float s = d.norm();
            if (s > FLT_EPSILON)
                scratch.candidates.push_back(
                    {closest, d / s, s, {ends[0], ends[1], -1}, 2, ClosestEdgeFeature(sa, sb, closest)});
        }
    };
    grid.CoveringBoundsQuery(candidates, scratch.items, q.query, planar);

    // An edge whose closest point is an end it shares with a closer edge adds
    // no contact (see IsCoveredByACloserPrimitive).
    for (const MeshQueryScratch::Candidate& c : scratch.candidates)
        if (!IsCoveredByACloserPrimitive(c, scratch.candidates))
            AppendShapeContact(collider, transform, c.closest, c.normal, c.distance, orientation, radii,
                               particleIndex, colliders, contacts);
}

} // namespace Quor
