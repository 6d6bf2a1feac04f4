// Exported functions: pin, stitch and skin constraints.
#include "api/Boundary.h"
#include "api/ObjHandle.h"
#include "api/QuorHelpers.h"
#include "collision/Collider.h"
#include "constraints/CookedSkinConstraintBatch.h"
#include "constraints/RawPinConstraintBatch.h"
#include "constraints/RawStitchConstraintBatch.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

using namespace Quor;

extern "C"
{

    QUOR_API_ATTR void SetPinConstraints(QuorHandle* batch, const int32_t* indices,
                                         const QuorVector4* offsets, const QuorQuaternion* restDarbouxs,
                                         QuorHandle* const* colliders, const float* stiffnesses,
                                         int32_t count)
    {
        Guarded(
            [&]
            {
                RawPinConstraintBatch* b = BatchOf<RawPinConstraintBatch>(batch);
                if (!b)
                    return;
                PinConstraintData& d = *b->data;
                // The colliders as the boxes hold them now; a null entry, an
                // empty box or a box of another kind gives an empty reference,
                // whose pin is skipped. Built aside and storage grown first, so
                // that a failed allocation leaves the batch as it was.
                const size_t n = static_cast<size_t>(count > 0 ? count : 0);
                std::vector<std::weak_ptr<Collider>> refs(n);
                for (size_t i = 0; colliders && i < n; ++i)
                    refs[i] = ObjHandle<Collider>::Shared(colliders[i]);
                d.ResizeLambdas(count);
                d.colliders = std::move(refs);
                d.particleIndices = indices;
                d.offsets = reinterpret_cast<const Vector4*>(offsets);
                d.restDarbouxs = reinterpret_cast<const Quaternion*>(restDarbouxs);
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR void SetStitchConstraints(QuorHandle* batch, const int32_t* indices,
                                            const float* stiffnesses, int32_t count)
    {
        Guarded(
            [&]
            {
                RawStitchConstraintBatch* b = BatchOf<RawStitchConstraintBatch>(batch);
                if (!b)
                    return;
                StitchConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = indices;
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

    QUOR_API_ATTR void SetSkinConstraints(QuorHandle* batch, const int32_t* indices,
                                          const QuorVector4* skinPoints, const QuorVector4* skinNormals,
                                          const float* skinRadiiBackstop, const float* stiffnesses,
                                          int32_t count)
    {
        Guarded(
            [&]
            {
                CookedSkinConstraintBatch* b = BatchOf<CookedSkinConstraintBatch>(batch);
                if (!b)
                    return;
                SkinConstraintData& d = *b->data;
                // Storage first, so that a failed allocation leaves the count and arrays as they were.
                d.ResizeLambdas(count);
                d.particleIndices = indices;
                d.skinPoints = reinterpret_cast<const Vector4*>(skinPoints);
                d.skinNormals = reinterpret_cast<const Vector4*>(skinNormals);
                d.skinRadiiBackstop = skinRadiiBackstop;
                d.stiffnesses = stiffnesses;
                d.count = std::max(count, 0);
            });
    }

} // extern "C"
