#include "particles/ParticleGrid.h"

#include "collision/CollisionMaterial.h"
#include "constraints/ConstraintType.h"
#include "core/Assert.h"
#include "core/Profiler.h"
#include "core/TaskManager.h"
#include "math/Bounds.h"
#include "math/Hash.h"
#include "math/MathUtils.h"
#include "particles/ParticleCollisionConstraintGroup.h"
#include "solver/Solver.h"

#include <algorithm>
#include <cmath>
#include <functional>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace Quor
{
const CellIndex ParticleGrid::neighbor_cell_offsets_[13] = {
    {1, 0, 0, 0},  {0, 1, 0, 0},   {1, 1, 0, 0},  {0, 0, 1, 0},  {1, 0, 1, 0},  {0, 1, 1, 0}, {1, 1, 1, 0},
    {-1, 1, 0, 0}, {-1, -1, 1, 0}, {0, -1, 1, 0}, {1, -1, 1, 0}, {-1, 0, 1, 0}, {-1, 1, 1, 0}};

const CellIndex ParticleGrid::neighbor_cell_offsets_2D_[4] = {
    {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0}, {-1, 1, 0, 0}};

namespace
{
// Cell coordinates add with wrap-around: a key saturated at the int range
// (a particle at an infinite or NaN position) has neighbours like any other,
// instead of overflowing.
inline int32_t WrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline CellIndex Offset(const CellIndex& key, const CellIndex& offset)
{
    return CellIndex{WrapAdd(key.x, offset.x), WrapAdd(key.y, offset.y), WrapAdd(key.z, offset.z), key.level};
}

// FloorToCell of the x, y and z lanes at once: every particle's key is
// computed every step, and three scalar floors with their range checks are
// most of that work.
inline void CellCoordinates(const Vector4& value, int32_t& x, int32_t& y, int32_t& z)
{
#if defined(__SSE2__) || defined(_M_X64)
    // Clamp first (max puts NaN on the low bound: it returns its second
    // operand when either is NaN); in range, truncation is exact and is one
    // too high exactly where the value is a negative non-integer.
    __m128 v = _mm_max_ps(_mm_load_ps(value.data()), _mm_set1_ps(-2147483648.0f));
    v = _mm_min_ps(v, _mm_set1_ps(2147483520.0f));
    const __m128i truncated = _mm_cvttps_epi32(v);
    const __m128 above = _mm_cmpgt_ps(_mm_cvtepi32_ps(truncated), v);
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi32(truncated, _mm_castps_si128(above)));
    x = lanes[0];
    y = lanes[1];
    z = lanes[2];
#else
    x = FloorToCell(value.x());
    y = FloorToCell(value.y());
    z = FloorToCell(value.z());
#endif
}

inline bool Enabled(const Solver& solver, int type)
{
    return solver.GetConstraintGroup(type)->IsEnabled();
}
} // namespace

ParticleGrid::ParticleGrid(Solver* owner, int n)
    : solver(owner), capacity(n), particleCells(static_cast<size_t>(std::max(n, 0)), none_cell)
{
}

ParticleGrid::~ParticleGrid() = default;

void ParticleGrid::SetCapacity(int n)
{
    const size_t size = static_cast<size_t>(std::max(n, 0));
    if (size < particleCells.size())
    {
        // Shrinking allocates nothing, so nothing below can throw.
        const auto first = std::lower_bound(previousActive.begin(), previousActive.end(), n);
        const bool leaving = first != previousActive.end();
        for (auto p = first; p != previousActive.end(); ++p)
            EraseFromCell(*p, particleCells[static_cast<size_t>(*p)]);
        previousActive.erase(first, previousActive.end());
        particleCells.resize(size, none_cell);
        if (leaving)
            RemoveEmptyCells();
    }
    else
    {
        particleCells.resize(size, none_cell);
    }
    capacity = n;
}

// ---------------------------------------------------------------------------
// Keys and candidates

ParticleGrid::Inputs ParticleGrid::MakeInputs(const DensityConstraintGroup& density, const Vector4* positions,
                                              const Vector4* velocities, const Vector4* restPositions,
                                              const Vector4* principalRadii, const int* phases,
                                              float dt) const
{
    Inputs in;
    in.dimensionMask = solver->dimensionMask;
    in.positions = positions;
    in.velocities = velocities;
    in.restPositions = restPositions;
    in.principalRadii = principalRadii;
    in.orientations = solver->orientations;
    in.phases = phases;
    in.smoothingRadii = density.smoothingRadii;
    in.materials = solver->collisionMaterials.empty() ? nullptr : solver->collisionMaterials.data();
    in.dt = dt;
    in.planar = solver->parameters.mode == 1;
    in.fluidCells = density.IsEnabled();
    return in;
}

ParticleGrid::PairCandidate ParticleGrid::MakeCandidate(const Inputs& in, int p)
{
    PairCandidate c;
    if (in.velocities)
        c.predicted = in.positions[p] + in.velocities[p] * in.dt;
    else
        c.predicted = in.positions[p];
    c.phase = in.phases ? in.phases[p] : 0;
    c.radius = in.principalRadii ? in.principalRadii[p].x() : 0.0f;
    const CollisionMaterial* material = in.materials ? in.materials[p].get() : nullptr;
    c.stick = material ? material->stickDistance : 0.0f;
    c.smoothing = in.smoothingRadii ? in.smoothingRadii[p] : 0.0f;
    return c;
}

