// Exported functions: bending, volume and aerodynamic constraints.
#include "core/Assert.h"
#include "api/QuorHelpers.h"
#include "constraints/RawAerodynamicConstraintBatch.h"
#include "constraints/RawBendConstraintBatch.h"
#include "constraints/RawVolumeConstraintBatch.h"

#include <algorithm>
#include <cstdint>

using namespace Quor;

extern "C"
{

    QUOR_API_ATTR void SetBendingConstraints(QuorHandle* batch, const int32_t* indices,
                                             const float* restBends, const float* stiffnesses, int32_t count)
    {
        RawBendConstraintBatch* b = BatchOf<RawBendConstraintBatch>(batch);
        if (!b)
            return;
        BendConstraintData& data = *b->data;
        data.particleIndices = indices;
        data.restBends = restBends;
        data.stiffnesses = stiffnesses;
        data.count = count;
        data.ResizeLambdas(count);
    }

    QUOR_API_ATTR void SetVolumeConstraints(QuorHandle* batch, const int32_t* triangles,
                                            const int32_t* firstTriangle, const float* restVolumes,
                                            const float* pressureStiffness, int32_t count)
    {
        RawVolumeConstraintBatch* b = BatchOf<RawVolumeConstraintBatch>(batch);
        if (!b)
            return;
        VolumeConstraintData& data = *b->data;
        data.triangles = triangles;
        data.firstTriangle = firstTriangle;
        data.restVolumes = restVolumes;
        data.pressureStiffness = pressureStiffness;
        data.count = count;
        data.ResizeLambdas(count);
        // Maps are rebuilt at every evaluation, so the ones kept keep only their storage.
        data.particleGradients.resize(static_cast<size_t>(std::max(count, 0)));
    }

    QUOR_API_ATTR void SetAerodynamicConstraints(QuorHandle* batch, const int32_t* indices,
                                                 const float* aerodynamicCoefficients, int32_t count)
    {
        RawAerodynamicConstraintBatch* b = BatchOf<RawAerodynamicConstraintBatch>(batch);
        if (!b)
            return;
        AerodynamicConstraintData& data = *b->data;
        data.particleIndices = indices;
        data.aerodynamicCoefficients = aerodynamicCoefficients;
        data.count = count;
    }

    QUOR_API_ATTR float BendingConstraintRest(const float* points)
    {
        QUOR_ASSERT(points, "BendingConstraintRest: points must hold nine floats");
        return BendRest(points);
    }

} // extern "C"
