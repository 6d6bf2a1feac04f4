#include "Scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

using namespace QuorHost;

namespace Demo
{
namespace
{
constexpr float kFrameTime = 1.0f / 60.0f;
constexpr double kPi = 3.14159265358979323846;
// Substeps per frame. Cloth hung from single particles needs short steps to
// stay near its rest lengths (one Gauss-Seidel pass moves a correction one
// colour further), and eight short steps do better than twice the iterations.
constexpr int kClothSubsteps = 8;
constexpr int kSubsteps = 4;

Point3 ToPoint(const QuorVector4& v)
{
    return {v.x, v.y, v.z};
}

// A view from `eye` towards `target` with the default floor grid.
View LookAt(Point3 eye, Point3 target, double fovDegrees)
{
    View view;
    view.camera.eye = eye;
    view.camera.target = target;
    view.camera.fovDegrees = fovDegrees;
    return view;
}

std::string Percent(float stretch)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %%", 100.0 * stretch);
    return text;
}

float SmoothStep(float t)
{
    t = std::min(1.0f, std::max(0.0f, t));
    return t * t * (3.0f - 2.0f * t);
}

// Fabric of about 150 g/m^2 on a 2.5 cm grid: roughly 0.1 g per particle.
constexpr float kClothSpacing = 0.025f;
constexpr float kClothInverseMass = 1.0f / (0.150f * kClothSpacing * kClothSpacing);

// An nx x ny grid of that fabric from `origin` along u and v. Woven cloth
// gives on the bias (soft shear lets it drape in folds), and a little give
// under compression lets it fold instead of fighting its own wrinkles.
ClothDesc Fabric(int nx, int ny, const QuorVector4& origin, const QuorVector4& u, const QuorVector4& v)
{
    ClothDesc desc;
    desc.nx = nx;
    desc.ny = ny;
    desc.spacing = kClothSpacing;
    desc.origin = origin;
    desc.uAxis = u;
    desc.vAxis = v;
    desc.inverseMass = kClothInverseMass;
    desc.compliance = 0.0f;
    desc.shearCompliance = 0.01f;
    desc.maxCompression = 0.05f;
    desc.bendCompliance = 5.0f;
    desc.maxBending = 0.0f;
    return desc;
}

// Puts the cloth's particles (radius half the spacing) into `simulation`,
// activates them, adds its distance and bend constraints and its triangles
// (for normals). Returns the distance batches.
ConstraintBatches& AddCloth(Simulation& simulation, const Cloth& cloth)
{
    simulation.GetParticles().PlaceAll(cloth.positions, cloth.inverseMasses, 0, 0.5f * kClothSpacing);
    simulation.ActivateRange(cloth.Count());
    ConstraintBatches& distances = simulation.AddConstraints(QuorConstraintDistance, cloth.distances);
    simulation.AddConstraints(QuorConstraintBend, cloth.bends);
    SetDeformableTriangles(simulation.Solver(), cloth.triangles.data(),
                           static_cast<int32_t>(cloth.triangles.size() / 3), 0);
    return distances;
}

// ---------------------------------------------------------------------------
// A square cloth that starts flat and level, pinned at the two corners of one
// edge, falls and drapes between them. The host slides the pins towards each
// other during the first second and a half (pinned particles go where the host
// puts them), so the top edge sags and the cloth falls into folds.
class ClothScene : public Scene
{
public:
    static constexpr int kSide = 40;

    ClothScene() : Scene(kSide * kSide, kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kSide - 1) * kClothSpacing;
        ClothDesc desc = Fabric(kSide, kSide, Vec(-half, 1.75f, 0.0f), Vec(1, 0, 0), Vec(0, 0, 1));
        desc.pins = {{0, 0}, {kSide - 1, 0}};
        m_cloth = BuildClothGrid(desc);
        m_distances = &AddCloth(m_simulation, m_cloth);
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        UseCommonParameters(-9.81f, 0.7f);
        m_driver.Initialize();
    }

    void BeforeFrame(int, int, float time) override
    {
        const float half = 0.5f * (kSide - 1) * kClothSpacing;
        const float pin = half + (kPinnedHalfWidth - half) * SmoothStep(time / 1.5f);
        Particles& particles = m_simulation.GetParticles();
        particles.positions[m_cloth.Index(0, 0)].x = -pin;
        particles.positions[m_cloth.Index(kSide - 1, 0)].x = pin;
    }

    const char* Name() const override { return "cloth"; }
    const char* Description() const override { return "a hanging cloth pinned at two corners"; }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(m_cloth.Count());
        drawing.surfaces.push_back({m_cloth.triangles, {0.20, 0.45, 0.75}, {0.85, 0.62, 0.25}});
        return drawing;
    }

    View GetView() const override { return LookAt({1.7, 2.3, 2.6}, {0.0, 1.1, 0.1}, 38); }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

private:
    static constexpr float kPinnedHalfWidth = 0.3f; // the pins end 0.6 m apart; the cloth is 0.975 m wide
    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
};

// ---------------------------------------------------------------------------
// Two ropes pinned at one end, released level: one made of distance
// constraints, one a single chain constraint solved exactly per evaluation.
class RopesScene : public Scene
{
public:
    static constexpr int kSegments = 40;
    static constexpr float kSpacing = 0.03f;
    static constexpr float kBeam = 1.5f; // height of the pins

    RopesScene() : Scene(2 * (kSegments + 1), kSubsteps, kFrameTime)
    {
        const int n = kSegments + 1;
        m_distanceRope =
            BuildRope(Vec(-0.6f, kBeam, -0.3f), Vec(1, 0, 0), kSegments, kSpacing, 0.0f, 0.5f, 0);
        m_chainRope = BuildRope(Vec(-0.6f, kBeam, 0.3f), Vec(1, 0, 0), kSegments, kSpacing, 0.0f, 0.5f, n);
        // Let the distance rope go slack like a real rope does: half a segment of compression is free.
        for (std::size_t i = 0; i < m_distanceRope.distances.attributesB.size(); i += 2)
            m_distanceRope.distances.attributesB[i + 1] = 0.5f * kSpacing;

        Particles& particles = m_simulation.GetParticles();
        particles.PlaceAll(m_distanceRope.positions, 20.0f, 0);
        particles.PlaceAll(m_chainRope.positions, 20.0f, n);
        particles.Pin(0);
        particles.Pin(n);
        m_simulation.ActivateRange(2 * n);

        m_distances = &m_simulation.AddConstraints(QuorConstraintDistance, m_distanceRope.distances);
        m_chains = &m_simulation.AddConstraints(QuorConstraintChain, m_chainRope.chain);
        m_simulation.SetGroup(QuorConstraintDistance, 4);
        m_simulation.SetGroup(QuorConstraintChain, 4);
        UseCommonParameters(-9.81f, 0.6f);
        m_driver.Initialize();
    }

    const char* Name() const override { return "ropes"; }
    const char* Description() const override { return "a rope of distance constraints beside a chain rope"; }

    Drawing Draw() const override
    {
        const int n = kSegments + 1;
        Drawing drawing;
        drawing.points = RenderPoints(2 * n);
        Drawing::Line distance, chain;
        for (int k = 0; k < n; ++k)
        {
            distance.indices.push_back(k);
            chain.indices.push_back(n + k);
        }
        distance.colour = {0.80, 0.35, 0.20};
        chain.colour = {0.25, 0.55, 0.30};
        distance.width = chain.width = 0.014;
        distance.dotRadius = chain.dotRadius = 0.009;
        drawing.lines = {distance, chain};
        // The beam both ropes hang from.
        drawing.segments.push_back({{-0.6, kBeam, -0.55}, {-0.6, kBeam, 0.55}, {0.35, 0.3, 0.2}, 0.03});
        drawing.labels.push_back({{-0.6, kBeam + 0.07, -0.3}, "distance"});
        drawing.labels.push_back({{-0.6, kBeam + 0.07, 0.3}, "chain"});
        return drawing;
    }

    View GetView() const override { return LookAt({0.9, 1.35, 2.6}, {-0.45, 0.95, 0.0}, 36); }

    std::string MaxStretch() const override
    {
        const QuorVector4* p = m_simulation.GetParticles().positions.data();
        return "distance " + Percent(QuorHost::MaxStretch(p, m_distances->Source())) + ", chain " +
               Percent(MaxChainStretch(p, m_chains->Source()));
    }

private:
    Rope m_distanceRope, m_chainRope;
    ConstraintBatches* m_distances = nullptr;
    ConstraintBatches* m_chains = nullptr;
};

// ---------------------------------------------------------------------------
// A flag on a pole in gusty wind: aerodynamic drag and lift on every particle,
// the winds rewritten by the host each frame.
class FlagScene : public Scene
{
public:
    static constexpr int kWidth = 48;
    static constexpr int kHeight = 32;

    FlagScene() : Scene(kWidth * kHeight, kClothSubsteps, kFrameTime)
    {
        ClothDesc desc;
        desc.nx = kWidth;
        desc.ny = kHeight;
        desc.spacing = kClothSpacing;
        desc.origin = Vec(0.0f, kTop, 0.0f);
        desc.uAxis = Vec(1, 0, 0);
        desc.vAxis = Vec(0, -1, 0);
        desc.inverseMass = kClothInverseMass;
        desc.compliance = 0.0f;
        desc.shearCompliance = 1.0e-6f;
        desc.maxCompression = 0.05f;
        desc.bendCompliance = 0.5f;
        for (int j = 0; j < kHeight; ++j)
            desc.pins.emplace_back(0, j); // along the pole
        m_cloth = BuildClothGrid(desc);
        m_simulation.GetParticles().PlaceAll(m_cloth.positions, m_cloth.inverseMasses, 0,
                                             0.5f * kClothSpacing);
        m_simulation.ActivateRange(m_cloth.Count());

        m_distances = &m_simulation.AddConstraints(QuorConstraintDistance, m_cloth.distances);
        m_simulation.AddConstraints(QuorConstraintBend, m_cloth.bends);
        m_simulation.AddConstraints(QuorConstraintAerodynamic,
                                    BuildAerodynamics(m_cloth, kClothSpacing, kDrag, kLift));
        m_simulation.SetGroup(QuorConstraintDistance, 6);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        // Aerodynamics reads particle normals, which the end of each frame
        // computes from these triangles.
        SetDeformableTriangles(m_simulation.Solver(), m_cloth.triangles.data(),
                               static_cast<int32_t>(m_cloth.triangles.size() / 3), 0);
        UseCommonParameters(-9.81f, 0.05f);
        m_driver.Initialize();
    }

    const char* Name() const override { return "flag"; }
    const char* Description() const override { return "a flag in gusty wind"; }

    // A steady breeze along +x with slow gusts, veering a little about the
    // vertical, plus a travelling ripple so neighbouring particles do not all
    // see the same wind.
    void BeforeFrame(int, int, float time) override
    {
        Particles& particles = m_simulation.GetParticles();
        const float gust = 1.0f + 0.35f * std::sin(1.7f * time) + 0.15f * std::sin(4.1f * time + 1.0f);
        const float veer = 0.25f * std::sin(0.6f * time);
        for (int p = 0; p < m_cloth.Count(); ++p)
        {
            const QuorVector4& x = particles.positions[p];
            const float ripple = 0.15f * std::sin(6.0f * x.x - 9.0f * time + 3.0f * x.y);
            const float speed = kWindSpeed * gust * (1.0f + ripple);
            particles.winds[p] = Vec(speed * std::cos(veer), 0.0f, speed * std::sin(veer));
        }
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(m_cloth.Count());
        // Three horizontal bands, so folds and twists are easy to follow.
        const Colour fronts[3] = {{0.80, 0.15, 0.15}, {0.95, 0.95, 0.92}, {0.15, 0.30, 0.70}};
        for (int band = 0; band < 3; ++band)
        {
            Drawing::Surface surface;
            surface.front = fronts[band];
            surface.back = {fronts[band].r * 0.85, fronts[band].g * 0.85, fronts[band].b * 0.85};
            for (int j = band * (kHeight - 1) / 3; j < (band + 1) * (kHeight - 1) / 3; ++j)
                for (int i = 0; i + 1 < kWidth; ++i)
                {
                    const int t = 6 * (j * (kWidth - 1) + i);
                    surface.triangles.insert(surface.triangles.end(), m_cloth.triangles.begin() + t,
                                             m_cloth.triangles.begin() + t + 6);
                }
            drawing.surfaces.push_back(surface);
        }
        drawing.segments.push_back({{-0.01, 0.0, 0.0}, {-0.01, kTop + 0.08, 0.0}, {0.45, 0.45, 0.48}, 0.025});
        return drawing;
    }