CellIndex ParticleGrid::CellKey(const PairCandidate& c, LevelCache& cache) const
{
    // Big enough that a particle's contacts (1.2 radii plus the stick
    // distance on each side) and, for fluids, its smoothing radius fall
    // within the neighbouring cells at its level.
    float size = 2.2f * c.radius + 2.0f * c.stick;
    if (m_inputs.fluidCells && (c.phase & QuorPhaseFluid))
        size = std::max(size, c.smoothing);
    if (!(size == cache.size))
    {
        cache.size = size;
        cache.level = GridLevelForSize(size, minCellSize);
        // A power of two: multiplying by its reciprocal is exact and gives
        // the same coordinates as dividing by it.
        cache.inverseCellSize = 1.0f / CellSizeOfLevel(cache.level);
    }
    CellIndex key;
    CellCoordinates(c.predicted * cache.inverseCellSize, key.x, key.y, key.z);
    if (m_inputs.planar)
        key.z = 0;
    key.level = cache.level;
    return key;
}

// ---------------------------------------------------------------------------
// Update

std::shared_ptr<Task> ParticleGrid::Update(const DensityConstraintGroup& density, const Vector4* positions,
                                           const Vector4* velocities, const Vector4* principalRadii,
                                           const int* phases, const std::vector<int>& activeParticles,
                                           float dt)
{
    if (!BeginUpdate(density, positions, velocities, principalRadii, phases, activeParticles, dt))
        return nullptr;
    const int count = UpdateCount();

    // Everything is made and linked before anything starts, so a failed
    // allocation leaves no stage running.
    TaskManager& manager = *solver->taskManager;
    std::shared_ptr<Task> finish =
        manager.CreateTask([this] { UpdateMovingParticles(); }, "UpdateMovingParticles", false);
    if (count < particle_grain)
    {
        if (count > 0)
        {
            ProfileScope sample("FindMovingParticles", 2);
            FindMovingParticles(0, count);
        }
        manager.Schedule(finish);
        return finish;
    }
    std::shared_ptr<Task> find =
        manager.CreateParallelTask([this](int begin, int end) { FindMovingParticles(begin, end); }, count,
                                   particle_grain, "FindMovingParticles", false);
    manager.Chain(find, finish);
    manager.Schedule(find);
    return finish;
}

bool ParticleGrid::BeginUpdate(const DensityConstraintGroup& density, const Vector4* positions,
                               const Vector4* velocities, const Vector4* principalRadii, const int* phases,
                               const std::vector<int>& activeParticles, float dt)
{
    m_inputs = MakeInputs(density, positions, velocities, nullptr, principalRadii, phases, dt);
    if (positions)
        m_active.assign(activeParticles.begin(), activeParticles.end());
    else
        m_active.clear();
    // Nothing was active and nothing is: the grid is empty and stays so.
    if (m_active.empty() && previousActive.empty())
        return false;

    const int chunks = (UpdateCount() + particle_grain - 1) / particle_grain;
    if (m_movingSlots.size() < m_active.size())
    {
        m_movingSlots.resize(m_active.size());
        m_movingFrom.resize(m_active.size());
        m_movingTo.resize(m_active.size());
    }
    if (m_movingCounts.size() < static_cast<size_t>(chunks))
        m_movingCounts.resize(static_cast<size_t>(chunks));
    return true;
}

void ParticleGrid::FindMovingParticles(int begin, int end)
{
    // Each range writes its records at its own start and its count in its own
    // slot: the ranges follow from the count and the grain alone, so the
    // merged list does not depend on which thread ran which range, or when.
    // The cells a particle leaves and enters are looked up here, in parallel,
    // while nothing changes the map; a cell that does not exist yet is made
    // by PrepareRebin.
    MovingParticle* out = m_movingSlots.data() + begin;
    uint32_t* from = m_movingFrom.data() + begin;
    uint32_t* to = m_movingTo.data() + begin;
    int moved = 0;
    LevelCache cache;
    for (int i = begin; i < end; ++i)
    {
        const int p = m_active[static_cast<size_t>(i)];
        QUOR_ASSERT(p >= 0 && p < capacity, "active particle index out of range (must be below capacity)");
        QUOR_ASSERT(i == 0 || m_active[static_cast<size_t>(i) - 1] < p,
                    "active particles must be sorted ascending without repeats");
        const CellIndex key = CellKey(MakeCandidate(m_inputs, p), cache);
        CellIndex& current = particleCells[static_cast<size_t>(p)];
        if (key == current)
            continue;
        from[moved] = CellPositionOf(current);
        to[moved] = CellPositionOf(key);
        out[moved++] = MovingParticle{key, p};
        current = key;
    }
    m_movingCounts[static_cast<size_t>(begin / particle_grain)] = moved;
}

uint32_t ParticleGrid::CellPositionOf(const CellIndex& key) const
{
    if (key == none_cell)
        return no_cell;
    const auto found = cellIndices.find(key);
    return found == cellIndices.end() ? no_cell : found->second;
}

void ParticleGrid::EraseFromCell(int p, const CellIndex& key)
{
    if (key == none_cell)
        return;
    const auto found = cellIndices.find(key);
    if (found != cellIndices.end())
        cells[found->second].Erase(p);
}

void ParticleGrid::PrepareRebin()
{
    const size_t count = m_active.size();
    m_movingChunks = static_cast<int>((count + particle_grain - 1) / particle_grain);

    // Both lists are sorted: one merge walk finds the particles that left.
    // Most steps keep the list as it was, which one comparison shows.
    m_removed.clear();
    const bool sameList = previousActive.size() == count &&
                          std::equal(previousActive.begin(), previousActive.end(), m_active.begin());
    for (size_t a = 0, b = 0; !sameList && a < previousActive.size();)
    {
        if (b == count || previousActive[a] < m_active[b])
            m_removed.push_back(previousActive[a++]);
        else if (m_active[b] < previousActive[a])
            ++b;
        else
            ++a, ++b;
    }
    // The lists trade buffers, so neither allocates once both have grown.
    previousActive.swap(m_active);

    // A particle that left is in none of the moving records, so its removal
    // commutes with the moves below. Cells emptied here keep their positions
    // until FinishRebin drops them.
    for (const int p : m_removed)
    {
        CellIndex& key = particleCells[static_cast<size_t>(p)];
        EraseFromCell(p, key);
        key = none_cell;
    }

    // The new cells are made in the order of the records that first enter
    // them, as a one-by-one re-binning makes them, so the order of the cells
    // is the same whoever found the records.
    for (int chunk = 0; chunk < m_movingChunks; ++chunk)
    {
        const size_t begin = static_cast<size_t>(chunk) * particle_grain;
        const int moved = m_movingCounts[static_cast<size_t>(chunk)];
        for (int k = 0; k < moved; ++k)
        {
            uint32_t& target = m_movingTo[begin + static_cast<size_t>(k)];
            if (target == no_cell)
            {
                const Cell& cell = GetCell(m_movingSlots[begin + static_cast<size_t>(k)].cell);
                target = static_cast<uint32_t>(CellPosition(cell));
            }
        }
    }

    // Each range of cells scans every record, so the scans cost ranges x
    // records; a range of a few thousand cells keeps that a small part of
    // the moves themselves while giving a team enough ranges to share.
    constexpr size_t kCellsPerRange = 2048;
    constexpr size_t kMaxRanges = 64;
    m_rebinRanges = static_cast<int>(std::clamp<size_t>(cells.size() / kCellsPerRange, 1, kMaxRanges));
}

