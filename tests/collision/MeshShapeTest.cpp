// Contacts of the heightmap, triangle-mesh and edge-mesh shapes, tested on the
// shapes directly: closed-form surfaces (a tilted plane), brute-force loops
// over every primitive, the shapes' grids against a loop over every box, 2D
// meshes away from z = 0, and host data the shapes must not trust.
#include "collision/Collider.h"
#include "collision/EdgeMeshShape.h"
#include "collision/HeightmapShape.h"
#include "collision/ShapeContact.h"
#include "collision/TriangleMeshShape.h"
#include "math/MathUtils.h"
#include "math/RandomGeometry.h"
#include "MeshTestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace Quor
{
namespace
{
const Vector4 kRadii(0.1f, 0.1f, 0.1f, 1.0f);

using MeshTest::MeshAdaptor;
using MeshTest::MeshSoup;

ShapeAdaptor HeightmapAdaptor(const std::vector<float>& heights, int resolution, const Vector3& size,
                              bool triangles)
{
    ShapeAdaptor a;
    std::memset(&a, 0, sizeof(a));
    a.data.pointer = heights.data();
    a.dataCount = static_cast<int32_t>(heights.size());
    a.resolution = resolution;
    for (int k = 0; k < 3; ++k)
        a.size[k] = size[k];
    a.heightmapFlag = triangles ? 1 : 0;
    return a;
}

// A collider around a shape; the pose is the one passed to the contact query.
struct Probe
{
    explicit Probe(std::shared_ptr<Shape> s, float thickness = 0.0f)
    {
        collider.id = 9;
        collider.thickness = thickness;
        collider.shape = std::move(s);
    }
    ContactList Contacts(const Vector4& position, const Transform& pose = Transform(),
                         const Vector4& velocity = Vector4::Zero(), float dt = 0.0f,
                         const Vector4& radii = kRadii)
    {
        ContactList contacts;
        ColliderRefs colliders;
        collider.GenerateContacts(pose, position, velocity, Quaternion::Identity(), radii, 3, dt, colliders,
                                  contacts);
        EXPECT_EQ(colliders.size(), contacts.size());
        for (const Collider* c : colliders)
            EXPECT_EQ(c, &collider);
        for (const Contact& c : contacts)
        {
            EXPECT_EQ(c.bodyA, 3);
            EXPECT_EQ(c.bodyB, 9);
            EXPECT_NEAR(c.normal.norm(), 1.0f, 1e-5f);
        }
        return contacts;
    }
    Collider collider;
};

template <typename S> std::shared_ptr<S> Make(const ShapeAdaptor& adaptor)
{
    auto shape = std::make_shared<S>();
    shape->FromAdaptor(adaptor);
    return shape;
}

// Samples of the plane y = a x + b z over a heightmap of the given size, as
// heights before the size.y scale.
std::vector<float> TiltedPlane(int resolution, const Vector3& size, float a, float b)
{
    std::vector<float> h(static_cast<size_t>(resolution * resolution));
    for (int v = 0; v < resolution; ++v)
        for (int u = 0; u < resolution; ++u)
        {
            const float x = size.x() * static_cast<float>(u) / static_cast<float>(resolution - 1);
            const float z = size.z() * static_cast<float>(v) / static_cast<float>(resolution - 1);
            h[static_cast<size_t>(v * resolution + u)] = (a * x + b * z) / size.y();
        }
    return h;
}
} // namespace

// --- heightmaps ------------------------------------------------------------------------

// A heightmap of the plane y = a x + b z reports the plane's own normal and
// height, in both modes, at every resolution and for non-square extents: the
// slope is the rise between samples over their actual spacing.
TEST(HeightmapShape, TiltedPlaneGivesTheAnalyticNormalAndHeight)
{
    struct Case
    {
        int resolution;
        Vector3 size;
        float a, b;
    };
    MathTest::RandomGeometry rng(5);
    for (const Case& c : {Case{2, Vector3(4, 2, 4), 0.3f, -0.2f}, Case{5, Vector3(8, 1, 3), 0.5f, 0.25f},
                          Case{17, Vector3(2, 4, 6), -0.7f, 0.1f}, Case{64, Vector3(10, 3, 10), 0.05f, 0.4f}})
    {
        SCOPED_TRACE(c.resolution);
        const std::vector<float> heights = TiltedPlane(c.resolution, c.size, c.a, c.b);
        const Vector4 expected = Vector4(-c.a, 1.0f, -c.b, 0.0f).normalized();
        for (bool triangles : {false, true})
        {
            SCOPED_TRACE(triangles ? "triangles" : "interpolated");
            Probe probe(Make<HeightmapShape>(HeightmapAdaptor(heights, c.resolution, c.size, triangles)));
            for (int k = 0; k < 20; ++k)
            {
                const float x = rng.Uniform(0.2f, c.size.x() - 0.2f),
                            z = rng.Uniform(0.2f, c.size.z() - 0.2f);
                const float plane = c.a * x + c.b * z;
                // Above the plane by 0.05 along its normal: within the particle's radius.
                const Vector4 onPlane(x, plane, z, 0.0f);
                const Vector4 position = onPlane + 0.05f * expected;
                const ContactList contacts = probe.Contacts(position);
                ASSERT_FALSE(contacts.empty());
                for (const Contact& contact : contacts)
                {
                    // Every contact point lies on the plane.
                    EXPECT_NEAR(contact.point.y(), c.a * contact.point.x() + c.b * contact.point.z(), 2e-5f);
                }
                // The nearest contact is the triangle or the surface below
                // the particle (in triangle mode the others are the closest
                // points of neighbouring triangles' edges).
                const Contact& nearest = *std::min_element(contacts.begin(), contacts.end(),
                                                           [](const Contact& l, const Contact& r)
                                                           { return l.distance < r.distance; });
                // Triangle normals are (x - q) / |x - q| over a gap of 0.05,
                // with q rounded to float at coordinates up to 10: about
                // 1e-6 / 0.05 = 2e-5 of error, allowed five times over.
                EXPECT_NEAR((nearest.normal - expected).norm(), 0.0f, 1e-4f);
                if (!triangles)
                {
                    // Interpolated: the vertical gap to the plane, less the radius.
                    const float vertical = position.y() - (c.a * position.x() + c.b * position.z());
                    EXPECT_NEAR(contacts[0].distance, vertical - 0.1f, 2e-5f);
                }
                else
                {
                    EXPECT_NEAR(nearest.distance, 0.05f - 0.1f, 2e-5f);
                }
            }
        }
    }
}

// Interpolated mode reports one contact above the footprint, whatever the
// distance (below the surface too), and none just outside it.
TEST(HeightmapShape, InterpolatedModeCoversExactlyTheFootprint)
{
    const Vector3 size(4, 1, 2);
    const std::vector<float> heights(9, 0.5f);
    Probe probe(Make<HeightmapShape>(HeightmapAdaptor(heights, 3, size, false)), 0.02f);
    struct Case
    {
        Vector4 position;
        bool contact;
    };
    for (const Case& c : {Case{Vector4(0, 3, 0, 0), true}, Case{Vector4(4, 0.2f, 2, 0), true},
                          Case{Vector4(2, -5, 1, 0), true}, Case{Vector4(-0.001f, 0.6f, 1, 0), false},
                          Case{Vector4(4.001f, 0.6f, 1, 0), false}, Case{Vector4(2, 0.6f, 2.001f, 0), false},
                          Case{Vector4(2, 0.6f, -0.001f, 0), false}})
    {
        SCOPED_TRACE(testing::Message() << c.position.transpose());
        const ContactList contacts = probe.Contacts(c.position);
        ASSERT_EQ(contacts.size(), c.contact ? 1u : 0u);
        if (c.contact)
        {
            EXPECT_NEAR(contacts[0].distance, c.position.y() - 0.5f - 0.1f - 0.02f, 1e-5f);
            EXPECT_NEAR(contacts[0].point.y(), 0.5f, 1e-6f);
        }
    }
}

// The heightmap follows its collider's pose but not its scale: size alone
// gives its dimensions.
TEST(HeightmapShape, FollowsThePoseButIgnoresTheScale)
{
    const Vector3 size(4, 1, 4);
    const std::vector<float> heights(4, 0.0f);
    Probe probe(Make<HeightmapShape>(HeightmapAdaptor(heights, 2, size, false)));
    const Quaternion quarter(Eigen::AngleAxisf(1.5707964f, Vector3::UnitX()));
    // Local +y becomes world +z; local (1, 0.3, 1) lands at (11, -1, 0.3).
    const Transform pose(Vector4(10, 0, 0, 0), Vector4(3, 3, 3, 1), quarter);
    const ContactList contacts = probe.Contacts(Vector4(11, -1, 0.3f, 0), pose);
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_NEAR((contacts[0].normal - Vector4(0, 0, 1, 0)).norm(), 0.0f, 1e-6f);
    EXPECT_NEAR(contacts[0].distance, 0.3f - 0.1f, 1e-5f);
    EXPECT_NEAR((contacts[0].point - Vector4(11, -1, 0, 0)).norm(), 0.0f, 1e-5f);
    // Local x = 5 lies beyond the 4-wide footprint, scaled or not.
    EXPECT_TRUE(probe.Contacts(Vector4(15, -1, 0.3f, 0), pose).empty());
}

// Triangle mode: every heightmap triangle within the particle's radius gives a
// contact with its own closest point, as a loop over every triangle finds
// them, except one whose closest point lies on a strictly closer triangle;
// none comes from a triangle the particle's centre lies on, and a heightmap
// without a cell gives nothing.
TEST(HeightmapShape, TriangleModeFindsEveryTriangleWithinTheRadius)
{
    const int resolution = 9;
    const Vector3 size(4, 0.5f, 3);
    MathTest::RandomGeometry rng(11);
    std::vector<float> heights(static_cast<size_t>(resolution * resolution));
    for (float& h : heights)
        h = rng.Uniform(0.0f, 1.0f);
    auto shape = Make<HeightmapShape>(HeightmapAdaptor(heights, resolution, size, true));
    Probe probe(shape);
    const float cw = size.x() / (resolution - 1), cl = size.z() / (resolution - 1);
    const auto corner = [&](int u, int v)
    { return Vector4(cw * u, size.y() * heights[static_cast<size_t>(v * resolution + u)], cl * v, 0.0f); };

    std::vector<std::array<Vector4, 3>> all;
    for (int v = 0; v + 1 < resolution; ++v)
        for (int u = 0; u + 1 < resolution; ++u)
        {
            all.push_back({corner(u, v + 1), corner(u + 1, v + 1), corner(u, v)});
            all.push_back({corner(u, v), corner(u + 1, v + 1), corner(u + 1, v)});
        }
    int found = 0, covered = 0;
    for (int k = 0; k < 400; ++k)
    {
        const Vector4 x(rng.Uniform(-0.2f, 4.2f), rng.Uniform(-0.1f, 0.6f), rng.Uniform(-0.2f, 3.2f), 0.0f);
        const ContactList contacts = probe.Contacts(x);
        std::vector<Vector4, Eigen::aligned_allocator<Vector4>> q(all.size());
        std::vector<float> s(all.size());
        for (size_t t = 0; t < all.size(); ++t)
        {
            q[t] = NearestPointOnTri(all[t][0], all[t][1], all[t][2], x);
            s[t] = (x - q[t]).norm();
        }
        const size_t nearest = static_cast<size_t>(std::min_element(s.begin(), s.end()) - s.begin());
        for (size_t t = 0; t < all.size(); ++t)
        {
            if (s[t] >= 0.1f)
                continue;
            ++found;
            const bool listed = std::any_of(contacts.begin(), contacts.end(),
                                            [&](const Contact& c) {
                                                return (c.point - q[t]).norm() < 1e-5f &&
                                                       std::abs(c.distance - (s[t] - 0.1f)) < 1e-5f;
                                            });
            // A triangle may be left out only where its closest point lies on
            // a strictly closer triangle (an edge or corner they share); the
            // nearest is always there.
            bool dominated = false;
            for (size_t o = 0; o < all.size() && !dominated; ++o)
                dominated = s[o] < s[t] &&
                            (NearestPointOnTri(all[o][0], all[o][1], all[o][2], q[t]) - q[t]).norm() < 1e-5f;
            covered += dominated && !listed;
            EXPECT_TRUE(listed || dominated) << "triangle " << t << " at " << x.transpose();
            if (t == nearest)
            {
                EXPECT_TRUE(listed) << "the nearest triangle at " << x.transpose();
            }
        }
    }
    // Both kinds occur.
    EXPECT_GT(covered, 20);
    EXPECT_GT(found, 100);

    // A centre exactly on a triangle's corner sample gives nothing from the
    // triangles that share that corner, but still a contact from the others
    // it is near.
    const Vector4 onCorner = corner(4, 4);
    for (const Contact& c : probe.Contacts(onCorner))
        EXPECT_GT((c.point - onCorner).norm(), FLT_EPSILON);

    for (int resolution1 : {1, 0, -3})
    {
        Probe flat(Make<HeightmapShape>(HeightmapAdaptor(heights, resolution1, size, true)));
        EXPECT_TRUE(flat.Contacts(Vector4(0, 0, 0, 0)).empty()) << resolution1;
        Probe smooth(Make<HeightmapShape>(HeightmapAdaptor(heights, resolution1, size, false)));
        EXPECT_TRUE(smooth.Contacts(Vector4(0, 0, 0, 0)).empty()) << resolution1;
    }
}

// --- triangle meshes ---------------------------------------------------------------------

namespace
{

// Primitives of many sizes (tiny to a third of the box), some long and thin,
// scattered through [-2, 2]^3, so that the grid files them at many levels.
MeshSoup RandomSoup(MathTest::RandomGeometry& rng, int count, int corners)
{
    MeshSoup soup;
    for (int t = 0; t < count; ++t)
    {
        const Vector3 centre = rng.Vec3(-2.0f, 2.0f);
        const float size = std::pow(10.0f, rng.Uniform(-2.5f, 0.2f));
        for (int k = 0; k < corners; ++k)
        {
            Vector3 p = centre + size * rng.Vec3();
            if (t % 5 == 0)
                p.x() += 3.0f * size * static_cast<float>(k); // a sliver along x
            soup.vertices.insert(soup.vertices.end(), {p.x(), p.y(), p.z()});
            soup.indices.push_back(corners * t + k);
        }
    }
    return soup;
}
} // namespace

// The triangle grid's query returns every triangle whose box overlaps the
// query box, as a loop over every triangle finds them, at every level the
// triangles were filed at, for query boxes from particle size to several
// cells of the finest level.
TEST(TriangleGrid, QueryFindsEveryTriangleABruteForceLoopFinds)
{
    MathTest::RandomGeometry rng(21);
    const MeshSoup soup = RandomSoup(rng, 600, 3);
    AlignedVector<Vector4> vertices;
    for (int i = 0; i < static_cast<int>(soup.vertices.size() / 3); ++i)
        vertices.push_back(soup.Vertex(i));
    TriangleGrid grid;
    grid.Build(vertices.data(), soup.indices.data(), static_cast<int>(vertices.size()), soup.Count(3));
    EXPECT_GE(grid.levelPopulation.size(), 5u);

    std::vector<int> items;
    int expected = 0;
    for (int k = 0; k < 500; ++k)
    {
        const Vector4 centre = rng.Point(-2.2f, 2.2f);
        const float half = std::pow(10.0f, rng.Uniform(-2.5f, -0.5f));
        const Bounds query(centre - Vector4::Constant(half), centre + Vector4::Constant(half));
        std::set<int> found;
        grid.CoveringBoundsQuery([&](const std::vector<int>& level, bool)
                                 { found.insert(level.begin(), level.end()); },
                                 items, query, false);
        for (int t = 0; t < soup.Count(3); ++t)
        {
            Bounds box;
            for (int c = 0; c < 3; ++c)
                box.Encapsulate(soup.Vertex(soup.indices[static_cast<size_t>(3 * t + c)]));
            const bool overlaps = (box.min.head<3>().array() <= query.max.head<3>().array()).all() &&
                                  (box.max.head<3>().array() >= query.min.head<3>().array()).all();
            if (!overlaps)
                continue;
            ++expected;
            EXPECT_TRUE(found.count(t)) << "triangle " << t << " query " << k;
        }
    }
    EXPECT_GT(expected, 50);

    // A box over everything covers far more cells of every level than exist
    // (the query scans the level's cells instead of looking them up): every
    // triangle, once.
    std::vector<int> all;
    grid.CoveringBoundsQuery([&](const std::vector<int>& level, bool)
                             { all.insert(all.end(), level.begin(), level.end()); },
                             items, Bounds(Vector4::Constant(-3.0f), Vector4::Constant(3.0f)), false);
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(soup.Count(3)));
    for (int t = 0; t < soup.Count(3); ++t)
        EXPECT_EQ(all[static_cast<size_t>(t)], t);
}