    View GetView() const override
    {
        View view = LookAt({1.1, 1.8, 3.1}, {0.55, 1.45, 0.0}, 42);
        view.floorHalfExtent = 4;
        return view;
    }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

private:
    static constexpr float kTop = 2.0f;
    static constexpr float kWindSpeed = 7.0f; // m/s
    static constexpr float kDrag = 0.8f;
    static constexpr float kLift = 0.4f;
    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
};

// ---------------------------------------------------------------------------
// A balloon inflating in still air: a closed icosphere with elastic edges and a
// volume constraint whose pressure rises from 1 to 2. Gravity is off and no
// particle is pinned: a pinned particle would take no share of the volume
// corrections, so every correction would push the balloon away from it and
// the edge and volume constraints would fight at the pin. Free, the corrections
// balance and the balloon grows in place. The string is scenery.
class BalloonScene : public Scene
{
public:
    static constexpr int kSubdivisions = 3;

    BalloonScene() : Scene(10 * (1 << (2 * kSubdivisions)) + 2, kSubsteps, kFrameTime)
    {
        m_mesh = BuildIcosphere(Vec(0.0f, 1.25f, 0.0f), 0.28f, kSubdivisions);
        m_simulation.GetParticles().PlaceAll(m_mesh.vertices, 50.0f);
        m_knot = 0;
        for (int p = 1; p < static_cast<int>(m_mesh.vertices.size()); ++p)
            if (m_mesh.vertices[p].y < m_mesh.vertices[m_knot].y)
                m_knot = p;
        m_simulation.ActivateRange(static_cast<int>(m_mesh.vertices.size()));

        // Rubber: edges may stretch (compliant) and crumple freely.
        m_edges = &m_simulation.AddConstraints(QuorConstraintDistance,
                                               BuildEdgeDistances(m_mesh, 0, kEdgeCompliance, 0.3f));
        m_volume =
            &m_simulation.AddConstraints(QuorConstraintVolume, BuildVolumeConstraint(m_mesh, 0, 1.0f, 0.0f));
        m_simulation.SetGroup(QuorConstraintDistance, 4);
        m_simulation.SetGroup(QuorConstraintVolume, 4);
        SetDeformableTriangles(m_simulation.Solver(), m_mesh.triangles.data(),
                               static_cast<int32_t>(m_mesh.triangles.size() / 3), 0);
        UseCommonParameters(0.0f, 0.5f);
        m_driver.Initialize();
    }

    const char* Name() const override { return "balloon"; }
    const char* Description() const override { return "a closed icosphere inflating to twice its volume"; }

    // Pressure (target volume / rest volume) rises smoothly from 1 to 2 over
    // the first two thirds of the run, then holds.
    void BeforeFrame(int frame, int frameCount, float) override
    {
        const float pressure = 1.0f + SmoothStep(static_cast<float>(frame) / (0.66f * frameCount));
        m_volume->AttributesB(0)[0] = pressure;
        m_pressure = pressure;
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(static_cast<int>(m_mesh.vertices.size()));
        drawing.surfaces.push_back({m_mesh.triangles, {0.85, 0.12, 0.18}, {0.4, 0.05, 0.08}});
        const Point3 knot = drawing.points[m_knot];
        // The string down to the floor, with a gentle curve.
        Point3 previous = knot;
        for (int k = 1; k <= 8; ++k)
        {
            const double t = k / 8.0;
            const Point3 next{knot.x + 0.08 * std::sin(t * 3.0), knot.y * (1 - t), knot.z + 0.04 * t};
            drawing.segments.push_back({previous, next, {0.3, 0.3, 0.32}, 0.006});
            previous = next;
        }
        return drawing;
    }

    std::string Status() const override
    {
        char text[48];
        std::snprintf(text, sizeof text, "pressure %.2f", m_pressure);
        return text;
    }

    View GetView() const override { return LookAt({1.4, 1.6, 2.4}, {0.0, 1.0, 0.0}, 40); }

    std::string MaxStretch() const override
    {
        const QuorVector4* p = m_simulation.GetParticles().positions.data();
        char volume[64];
        std::snprintf(volume, sizeof volume, " (volume %.2f x rest)",
                      CurrentVolume() / m_volume->Source().attributesA[0]);
        return Percent(QuorHost::MaxStretch(p, m_edges->Source())) + volume;
    }

private:
    float CurrentVolume() const
    {
        TriangleMesh now = m_mesh;
        for (std::size_t p = 0; p < now.vertices.size(); ++p)
            now.vertices[p] = m_simulation.GetParticles().positions[p];
        return now.Volume();
    }

    // Soft enough that the volume constraint wins (the balloon reaches about
    // 1.98 times its rest volume) without a fight between the two that would
    // keep the surface trembling.
    static constexpr float kEdgeCompliance = 5.0e-3f;
    TriangleMesh m_mesh;
    int m_knot = 0;
    float m_pressure = 1.0f;
    ConstraintBatches* m_edges = nullptr;
    ConstraintBatches* m_volume = nullptr;
};
// ---------------------------------------------------------------------------
// Colliders drawn as solids: their surfaces go after the particles' points.

using Mat3 = double[3][3];

void RotationOf(const QuorQuaternion& q, Mat3 R)
{
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            R[i][j] = m[i][j];
}

Point3 Placed(const QuorVector4& centre, const Mat3 R, double x, double y, double z)
{
    return {centre.x + R[0][0] * x + R[0][1] * y + R[0][2] * z,
            centre.y + R[1][0] * x + R[1][1] * y + R[1][2] * z,
            centre.z + R[2][0] * x + R[2][1] * y + R[2][2] * z};
}

void AppendBox(Drawing& drawing, const QuorVector4& centre, const QuorVector4& size,
               const QuorQuaternion& rotation, Colour colour)
{
    Mat3 R;
    RotationOf(rotation, R);
    const int first = static_cast<int>(drawing.points.size());
    for (int k = 0; k < 8; ++k)
        drawing.points.push_back(Placed(centre, R, (k & 1 ? 0.5 : -0.5) * size.x,
                                        (k & 2 ? 0.5 : -0.5) * size.y, (k & 4 ? 0.5 : -0.5) * size.z));
    // Counter-clockwise seen from outside.
    const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    Drawing::Surface surface{{}, colour, colour};
    for (const auto& f : faces)
        for (int t : {f[0], f[1], f[2], f[0], f[2], f[3]})
            surface.triangles.push_back(first + t);
    drawing.surfaces.push_back(surface);
}

// A sphere (half = 0) or a capsule whose hemispheres sit `half` either side
// of the centre along its local axis `axis`.
void AppendRound(Drawing& drawing, const QuorVector4& centre, double radius, double half, int axis,
                 const QuorQuaternion& rotation, Colour colour)
{
    Mat3 R;
    RotationOf(rotation, R);
    constexpr int kRings = 12, kSegments = 20;
    const int first = static_cast<int>(drawing.points.size());
    for (int r = 0; r <= kRings; ++r)
    {
        const double theta = kPi * r / kRings;
        const double along = radius * std::cos(theta) + (r <= kRings / 2 ? half : -half);
        for (int k = 0; k < kSegments; ++k)
        {
            const double phi = 2 * kPi * k / kSegments;
            const double a = radius * std::sin(theta) * std::cos(phi),
                         b = radius * std::sin(theta) * std::sin(phi);
            double local[3];
            local[axis] = along;
            local[(axis + 1) % 3] = a;
            local[(axis + 2) % 3] = b;
            drawing.points.push_back(Placed(centre, R, local[0], local[1], local[2]));
        }
    }
    Drawing::Surface surface{{}, colour, colour};
    for (int r = 0; r < kRings; ++r)
        for (int k = 0; k < kSegments; ++k)
        {
            const int a = first + r * kSegments + k, b = first + r * kSegments + (k + 1) % kSegments;
            const int c = a + kSegments, d = b + kSegments;
            for (int t : {a, c, d, a, d, b})
                surface.triangles.push_back(t);
        }
    drawing.surfaces.push_back(surface);
}

// Each particle as a dot.
void AppendDots(Drawing& drawing, int count, double radius, Colour colour)
{
    for (int i = 0; i < count; ++i)
    {
        Drawing::Line dot;
        dot.indices = {i};
        dot.colour = colour;
        dot.dotRadius = radius;
        drawing.lines.push_back(dot);
    }
}

QuorQuaternion AboutZ(float angle)
{
    return QuorQuaternion{0.0f, 0.0f, std::sin(0.5f * angle), std::cos(0.5f * angle)};
}

// ---------------------------------------------------------------------------
// Grains poured from above onto a ramp, a sphere and a capsule; they roll off
// and pile up against a crate on the floor, a rigidbody that the pile pushes
// along (the host moves it by the velocity the grains give it).
class PourScene : public Scene
{
public:
    static constexpr int kGrains = 2400;
    static constexpr float kRadius = 0.025f;

    PourScene() : Scene(kGrains, kSubsteps, kFrameTime)
    {
        Particles& particles = m_simulation.GetParticles();
        // Grains collide with each other: one group that collides with itself.
        const int32_t phase = MakePhase(kDefaultParticleGroup, QuorPhaseSelfCollide);
        for (int i = 0; i < kGrains; ++i)
        {
            // A column above the ramp, released a layer at a time.
            const int layer = i / 40, k = i % 40;
            particles.Place(i,
                            Vec(-0.55f + 0.055f * static_cast<float>(k % 8),
                                2.0f + 0.055f * static_cast<float>(layer),
                                -0.11f + 0.055f * static_cast<float>(k / 8)),
                            1.0f / 0.01f, kRadius);
            particles.phases[i] = phase;
        }
        m_simulation.ActivateRange(kGrains);
        m_colliders.AddBox(Vec(0, -0.5f, 0), Vec(6, 1, 3), QuorQuaternion{0, 0, 0, 1}, 0);
        m_ramp = m_colliders.AddBox(Vec(-0.3f, 1.2f, 0), Vec(1.2f, 0.08f, 0.8f), AboutZ(-0.35f), 1);
        m_colliders.AddSphere(Vec(0.55f, 0.55f, 0.05f), 0.25f, 2);
        m_colliders.AddCapsule(Vec(-0.7f, 0.35f, 0.0f), 0.12f, 0.9f, 2, QuorQuaternion{0, 0, 0, 1}, 3);
        m_crate =
            m_colliders.AddBox(Vec(1.3f, 0.2f, 0.0f), Vec(0.4f, 0.4f, 0.6f), QuorQuaternion{0, 0, 0, 1}, 4);
        m_colliders.MakeDynamic(m_crate, 1.0f / 5.0f);
        CollisionMaterial sand{0.4f, 0.6f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        for (int k = 0; k < m_colliders.Count(); ++k)
            m_colliders.SetMaterial(k, sand);
        // Grain contacts one after another, so that the pile holds its shape
        // with a few iterations.
        m_simulation.SetGroup(QuorConstraintParticleCollision, 2, 0);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.1f);
        m_driver.Initialize();
    }

    // The crate slides on the floor at the velocity the grains give it; the
    // floor's friction takes a part of it each frame.
    void BeforeFrame(int, int, float) override
    {
        const RigidbodyVelocityDelta v = m_colliders.Velocity(m_crate);
        QuorVector4 centre = m_colliders.Centre(m_crate);
        const float vx = v.linear[0] * 0.85f, vz = v.linear[2] * 0.85f;
        centre.x += vx * kFrameTime;
        centre.z += vz * kFrameTime;
        m_colliders.Move(m_crate, centre, m_colliders.Rotation(m_crate));
        m_colliders.SetVelocity(m_crate, Vec(vx, 0, vz), Vec(0, 0, 0));
        m_pushed = centre.x - 1.3f;
    }

