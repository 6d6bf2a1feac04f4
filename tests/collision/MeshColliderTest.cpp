// Particles against heightmap, triangle-mesh and edge-mesh colliders through
// the whole pipeline, as a host drives it through the C interface: resting at
// the particle's radius from the surface, stopping fast particles, 2D scenes
// away from z = 0.
#include "MeshTestData.h"
#include "fields/FieldMeshes.h"
#include "math/MathUtils.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using namespace QuorCoreTest;
using Quor::Vector3;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
const int32_t kParticlePhase = MakePhase(1, 0);

// Mesh data with the brute-force distance the resting tests measure against.
struct MeshData : Quor::MeshTest::MeshSoup
{
    // Distance from p to the nearest primitive of `corners` corners (3
    // triangles, 2 edges), over every one of them.
    float Distance(const Vector4& p, int corners, bool planar = false) const
    {
        float best = FLT_MAX;
        for (size_t t = 0; t + corners <= indices.size(); t += static_cast<size_t>(corners))
        {
            Vector4 q;
            if (corners == 3)
                q = Quor::NearestPointOnTri(Vertex(indices[t]), Vertex(indices[t + 1]),
                                            Vertex(indices[t + 2]), p);
            else
                q = Quor::NearestPointOnEdge(Vertex(indices[t]), Vertex(indices[t + 1]), p);
            Vector4 d = p - q;
            if (planar)
                d.z() = 0.0f;
            best = std::min(best, d.norm());
        }
        return best;
    }
};

// A grid of (n + 1)^2 vertices over [-half, half]^2 in xz at height y(x, z),
// two triangles per square, wound to face +y.
MeshData Surface(int n, float half, const std::function<float(float, float)>& y)
{
    MeshData m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
        {
            const float x = -half + 2 * half * i / n, z = -half + 2 * half * j / n;
            m.Add(Vector4(x, y(x, z), z, 0));
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
        {
            const int a = j * (n + 1) + i;
            m.indices.insert(m.indices.end(), {a, a + n + 1, a + 1, a + 1, a + n + 1, a + n + 2});
        }
    return m;
}

// The lower half of a sphere of radius R about (0, R, 0), seen from inside.
MeshData Bowl(float R, int rings, int segments)
{
    MeshData m;
    const int bottom = m.Add(Vector4(0, 0, 0, 0));
    for (int r = 1; r <= rings; ++r)
    {
        const float polar = 1.5707964f * r / rings;
        for (int s = 0; s < segments; ++s)
        {
            const float a = 6.2831855f * s / segments;
            m.Add(Vector4(R * std::sin(polar) * std::cos(a), R - R * std::cos(polar),
                          R * std::sin(polar) * std::sin(a), 0));
        }
    }
    const auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s)
        m.indices.insert(m.indices.end(), {bottom, ring(1, s + 1), ring(1, s)});
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s)
            m.indices.insert(m.indices.end(), {ring(r, s), ring(r, s + 1), ring(r + 1, s), ring(r, s + 1),
                                               ring(r + 1, s + 1), ring(r + 1, s)});
    return m;
}

// A solver of n particles (radius r, group 1) and mesh colliders filed in
// the broadphase; the host keeps every array alive here.
class MeshScene
{
public:
    explicit MeshScene(int n, float radius)
        : m_particles(n, ParticleSetup::Everything()), m_solver(CreateSolver(n))
    {
        BindActiveSpheres(m_particles, m_solver, radius, kParticlePhase);
    }
    ~MeshScene()
    {
        for (QuorHandle* c : m_colliders)
        {
            RemoveCollider(c);
            DestroyCollider(c);
        }
        for (QuorHandle* h : m_shapes)
            DestroyShape(h);
        for (QuorHandle* h : m_materials)
            DestroyCollisionMaterial(h);
        for (QuorHandle* h : m_fields)
            DestroyDistanceField(h);
        DestroySolver(m_solver);
    }
    MeshScene(const MeshScene&) = delete;
    MeshScene& operator=(const MeshScene&) = delete;