void ParticleGrid::RebinCells(int begin, int end)
{
    // A range owns the cells [lo, hi) and applies the records that touch
    // them in record order. A moving particle leaves one cell and enters
    // another, and no record enters a cell it then leaves, so every cell ends
    // as its remaining items in their order followed by its arrivals in
    // record order: the grid a one-by-one re-binning leaves, for any split.
    const size_t cellCount = cells.size();
    const size_t ranges = static_cast<size_t>(m_rebinRanges);
    for (int range = begin; range < end; ++range)
    {
        const uint32_t lo = static_cast<uint32_t>(cellCount * static_cast<size_t>(range) / ranges);
        const uint32_t hi = static_cast<uint32_t>(cellCount * (static_cast<size_t>(range) + 1) / ranges);
        for (int chunk = 0; chunk < m_movingChunks; ++chunk)
        {
            const size_t first = static_cast<size_t>(chunk) * particle_grain;
            const size_t last = first + static_cast<size_t>(m_movingCounts[static_cast<size_t>(chunk)]);
            for (size_t k = first; k < last; ++k)
            {
                const uint32_t source = m_movingFrom[k];
                const uint32_t target = m_movingTo[k];
                // Unsigned differences: one comparison per bound, and no_cell is in no range.
                if (source - lo < hi - lo)
                    cells[source].Erase(m_movingSlots[k].index);
                if (target - lo < hi - lo)
                    cells[target].items.push_back(m_movingSlots[k].index);
            }
        }
    }
}

void ParticleGrid::FinishRebin()
{
    m_renumberFrom = DropEmptyCells();
}

int ParticleGrid::RenumberCount() const
{
    return static_cast<int>(cells.size() - m_renumberFrom);
}

void ParticleGrid::RenumberMovedCells(int begin, int end)
{
    RenumberCells(m_renumberFrom + static_cast<size_t>(begin), m_renumberFrom + static_cast<size_t>(end));
}

void ParticleGrid::UpdateMovingParticles()
{
    PrepareRebin();
    RebinCells(0, m_rebinRanges);
    FinishRebin();
    RenumberMovedCells(0, RenumberCount());
}

// ---------------------------------------------------------------------------
// Neighbour lists

std::shared_ptr<Task> ParticleGrid::UpdateNeighbourLists(ParticleCollisionConstraintGroup& collision,
                                                         DensityConstraintGroup& density,
                                                         const Vector4* positions, const Vector4* velocities,
                                                         const Vector4* restPositions,
                                                         const Vector4* principalRadii, const int* phases,
                                                         float dt, const std::shared_ptr<Task>& then)
{
    TaskManager& manager = *solver->taskManager;
    if (!BeginNeighbourSearch(collision, density, positions, velocities, restPositions, principalRadii,
                              phases, dt))
    {
        manager.Schedule(then);
        return then;
    }
    const int cellCount = CellCount();
    const int chunkCount = SearchChunkCount();

    // The graph is built whole and started at its head, so that a failed
    // allocation leaves nothing running. The passes run one after another,
    // each followed by its closing task, which places its chunks' pairs after
    // those of the chunks and passes before them.
    std::shared_ptr<Task> head;
    std::shared_ptr<Task> last;
    const auto append = [&](std::shared_ptr<Task> next)
    {
        if (last)
            manager.Chain(last, next);
        else
            head = next;
        last = std::move(next);
    };
    // A loop with nothing before it and less than a chunk of work runs here
    // and now, as a parallel loop would.
    const auto loop = [&](std::function<void(int, int)> body, int count, int grain, const char* name)
    {
        if (count == 0)
            return;
        if (!last && count < grain)
        {
            ProfileScope sample(name, 2);
            body(0, count);
            return;
        }
        append(manager.CreateParallelTask(std::move(body), count, grain, name, false));
    };

    loop([this](int begin, int end) { GatherCandidates(begin, end); }, static_cast<int>(cellCount),
         particle_grain, "GatherParticles");
    for (int colour = 0; colour < 8; ++colour)
    {
        loop([this, colour](int begin, int end) { SearchColour(colour, begin, end); },
             static_cast<int>(cellGroups[static_cast<size_t>(colour)].size()), cell_grain, "IntralevelCells");
        append(manager.CreateTask([this, colour] { ClosePass(colour); }, "", false));
    }
    loop([this](int begin, int end) { SearchInterlevel(begin, end); }, static_cast<int>(cellCount),
         cell_grain, "InterlevelCells");
    append(manager.CreateTask([this] { ClosePass(8); }, "", false));
    loop([this](int begin, int end) { CopyChunks(begin, end); }, chunkCount, copy_grain,
         "CopyNeighbourLists");
    if (then)
        append(then);
    manager.Schedule(head);
    return last;
}

