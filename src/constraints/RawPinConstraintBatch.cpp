#include "constraints/RawPinConstraintBatch.h"

#include <algorithm>

namespace Quor
{
int32_t PinConstraintData::GetConstraintForces(float* out, int32_t n, int32_t offset) const
{
    // Multipliers exist only for the pins the set function sized them for, and
    // a negative offset would read before them: both report nothing beyond.
    const int32_t pins = std::min(count, static_cast<int32_t>(lambdas.size()));
    if (offset < 0)
        return 0;
    const int32_t k = std::min(n, std::max(pins - offset, 0));
    if (k <= 0)
        return 0;
    const bool scale = dtSquared > float_epsilon;
    for (int32_t i = 0; i < k; ++i)
    {
        const Vector4& lambda = lambdas[static_cast<size_t>(offset + i)];
        for (int c = 0; c < 4; ++c)
            out[4 * i + c] = scale ? lambda[c] / dtSquared : lambda[c];
    }
    return k;
}
} // namespace Quor
