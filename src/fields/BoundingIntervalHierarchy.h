#pragma once
// A bounding interval hierarchy over the triangles of a closed mesh (Wächter and
// Keller 2006): a binary tree whose inner nodes keep, along one split axis, the
// largest coordinate reached by the left child's triangles and the smallest
// reached by the right child's. It answers one question, the exact signed
// distance from a point to the mesh, for the distance-field builder. The sign
// comes from angle-weighted vertex pseudo-normals (Bærentzen and Aanæs 2005)
// interpolated at the closest point.
#include "math/MathTypes.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace Quor
{
struct BIHNode
{
    int32_t axis = 0;               ///< split axis: 0 x, 1 y, 2 z
    float leftMax = 0.0f;           ///< largest coordinate along axis of any vertex of the left child
    float rightMin = 0.0f;          ///< smallest coordinate along axis of any vertex of the right child
    int32_t firstChild = -1;        ///< the left child; the right one is firstChild + 1. Negative: a leaf
    std::vector<int32_t> triangles; ///< triangle indices of a leaf; empty for inner nodes

    BIHNode() = default;
    explicit BIHNode(int capacity) { triangles.reserve(static_cast<size_t>(capacity)); }

    /// Sends each of this node's triangles to `left` or `right` by the side of the mean
    /// centroid its centroid lies on, along the longest axis of the node's vertex bounds,
    /// and sets axis, leftMax and rightMin. The node's own list is left as it was.
    void Split(BIHNode& left, BIHNode& right, const AlignedVector<Vector4>& vertices,
               const std::vector<int32_t>& meshTriangles);
};

class BoundingIntervalHierarchy
{
public:
    /// Replaces the contents with a tree over the mesh: vertexCount positions of three floats,
    /// triangleCount triangles of three indices into them. A split is kept only if neither
    /// child receives more than `ratio` of its parent's triangles; nodes below maxDepth
    /// levels stay leaves. maxDepth < 0 gives no nodes at all.
    void Build(float ratio, int32_t maxDepth, const float* vertices, const int32_t* triangles,
               int32_t vertexCount, int32_t triangleCount);

    /// One angle-weighted pseudo-normal per vertex; vertices at the same position share one.
    void CalculateAngleWeightedNormals();

    /// Signed distance from p (fourth lane ignored) to the mesh, positive on the side the
    /// normals face. 3.4028235e38 for a tree without nodes.
    float DistanceToSurface(const Vector4& p) const;

    /// The one of smaller magnitude; b on ties.
    static float MinSignedDistance(float a, float b) { return std::abs(b) > std::abs(a) ? a : b; }

    const std::vector<BIHNode>& Nodes() const { return nodes_; }
    const std::vector<Vector3>& Normals() const { return normals_; }

private:
    float Distance(int32_t node, const Vector4& p) const;
    float LeafDistance(const BIHNode& leaf, const Vector4& p) const;

    std::vector<Vector3> normals_;
    // Positions in four lanes (the fourth 0), so the closest-point test runs on whole
    // aligned vectors.
    AlignedVector<Vector4> vertices_;
    std::vector<int32_t> triangles_;
    std::vector<BIHNode> nodes_;
};
} // namespace Quor