    const char* Name() const override { return "pour"; }
    const char* Description() const override
    {
        return "grains poured over a ramp, a sphere and a capsule against a crate they push";
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(kGrains);
        AppendDots(drawing, kGrains, kRadius, {0.85, 0.70, 0.35});
        const Colour stone{0.55, 0.58, 0.62};
        AppendBox(drawing, m_colliders.Centre(m_ramp), Vec(1.2f, 0.08f, 0.8f), m_colliders.Rotation(m_ramp),
                  stone);
        AppendRound(drawing, Vec(0.55f, 0.55f, 0.05f), 0.25, 0.0, 1, QuorQuaternion{0, 0, 0, 1}, stone);
        AppendRound(drawing, Vec(-0.7f, 0.35f, 0.0f), 0.12, 0.33, 2, QuorQuaternion{0, 0, 0, 1}, stone);
        AppendBox(drawing, m_colliders.Centre(m_crate), Vec(0.4f, 0.4f, 0.6f), m_colliders.Rotation(m_crate),
                  {0.65, 0.40, 0.20});
        return drawing;
    }

    View GetView() const override { return LookAt({0.9, 2.2, 4.4}, {0.5, 0.5, 0.0}, 44); }

    std::string MaxStretch() const override { return "-"; }

    std::string Status() const override
    {
        char text[64];
        std::snprintf(text, sizeof text, "crate pushed %.2f m", m_pushed);
        return text;
    }

private:
    Colliders m_colliders;
    int m_ramp = 0;
    int m_crate = 0;
    float m_pushed = 0.0f;
};

// ---------------------------------------------------------------------------
// The sphere on a ground box that the drape and garment scenes lay a cloth
// over: the colliders (cotton on both), the sphere's drawing (a little inside
// the collider, so the cloth does not seem to float) and the camera.
namespace DrapeStage
{
const QuorVector4 kSphereCentre = Vec(0, 0.75f, 0);
constexpr float kSphereRadius = 0.35f;

void AddColliders(Colliders& colliders)
{
    colliders.AddSphere(kSphereCentre, kSphereRadius, 0);
    colliders.AddBox(Vec(0, -0.5f, 0), Vec(6, 1, 6), QuorQuaternion{0, 0, 0, 1}, 1);
    CollisionMaterial cotton{0.3f, 0.4f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
    for (int k = 0; k < colliders.Count(); ++k)
        colliders.SetMaterial(k, cotton);
}

void DrawSphere(Drawing& drawing)
{
    AppendRound(drawing, kSphereCentre, kSphereRadius - 0.01, 0.0, 1, QuorQuaternion{0, 0, 0, 1},
                {0.55, 0.58, 0.62});
}

View Camera()
{
    return LookAt({1.6, 1.9, 2.4}, {0.0, 0.7, 0.0}, 38);
}
} // namespace DrapeStage

// The cloth of the first scene, released level above a sphere: it falls onto
// it and drapes around it.
class DrapeScene : public Scene
{
public:
    static constexpr int kSide = 40;

    DrapeScene() : Scene(kSide * kSide, kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kSide - 1) * kClothSpacing;
        m_cloth = BuildClothGrid(Fabric(kSide, kSide, Vec(-half, 1.3f, -half), Vec(1, 0, 0), Vec(0, 0, 1)));
        m_distances = &AddCloth(m_simulation, m_cloth);
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        DrapeStage::AddColliders(m_colliders);
        UseCommonParameters(-9.81f, 0.3f);
        m_driver.Initialize();
    }

    const char* Name() const override { return "drape"; }
    const char* Description() const override { return "the cloth draped over a sphere"; }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(m_cloth.Count());
        drawing.surfaces.push_back({m_cloth.triangles, {0.20, 0.45, 0.75}, {0.85, 0.62, 0.25}});
        DrapeStage::DrawSphere(drawing);
        return drawing;
    }

    View GetView() const override { return DrapeStage::Camera(); }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

private:
    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
    Colliders m_colliders;
};
// ---------------------------------------------------------------------------
// A cloth hanging from a bar is cut across by a blade that sweeps through it.
// The particles hold the cloth as two sheets sewn along the cut row with
// zero-length distance constraints; as the blade passes a column the host lets
// that seam go and tears the render mesh at the vertex, so the upper sheet's
// corner gets its own render vertex and its own particle. The picture is drawn
// from the render mesh that the library deforms and from the normals it writes;
// the cut-off piece falls to the floor.
class TearScene : public Scene
{
public:
    static constexpr int kColumns = 32;
    static constexpr int kRows = 32;
    static constexpr int kCut = 14; // the row the blade follows
    static constexpr int kTopCount = kColumns * (kCut + 1);

    TearScene() : Scene(kColumns * (kRows + 1), kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kColumns - 1) * kClothSpacing;
        const QuorVector4 origin = Vec(-half, kTopY, 0.0f);
        const QuorVector4 u = Vec(1, 0, 0), v = Vec(0, -1, 0);
        ClothDesc top = Fabric(kColumns, kCut + 1, origin, u, v);
        for (int i = 0; i < kColumns; ++i)
            top.pins.push_back({i, 0});
        const Cloth upper = BuildClothGrid(top);
        const Cloth lower =
            BuildClothGrid(Fabric(kColumns, kRows - kCut, origin + v * (kCut * kClothSpacing), u, v));

        // One table per kind over both sheets, so that colouring keeps every
        // batch free of shared particles; the seam is the last kColumns edges.
        std::vector<QuorVector4> positions = upper.positions;
        positions.insert(positions.end(), lower.positions.begin(), lower.positions.end());
        std::vector<float> masses = upper.inverseMasses;
        masses.insert(masses.end(), lower.inverseMasses.begin(), lower.inverseMasses.end());
        m_simulation.GetParticles().PlaceAll(positions, masses, 0, 0.5f * kClothSpacing);
        m_simulation.ActivateRange(static_cast<int>(positions.size()));
        m_distanceTable = Joined(upper.distances, lower.distances);
        m_seamStart = m_distanceTable.Count();
        for (int i = 0; i < kColumns; ++i)
            m_distanceTable.Add({upper.Index(i, kCut), kTopCount + lower.Index(i, 0)}, {0.0f}, {0.0f, 0.0f});
        m_distances = &m_simulation.AddConstraints(QuorConstraintDistance, m_distanceTable);
        m_simulation.AddConstraints(QuorConstraintBend, Joined(upper.bends, lower.bends));
        std::vector<int32_t> triangles = upper.triangles;
        for (int32_t t : lower.triangles)
            triangles.push_back(kTopCount + t);
        SetDeformableTriangles(m_simulation.Solver(), triangles.data(),
                               static_cast<int32_t>(triangles.size() / 3), 0);
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        m_simulation.SetGroup(QuorConstraintCollision, 2);

        BuildRenderMesh(origin, u, v);

        m_blade =
            m_colliders.AddCapsule(BladeCentre(0.0f), kBladeRadius, 0.4f, 2, QuorQuaternion{0, 0, 0, 1}, 0);
        const int floor = m_colliders.AddBox(Vec(0, -0.5f, 0), Vec(6, 1, 6), QuorQuaternion{0, 0, 0, 1}, 1);
        CollisionMaterial steel{0.1f, 0.1f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        CollisionMaterial wood{0.4f, 0.5f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        m_colliders.SetMaterial(m_blade, steel);
        m_colliders.SetMaterial(floor, wood);
        UseCommonParameters(-9.81f, 0.3f);
        m_driver.SetBeforeSubstep(
            [this](int substep, float dt) {
                m_colliders.Move(m_blade, BladeCentre(m_frameStart + (substep + 1) * dt),
                                 QuorQuaternion{0, 0, 0, 1});
            });
        m_driver.Initialize();
    }

    ~TearScene() override { DestroyHalfEdgeMesh(m_halfEdge); }

    void BeforeFrame(int, int, float time) override
    {
        m_frameStart = time;
        // Columns the blade has passed since the last frame are cut.
        const QuorVector4* p = m_simulation.GetParticles().positions.data();
        while (m_torn < kColumns && BladeCentre(time).x >= p[Lower(m_torn)].x)
            Cut(m_torn++);
    }

    const char* Name() const override { return "tear"; }
    const char* Description() const override { return "a hanging cloth cut across by a sweeping blade"; }
    std::string Status() const override
    {
        return std::to_string(m_torn) + " of " + std::to_string(kColumns) + " columns cut";
    }

    Drawing Draw() const override
    {
        RefreshRenderMesh();
        Drawing drawing;
        for (int r = 0; r < m_renderCount; ++r)
        {
            drawing.points.push_back({m_vertices[3 * r], m_vertices[3 * r + 1], m_vertices[3 * r + 2]});
            drawing.normals.push_back({m_normals[3 * r], m_normals[3 * r + 1], m_normals[3 * r + 2]});
        }
        drawing.surfaces.push_back({m_triangles, {0.80, 0.50, 0.20}, {0.25, 0.50, 0.75}});
        const QuorVector4 blade = m_colliders.Centre(m_blade);
        AppendRound(drawing, blade, kBladeRadius, 0.2, 2, QuorQuaternion{0, 0, 0, 1}, {0.70, 0.72, 0.76});
        return drawing;
    }

    View GetView() const override { return LookAt({-0.9, 1.4, 2.0}, {0.0, 0.95, 0.0}, 40); }

    std::string MaxStretch() const override
    {
        // The seam's zero-length edges have no rest length to stretch and are skipped.
        return Percent(QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distanceTable));
    }

private:
    static constexpr float kTopY = 1.6f;
    static constexpr float kBladeRadius = 0.012f;

    // Both tables' constraints, the second's particles moved past the first sheet.
    static ConstraintTable Joined(const ConstraintTable& a, const ConstraintTable& b)
    {
        ConstraintTable out = a;
        for (int i = 0; i < b.Count(); ++i)
        {
            std::vector<int32_t> tuple(b.Tuple(i), b.Tuple(i) + b.TupleSize(i));
            for (int32_t& p : tuple)
                p += kTopCount;
            out.Add(tuple.data(), b.TupleSize(i), b.attributesA.data() + i * b.strideA,
                    b.attributesB.data() + i * b.strideB);
        }
        return out;
    }

    // The particles of the cut row's column i: the lower sheet's (which the
    // render mesh uses until the tear) and the upper sheet's.
    static int Lower(int i) { return kTopCount + i; }
    static int Upper(int i) { return kCut * kColumns + i; }
    // The particle of render grid vertex (i, j) before any tear.
    static int ParticleOf(int i, int j)
    {
        return j < kCut ? j * kColumns + i : kTopCount + (j - kCut) * kColumns + i;
    }

    // The blade waits, then sweeps across the cut row from left to right.
    QuorVector4 BladeCentre(float time) const
    {
        const float half = 0.5f * (kColumns - 1) * kClothSpacing + 0.15f;
        const float x = -half + 2.0f * half * SmoothStep((time - 0.4f) / 1.8f);
        return Vec(x, kTopY - kCut * kClothSpacing - 0.004f, 0.0f);
    }

