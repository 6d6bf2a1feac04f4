// Particles against the host's colliders through the whole pipeline: the
// broadphase, contact generation over the particle grid, and the Collision
// and Friction groups inside the step.
#include "collision/CollisionConstraintGroup.h"
#include "solver/Solver.h"
#include "support/HostParticles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace QuorCoreTest;

namespace
{
constexpr float kDt = 1.0f / 60.0f;
// Particles are in group 1; colliders keep phase 0.
const int32_t kParticlePhase = MakePhase(1, 0);

struct ColliderDesc
{
    int shape = QuorShapeBox;
    Vector4 centre = Vector4::Zero();
    Vector4 size = Vector4(1, 1, 1, 0); // box edges; sphere/capsule radius in x
    Quaternion rotation = Quaternion::Identity();
    float thickness = 0.0f;
    int32_t phase = 0;
    bool trigger = false;
    // Bounds padded by this beyond the shape's own box.
    float boundsPad = 0.0f;
};

// A solver of n particles and a set of colliders filed in the broadphase.
class ColliderScene
{
public:
    explicit ColliderScene(int n, float radius = 0.1f)
        : m_particles(n, ParticleSetup::Everything()), m_solver(CreateSolver(n))
    {
        BindActiveSpheres(m_particles, m_solver, radius, kParticlePhase);
    }
    ~ColliderScene()
    {
        for (QuorHandle* c : m_colliders)
        {
            RemoveCollider(c);
            DestroyCollider(c);
        }
        for (QuorHandle* h : m_parts)
            DestroyShape(h);
        DestroySolver(m_solver);
    }
    ColliderScene(const ColliderScene&) = delete;
    ColliderScene& operator=(const ColliderScene&) = delete;

    QuorHandle* AddCollider(const ColliderDesc& desc, int32_t id, QuorHandle* rigidbody = nullptr,
                            QuorHandle* material = nullptr)
    {
        QuorHandle* shape = CreateShape(desc.shape);
        ShapeAdaptor sa;
        std::memset(&sa, 0, sizeof(sa));
        for (int k = 0; k < 3; ++k)
            sa.size[k] = desc.size[k];
        UpdateShape(shape, &sa);
        QuorHandle* collider = CreateCollider();
        ColliderAdaptor ca;
        std::memset(&ca, 0, sizeof(ca));
        ca.rotation =
            QuorQuaternion{desc.rotation.x(), desc.rotation.y(), desc.rotation.z(), desc.rotation.w()};
        // The world box of the rotated shape, exactly: half extents h turned
        // by R reach sum_j |R_ij| h_j along world axis i.
        Eigen::Vector3f half;
        if (desc.shape == QuorShapeBox)
            half = 0.5f * desc.size.head<3>();
        else
            half = Eigen::Vector3f::Constant(desc.size.x() + 0.5f * desc.size.y());
        const Eigen::Matrix3f R = desc.rotation.toRotationMatrix();
        const Eigen::Vector3f reach = R.cwiseAbs() * half;
        for (int k = 0; k < 3; ++k)
        {
            ca.translation[k] = desc.centre[k];
            ca.scale[k] = 1.0f;
            ca.boundsMin[k] = desc.centre[k] - reach[k] - desc.boundsPad;
            ca.boundsMax[k] = desc.centre[k] + reach[k] + desc.boundsPad;
        }
        ca.id = id;
        ca.thickness = desc.thickness;
        ca.phase = desc.phase;
        ca.isTrigger = desc.trigger ? 1 : 0;
        UpdateCollider(collider, &ca);
        SetColliderShape(collider, shape);
        if (rigidbody)
            SetColliderRigidbody(collider, rigidbody);
        if (material)
            SetColliderMaterial(collider, material);
        ::AddCollider(collider);
        m_colliders.push_back(collider);
        m_parts.push_back(shape);
        return collider;
    }