// Every triangle within the particle's reach (radius plus the collider's
// thickness) gives a contact with its own closest point and distance, on a
// rotated, non-uniformly scaled mesh, as a loop over every scaled triangle
// finds them.
TEST(TriangleMeshShape, ContactsMatchABruteForceLoopOnAScaledRotatedMesh)
{
    MathTest::RandomGeometry rng(31);
    const MeshSoup soup = RandomSoup(rng, 300, 3);
    const float thickness = 0.03f;
    Probe probe(Make<TriangleMeshShape>(MeshAdaptor(soup.vertices, soup.indices)), thickness);
    const Transform pose(Vector4(0.5f, -1, 2, 0), Vector4(1.5f, 0.7f, 2.0f, 1),
                         Quaternion(Eigen::AngleAxisf(0.8f, Vector3(1, 2, 3).normalized())));
    int found = 0;
    for (int k = 0; k < 600; ++k)
    {
        const Vector4 local = rng.Point(-3.0f, 3.0f);
        Vector4 position = local;
        pose.TransformPointUnscaled(position);
        const ContactList contacts = probe.Contacts(position, pose);
        for (int t = 0; t < soup.Count(3); ++t)
        {
            const auto corner = [&](int c) {
                return Vector4(
                    soup.Vertex(soup.indices[static_cast<size_t>(3 * t + c)]).cwiseProduct(pose.scale));
            };
            Vector4 q = NearestPointOnTri(corner(0), corner(1), corner(2), local);
            const float s = (local - q).norm();
            if (s >= 0.1f + thickness)
                continue;
            ++found;
            pose.TransformPointUnscaled(q);
            const bool listed = std::any_of(contacts.begin(), contacts.end(),
                                            [&](const Contact& c) {
                                                return (c.point - q).norm() < 2e-5f &&
                                                       std::abs(c.distance - (s - 0.1f - thickness)) < 2e-5f;
                                            });
            EXPECT_TRUE(listed) << "triangle " << t << " particle " << k;
        }
        for (const Contact& c : contacts)
        {
            // Each normal points from its point to the particle.
            const Vector4 towards = position - c.point;
            EXPECT_NEAR((towards / towards.norm() - c.normal).norm(), 0.0f, 1e-4f);
        }
    }
    EXPECT_GT(found, 50);
}