    // A collider of shape `type` from `adaptor` at `translation`, filed
    // under the world box [lo, hi], with friction mu (static and dynamic).
    void Add(int type, const ShapeAdaptor& adaptor, const Vector4& translation, const Vector4& lo,
             const Vector4& hi, float mu)
    {
        QuorHandle* shape = CreateShape(type);
        ASSERT_NE(shape, nullptr);
        UpdateShape(shape, &adaptor);
        QuorHandle* collider = CreateCollider();
        ColliderAdaptor ca;
        std::memset(&ca, 0, sizeof(ca));
        ca.rotation = QuorQuaternion{0, 0, 0, 1};
        for (int k = 0; k < 3; ++k)
        {
            ca.translation[k] = translation[k];
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = lo[k];
            ca.boundsMax[k] = hi[k];
        }
        ca.id = static_cast<int32_t>(m_colliders.size()) + 1;
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        if (mu > 0.0f)
        {
            QuorHandle* material = CreateCollisionMaterial();
            CollisionMaterial record{mu, mu, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
            UpdateCollisionMaterial(material, &record);
            SetColliderMaterial(collider, material);
            m_materials.push_back(material);
        }
        AddCollider(collider);
        m_colliders.push_back(collider);
        m_shapes.push_back(shape);
    }
    // A mesh collider at the origin, filed under its vertices' box.
    void AddMesh(int type, const MeshData& mesh, bool is2D, float mu)
    {
        const ShapeAdaptor a = Quor::MeshTest::MeshAdaptor(mesh.vertices, mesh.indices, is2D);
        Vector4 lo = Vector4::Constant(FLT_MAX), hi = Vector4::Constant(-FLT_MAX);
        for (int i = 0; i < a.dataCount; ++i)
        {
            lo = lo.cwiseMin(mesh.Vertex(i));
            hi = hi.cwiseMax(mesh.Vertex(i));
        }
        if (is2D)
        {
            lo.z() = -100.0f;
            hi.z() = 100.0f;
        }
        Add(type, a, Vector4::Zero(), lo, hi, mu);
    }

    // A distance-field collider of `mesh` (closed, outward), built through
    // the C interface, at `translation`; returns the field's box.
    QuorHandle* AddField(const Quor::FieldTest::Mesh& mesh, const Vector4& translation, float mu)
    {
        QuorHandle* field = CreateDistanceField();
        StartBuildingDistanceField(field, 1e-6f, 5, mesh.vertices.data(), mesh.triangles.data(),
                                   mesh.VertexCount(), mesh.TriangleCount());
        while (!ContinueBuildingDistanceField(field))
        {
        }
        m_fields.push_back(field);
        Vector4 lo = Vector4::Constant(FLT_MAX), hi = Vector4::Constant(-FLT_MAX);
        for (int32_t i = 0; i < mesh.VertexCount(); ++i)
        {
            lo = lo.cwiseMin(mesh.Vertex(i) + translation);
            hi = hi.cwiseMax(mesh.Vertex(i) + translation);
        }
        ShapeAdaptor a;
        std::memset(&a, 0, sizeof(a));
        Add(QuorShapeDistanceField, a, translation, lo, hi, mu);
        SetShapeDistanceField(m_shapes.back(), field);
        return field;
    }

    void Place(int i, const Vector4& position, const Vector4& velocity = Vector4::Zero())
    {
        m_particles.positions[static_cast<size_t>(i)] = position;
        m_particles.previousPositions[static_cast<size_t>(i)] = position;
        m_particles.velocities[static_cast<size_t>(i)] = velocity;
    }
    void Configure(const std::function<void(SolverParameters&)>& change)
    {
        SolverParameters p = Parameters(m_solver);
        change(p);
        SetSolverParameters(m_solver, &p);
    }
    void Run(int frames)
    {
        for (int f = 0; f < frames; ++f)
            RunFrame(m_solver, kDt);
    }
    Vector4& Position(int i) { return m_particles.positions[static_cast<size_t>(i)]; }
    Vector4& Velocity(int i) { return m_particles.velocities[static_cast<size_t>(i)]; }
    int ContactCount() const { return GetConstraintCount(m_solver, QuorConstraintCollision); }
    QuorSolver* Solver() const { return m_solver; }

private:
    HostParticles m_particles;
    QuorSolver* m_solver;
    std::vector<QuorHandle*> m_colliders;
    std::vector<QuorHandle*> m_shapes;
    std::vector<QuorHandle*> m_materials;
    std::vector<QuorHandle*> m_fields;
};

// Heights of y = slope x over a res x res heightmap of extent `size` (x, z)
// and height scale 1, placed so that the heightmap's centre is the origin.
struct Terrain
{
    Terrain(int res, float size, const std::function<float(float, float)>& y) : resolution(res), extent(size)
    {
        heights.resize(static_cast<size_t>(res * res));
        for (int v = 0; v < res; ++v)
            for (int u = 0; u < res; ++u)
                heights[static_cast<size_t>(v * res + u)] =
                    y(size * u / (res - 1) - 0.5f * size, size * v / (res - 1) - 0.5f * size);
    }
    void AddTo(MeshScene& scene, bool triangles, float mu) const
    {
        ShapeAdaptor a;
        std::memset(&a, 0, sizeof(a));
        a.data.pointer = heights.data();
        a.dataCount = static_cast<int32_t>(heights.size());
        a.resolution = resolution;
        a.size[0] = extent;
        a.size[1] = 1.0f;
        a.size[2] = extent;
        a.heightmapFlag = triangles ? 1 : 0;
        const float lo = *std::min_element(heights.begin(), heights.end());
        const float hi = *std::max_element(heights.begin(), heights.end());
        const Vector4 corner(-0.5f * extent, 0, -0.5f * extent, 0);
        scene.Add(QuorShapeHeightmap, a, corner, Vector4(corner.x(), lo, corner.z(), 0),
                  Vector4(-corner.x(), hi, -corner.z(), 0), mu);
    }
    int resolution;
    float extent;
    std::vector<float> heights;
};
} // namespace

