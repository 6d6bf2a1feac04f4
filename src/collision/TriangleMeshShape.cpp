/*
 * Turns a host mesh into particle contacts. An update copies the arrays and files the triangles in
 * the grid; a query then moves the particle into the collider's frame, asks the grid for triangles
 * near its path, and collects those it may touch as candidates in per-thread scratch. Contacts are
 * written only after the grid query has finished, because dropping a candidate depends on all the
 * others.
 */
#include "collision/TriangleMeshShape.h"

#include "collision/ShapeContact.h"
#include "math/Bounds.h"
#include "math/MathUtils.h"

#include <cfloat>
#include <cmath>

namespace Quor
{
void CopyMeshData(const ShapeAdaptor& adaptor, AlignedVector<Vector4>& outVertices,
                  std::vector<int32_t>& outIndices)
{
    // Clearing first means that missing host data leaves both outputs empty instead of holding the
    // previous mesh.
    outVertices.clear();
    outIndices.clear();
    const float* data = static_cast<const float*>(adaptor.data.pointer);
    if (data && adaptor.dataCount > 0)
    {
        outVertices.resize(static_cast<size_t>(adaptor.dataCount));
        for (size_t i = 0; i < outVertices.size(); ++i)
            outVertices[i] = Vector4(data[3 * i], data[3 * i + 1], data[3 * i + 2], 0.0f);
    }
    if (adaptor.indices.pointer && adaptor.indexCount > 0)
        outIndices.assign(adaptor.indices.pointer, adaptor.indices.pointer + adaptor.indexCount);
}

MeshParticleQuery::MeshParticleQuery(const Transform& transform, const Vector4& position,
                                     const Vector4& velocity, float reach, float dt, bool planar)
{
    x = position;
    transform.InverseTransformPointUnscaled(x);
    // The distance to a triangle is a norm over all four lanes, so this lane has to match the 0
    // stored in the vertices.
    x.w() = 0.0f;
    // A 2D mesh lives in z = 0: the particle is tested there, whatever z its
    // solver's plane has. The gap is measured from this projected point too;
    // from the particle's own z it would grow with the plane's distance from
    // z = 0 and the particle would never touch the outline.
    if (planar)
        x.z() = 0.0f;
    xm = x.cwiseQuotient(transform.scale);
    Vector4 vm = velocity;
    transform.InverseTransformVector(vm);
    vm.w() = 0.0f;
    if (planar)
        vm.z() = 0.0f;
    const Vector4 motion = vm * dt;
    // A mirrored axis has a negative scale, but a reach must stay positive: reach 0.5 with scale
    // -2 gives 0.25.
    rm = Vector4::Constant(reach).cwiseQuotient(transform.scale.cwiseAbs());
    inverseMotion = Vector4(IEEEInvert(motion.x()), IEEEInvert(motion.y()), IEEEInvert(motion.z()),
                            IEEEInvert(motion.w()));
    query.FromParticle(xm, xm + motion, rm);
}

void TriangleMeshShape::FromAdaptor(const ShapeAdaptor& adaptor)
{
    CopyMeshData(adaptor, vertices, triangles);
    // The grid stores triangle numbers that index these two arrays, so it is rebuilt after each
    // copy. Leftover indices are ignored: 7 indices make 2 triangles.
    grid.Build(vertices.data(), triangles.data(), static_cast<int>(vertices.size()),
               static_cast<int>(triangles.size() / 3));
}

void TriangleMeshShape::CalculateContacts(const Collider& collider, const Transform& transform,
                                          const Vector4& position, const Vector4& velocity,
                                          const Quaternion& orientation, const Vector4& radii,
                                          int particleIndex, float dt, ColliderRefs& colliders,
                                          ContactList& contacts) const
{
    if (grid.cells.empty())
        return;
    const MeshParticleQuery q(transform, position, velocity, radii.x() + collider.thickness, dt, false);
    const Vector4& x = q.x;
    const Vector4& xm = q.xm;
    const Vector4& rm = q.rm;
    const Vector4& inverseMotion = q.inverseMotion;

    const Vector4& scale = transform.scale;
    MeshQueryScratch& scratch = MeshQueryScratch::ForThisThread();
    // The scratch outlives this call, so candidates of an earlier query must go first.
    scratch.candidates.clear();
    const auto candidates = [&](const std::vector<int>& found, bool)
    {
        for (int t : found)
        {
            const int32_t* corners = &triangles[3 * static_cast<size_t>(t)];
            const Vector4& a = vertices[static_cast<size_t>(corners[0])];
            const Vector4& b = vertices[static_cast<size_t>(corners[1])];
            const Vector4& c = vertices[static_cast<size_t>(corners[2])];
            // The particle is tested as a ray from its centre, so the box grows by its reach. The
            // extra 0.01 gives thickness to the box of a triangle lying flat along an axis.
            const Vector4 pad = Vector4::Constant(0.01f) + rm;
            const Bounds box(a.cwiseMin(b).cwiseMin(c) - pad, a.cwiseMax(b).cwiseMax(c) + pad);
            if (!box.IntersectRay<false>(xm, inverseMotion))
                continue;
            // Scaling the corners, not the particle, keeps distances true under uneven scale: with
            // x scale 2, a mesh gap of 1 along x measures 2.
            const Vector4 sa = a.cwiseProduct(scale), sb = b.cwiseProduct(scale), sc = c.cwiseProduct(scale);
            const Vector4 closest = NearestPointOnTri(sa, sb, sc, x);
            const Vector4 d = x - closest;
            const float s = d.norm();
            // With no distance there is no direction to divide out for the normal. The negated
            // test also rejects a NaN distance.
            if (!(s > FLT_EPSILON))
                continue;
            scratch.candidates.push_back({closest,
                                          d / s,
                                          s,
                                          {corners[0], corners[1], corners[2]},
                                          3,
                                          ClosestFeature(sa, sb, sc, closest)});
        }
    };
    grid.CoveringBoundsQuery(candidates, scratch.items, q.query, false);

    // The closer triangle that covers a candidate may have been found after it, so this check
    // waits for the complete list.
    for (const MeshQueryScratch::Candidate& candidate : scratch.candidates)
    {
        if (IsCoveredByACloserPrimitive(candidate, scratch.candidates))
            continue;
        AppendShapeContact(collider, transform, candidate.closest, candidate.normal, candidate.distance,
                           orientation, radii, particleIndex, colliders, contacts);
    }
}

} // namespace Quor