bool ParticleGrid::BeginNeighbourSearch(ParticleCollisionConstraintGroup& collision,
                                        DensityConstraintGroup& density, const Vector4* positions,
                                        const Vector4* velocities, const Vector4* restPositions,
                                        const Vector4* principalRadii, const int* phases, float dt)
{
    m_collision = &collision;
    m_density = &density;
    density.packetEnds.clear();
    density.groupEnds.clear();
    for (auto& group : cellGroups)
        group.clear();

    if (cells.empty() || !positions)
    {
        // What the nine passes leave for an empty grid: eight empty colour
        // groups and the interlevel group's one (empty) packet.
        collision.contacts.clear();
        density.interactions.clear();
        density.packetEnds.push_back(0);
        density.groupEnds.assign(8, 0);
        density.groupEnds.push_back(1);
        return false;
    }
    // The contact and interaction lists are not cleared here: the last pass
    // sizes them to what the search found and writes every record, so that
    // a list of the same length as last time is overwritten in place rather
    // than emptied and filled again.

    m_inputs = MakeInputs(density, positions, velocities, restPositions, principalRadii, phases, dt);
    const size_t cellCount = cells.size();
    m_cellSpans.resize(cellCount);
    PrepareIndex(cellCount);
    uint32_t total = 0;
    for (size_t k = 0; k < cellCount; ++k)
    {
        const Cell& cell = cells[k];
        const uint32_t count = static_cast<uint32_t>(cell.items.size());
        // The quiet group is found when the candidates are gathered.
        m_cellSpans[k] = CellSpan{total, count, -1};
        total += count;
        cellGroups[static_cast<size_t>(CellGroupIndex(cell.index))].push_back(&cell);
    }
    if (m_candidates.size() < total)
    {
        m_candidates.resize(total);
        m_candidateItems.resize(total);
    }
    int chunkCount = 0;
    for (int pass = 0; pass < pass_count; ++pass)
    {
        const size_t passCells = pass < 8 ? cellGroups[static_cast<size_t>(pass)].size() : cellCount;
        const size_t chunks = (passCells + cell_grain - 1) / cell_grain;
        std::vector<ChunkLists>& lists = m_passChunks[static_cast<size_t>(pass)];
        if (lists.size() < chunks)
            lists.resize(chunks);
        m_passStart[static_cast<size_t>(pass)] = chunkCount;
        chunkCount += static_cast<int>(chunks);
    }
    m_passStart[pass_count] = chunkCount;
    m_contactCount = 0;
    m_interactionCount = 0;
    return true;
}

void ParticleGrid::GatherCandidates(int begin, int end)
{
    for (int k = begin; k < end; ++k)
    {
        const Cell& cell = cells[static_cast<size_t>(k)];
        CellSpan& span = m_cellSpans[static_cast<size_t>(k)];
        PairCandidate* out = m_candidates.data() + span.start;
        int* items = m_candidateItems.data() + span.start;
        // Whether every particle of the cell is of one group and none
        // collides with its own group: then no two of them, and none of them
        // with a particle of another such cell of that group, can make a pair.
        int32_t quiet =
            cell.items.empty() ? -1 : MakeCandidate(m_inputs, cell.items.front()).phase & QuorPhaseGroupMask;
        for (const int p : cell.items)
        {
            *out = MakeCandidate(m_inputs, p);
            *items++ = p;
            if ((out->phase & QuorPhaseGroupMask) != quiet || (out->phase & QuorPhaseSelfCollide))
                quiet = -1;
            ++out;
        }
        span.quiet = quiet;
        IndexCell(cell.index, span);
    }
}

namespace
{
// Where a cell's slot search starts: the eight cells of each 2 x 2 x 2 block
// (aligned on even coordinates) share eight adjacent slots, a quarter of a
// kilobyte, placed by the grids' hash of the block with its bits mixed down.
// A block corner's forward neighbours are then looked up in one or a few
// such runs instead of at seven random places of a table that, at a million
// cells, is far past the last-level cache.
inline size_t IndexHash(const CellIndex& key)
{
    const CellIndex block{key.x >> 1, key.y >> 1, key.z >> 1, key.level};
    const size_t within = static_cast<size_t>((key.x & 1) | ((key.y & 1) << 1) | ((key.z & 1) << 2));
    return (static_cast<size_t>(HashMix(CellIndexHash()(block))) << 3) | within;
}
} // namespace

void ParticleGrid::PrepareIndex(size_t cellCount)
{
    // At most half full, so that probe runs stay short.
    size_t size = 64;
    while (size < 2 * cellCount)
        size *= 2;
    if (m_index.size() < size)
    {
        m_index.assign(size, IndexSlot{});
        m_indexStamp = 0;
    }
    m_indexMask = m_index.size() - 1;
    if (++m_indexStamp == 0)
    {
        for (IndexSlot& slot : m_index)
            slot.stamp = 0;
        m_indexStamp = 1;
    }
}

