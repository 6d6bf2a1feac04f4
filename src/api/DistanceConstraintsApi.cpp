// Exported functions: distance, tether and chain constraints.
#include "api/Boundary.h"
#include "api/QuorHelpers.h"
#include "constraints/CookedTetherConstraintBatch.h"
#include "constraints/RawChainConstraintBatch.h"
#include "constraints/RawDistanceConstraintBatch.h"

#include <algorithm>

using namespace Quor;

extern "C"
{

    QUOR_API_ATTR void SetDistanceConstraints(QuorHandle* batch, const int32_t* indices,
                                              const float* restLengths, const float* stiffnesses,
                                              int32_t count)
    {
        Guarded(
            [&]
            {
                RawDistanceConstraintBatch* b = BatchOf<RawDistanceConstraintBatch>(batch);
                if (!b)
                    return;
                DistanceConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = indices;
                d.restLengths = restLengths;
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR void SetTetherConstraints(QuorHandle* batch, const int32_t* indices,
                                            const float* maxLengthScales, const float* stiffnesses,
                                            int32_t count)
    {
        Guarded(
            [&]
            {
                CookedTetherConstraintBatch* b = BatchOf<CookedTetherConstraintBatch>(batch);
                if (!b)
                    return;
                TetherConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = indices;
                d.maxLengthScales = maxLengthScales;
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR void SetChainConstraints(QuorHandle* batch, const int32_t* indices, const float* lengths,
                                           const int32_t* firstIndex, const int32_t* numIndices,
                                           int32_t count)
    {
        Guarded(
            [&]
            {
                RawChainConstraintBatch* b = BatchOf<RawChainConstraintBatch>(batch);
                if (!b)
                    return;
                ChainConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = indices;
                d.lengths = lengths;
                d.firstIndex = firstIndex;
                d.numIndices = numIndices;
                d.count = std::max(count, 0);
            });
    }

} // extern "C"
