// Exported functions: rod constraints (stretch-shear and bend-twist).
#include "api/Boundary.h"
#include "api/QuorHelpers.h"
#include "constraints/RawBendTwistConstraintBatch.h"
#include "constraints/RawStretchShearConstraintBatch.h"

#include <algorithm>

using namespace Quor;

extern "C"
{

    // The batch keeps the host's pointers and gets no copy of the elements, so the arrays must
    // stay alive and in place while the batch uses them. An array that has been moved or
    // reallocated has to be set again here.
    QUOR_API_ATTR void SetStretchShearConstraints(QuorHandle* batch, const int32_t* particleIndices,
                                                  const int32_t* frameIndices, const float* restLengths,
                                                  const QuorQuaternion* localOrientations,
                                                  const float* stiffnesses, int32_t count)
    {
        Guarded(
            [&]
            {
                // The cast is checked at run time: a bend-twist batch passed here gives null, and
                // the call returns with that batch unchanged.
                RawStretchShearConstraintBatch* b = BatchOf<RawStretchShearConstraintBatch>(batch);
                if (!b)
                    return;
                StretchShearConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = particleIndices;
                d.frameIndices = frameIndices;
                d.restLengths = restLengths;
                // Reinterprets the host's quaternions in place, with no conversion per element, so
                // both types must agree in size and component order.
                d.localOrientations = reinterpret_cast<const Quaternion*>(localOrientations);
                d.stiffnesses = stiffnesses;
                // A negative count is stored as 0: -3 becomes 0, while 5 stays 5.
                d.count = std::max(count, 0);
            });
    }

    // The rest state here is one array of quaternions, and the elements are addressed by frame
    // indices alone. As with stretch-shear, only pointers are kept, so the host's arrays must
    // outlive their use.
    QUOR_API_ATTR void SetBendTwistConstraints(QuorHandle* batch, const int32_t* frameIndices,
                                               const QuorQuaternion* restDarbouxs, const float* stiffnesses,
                                               int32_t count)
    {
        Guarded(
            [&]
            {
                RawBendTwistConstraintBatch* b = BatchOf<RawBendTwistConstraintBatch>(batch);
                if (!b)
                    return;
                BendTwistConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.frameIndices = frameIndices;
                d.restDarbouxs = reinterpret_cast<const Quaternion*>(restDarbouxs);
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

} // extern "C"