// A particle moving fast towards a triangle far smaller than its motion over
// the step finds it before it crosses, from any distance up to one step away.
TEST(TriangleMeshShape, SweptQueryFindsSmallTrianglesAcrossTheStep)
{
    // A floor of 0.05-wide triangles, filed in cells 0.0625 wide, and a
    // particle that moves 0.2 per step: its swept box spans six cells.
    std::vector<float> vertices;
    std::vector<int32_t> indices;
    const int n = 40;
    const float w = 0.05f;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            vertices.insert(vertices.end(), {-1.0f + w * i, 0.0f, -1.0f + w * j});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const int a = j * (n + 1) + i;
            indices.insert(indices.end(), {a, a + n + 1, a + 1, a + 1, a + n + 1, a + n + 2});
        }
    Probe probe(Make<TriangleMeshShape>(MeshAdaptor(vertices, indices)));
    const float dt = 0.02f;
    const Vector4 velocity(0, -10, 0, 0);
    for (float start = 0.0f; start < 0.2f; start += 0.0123f)
    {
        const Vector4 position(0.013f, 0.1f + start, -0.27f, 0.0f);
        const ContactList contacts = probe.Contacts(position, Transform(), velocity, dt);
        ASSERT_FALSE(contacts.empty()) << "start " << start;
        // The one straight below is among them.
        EXPECT_TRUE(std::any_of(contacts.begin(), contacts.end(),
                                [&](const Contact& c) {
                                    return std::abs(c.point.x() - 0.013f) < 1e-5f && c.normal.y() > 0.9999f;
                                }));
    }
}

