#pragma once
// A collider given by triangles. The shape copies the host's vertices and
// indices when it is updated and files the triangles in its own grid; the
// collider's transform, scale included, places the mesh.
#include "collision/Shape.h"
#include "collision/TriangleGrid.h"
#include "math/Bounds.h"
#include "math/MathTypes.h"

#include <cstdint>
#include <vector>

namespace Quor
{
class TriangleMeshShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeTriangleMesh; }
    // One contact per triangle near the particle's swept, padded path over
    // the step, pointing from the triangle's closest point to the particle
    // (either side: triangles are two-sided); none from a triangle the
    // particle's centre lies on.
    // A triangle whose closest point is on an edge or corner it shares with
    // a strictly closer triangle gives no contact (IsCoveredByACloserPrimitive);
    // triangles are matched by vertex index, so only meshes that share their
    // vertices are thinned.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // Copies dataCount vertices and indexCount indices (indexCount / 3
    // triangles) and rebuilds the grid. A null pointer or a negative count
    // reads as no data.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    TriangleGrid grid;
    AlignedVector<Vector4> vertices; ///< mesh units; fourth lane 0
    std::vector<int32_t> triangles;  ///< three vertex indices per triangle
};

// The host's vertices (three floats each) as four-float points, and its
// indices; nothing from a null pointer or a count below 1.
void CopyMeshData(const ShapeAdaptor& adaptor, AlignedVector<Vector4>& outVertices,
                  std::vector<int32_t>& outIndices);

// A particle seen from a mesh collider: its centre in the collider's frame
// (rotated and translated, not scaled), where closest points and gaps are
// measured, and its centre, motion and reach over the step in the mesh's own
// units, where the grid and the vertices live. A planar (2D) mesh lives in
// z = 0, so its query drops z from the centre and the motion.
struct MeshParticleQuery
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    MeshParticleQuery(const Transform& transform, const Vector4& position, const Vector4& velocity,
                      float reach, float dt, bool planar);

    Vector4 x;             ///< centre in the collider's frame, unscaled
    Vector4 xm;            ///< centre in mesh units
    Vector4 rm;            ///< reach (radius plus thickness) in mesh units
    Vector4 inverseMotion; ///< lane-wise inverse of the step's motion in mesh units, for ray tests
    Bounds query;          ///< the swept, padded path in mesh units
};
} // namespace Quor