    // The render mesh (one grid over both sheets), its half-edge mesh, and
    // the deformable mesh that maps it to the particles.
    void BuildRenderMesh(const QuorVector4& origin, const QuorVector4& u, const QuorVector4& v)
    {
        const int count = kColumns * kRows;
        const int room = count + kColumns + 1; // a tear needs room to spare
        std::vector<float> rest(3 * static_cast<std::size_t>(count));
        for (int j = 0; j < kRows; ++j)
            for (int i = 0; i < kColumns; ++i)
            {
                const QuorVector4 p = origin + u * (i * kClothSpacing) + v * (j * kClothSpacing);
                const int r = j * kColumns + i;
                rest[3 * r] = p.x;
                rest[3 * r + 1] = p.y;
                rest[3 * r + 2] = p.z;
            }
        for (int j = 0; j + 1 < kRows; ++j)
            for (int i = 0; i + 1 < kColumns; ++i)
            {
                const int a = j * kColumns + i, b = a + 1, c = a + kColumns + 1, d = a + kColumns;
                m_triangles.insert(m_triangles.end(), {a, b, c, a, c, d});
            }
        const int indexCount = static_cast<int>(m_triangles.size());
        m_halfEdge = CreateHalfEdgeMesh();
        CalculatePrimitiveCounts(m_halfEdge, rest.data(), m_triangles.data(), count, indexCount);
        const int welded = GetVertexCount(m_halfEdge);
        m_halfEdges.resize(static_cast<std::size_t>(GetHalfEdgeCount(m_halfEdge)));
        m_heVertices.resize(static_cast<std::size_t>(welded + kColumns));
        m_faces.resize(static_cast<std::size_t>(GetFaceCount(m_halfEdge)));
        m_restNormals.resize(3 * static_cast<std::size_t>(room));
        m_restTangents.resize(4 * static_cast<std::size_t>(room));
        for (int r = 0; r < room; ++r)
        {
            // The grid faces -z (u x v); its rest tangent runs along u.
            const float n[3] = {0, 0, -1}, t[4] = {1, 0, 0, 1};
            std::copy(n, n + 3, &m_restNormals[3 * static_cast<std::size_t>(r)]);
            std::copy(t, t + 4, &m_restTangents[4 * static_cast<std::size_t>(r)]);
        }
        m_inverseOrientations.resize(4 * m_heVertices.size());
        m_visualMap.assign(static_cast<std::size_t>(room), -1);
        SetHalfEdges(m_halfEdge, m_halfEdges.data(), static_cast<int32_t>(m_halfEdges.size()));
        SetVertices(m_halfEdge, m_heVertices.data(), welded);
        SetFaces(m_halfEdge, m_faces.data(), static_cast<int32_t>(m_faces.size()));
        SetNormals(m_halfEdge, m_restNormals.data());
        SetTangents(m_halfEdge, m_restTangents.data());
        SetInverseOrientations(m_halfEdge, m_inverseOrientations.data());
        SetVisualMap(m_halfEdge, m_visualMap.data());
        Generate(m_halfEdge, rest.data(), m_triangles.data(), count, indexCount, nullptr);

        m_particleIndices.assign(m_heVertices.size(), 0);
        for (int j = 0; j < kRows; ++j)
            for (int i = 0; i < kColumns; ++i)
                m_particleIndices[static_cast<std::size_t>(m_visualMap[j * kColumns + i])] = ParticleOf(i, j);
        m_vertices = rest;
        m_vertices.resize(3 * static_cast<std::size_t>(room));
        m_normals.assign(3 * static_cast<std::size_t>(room), 0.0f);
        m_renderCount = count;
        m_mesh = CreateDeformableMesh(m_simulation.Solver(), m_halfEdge, nullptr, nullptr,
                                      m_particleIndices.data(), room, count);
        SetDeformableMeshData(m_mesh, m_triangles.data(), m_vertices.data(), m_normals.data(), nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
        SetDeformableMeshTBNUpdate(m_mesh, 0, false);
    }

    // Lets the seam at column i go and tears the render mesh there along the
    // line between the sheets: the faces above get the upper sheet's particle.
    void Cut(int i)
    {
        m_distances->AttributesB(m_seamStart + i)[0] = 1.0e6f; // compliance: the seam edge no longer pulls
        RefreshRenderMesh();
        const QuorVector4* p = m_simulation.GetParticles().positions.data();
        const QuorVector4 at = p[Lower(i)];
        const QuorVector4 up = p[Upper(i) - kColumns] - p[Lower(i) + kColumns];
        const float point[3] = {at.x, at.y, at.z}, normal[3] = {up.x, up.y, up.z};
        const int vertex = m_visualMap[static_cast<std::size_t>(kCut * kColumns + i)];
        int32_t none = 0;
        if (!TearDeformableMeshAtVertex(m_mesh, vertex, point, normal, nullptr, &none))
            return;
        m_particleIndices[static_cast<std::size_t>(GetVertexCount(m_halfEdge) - 1)] = Upper(i);
        // The tear appends its render vertices and maps each in the visual map.
        while (m_renderCount < static_cast<int>(m_visualMap.size()) &&
               m_visualMap[static_cast<std::size_t>(m_renderCount)] >= 0)
            ++m_renderCount;
    }

    // Render positions from the particles (through the visual map and the
    // particle indices), then the library's normals.
    void RefreshRenderMesh() const
    {
        const QuorVector4* p = m_simulation.GetParticles().renderablePositions.data();
        for (int r = 0; r < m_renderCount; ++r)
        {
            const QuorVector4& x =
                p[m_particleIndices[static_cast<std::size_t>(m_visualMap[static_cast<std::size_t>(r)])]];
            m_vertices[3 * static_cast<std::size_t>(r)] = x.x;
            m_vertices[3 * static_cast<std::size_t>(r) + 1] = x.y;
            m_vertices[3 * static_cast<std::size_t>(r) + 2] = x.z;
        }
        SkinDeformableMeshes(m_simulation.Solver());
    }

    ConstraintTable m_distanceTable{1, 2};
    ConstraintBatches* m_distances = nullptr;
    int m_seamStart = 0;
    int m_torn = 0;
    float m_frameStart = 0.0f;
    Colliders m_colliders;
    int m_blade = 0;

    QuorHalfEdgeMesh* m_halfEdge = nullptr;
    std::vector<HalfEdge> m_halfEdges;
    std::vector<HalfEdgeVertex> m_heVertices;
    std::vector<HalfEdgeFace> m_faces;
    std::vector<float> m_restNormals, m_restTangents, m_inverseOrientations;
    std::vector<int32_t> m_visualMap;
    std::vector<int32_t> m_particleIndices;
    std::vector<int32_t> m_triangles;
    mutable std::vector<float> m_vertices, m_normals;
    int m_renderCount = 0;
    QuorDeformableMesh* m_mesh = nullptr;
};

// ---------------------------------------------------------------------------
// A detailed garment rides on a coarse simulated cloth. The cloth (20 x 20
// particles, 5 cm apart) drapes over a sphere; the garment is a render mesh
// three times as fine, quilted with small bumps, that no particle touches. It
// is bound once, at rest, to the cloth's triangles with a triangle skin map
// (masks split both into four quadrants); every frame the host reads nothing
// from the library but the particles, and places each garment vertex on its
// cloth triangle from the binding's weights and height, P + h N, as a host
// does with a skin map.
class GarmentScene : public Scene
{
public:
    static constexpr int kSide = 20; // cloth particles per side
    static constexpr int kFine = 3;  // garment cells per cloth cell
    static constexpr int kGarmentSide = (kSide - 1) * kFine + 1;
    static constexpr float kSpacing = 2.0f * kClothSpacing;

    GarmentScene() : Scene(kSide * kSide, kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kSide - 1) * kSpacing;
        const QuorVector4 origin = Vec(-half, 1.3f, -half), u = Vec(1, 0, 0), v = Vec(0, 0, 1);
        ClothDesc desc = Fabric(kSide, kSide, origin, u, v);
        desc.spacing = kSpacing;
        desc.inverseMass = kClothInverseMass * (kClothSpacing / kSpacing) * (kClothSpacing / kSpacing);
        m_cloth = BuildClothGrid(desc);
        m_simulation.GetParticles().PlaceAll(m_cloth.positions, m_cloth.inverseMasses, 0, 0.5f * kSpacing);
        m_simulation.ActivateRange(m_cloth.Count());
        m_distances = &m_simulation.AddConstraints(QuorConstraintDistance, m_cloth.distances);
        m_simulation.AddConstraints(QuorConstraintBend, m_cloth.bends);
        SetDeformableTriangles(m_simulation.Solver(), m_cloth.triangles.data(),
                               static_cast<int32_t>(m_cloth.triangles.size() / 3), 0);
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        DrapeStage::AddColliders(m_colliders);
        UseCommonParameters(-9.81f, 0.3f);
        BindGarment(origin, u, v);
        m_driver.Initialize();
    }

    ~GarmentScene() override
    {
        DestroyTriangleSkinMap(m_map);
        DestroyDeformableMesh(m_simulation.Solver(), m_garmentMesh);
        DestroyDeformableMesh(m_simulation.Solver(), m_clothMesh);
        DestroyHalfEdgeMesh(m_halfEdge);
    }

    const char* Name() const override { return "garment"; }
    const char* Description() const override
    {
        return "a quilted garment skin-mapped to a coarse cloth draped over a sphere";
    }
    std::string Status() const override
    {
        return std::to_string(m_bound.size()) + " of " + std::to_string(kGarmentSide * kGarmentSide) +
               " garment vertices bound";
    }

    Drawing Draw() const override
    {
        // The cloth's render positions and area-weighted normals, as the host's renderer has them.
        const QuorVector4* p = m_simulation.GetParticles().renderablePositions.data();
        std::vector<Point3> normals(static_cast<std::size_t>(m_cloth.Count()), Point3{0, 0, 0});
        for (std::size_t t = 0; t + 2 < m_cloth.triangles.size(); t += 3)
        {
            const int a = m_cloth.triangles[t], b = m_cloth.triangles[t + 1], c = m_cloth.triangles[t + 2];
            const Point3 n = Cross(Sub(ToPoint(p[b]), ToPoint(p[a])), Sub(ToPoint(p[c]), ToPoint(p[a])));
            for (int k : {a, b, c})
                normals[k] = {normals[k].x + n.x, normals[k].y + n.y, normals[k].z + n.z};
        }
        for (Point3& n : normals)
        {
            const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
            if (length > 0)
                n = {n.x / length, n.y / length, n.z / length};
        }

        Drawing drawing;
        drawing.points = m_restGarment;
        for (std::size_t i = 0; i < m_bound.size(); ++i)
        {
            const SkinCoordinates& c = m_coordinates[i];
            const double w[3] = {c.u, c.v, 1.0 - c.u - c.v};
            Point3 x{0, 0, 0};
            for (int k = 0; k < 3; ++k)
            {
                const int r = m_cloth.triangles[3 * static_cast<std::size_t>(m_triangles[i]) + k];
                x.x += w[k] * (p[r].x + c.h * normals[r].x);
                x.y += w[k] * (p[r].y + c.h * normals[r].y);
                x.z += w[k] * (p[r].z + c.h * normals[r].z);
            }
            drawing.points[static_cast<std::size_t>(m_bound[i])] = x;
        }
        // The cloth's triangles face -y (u x v): the garment's outside is their back.
        drawing.surfaces.push_back({m_garmentTriangles, {0.90, 0.80, 0.55}, {0.78, 0.30, 0.35}});
        DrapeStage::DrawSphere(drawing);
        return drawing;
    }