void ParticleGrid::IndexCell(const CellIndex& key, const CellSpan& span)
{
    // Every key is filed once, so a thread that files one never needs to
    // read another's key: it takes the first slot whose stamp is older than
    // this search's, and the exchange on the stamp makes the slot its own.
    // Relaxed: the searches read the table only after the wait that follows
    // the gathering, which orders these writes before them.
    const uint32_t stamp = m_indexStamp;
    for (size_t i = IndexHash(key) & m_indexMask;; i = (i + 1) & m_indexMask)
    {
        IndexSlot& slot = m_index[i];
        uint32_t seen = __atomic_load_n(&slot.stamp, __ATOMIC_RELAXED);
        if (seen != stamp &&
            __atomic_compare_exchange_n(&slot.stamp, &seen, stamp, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        {
            slot.key = key;
            slot.span = span;
            return;
        }
    }
}

const ParticleGrid::CellSpan* ParticleGrid::FindIndexed(const CellIndex& key) const
{
    for (size_t i = IndexHash(key) & m_indexMask;; i = (i + 1) & m_indexMask)
    {
        const IndexSlot& slot = m_index[i];
        if (slot.stamp != m_indexStamp)
            return nullptr;
        if (slot.key == key)
            return &slot.span;
    }
}

ParticleGrid::ChunkLists& ParticleGrid::StartChunk(int pass, int begin)
{
    // Ranges follow from the count and the grain alone, so a range's start
    // names its chunk whichever thread runs it.
    ChunkLists& out = m_passChunks[static_cast<size_t>(pass)][static_cast<size_t>(begin / cell_grain)];
    out.contacts.clear();
    out.interactions.clear();
    return out;
}

void ParticleGrid::SearchColour(int colour, int begin, int end)
{
    ChunkLists& out = StartChunk(colour, begin);
    const std::vector<const Cell*>& group = cellGroups[static_cast<size_t>(colour)];
    for (int c = begin; c < end; ++c)
    {
        const Cell& cell = *group[static_cast<size_t>(c)];
        const CellSpan& span = m_cellSpans[CellPosition(cell)];
        IntraCellSearch(span, out);
        IntraLevelNeighbours(cell.index, span, out);
    }
}

void ParticleGrid::SearchInterlevel(int begin, int end)
{
    ChunkLists& out = StartChunk(8, begin);
    for (int c = begin; c < end; ++c)
    {
        const CellIndex& key = cells[static_cast<size_t>(c)].index;
        const CellSpan& span = m_cellSpans[static_cast<size_t>(c)];
        IntraLevelNeighboursBack(key, span, out);
        InterLevelNeighbours(key, span, out);
    }
}

void ParticleGrid::SearchChunks(int begin, int end)
{
    // Chunks are numbered pass after pass; chunk k of a pass covers its cells
    // [k cell_grain, (k + 1) cell_grain).
    size_t pass = static_cast<size_t>(std::upper_bound(m_passStart.begin(), m_passStart.end(), begin) -
                                      m_passStart.begin() - 1);
    for (int k = begin; k < end; ++k)
    {
        while (k >= m_passStart[pass + 1])
            ++pass;
        const int passCells = pass < 8 ? ColourCellCount(static_cast<int>(pass)) : CellCount();
        const int first = (k - m_passStart[pass]) * cell_grain;
        const int last = std::min(first + cell_grain, passCells);
        if (pass < 8)
            SearchColour(static_cast<int>(pass), first, last);
        else
            SearchInterlevel(first, last);
    }
}

void ParticleGrid::ClosePasses()
{
    for (int pass = 0; pass < pass_count; ++pass)
        ClosePass(pass);
}

void ParticleGrid::ClosePass(int pass)
{
    // A colour pass closes one packet per chunk that found interactions. All
    // pairs of a chunk lie within the 2 x 2 x 2 blocks of same-level cells
    // whose lowest corners are its cells, and the blocks of one colour never
    // share a cell, so no two packets of the group share a particle. The
    // last pass's pairs (across levels, and between neighbours whose block
    // corner is empty) have no such structure: they are one packet, which one
    // thread solves.
    const bool colour = pass < 8;
    std::vector<int>& packetEnds = m_density->packetEnds;
    const int chunks = m_passStart[static_cast<size_t>(pass) + 1] - m_passStart[static_cast<size_t>(pass)];
    std::vector<ChunkLists>& lists = m_passChunks[static_cast<size_t>(pass)];
    for (int k = 0; k < chunks; ++k)
    {
        ChunkLists& chunk = lists[static_cast<size_t>(k)];
        chunk.contactOffset = static_cast<uint32_t>(m_contactCount);
        chunk.interactionOffset = static_cast<uint32_t>(m_interactionCount);
        m_contactCount += chunk.contacts.size();
        m_interactionCount += chunk.interactions.size();
        if (colour && !chunk.interactions.empty())
            packetEnds.push_back(static_cast<int>(m_interactionCount));
    }
    if (!colour)
    {
        packetEnds.push_back(static_cast<int>(m_interactionCount));
        m_collision->contacts.resize(m_contactCount);
        m_density->interactions.resize(m_interactionCount);
    }
    m_density->groupEnds.push_back(static_cast<int>(packetEnds.size()));
}

void ParticleGrid::CopyChunks(int begin, int end)
{
    // Chunks are numbered pass after pass; each copies its lists to the
    // places its pass's closing task gave them.
    size_t pass = static_cast<size_t>(std::upper_bound(m_passStart.begin(), m_passStart.end(), begin) -
                                      m_passStart.begin() - 1);
    Contact* contacts = m_collision->contacts.data();
    Interaction* interactions = m_density->interactions.data();
    for (int k = begin; k < end; ++k)
    {
        while (k >= m_passStart[pass + 1])
            ++pass;
        const ChunkLists& chunk = m_passChunks[pass][static_cast<size_t>(k - m_passStart[pass])];
        Contact* out = contacts + chunk.contactOffset;
        for (const FoundContact& found : chunk.contacts)
            *out++ = Contact(found.point, found.normal, found.distance, found.bodyA, found.bodyB);
        std::copy(chunk.interactions.begin(), chunk.interactions.end(),
                  interactions + chunk.interactionOffset);
    }
}

// ---------------------------------------------------------------------------
// Cell searches

void ParticleGrid::IntraCellSearch(const CellSpan& cell, ChunkLists& out) const
{
    if (cell.quiet >= 0)
        return;
    const PairCandidate* c = m_candidates.data() + cell.start;
    const int* items = m_candidateItems.data() + cell.start;
    const size_t n = cell.count;
    for (size_t a = 0; a < n; ++a)
        TestAgainst(m_inputs, c[a], items[a], c, items, a + 1, n, out);
}

void ParticleGrid::InterCellSearch(const CellSpan& first, const CellSpan& second, ChunkLists& out) const
{
    if (first.quiet >= 0 && first.quiet == second.quiet)
        return;
    const PairCandidate* ca = m_candidates.data() + first.start;
    const PairCandidate* cb = m_candidates.data() + second.start;
    const int* ia = m_candidateItems.data() + first.start;
    const int* ib = m_candidateItems.data() + second.start;
    const size_t na = first.count;
    const size_t nb = second.count;
    for (size_t a = 0; a < na; ++a)
        TestAgainst(m_inputs, ca[a], ia[a], cb, ib, 0, nb, out);
}

namespace
{
// The back-reaching offsets of the half stencils, each from the block corner
// that holds both cells of its pairs: a pair of neighbouring cells P and
// P + offset lies in the 2 x 2 x 2 (planar 2 x 2) block whose lowest corner is
// their componentwise minimum K. Seen from K, P is its forward neighbour
// `from` (-1: K itself) and the other cell its forward neighbour `to`, both
// as indices into the forward entries of the stencil.
struct CrossPair
{
    int from, to;
};
// 3D, for the back entries in table order: (-1,1,0) K+(1,0,0)/K+(0,1,0);
// (-1,-1,1) K+(1,1,0)/K+(0,0,1); (0,-1,1) K+(0,1,0)/K+(0,0,1);
// (1,-1,1) K+(0,1,0)/K+(1,0,1); (-1,0,1) K+(1,0,0)/K+(0,0,1);
// (-1,1,1) K+(1,0,0)/K+(0,1,1).
constexpr CrossPair kCrossPairs3D[6] = {{0, 1}, {2, 3}, {1, 3}, {1, 4}, {0, 3}, {0, 5}};
// Planar: (-1,1) K+(1,0)/K+(0,1).
constexpr CrossPair kCrossPairs2D[1] = {{0, 1}};
// Where the corner of a back entry's pairs lies from the searching cell,
// min(offset, 0) on every axis: one of three cells (planar: the first), given
// for each back entry in table order.
using CornerOf = int;
const CellIndex kCornerOffsets[3] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {-1, -1, 0, 0}};
// 3D: (-1,1,0) (-1,-1,1) (0,-1,1) (1,-1,1) (-1,0,1) (-1,1,1).
constexpr CornerOf kBackCorners3D[6] = {0, 2, 1, 1, 0, 0};
// Planar: (-1,1).
constexpr CornerOf kBackCorners2D[1] = {0};
} // namespace

void ParticleGrid::IntraLevelNeighbours(const CellIndex& key, const CellSpan& cell, ChunkLists& out) const
{
    // The pairs of the block whose lowest corner is this cell: with each
    // forward neighbour, then those between two of its other cells that no
    // lower corner's block holds (the cross pairs). Every pair of
    // neighbouring cells whose corner cell exists is found here, so the
    // colour groups hold all of them and the serial interlevel group only
    // the few at the surface, where the corner is empty.
    const CellIndex* table = m_inputs.planar ? neighbor_cell_offsets_2D_ : neighbor_cell_offsets_;
    const int forward = m_inputs.planar ? neighbor_forward_count_2D : neighbor_forward_count;
    const CellSpan* block[neighbor_forward_count] = {};
    for (int e = 0; e < forward; ++e)
        if ((block[e] = FindIndexed(Offset(key, table[e]))))
            InterCellSearch(cell, *block[e], out);
    const CrossPair* cross = m_inputs.planar ? kCrossPairs2D : kCrossPairs3D;
    const int crossCount = m_inputs.planar ? 1 : 6;
    for (int c = 0; c < crossCount; ++c)
        if (block[cross[c].from] && block[cross[c].to])
            InterCellSearch(*block[cross[c].from], *block[cross[c].to], out);
}

void ParticleGrid::IntraLevelNeighboursBack(const CellIndex& key, const CellSpan& cell, ChunkLists& out) const
{
    // Only pairs whose block corner is an empty cell: the colour passes
    // found the others. The six back entries (planar: one) have three
    // corners between them, each looked up once.
    const CellIndex* table = m_inputs.planar ? neighbor_cell_offsets_2D_ : neighbor_cell_offsets_;
    const int forward = m_inputs.planar ? neighbor_forward_count_2D : neighbor_forward_count;
    const int entries = m_inputs.planar ? 4 : 13;
    const CornerOf* cornerOf = m_inputs.planar ? kBackCorners2D : kBackCorners3D;
    const int corners = m_inputs.planar ? 1 : 3;
    bool filled[3] = {};
    for (int c = 0; c < corners; ++c)
        filled[c] = FindIndexed(Offset(key, kCornerOffsets[c])) != nullptr;
    for (int e = forward; e < entries; ++e)
        if (!filled[cornerOf[e - forward]])
            if (const CellSpan* other = FindIndexed(Offset(key, table[e])))
                InterCellSearch(cell, *other, out);
}

void ParticleGrid::InterLevelNeighbours(const CellIndex& cellKey, const CellSpan& cell, ChunkLists& out) const
{
    // Pairs across levels are found from the finer cell only: the coarse
    // cells around the one that holds it.
    const int level = cellKey.level;
    const int dzLimit = m_inputs.planar ? 0 : 1;
    for (auto it = levelPopulation.upper_bound(level); it != levelPopulation.end(); ++it)
    {
        const int coarseLevel = it->first;
        const float s = CellSizeOfLevel(coarseLevel - level);
        const int32_t cx = FloorToCell(static_cast<float>(cellKey.x) / s);
        const int32_t cy = FloorToCell(static_cast<float>(cellKey.y) / s);
        const int32_t cz = FloorToCell(static_cast<float>(cellKey.z) / s);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -dzLimit; dz <= dzLimit; ++dz)
                {
                    const CellIndex key{WrapAdd(cx, dx), WrapAdd(cy, dy), WrapAdd(cz, dz), coarseLevel};
                    if (const CellSpan* other = FindIndexed(key))
                        InterCellSearch(cell, *other, out);
                }
    }
}