// A particle dropped on a heightmap comes to rest at its radius from the
// surface, in both modes: on a slope that static friction holds (the gap
// measured along the slope's normal) and at the bottom of a bowl.
TEST(MeshColliders, ParticleComesToRestOnAHeightmapAtItsRadius)
{
    const float r = 0.05f;
    const float slope = 0.2f; // tan of the incline; friction 0.6 holds it
    const Vector4 normal = Vector4(-slope, 1, 0, 0).normalized();
    struct Case
    {
        const char* name;
        std::function<float(float, float)> y;
        Vector4 drop;
        // The particle's gap to the ideal surface.
        std::function<float(const Vector4&)> gap;
    };
    const Case cases[] = {
        {"slope", [&](float x, float) { return slope * x; }, Vector4(0.13f, 0.3f, -0.21f, 0),
         [&](const Vector4& p) { return (p - Vector4(p.x(), slope * p.x(), p.z(), 0)).dot(normal); }},
        {"bowl", [](float x, float z) { return 0.5f * (x * x + z * z); }, Vector4(0, 0.4f, 0, 0),
         [](const Vector4& p) { return p.y() - 0.5f * (p.x() * p.x() + p.z() * p.z()); }},
    };
    for (const Case& c : cases)
        for (bool triangles : {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.name << (triangles ? " triangles" : " interpolated"));
            // An odd resolution puts a sample at the bowl's bottom. The
            // heightmap reads the samples where the host keeps them.
            const Terrain terrain(41, 4.0f, c.y);
            MeshScene scene(1, r);
            terrain.AddTo(scene, triangles, 0.6f);
            scene.Place(0, c.drop);
            scene.Run(240);
            // Within 1 % of the radius, and still.
            EXPECT_NEAR(c.gap(scene.Position(0)), r, 0.01f * r);
            EXPECT_LT(scene.Velocity(0).norm(), 1e-2f);
            EXPECT_GT(scene.ContactCount(), 0);
        }
}

// A particle dropped into a triangle-mesh bowl slides down, settles and
// rests at its radius from the nearest triangle.
TEST(MeshColliders, ParticleComesToRestInATriangleMeshBowlAtItsRadius)
{
    const float r = 0.05f;
    const MeshData bowl = Bowl(1.0f, 16, 32);
    MeshScene scene(1, r);
    scene.AddMesh(QuorShapeTriangleMesh, bowl, false, 0.3f);
    scene.Configure([](SolverParameters& p) { p.damping = 0.5f; });
    scene.Place(0, Vector4(0.4f, 0.8f, 0.2f, 0));
    scene.Run(600);
    const Vector4 p = scene.Position(0);
    EXPECT_NEAR(bowl.Distance(p, 3), r, 0.01f * r);
    // Inside the bowl and near its bottom (friction 0.3 holds it below
    // a slope of about 17 degrees: within 0.3 of the axis).
    EXPECT_LT((p - Vector4(0, 1, 0, 0)).norm(), 1.0f);
    EXPECT_LT(std::hypot(p.x(), p.z()), 0.3f);
    EXPECT_LT(scene.Velocity(0).norm(), 1e-2f);
}