    View GetView() const override { return DrapeStage::Camera(); }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

private:
    static Point3 Sub(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    static Point3 Cross(const Point3& a, const Point3& b)
    {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    // One bit per quadrant of the square, from a grid position in [0, 1]².
    static uint32_t Quadrant(float s, float t) { return 1u << ((s < 0.5f ? 0 : 1) + (t < 0.5f ? 0 : 2)); }

    // The cloth's half-edge mesh and deformable mesh (its render mesh is the particle grid), the
    // garment's render mesh at rest, and the binding of one to the other.
    void BindGarment(const QuorVector4& origin, const QuorVector4& u, const QuorVector4& v)
    {
        const int count = m_cloth.Count();
        m_clothVertices.resize(3 * static_cast<std::size_t>(count));
        m_clothNormals.assign(3 * static_cast<std::size_t>(count), 0.0f);
        m_clothTangents.assign(4 * static_cast<std::size_t>(count), 0.0f);
        for (int i = 0; i < count; ++i)
        {
            m_clothVertices[3 * i] = m_cloth.positions[i].x;
            m_clothVertices[3 * i + 1] = m_cloth.positions[i].y;
            m_clothVertices[3 * i + 2] = m_cloth.positions[i].z;
        }
        const int indexCount = static_cast<int>(m_cloth.triangles.size());
        m_halfEdge = CreateHalfEdgeMesh();
        CalculatePrimitiveCounts(m_halfEdge, m_clothVertices.data(), m_cloth.triangles.data(), count,
                                 indexCount);
        m_halfEdges.resize(static_cast<std::size_t>(GetHalfEdgeCount(m_halfEdge)));
        m_heVertices.resize(static_cast<std::size_t>(GetVertexCount(m_halfEdge)));
        m_faces.resize(static_cast<std::size_t>(GetFaceCount(m_halfEdge)));
        m_visualMap.assign(static_cast<std::size_t>(count), -1);
        SetHalfEdges(m_halfEdge, m_halfEdges.data(), static_cast<int32_t>(m_halfEdges.size()));
        SetVertices(m_halfEdge, m_heVertices.data(), static_cast<int32_t>(m_heVertices.size()));
        SetFaces(m_halfEdge, m_faces.data(), static_cast<int32_t>(m_faces.size()));
        SetVisualMap(m_halfEdge, m_visualMap.data());
        Generate(m_halfEdge, m_clothVertices.data(), m_cloth.triangles.data(), count, indexCount, nullptr);
        m_clothMesh =
            CreateDeformableMesh(m_simulation.Solver(), m_halfEdge, nullptr, nullptr, nullptr, count, count);
        SetDeformableMeshData(m_clothMesh, m_cloth.triangles.data(), m_clothVertices.data(),
                              m_clothNormals.data(), m_clothTangents.data(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        std::vector<uint32_t> clothMasks(static_cast<std::size_t>(count));
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i)
                clothMasks[static_cast<std::size_t>(m_cloth.Index(i, j))] =
                    Quadrant(static_cast<float>(i) / (kSide - 1), static_cast<float>(j) / (kSide - 1));

        // The garment: quilted, its surface 3 to 7 mm above the cloth (the cloth's triangles face
        // -y, u x v, so "above" is a negative height along their normals).
        const int garmentCount = kGarmentSide * kGarmentSide;
        const float step = kSpacing / kFine;
        std::vector<float> vertices, normals, tangents;
        std::vector<uint32_t> garmentMasks;
        for (int j = 0; j < kGarmentSide; ++j)
            for (int i = 0; i < kGarmentSide; ++i)
            {
                const float s = static_cast<float>(i) / (kGarmentSide - 1),
                            t = static_cast<float>(j) / (kGarmentSide - 1);
                const float quilt = 0.005f + 0.002f * std::cos(2.0f * static_cast<float>(kPi) * i / kFine) *
                                                 std::cos(2.0f * static_cast<float>(kPi) * j / kFine);
                const QuorVector4 x = origin + u * (i * step) + v * (j * step) + Vec(0, quilt, 0);
                vertices.insert(vertices.end(), {x.x, x.y, x.z});
                normals.insert(normals.end(), {0.0f, 1.0f, 0.0f});
                tangents.insert(tangents.end(), {1.0f, 0.0f, 0.0f, 1.0f});
                garmentMasks.push_back(Quadrant(s, t));
                m_restGarment.push_back({x.x, x.y, x.z});
            }
        for (int j = 0; j + 1 < kGarmentSide; ++j)
            for (int i = 0; i + 1 < kGarmentSide; ++i)
            {
                const int a = j * kGarmentSide + i, b = a + 1, c = a + kGarmentSide + 1, e = a + kGarmentSide;
                m_garmentTriangles.insert(m_garmentTriangles.end(), {a, b, c, a, c, e});
            }
        m_garmentIndices.assign(m_garmentTriangles.begin(), m_garmentTriangles.end());
        m_garmentMesh = CreateDeformableMesh(m_simulation.Solver(), nullptr, nullptr, nullptr, nullptr,
                                             garmentCount, garmentCount);
        SetDeformableMeshData(m_garmentMesh, m_garmentIndices.data(), vertices.data(), normals.data(),
                              tangents.data(), nullptr, nullptr, nullptr, nullptr, nullptr);

        m_map = CreateTriangleSkinMap();
        Bind(m_map, m_clothMesh, m_garmentMesh, clothMasks.data(), garmentMasks.data());
        // The host keeps the binding, not the garment's bind-time arrays.
        SetDeformableMeshData(m_garmentMesh, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
        const std::size_t bound = static_cast<std::size_t>(GetSkinnedVertexCount(m_map));
        m_bound.resize(bound);
        m_triangles.resize(bound);
        m_coordinates.resize(bound);
        std::vector<SkinCoordinates> normalPoints(bound), tangentPoints(bound);
        GetSkinInfo(m_map, m_bound.data(), m_triangles.data(), m_coordinates.data(), normalPoints.data(),
                    tangentPoints.data());
    }

    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
    Colliders m_colliders;

    QuorHalfEdgeMesh* m_halfEdge = nullptr;
    std::vector<HalfEdge> m_halfEdges;
    std::vector<HalfEdgeVertex> m_heVertices;
    std::vector<HalfEdgeFace> m_faces;
    std::vector<int32_t> m_visualMap;
    std::vector<float> m_clothVertices, m_clothNormals, m_clothTangents;
    QuorDeformableMesh* m_clothMesh = nullptr;
    QuorDeformableMesh* m_garmentMesh = nullptr;
    std::vector<int32_t> m_garmentIndices;
    std::vector<int> m_garmentTriangles;
    std::vector<Point3> m_restGarment;
    QuorTriangleSkinMap* m_map = nullptr;
    std::vector<int32_t> m_bound, m_triangles;
    std::vector<SkinCoordinates> m_coordinates;
};

// ---------------------------------------------------------------------------
// Particles of an n * n * n lattice: particle (i, j, k) = first + (k * n + j) * n + i.
int LatticeIndex(int n, int i, int j, int k)
{
    return (k * n + j) * n + i;
}

// The outer faces of an n * n * n lattice whose (i, j, k) axes form a
// right-handed frame, two triangles per cell, counter-clockwise seen from outside.
std::vector<int> LatticeSurface(int n, int first)
{
    std::vector<int> triangles;
    auto quad = [&](int a, int b, int c, int d)
    {
        for (int t : {a, b, c, a, c, d})
            triangles.push_back(first + t);
    };
    for (int u = 0; u + 1 < n; ++u)
        for (int v = 0; v + 1 < n; ++v)
        {
            const int m = n - 1;
            // -x and +x faces (u along y, v along z).
            quad(LatticeIndex(n, 0, u, v), LatticeIndex(n, 0, u, v + 1), LatticeIndex(n, 0, u + 1, v + 1),
                 LatticeIndex(n, 0, u + 1, v));
            quad(LatticeIndex(n, m, u, v), LatticeIndex(n, m, u + 1, v), LatticeIndex(n, m, u + 1, v + 1),
                 LatticeIndex(n, m, u, v + 1));
            // -y and +y faces (u along x, v along z).
            quad(LatticeIndex(n, u, 0, v), LatticeIndex(n, u + 1, 0, v), LatticeIndex(n, u + 1, 0, v + 1),
                 LatticeIndex(n, u, 0, v + 1));
            quad(LatticeIndex(n, u, m, v), LatticeIndex(n, u, m, v + 1), LatticeIndex(n, u + 1, m, v + 1),
                 LatticeIndex(n, u + 1, m, v));
            // -z and +z faces (u along x, v along y).
            quad(LatticeIndex(n, u, v, 0), LatticeIndex(n, u, v + 1, 0), LatticeIndex(n, u + 1, v + 1, 0),
                 LatticeIndex(n, u + 1, v, 0));
            quad(LatticeIndex(n, u, v, m), LatticeIndex(n, u + 1, v, m), LatticeIndex(n, u + 1, v + 1, m),
                 LatticeIndex(n, u, v + 1, m));
        }
    return triangles;
}

double Degrees(double radians)
{
    return radians * 180.0 / kPi;
}

// ---------------------------------------------------------------------------
// Soft cubes dropped on the floor, one shape-matching cluster each: two
// elastic ones (a stiff and a soft one) spring back after landing, a third
// lands on top of the stiff one, and a plastic one, dropped from higher,
// yields where it hits and keeps the dent. Each cube is its own particle
// group: cubes collide with each other and with the floor, while the
// particles of one cube, which touch at rest, do not push on each other.
class SoftCubesScene : public Scene
{
public:
    static constexpr int kSide = 4;
    static constexpr int kPerCube = kSide * kSide * kSide;
    static constexpr int kCubes = 4;
    static constexpr float kSpacing = 0.06f;
    static constexpr int kPlastic = 3;

    SoftCubesScene() : Scene(kCubes * kPerCube, kSubsteps, kFrameTime)
    {
        struct Drop
        {
            QuorVector4 centre;
            QuorQuaternion rotation;
            ClusterMaterial material;
        };
        const ClusterMaterial stiff{0.6f, 0, 0, 0, 0};
        const ClusterMaterial soft{0.08f, 0, 0, 0, 0};
        // Yields past 2 % strain, absorbs half of the excess per evaluation and
        // keeps up to 60 % of deformation.
        const ClusterMaterial plastic{0.2f, 0.02f, 0.5f, 0.0f, 0.6f};
        const Drop drops[kCubes] = {
            {Vec(-0.45f, 0.45f, 0.0f), AxisAngle(Vec(0, 1, 0), 0.2f), stiff},
            {Vec(0.0f, 0.7f, -0.25f), AxisAngle(Vec(0, 0, 1), 0.6f), soft},
            {Vec(-0.45f, 0.95f, 0.0f), AxisAngle(Vec(0, 1, 0), 0.3f), soft},
            {Vec(0.5f, 2.5f, 0.3f), AxisAngle(Vec(1, 0, 0), 0.785f), plastic},
        };
        Particles& particles = m_simulation.GetParticles();
        std::vector<ShapeMatchingClusters::Cluster> clusters(kCubes);
        const float half = 0.5f * (kSide - 1) * kSpacing;
        for (int c = 0; c < kCubes; ++c)
        {
            const int32_t phase = MakePhase(kDefaultParticleGroup + c, 0);
            for (int k = 0; k < kSide; ++k)
                for (int j = 0; j < kSide; ++j)
                    for (int i = 0; i < kSide; ++i)
                    {
                        const int p = c * kPerCube + LatticeIndex(kSide, i, j, k);
                        const QuorVector4 local =
                            Vec(i * kSpacing - half, j * kSpacing - half, k * kSpacing - half);
                        particles.Place(p, drops[c].centre + Rotate(drops[c].rotation, local), 1.0f / 0.02f,
                                        0.5f * kSpacing);
                        particles.SetSphereInertia(p);
                        particles.restPositions[p].w = 1.0f; // counts the particle's mass in its cluster
                        particles.phases[p] = phase;
                        clusters[c].particles.push_back(p);
                    }
            clusters[c].material = drops[c].material;
            m_dropRotations[c] = drops[c].rotation;
        }
        m_simulation.ActivateRange(kCubes * kPerCube);
        m_clusters =
            &m_simulation.Adopt(std::make_unique<ShapeMatchingClusters>(clusters, m_simulation.Capacity()));
        m_colliders.AddBox(Vec(0, -0.5f, 0), Vec(6, 1, 6), IdentityRotation(), 0);
        CollisionMaterial rubber{0.6f, 0.8f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        m_colliders.SetMaterial(0, rubber);
        m_simulation.SetGroup(QuorConstraintShapeMatching, 4);
        m_simulation.SetGroup(QuorConstraintParticleCollision, 2);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.2f);
        m_driver.Initialize();
    }

    const char* Name() const override { return "softcubes"; }
    const char* Description() const override { return "soft cubes dropped on the floor, one plastic"; }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(kCubes * kPerCube);
        const Colour elastic[3] = {{0.20, 0.50, 0.80}, {0.25, 0.65, 0.35}, {0.55, 0.35, 0.75}};
        for (int c = 0; c < kCubes; ++c)
        {
            const Colour colour = c == kPlastic ? Colour{0.90, 0.50, 0.15} : elastic[c % 3];
            drawing.surfaces.push_back({LatticeSurface(kSide, c * kPerCube), colour, colour});
        }
        drawing.labels.push_back({drawing.points[kPlastic * kPerCube + kPerCube - 1], "plastic"});
        return drawing;
    }

    View GetView() const override { return LookAt({0.4, 1.2, 2.6}, {0.0, 0.4, 0.0}, 42); }

    std::string MaxStretch() const override { return "-"; }

    std::string Status() const override
    {
        char text[64];
        std::snprintf(text, sizeof text, "plastic cube %.0f %% high", 100.0 * HeightRatio(kPlastic));
        return text;
    }

private:
    // The cube's least extent along its own edges (as the cluster has turned
    // them), over its rest edge: below 1 where it is squashed.
    float HeightRatio(int c) const
    {
        const QuorQuaternion back = Conjugate(Multiply(m_clusters->Orientation(c), m_dropRotations[c]));
        const QuorVector4 centre = m_clusters->Centre(c);
        float low[3] = {1e9f, 1e9f, 1e9f}, high[3] = {-1e9f, -1e9f, -1e9f};
        for (int k = 0; k < kPerCube; ++k)
        {
            const QuorVector4 local =
                Rotate(back, m_simulation.GetParticles().positions[c * kPerCube + k] - centre);
            for (int a = 0; a < 3; ++a)
            {
                low[a] = std::min(low[a], (&local.x)[a]);
                high[a] = std::max(high[a], (&local.x)[a]);
            }
        }
        float least = high[0] - low[0];
        for (int a = 1; a < 3; ++a)
            least = std::min(least, high[a] - low[a]);
        return least / ((kSide - 1) * kSpacing);
    }

    ShapeMatchingClusters* m_clusters = nullptr;
    QuorQuaternion m_dropRotations[kCubes];
    Colliders m_colliders;
};

// ---------------------------------------------------------------------------
// Hair: Cosserat rods rooted on the back and sides of a head, lying over the
// scalp and hanging down behind it. The roots are pinned (position and
// orientation) to the head, a sphere collider the host swings from side to
// side and turns; the strands lag, swing and fall back against the head.
class HairScene : public Scene
{
public:
    static constexpr int kRows = 3;
    static constexpr int kPerRow = 14;
    static constexpr int kStrands = kRows * kPerRow;
    static constexpr int kNodes = 24;
    static constexpr float kSegment = 0.015f;
    static constexpr float kHeadRadius = 0.12f;
    static constexpr float kHairRadius = 0.006f;

    // Short steps, like the cloth's: with four, the strands hung from their
    // roots stretch by a fifth; with eight, by a twentieth.
    HairScene() : Scene(kStrands * kNodes, kClothSubsteps, kFrameTime)
    {
        Particles& particles = m_simulation.GetParticles();
        const float lift = kHeadRadius + 1.5f * kHairRadius; // the strands start just off the scalp
        for (int s = 0; s < kStrands; ++s)
        {
            const int row = s / kPerRow, k = s % kPerRow;
            // Azimuth about y from the back of the head (-z), over the back and sides.
            const float azimuth = static_cast<float>(kPi) * (-0.6f + 1.2f * k / (kPerRow - 1));
            const float elevation = 0.25f + 0.3f * row;
            const QuorVector4 outward = Vec(std::sin(azimuth), 0.0f, -std::cos(azimuth));
            std::vector<QuorVector4> points;
            // Down the scalp along the meridian to the equator, then straight down.
            const int overScalp =
                std::min(kNodes - 1, static_cast<int>(std::floor(elevation * lift / kSegment)));
            for (int n = 0; n <= overScalp; ++n)
            {
                const float e = elevation - n * kSegment / lift;
                points.push_back(m_head0 + outward * (lift * std::cos(e)) + Vec(0, lift * std::sin(e), 0));
            }
            const QuorVector4 equator = points.back();
            for (int n = 1; static_cast<int>(points.size()) < kNodes; ++n)
                points.push_back(equator - Vec(0, n * kSegment, 0));
            m_rods.push_back(BuildRod(points, s * kNodes));
            const Rod& rod = m_rods.back();
            for (int n = 0; n < kNodes; ++n)
            {
                const int p = rod.firstParticle + n;
                particles.Place(p, rod.positions[n], kNodeInverseMass, kHairRadius);
                particles.Orient(p, rod.orientations[n], n + 1 < kNodes ? kNodeInverseMass : 0.0f);
            }
        }
        m_simulation.ActivateRange(kStrands * kNodes);

        m_head = m_colliders.AddSphere(m_head0, kHeadRadius, 0);
        m_colliders.MakeDynamic(m_head, 0.0f); // animated: a body for the pins to turn with
        CollisionMaterial skin{0.3f, 0.4f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        m_colliders.SetMaterial(m_head, skin);

        RodCompliance compliance;
        compliance.bend = 2.0e-3f;
        compliance.twist = 2.0e-3f;
        m_simulation.Adopt(std::make_unique<RodBatches>(m_rods, compliance));
        std::vector<PinBatch::Pin> pins;
        for (const Rod& rod : m_rods)
        {
            PinBatch::Pin pin;
            pin.particle = rod.firstParticle;
            pin.collider = m_colliders.Handle(m_head);
            pin.colliderCentre = m_head0;
            pin.point = rod.positions[0];
            pin.orientation = rod.orientations[0];
            pins.push_back(pin);
        }
        m_simulation.Adopt(std::make_unique<PinBatch>(pins));
        m_simulation.SetGroup(QuorConstraintStretchShear, 4);
        m_simulation.SetGroup(QuorConstraintBendTwist, 4);
        m_simulation.SetGroup(QuorConstraintPin, 2);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.4f);
        m_driver.SetBeforeSubstep([this](int substep, float dt)
                                  { MoveHead(m_frameStart + substep * dt, dt); });
        m_driver.Initialize();
    }

    void BeforeFrame(int, int, float time) override { m_frameStart = time; }

    const char* Name() const override { return "hair"; }
    const char* Description() const override { return "hair pinned to a swinging, turning head"; }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(kStrands * kNodes);
        for (const Rod& rod : m_rods)
        {
            Drawing::Line strand;
            for (int n = 0; n < rod.Count(); ++n)
                strand.indices.push_back(rod.firstParticle + n);
            strand.colour = {0.45, 0.28, 0.12};
            strand.width = 2 * kHairRadius;
            drawing.lines.push_back(strand);
        }
        const QuorVector4& centre = m_colliders.Centre(m_head);
        const QuorQuaternion& turn = m_colliders.Rotation(m_head);
        AppendRound(drawing, centre, kHeadRadius - 0.002, 0.0, 1, turn, {0.90, 0.75, 0.62});
        // A nose, so that the turn shows.
        AppendRound(drawing, centre + Rotate(turn, Vec(0, -0.01f, kHeadRadius)), 0.022, 0.0, 1, turn,
                    {0.85, 0.65, 0.52});
        return drawing;
    }

    View GetView() const override { return LookAt({1.0, 1.75, -1.0}, {0.0, 1.38, 0.0}, 34); }

    std::string MaxStretch() const override
    {
        return Percent(MaxRodStretch(m_simulation.GetParticles().positions.data(), m_rods));
    }

    std::string Status() const override
    {
        char text[64];
        std::snprintf(text, sizeof text, "head at x %+.2f m, turned %+.0f deg", m_colliders.Centre(m_head).x,
                      Degrees(m_yaw));
        return text;
    }

private:
    // The head's pose at time t: a swing along x and a turn about y, both
    // eased in over the first half second.
    static void HeadPose(float t, float& x, float& yaw)
    {
        const float ease = SmoothStep(t / 0.5f);
        x = ease * 0.12f * std::sin(2.0f * static_cast<float>(kPi) * t / 1.5f);
        yaw = ease * 0.8f * std::sin(2.0f * static_cast<float>(kPi) * t / 2.2f);
    }

    // Puts the head where it is at time t, moving at the velocity that takes
    // it to where it is at t + dt (where the pins expect it at the end of the step).
    void MoveHead(float t, float dt)
    {
        float x0, yaw0, x1, yaw1;
        HeadPose(t, x0, yaw0);
        HeadPose(t + dt, x1, yaw1);
        m_yaw = yaw0;
        m_colliders.Move(m_head, m_head0 + Vec(x0, 0, 0), AxisAngle(Vec(0, 1, 0), yaw0));
        m_colliders.SetVelocity(m_head, Vec((x1 - x0) / dt, 0, 0), Vec(0, (yaw1 - yaw0) / dt, 0));
    }

    static constexpr float kNodeInverseMass = 2000.0f; // half a gram per node
    const QuorVector4 m_head0 = Vec(0.0f, 1.45f, 0.0f);
    std::vector<Rod> m_rods;
    Colliders m_colliders;
    int m_head = 0;
    float m_frameStart = 0.0f;
    float m_yaw = 0.0f;
};

// ---------------------------------------------------------------------------
// A cape hung from the top of a torso, a box with an animated rigidbody that
// the host turns about the vertical: it spins up, holds and comes to rest.
// The cape's top edge is pinned to the box, so it is carried round and flares
// out, then wraps and swings back as the turning stops.
class CapeScene : public Scene
{
public:
    static constexpr int kWidth = 22;
    static constexpr int kHeight = 30;

    CapeScene() : Scene(kWidth * kHeight, kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kWidth - 1) * kClothSpacing;
        const float top = kTorsoCentre.y + 0.5f * kTorsoSize.y;
        const float behind = -0.5f * kTorsoSize.z - kClothSpacing;
        ClothDesc desc = Fabric(kWidth, kHeight, Vec(-half, top, behind), Vec(1, 0, 0), Vec(0, -1, 0));
        desc.bendCompliance = 2.0f;
        m_cloth = BuildClothGrid(desc);
        m_distances = &AddCloth(m_simulation, m_cloth);

        m_torso = m_colliders.AddBox(kTorsoCentre, kTorsoSize, IdentityRotation(), 0);
        m_colliders.MakeDynamic(m_torso, 0.0f); // turned by the host
        CollisionMaterial wool{0.4f, 0.5f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
        m_colliders.SetMaterial(m_torso, wool);
        std::vector<PinBatch::Pin> pins;
        for (int i = 0; i < kWidth; ++i)
        {
            PinBatch::Pin pin;
            pin.particle = m_cloth.Index(i, 0);
            pin.collider = m_colliders.Handle(m_torso);
            pin.colliderCentre = kTorsoCentre;
            pin.point = m_cloth.positions[pin.particle];
            pins.push_back(pin);
        }
        m_simulation.Adopt(std::make_unique<PinBatch>(pins));
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        m_simulation.SetGroup(QuorConstraintPin, 2);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.3f);
        m_driver.SetBeforeSubstep([this](int substep, float dt) { Turn(m_frameStart + substep * dt, dt); });
        m_driver.Initialize();
    }

    void BeforeFrame(int, int, float time) override { m_frameStart = time; }

    const char* Name() const override { return "cape"; }
    const char* Description() const override { return "a cape pinned to a turning torso"; }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(m_cloth.Count());
        drawing.surfaces.push_back({m_cloth.triangles, {0.15, 0.20, 0.55}, {0.75, 0.12, 0.15}});
        const QuorQuaternion& turn = m_colliders.Rotation(m_torso);
        AppendBox(drawing, m_colliders.Centre(m_torso), kTorsoSize, turn, {0.55, 0.58, 0.62});
        // A head on the shoulders, facing +z, so that the turn shows.
        const QuorVector4 head = kTorsoCentre + Vec(0, 0.5f * kTorsoSize.y + 0.13f, 0);
        AppendRound(drawing, head, 0.1, 0.0, 1, turn, {0.90, 0.75, 0.62});
        AppendRound(drawing, head + Rotate(turn, Vec(0, 0, 0.1f)), 0.02, 0.0, 1, turn, {0.85, 0.65, 0.52});
        return drawing;
    }