// ---------------------------------------------------------------------------
// The pair test

inline void ParticleGrid::PairTest(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b,
                                   int j, FoundContacts& contacts, AlignedVector<Interaction>& interactions)
{
    const bool sameGroup = ((a.phase ^ b.phase) & QuorPhaseGroupMask) == 0;
    if (sameGroup && !(a.phase & b.phase & QuorPhaseSelfCollide))
        return;
    const float d2 = (a.predicted - b.predicted).cwiseProduct(in.dimensionMask).squaredNorm();
    if (a.phase & b.phase & QuorPhaseFluid)
    {
        // Fluid pairs are the density solve's, never contacts.
        const float h = std::max(a.smoothing, b.smoothing);
        if (d2 <= h * h)
            interactions.emplace_back(i, j);
        return;
    }
    const float reach = 1.2f * (a.radius + b.radius) + a.stick + b.stick;
    if (d2 > reach * reach)
        return;
    MakeContact(in, a, i, b, j, sameGroup, contacts);
}

inline void ParticleGrid::KeepPair(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b,
                                   int j, FoundContacts& contacts, AlignedVector<Interaction>& interactions)
{
    if (a.phase & b.phase & QuorPhaseFluid)
        interactions.emplace_back(i, j);
    else
        MakeContact(in, a, i, b, j, ((a.phase ^ b.phase) & QuorPhaseGroupMask) == 0, contacts);
}

