#pragma once
// A hanging cloth built through the C interface as a host builds one, for the
// tests that compare whole steps bit for bit.
#include "support/HostParticles.h"

#include <cstdint>
#include <vector>

namespace QuorCoreTest
{
// How the cloth below is set up.
struct ClothOptions
{
    // The distance group in the parallel order.
    bool jacobi = false;
    // How far below its rest length a distance constraint may be pressed
    // before it pushes back, as a fraction of the spacing.
    float compression = 0.0f;
    // Out-of-plane offsets of up to this fraction of the spacing, so that
    // the cloth does not start flat.
    float wrinkle = 0.0f;
    // How far past their rest length the tethers let go.
    float tetherSlack = 1.05f;
};

// A hanging N x N cloth as a host colours it (its whole top row pinned, so it
// falls straight down and only the vertical constraints work): structural
// distance constraints in four batches (rows and columns, even and odd), bend
// triples along rows and columns in six (by start modulo 3), tethers from every
// particle to the top row's particle above it (the anchors are shared, which
// tethers allow), each batch depending on the one before it of its kind.
class ClothScene
{
public:
    explicit ClothScene(int n, const ClothOptions& options = ClothOptions{})
        : m_n(n), m_host(n * n, ParticleSetup::Rope())
    {
        solver = CreateSolver(n * n);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                m_host.positions[Index(i, j)] = Vector4(i / float(n), 1.0f - j / float(n),
                                                        options.wrinkle * ((i * 7 + j * 3) % 5) / n, 0.0f);
                m_host.invMasses[Index(i, j)] = j == 0 ? 0.0f : 1.0f;
            }
        m_host.Bind(solver);
        m_host.ActivateAll(solver);
        SolverParameters p;
        GetSolverParameters(solver, &p);
        p.sleepThreshold = 0.0f;
        p.damping = 0.05f;
        SetSolverParameters(solver, &p);

        const float spacing = 1.0f / n;
        for (int parity = 0; parity < 2; ++parity)
            for (int vertical = 0; vertical < 2; ++vertical)
            {
                Table& t = NewTable(QuorConstraintDistance);
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                    {
                        const int along = vertical ? j : i;
                        if (along % 2 != parity || along + 1 >= n)
                            continue;
                        t.indices.insert(t.indices.end(),
                                         {Index(i, j), vertical ? Index(i, j + 1) : Index(i + 1, j)});
                        t.a.push_back(spacing);
                        t.b.insert(t.b.end(), {0.0f, options.compression * spacing});
                    }
            }
        for (int phase = 0; phase < 3; ++phase)
            for (int vertical = 0; vertical < 2; ++vertical)
            {
                Table& t = NewTable(QuorConstraintBend);
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                    {
                        const int along = vertical ? j : i;
                        if (along % 3 != phase || along + 2 >= n)
                            continue;
                        const int a = Index(i, j);
                        const int v = vertical ? Index(i, j + 1) : Index(i + 1, j);
                        const int b = vertical ? Index(i, j + 2) : Index(i + 2, j);
                        t.indices.insert(t.indices.end(), {a, b, v});
                        t.a.push_back(0.0f);
                        t.b.insert(t.b.end(), {0.0f, 1e-4f});
                    }
            }
        Table& tethers = NewTable(QuorConstraintTether);
        for (int j = 1; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                tethers.indices.insert(tethers.indices.end(), {Index(i, j), Index(i, 0)});
                tethers.a.insert(tethers.a.end(), {j * spacing, options.tetherSlack});
                tethers.b.push_back(0.0f);
            }
        for (Table& t : m_tables)
            Submit(t);
        SetGroup(solver, QuorConstraintDistance, options.jacobi ? 1 : 0, 4, true);
        SetGroup(solver, QuorConstraintBend, 0, 4, true);
        SetGroup(solver, QuorConstraintTether, 0, 1, true);
    }
    ~ClothScene()
    {
        for (Table& t : m_tables)
            DestroyBatch(t.box);
        DestroySolver(solver);
    }
    ClothScene(const ClothScene&) = delete;
    ClothScene& operator=(const ClothScene&) = delete;

    void Run(int steps)
    {
        for (int s = 0; s < steps; ++s)
            RunFrame(solver, 1.0f / 240.0f);
    }
    const AlignedVector<Vector4>& Positions() const { return m_host.positions; }
    // Batches 0 to 3 are the distance colours (horizontal even, vertical even,
    // horizontal odd, vertical odd), 4 to 9 the bend colours, 10 the tethers.
    QuorHandle* Batch(int k) const { return m_tables[static_cast<size_t>(k)].box; }
    int BatchCount() const { return static_cast<int>(m_tables.size()); }
    // The host's particle arrays, bound to the solver.
    HostParticles& Host() { return m_host; }
    // The host's particle indices of batch k, which the solver reads in place.
    int32_t* Indices(int k) { return m_tables[static_cast<size_t>(k)].indices.data(); }

    QuorSolver* solver = nullptr;

private:
    struct Table
    {
        QuorConstraintType type;
        std::vector<int32_t> indices;
        std::vector<float> a, b;
        QuorHandle* box = nullptr;
    };
    int Index(int i, int j) const { return j * m_n + i; }
    Table& NewTable(QuorConstraintType type)
    {
        m_tables.push_back(Table{type, {}, {}, {}, nullptr});
        return m_tables.back();
    }
    void Submit(Table& t)
    {
        t.box = CreateBatch(t.type);
        const int count = static_cast<int>(t.a.size()) / (t.type == QuorConstraintTether ? 2 : 1);
        if (t.type == QuorConstraintDistance)
            SetDistanceConstraints(t.box, t.indices.data(), t.a.data(), t.b.data(), count);
        else if (t.type == QuorConstraintBend)
            SetBendingConstraints(t.box, t.indices.data(), t.a.data(), t.b.data(), count);
        else
            SetTetherConstraints(t.box, t.indices.data(), t.a.data(), t.b.data(), count);
        SetActiveConstraints(t.box, count);
        // Each batch waits for the previous one of its kind.
        if (&t != &m_tables.front() && (&t - 1)->type == t.type)
            SetDependency(t.box, (&t - 1)->box);
        AddBatch(solver, t.box);
    }

    int m_n;
    HostParticles m_host;
    std::vector<Table> m_tables;
};

} // namespace QuorCoreTest