// --- edge meshes -------------------------------------------------------------------------

// Every edge within reach gives a contact with its own closest point, as a
// loop over every edge finds them.
TEST(EdgeMeshShape, ContactsMatchABruteForceLoop)
{
    MathTest::RandomGeometry rng(41);
    const MeshSoup soup = RandomSoup(rng, 800, 2);
    Probe probe(Make<EdgeMeshShape>(MeshAdaptor(soup.vertices, soup.indices)));
    const Transform pose(Vector4(1, 2, 3, 0), Vector4(0.8f, 1.2f, 1.0f, 1),
                         Quaternion(Eigen::AngleAxisf(-0.4f, Vector3(0, 1, 1).normalized())));
    int found = 0;
    for (int k = 0; k < 600; ++k)
    {
        const Vector4 local = rng.Point(-2.5f, 2.5f);
        Vector4 position = local;
        pose.TransformPointUnscaled(position);
        const ContactList contacts = probe.Contacts(position, pose);
        for (int e = 0; e < soup.Count(2); ++e)
        {
            const Vector4 a = soup.Vertex(soup.indices[static_cast<size_t>(2 * e)]).cwiseProduct(pose.scale);
            const Vector4 b =
                soup.Vertex(soup.indices[static_cast<size_t>(2 * e + 1)]).cwiseProduct(pose.scale);
            Vector4 q = NearestPointOnEdge(a, b, local);
            const float s = (local - q).norm();
            if (s >= 0.1f)
                continue;
            ++found;
            pose.TransformPointUnscaled(q);
            EXPECT_TRUE(std::any_of(contacts.begin(), contacts.end(),
                                    [&](const Contact& c) {
                                        return (c.point - q).norm() < 2e-5f &&
                                               std::abs(c.distance - (s - 0.1f)) < 2e-5f;
                                    }))
                << "edge " << e << " particle " << k << " a " << a.transpose() << " b " << b.transpose()
                << " x " << local.transpose() << " s " << s;
        }
    }
    EXPECT_GT(found, 40);
}