namespace
{
#if defined(__SSE2__) || defined(_M_X64)
// PairTest's filter for one candidate against four, lane k for b[k]: the
// same operations in the same order, so the same pairs pass, bit for bit.
// A candidate is a predicted position and (phase, radius, stick, smoothing);
// four of each, transposed, give every field of the four as one vector.
template <class Candidate>
inline unsigned NearMask4(const Vector4& dimensionMask, const Candidate& a, const Candidate* b)
{
    const __m128 mask = _mm_load_ps(dimensionMask.data());
    const __m128 pa = _mm_load_ps(a.predicted.data());
    const float* const b0 = b[0].predicted.data();
    const float* const b1 = b[1].predicted.data();
    const float* const b2 = b[2].predicted.data();
    const float* const b3 = b[3].predicted.data();
    __m128 x = _mm_mul_ps(_mm_sub_ps(pa, _mm_load_ps(b0)), mask);
    __m128 y = _mm_mul_ps(_mm_sub_ps(pa, _mm_load_ps(b1)), mask);
    __m128 z = _mm_mul_ps(_mm_sub_ps(pa, _mm_load_ps(b2)), mask);
    __m128 w = _mm_mul_ps(_mm_sub_ps(pa, _mm_load_ps(b3)), mask);
    x = _mm_mul_ps(x, x);
    y = _mm_mul_ps(y, y);
    z = _mm_mul_ps(z, z);
    w = _mm_mul_ps(w, w);
    _MM_TRANSPOSE4_PS(x, y, z, w);
    // A four-float squared norm sums (x + z) + (y + w).
    const __m128 d2 = _mm_add_ps(_mm_add_ps(x, z), _mm_add_ps(y, w));

    static_assert(sizeof(Candidate) == 32, "a candidate is a position and four 4-byte fields");
    __m128 phase = _mm_load_ps(b0 + 4);
    __m128 radius = _mm_load_ps(b1 + 4);
    __m128 stick = _mm_load_ps(b2 + 4);
    __m128 smoothing = _mm_load_ps(b3 + 4);
    _MM_TRANSPOSE4_PS(phase, radius, stick, smoothing);
    const __m128i phases = _mm_castps_si128(phase);
    const __m128i aPhase = _mm_set1_epi32(a.phase);
    const __m128i zero = _mm_setzero_si128();
    const __m128i both = _mm_and_si128(aPhase, phases);
    const __m128i sameGroup = _mm_cmpeq_epi32(
        _mm_and_si128(_mm_xor_si128(aPhase, phases), _mm_set1_epi32(QuorPhaseGroupMask)), zero);
    const __m128i noSelf = _mm_cmpeq_epi32(_mm_and_si128(both, _mm_set1_epi32(QuorPhaseSelfCollide)), zero);
    const __m128i notFluid = _mm_cmpeq_epi32(_mm_and_si128(both, _mm_set1_epi32(QuorPhaseFluid)), zero);

    // Fluid: d2 <= h^2 with h = std::max(a, b), which is b only when a < b
    // (as _mm_max_ps(b, a) is, NaN included).
    const __m128 h = _mm_max_ps(smoothing, _mm_set1_ps(a.smoothing));
    const __m128 fluidNear = _mm_cmple_ps(d2, _mm_mul_ps(h, h));
    // Others: not d2 > reach^2 (a NaN distance goes on to the contact, as
    // in PairTest).
    const __m128 reach =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.2f), _mm_add_ps(_mm_set1_ps(a.radius), radius)),
                              _mm_set1_ps(a.stick)),
                   stick);
    const __m128 solidNear = _mm_cmpngt_ps(d2, _mm_mul_ps(reach, reach));
    const __m128 isSolid = _mm_castsi128_ps(notFluid);
    const __m128 near = _mm_or_ps(_mm_and_ps(isSolid, solidNear), _mm_andnot_ps(isSolid, fluidNear));
    const __m128 skipped = _mm_castsi128_ps(_mm_and_si128(sameGroup, noSelf));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_andnot_ps(skipped, near)));
}
#endif
} // namespace

inline void ParticleGrid::TestAgainst(const Inputs& in, const PairCandidate& a, int i, const PairCandidate* b,
                                      const int* items, size_t from, size_t count, ChunkLists& out)
{
    size_t k = from;
#if defined(__SSE2__) || defined(_M_X64)
    // Most candidates fail (a neighbour cell's particles are mostly out of
    // reach, some five in six for fluid): four tests and one branch for
    // four of them, the kept pairs taken in order.
    for (; k + 4 <= count; k += 4)
    {
        for (unsigned hits = NearMask4(in.dimensionMask, a, b + k); hits != 0; hits &= hits - 1)
        {
            const size_t n = k + static_cast<size_t>(__builtin_ctz(hits));
            KeepPair(in, a, i, b[n], items[n], out.contacts, out.interactions);
        }
    }
#endif
    for (; k < count; ++k)
        PairTest(in, a, i, b[k], items[k], out.contacts, out.interactions);
}

