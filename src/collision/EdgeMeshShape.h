#pragma once
// A collider given by line segments: outlines of 2D levels (in the collider's
// local xy plane) or wire-like 3D obstacles. Vertices and indices are copied
// when the shape is updated and the edges filed in the shape's own grid.
#include "collision/EdgeGrid.h"
#include "collision/Shape.h"
#include "math/MathTypes.h"

#include <cstdint>
#include <vector>

namespace Quor
{
class EdgeMeshShape final : public Shape
{
public:
    int GetShapeType() const override { return QuorShapeEdgeMesh; }
    // One contact per edge near the particle's swept, padded path, from the
    // edge's closest point to the particle; none from an edge the particle's
    // centre lies on, nor from one whose closest point is an end it shares
    // with a strictly closer edge (IsCoveredByACloserPrimitive). A 2D mesh tests the particle's projection
    // onto z = 0, wherever along z the particle is.
    void CalculateContacts(const Collider& collider, const Transform& transform, const Vector4& position,
                           const Vector4& velocity, const Quaternion& orientation, const Vector4& radii,
                           int particleIndex, float dt, ColliderRefs& colliders,
                           ContactList& contacts) const override;
    // Copies dataCount vertices and indexCount indices (indexCount / 2
    // edges), takes is2D and rebuilds the grid, planar when 2D.
    void FromAdaptor(const ShapeAdaptor& adaptor) override;

    EdgeGrid grid;
    AlignedVector<Vector4> vertices; ///< mesh units; fourth lane 0
    std::vector<int32_t> edges;      ///< two vertex indices per edge
    bool is2D = false;               ///< an outline in the local xy plane
};
} // namespace Quor
