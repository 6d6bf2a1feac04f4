// Exported functions: bending, volume and aerodynamic constraints.
#include "core/Assert.h"
#include "api/Boundary.h"
#include "api/QuorHelpers.h"
#include "constraints/RawAerodynamicConstraintBatch.h"
#include "constraints/RawBendConstraintBatch.h"
#include "constraints/RawVolumeConstraintBatch.h"

#include <algorithm>
#include <cstdint>

using namespace Quor;

// Lets a host fill constraint batches in bulk and measure a rest bend. Each setter resolves the
// handle to one concrete batch type, does nothing if that fails, and then overwrites the batch's
// data, so a later call replaces what an earlier one set. The bodies run inside Guarded, so a
// throw ends the call quietly and the host gets no error from a setter.
extern "C"
{

    QUOR_API_ATTR void SetBendingConstraints(QuorHandle* batch, const int32_t* indices,
                                             const float* restBends, const float* stiffnesses, int32_t count)
    {
        Guarded(
            [&]
            {
                RawBendConstraintBatch* b = BatchOf<RawBendConstraintBatch>(batch);
                if (!b)
                    return;
                BendConstraintData& data = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                data.ResizeLambdas(count);
                data.particleIndices = indices;
                data.restBends = restBends;
                data.stiffnesses = stiffnesses;
                // A negative count is stored as zero: -5 becomes 0 and 12 stays 12, so loops over
                // the data never see a negative bound.
                data.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR void SetVolumeConstraints(QuorHandle* batch, const int32_t* triangles,
                                            const int32_t* firstTriangle, const float* restVolumes,
                                            const float* pressureStiffness, int32_t count)
    {
        Guarded(
            [&]
            {
                RawVolumeConstraintBatch* b = BatchOf<RawVolumeConstraintBatch>(batch);
                if (!b)
                    return;
                VolumeConstraintData& data = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                data.ResizeLambdas(count);
                // Maps are rebuilt at every evaluation, so the ones kept keep only their storage.
                data.particleGradients.resize(static_cast<size_t>(std::max(count, 0)));
                // Reached only when both resizes above have succeeded. The inputs and the count
                // change together after that point, so new allocations belong before it.
                data.triangles = triangles;
                data.firstTriangle = firstTriangle;
                data.restVolumes = restVolumes;
                data.pressureStiffness = pressureStiffness;
                data.count = std::max(count, 0);
            });
    }

    // Unlike the bending and volume setters, this one sizes no per-constraint storage and only
    // replaces the inputs and the count.
    QUOR_API_ATTR void SetAerodynamicConstraints(QuorHandle* batch, const int32_t* indices,
                                                 const float* aerodynamicCoefficients, int32_t count)
    {
        Guarded(
            [&]
            {
                RawAerodynamicConstraintBatch* b = BatchOf<RawAerodynamicConstraintBatch>(batch);
                if (!b)
                    return;
                AerodynamicConstraintData& data = *b->data;
                data.particleIndices = indices;
                data.aerodynamicCoefficients = aerodynamicCoefficients;
                data.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR float BendingConstraintRest(const float* points)
    {
        return Guarded(0.0f,
                       [&]() -> float
                       {
                           // The assertion tests only that the pointer is non-null; the caller
                           // must make sure that nine floats are readable. If the body throws, the
                           // host receives 0.
                           QUOR_ASSERT(points, "BendingConstraintRest: points must hold nine floats");
                           return BendRest(points);
                       });
    }

} // extern "C"
