#include "fields/BoundingIntervalHierarchy.h"

#include "core/Assert.h"
#include "math/Bounds.h"
#include "math/Hash.h"
#include "math/MathUtils.h"

#include <algorithm>
#include <unordered_map>

namespace Quor
{
namespace
{
// Key of the pseudo-normal accumulator: vertices are merged by exact position.
struct PositionKey
{
    float x, y, z;
    bool operator==(const PositionKey& o) const { return x == o.x && y == o.y && z == o.z; }
};

struct PositionHash
{
    size_t operator()(const PositionKey& k) const { return static_cast<size_t>(HashPosition(k.x, k.y, k.z)); }
};

float Centroid(const AlignedVector<Vector4>& vertices, const int32_t* t, int axis)
{
    return (vertices[t[0]][axis] + vertices[t[1]][axis] + vertices[t[2]][axis]) / 3.0f;
}
} // namespace

void BIHNode::Split(BIHNode& left, BIHNode& right, const AlignedVector<Vector4>& vertices,
                    const std::vector<int32_t>& meshTriangles)
{
    Bounds bounds;
    for (int32_t t : triangles)
        for (int c = 0; c < 3; ++c)
            bounds.Encapsulate(vertices[meshTriangles[3 * t + c]]);

    const Vector4 extent = bounds.max - bounds.min;
    axis = 0;
    if (extent.y() > extent[axis])
        axis = 1;
    if (extent.z() > extent[axis])
        axis = 2;

    float mean = 0.0f;
    for (int32_t t : triangles)
        mean += Centroid(vertices, &meshTriangles[3 * t], axis);
    mean /= static_cast<float>(triangles.size());

    leftMax = -FLT_MAX;
    rightMin = FLT_MAX;
    for (int32_t t : triangles)
    {
        const int32_t* v = &meshTriangles[3 * t];
        const float a = vertices[v[0]][axis], b = vertices[v[1]][axis], c = vertices[v[2]][axis];
        if (mean < Centroid(vertices, v, axis))
        {
            right.triangles.push_back(t);
            rightMin = std::min({rightMin, a, b, c});
        }
        else
        {
            left.triangles.push_back(t);
            leftMax = std::max({leftMax, a, b, c});
        }
    }
}

void BoundingIntervalHierarchy::Build(float ratio, int32_t maxDepth, const float* vertices,
                                      const int32_t* triangles, int32_t vertexCount, int32_t triangleCount)
{
    vertexCount = vertices ? std::max(vertexCount, 0) : 0;
    triangleCount = triangles ? std::max(triangleCount, 0) : 0;

    vertices_.resize(static_cast<size_t>(vertexCount));
    for (size_t i = 0; i < vertices_.size(); ++i)
    {
        // Lane by lane: widening a 3-vector with a comma initialiser trips GCC's array-bounds check.
        Vector4& v = vertices_[i];
        v.x() = vertices[3 * i + 0];
        v.y() = vertices[3 * i + 1];
        v.z() = vertices[3 * i + 2];
        v.w() = 0.0f;
    }
    triangles_.assign(triangles, triangles + 3 * static_cast<size_t>(triangleCount));
#if QUOR_ASSERTS_ENABLED
    for (int32_t index : triangles_)
        QUOR_ASSERT(index >= 0 && index < vertexCount, "triangle vertex index outside the vertex array");
#endif
    CalculateAngleWeightedNormals();
    nodes_.clear();

    if (maxDepth < 0)
        return;

    nodes_.emplace_back(triangleCount);
    for (int32_t t = 0; t < triangleCount; ++t)
        nodes_[0].triangles.push_back(t);

    // The queue holds each node once, in the order nodes are appended, so it is the
    // tail of the node list from `front` on.
    size_t front = 0;
    size_t remaining = 1;
    int32_t depth = 0;
    while (front < nodes_.size())
    {
        const size_t i = front++;
        const size_t n = nodes_[i].triangles.size();
        if (n > 2)
        {
            BIHNode left(static_cast<int>(n / 2)), right(static_cast<int>(n / 2));
            nodes_[i].Split(left, right, vertices_, triangles_);
            const float total = static_cast<float>(n);
            if (static_cast<float>(left.triangles.size()) / total <= ratio &&
                static_cast<float>(right.triangles.size()) / total <= ratio)
            {
                nodes_[i].triangles.clear();
                nodes_[i].triangles.shrink_to_fit();
                nodes_[i].firstChild = static_cast<int32_t>(nodes_.size());
                nodes_.push_back(std::move(left));
                nodes_.push_back(std::move(right));
            }
        }
        if (--remaining == 0)
        {
            if (++depth >= maxDepth)
                break;
            remaining = nodes_.size() - front;
        }
    }
}

void BoundingIntervalHierarchy::CalculateAngleWeightedNormals()
{
    normals_.assign(vertices_.size(), Vector3::Zero());
    std::unordered_map<PositionKey, Vector3, PositionHash> accumulated;
    accumulated.reserve(vertices_.size());
    auto key = [this](int32_t v)
    {
        const Vector4& p = vertices_[static_cast<size_t>(v)];
        return PositionKey{p.x(), p.y(), p.z()};
    };

    const size_t triangleCount = triangles_.size() / 3;
    for (size_t t = 0; t < triangleCount; ++t)
    {
        const int32_t* v = &triangles_[3 * t];
        for (int corner = 0; corner < 3; ++corner)
        {
            const int32_t at = v[corner], next = v[(corner + 1) % 3], previous = v[(corner + 2) % 3];
            const Vector3 p = vertices_[at].head<3>();
            // A zero-length edge normalises to zero and adds nothing.
            const Vector3 u = (vertices_[next].head<3>() - p).normalized();
            const Vector3 w = (vertices_[previous].head<3>() - p).normalized();
            // Rounding can push the cosine of a nearly flat or nearly closed corner just past ±1,
            // where acos is NaN and would poison every normal at this position.
            const float angle = std::acos(std::clamp(u.dot(w), -1.0f, 1.0f));
            // Not operator[]: a default-constructed Eigen vector is left uninitialised.
            accumulated.try_emplace(key(at), Vector3::Zero()).first->second +=
                u.cross(w).normalized() * angle;
        }
    }

    for (size_t i = 0; i < vertices_.size(); ++i)
    {
        const auto found = accumulated.find(key(static_cast<int32_t>(i)));
        if (found != accumulated.end())
            normals_[i] = found->second.normalized();
    }
}

float BoundingIntervalHierarchy::DistanceToSurface(const Vector4& p) const
{
    if (nodes_.empty())
        return FLT_MAX;
    Vector4 point = p;
    point.w() = 0.0f; // the closest-point test runs on four lanes
    return Distance(0, point);
}

float BoundingIntervalHierarchy::LeafDistance(const BIHNode& leaf, const Vector4& p) const
{
    float best = FLT_MAX;
    float sign = 1.0f;
    for (int32_t t : leaf.triangles)
    {
        const int32_t* v = &triangles_[3 * static_cast<size_t>(t)];
        const Vector4& a = vertices_[v[0]];
        const Vector4& b = vertices_[v[1]];
        const Vector4& c = vertices_[v[2]];
        const Vector4 q = NearestPointOnTri(a, b, c, p);
        const float d2 = (p - q).squaredNorm();
        if (d2 < best)
        {
            best = d2;
            // A triangle without area leaves the weights as given: its corners count equally.
            Vector3 weights = Vector3::Constant(1.0f / 3.0f);
            BarycentricCoordinates(a.head<3>(), b.head<3>(), c.head<3>(), q.head<3>(), weights);
            const Vector3 n =
                BarycentricInterpolation(normals_[v[0]], normals_[v[1]], normals_[v[2]], weights);
            sign = n.dot((p - q).head<3>()) >= 0.0f ? 1.0f : -1.0f;
        }
    }
    return std::sqrt(best) * sign;
}

float BoundingIntervalHierarchy::Distance(int32_t index, const Vector4& p) const
{
    const BIHNode& node = nodes_[static_cast<size_t>(index)];
    if (node.firstChild < 0)
        return LeafDistance(node, p);

    // A child is skipped when the distance already found is no larger than the distance
    // from p to that child's interval along the split axis: nothing in it can be closer.
    const float x = p[node.axis];
    const float l = node.leftMax;
    const float r = node.rightMin;
    const int32_t left = node.firstChild;
    const int32_t right = node.firstChild + 1;
    if (l <= r) // a gap between the children
    {
        if (x <= l)
        {
            const float d = Distance(left, p);
            return std::abs(d) <= std::abs(r - x) ? d : MinSignedDistance(d, Distance(right, p));
        }
        const float d = Distance(right, p); // x in the gap or beyond r
        return std::abs(d) <= std::abs(x - l) ? d : MinSignedDistance(d, Distance(left, p));
    }
    // The children overlap between r and l.
    if (x > l)
    {
        const float d = Distance(right, p);
        return std::abs(d) <= std::abs(x - l) ? d : MinSignedDistance(d, Distance(left, p));
    }
    if (x < r)
    {
        const float d = Distance(left, p);
        return std::abs(d) <= std::abs(r - x) ? d : MinSignedDistance(d, Distance(right, p));
    }
    const float dRight = Distance(right, p);
    return MinSignedDistance(Distance(left, p), dRight);
}
} // namespace Quor
