// Building, sampling, storing and loading adaptive distance fields.
#include "FieldMeshes.h"
#include "fields/BoundingIntervalHierarchy.h"
#include "fields/DistanceField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using namespace Quor;
using namespace Quor::FieldTest;

namespace
{
// The library's cell, not the host's record of the same name.
using DFNode = Quor::DFNode;

Vector4 At(float x, float y, float z)
{
    return Vector4(x, y, z, 0.0f);
}

// Runs a build to its end; returns the number of ContinueBuilding calls it took.
int Finish(DistanceField& field)
{
    int calls = 1;
    while (!field.ContinueBuilding())
        ++calls;
    return calls;
}

void Start(DistanceField& field, const Mesh& m, int32_t maxDepth, float maxError)
{
    field.StartBuilding(maxError, maxDepth, m.vertices.data(), m.triangles.data(), m.VertexCount(),
                        m.TriangleCount());
}

// The leaf that a sample of p descends into.
const DFNode& LeafAt(const DistanceField& field, const Vector4& p)
{
    const auto& nodes = field.Nodes();
    int32_t i = 0;
    while (nodes[i].firstChild >= 0)
        i = nodes[i].firstChild + (p.x() > nodes[i].center.x() ? 4 : 0) +
            (p.y() > nodes[i].center.y() ? 2 : 0) + (p.z() > nodes[i].center.z() ? 1 : 0);
    return nodes[i];
}

Vector4 CornerOf(const DFNode& node, int k)
{
    return node.center + DistanceField::corners_[k] * node.center.w();
}

DFNode NodeWithDistances(const Vector4& centerAndHalfSize, std::mt19937& engine)
{
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    DFNode node(centerAndHalfSize);
    for (float& d : node.distances)
        d = u(engine);
    return node;
}

// --- one cell ---------------------------------------------------------------

TEST(DFNode, InterpolatesCornersExactlyAndTheCentreAsTheirMean)
{
    std::mt19937 engine(5);
    const DFNode node = NodeWithDistances(Vector4(0.3f, -1.0f, 2.0f, 0.25f), engine);
    float mean = 0.0f;
    for (int k = 0; k < 8; ++k)
    {
        Vector4 corner = CornerOf(node, k);
        corner.w() = 0.0f;
        EXPECT_NEAR(node.Sample(corner), node.distances[k], 1e-6f) << "corner " << k;
        EXPECT_NEAR(node.SampleWithGradient(corner).w(), node.distances[k], 1e-6f);
        mean += node.distances[k] / 8.0f;
    }
    EXPECT_NEAR(node.Sample(At(0.3f, -1.0f, 2.0f)), mean, 1e-6f);
    const Vector4 n = node.GetNormalizedPos(At(0.3f, -1.0f, 2.0f));
    EXPECT_TRUE(n.head<3>().isApproxToConstant(0.5f));
}

// Trilinear interpolation reproduces a linear function exactly, also outside the
// cell, and its gradient along the normalised coordinates is that function's gradient
// times the edge length 2h.
TEST(DFNode, ReproducesLinearFunctionsAndTheirGradientInCellUnits)
{
    std::mt19937 engine(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial)
    {
        const Vector4 c(u(engine), u(engine), u(engine), 0.1f + 0.5f * (u(engine) + 1.0f));
        const Vector3 g(u(engine), u(engine), u(engine));
        const float offset = u(engine);
        DFNode node(c);
        for (int k = 0; k < 8; ++k)
            node.distances[k] = g.dot(CornerOf(node, k).head<3>()) + offset;
        for (int s = 0; s < 10; ++s)
        {
            // Inside and up to one cell beyond each face.
            const Vector4 p = c + Vector4(u(engine), u(engine), u(engine), 0.0f) * (2.0f * c.w());
            Vector4 point = p;
            point.w() = 0.0f;
            const Vector4 sampled = node.SampleWithGradient(point);
            EXPECT_NEAR(sampled.w(), g.dot(point.head<3>()) + offset, 2e-5f);
            EXPECT_NEAR(node.Sample(point), sampled.w(), 1e-6f);
            EXPECT_TRUE(sampled.head<3>().isApprox(g * (2.0f * c.w()), 1e-4f)) << sampled.transpose();
        }
    }
}

// For a general trilinear cell the gradient must match finite differences of the value.
TEST(DFNode, GradientMatchesFiniteDifferences)
{
    std::mt19937 engine(13);
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    const DFNode node = NodeWithDistances(Vector4(1.0f, 2.0f, 3.0f, 0.5f), engine);
    for (int s = 0; s < 100; ++s)
    {
        const Vector4 p = At(1.0f + u(engine), 2.0f + u(engine), 3.0f + u(engine));
        const Vector4 g = node.SampleWithGradient(p);
        for (int axis = 0; axis < 3; ++axis)
        {
            // A step of 1e-3 cell edges: the value is quadratic at most along a line.
            Vector4 step = Vector4::Zero();
            step[axis] = 1e-3f;
            const float fd = (node.Sample(p + step) - node.Sample(p - step)) / (2e-3f / (2.0f * 0.5f));
            EXPECT_NEAR(g[axis], fd, 2e-3f) << "axis " << axis;
        }
    }
}

// --- building ---------------------------------------------------------------

// A field built to depth 6 samples within its leaf's bound of the exact distance: the
// distance is 1-Lipschitz, each corner of a cell of half-size h lies within √3·h of a
// point in it, and the interpolation is a convex combination of the corners.
TEST(DistanceField, SamplesWithinTheCellSizeOfTheExactDistance)
{
    for (const Mesh& m : {Icosphere(3), Cube(4), Torus()})
    {
        SCOPED_TRACE(m.name);
        DistanceField field;
        Start(field, m, 6, 1e-6f);
        Finish(field);
        ASSERT_GT(field.GetDistanceFieldNodeCount(), 8 * 8);
        BoundingIntervalHierarchy exact;
        exact.Build(0.7f, 10, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
        const Vector4 root = field.Nodes()[0].center;
        std::mt19937 engine(21);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        float worstNearSurface = 0.0f;
        for (int s = 0; s < 4000; ++s)
        {
            const Vector4 p = At(root.x() + u(engine) * root.w(), root.y() + u(engine) * root.w(),
                                 root.z() + u(engine) * root.w());
            const float d = field.Sample(p).w();
            const float e = exact.DistanceToSurface(p);
            const float h = LeafAt(field, p).center.w();
            ASSERT_LE(std::abs(d - e), 1.7320508f * h + 1e-5f) << p.transpose();
            if (std::abs(e) < 0.05f)
                worstNearSurface = std::max(worstNearSurface, std::abs(d - e));
        }
        // Near the surface cells are at the deepest level: their edge is the root's / 64.
        EXPECT_LT(worstNearSurface, 2.0f * root.w() / 64.0f);
    }
}

// The mean squared error of a cell's interpolation at its centre, its 6 face centres and
// its 12 edge midpoints: the offsets in {−1, 0, 1}³ with at most two non-zero lanes.
float InterpolationError(const DFNode& n, const BoundingIntervalHierarchy& exact)
{
    double sum = 0.0;
    for (int x = -1; x <= 1; ++x)
        for (int y = -1; y <= 1; ++y)
            for (int z = -1; z <= 1; ++z)
            {
                if (x != 0 && y != 0 && z != 0)
                    continue;
                const Vector4 q = At(n.center.x() + x * n.center.w(), n.center.y() + y * n.center.w(),
                                     n.center.z() + z * n.center.w());
                const double e = exact.DistanceToSurface(q) - n.Sample(q);
                sum += e * e;
            }
    return static_cast<float>(sum / 19.0);
}

// The structure every finished field must have, and the rule that stops subdivision: a
// cell is split exactly when it lies above the depth limit, the surface may cross it
// (its centre is nearer than √3·h) and its interpolation error exceeds the threshold.
// A negative threshold splits every cell the surface may cross.
TEST(DistanceField, SplitsExactlyTheCellsThatNeedItAndKeepsChildrenConsistent)
{
    const Mesh m = Torus(24, 12);
    BoundingIntervalHierarchy exact;
    exact.Build(0.7f, 10, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
    constexpr int kDepth = 4;
    for (float maxError : {-1.0f, 1e-3f})
    {
        SCOPED_TRACE(maxError);
        DistanceField field;
        Start(field, m, kDepth, maxError);
        Finish(field);
        const auto& nodes = field.Nodes();
        std::vector<int> depth(nodes.size(), 0);
        int splitByError = 0, keptByError = 0;
        for (size_t i = 0; i < nodes.size(); ++i)
        {
            const DFNode& n = nodes[i];
            const float h = n.center.w();
            for (int k = 0; k < 8; ++k)
            {
                Vector4 corner = CornerOf(n, k);
                corner.w() = 0.0f;
                ASSERT_EQ(n.distances[k], exact.DistanceToSurface(corner)) << "node " << i << " corner " << k;
            }
            const bool mayCross =
                1.7320508075688772 * h >
                std::abs(exact.DistanceToSurface(At(n.center.x(), n.center.y(), n.center.z())));
            const float error = InterpolationError(n, exact);
            // The build sums in float in its own order: leave a margin for rounding.
            const bool clearlyAbove = error > maxError + 1e-3f * std::abs(maxError);
            const bool clearlyBelow = error < maxError - 1e-3f * std::abs(maxError);
            const bool split = n.firstChild >= 0;
            if (depth[i] == kDepth || !mayCross)
            {
                EXPECT_FALSE(split) << "node " << i;
            }
            else if (clearlyAbove)
            {
                EXPECT_TRUE(split) << "node " << i << " error " << error;
                splitByError += split;
            }
            else if (clearlyBelow)
            {
                EXPECT_FALSE(split) << "node " << i << " error " << error;
                keptByError += !split;
            }
            if (!split)
                continue;
            ASSERT_GT(n.firstChild, static_cast<int32_t>(i));
            ASSERT_LE(n.firstChild + 8, static_cast<int32_t>(nodes.size()));
            for (int k = 0; k < 8; ++k)
            {
                const DFNode& child = nodes[n.firstChild + k];
                depth[n.firstChild + k] = depth[i] + 1;
                EXPECT_EQ(child.center.w(), h * 0.5f);
                Vector4 expected = n.center + DistanceField::corners_[k] * (h * 0.5f);
                EXPECT_TRUE(child.center.head<3>().isApprox(expected.head<3>(), 1e-6f)) << "child " << k;
            }
        }
        EXPECT_GT(splitByError, 8) << keptByError;
        if (maxError > 0.0f)
        {
            EXPECT_GT(keptByError, 8)
                << splitByError << " the threshold should stop some cells the surface crosses";
        }
    }
}

TEST(DistanceField, IncrementalBuildCountsCallsAndEndsCleanly)
{
    const Mesh m = Icosphere(2);
    DistanceField field;
    EXPECT_TRUE(field.ContinueBuilding()) << "no build under way";
    Start(field, m, 3, 1e-4f);
    EXPECT_TRUE(field.IsBuilding());
    const int calls = Finish(field);
    EXPECT_EQ(calls, field.GetDistanceFieldNodeCount() + 1);
    EXPECT_FALSE(field.IsBuilding());
    const AlignedVector<DFNode> built = field.Nodes();
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(field.ContinueBuilding());
    ASSERT_EQ(field.Nodes().size(), built.size());
    EXPECT_EQ(std::memcmp(field.Nodes().data(), built.data(), built.size() * sizeof(DFNode)), 0);
}

// Cells processed across many calls, with other fields building and sampling in
// between, must come out byte for byte as in a build run straight through.
TEST(DistanceField, InterleavedSmallStepsGiveTheSameNodesAsOneRun)
{
    const Mesh sphere = Icosphere(2), torus = Torus(24, 12);
    DistanceField straight, stepped, other;
    Start(straight, torus, 5, 1e-5f);
    Finish(straight);

    Start(stepped, torus, 5, 1e-5f);
    Start(other, sphere, 5, 1e-5f);
    bool steppedDone = false, otherDone = false;
    int round = 0;
    while (!steppedDone || !otherDone)
    {
        // Uneven slices: 1, 2, 3 … cells of each at a time.
        for (int k = 0; k <= round % 7 && !steppedDone; ++k)
            steppedDone = stepped.ContinueBuilding();
        (void)stepped.Sample(At(0.1f * (round % 13), 0.2f, 0.0f));
        for (int k = 0; k <= round % 5 && !otherDone; ++k)
            otherDone = other.ContinueBuilding();
        ++round;
    }
    ASSERT_EQ(stepped.Nodes().size(), straight.Nodes().size());
    EXPECT_EQ(std::memcmp(stepped.Nodes().data(), straight.Nodes().data(),
                          straight.Nodes().size() * sizeof(DFNode)),
              0);
}

TEST(DistanceField, BuildLimits)
{
    const Mesh cube = Cube(2);
    struct Case
    {
        const char* name;
        int32_t maxDepth;
        float maxError;
        int expectedNodes; // −1: more than the root
    } cases[] = {
        {"depth 0 keeps the root", 0, 0.0f, 1},
        {"a huge error threshold keeps the root", 8, 1e30f, 1},
        {"negative depth builds nothing", -1, 0.0f, 0},
        {"depth 2 with zero error splits", 2, 0.0f, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DistanceField field;
        Start(field, cube, c.maxDepth, c.maxError);
        const int calls = Finish(field);
        if (c.expectedNodes >= 0)
            EXPECT_EQ(field.GetDistanceFieldNodeCount(), c.expectedNodes);
        else
            EXPECT_GT(field.GetDistanceFieldNodeCount(), 1);
        EXPECT_EQ(calls, c.maxDepth < 0 ? 1 : field.GetDistanceFieldNodeCount() + 1);
    }
    DistanceField none;
    Start(none, cube, -1, 0.0f);
    EXPECT_FALSE(none.IsBuilding());
    EXPECT_EQ(none.Sample(At(0, 0, 0)), Vector4(0.0f, 0.0f, 0.0f, FLT_MAX));
}

// The root is a cube on the box of the vertices grown by 0.1 on every side, its edge
// the box's longest side.
TEST(DistanceField, RootCoversTheGrownBoundingBox)
{
    Mesh flat;
    flat.Add({-1, -0.5, 2});
    flat.Add({1, -0.5, 2});
    flat.Add({1, 0.5, 2});
    flat.Triangle(0, 1, 2);
    const Mesh empty;
    const Mesh offsetCube = Cube(1, 0.5, Eigen::Vector3d(3, 0, 0));
    struct Case
    {
        const Mesh* mesh;
        const char* name;
        Vector4 root;
    } cases[] = {
        {&flat, "flat mesh", Vector4(0.0f, 0.0f, 2.0f, 1.1f)},
        {&empty, "no vertices", Vector4(0.0f, 0.0f, 0.0f, 0.1f)},
        {&offsetCube, "offset cube", Vector4(3.0f, 0.0f, 0.0f, 0.6f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DistanceField field;
        Start(field, *c.mesh, 0, 0.0f);
        ASSERT_EQ(field.GetDistanceFieldNodeCount(), 1);
        EXPECT_TRUE(field.Nodes()[0].center.isApprox(c.root, 1e-6f)) << field.Nodes()[0].center.transpose();
    }
}

// Before a cell is processed its corners read 0; sampling then is allowed and gives 0.
TEST(DistanceField, SamplingDuringABuildReadsZeroForCellsNotYetProcessed)
{
    const Mesh m = Icosphere(2);
    DistanceField field;
    Start(field, m, 1, 0.0f);
    EXPECT_EQ(field.Sample(At(0.3f, 0.2f, 0.1f)), Vector4::Zero());
    EXPECT_FALSE(field.ContinueBuilding()); // the root: computed and split
    ASSERT_EQ(field.GetDistanceFieldNodeCount(), 9);
    EXPECT_EQ(field.Sample(At(0.3f, 0.2f, 0.1f)).w(), 0.0f) << "children not yet processed";
    EXPECT_FALSE(field.ContinueBuilding()); // child 0, the (−, −, −) octant
    EXPECT_NE(field.Sample(At(-0.3f, -0.2f, -0.1f)).w(), 0.0f);
    EXPECT_EQ(field.Sample(At(0.3f, 0.2f, 0.1f)).w(), 0.0f);
}

// A distance-field collider turns the gradient into a contact normal. Within 0.05 of a
// sphere's surface the normalised gradient must point along the exact distance's own
// gradient (central differences of the hierarchy's distance). Cells there are split
// down to an edge of 2.4 / 32 or 2.4 / 64 (a cell stays whole once its centre is
// farther than √3·h from the surface), and the mesh's facets bend the exact gradient
// between neighbouring corners, so agreement within 10 degrees is what the
// interpolation can promise; farther inside, cells grow and so does the error.
TEST(DistanceField, GradientPointsAlongTheExactDistanceGradientNearTheSurface)
{
    const Mesh m = Icosphere(3);
    DistanceField field;
    Start(field, m, 6, 1e-6f);
    Finish(field);
    BoundingIntervalHierarchy exact;
    exact.Build(0.7f, 10, m.vertices.data(), m.triangles.data(), m.VertexCount(), m.TriangleCount());
    std::mt19937 engine(31);
    std::normal_distribution<float> gauss;
    std::uniform_real_distribution<float> radius(0.95f, 1.05f);
    for (int s = 0; s < 500; ++s)
    {
        Vector4 p(gauss(engine), gauss(engine), gauss(engine), 0.0f);
        p = p.normalized() * radius(engine);
        Vector3 reference;
        for (int axis = 0; axis < 3; ++axis)
        {
            Vector4 step = Vector4::Zero();
            step[axis] = 1e-3f;
            reference[axis] = exact.DistanceToSurface(p + step) - exact.DistanceToSurface(p - step);
        }
        const Vector3 g = field.Sample(p).head<3>();
        ASSERT_GT(g.norm(), 0.0f);
        EXPECT_GT(g.normalized().dot(reference.normalized()), std::cos(10.0f * 3.14159265f / 180.0f))
            << p.transpose();
    }
}

// --- descent ------------------------------------------------------------------

// A root with 8 leaf children whose distances are all k: a sample tells which child
// it reached. Points on a centre plane go to the negative side.
TEST(DistanceField, DescentPicksTheChildByStrictComparisonWithTheCentre)
{
    std::vector<DFNode> nodes;
    nodes.emplace_back(Vector4(1.0f, 2.0f, 3.0f, 1.0f));
    nodes[0].firstChild = 1;
    for (int k = 0; k < 8; ++k)
    {
        nodes.emplace_back(nodes[0].center + DistanceField::corners_[k] * 0.5f);
        for (float& d : nodes.back().distances)
            d = static_cast<float>(k);
    }
    DistanceField field;
    ASSERT_EQ(field.SetDistanceFieldNodes(nodes.data(), 9), nullptr);
    struct Case
    {
        Vector4 p;
        float child;
    } cases[] = {
        {At(0.5f, 1.5f, 2.5f), 0}, {At(0.5f, 1.5f, 3.5f), 1},  {At(0.5f, 2.5f, 2.5f), 2},
        {At(0.5f, 2.5f, 3.5f), 3}, {At(1.5f, 1.5f, 2.5f), 4},  {At(1.5f, 2.5f, 3.5f), 7},
        {At(1.0f, 2.0f, 3.0f), 0}, {At(1.0f, 2.5f, 3.5f), 3},  {At(1.5f, 2.0f, 3.5f), 5},
        {At(1.5f, 2.5f, 3.0f), 6}, {At(-9.0f, 9.0f, 9.0f), 3}, // outside the root
    };
    for (const Case& c : cases)
        EXPECT_EQ(field.Sample(c.p).w(), c.child) << c.p.transpose();
    EXPECT_EQ(field.Sample(3, At(0, 0, 0)).w(), 2.0f) << "descent from a given node";
}

// --- storing and loading --------------------------------------------------------

TEST(DistanceField, StoredAndReloadedFieldSamplesIdentically)
{
    const Mesh m = Torus(32, 16);
    DistanceField built;
    Start(built, m, 5, 1e-5f);
    Finish(built);
    const int32_t count = built.GetDistanceFieldNodeCount();
    AlignedVector<DFNode> stored(static_cast<size_t>(count));
    built.GetDistanceFieldNodes(stored.data());
    EXPECT_EQ(std::memcmp(stored.data(), built.Nodes().data(), stored.size() * sizeof(DFNode)), 0);

    DistanceField loaded;
    ASSERT_EQ(loaded.SetDistanceFieldNodes(stored.data(), count), nullptr);
    EXPECT_FALSE(loaded.IsBuilding());
    EXPECT_TRUE(loaded.ContinueBuilding());
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> u(-2.5f, 2.5f);
    for (int s = 0; s < 5000; ++s)
    {
        const Vector4 p = At(u(engine), u(engine), u(engine) * 0.4f);
        const Vector4 a = built.Sample(p), b = loaded.Sample(p);
        ASSERT_EQ(std::memcmp(a.data(), b.data(), sizeof(Vector4)), 0) << p.transpose();
    }
}

// A load copies bytes 0–51 of each record; the padding stays what the field held.
TEST(DistanceField, LoadLeavesPaddingAndReusesStorage)
{
    std::vector<DFNode> nodes(9);
    nodes[0] = DFNode(Vector4(0, 0, 0, 1));
    nodes[0].firstChild = 1;
    for (int k = 0; k < 8; ++k)
        nodes[1 + k] = DFNode(DistanceField::corners_[k] * 0.5f);
    for (DFNode& n : nodes)
        std::memset(n.padding, 0xAB, sizeof(n.padding));
    DistanceField field;
    ASSERT_EQ(field.SetDistanceFieldNodes(nodes.data(), 9), nullptr);
    const DFNode* storage = field.Nodes().data();
    for (const DFNode& n : field.Nodes())
        EXPECT_EQ(n.padding[0] | n.padding[1] | n.padding[2], 0);
    ASSERT_EQ(field.SetDistanceFieldNodes(&nodes[8], 1), nullptr);
    EXPECT_EQ(field.GetDistanceFieldNodeCount(), 1);
    EXPECT_EQ(field.Nodes().data(), storage) << "a smaller array reuses the storage";
    EXPECT_EQ(field.Nodes()[0].firstChild, -1);
    EXPECT_EQ(field.Nodes()[0].center, nodes[8].center);
    ASSERT_EQ(field.SetDistanceFieldNodes(nullptr, 0), nullptr);
    EXPECT_EQ(field.GetDistanceFieldNodeCount(), 0);
}

TEST(DistanceField, LoadingDuringABuildEndsTheBuild)
{
    const Mesh m = Icosphere(2);
    DistanceField source;
    Start(source, Cube(2), 3, 1e-4f);
    Finish(source);

    DistanceField field;
    Start(field, m, 5, 0.0f);
    for (int k = 0; k < 20; ++k)
        ASSERT_FALSE(field.ContinueBuilding());
    ASSERT_EQ(field.SetDistanceFieldNodes(source.Nodes().data(), source.GetDistanceFieldNodeCount()),
              nullptr);
    EXPECT_FALSE(field.IsBuilding());
    EXPECT_TRUE(field.ContinueBuilding());
    ASSERT_EQ(field.Nodes().size(), source.Nodes().size());
    for (size_t i = 0; i < source.Nodes().size(); ++i)
        EXPECT_EQ(std::memcmp(&field.Nodes()[i], &source.Nodes()[i], 52), 0) << "node " << i;

    // A refused load ends the build as well, and leaves the field empty.
    Start(field, m, 5, 0.0f);
    ASSERT_FALSE(field.ContinueBuilding());
    EXPECT_NE(field.SetDistanceFieldNodes(source.Nodes().data(), -1), nullptr);
    EXPECT_FALSE(field.IsBuilding());
    EXPECT_EQ(field.GetDistanceFieldNodeCount(), 0);
    EXPECT_TRUE(field.ContinueBuilding());
}

// Arrays that would make a descent read outside the array or never end are refused,
// and the field is left empty; sound ones, including a child range ending exactly at
// the last record and subtrees shared by two parents, are taken.
TEST(DistanceField, MalformedNodeArraysAreRefused)
{
    auto tree = [](int count)
    {
        std::vector<DFNode> nodes(static_cast<size_t>(count), DFNode(Vector4(0, 0, 0, 1)));
        return nodes;
    };
    struct Case
    {
        const char* name;
        std::vector<DFNode> nodes;
        int32_t count;
        const char* fault; // null: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, 0, nullptr});
    cases.push_back({"negative count", tree(9), -1, "negative"});
    cases.push_back({"null array", {}, 3, "null"});
    {
        auto n = tree(9);
        n[0].firstChild = 1;
        cases.push_back({"children end at the last record", n, 9, nullptr});
        cases.push_back({"count cuts off the last child", n, 8, "outside"});
    }
    {
        auto n = tree(9);
        n[0].firstChild = 2;
        cases.push_back({"children past the end", n, 9, "outside"});
    }
    {
        auto n = tree(3);
        n[1].firstChild = 0x7FFFFFF9; // first + 8 overflows 32 bits
        cases.push_back({"huge child index", n, 3, "outside"});
    }
    {
        auto n = tree(9);
        n[0].firstChild = 0;
        cases.push_back({"node is its own child", n, 9, "descendant"});
    }
    {
        auto n = tree(17);
        n[0].firstChild = 1;
        n[8].firstChild = 9;
        n[16].firstChild = 1; // back up to the first level
        cases.push_back({"loop through two levels", n, 17, "descendant"});
    }
    {
        auto n = tree(17);
        n[0].firstChild = 1;
        n[3].firstChild = 9;
        n[5].firstChild = 9; // shared, not a loop
        cases.push_back({"shared subtree", n, 17, nullptr});
    }
    {
        auto n = tree(9);
        n[0].firstChild = -7; // any negative value is a leaf
        cases.push_back({"negative firstChild", n, 9, nullptr});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DistanceField::CheckNodes(c.nodes.empty() ? nullptr : c.nodes.data(), c.count) == nullptr,
                  c.fault == nullptr);
        DistanceField field;
        Start(field, Cube(1), 0, 0.0f);
        Finish(field);
        const char* fault = field.SetDistanceFieldNodes(c.nodes.empty() ? nullptr : c.nodes.data(), c.count);
        if (c.fault)
        {
            ASSERT_NE(fault, nullptr);
            EXPECT_NE(std::strstr(fault, c.fault), nullptr) << fault;
            EXPECT_EQ(field.GetDistanceFieldNodeCount(), 0);
            EXPECT_EQ(field.Sample(At(0, 0, 0)).w(), FLT_MAX);
        }
        else
        {
            EXPECT_EQ(fault, nullptr) << fault;
            EXPECT_EQ(field.GetDistanceFieldNodeCount(), c.count);
        }
    }
}
} // namespace

namespace
{
// Contact generation samples one field from every worker at once: sampling must only
// read, so concurrent samples give exactly the single-threaded results (and a race
// detector sees no write).
TEST(DistanceField, ConcurrentSamplesMatchSerialOnes)
{
    const Mesh m = Icosphere(2);
    DistanceField field;
    Start(field, m, 4, 1e-5f);
    Finish(field);
    std::vector<Vector4> points;
    std::mt19937 engine(8);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    for (int s = 0; s < 2000; ++s)
        points.push_back(At(u(engine), u(engine), u(engine)));
    std::vector<Vector4> serial;
    for (const Vector4& p : points)
        serial.push_back(field.Sample(p));

    constexpr int kThreads = 4;
    std::vector<std::vector<Vector4>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (const Vector4& p : points)
                    results[t].push_back(field.Sample(p));
            });
    for (std::thread& t : threads)
        t.join();
    for (const auto& r : results)
        ASSERT_EQ(std::memcmp(r.data(), serial.data(), serial.size() * sizeof(Vector4)), 0);
}
} // namespace
