// Exported point-cloud analysis. No handle is involved; the host's buffers are plain float arrays
// with no alignment promise, so they are read and written through unaligned maps.
#include "quor/quor.h"

#include "api/Boundary.h"
#include "math/MathUtils.h"

#include <cstring>

void GetPointCloudAnisotropy(const float* points, int32_t count, float maxAnisotropy, float radius,
                             const float* referenceNormal, float* centroid, float* orientation, float* radii)
{
    using namespace Quor;
    Guarded(
        [&]
        {
            // A NULL array is read as no points and a NULL output is not written, so
            // a host that wants only the radii may pass nothing for the rest. The
            // results are made in locals that start as the host's values, because
            // with no points the centroid is documented to stay as it was.
            Vector3 outCentroid = centroid ? Vector3(Eigen::Map<const Vector3>(centroid)) : Vector3::Zero();
            Quaternion outOrientation = Quaternion::Identity();
            Vector3 outRadii = Vector3::Zero();
            const Vector3 normal =
                referenceNormal ? Vector3(Eigen::Map<const Vector3>(referenceNormal)) : Vector3::Zero();
            AnalyzePointCloud(points, points ? count : 0, maxAnisotropy, radius, normal, outCentroid,
                              Eigen::Map<Quaternion>(outOrientation.coeffs().data()), outRadii);
            if (centroid)
                std::memcpy(centroid, outCentroid.data(), sizeof(float) * 3);
            if (orientation)
                std::memcpy(orientation, outOrientation.coeffs().data(), sizeof(float) * 4);
            if (radii)
                std::memcpy(radii, outRadii.data(), sizeof(float) * 3);
        });
}