// A particle dropped on a distance-field sphere (built from an icosphere of
// radius 0.5) comes to rest on top at its radius from the surface the field
// describes, and from the mesh within the field's interpolation error.
TEST(MeshColliders, ParticleComesToRestOnADistanceFieldSphereAtItsRadius)
{
    const float r = 0.05f;
    const Quor::FieldTest::Mesh sphere = Quor::FieldTest::Icosphere(3, 0.5);
    const Vector4 centre(0.2f, -0.5f, 0.1f, 0);
    MeshScene scene(1, r);
    QuorHandle* field = scene.AddField(sphere, centre, 0.5f);
    scene.Place(0, centre + Vector4(0, 0.8f, 0, 0));
    scene.Run(240);
    const Vector4 local = scene.Position(0) - centre;
    EXPECT_NEAR(SampleDistanceField(field, local.x(), local.y(), local.z()), r, 0.01f * r);
    EXPECT_NEAR(Quor::FieldTest::BruteForceSignedDistance(sphere, local), r, 0.002f);
    EXPECT_GT(local.y(), 0.5f);
    EXPECT_LT(scene.Velocity(0).norm(), 1e-2f);
    EXPECT_EQ(scene.ContactCount(), 1);
}

// Edge meshes stop particles: a 3D net of wires closer than the particle's
// diameter catches it, and a 2D outline holds a particle of a 2D solver at
// z = 5 at its radius from the edges (as if it were at z = 0).
TEST(MeshColliders, EdgeMeshesStopParticlesIn3DAndIn2DAwayFromZ0)
{
    const float r = 0.05f;
    {
        SCOPED_TRACE("3D net");
        MeshData net;
        const int n = 20;
        const float spacing = 0.06f;
        for (int k = 0; k <= n; ++k)
        {
            const float c = -0.6f + spacing * k;
            const int a = net.Add(Vector4(c, 0, -0.6f, 0)), b = net.Add(Vector4(c, 0, 0.6f, 0));
            const int e = net.Add(Vector4(-0.6f, 0, c, 0)), f = net.Add(Vector4(0.6f, 0, c, 0));
            net.indices.insert(net.indices.end(), {a, b, e, f});
        }
        MeshScene scene(1, r);
        scene.AddMesh(QuorShapeEdgeMesh, net, false, 0.5f);
        scene.Place(0, Vector4(0.01f, 0.5f, 0.02f, 0));
        scene.Run(240);
        EXPECT_NEAR(net.Distance(scene.Position(0), 2), r, 0.01f * r);
        EXPECT_GT(scene.Position(0).y(), 0.0f);
        EXPECT_LT(scene.Velocity(0).norm(), 1e-2f);
    }
    {
        SCOPED_TRACE("2D valley at z = 5");
        MeshData valley;
        const int a = valley.Add(Vector4(-2, 1, 0, 0)), b = valley.Add(Vector4(0, 0, 0, 0)),
                  c = valley.Add(Vector4(2, 1, 0, 0));
        valley.indices = {a, b, b, c};
        MeshScene scene(1, r);
        scene.Configure([](SolverParameters& p) { p.mode = 1; });
        scene.AddMesh(QuorShapeEdgeMesh, valley, true, 0.0f);
        scene.Configure([](SolverParameters& p) { p.damping = 0.8f; });
        scene.Place(0, Vector4(0.7f, 1.2f, 5.0f, 0));
        scene.Run(900);
        const Vector4 p = scene.Position(0);
        EXPECT_NEAR(p.z(), 5.0f, 1e-6f);
        // In the bottom of the valley, touching both sides.
        EXPECT_NEAR(valley.Distance(p, 2, true), r, 0.01f * r);
        EXPECT_NEAR(p.x(), 0.0f, 0.01f);
        // Sides of slope 1/2: the centre is r sqrt(5) / 2 above the vertex.
        EXPECT_NEAR(p.y(), 0.5f * r * std::sqrt(5.0f), 0.01f * r);
    }
}

