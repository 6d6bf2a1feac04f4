#include "Scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace QuorHost;

namespace Demo
{
namespace
{
constexpr float kFrameTime = 1.0f / 60.0f;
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
        ClothDesc desc;
        desc.nx = kSide;
        desc.ny = kSide;
        desc.spacing = kClothSpacing;
        const float half = 0.5f * (kSide - 1) * kClothSpacing;
        desc.origin = Vec(-half, 1.75f, 0.0f);
        desc.uAxis = Vec(1, 0, 0);
        desc.vAxis = Vec(0, 0, 1);
        desc.inverseMass = kClothInverseMass;
        desc.compliance = 0.0f;
        // Woven cloth gives on the bias: soft shear lets it drape in folds.
        desc.shearCompliance = 0.01f;
        // A little give under compression lets the cloth fold instead of fighting its own wrinkles.
        desc.maxCompression = 0.05f;
        desc.bendCompliance = 5.0f;
        desc.maxBending = 0.0f;
        desc.pins = {{0, 0}, {kSide - 1, 0}};
        m_cloth = BuildClothGrid(desc);
        m_simulation.GetParticles().PlaceAll(m_cloth.positions, m_cloth.inverseMasses, 0,
                                             0.5f * kClothSpacing);
        m_simulation.ActivateRange(m_cloth.Count());

        m_distances = &m_simulation.AddConstraints(QuorConstraintDistance, m_cloth.distances);
        m_simulation.AddConstraints(QuorConstraintBend, m_cloth.bends);
        m_simulation.SetGroup(QuorConstraintDistance, 8);
        m_simulation.SetGroup(QuorConstraintBend, 2);
        SetDeformableTriangles(m_simulation.Solver(), m_cloth.triangles.data(),
                               static_cast<int32_t>(m_cloth.triangles.size() / 3), 0);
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
} // namespace

Scene::Scene(int capacity, int substeps, float frameTime)
    : m_simulation(capacity),
      m_driver(m_simulation.Solver(), m_simulation.GetParticles(), substeps, frameTime)
{
}

void Scene::BeforeFrame(int, int, float) {}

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

const std::vector<std::string>& SceneNames()
{
    static const std::vector<std::string> names = {"cloth", "ropes", "flag", "balloon"};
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
    return nullptr;
}
} // namespace Demo
