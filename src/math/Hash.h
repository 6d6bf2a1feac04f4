#pragma once
// Hashes for maps keyed by exact float positions (welding, per-position
// accumulators) and by integer keys.
#include <cstdint>
#include <cstring>

namespace Quor
{
// The bits of `value` as equality sees it: adding +0 turns -0 into +0, so the
// two zeros (equal as floats) hash alike, and leaves every other value alone.
inline std::uint32_t HashBits(float value)
{
    value += 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The finaliser of MurmurHash3: every input bit reaches every output bit, so the
// low bits that pick a slot depend on the whole key even for grid-aligned
// positions and sequential indices.
inline std::uint64_t HashMix(std::uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// A position compared by exact float equality of its three coordinates.
inline std::uint64_t HashPosition(float x, float y, float z)
{
    return HashMix((std::uint64_t(HashBits(x)) << 32 | HashBits(y)) ^ HashMix(std::uint64_t(HashBits(z))));
}
} // namespace Quor