    View GetView() const override
    {
        View view = LookAt({2.3, 1.7, -1.0}, {0.0, 1.05, 0.0}, 40);
        view.floorHalfExtent = 3;
        return view;
    }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

    std::string Status() const override
    {
        char text[64];
        std::snprintf(text, sizeof text, "torso turned %.0f deg at %.1f rad/s", Degrees(m_angle), m_spin);
        return text;
    }

private:
    // Spin rate at time t: up to kSpin over the first second, held to 2.4 s,
    // down to rest by 3.4 s.
    static float SpinAt(float t) { return kSpin * (SmoothStep(t) - SmoothStep(t - 2.4f)); }

    void Turn(float t, float dt)
    {
        m_spin = SpinAt(t + 0.5f * dt);
        m_colliders.Move(m_torso, kTorsoCentre, AxisAngle(Vec(0, 1, 0), m_angle));
        m_colliders.SetVelocity(m_torso, Vec(0, 0, 0), Vec(0, m_spin, 0));
        m_angle += m_spin * dt;
    }

    static constexpr float kSpin = 5.0f; // rad/s
    const QuorVector4 kTorsoCentre = Vec(0.0f, 1.25f, 0.0f);
    const QuorVector4 kTorsoSize = Vec(0.46f, 0.7f, 0.22f);
    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
    Colliders m_colliders;
    int m_torso = 0;
    float m_frameStart = 0.0f;
    float m_angle = 0.0f;
    float m_spin = 0.0f;
};
// ---------------------------------------------------------------------------
// Fluids, set up as the header asks: particles on a lattice of spacing
// kFluidSpacing, smoothing radius twice that, rest density the packing's,
// two steps per frame (1/120 s) of 4 density iterations.
constexpr float kFluidSpacing = 0.05f;
constexpr int kFluidSubsteps = 2;

// The edges of a glass box [0, size] as thin scenery lines.
void AppendGlassBox(Drawing& drawing, const QuorVector4& size)
{
    const Colour glass{0.55, 0.70, 0.80};
    for (int k = 0; k < 8; ++k)
        for (int axis = 0; axis < 3; ++axis)
        {
            if (k & (1 << axis))
                continue;
            const int other = k | (1 << axis);
            auto corner = [&size](int c) {
                return Point3{c & 1 ? size.x : 0.0, c & 2 ? size.y : 0.0, c & 4 ? size.z : 0.0};
            };
            drawing.segments.push_back({corner(k), corner(other), glass, 0.008});
        }
}

