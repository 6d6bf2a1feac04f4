#pragma once
// An adaptive signed distance field: an octree of cubic cells that stores the
// signed distance to a closed triangle mesh at the eight corners of each cell
// and answers a query by trilinear interpolation in the leaf holding the point.
// The field is built incrementally, one cell per call, so that a host can
// spread a build over many frames; or it is loaded from a node array that the
// host stored earlier. A finished or loaded field is its node array alone.
#include "math/MathTypes.h"
#include "quor/quor.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Quor
{
class BoundingIntervalHierarchy;

// One cell, laid out byte for byte as the host's ::DFNode record, so that a
// node array is copied in and out without conversion.
struct alignas(16) DFNode
{
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    float distances[8]; ///< signed distance at corner k = 4·X + 2·Y + Z (1 = positive side)
    Vector4 center;     ///< x, y, z: the cell's centre; w: h, half its edge length
    int32_t firstChild; ///< first of the 8 consecutive children; negative for a leaf
    int32_t padding[3]; ///< never read

    DFNode() : DFNode(Vector4::Zero()) {}

    /// A leaf with the given centre and half-size (in the fourth lane) and zero corner
    /// distances; the build writes the distances when it processes the cell.
    explicit DFNode(const Vector4& centerAndHalfSize)
        : distances{}, center(centerAndHalfSize), firstChild(-1), padding{}
    {
    }

    /// (p − (center − h)) / 2h in every lane: x, y and z lie in [0, 1] inside the cell.
    Vector4 GetNormalizedPos(const Vector4& p) const
    {
        const float h = center.w();
        return (p - (center.array() - h).matrix()) / (2.0f * h);
    }

    /// Trilinear interpolation of the corner distances at p, extrapolated outside the cell.
    float Sample(const Vector4& p) const;

    /// (gx, gy, gz, d): the derivatives of Sample along the three normalised cell
    /// coordinates (not divided by the edge length 2h) and its value.
    Vector4 SampleWithGradient(const Vector4& p) const;
};

static_assert(sizeof(DFNode) == sizeof(::DFNode), "DFNode must match the host's record");
static_assert(alignof(DFNode) == 16, "DFNode is read as aligned four-float vectors");

class DistanceField
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    DistanceField();
    ~DistanceField();
    DistanceField(const DistanceField&) = delete;
    DistanceField& operator=(const DistanceField&) = delete;

    /// Discards the nodes and any build, and starts building a field of the mesh:
    /// vertexCount positions of three floats, triangleCount triangles of three vertex
    /// indices. Cells at maxDepth are never split; others are split when the surface may
    /// cross them and their mean squared interpolation error exceeds maxError. maxDepth < 0
    /// builds nothing.
    void StartBuilding(float maxError, int32_t maxDepth, const float* vertices, const int32_t* triangles,
                       int32_t vertexCount, int32_t triangleCount);

    /// Processes one cell; true once the build has finished, or when no build is under way.
    bool ContinueBuilding();

    /// True between StartBuilding (with maxDepth ≥ 0) and the ContinueBuilding that finishes.
    bool IsBuilding() const { return hierarchy_ != nullptr; }

    /// (gx, gy, gz, d) at p (its fourth lane unused): the distance and the gradient along
    /// the leaf cell's normalised coordinates. An empty field gives (0, 0, 0, 3.4028235e38).
    /// Only reads; safe from many threads at once while nothing changes the field.
    Vector4 Sample(const Vector4& p) const;

    /// The same descent, starting at node `node` (a valid index).
    Vector4 Sample(int32_t node, const Vector4& p) const;

    int32_t GetDistanceFieldNodeCount() const { return static_cast<int32_t>(nodes_.size()); }

    /// Copies every node, 64 bytes each and padding included, into `out`.
    void GetDistanceFieldNodes(DFNode* out) const;

    /// Replaces the nodes by copies of count records (bytes 0–51 of each) and ends any
    /// build. The array is checked first; a malformed one (see CheckNodes) or a negative
    /// count is refused and leaves the field empty. Returns null on success, otherwise
    /// why the array was refused.
    const char* SetDistanceFieldNodes(const DFNode* nodes, int32_t count);

    /// Null if `nodes` forms a valid tree for sampling: every inner node's 8 children lie
    /// inside the array and no node is its own descendant, so no descent can read out of
    /// bounds or loop. Otherwise a description of the fault. A negative count is a fault.
    static const char* CheckNodes(const DFNode* nodes, int32_t count);

    const AlignedVector<DFNode>& Nodes() const { return nodes_; }

    /// Entry k = (±1, ±1, ±1, −1), the signs by bits 2, 1, 0 of k: centre + corners_[k]·h is
    /// corner k, and centre + corners_[k]·h/2 is child k's centre with, in the fourth lane,
    /// its half-size h − h/2.
    static const Vector4 corners_[8];
    /// The cell centre, the 6 face centres and the 12 edge midpoints as offsets in units of
    /// h (fourth lane 0): where a cell's interpolation error is measured.
    static const Vector4 samples_[19];

private:
    void EndBuild();

    int32_t currentDepth_ = 0;
    int32_t remainingAtDepth_ = 1;
    int32_t maxDepth_ = 0;
    float maxError_ = 0.0f;
    std::unique_ptr<BoundingIntervalHierarchy> hierarchy_;
    // The cells waiting to be processed. Every appended cell is queued once, in
    // the order it is appended, and cells are taken in that order, so the queue
    // is always the tail of the node list from this index on.
    int32_t queueFront_ = 0;
    AlignedVector<DFNode> nodes_;
};
} // namespace Quor