// A particle shot at 10 m/s never passes through any mesh shape, however
// small its primitives are against its motion over a step (0.17), from any
// starting offset.
TEST(MeshColliders, NoShapeLetsAParticleThroughAt10MetresPerSecond)
{
    const float r = 0.03f;
    const MeshData floor = Surface(60, 1.5f, [](float, float) { return 0.0f; }); // 0.05 squares
    MeshData net;                                                                // wires 0.02 apart
    for (int k = 0; k <= 150; ++k)
    {
        const float c = -1.5f + 0.02f * k;
        const int a = net.Add(Vector4(c, 0, -1.5f, 0)), b = net.Add(Vector4(c, 0, 1.5f, 0));
        const int e = net.Add(Vector4(-1.5f, 0, c, 0)), f = net.Add(Vector4(1.5f, 0, c, 0));
        net.indices.insert(net.indices.end(), {a, b, e, f});
    }
    MeshData line; // a polyline of 0.05 edges along x
    for (int k = 0; k <= 120; ++k)
    {
        line.Add(Vector4(-3.0f + 0.05f * k, 0, 0, 0));
        if (k > 0)
            line.indices.insert(line.indices.end(), {k - 1, k});
    }
    const Terrain terrain(101, 3.0f, [](float, float) { return 0.0f; });
    // A box 3 wide whose top face is y = 0.
    const Quor::FieldTest::Mesh slab = Quor::FieldTest::Cube(4, 1.5, Eigen::Vector3d(0, -1.5, 0));

    struct Case
    {
        const char* name;
        std::function<void(MeshScene&)> add;
        bool planar;
        // The particle's gap to the surface it rests on.
        std::function<float(const Vector4&)> gap;
    };
    const auto height = [](const Vector4& p) { return p.y(); };
    const Case cases[] = {
        {"triangle mesh", [&](MeshScene& s) { s.AddMesh(QuorShapeTriangleMesh, floor, false, 0); }, false,
         height},
        {"edge net", [&](MeshScene& s) { s.AddMesh(QuorShapeEdgeMesh, net, false, 0); }, false,
         [&](const Vector4& p) { return net.Distance(p, 2); }},
        {"2D edge", [&](MeshScene& s) { s.AddMesh(QuorShapeEdgeMesh, line, true, 0); }, true, height},
        {"heightmap", [&](MeshScene& s) { terrain.AddTo(s, false, 0); }, false, height},
        {"heightmap triangles", [&](MeshScene& s) { terrain.AddTo(s, true, 0); }, false, height},
        {"distance field", [&](MeshScene& s) { s.AddField(slab, Vector4::Zero(), 0); }, false, height},
    };
    const int n = 24;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MeshScene scene(n, r);
        if (c.planar)
            scene.Configure([](SolverParameters& p) { p.mode = 1; });
        c.add(scene);
        // Starting heights spread over one step's travel, so that some cross
        // the surface early in a step and some late; the net's particles
        // aimed between its wires.
        for (int i = 0; i < n; ++i)
        {
            const float x = -1.0f + 0.083f * i + 0.025f, z = c.planar ? 2.0f : 0.4f - 0.031f * i + 0.025f;
            scene.Place(i, Vector4(x, 0.5f + 0.007f * i, z, 0), Vector4(0, -10, 0, 0));
        }
        // The centre never crosses the surface, and once stopped every
        // particle rests on it at its radius.
        for (int f = 0; f < 120; ++f)
        {
            scene.Run(1);
            for (int i = 0; i < n; ++i)
                ASSERT_GT(scene.Position(i).y(), 0.0f) << "particle " << i << " frame " << f;
        }
        for (int i = 0; i < n; ++i)
        {
            EXPECT_NEAR(c.gap(scene.Position(i)), r, 0.01f * r) << "particle " << i;
            EXPECT_LT(scene.Velocity(i).norm(), 1e-2f) << "particle " << i;
        }
    }
}