// A fluid scene: blocks of fluid in a closed glass box.
class FluidScene : public Scene
{
public:
    struct Block
    {
        QuorVector4 origin;
        int nx, ny, nz;
        float inverseMass;
        QuorVector4 userData;
    };

    FluidScene(const std::vector<Block>& blocks, const QuorVector4& box, float diffusion)
        : Scene(CountOf(blocks), kFluidSubsteps, kFrameTime), m_fluid(CountOf(blocks)), m_box(box),
          m_count(CountOf(blocks))
    {
        Particles& particles = m_simulation.GetParticles();
        int i = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b)
        {
            const Block& block = blocks[b];
            for (int y = 0; y < block.ny; ++y)
                for (int z = 0; z < block.nz; ++z)
                    for (int x = 0; x < block.nx; ++x, ++i)
                    {
                        particles.Place(i,
                                        Vec(block.origin.x + (static_cast<float>(x) + 0.5f) * kFluidSpacing,
                                            block.origin.y + (static_cast<float>(y) + 0.5f) * kFluidSpacing,
                                            block.origin.z + (static_cast<float>(z) + 0.5f) * kFluidSpacing),
                                        block.inverseMass, 0.5f * kFluidSpacing);
                        // Each block its own group: fluids of different
                        // groups still mix (both are fluid).
                        m_fluid.MakeFluid(particles, i, kFluidSpacing, static_cast<int32_t>(b + 1));
                        m_fluid.userData[i] = block.userData;
                        m_fluid.diffusion[i] = diffusion;
                        m_fluid.viscosities[i] = 0.01f;
                    }
        }
        m_simulation.ActivateRange(m_count);
        m_fluid.Bind(m_simulation.Solver());
        AddClosedBox(m_colliders, box);
        m_simulation.SetGroup(QuorConstraintDensity, 4, 1);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.0f);
        m_driver.Initialize();
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(m_count);
        for (int i = 0; i < m_count; ++i)
        {
            // Colour from the user data: x red, y blue, mixed as it diffuses.
            const QuorVector4& u = m_fluid.userData[static_cast<std::size_t>(i)];
            const double red = std::min(1.0, std::max(0.0, static_cast<double>(u.x)));
            const double blue = std::min(1.0, std::max(0.0, static_cast<double>(u.y)));
            const double plain = std::max(0.0, 1.0 - red - blue);
            const Colour colour{0.85 * red + 0.15 * blue + 0.25 * plain,
                                0.25 * red + 0.45 * blue + 0.55 * plain,
                                0.15 * red + 0.90 * blue + 0.90 * plain};
            drawing.balls.push_back({i, 0.5 * kFluidSpacing, colour});
        }
        AppendGlassBox(drawing, m_box);
        return drawing;
    }

    View GetView() const override
    {
        View view = LookAt({0.5 * m_box.x - 0.2, 1.4 * m_box.y + 0.4, 2.2 * m_box.x + 0.6},
                           {0.5 * m_box.x, 0.3 * m_box.y, 0.5 * m_box.z}, 40);
        view.floorHalfExtent = 1.5;
        return view;
    }

    std::string MaxStretch() const override { return "-"; }

    std::string Status() const override
    {
        // Mean density over rest density of the particles in the bulk
        // (those at rest density or above; surface ones are short of it).
        double sum = 0.0;
        int counted = 0;
        for (int i = 0; i < m_count; ++i)
        {
            const double ratio = m_fluid.fluidData[static_cast<std::size_t>(i)].x /
                                 m_fluid.restDensities[static_cast<std::size_t>(i)];
            if (ratio >= 0.9)
            {
                sum += ratio;
                ++counted;
            }
        }
        char text[64];
        std::snprintf(text, sizeof text, "bulk density %.3f x rest", counted ? sum / counted : 0.0);
        return text;
    }

protected:
    static int CountOf(const std::vector<Block>& blocks)
    {
        int n = 0;
        for (const Block& b : blocks)
            n += b.nx * b.ny * b.nz;
        return n;
    }

    FluidArrays m_fluid;
    Colliders m_colliders;
    QuorVector4 m_box;
    int m_count;
};

// A column of water released against one wall of a glass box: it collapses,
// runs along the floor, climbs the far wall and sloshes back. Drawn as a
// liquid surface: each particle an ellipsoid at its smoothed position, with
// white spray where the flow is fast at the surface.
class DamBreakScene : public FluidScene
{
public:
    DamBreakScene()
        : FluidScene({{Vec(0, 0, 0), 12, 20, 8, 1.0f, Vec(0, 0, 0)}}, Vec(1.6f, 1.2f, 8 * kFluidSpacing),
                     0.0f),
          m_spray(kSprayCapacity, SprayRule(), Vec(0, 0, 0), m_box)
    {
    }
    const char* Name() const override { return "dambreak"; }
    const char* Description() const override { return "a column of water released in a glass box"; }

    void AfterFrame(int, int, float) override
    {
        const Particles& particles = m_simulation.GetParticles();
        const SolverParameters parameters = m_simulation.GetParameters();
        m_spray.Advance(m_simulation.Solver(), particles.velocities.data(),
                        Vec(parameters.gravity[0], parameters.gravity[1], parameters.gravity[2]),
                        m_driver.FrameTime());
        m_spray.Spawn(particles.positions.data(), particles.velocities.data(), m_fluid.fluidData.data(),
                      m_fluid.restDensities.data(), m_simulation.Active());
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        const Particles& particles = m_simulation.GetParticles();
        drawing.ellipsoids.reserve(static_cast<std::size_t>(m_count));
        for (int i = 0; i < m_count; ++i)
        {
            Drawing::Ellipsoid e;
            e.centre = ToPoint(particles.renderablePositions[i]);
            for (int k = 0; k < 3; ++k)
            {
                // Before the first step the library has written no
                // anisotropy yet (w = 0): draw a sphere of the particle's radius.
                QuorVector4 a = particles.anisotropies[static_cast<std::size_t>(3 * i + k)];
                if (!(a.w > 0.0f))
                    a = Vec(k == 0 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 2 ? 1.0f : 0.0f,
                            particles.principalRadii[i].x);
                const double r = kSplatScale * a.w;
                e.axes[k] = {a.x * r, a.y * r, a.z * r};
            }
            e.colour = kWater;
            drawing.ellipsoids.push_back(e);
        }
        for (int i = 0; i < m_spray.Count(); ++i)
        {
            Drawing::Speck speck;
            speck.at = ToPoint(m_spray.Position(i));
            speck.radius = kSpeckRadius;
            // Fades out over the last half of its life.
            speck.opacity = std::min(1.0, 2.0 * m_spray.Life(i));
            drawing.specks.push_back(speck);
        }
        AppendGlassBox(drawing, m_box);
        return drawing;
    }

private:
    // The collapsing metre of water runs at up to sqrt(2 g h), about 4.4 m/s;
    // above 2.5 m/s are the breaking front and the sheet thrown up the far
    // wall. Born at most 32 a frame and living 0.4 to 1.1 s, the spray stays
    // a few hundred flecks: white where the flow breaks, not a fog.
    static DiffuseParticles::Rule SprayRule()
    {
        DiffuseParticles::Rule rule;
        rule.minSpeed = 2.5f;
        rule.maxDensityRatio = 0.8f;
        rule.lifetime = 0.75f;
        rule.maxPerFrame = 32;
        return rule;
    }

    static constexpr int kSprayCapacity = 4096;
    // The anisotropy's longest axis is the particle's radius, half the
    // lattice spacing: drawn at that size neighbouring splats only touch.
    // Twice that closes the gaps, so the surface reads as one.
    static constexpr double kSplatScale = 2.0;
    static constexpr double kSpeckRadius = 0.006;
    static constexpr Colour kWater{0.20, 0.48, 0.80};
    DiffuseParticles m_spray;
};

// Two fluids side by side, a heavier red one (twice the density) and a light
// blue one, released at once: the red runs under the blue, and where they
// touch their colours (user data) diffuse into each other.
class TwoFluidsScene : public FluidScene
{
public:
    TwoFluidsScene()
        : FluidScene({{Vec(0, 0, 0), 10, 14, 8, 0.5f, Vec(1, 0, 0)},
                      {Vec(10 * kFluidSpacing, 0, 0), 10, 14, 8, 1.0f, Vec(0, 1, 0)}},
                     Vec(1.0f, 1.0f, 8 * kFluidSpacing), 0.0005f)
    {
    }
    const char* Name() const override { return "twofluids"; }
    const char* Description() const override
    {
        return "a heavy red and a light blue fluid whose colours diffuse where they meet";
    }
};

} // namespace

Scene::Scene(int capacity, int substeps, float frameTime)
    : m_simulation(capacity),
      m_driver(m_simulation.Solver(), m_simulation.GetParticles(), substeps, frameTime)
{
}

void Scene::BeforeFrame(int, int, float) {}

void Scene::AfterFrame(int, int, float) {}

std::string Scene::Status() const
{
    return "";
}

