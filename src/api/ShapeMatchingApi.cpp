// Exported functions: shape matching constraints.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "api/QuorHelpers.h"
#include "constraints/RawShapeMatchingConstraintBatch.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cstdint>

using namespace Quor;

extern "C"
{

    // The batch points into the host's arrays, which must therefore outlive their use. The rest
    // centres, centres and orientations are held through writable pointers, unlike the index and
    // material arrays.
    QUOR_API_ATTR void SetShapeMatchingConstraints(QuorHandle* batch, const int32_t* particleIndices,
                                                   const int32_t* firstIndex, const int32_t* numIndices,
                                                   const int32_t* orientAllParticles,
                                                   const float* materialParameters, QuorVector4* restComs,
                                                   QuorVector4* coms, QuorQuaternion* shapeOrientations,
                                                   int32_t count)
    {
        Guarded(
            [&]
            {
                RawShapeMatchingConstraintBatch* b = BatchOf<RawShapeMatchingConstraintBatch>(batch);
                if (!b)
                    return;
                ShapeMatchingConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count,
                // the arrays and every cluster's plastic deformation as they were.
                const size_t n = static_cast<size_t>(std::max(count, 0));
                // Reserving changes neither sizes nor contents, so if a later reserve throws, the
                // earlier vectors have merely gained capacity. All of them come before Resize,
                // which then finds room for n clusters.
                d.lambdas.reserve(n);
                // One entry serves four clusters, rounded up: n = 5 gives (5 + 3) / 4 = 2, n = 8
                // also gives 2, and n = 0 gives 0.
                d.pairCheckedAt.reserve((n + 3) / 4);
                d.invRestMoments.reserve(n);
                d.plasticDeformations.reserve(n);
                d.restMomentRanges.reserve(n);
                // Takes the count as the host gave it, negative values included; this function
                // does not assign a count itself.
                d.Resize(count);
                d.particleIndices = particleIndices;
                d.firstIndex = firstIndex;
                d.numIndices = numIndices;
                d.orientAllParticles = orientAllParticles;
                d.materialParameters = materialParameters;
                d.restComs = reinterpret_cast<Vector4*>(restComs);
                d.coms = reinterpret_cast<Vector4*>(coms);
                d.shapeOrientations = reinterpret_cast<Quaternion*>(shapeOrientations);
            });
    }

    QUOR_API_ATTR void CalculateRestShapeMatching(QuorSolver* solver, QuorHandle* batch)
    {
        Guarded(
            [&]
            {
                // The solver handle is the solver's own address, whereas the batch handle is a box
                // that has to be opened through ObjHandle.
                Solver* s = reinterpret_cast<Solver*>(solver);
                ConstraintBatchBase* base = ObjHandle<ConstraintBatchBase>::Get(batch);
                if (!s || !base)
                    return;
                using Group = RawShapeMatchingConstraintBatch::Group;
                // The group is looked up by the batch's own constraint type, then group and batch
                // are each cast with a check. A batch of another kind, or a null group, leaves a
                // null pointer, and nothing is recalculated.
                auto* group = dynamic_cast<Group*>(s->GetConstraintGroup(base->GetConstraintType()));
                auto* b = dynamic_cast<RawShapeMatchingConstraintBatch*>(base);
                if (group && b)
                    b->RecalculateRestData(*group);
            });
    }

} // extern "C"
