// Exported point-cloud analysis. No handle is involved, so there is nothing to check: the
// arguments go to AnalyzePointCloud unchanged. The host's buffers are plain float arrays with no
// alignment promise, so they are viewed through unaligned maps rather than copied.
#include "quor/quor.h"

#include "api/Boundary.h"
#include "math/MathUtils.h"

void GetPointCloudAnisotropy(const float* points, int32_t count, float maxAnisotropy, float radius,
                             const float* referenceNormal, float* centroid, float* orientation, float* radii)
{
    using namespace Quor;
    Guarded(
        [&]
        {
            AnalyzePointCloud(points, count, maxAnisotropy, radius,
                              Eigen::Map<const Vector3>(referenceNormal), Eigen::Map<Vector3>(centroid),
                              Eigen::Map<Quaternion>(orientation), Eigen::Map<Vector3>(radii));
        });
}