std::vector<Point3> Scene::RenderPoints(int count) const
{
    std::vector<Point3> points(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        points[i] = ToPoint(m_simulation.GetParticles().renderablePositions[i]);
    return points;
}

void Scene::UseCommonParameters(float gravityY, float damping)
{
    SolverParameters parameters = m_simulation.GetParameters();
    parameters.gravity[0] = 0.0f;
    parameters.gravity[1] = gravityY;
    parameters.gravity[2] = 0.0f;
    parameters.damping = damping;
    // A particle starting at rest gains only g * dt in its first substep
    // (4 cm/s at 240 Hz), whose kinetic measure v^2 / 2 is below the default
    // sleep threshold: it would be put back every step and never fall. Sleep
    // only what is truly still.
    parameters.sleepThreshold = 1.0e-7f;
    m_simulation.SetParameters(parameters);
}

// ---------------------------------------------------------------------------
// The data-driven colliders: grains poured into a triangle-mesh bowl that
// sits on a heightmap terrain of rolling hills, and a cloth falling onto a
// sphere given as a distance field.
class TerrainScene : public Scene
{
public:
    static constexpr int kSide = 28;
    static constexpr int kGrains = 900;
    static constexpr float kGrainRadius = 0.025f;
    static constexpr int kSamples = 41;
    static constexpr float kWidth = 4.0f, kDepth = 3.0f;

    TerrainScene() : Scene(kSide * kSide + kGrains, kClothSubsteps, kFrameTime)
    {
        const float half = 0.5f * (kSide - 1) * kClothSpacing;
        m_cloth = BuildClothGrid(
            Fabric(kSide, kSide, Vec(kSphere.x - half, 1.2f, -half), Vec(1, 0, 0), Vec(0, 0, 1)));
        m_distances = &AddCloth(m_simulation, m_cloth);
        Particles& particles = m_simulation.GetParticles();
        const int32_t grain = MakePhase(kDefaultParticleGroup + 1, QuorPhaseSelfCollide);
        for (int i = 0; i < kGrains; ++i)
        {
            const int layer = i / 36, k = i % 36;
            const int p = kSide * kSide + i;
            particles.Place(p,
                            Vec(kBowl.x - 0.15f + 0.055f * static_cast<float>(k % 6),
                                0.7f + 0.055f * static_cast<float>(layer),
                                -0.15f + 0.055f * static_cast<float>(k / 6)),
                            1.0f / 0.01f, kGrainRadius);
            particles.phases[p] = grain;
        }
        m_simulation.ActivateRange(kSide * kSide + kGrains);

        // Rolling hills, the heightmap's corner at (-2, 0, -1.5).
        m_heights.resize(kSamples * kSamples);
        for (int v = 0; v < kSamples; ++v)
            for (int u = 0; u < kSamples; ++u)
                m_heights[static_cast<size_t>(v * kSamples + u)] = Hill(
                    kWidth * u / (kSamples - 1) - 0.5f * kWidth, kDepth * v / (kSamples - 1) - 0.5f * kDepth);
        ShapeAdaptor terrain = Blank();
        terrain.data.pointer = m_heights.data();
        terrain.dataCount = kSamples * kSamples;
        terrain.resolution = kSamples;
        terrain.size[0] = kWidth;
        terrain.size[1] = 1.0f;
        terrain.size[2] = kDepth;
        AddCollider(QuorShapeHeightmap, terrain, Vec(-0.5f * kWidth, 0, -0.5f * kDepth),
                    Vec(-0.5f * kWidth, -0.1f, -0.5f * kDepth), Vec(0.5f * kWidth, 0.6f, 0.5f * kDepth));

        // A hemispherical bowl of radius 0.45 (open side up), resting on the hills.
        constexpr int kRings = 10, kSegments = 24;
        m_bowl.push_back(0.0f);
        m_bowl.push_back(0.0f);
        m_bowl.push_back(0.0f);
        for (int r = 1; r <= kRings; ++r)
            for (int k = 0; k < kSegments; ++k)
            {
                const double polar = 0.5 * kPi * r / kRings, a = 2 * kPi * k / kSegments;
                m_bowl.push_back(static_cast<float>(kBowlRadius * std::sin(polar) * std::cos(a)));
                m_bowl.push_back(static_cast<float>(kBowlRadius * (1 - std::cos(polar))));
                m_bowl.push_back(static_cast<float>(kBowlRadius * std::sin(polar) * std::sin(a)));
            }
        const auto ring = [](int r, int k) { return 1 + (r - 1) * kSegments + k % kSegments; };
        for (int k = 0; k < kSegments; ++k)
            m_bowlTriangles.insert(m_bowlTriangles.end(), {0, ring(1, k + 1), ring(1, k)});
        for (int r = 1; r < kRings; ++r)
            for (int k = 0; k < kSegments; ++k)
                m_bowlTriangles.insert(m_bowlTriangles.end(),
                                       {ring(r, k), ring(r, k + 1), ring(r + 1, k), ring(r, k + 1),
                                        ring(r + 1, k + 1), ring(r + 1, k)});
        ShapeAdaptor bowl = Blank();
        bowl.data.pointer = m_bowl.data();
        bowl.dataCount = static_cast<int32_t>(m_bowl.size() / 3);
        bowl.indices.pointer = m_bowlTriangles.data();
        bowl.indexCount = static_cast<int32_t>(m_bowlTriangles.size());
        AddCollider(QuorShapeTriangleMesh, bowl, kBowl,
                    Vec(kBowl.x - kBowlRadius, kBowl.y, kBowl.z - kBowlRadius),
                    Vec(kBowl.x + kBowlRadius, kBowl.y + kBowlRadius, kBowl.z + kBowlRadius));

        // A sphere as a distance field, built from an octahedron refined onto it.
        BuildSphereField();
        AddCollider(QuorShapeDistanceField, Blank(), kSphere,
                    Vec(kSphere.x - kSphereRadius, kSphere.y - kSphereRadius, kSphere.z - kSphereRadius),
                    Vec(kSphere.x + kSphereRadius, kSphere.y + kSphereRadius, kSphere.z + kSphereRadius));
        SetShapeDistanceField(m_parts.back().shape, m_field);

        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        m_simulation.SetGroup(QuorConstraintParticleCollision, 2, 0);
        m_simulation.SetGroup(QuorConstraintCollision, 2);
        UseCommonParameters(-9.81f, 0.3f);
        m_driver.Initialize();
    }

    ~TerrainScene() override
    {
        for (const Part& part : m_parts)
        {
            RemoveCollider(part.collider);
            DestroyCollider(part.collider);
            DestroyShape(part.shape);
        }
        DestroyCollisionMaterial(m_material);
        DestroyDistanceField(m_field);
    }

    const char* Name() const override { return "terrain"; }
    const char* Description() const override
    {
        return "grains in a mesh bowl on heightmap hills, cloth on a distance-field sphere";
    }

    Drawing Draw() const override
    {
        Drawing drawing;
        drawing.points = RenderPoints(kSide * kSide + kGrains);
        drawing.surfaces.push_back({m_cloth.triangles, {0.20, 0.45, 0.75}, {0.85, 0.62, 0.25}});
        for (int i = 0; i < kGrains; ++i)
        {
            Drawing::Line dot;
            dot.indices = {kSide * kSide + i};
            dot.colour = {0.85, 0.70, 0.35};
            dot.dotRadius = kGrainRadius;
            drawing.lines.push_back(dot);
        }
        // The hills, drawn through their samples.
        const int first = static_cast<int>(drawing.points.size());
        for (int v = 0; v < kSamples; ++v)
            for (int u = 0; u < kSamples; ++u)
                drawing.points.push_back({kWidth * u / (kSamples - 1) - 0.5 * kWidth,
                                          m_heights[static_cast<size_t>(v * kSamples + u)],
                                          kDepth * v / (kSamples - 1) - 0.5 * kDepth});
        Drawing::Surface hills{{}, {0.45, 0.62, 0.38}, {0.45, 0.62, 0.38}};
        for (int v = 0; v + 1 < kSamples; ++v)
            for (int u = 0; u + 1 < kSamples; ++u)
            {
                const int a = first + v * kSamples + u;
                for (int t : {a, a + kSamples, a + 1, a + 1, a + kSamples, a + kSamples + 1})
                    hills.triangles.push_back(t);
            }
        drawing.surfaces.push_back(hills);
        const int bowlFirst = static_cast<int>(drawing.points.size());
        for (size_t i = 0; i < m_bowl.size(); i += 3)
            drawing.points.push_back({kBowl.x + m_bowl[i], kBowl.y + m_bowl[i + 1], kBowl.z + m_bowl[i + 2]});
        Drawing::Surface bowl{{}, {0.55, 0.58, 0.62}, {0.40, 0.42, 0.46}};
        for (int t : m_bowlTriangles)
            bowl.triangles.push_back(bowlFirst + t);
        drawing.surfaces.push_back(bowl);
        AppendRound(drawing, kSphere, kSphereRadius - 0.01, 0.0, 1, QuorQuaternion{0, 0, 0, 1},
                    {0.70, 0.45, 0.40});
        return drawing;
    }

    View GetView() const override { return LookAt({0.2, 2.4, 3.6}, {0.0, 0.3, 0.0}, 50); }

    // How many grains are in the bowl (within its sphere, below its rim).
    std::string Status() const override
    {
        const Particles& particles = m_simulation.GetParticles();
        int inside = 0;
        float deepest = 0.0f;
        for (int i = 0; i < kGrains; ++i)
        {
            const QuorVector4& p = particles.renderablePositions[kSide * kSide + i];
            const float dx = p.x - kBowl.x, dy = p.y - (kBowl.y + kBowlRadius), dz = p.z - kBowl.z;
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (dy < 0.0f && d < kBowlRadius)
            {
                ++inside;
                deepest = std::max(deepest, d);
            }
        }
        char text[96];
        std::snprintf(text, sizeof text, "%d in the bowl, %.3f m from its centre at most", inside, deepest);
        return text;
    }

    std::string MaxStretch() const override
    {
        return Percent(
            QuorHost::MaxStretch(m_simulation.GetParticles().positions.data(), m_distances->Source()));
    }

private:
    struct Part
    {
        QuorHandle* collider;
        QuorHandle* shape;
    };

    static constexpr float kBowlRadius = 0.45f;
    static constexpr float kSphereRadius = 0.35f;
    static constexpr QuorVector4 kBowl{-0.9f, 0.03f, 0.0f, 0.0f};
    static constexpr QuorVector4 kSphere{0.9f, 0.55f, 0.0f, 0.0f};

    static float Hill(float x, float z) { return 0.12f + 0.1f * std::sin(2.1f * x) * std::cos(1.7f * z); }

    static ShapeAdaptor Blank()
    {
        ShapeAdaptor a;
        std::memset(&a, 0, sizeof(a));
        return a;
    }

    // A collider of the given shape at `translation`, filed under [lo, hi].
    void AddCollider(int type, const ShapeAdaptor& adaptor, const QuorVector4& translation,
                     const QuorVector4& lo, const QuorVector4& hi)
    {
        Part part{CreateCollider(), CreateShape(type)};
        UpdateShape(part.shape, &adaptor);
        ColliderAdaptor a;
        std::memset(&a, 0, sizeof(a));
        a.rotation = QuorQuaternion{0, 0, 0, 1};
        const float t[3] = {translation.x, translation.y, translation.z}, l[3] = {lo.x, lo.y, lo.z},
                    h[3] = {hi.x, hi.y, hi.z};
        for (int k = 0; k < 3; ++k)
        {
            a.translation[k] = t[k];
            a.scale[k] = 1.0f;
            a.boundsMin[k] = l[k];
            a.boundsMax[k] = h[k];
        }
        a.id = static_cast<int32_t>(m_parts.size());
        UpdateCollider(part.collider, &a);
        SetColliderShape(part.collider, part.shape);
        if (!m_material)
        {
            m_material = CreateCollisionMaterial();
            CollisionMaterial rough{0.4f, 0.6f, 0, 0, 0, QuorCombineAverage, QuorCombineAverage, 0};
            UpdateCollisionMaterial(m_material, &rough);
        }
        SetColliderMaterial(part.collider, m_material);
        ::AddCollider(part.collider);
        m_parts.push_back(part);
    }

    // An octahedron subdivided four times onto the sphere, turned into a field.
    void BuildSphereField()
    {
        std::vector<float> v = {1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1};
        std::vector<int32_t> t = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
        for (int level = 0; level < 4; ++level)
        {
            std::vector<int32_t> next;
            std::map<std::pair<int32_t, int32_t>, int32_t> middle;
            const auto mid = [&](int32_t a, int32_t b)
            {
                const auto key = std::make_pair(std::min(a, b), std::max(a, b));
                const auto found = middle.find(key);
                if (found != middle.end())
                    return found->second;
                float m[3];
                for (int k = 0; k < 3; ++k)
                    m[k] = 0.5f * (v[size_t(3 * a + k)] + v[size_t(3 * b + k)]);
                const float n = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
                v.insert(v.end(), {m[0] / n, m[1] / n, m[2] / n});
                const int32_t index = static_cast<int32_t>(v.size() / 3 - 1);
                middle[key] = index;
                return index;
            };
            for (size_t i = 0; i < t.size(); i += 3)
            {
                const int32_t a = t[i], b = t[i + 1], c = t[i + 2];
                const int32_t ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
                next.insert(next.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
            }
            t.swap(next);
        }
        for (float& x : v)
            x *= kSphereRadius;
        m_field = CreateDistanceField();
        StartBuildingDistanceField(m_field, 1e-6f, 5, v.data(), t.data(), static_cast<int32_t>(v.size() / 3),
                                   static_cast<int32_t>(t.size() / 3));
        while (!ContinueBuildingDistanceField(m_field))
        {
        }
    }

    Cloth m_cloth;
    ConstraintBatches* m_distances = nullptr;
    std::vector<float> m_heights;
    std::vector<float> m_bowl;
    std::vector<int32_t> m_bowlTriangles;
    std::vector<Part> m_parts;
    QuorHandle* m_material = nullptr;
    QuorHandle* m_field = nullptr;
};

const std::vector<std::string>& SceneNames()
{
    static const std::vector<std::string> names = {"cloth",     "ropes",     "flag", "balloon", "pour",
                                                   "drape",     "softcubes", "hair", "cape",    "dambreak",
                                                   "twofluids", "terrain",   "tear", "garment"};
    return names;
}

std::unique_ptr<Scene> MakeScene(const std::string& name)
{
    if (name == "cloth")
        return std::make_unique<ClothScene>();
    if (name == "ropes")
        return std::make_unique<RopesScene>();
    if (name == "flag")
        return std::make_unique<FlagScene>();
    if (name == "balloon")
        return std::make_unique<BalloonScene>();
    if (name == "pour")
        return std::make_unique<PourScene>();
    if (name == "drape")
        return std::make_unique<DrapeScene>();
    if (name == "softcubes")
        return std::make_unique<SoftCubesScene>();
    if (name == "hair")
        return std::make_unique<HairScene>();
    if (name == "cape")
        return std::make_unique<CapeScene>();
    if (name == "dambreak")
        return std::make_unique<DamBreakScene>();
    if (name == "twofluids")
        return std::make_unique<TwoFluidsScene>();
    if (name == "terrain")
        return std::make_unique<TerrainScene>();
    if (name == "tear")
        return std::make_unique<TearScene>();
    if (name == "garment")
        return std::make_unique<GarmentScene>();
    return nullptr;
}
} // namespace Demo
