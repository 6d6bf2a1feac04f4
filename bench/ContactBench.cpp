// Contact generation of the primitive shapes: one particle turned into one contact, as the collision
// group calls it for every particle the broadphase pairs with a collider. The collider is rotated
// and non-uniformly scaled so that no shortcut of an identity pose is measured; the particles are
// spread uniformly over a box around it about as large as the collider's own bounds, as the
// broadphase hands them over (about a third inside the shape, the rest near or outside it, so every
// branch is taken in an unpredictable order). The lists are reserved once and cleared inside the timed loop,
// as the group does between steps.
//
//   quor_bench --benchmark_filter='^BM_ShapeContacts'
#include "collision/Collider.h"
#include "collision/PrimitiveShapes.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

namespace
{
using namespace Quor;

constexpr int kParticles = 100000;

std::shared_ptr<Shape> MakeBenchShape(int type)
{
    std::shared_ptr<Shape> shape = MakeShape(type);
    ShapeAdaptor adaptor{};
    adaptor.center[0] = 0.1f;
    adaptor.center[1] = -0.2f;
    adaptor.center[2] = 0.3f;
    // Sphere radius 1; box 1 x 1.5 x 2; capsule radius 1, height 3, along y (code 1).
    adaptor.size[0] = 1.0f;
    adaptor.size[1] = type == QuorShapeBox ? 1.5f : 3.0f;
    adaptor.size[2] = type == QuorShapeBox ? 2.0f : 1.0f;
    shape->FromAdaptor(adaptor);
    return shape;
}

void BM_ShapeContacts(benchmark::State& state, int type)
{
    Collider collider;
    collider.id = 1;
    collider.thickness = 0.01f;
    collider.shape = MakeBenchShape(type);
    collider.transform =
        Transform(Vector4(0.5f, 2.0f, -1.0f, 0.0f), Vector4(1.2f, 0.8f, 1.5f, 1.0f),
                  Quaternion(Eigen::AngleAxisf(0.7f, Vector3(0.3f, 0.9f, -0.3f).normalized())));

    std::mt19937 engine(99);
    std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
    AlignedVector<Vector4> positions(kParticles);
    for (Vector4& p : positions)
        p = collider.transform.translation + Vector4(uniform(engine), uniform(engine), uniform(engine), 0.0f);
    const Vector4 radii(0.05f, 0.05f, 0.05f, 1.0f);

    ColliderRefs colliders;
    ContactList contacts;
    colliders.reserve(kParticles);
    contacts.reserve(kParticles);
    for (auto _ : state)
    {
        colliders.clear();
        contacts.clear();
        for (int i = 0; i < kParticles; ++i)
            collider.GenerateContacts(collider.transform, positions[static_cast<size_t>(i)], Vector4::Zero(),
                                      Quaternion::Identity(), radii, i, 0.01f, colliders, contacts);
        benchmark::DoNotOptimize(contacts.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kParticles);
    // Seconds per particle (shown with its SI prefix, so in ns).
    state.counters["time_per_particle"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kParticles,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["particles"] = kParticles;
}
// Registered by hand so that the names carry the shape and the particle count.
const bool kRegistered = []
{
    const struct
    {
        const char* name;
        int type;
    } shapes[] = {{"BM_ShapeContacts/sphere/particles:100000", QuorShapeSphere},
                  {"BM_ShapeContacts/box/particles:100000", QuorShapeBox},
                  {"BM_ShapeContacts/capsule/particles:100000", QuorShapeCapsule}};
    for (const auto& shape : shapes)
        benchmark::RegisterBenchmark(shape.name, BM_ShapeContacts, shape.type)
            ->Unit(benchmark::kMicrosecond)
            ->MinWarmUpTime(0.2);
    return true;
}();
} // namespace
