#pragma once
// The solver's broadphase for its own particles: the active particles binned
// by predicted position into a multi-level spatial hash whose items are
// particle indices, re-binned incrementally every collision detection, and the
// neighbour search over its cells that yields the particle-particle contacts
// and the fluid neighbour pairs of the step.
#include "collision/Contact.h"
#include "collision/HierarchicalGrid.h"
#include "math/MathTypes.h"
#include "particles/DensityConstraintGroup.h"
#include "quor/quor.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace Quor
{
class Solver;
class Task;
class CollisionMaterial;
class ParticleCollisionConstraintGroup;

// A particle whose cell changed, with its new cell.
struct MovingParticle
{
    CellIndex cell;
    int32_t index;
};
static_assert(sizeof(MovingParticle) == 20, "a moving-particle record is 20 bytes");

class ParticleGrid : public HierarchicalGrid<int>
{
public:
    // The key of a particle that is in no cell.
    static constexpr CellIndex none_cell{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    // Same-level neighbour offsets: a half stencil, so that each pair of
    // neighbouring cells is reached from exactly one of the two. The first
    // neighbor_forward_count entries stay inside the 2 x 2 x 2 (planar 2 x 2)
    // block whose lowest corner is the searching cell; the others reach back.
    static const CellIndex neighbor_cell_offsets_[13];
    static const CellIndex neighbor_cell_offsets_2D_[4];
    static constexpr int neighbor_forward_count = 7;
    static constexpr int neighbor_forward_count_2D = 3;

    // Grains of the parallel loops: particles in chunks of 64, cells of 4.
    static constexpr int particle_grain = 64;
    static constexpr int cell_grain = 4;

    ParticleGrid(Solver* solver, int capacity);
    ~ParticleGrid() override;
    ParticleGrid(const ParticleGrid&) = delete;
    ParticleGrid& operator=(const ParticleGrid&) = delete;

    // Resizes particleCells (new entries "none"). Particles at or above a
    // smaller capacity leave the grid at once, so that the grid never keeps an
    // index it can no longer look up. Leaves the grid as it was if it throws.
    void SetCapacity(int n);

    // Re-bins the active particles (sorted ascending, below capacity) by their
    // predicted positions. Returns the task that completes the work (already
    // queued or chained after queued work), or empty when nothing was left to
    // do. Without positions, no particle can be placed: the grid empties.
    // `velocities`, `principalRadii` and `phases` may be null (zero).
    std::shared_ptr<Task> Update(const DensityConstraintGroup& density, const Vector4* positions,
                                 const Vector4* velocities, const Vector4* principalRadii, const int* phases,
                                 const std::vector<int>& activeParticles, float dt);

    // Rebuilds the collision group's contacts and the density group's
    // interactions, packets and groups from the cells. Returns the task that
    // completes it (the graph is running), or empty when the grid has no cell
    // and the (empty) lists were written at once. Only `positions` must be
    // bound; rest positions, radii, phases and velocities may be null. `then`,
    // if given, is linked after the last pass before anything starts (and is
    // then the task returned), so that no part of the graph can be left
    // running without it when linking fails.
    std::shared_ptr<Task> UpdateNeighbourLists(ParticleCollisionConstraintGroup& collision,
                                               DensityConstraintGroup& density, const Vector4* positions,
                                               const Vector4* velocities, const Vector4* restPositions,
                                               const Vector4* principalRadii, const int* phases, float dt,
                                               const std::shared_ptr<Task>& then = nullptr);

    // Colour of a cell: the parities of its three coordinates.
    static int CellGroupIndex(const CellIndex& key)
    {
        return static_cast<int>((static_cast<uint32_t>(key.x) & 1u) |
                                ((static_cast<uint32_t>(key.y) & 1u) << 1) |
                                ((static_cast<uint32_t>(key.z) & 1u) << 2));
    }

    // The pair test of particles i and j (i first): at most one contact
    // appended to `contacts` or one interaction to `interactions`. Reads the
    // solver's dimension mask, orientations and collision materials.
    void MakeNeighbours(int i, int j, ContactList& contacts, AlignedVector<Interaction>& interactions,
                        const DensityConstraintGroup& density, const Vector4* positions,
                        const Vector4* velocities, const Vector4* restPositions,
                        const Vector4* principalRadii, const int* phases, float dt) const;

    // One record per cell, in cell order: its box's centre and size, and its particle count.
    void GetCells(::GridCell* out) const;

    // The solver's two passes of its collision detection. UpdateParticleGrid:
    // Update over the solver's active particles when the Collision,
    // ParticleCollision or Density group is enabled, otherwise empty.
    // GenerateParticleInteractions: UpdateNeighbourLists followed by the count
    // of the density group's fluid particles, when the ParticleCollision or
    // Density group is enabled; otherwise empty. With no cell to search both
    // are done at once and no task is made, so that an idle solver's
    // collision detection has nothing to wait for.
    std::shared_ptr<Task> UpdateParticleGrid(float dt);
    std::shared_ptr<Task> GenerateParticleInteractions(float dt);

    // Update and UpdateNeighbourLists as stages, for a caller that runs them
    // on a team of its own. Update is BeginUpdate (false: nothing to do),
    // FindMovingParticles over [0, UpdateCount()) in ranges of particle_grain,
    // PrepareRebin alone, RebinCells over [0, RebinRangeCount()) in ranges of
    // any size, FinishRebin alone, then RenumberMovedCells over [0,
    // RenumberCount()) in ranges of any size (UpdateMovingParticles is the
    // last four on one thread). UpdateNeighbourLists is
    // BeginNeighbourSearch (false: the grid has no cell and the empty lists
    // are written), GatherCandidates over [0, CellCount()) in ranges of
    // particle_grain, for each colour SearchColour over [0,
    // ColourCellCount(colour)) in ranges of cell_grain then ClosePass(colour)
    // alone, SearchInterlevel over [0, CellCount()) in ranges of cell_grain
    // then ClosePass(8), and CopyChunks over [0, SearchChunkCount()) in ranges
    // of copy_grain; each stage after the one before it has finished
    // everywhere. Ranges must be those grains' multiples, whoever runs them:
    // the lists come out the same for any split between threads.
    bool BeginUpdate(const DensityConstraintGroup& density, const Vector4* positions,
                     const Vector4* velocities, const Vector4* principalRadii, const int* phases,
                     const std::vector<int>& activeParticles, float dt);
    int UpdateCount() const { return static_cast<int>(m_active.size()); }
    void FindMovingParticles(int begin, int end);
    void UpdateMovingParticles();
    void PrepareRebin();
    int RebinRangeCount() const { return m_rebinRanges; }
    void RebinCells(int begin, int end);
    void FinishRebin();
    int RenumberCount() const;
    void RenumberMovedCells(int begin, int end);
    // Cells per range of RenumberMovedCells on a team.
    static constexpr int renumber_grain = 2048;
    bool BeginNeighbourSearch(ParticleCollisionConstraintGroup& collision, DensityConstraintGroup& density,
                              const Vector4* positions, const Vector4* velocities,
                              const Vector4* restPositions, const Vector4* principalRadii, const int* phases,
                              float dt);
    int CellCount() const { return static_cast<int>(cells.size()); }
    int ColourCellCount(int colour) const
    {
        return static_cast<int>(cellGroups[static_cast<size_t>(colour)].size());
    }
    int SearchChunkCount() const { return m_passStart[pass_count]; }
    void GatherCandidates(int begin, int end);
    void SearchColour(int colour, int begin, int end);
    void SearchInterlevel(int begin, int end);
    void ClosePass(int pass);
    // The nine passes at once, for a caller on a team: SearchChunks over
    // [0, SearchChunkCount()) in ranges of any size, then ClosePasses alone,
    // in place of each pass and its closing one after another. Every chunk
    // writes only its own lists and reads what no pass writes, so the lists,
    // and the packets the closing makes of them in pass order, are the same.
    void SearchChunks(int begin, int end);
    void ClosePasses();
    void CopyChunks(int begin, int end);
    // How many chunks one range of CopyChunks copies into place.
    static constexpr int copy_grain = 32;

    // Refills the density group's constraint list with the active fluid
    // particles, in active-list order.
    void CountFluidParticles();

    int GetCapacity() const { return capacity; }

    Solver* solver;
    int capacity;
    // The active list of the last Update, sorted ascending.
    std::vector<int> previousActive;
    // The key of each particle's cell, "none" for a particle in no cell.
    // FindMovingParticles writes the new keys; the cells follow in the stages
    // after it, so the two agree again once an update is complete.
    std::vector<CellIndex> particleCells;
    // The cells of each colour, rebuilt by every UpdateNeighbourLists.
    std::array<std::vector<const Cell*>, 8> cellGroups;

private:
    // What the pair test reads of one particle, gathered per cell before the
    // search so that the inner loops stream through one contiguous array
    // instead of six scattered host arrays.
    struct alignas(16) PairCandidate
    {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Vector4 predicted; // positions + velocities * dt
        int32_t phase;
        float radius;    // first principal radius
        float stick;     // the collision material's stick distance, 0 without one
        float smoothing; // smoothing radius, 0 without the density group's array
    };

    // The arrays and constants of one pass.
    struct Inputs
    {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Vector4 dimensionMask = Vector4(1, 1, 1, 0);
        const Vector4* positions = nullptr;
        const Vector4* velocities = nullptr;
        const Vector4* restPositions = nullptr;
        const Vector4* principalRadii = nullptr;
        const Quaternion* orientations = nullptr;
        const int* phases = nullptr;
        const float* smoothingRadii = nullptr;
        const std::shared_ptr<CollisionMaterial>* materials = nullptr;
        float dt = 0.0f;
        bool planar = false;
        bool fluidCells = false; // the density group is enabled: fluid cells fit the smoothing radius
    };

    // A contact as the search finds it: what the pair test computes, without
    // the fields the contact solve fills in (under half a Contact's size).
    struct alignas(16) FoundContact
    {
        EIGEN_MAKE_ALIGNED_OPERATOR_NEW
        Vector4 point;
        Vector4 normal;
        float distance;
        int32_t bodyA, bodyB;
    };
    using FoundContacts = AlignedVector<FoundContact>;

    // A chunk's own lists: each chunk of a pass writes only its own, the
    // pass's closing task places them, in chunk order, after those of earlier
    // chunks and passes, and a last parallel pass copies every chunk's lists
    // into place. A cache line each: every append writes a list's end, and
    // neighbouring chunks run on different threads. The lists keep their room
    // from one search to the next.
    struct alignas(64) ChunkLists
    {
        FoundContacts contacts;
        AlignedVector<Interaction> interactions;
        uint32_t contactOffset = 0;
        uint32_t interactionOffset = 0;
    };
    // The eight colour passes and the interlevel pass.
    static constexpr int pass_count = 9;

    Inputs MakeInputs(const DensityConstraintGroup& density, const Vector4* positions,
                      const Vector4* velocities, const Vector4* restPositions, const Vector4* principalRadii,
                      const int* phases, float dt) const;
    static PairCandidate MakeCandidate(const Inputs& in, int p);

    // The level of the last cell size seen: particles of one kind share a
    // size, and the logarithm is the dearest part of a key.
    struct LevelCache
    {
        float size = std::numeric_limits<float>::quiet_NaN();
        int level = 0;
        float inverseCellSize = 1.0f;
    };
    CellIndex CellKey(const PairCandidate& candidate, LevelCache& cache) const;

    ChunkLists& StartChunk(int pass, int begin);

    // The cell searches; the first particle of every pair comes from `cell`,
    // except for the cross pairs of IntraLevelNeighbours, between two other
    // cells of the block whose corner is `cell`. IntraLevelNeighboursBack
    // finds only the back neighbours whose block corner is empty.
    //
    // What the searches read of a cell, in one place: where its candidates
    // start and how many there are (its particle indices are at the same
    // places of m_candidateItems), and its group when none of its particles
    // collides with its own group, else -1. Two such cells of one group (or
    // one such cell with itself) hold no pair, and the search skips them.
    struct CellSpan
    {
        uint32_t start;
        uint32_t count;
        int32_t quiet;
    };
    void IntraCellSearch(const CellSpan& cell, ChunkLists& out) const;
    void InterCellSearch(const CellSpan& a, const CellSpan& b, ChunkLists& out) const;
    void IntraLevelNeighbours(const CellIndex& key, const CellSpan& cell, ChunkLists& out) const;
    void IntraLevelNeighboursBack(const CellIndex& key, const CellSpan& cell, ChunkLists& out) const;
    void InterLevelNeighbours(const CellIndex& key, const CellSpan& cell, ChunkLists& out) const;
    // MakeNeighbours on gathered candidates; the contact is made out of line,
    // for the few pairs that pass the distance test.
    static void PairTest(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b, int j,
                         FoundContacts& contacts, AlignedVector<Interaction>& interactions);
    // What PairTest does with a pair that passed its tests, for the
    // four-wide test, which keeps no flags of the pair.
    static void KeepPair(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b, int j,
                         FoundContacts& contacts, AlignedVector<Interaction>& interactions);
    // PairTest of `a` against candidates [from, count) of one cell, four at a
    // time where the machine has four-wide floats.
    static void TestAgainst(const Inputs& in, const PairCandidate& a, int i, const PairCandidate* b,
                            const int* items, size_t from, size_t count, ChunkLists& out);
    static void MakeContact(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b, int j,
                            bool sameGroup, FoundContacts& contacts);

    size_t CellPosition(const Cell& cell) const { return static_cast<size_t>(&cell - cells.data()); }

    // The search's own index of the cells: an open-addressing table of keys
    // and spans, filled by GatherCandidates (on any threads at once) and
    // read by the cell searches. A neighbour lookup in it reads one slot or
    // a few adjacent ones; in the grid's map it reads a bucket, a node
    // allocated somewhere else and then the cell, which at a million
    // particles made the lookups a third of the step, in cache misses. The
    // slot holds the cell's span itself: a lookup that went on to the cell,
    // its item list and per-cell arrays took three more misses at a million
    // particles, whose neighbours lie far apart in memory.
    // Slots of an earlier search are told apart by their stamp, so the table
    // is not cleared between searches, and it grows only with the cells.
    struct IndexSlot
    {
        CellIndex key;
        uint32_t stamp; // the search that filled the slot; written atomically while the table fills
        CellSpan span;
    };
    static_assert(sizeof(IndexSlot) == 32, "an index slot is half a cache line");
    void PrepareIndex(size_t cellCount);
    void IndexCell(const CellIndex& key, const CellSpan& span);
    const CellSpan* FindIndexed(const CellIndex& key) const;
    std::vector<IndexSlot> m_index;
    size_t m_indexMask = 0;
    uint32_t m_indexStamp = 0;
    void EraseFromCell(int p, const CellIndex& key);
    // The position of the cell at `key` in `cells`, no_cell when there is none.
    static constexpr uint32_t no_cell = UINT32_MAX;
    uint32_t CellPositionOf(const CellIndex& key) const;

    Inputs m_inputs;
    // Update: the active list it works on (the copy its tasks read), the
    // records of each 64-particle range at that range's start, each range's
    // record count, and the particles that left the active list. Beside each
    // record, the positions of the cell it leaves and of the cell it enters
    // (no_cell: none, or not made yet), so that the re-binning of the cells
    // can be split between threads by cell.
    std::vector<int> m_active;
    std::vector<MovingParticle> m_movingSlots;
    std::vector<uint32_t> m_movingFrom;
    std::vector<uint32_t> m_movingTo;
    std::vector<int> m_movingCounts;
    std::vector<int> m_removed;
    int m_movingChunks = 0;
    int m_rebinRanges = 1;
    // The first cell whose map entry FinishRebin left to renumber.
    size_t m_renumberFrom = 0;

    // UpdateNeighbourLists: the candidates of cell k, in the order of its
    // items, are the m_cellSpans[k].count from m_cellSpans[k].start of
    // m_candidates; their particle indices are at the same places of
    // m_candidateItems.
    AlignedVector<PairCandidate> m_candidates;
    std::vector<int> m_candidateItems;
    std::vector<CellSpan> m_cellSpans;
    // Each pass's chunks; chunk k of a pass covers its cells [4 k, 4 k + 4).
    std::array<std::vector<ChunkLists>, pass_count> m_passChunks;
    // Where each pass starts in the numbering of all chunks of all passes.
    std::array<int, pass_count + 1> m_passStart{};
    size_t m_contactCount = 0;
    size_t m_interactionCount = 0;
    ParticleCollisionConstraintGroup* m_collision = nullptr;
    DensityConstraintGroup* m_density = nullptr;
};
} // namespace Quor
