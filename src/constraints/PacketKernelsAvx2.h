#pragma once
// Eight-wide versions of the distance, tether and bend packet kernels: two
// consecutive full packets of four at a time on 256-bit AVX2 registers (lanes
// 0-3 the first packet, 4-7 the second). Every lane runs exactly the operations
// of the four-wide kernels in the same order, and square roots and divisions
// are correctly rounded in both, so the two give the same bits; what changes is
// only that two packets share each instruction, and with it each chain of
// square root and divisions, which bounds the four-wide kernels.
//
// The definitions are compiled for AVX2 in a file of their own. This header
// declares and nothing more, on purpose: an inline function defined here would
// be compiled for AVX2 there and for the baseline elsewhere, and the linker may
// keep either copy for both; the same goes for whatever that file includes.
// Call only where UseAvx2Kernels() (Corrections.h) says so.
//
// Arrays are those of the batches at the first packet's first constraint:
// (a, b) pairs, (a, b, v) triples or (tethered, anchor) pairs of particle
// indices, and the per-constraint values of both packets in a row.
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && defined(QUOR_AVX2_KERNELS) && QUOR_AVX2_KERNELS
#define QUOR_HAS_AVX2_KERNELS 1
#else
#define QUOR_HAS_AVX2_KERNELS 0
#endif

namespace Quor
{
namespace Avx2Kernels
{
// The particle state the kernels read and correct: ParticleArrays' own arrays,
// as floats (four per point, 16-byte aligned) and counts.
struct Particles
{
    float* positions;
    const float* invMasses;
    float* positionDeltas;
    int* positionConstraintCounts;
};

// What a sequential pass remembers of its pairs within one step: for the pair
// that starts at packet p, checkedAt[p] is the step serial in which its
// particles were last found all different. The host's indices do not change
// during a step, so later iterations of the step skip the comparisons (the
// costliest part of an in-place pair); a new step checks again, so indices
// edited between steps are always seen. `checkedAt` points at the entry of the
// run's first pair (pair q at 2q) or is null to check every pair.
struct PairChecks
{
    uint32_t* checkedAt;
    uint32_t serial;
    // No particle has an accumulated correction (StepContext::nothingPending):
    // the in-place runs skip their look at the counts.
    bool nothingPending = false;

    bool Known(int q) const { return checkedAt && checkedAt[2 * q] == serial; }
    void Remember(int q) const
    {
        if (checkedAt)
            checkedAt[2 * q] = serial;
    }
};

// Evaluation only, for comparisons with the four-wide kernels: updates the
// eight multipliers (`lambdas`, 16-byte aligned), writes the corrections in the
// order of the particle indices (four floats each, 16-byte aligned: 16 points
// for distances, 24 for bends, the 8 tethered particles for tethers) and
// returns which of them have a component above float_epsilon (bit j for
// correction j), the ones a pass would count.
uint32_t EvaluateDistancePair(const float* positions, const float* invMasses, const int32_t* indices,
                              const float* restLengths, const float* stiffnesses, float dtSquared,
                              float* lambdas, float* deltas);
uint32_t EvaluateTetherPair(const float* positions, const int32_t* indices, const float* maxLengthScales,
                            const float* compliances, float dtSquared, float* lambdas, float* deltas);
uint32_t SolveBendPair(const float* positions, const float* invMasses, const int32_t* indices,
                       const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                       float* deltas);

// Sequential pass over `pairs` consecutive pairs of full packets, in order.
// A pair whose particles are all different from each other and none of which
// has an accumulated correction is evaluated and its counted corrections,
// times `factor`, are added straight to the positions (what accumulating and
// applying them would give). The first pair that cannot go so is left as it
// was, and the run stops there: the result is the number of pairs done.
// Tethers correct only the tethered particles, so anchors may repeat, but no
// tethered particle may be an anchor of the other packet of its pair.
int ProjectDistancePairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                                const float* restLengths, const float* stiffnesses, float dtSquared,
                                float* lambdas, float factor, int pairs);
int ProjectTetherPairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                              const float* maxLengthScales, const float* compliances, float dtSquared,
                              float* lambdas, float factor, int pairs);
int SolveBendPairsInPlace(const Particles& particles, const PairChecks& checks, const int32_t* indices,
                          const float* restBends, const float* stiffnesses, float dtSquared, float* lambdas,
                          float factor, int pairs);

// Parallel pass over `pairs` pairs: evaluates each and accumulates the counted
// corrections, a pair's first packet's then its second's, each in index
// order, as the four-wide path does one packet after the other.
void AccumulateDistancePairs(const Particles& particles, const int32_t* indices, const float* restLengths,
                             const float* stiffnesses, float dtSquared, float* lambdas, int pairs);
void AccumulateTetherPairs(const Particles& particles, const int32_t* indices, const float* maxLengthScales,
                           const float* compliances, float dtSquared, float* lambdas, int pairs);
void AccumulateBendPairs(const Particles& particles, const int32_t* indices, const float* restBends,
                         const float* stiffnesses, float dtSquared, float* lambdas, int pairs);
} // namespace Avx2Kernels
} // namespace Quor
