// Whole steps of cloths and ropes whose exact result is pinned: a hash of the
// positions' bits after a fixed number of steps, recorded from the library
// before any of the kernels' instruction sequences was tuned for speed. The
// kernels may be reorganised (fewer divisions, hoisted constants, other loop
// shapes) only as long as every scene still gives these bits, alone and with
// workers, with the eight-wide path on and off.
//
// The hashes hold for x86-64 builds without fused multiply-adds, which is how
// the library is built (the AVX2 file turns them off on purpose); square
// roots and divisions are correctly rounded, so optimisation levels and
// sanitizers do not change them.
#include "core/CpuFeatures.h"
#include "math/MathTypes.h"
#include "support/ClothScene.h"
#include "support/HostParticles.h"
#include "support/RopeScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Quor;
using namespace QuorCoreTest;

namespace
{
// FNV-1a over the bytes of the positions: any changed bit changes it.
uint64_t HashPositions(const AlignedVector<Vector4>& positions)
{
    uint64_t hash = 14695981039346656037ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(positions.data());
    for (size_t k = 0; k < positions.size() * sizeof(Vector4); ++k)
    {
        hash ^= bytes[k];
        hash *= 1099511628211ull;
    }
    return hash;
}

// Restores the eight-wide path when it goes out of scope.
struct WidePathScope
{
    explicit WidePathScope(bool enabled) { Avx2Switch::SetEnabled(enabled); }
    ~WidePathScope() { Avx2Switch::SetEnabled(true); }
};

AlignedVector<Vector4> RunClothScene(const ClothOptions& options, int side, int steps)
{
    ClothScene cloth(side, options);
    cloth.Run(steps);
    return cloth.Positions();
}

// A rope of 201 particles released at 50 degrees, 40 steps of 1/60 s.
AlignedVector<Vector4> RunRope(int evaluationOrder)
{
    return RunSwingingRope(201, 50.0f, evaluationOrder, 40, 1.0f / 60.0f);
}

struct PinnedScene
{
    const char* name;
    AlignedVector<Vector4> (*run)();
    uint64_t hash;
};

void PrintTo(const PinnedScene& scene, std::ostream* out)
{
    *out << scene.name;
}

class PinnedResult : public ::testing::TestWithParam<PinnedScene>
{
};
} // namespace

TEST_P(PinnedResult, PositionsKeepTheirRecordedBits)
{
    const PinnedScene& scene = GetParam();
    // The calling thread alone, a few workers, and the largest pool.
    for (int workers : {0, 3, 7})
        for (bool wide : {true, false})
        {
            SCOPED_TRACE(std::string(wide ? "eight-wide path, " : "four-wide path, ") +
                         std::to_string(workers) + " workers");
            WidePathScope path(wide);
            ScopedWorkerCount pool(workers);
            ASSERT_EQ(pool.Workers(), workers) << "a worker pool outlived an earlier test";
            const AlignedVector<Vector4> positions = scene.run();
            ASSERT_FALSE(positions.empty());
            // A scene that blew up would pin nothing worth keeping.
            bool finite = true;
            for (const Vector4& p : positions)
                finite = finite && p.allFinite();
            ASSERT_TRUE(finite);
            char recorded[32];
            std::snprintf(recorded, sizeof recorded, "0x%016llx",
                          static_cast<unsigned long long>(HashPositions(positions)));
            EXPECT_EQ(HashPositions(positions), scene.hash) << "positions now hash to " << recorded;
        }
}

INSTANTIATE_TEST_SUITE_P(Scenes, PinnedResult,
                         ::testing::Values(
                             // Flat and rigid, as the benchmark's cloth: distance constraints of
                             // compliance 0 between unit masses, bend triples, tethers.
                             PinnedScene{"FlatClothGaussSeidel",
                                         [] { return RunClothScene(ClothOptions{}, 40, 40); },
                                         0xe7aa06161e675b2bull},
                             // Wrinkled, with a compression allowance and taut tethers: every
                             // branch of the kernels (active and skipped lanes, zero corrections).
                             PinnedScene{"WrinkledClothGaussSeidel",
                                         []
                                         {
                                             ClothOptions options;
                                             options.compression = 0.1f;
                                             options.wrinkle = 0.05f;
                                             options.tetherSlack = 1.02f;
                                             return RunClothScene(options, 37, 40);
                                         },
                                         0x6749d9a530368761ull},
                             PinnedScene{"WrinkledClothJacobi",
                                         []
                                         {
                                             ClothOptions options;
                                             options.jacobi = true;
                                             options.compression = 0.1f;
                                             options.wrinkle = 0.05f;
                                             options.tetherSlack = 1.02f;
                                             return RunClothScene(options, 37, 40);
                                         },
                                         0x7df09b0fe7eb36e1ull},
                             PinnedScene{"RopeGaussSeidel", [] { return RunRope(0); }, 0x888fc97310937484ull},
                             PinnedScene{"RopeJacobi", [] { return RunRope(1); }, 0x8284149c80f82467ull}),
                         [](const ::testing::TestParamInfo<PinnedScene>& info)
                         { return std::string(info.param.name); });