// A 2D edge mesh tests a particle's projection onto its plane: at z = 5 the
// particle gets the contacts it gets at z = 0, in-plane normals and gaps
// included, whatever z the mesh's own vertices carry.
TEST(EdgeMeshShape, TwoDimensionalMeshIgnoresTheParticlesZ)
{
    // A square outline, its vertices at assorted z.
    const std::vector<float> vertices = {-1, -1, 0.3f, 1, -1, -2, 1, 1, 0, -1, 1, 4};
    const std::vector<int32_t> indices = {0, 1, 1, 2, 2, 3, 3, 0};
    Probe probe(Make<EdgeMeshShape>(MeshAdaptor(vertices, indices, true)));
    MathTest::RandomGeometry rng(51);
    for (int k = 0; k < 100; ++k)
    {
        const Vector4 inPlane(rng.Uniform(-1.3f, 1.3f), rng.Uniform(-1.3f, 1.3f), 0.0f, 0.0f);
        const Vector4 velocity(rng.Uniform(-3, 3), rng.Uniform(-3, 3), rng.Uniform(-3, 3), 0.0f);
        const ContactList flat = probe.Contacts(inPlane, Transform(), velocity, 0.02f);
        const ContactList lifted =
            probe.Contacts(inPlane + Vector4(0, 0, 5, 0), Transform(), velocity, 0.02f);
        ASSERT_EQ(flat.size(), lifted.size());
        for (size_t i = 0; i < flat.size(); ++i)
        {
            EXPECT_NEAR(lifted[i].distance, flat[i].distance, 1e-6f);
            EXPECT_EQ(lifted[i].normal, flat[i].normal);
            EXPECT_EQ(lifted[i].normal.z(), 0.0f);
            EXPECT_EQ(lifted[i].point.z(), 0.0f);
            // The gap is the in-plane distance to the outline, less the radius.
            const float toSides =
                std::min(std::abs(1.0f - std::abs(inPlane.x())), std::abs(1.0f - std::abs(inPlane.y())));
            EXPECT_GE(flat[i].distance, toSides - 0.1f - 1e-5f);
        }
    }
    // Next to the bottom edge: one contact, 0.05 from it.
    const ContactList near = probe.Contacts(Vector4(0.2f, -0.95f, 5.0f, 0.0f));
    ASSERT_EQ(near.size(), 1u);
    EXPECT_NEAR(near[0].distance, 0.05f - 0.1f, 1e-6f);
    EXPECT_NEAR((near[0].normal - Vector4(0, 1, 0, 0)).norm(), 0.0f, 1e-6f);
}