void ParticleGrid::MakeContact(const Inputs& in, const PairCandidate& a, int i, const PairCandidate& b, int j,
                               bool sameGroup, FoundContacts& contacts)
{
    // Particles of one body that start out overlapping (w = 1 marks a rest
    // position) would push each other apart for ever.
    if (sameGroup && in.restPositions)
    {
        const Vector4& restA = in.restPositions[i];
        const Vector4& restB = in.restPositions[j];
        const float r = a.radius + b.radius;
        if (restA.w() == 1.0f && restB.w() == 1.0f && (restA - restB).squaredNorm() < r * r)
            return;
    }

    const Vector4 d = in.positions[i] - in.positions[j];
    const float dist = d.norm();
    if (dist <= float_epsilon)
        return; // no direction to push along
    Vector4 n = d / dist;

    const auto orientation = [&in](int p)
    { return in.orientations ? in.orientations[p] : Quaternion::Identity(); };
    // Most particles are spheres, whose contacts need not read their
    // orientations.
    const auto radiusAlong = [&](int p)
    {
        Vector4 radii(0.0f, 0.0f, 0.0f, 1.0f);
        if (in.principalRadii)
            radii.head<3>() = in.principalRadii[p].head<3>();
        return IsSphere(radii) ? radii.x() : EllipsoidRadius(n, orientation(p), radii);
    };
    const float ri = radiusAlong(i);
    const float rj = radiusAlong(j);

    if (a.phase & b.phase & QuorPhaseOrientedContact)
    {
        // One-sided particles (leaves, shingles): the normal is mirrored onto
        // the side of the thinner particle's local +z face, so the other one
        // is always pushed out on that side.
        const bool iThinner = rj > ri;
        const Quaternion q = orientation(iThinner ? i : j);
        const Vector3 axis3 = q * Vector3(0.0f, 0.0f, iThinner ? -1.0f : 1.0f);
        const Vector4 axis(axis3.x(), axis3.y(), axis3.z(), 0.0f);
        const float along = axis.dot(n);
        if (along < 0.0f)
            n -= 2.0f * along * axis;
    }

    // The normal points from j towards i; a negative distance is penetration.
    contacts.push_back(FoundContact{in.positions[j] + n * rj, n, dist - (ri + rj), i, j});
}

void ParticleGrid::MakeNeighbours(int i, int j, ContactList& contacts,
                                  AlignedVector<Interaction>& interactions,
                                  const DensityConstraintGroup& density, const Vector4* positions,
                                  const Vector4* velocities, const Vector4* restPositions,
                                  const Vector4* principalRadii, const int* phases, float dt) const
{
    const Inputs in = MakeInputs(density, positions, velocities, restPositions, principalRadii, phases, dt);
    FoundContacts found;
    PairTest(in, MakeCandidate(in, i), i, MakeCandidate(in, j), j, found, interactions);
    for (const FoundContact& c : found)
        contacts.emplace_back(c.point, c.normal, c.distance, c.bodyA, c.bodyB);
}

// ---------------------------------------------------------------------------
// Host queries and the solver's passes

void ParticleGrid::GetCells(::GridCell* out) const
{
    for (size_t k = 0; k < cells.size(); ++k)
    {
        Bounds box(Vector4::Zero(), Vector4::Zero());
        GetCellBounds(box, cells[k].index);
        const Vector4 size = box.max - box.min;
        const Vector4 center = box.min + size * 0.5f;
        ::GridCell& cell = out[k];
        for (int axis = 0; axis < 3; ++axis)
        {
            cell.center[axis] = center[axis];
            cell.size[axis] = size[axis];
        }
        cell.count = static_cast<int32_t>(cells[k].items.size());
    }
}

std::shared_ptr<Task> ParticleGrid::UpdateParticleGrid(float dt)
{
    const Solver& s = *solver;
    if (!Enabled(s, Collision) && !Enabled(s, ParticleCollision) && !Enabled(s, Density))
        return nullptr;
    return Update(s.GetDensityGroup(), s.positions, s.velocities, s.principalRadii, s.phases,
                  s.activeParticles, dt);
}

std::shared_ptr<Task> ParticleGrid::GenerateParticleInteractions(float dt)
{
    Solver& s = *solver;
    if (!Enabled(s, ParticleCollision) && !Enabled(s, Density))
        return nullptr;
    auto& collision =
        static_cast<ParticleCollisionConstraintGroup&>(*s.GetConstraintGroup(ParticleCollision));
    DensityConstraintGroup& density = s.GetDensityGroup();
    if (cells.empty() || !s.positions)
    {
        // Nothing to search: both steps run here, and no task is made.
        UpdateNeighbourLists(collision, density, s.positions, s.velocities, s.restPositions, s.principalRadii,
                             s.phases, dt);
        CountFluidParticles();
        return nullptr;
    }
    std::shared_ptr<Task> count =
        s.taskManager->CreateTask([this] { CountFluidParticles(); }, "CountFluidParticles", false);
    return UpdateNeighbourLists(collision, density, s.positions, s.velocities, s.restPositions,
                                s.principalRadii, s.phases, dt, count);
}

void ParticleGrid::CountFluidParticles()
{
    DensityConstraintGroup& density = solver->GetDensityGroup();
    density.activeConstraints.clear();
    const int* phases = solver->phases;
    if (!phases)
        return;
    for (const int p : solver->activeParticles)
        if (phases[p] & QuorPhaseFluid)
            density.activeConstraints.push_back(p);
}
} // namespace Quor
