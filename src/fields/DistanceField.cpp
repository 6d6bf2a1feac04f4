#include "fields/DistanceField.h"

#include "core/Assert.h"
#include "fields/BoundingIntervalHierarchy.h"
#include "math/Bounds.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Quor
{
static_assert(offsetof(DFNode, center) == offsetof(::DFNode, center) &&
                  offsetof(DFNode, firstChild) == offsetof(::DFNode, firstChild) &&
                  offsetof(DFNode, padding) == offsetof(::DFNode, padding),
              "DFNode must match the host's record field for field");

namespace
{
// The bytes of a record that a load copies: distances, centre and half-size, firstChild.
constexpr size_t kStoredBytes = offsetof(DFNode, padding);

// The split of a cell is settled by its BIH at the build's fixed ratio and depth:
// the hierarchy only has to keep leaves small, its shape does not change any distance.
constexpr float kHierarchyRatio = 0.7f;
constexpr int32_t kHierarchyDepth = 10;

// A cube's half-diagonal over its half-edge. A cell whose centre is farther than
// √3·h from the surface cannot contain any of it.
constexpr double kSqrt3 = 1.7320508075688772;

Vector4 Point(const Vector4& v)
{
    Vector4 p = v;
    p.w() = 0.0f;
    return p;
}
} // namespace

const Vector4 DistanceField::corners_[8] = {
    Vector4(-1, -1, -1, -1), Vector4(-1, -1, 1, -1), Vector4(-1, 1, -1, -1), Vector4(-1, 1, 1, -1),
    Vector4(1, -1, -1, -1),  Vector4(1, -1, 1, -1),  Vector4(1, 1, -1, -1),  Vector4(1, 1, 1, -1),
};

const Vector4 DistanceField::samples_[19] = {
    Vector4(0, 0, 0, 0),  Vector4(1, 0, 0, 0),  Vector4(-1, 0, 0, 0), Vector4(0, 1, 0, 0),
    Vector4(0, -1, 0, 0), Vector4(0, 0, 1, 0),  Vector4(0, 0, -1, 0), Vector4(0, -1, -1, 0),
    Vector4(0, -1, 1, 0), Vector4(0, 1, -1, 0), Vector4(0, 1, 1, 0),  Vector4(-1, 0, -1, 0),
    Vector4(-1, 0, 1, 0), Vector4(1, 0, -1, 0), Vector4(1, 0, 1, 0),  Vector4(-1, -1, 0, 0),
    Vector4(-1, 1, 0, 0), Vector4(1, -1, 0, 0), Vector4(1, 1, 0, 0),
};

// --- DFNode ------------------------------------------------------------------

namespace
{
// The first two passes of trilinear interpolation over a node's eight corner
// distances at normalised position n: the four x-edges at n.x (r), then the
// two y-lines between them at n.y (s0 at z = 0, s1 at z = 1). The value is
// s0 + (s1 - s0) * n.z; the gradient reuses r, s0 and s1.
struct CornerBlend
{
    CornerBlend(const float* d, const Vector4& n)
    {
        for (int j = 0; j < 4; ++j)
            r[j] = d[j] + (d[j + 4] - d[j]) * n.x();
        s0 = r[0] + (r[2] - r[0]) * n.y();
        s1 = r[1] + (r[3] - r[1]) * n.y();
    }
    float r[4];
    float s0, s1;
};
} // namespace

float DFNode::Sample(const Vector4& p) const
{
    const Vector4 n = GetNormalizedPos(p);
    const CornerBlend b(distances, n);
    return b.s0 + (b.s1 - b.s0) * n.z();
}

Vector4 DFNode::SampleWithGradient(const Vector4& p) const
{
    const Vector4 n = GetNormalizedPos(p);
    const float* d = distances;
    const CornerBlend b(d, n);
    const float* r = b.r;
    const float s0 = b.s0;
    const float s1 = b.s1;

    // The bilinear value on a face x = const, over that face's four corners.
    auto face = [&n](const float* c)
    {
        const float t0 = c[0] + (c[2] - c[0]) * n.y();
        const float t1 = c[1] + (c[3] - c[1]) * n.y();
        return t0 + (t1 - t0) * n.z();
    };

    Vector4 result;
    result.x() = face(d + 4) - face(d);
    result.y() = (r[2] + (r[3] - r[2]) * n.z()) - (r[0] + (r[1] - r[0]) * n.z());
    result.z() = s1 - s0;
    result.w() = s0 + (s1 - s0) * n.z();
    return result;
}

// --- DistanceField -------------------------------------------------------------

DistanceField::DistanceField() = default;
DistanceField::~DistanceField() = default;

void DistanceField::EndBuild()
{
    hierarchy_.reset();
    queueFront_ = 0;
    currentDepth_ = 0;
    remainingAtDepth_ = 1;
}

void DistanceField::StartBuilding(float maxError, int32_t maxDepth, const float* vertices,
                                  const int32_t* triangles, int32_t vertexCount, int32_t triangleCount)
{
    nodes_.clear();
    EndBuild();
    if (maxDepth < 0)
        return;

    maxError_ = maxError;
    maxDepth_ = maxDepth;
    vertexCount = vertices ? std::max(vertexCount, 0) : 0;

    Bounds box;
    for (size_t i = 0; i < static_cast<size_t>(vertexCount); ++i)
    {
        Vector4 v;
        v.x() = vertices[3 * i + 0];
        v.y() = vertices[3 * i + 1];
        v.z() = vertices[3 * i + 2];
        v.w() = 0.0f;
        box.Encapsulate(v);
    }
    // With no vertices the box stays inverted; its centre is then the origin and the
    // margin below leaves a root of half-size 0.1, as for a single point.
    box.min.array() -= 0.1f;
    box.max.array() += 0.1f;

    auto hierarchy = std::make_unique<BoundingIntervalHierarchy>();
    hierarchy->Build(kHierarchyRatio, kHierarchyDepth, vertices, triangles, vertexCount, triangleCount);

    Vector4 root = (box.min + box.max) * 0.5f;
    root.w() = 0.5f * box.LongestAxis();
    nodes_.emplace_back(root);
    hierarchy_ = std::move(hierarchy);
}

bool DistanceField::ContinueBuilding()
{
    if (!hierarchy_)
        return true;
    if (queueFront_ >= static_cast<int32_t>(nodes_.size()))
    {
        EndBuild();
        return true;
    }

    // Appending children may move the array: node i is addressed by index throughout.
    const int32_t i = queueFront_++;
    const Vector4 c = nodes_[i].center;
    const float h = c.w();

    for (int k = 0; k < 8; ++k)
        nodes_[i].distances[k] = hierarchy_->DistanceToSurface(Point(c + corners_[k] * h));

    if (currentDepth_ < maxDepth_)
    {
        const float centreDistance = std::abs(hierarchy_->DistanceToSurface(Point(c)));
        if (kSqrt3 * static_cast<double>(h) > static_cast<double>(centreDistance))
        {
            float error = 0.0f;
            for (const Vector4& s : samples_)
            {
                const Vector4 q = Point(c + s * h);
                const float e = hierarchy_->DistanceToSurface(q) - nodes_[i].Sample(q);
                error += e * e;
            }
            error /= 19.0f;

            if (error > maxError_)
            {
                nodes_.reserve(nodes_.size() + 8);
                nodes_[i].firstChild = static_cast<int32_t>(nodes_.size());
                for (int k = 0; k < 8; ++k)
                    nodes_.emplace_back(c + corners_[k] * h * 0.5f);
            }
        }
    }

    if (--remainingAtDepth_ == 0)
    {
        ++currentDepth_;
        remainingAtDepth_ = static_cast<int32_t>(nodes_.size()) - queueFront_;
    }
    return false;
}

Vector4 DistanceField::Sample(const Vector4& p) const
{
    if (nodes_.empty())
        return Vector4(0.0f, 0.0f, 0.0f, FLT_MAX);
    return Sample(0, p);
}

Vector4 DistanceField::Sample(int32_t node, const Vector4& p) const
{
    const DFNode* nodes = nodes_.data();
    // Strict comparisons: a point on a centre plane goes to the negative side.
    while (nodes[node].firstChild >= 0)
    {
        const Vector4& c = nodes[node].center;
        node = nodes[node].firstChild + (p.x() > c.x() ? 4 : 0) + (p.y() > c.y() ? 2 : 0) +
               (p.z() > c.z() ? 1 : 0);
    }
    return nodes[node].SampleWithGradient(p);
}

void DistanceField::GetDistanceFieldNodes(DFNode* out) const
{
    if (!nodes_.empty())
        std::memcpy(static_cast<void*>(out), nodes_.data(), nodes_.size() * sizeof(DFNode));
}

const char* DistanceField::SetDistanceFieldNodes(const DFNode* nodes, int32_t count)
{
    // The queue of a build under way would index into the new array: the build ends.
    EndBuild();
    if (count < 0)
    {
        nodes_.clear();
        return "negative distance-field node count";
    }
    if (count > 0 && !nodes)
    {
        nodes_.clear();
        return "null distance-field node array";
    }

    // Resizing keeps the records already there, padding included: only bytes 0–51 are
    // replaced. The copy is checked rather than the host's array, so what is checked is
    // exactly what will be sampled.
    nodes_.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        std::memcpy(static_cast<void*>(&nodes_[static_cast<size_t>(i)]), &nodes[i], kStoredBytes);

    if (const char* fault = CheckNodes(nodes_.data(), count))
    {
        nodes_.clear();
        return fault;
    }
    return nullptr;
}

const char* DistanceField::CheckNodes(const DFNode* nodes, int32_t count)
{
    if (count < 0)
        return "negative distance-field node count";
    if (count > 0 && !nodes)
        return "null distance-field node array";

    for (int32_t i = 0; i < count; ++i)
    {
        const int64_t first = nodes[i].firstChild;
        if (first >= 0 && first + 8 > count)
            return "distance-field node has children outside the node array";
    }

    // A descent follows child links from node to node; it ends only if no node can
    // reach itself. Depth-first search over every node: a link back to a node still
    // on the path closes a loop. Iterative, since a stored chain may be very deep.
    enum : uint8_t
    {
        Unvisited,
        OnPath,
        Done
    };
    std::vector<uint8_t> state(static_cast<size_t>(count), Unvisited);
    std::vector<std::pair<int32_t, int32_t>> path; // node, next child to visit
    for (int32_t start = 0; start < count; ++start)
    {
        if (state[static_cast<size_t>(start)] != Unvisited)
            continue;
        state[static_cast<size_t>(start)] = OnPath;
        path.emplace_back(start, 0);
        while (!path.empty())
        {
            auto& [node, next] = path.back();
            const int32_t first = nodes[node].firstChild;
            if (first < 0 || next == 8)
            {
                state[static_cast<size_t>(node)] = Done;
                path.pop_back();
                continue;
            }
            const int32_t child = first + next++;
            uint8_t& s = state[static_cast<size_t>(child)];
            if (s == OnPath)
                return "distance-field node is its own descendant";
            if (s == Unvisited)
            {
                s = OnPath;
                path.emplace_back(child, 0);
            }
        }
    }
    return nullptr;
}
} // namespace Quor