// A particle whose centre lies on a triangle or an edge gets no contact from
// it; one near the shared edge of two triangles gets one from each.
TEST(MeshShapes, CentreOnAPrimitiveGivesNoContactAndSharedEdgesGiveTwo)
{
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};
    const std::vector<int32_t> triangles = {0, 2, 1, 1, 2, 3};
    Probe mesh(Make<TriangleMeshShape>(MeshAdaptor(vertices, triangles)));
    // On the first triangle: the only contact is the second's, on the diagonal.
    const ContactList onFirst = mesh.Contacts(Vector4(0.25f, 0.0f, 0.25f, 0));
    ASSERT_EQ(onFirst.size(), 1u);
    EXPECT_NEAR(onFirst[0].point.x() + onFirst[0].point.z(), 1.0f, 1e-6f);
    // Above the shared diagonal: one from each; on the diagonal itself: none.
    EXPECT_EQ(mesh.Contacts(Vector4(0.5f, 0.05f, 0.5f, 0)).size(), 2u);
    EXPECT_EQ(mesh.Contacts(Vector4(0.5f, 0.0f, 0.5f, 0)).size(), 0u);

    const std::vector<int32_t> edges = {0, 1, 1, 3};
    Probe wire(Make<EdgeMeshShape>(MeshAdaptor(vertices, edges)));
    EXPECT_EQ(wire.Contacts(Vector4(0.5f, 0.0f, 0.0f, 0)).size(), 0u);
    EXPECT_EQ(wire.Contacts(Vector4(0.5f, 0.05f, 0.0f, 0)).size(), 1u);
    EXPECT_EQ(wire.Contacts(Vector4(0.97f, 0.05f, 0.03f, 0)).size(), 2u);
}