    void Place(int i, const Vector4& position, const Vector4& velocity = Vector4::Zero())
    {
        m_particles.positions[static_cast<size_t>(i)] = position;
        m_particles.previousPositions[static_cast<size_t>(i)] = position;
        m_particles.velocities[static_cast<size_t>(i)] = velocity;
    }
    void Run(int frames, float dt = kDt)
    {
        for (int f = 0; f < frames; ++f)
            RunFrame(m_solver, dt);
    }
    Vector4& Position(int i) { return m_particles.positions[static_cast<size_t>(i)]; }
    Vector4& Velocity(int i) { return m_particles.velocities[static_cast<size_t>(i)]; }
    HostParticles& Particles() { return m_particles; }
    QuorSolver* Solver() const { return m_solver; }
    int ContactCount() const { return GetConstraintCount(m_solver, QuorConstraintCollision); }
    std::vector<Contact> Contacts() const
    {
        std::vector<Contact> out(static_cast<size_t>(ContactCount()));
        GetCollisionContacts(m_solver, out.data(), static_cast<int32_t>(out.size()));
        return out;
    }

private:
    HostParticles m_particles;
    QuorSolver* m_solver;
    std::vector<QuorHandle*> m_colliders;
    std::vector<QuorHandle*> m_parts;
};

QuorHandle* Material(float dynamicFriction, float staticFriction)
{
    QuorHandle* m = CreateCollisionMaterial();
    CollisionMaterial record{dynamicFriction,    staticFriction,     0, 0, 0,
                             QuorCombineAverage, QuorCombineAverage, 0};
    UpdateCollisionMaterial(m, &record);
    return m;
}
} // namespace

// A particle dropped on a box comes to rest on it, at its radius plus the
// collider's thickness above the surface, and stays there.
TEST(ColliderContacts, ParticleComesToRestOnABoxAtRadiusPlusThickness)
{
    for (float thickness : {0.0f, 0.05f})
    {
        SCOPED_TRACE(thickness);
        ColliderScene scene(1, 0.1f);
        ColliderDesc ground;
        ground.centre = Vector4(0, -0.5f, 0, 0);
        ground.size = Vector4(4, 1, 4, 0);
        ground.thickness = thickness;
        scene.AddCollider(ground, 7);
        scene.Place(0, Vector4(0, 0.5f, 0, 0));
        float lowest = 1.0f;
        for (int f = 0; f < 1000; ++f)
        {
            scene.Run(1);
            if (f > 200)
                lowest = std::min(lowest, scene.Position(0).y());
        }
        const float rest = 0.1f + thickness;
        EXPECT_NEAR(scene.Position(0).y(), rest, 0.01f * 0.1f);
        // Never sank into it once settled either.
        EXPECT_GT(lowest, rest - 0.01f * 0.1f);
        ASSERT_EQ(scene.ContactCount(), 1);
        EXPECT_EQ(scene.Contacts()[0].bodyB, 7);
        EXPECT_EQ(scene.Contacts()[0].bodyA, 0);
    }
}

// A fast particle does not pass through a thin collider: the contact is
// found along the particle's motion over the step, not only where it starts.
TEST(ColliderContacts, FastParticleDoesNotTunnelThroughASphere)
{
    ColliderScene scene(1, 0.05f);
    ColliderDesc ball;
    ball.shape = QuorShapeSphere;
    ball.size = Vector4(0.2f, 0, 0, 0);
    scene.AddCollider(ball, 1);
    SolverParameters p = Parameters(scene.Solver());
    p.gravity[1] = 0.0f;
    p.maxDepenetration = 100.0f;
    SetSolverParameters(scene.Solver(), &p);
    scene.Place(0, Vector4(-1.0f, 0, 0, 0), Vector4(10.0f, 0, 0, 0));
    for (int f = 0; f < 30; ++f)
    {
        scene.Run(1);
        ASSERT_LT(scene.Position(0).x(), -0.25f + 1e-3f) << "frame " << f;
    }
}

// Triggers report their contacts but never push; a collider whose phase is
// the particle's group never touches it.
TEST(ColliderContacts, TriggersReportAndPhasesExclude)
{
    struct Case
    {
        const char* name;
        bool trigger;
        int32_t phase;
        bool reported;
        bool passes;
    };
    for (const Case& c : {Case{"solid", false, 0, true, false}, Case{"trigger", true, 0, true, true},
                          Case{"own group", false, 1, false, true}})
    {
        SCOPED_TRACE(c.name);
        ColliderScene scene(1, 0.1f);
        ColliderDesc ground;
        ground.centre = Vector4(0, -0.5f, 0, 0);
        ground.size = Vector4(4, 1, 4, 0);
        ground.trigger = c.trigger;
        ground.phase = c.phase;
        scene.AddCollider(ground, 3);
        scene.Place(0, Vector4(0, 0.3f, 0, 0));
        bool reported = false;
        for (int f = 0; f < 60; ++f)
        {
            scene.Run(1);
            reported = reported || scene.ContactCount() > 0;
        }
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(scene.Position(0).y() < -0.2f, c.passes) << scene.Position(0).y();
    }
}

