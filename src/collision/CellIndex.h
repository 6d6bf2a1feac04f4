#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Quor
{
// A cell of a hierarchical grid: the box [x s, (x + 1) s) x [y s, (y + 1) s)
// x [z s, (z + 1) s) with s = 2^level (z = 0 in planar grids).
struct CellIndex
{
    int32_t x = 0, y = 0, z = 0, level = 0;

    bool operator==(const CellIndex& o) const { return x == o.x && y == o.y && z == o.z && level == o.level; }
    bool operator!=(const CellIndex& o) const { return !(*this == o); }
};

// floor(value) as a cell coordinate, saturating instead of overflowing the
// conversion for coordinates beyond the int range and infinities; a NaN goes
// to the lowest coordinate.
inline int32_t FloorToCell(float value)
{
    constexpr float kLowest = -2147483648.0f;
    constexpr float kHighest = 2147483520.0f; // the largest float below 2^31
    const float f = std::floor(value);
    if (!(f >= kLowest)) // NaN lands here too
        return INT32_MIN;
    if (f > kHighest)
        return static_cast<int32_t>(kHighest);
    return static_cast<int32_t>(f);
}

// The grids' spatial hash, in wrapping 32-bit arithmetic.
struct CellIndexHash
{
    size_t operator()(const CellIndex& c) const
    {
        const uint32_t h =
            (static_cast<uint32_t>(c.x) * 73856093u) ^ (static_cast<uint32_t>(c.y) * 19349663u) ^
            (static_cast<uint32_t>(c.z) * 83492791u) ^ (static_cast<uint32_t>(c.level) * 10380569u);
        return static_cast<size_t>(h);
    }
};
} // namespace Quor