// Over a flat stretch of mesh, only the triangle below the particle gives a
// contact: its neighbours' closest points are on the edges and corners they
// share with it. Over a ridge both sides give one; a soup whose triangles do
// not share vertex indices keeps every contact. Polylines and heightmap
// triangles likewise.
TEST(MeshShapes, TrianglesMeetingACloserOneAtTheirClosestPointGiveNoContact)
{
    // A 4 x 4 grid of unit squares in y = 0, or folded into a ridge along x = 2.
    const auto grid = [](bool ridge, bool shareVertices)
    {
        const auto at = [ridge](int i, int j)
        { return Vector3(float(i), ridge ? 0.5f * (2.0f - std::abs(float(i) - 2.0f)) : 0.0f, float(j)); };
        std::vector<float> v;
        std::vector<int32_t> idx;
        const auto add = [&](const Vector3& p)
        {
            v.insert(v.end(), {p.x(), p.y(), p.z()});
            return static_cast<int32_t>(v.size() / 3 - 1);
        };
        if (shareVertices)
            for (int j = 0; j <= 4; ++j)
                for (int i = 0; i <= 4; ++i)
                    add(at(i, j));
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
            {
                const int corners[6][2] = {{i, j},     {i, j + 1}, {i + 1, j},
                                           {i + 1, j}, {i, j + 1}, {i + 1, j + 1}};
                for (const auto& c : corners)
                    idx.push_back(shareVertices ? c[1] * 5 + c[0] : add(at(c[0], c[1])));
            }
        return std::make_pair(v, idx);
    };
    struct Case
    {
        const char* name;
        bool ridge, share;
        Vector4 position;
        size_t contacts;
    };
    const Vector4 radii(3.0f, 3.0f, 3.0f, 1.0f); // reaching every triangle of the grid
    for (const Case& c : {Case{"flat, inside a triangle", false, true, Vector4(1.3f, 0.05f, 1.6f, 0), 1},
                          Case{"flat, above a shared edge", false, true, Vector4(1.5f, 0.05f, 1.5f, 0), 2},
                          Case{"ridge, above its line", true, true, Vector4(2.0f, 1.1f, 1.3f, 0), 2},
                          Case{"flat soup", false, false, Vector4(1.3f, 0.05f, 1.6f, 0), 32}})
    {
        SCOPED_TRACE(c.name);
        const auto mesh = grid(c.ridge, c.share);
        Probe probe(Make<TriangleMeshShape>(MeshAdaptor(mesh.first, mesh.second)));
        const ContactList contacts = probe.Contacts(c.position, Transform(), Vector4::Zero(), 0.0f, radii);
        EXPECT_EQ(contacts.size(), c.contacts);
        // The nearest is always among them.
        const float nearest =
            std::min_element(contacts.begin(), contacts.end(),
                             [](const Contact& a, const Contact& b) { return a.distance < b.distance; })
                ->distance;
        EXPECT_NEAR(nearest + 3.0f, c.ridge ? 0.1f : 0.05f, 1e-6f);
    }

    // A polyline likewise: between its vertices one contact, at a vertex two.
    std::vector<float> polyline;
    std::vector<int32_t> segments;
    for (int k = 0; k <= 10; ++k)
    {
        polyline.insert(polyline.end(), {0.1f * static_cast<float>(k), 0.0f, 0.0f});
        if (k > 0)
            segments.insert(segments.end(), {k - 1, k});
    }
    for (bool is2D : {false, true})
    {
        Probe line(Make<EdgeMeshShape>(MeshAdaptor(polyline, segments, is2D)));
        const Vector4 wide(0.5f, 0.5f, 0.5f, 1.0f);
        EXPECT_EQ(line.Contacts(Vector4(0.43f, 0.05f, 0, 0), Transform(), Vector4::Zero(), 0.0f, wide).size(),
                  1u);
        EXPECT_EQ(line.Contacts(Vector4(0.4f, 0.05f, 0, 0), Transform(), Vector4::Zero(), 0.0f, wide).size(),
                  2u);
        // Beyond its end only the last edge reaches.
        EXPECT_EQ(line.Contacts(Vector4(1.2f, 0.05f, 0, 0), Transform(), Vector4::Zero(), 0.0f, wide).size(),
                  1u);
    }

    // A flat heightmap in triangle mode likewise: one contact inside a cell.
    const std::vector<float> heights(25, 0.0f);
    Probe flat(Make<HeightmapShape>(HeightmapAdaptor(heights, 5, Vector3(4, 1, 4), true)));
    const ContactList onMap = flat.Contacts(Vector4(1.3f, 0.05f, 1.6f, 0), Transform(), Vector4::Zero(), 0.0f,
                                            Vector4(0.9f, 0.9f, 0.9f, 1.0f));
    ASSERT_EQ(onMap.size(), 1u);
    EXPECT_NEAR((onMap[0].normal - Vector4(0, 1, 0, 0)).norm(), 0.0f, 1e-6f);
}