// A particle gets a contact with a collider exactly when it is within the
// collider's reach: its bounds grown by 1.2 x the radius plus the thickness.
// Each case sets one particle just inside or just outside the reach of one
// face, beside a neighbour a cell further in, and a third particle far from
// every face; cells far from a collider are passed over whole, and the one
// just inside must not be lost with them.
TEST(ColliderContacts, AParticleJustWithinReachGetsItsContact)
{
    constexpr float r = 0.1f;
    constexpr float thickness = 0.05f;
    constexpr float half = 0.5f;
    const float reach = 1.2f * r + thickness;
    for (int axis = 0; axis < 3; ++axis)
        for (float sign : {-1.0f, 1.0f})
            for (float stretch : {1.0f - 1e-4f, 1.0f + 1e-4f})
            {
                const bool inside = stretch < 1.0f;
                SCOPED_TRACE(testing::Message()
                             << "axis " << axis << " side " << sign << (inside ? " inside" : " outside"));
                ColliderScene scene(3, r);
                ColliderDesc box;
                box.centre = Vector4(0.3f, 0.4f, 0.2f, 0);
                box.size = Vector4(2 * half, 2 * half, 2 * half, 0);
                box.thickness = thickness;
                scene.AddCollider(box, 11);
                Vector4 near = box.centre;
                near[axis] += sign * (half + reach * stretch);
                Vector4 behind = near;
                behind[axis] += sign * 2.5f * r;
                scene.Place(0, near);
                scene.Place(1, behind);
                scene.Place(2, box.centre + Vector4(0, 5, 0, 0));
                Finish(CollisionDetection(scene.Solver(), kDt));
                const std::vector<Contact> contacts = scene.Contacts();
                ASSERT_EQ(contacts.size(), inside ? 1u : 0u);
                if (inside)
                {
                    EXPECT_EQ(contacts[0].bodyA, 0);
                }
            }
}

// On a slope of angle a, a particle stays where static friction holds it
// (tan a < mu_s) and otherwise slides with the Coulomb acceleration
// g (sin a - mu_d cos a).
TEST(ColliderContacts, FrictionHoldsBelowTheStaticLimitAndSlidesByCoulombAbove)
{
    const float angle = 0.3f; // tan = 0.309
    const Quaternion tilt(Eigen::AngleAxisf(angle, Eigen::Vector3f::UnitZ()));
    struct Case
    {
        float staticFriction, dynamicFriction;
        bool holds;
    };
    for (const Case& c : {Case{0.5f, 0.4f, true}, Case{0.2f, 0.1f, false}})
    {
        SCOPED_TRACE(c.staticFriction);
        ColliderScene scene(1, 0.05f);
        QuorHandle* material = Material(c.dynamicFriction, c.staticFriction);
        ColliderDesc slope;
        slope.size = Vector4(20, 1, 4, 0);
        slope.rotation = tilt;
        slope.centre = Vector4(0, -0.5f, 0, 0);
        scene.AddCollider(slope, 2, nullptr, material);
        // On the surface, along the slope's normal.
        const Vector4 normal(-std::sin(angle), std::cos(angle), 0, 0);
        const Vector4 start = Vector4(0, -0.5f, 0, 0) + normal * (0.5f + 0.05f);
        scene.Place(0, start);
        scene.Run(30);
        const Vector4 settled = scene.Position(0);
        scene.Run(60);
        const Vector4 downhill(-std::cos(angle), -std::sin(angle), 0, 0);
        const float travelled = (scene.Position(0) - settled).dot(downhill);
        if (c.holds)
        {
            EXPECT_LT(std::fabs(travelled), 1e-3f);
        }
        else
        {
            // From rest at frame 0, a uniform acceleration a covers
            // a (90^2 - 30^2) dt^2 / 2 over frames 30 to 90.
            const float a = 9.81f * (std::sin(angle) - c.dynamicFriction * std::cos(angle));
            const float expected = 0.5f * a * ((90 * kDt) * (90 * kDt) - (30 * kDt) * (30 * kDt));
            EXPECT_NEAR(travelled, expected, 0.1f * expected);
        }
        DestroyCollisionMaterial(material);
    }
}

