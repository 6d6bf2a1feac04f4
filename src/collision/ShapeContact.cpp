#include "collision/ShapeContact.h"

namespace Quor
{
unsigned ClosestFeature(const Vector4& a, const Vector4& b, const Vector4& c, const Vector4& closest)
{
    // A degenerate triangle leaves the weights as they are: no corner is
    // named, and its point is never taken as shared with another triangle.
    Vector3 w(0.0f, 0.0f, 0.0f);
    BarycentricCoordinates(a.head<3>(), b.head<3>(), c.head<3>(), closest.head<3>(), w);
    // The closest point of an edge or corner region lies on that feature up
    // to rounding, far below this against weights of order 1.
    constexpr float kOnFeature = 1e-5f;
    unsigned corners = 0;
    for (int k = 0; k < 3; ++k)
        if (w[k] > kOnFeature)
            corners |= 1u << k;
    return corners;
}

bool IsCoveredByACloserPrimitive(const MeshQueryScratch::Candidate& candidate,
                                 const AlignedVector<MeshQueryScratch::Candidate>& all)
{
    const unsigned every = (1u << candidate.cornerCount) - 1u;
    if (candidate.corners == every || candidate.corners == 0u)
        return false;
    for (const MeshQueryScratch::Candidate& other : all)
    {
        // Strictly closer: primitives that meet at the particle's closest
        // point (a ridge, or a corner seen from straight above) keep a
        // contact each.
        if (!(other.distance < candidate.distance * (1.0f - 1e-5f)))
            continue;
        bool shared = true;
        for (int k = 0; k < candidate.cornerCount && shared; ++k)
        {
            if (candidate.corners & (1u << k))
            {
                const int32_t v = candidate.vertices[k];
                shared = v == other.vertices[0] || v == other.vertices[1] || v == other.vertices[2];
            }
        }
        if (shared)
            return true;
    }
    return false;
}
} // namespace Quor
