#include "solver/Solver.h"

#include "collision/ColliderGrid.h"
#include "collision/CollisionConstraintGroup.h"
#include "collision/CollisionMaterial.h"
#include "constraints/ConstraintKinds.h"
#include "mesh/Mesh.h"
#include "particles/DensityConstraintGroup.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "particles/ParticleGrid.h"
#include "core/TaskManager.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Quor
{
namespace
{
// The most deformable triangles a solver keeps: their three indices each must be
// addressable with int positions.
constexpr int max_deformable_triangles = std::numeric_limits<int>::max() / 3;
} // namespace

SolverParameters DefaultSolverParameters()
{
    SolverParameters p;
    p.mode = 0;
    p.interpolation = 1;
    p.gravity[0] = 0.0f;
    p.gravity[1] = -9.81f;
    p.gravity[2] = 0.0f;
    p.damping = 0.0f;
    p.shockPropagation = 0.0f;
    p.maxAnisotropy = 3.0f;
    p.maxDepenetration = 0.3f;
    p.sleepThreshold = 0.001f;
    return p;
}

Solver::Solver(int n) : parameters(DefaultSolverParameters())
{
    capacity = n;
    frame = &currentFrame;
    if (n < 0)
        throw new SolverInitializationException();

    taskManager = TaskManager::GetInstance();
    particleGrid = std::make_unique<ParticleGrid>(this, capacity);
    colliderGrid = ColliderGrid::GetInstance();
    collisionMaterials.resize(static_cast<size_t>(capacity));
    worldInverseInertiaTensors.resize(static_cast<size_t>(capacity), Matrix4::Identity());

    constraintGroups.reserve(ConstraintTypeCount);
    ParticleCollisionConstraintGroup* particleContacts = nullptr;
    CollisionConstraintGroup* colliderContacts = nullptr;
    for (int type = 0; type < ConstraintTypeCount; ++type)
    {
        std::unique_ptr<ConstraintGroupBase> group;
        const bool batched = VisitBatchKind(type,
                                            [&](auto kind)
                                            {
                                                using Group = typename decltype(kind)::Group;
                                                group =
                                                    std::make_unique<Group>(this, ConstraintGroupName(type));
                                            });
        if (!batched)
        {
            switch (type)
            {
            case ParticleCollision:
            {
                auto g = std::make_unique<ParticleCollisionConstraintGroup>(this);
                particleContacts = g.get();
                group = std::move(g);
                break;
            }
            case Density:
                group = std::make_unique<DensityConstraintGroup>(this);
                break;
            case Collision:
            {
                auto g = std::make_unique<CollisionConstraintGroup>(this);
                colliderContacts = g.get();
                group = std::move(g);
                break;
            }
            case ParticleFriction:
                group = std::make_unique<ParticleFrictionConstraintGroup>(this, particleContacts);
                break;
            case Friction:
                group = std::make_unique<FrictionConstraintGroup>(this, colliderContacts);
                break;
            default:
                break;
            }
        }
        constraintGroups.push_back(std::move(group));
    }

    // Particle friction right after particle collision, friction right after collision.
    evaluationOrder = {Tether,           Volume,    Chain,        Bend,     Distance,
                       ShapeMatching,    BendTwist, StretchShear, Pin,      ParticleCollision,
                       ParticleFriction, Density,   Collision,    Friction, Skin,
                       Aerodynamic,      Stitch};
}

Solver::~Solver()
{
    // The meshes first: they refer to the particle arrays and skin batches.
    meshes.clear();
    // Groups first take in pending structural changes, as at a collision detection.
    for (auto& group : constraintGroups)
        group->UpdateState();
    colliderGrid.reset();
    particleGrid.reset();
    for (auto& group : constraintGroups)
        group.reset();
    constraintGroups.clear();
    evaluationOrder.clear();
    collisionMaterials.clear();
    deformableTriangles.clear();
    activeParticles.clear();
    worldInverseInertiaTensors.clear();
    taskManager.reset();
}

DensityConstraintGroup& Solver::GetDensityGroup() const
{
    return static_cast<DensityConstraintGroup&>(*constraintGroups[Density]);
}

void Solver::SetCapacity(int n)
{
    // The lists are resized before the capacity changes, so that running out of
    // memory leaves a solver whose lists still match its capacity.
    const size_t size = static_cast<size_t>(std::max(n, 0));
    const size_t materials = collisionMaterials.size();
    const size_t inertias = worldInverseInertiaTensors.size();
    collisionMaterials.resize(size);
    try
    {
        // New entries are written for every active particle at the start of each
        // step before anything reads them; identity keeps them harmless meanwhile.
        worldInverseInertiaTensors.resize(size, Matrix4::Identity());
        // The grid leaves itself as it was if it throws.
        particleGrid->SetCapacity(n);
    }
    catch (...)
    {
        // Only growing allocates, so this drops just the entries added above.
        worldInverseInertiaTensors.resize(inertias);
        collisionMaterials.resize(materials);
        throw;
    }
    capacity = n;
    GetDensityGroup().SetCapacity(n);
}

int Solver::SetActiveParticles(const int* indices, int count)
{
    const int n = std::max(std::min(count, std::max(capacity, 0)), 0);
    activeParticles.resize(static_cast<size_t>(n));
    if (n > 0)
        std::copy(indices, indices + n, activeParticles.begin());
    std::sort(activeParticles.begin(), activeParticles.end());
    // A particle listed twice would be integrated twice per stage, and by two
    // threads at once where the copies fall into different chunks.
    activeParticles.erase(std::unique(activeParticles.begin(), activeParticles.end()), activeParticles.end());
    return static_cast<int>(activeParticles.size());
}

void Solver::SetCollisionMaterial(int index, std::shared_ptr<CollisionMaterial> material)
{
    if (index >= 0 && index < static_cast<int>(collisionMaterials.size()))
        collisionMaterials[static_cast<size_t>(index)] = std::move(material);
}

void Solver::SetDeformableTriangles(const int* indices, int count, int offset)
{
    // A negative offset would write before the start of the list, and a range
    // that ends past max_deformable_triangles would overflow the int arithmetic
    // of triangle positions (and GetDeformableTriangleCount); both write nothing,
    // in every build.
    if (count <= 0 || offset < 0 || count > max_deformable_triangles - offset)
        return;
    const int end = offset + count;
    if (end >= GetDeformableTriangleCount())
        deformableTriangles.resize(static_cast<size_t>(end) * 3);
    std::copy(indices, indices + 3 * count, deformableTriangles.begin() + 3 * offset);
}

int Solver::RemoveDeformableTriangles(int count, int offset)
{
    const int triangles = GetDeformableTriangleCount();
    if (count < 0)
    {
        deformableTriangles.clear();
        return triangles;
    }
    // A negative offset would erase before the start of the list; it removes nothing.
    if (offset < 0)
        return 0;
    const int removed = std::min(std::max(triangles - offset, 0), count);
    if (removed > 0)
    {
        auto first = deformableTriangles.begin() + 3 * offset;
        deformableTriangles.erase(first, first + 3 * removed);
    }
    return removed;
}
} // namespace Quor