// A rigidbody collider hit by particles gains the momentum they lose.
TEST(ColliderContacts, RigidbodyGainsTheMomentumParticlesLose)
{
    const int n = 20;
    ColliderScene scene(n, 0.05f);
    SolverParameters p = Parameters(scene.Solver());
    p.gravity[1] = 0.0f;
    SetSolverParameters(scene.Solver(), &p);
    QuorHandle* body = CreateRigidbody();
    RigidbodyAdaptor ra;
    std::memset(&ra, 0, sizeof(ra));
    ra.rotation = QuorQuaternion{0, 0, 0, 1};
    ra.inverseMass = 0.5f;
    ra.inverseInertiaTensor[0] = ra.inverseInertiaTensor[1] = ra.inverseInertiaTensor[2] = 0.1f;
    UpdateRigidbody(body, &ra);
    ColliderDesc block;
    block.size = Vector4(1, 1, 1, 0);
    scene.AddCollider(block, 9, body);
    for (int i = 0; i < n; ++i)
        scene.Place(i, Vector4(-0.8f, -0.4f + 0.04f * static_cast<float>(i), 0, 0), Vector4(3.0f, 0, 0, 0));
    float before = 0.0f;
    for (int i = 0; i < n; ++i)
        before += scene.Velocity(i).x(); // unit masses
    scene.Run(20);
    float after = 0.0f;
    for (int i = 0; i < n; ++i)
        after += scene.Velocity(i).x();
    RigidbodyVelocityDelta v;
    GetRigidbodyVelocity(body, &v);
    const float bodyMomentum = v.linear[0] / 0.5f;
    ASSERT_GT(before - after, 1.0f); // they did hit it
    EXPECT_NEAR(bodyMomentum, before - after, 0.01f * (before - after));
    DestroyRigidbody(body);
}

// A 2D solver whose plane is far from z = 0 still finds its colliders (their
// broadphase cells are far from z cell 0).
TEST(ColliderContacts, PlanarSolverAwayFromZeroCollides)
{
    ColliderScene scene(1, 0.1f);
    SolverParameters p = Parameters(scene.Solver());
    p.mode = 1;
    SetSolverParameters(scene.Solver(), &p);
    ColliderDesc ground;
    ground.centre = Vector4(0, -0.5f, 50.0f, 0);
    ground.size = Vector4(4, 1, 4, 0);
    scene.AddCollider(ground, 4);
    scene.Place(0, Vector4(0, 0.3f, 50.0f, 0));
    scene.Run(120);
    EXPECT_NEAR(scene.Position(0).y(), 0.1f, 0.002f);
}

// A collider thicker than a fifth of the particle radius, whose bounds leave
// the thickness out, keeps its contact with a resting particle every step.
TEST(ColliderContacts, ThickColliderKeepsItsContactEveryStep)
{
    ColliderScene scene(1, 0.1f);
    ColliderDesc ground;
    ground.centre = Vector4(0, -0.5f, 0, 0);
    ground.size = Vector4(4, 1, 4, 0);
    ground.thickness = 0.1f;
    scene.AddCollider(ground, 5);
    scene.Place(0, Vector4(0, 0.2f, 0, 0));
    scene.Run(60);
    for (int f = 0; f < 60; ++f)
    {
        scene.Run(1);
        EXPECT_EQ(scene.ContactCount(), 1) << "frame " << f;
    }
    EXPECT_NEAR(scene.Position(0).y(), 0.2f, 0.002f);
}

// GetCollisionContacts copies only the contacts there are.
TEST(ColliderContacts, ContactQueryCopiesOnlyWhatExists)
{
    ColliderScene scene(2, 0.1f);
    ColliderDesc ground;
    ground.centre = Vector4(0, -0.5f, 0, 0);
    ground.size = Vector4(4, 1, 4, 0);
    scene.AddCollider(ground, 6);
    scene.Place(0, Vector4(0, 0.1f, 0, 0));
    scene.Place(1, Vector4(1, 0.1f, 0, 0));
    scene.Run(1);
    ASSERT_EQ(scene.ContactCount(), 2);
    std::vector<Contact> out(4);
    std::memset(out.data(), 0x5A, sizeof(Contact) * out.size());
    GetCollisionContacts(scene.Solver(), out.data(), 4);
    EXPECT_EQ(out[0].bodyB, 6);
    EXPECT_EQ(out[1].bodyB, 6);
    unsigned char fill[sizeof(Contact)];
    std::memset(fill, 0x5A, sizeof(fill));
    EXPECT_EQ(std::memcmp(&out[2], fill, sizeof(fill)), 0);
    GetCollisionContacts(scene.Solver(), out.data() + 2, -1);
    EXPECT_EQ(std::memcmp(&out[2], fill, sizeof(fill)), 0);
    GetCollisionContacts(nullptr, out.data(), 4);
    GetCollisionContacts(scene.Solver(), nullptr, 4);
}