// --- host data the shapes do not trust ---------------------------------------------------

// Null pointers and negative counts read as an empty mesh: no contact, no read.
TEST(MeshShapes, MissingDataMakesAnEmptyMesh)
{
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<int32_t> indices = {0, 1, 2};
    struct Case
    {
        const char* name;
        bool nullVertices, nullIndices;
        int32_t dataCount, indexCount;
    };
    for (const Case& c :
         {Case{"null vertices", true, false, 3, 3}, Case{"null indices", false, true, 3, 3},
          Case{"negative vertex count", false, false, -3, 3},
          Case{"negative index count", false, false, 3, -3}, Case{"short indices", false, false, 3, 2}})
    {
        SCOPED_TRACE(c.name);
        ShapeAdaptor a = MeshAdaptor(vertices, indices);
        if (c.nullVertices)
            a.data.pointer = nullptr;
        if (c.nullIndices)
            a.indices.pointer = nullptr;
        a.dataCount = c.dataCount;
        a.indexCount = c.indexCount;
        Probe mesh(Make<TriangleMeshShape>(a));
        EXPECT_TRUE(mesh.Contacts(Vector4(0.2f, 0.05f, 0.2f, 0)).empty());
        Probe wire(Make<EdgeMeshShape>(a));
        // Two indices are still one edge.
        EXPECT_EQ(wire.Contacts(Vector4(0.5f, 0.05f, 0, 0)).size(), c.indexCount == 2 ? 1u : 0u);
    }
}

namespace
{
// A triangle and an edge naming vertex 7 of a three-vertex mesh, beside good ones.
const std::vector<float> kThree = {0, 0, 0, 1, 0, 0, 0, 0, 1};
const std::vector<int32_t> kBadTriangles = {0, 2, 1, 0, 7, 1, 2, -1, 0};
const std::vector<int32_t> kBadEdges = {0, 1, 1, 7, -2, 2};
} // namespace

// Under ThreadSanitizer a checked build runs neither: death tests fork a
// threaded process, and the skipping variant would stop at the check.
#if QUOR_ASSERTS_ENABLED && !defined(__SANITIZE_THREAD__)
TEST(MeshShapesDeathTest, AnIndexPastTheVerticesIsNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Make<TriangleMeshShape>(MeshAdaptor(kThree, kBadTriangles)),
                 "triangle names a vertex index");
    EXPECT_DEATH(Make<EdgeMeshShape>(MeshAdaptor(kThree, kBadEdges)), "edge names a vertex index");
    EXPECT_DEATH(Make<EdgeMeshShape>(MeshAdaptor(kThree, kBadEdges, true)), "edge names a vertex index");
}
#elif !QUOR_ASSERTS_ENABLED
// The primitives with a bad index are skipped; the good ones still collide.
TEST(MeshShapes, PrimitivesWithAnIndexPastTheVerticesAreSkipped)
{
    Probe mesh(Make<TriangleMeshShape>(MeshAdaptor(kThree, kBadTriangles)));
    EXPECT_EQ(mesh.Contacts(Vector4(0.2f, 0.05f, 0.2f, 0)).size(), 1u);
    for (bool is2D : {false, true})
    {
        Probe wire(Make<EdgeMeshShape>(MeshAdaptor(kThree, kBadEdges, is2D)));
        EXPECT_EQ(wire.Contacts(Vector4(0.5f, 0.05f, 0, 0)).size(), 1u);
    }
}
#endif
} // namespace Quor
