// Random and mutated node arrays through loading and sampling: whatever a stored
// record holds, a load either refuses it or yields a tree whose every descent stays
// inside the array and ends. Run under AddressSanitizer, a read outside the array
// faults; a descent that loops makes the test time out.
#include "FieldMeshes.h"
#include "api/ObjHandle.h"
#include "core/Assert.h"
#include "fields/DistanceField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace Quor;
using namespace Quor::FieldTest;

namespace
{
using DFNode = Quor::DFNode;

// An oracle independent of the loader's depth-first search: an array is sound when
// every child range lies inside it and peeling off, again and again, the nodes whose
// children are all peeled already (Kahn's order, leaves first) removes every node.
bool Sound(const std::vector<DFNode>& nodes, int32_t count)
{
    if (count < 0)
        return false;
    std::vector<int> pending(static_cast<size_t>(count), 0);
    std::vector<std::vector<int32_t>> parents(static_cast<size_t>(count));
    std::vector<int32_t> ready;
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t first = nodes[i].firstChild;
        if (first < 0)
        {
            ready.push_back(i);
            continue;
        }
        if (static_cast<int64_t>(first) + 8 > count)
            return false;
        pending[i] = 8;
        for (int k = 0; k < 8; ++k)
            parents[first + k].push_back(i);
    }
    int32_t peeled = 0;
    while (!ready.empty())
    {
        const int32_t n = ready.back();
        ready.pop_back();
        ++peeled;
        for (int32_t parent : parents[n])
            if (--pending[parent] == 0)
                ready.push_back(parent);
    }
    return peeled == count;
}

// The descent of a sample, bounded and checked step by step.
void ExpectDescentEnds(const DistanceField& field, const Vector4& p)
{
    const auto& nodes = field.Nodes();
    const int32_t count = static_cast<int32_t>(nodes.size());
    int32_t i = 0, steps = 0;
    while (nodes[i].firstChild >= 0)
    {
        const Vector4& c = nodes[i].center;
        i = nodes[i].firstChild + (p.x() > c.x() ? 4 : 0) + (p.y() > c.y() ? 2 : 0) + (p.z() > c.z() ? 1 : 0);
        ASSERT_LT(i, count);
        ASSERT_LE(++steps, count) << "the descent revisits a node";
    }
}

class Fuzzer
{
public:
    explicit Fuzzer(unsigned seed) : engine_(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(engine_); }
    float Float()
    {
        switch (Int(0, 9))
        {
        case 0:
            return std::numeric_limits<float>::quiet_NaN();
        case 1:
            return Int(0, 1) ? std::numeric_limits<float>::infinity() : -FLT_MAX;
        default:
            return std::uniform_real_distribution<float>(-3.0f, 3.0f)(engine_);
        }
    }
    int32_t ChildIndex(int32_t i, int32_t count)
    {
        switch (Int(0, 5))
        {
        case 0:
        case 1:
            return -1;
        case 2:
            return Int(-3, count + 2);
        case 3:
            return Int(0, 1) ? std::numeric_limits<int32_t>::max() - Int(0, 8)
                             : std::numeric_limits<int32_t>::min();
        default: // a plausible forward link, which a sound builder would write
            return count - 8 > i ? Int(i + 1, count - 8) : -1;
        }
    }

    std::vector<DFNode> Random(int32_t count)
    {
        std::vector<DFNode> nodes(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
        {
            for (float& d : nodes[i].distances)
                d = Float();
            nodes[i].center = Vector4(Float(), Float(), Float(), Float());
            nodes[i].firstChild = ChildIndex(i, count);
            for (int32_t& pad : nodes[i].padding)
                pad = Int(-100, 100);
        }
        return nodes;
    }

    // A real field with one to three faults: a link moved anywhere or back up the
    // tree, a centre or distance spoilt, or the array cut short.
    std::vector<DFNode> Mutated(const std::vector<DFNode>& base, int32_t& count)
    {
        std::vector<DFNode> nodes = base;
        count = static_cast<int32_t>(nodes.size());
        for (int m = Int(1, 3); m > 0 && count > 0; --m)
        {
            const int32_t i = Int(0, count - 1);
            switch (Int(0, 4))
            {
            case 0:
                nodes[i].firstChild = Int(-2, count + 2);
                break;
            case 1:
                nodes[i].firstChild = Int(0, std::max(0, i)); // at or before itself: loops likely
                break;
            case 2:
                nodes[i].center[Int(0, 3)] = Float();
                break;
            case 3:
                nodes[i].distances[Int(0, 7)] = Float();
                break;
            default:
                count = Int(0, count);
                break;
            }
        }
        return nodes;
    }

    Vector4 Point() { return Vector4(Float(), Float(), Float(), 0.0f); }

private:
    std::mt19937 engine_;
};

TEST(DistanceFieldNodeFuzz, RandomAndMutatedArraysNeverFaultOrHang)
{
    // A real field to mutate: a torus to depth 3, a few hundred nodes.
    DistanceField source;
    const Mesh torus = Torus(16, 8);
    source.StartBuilding(1e-4f, 3, torus.vertices.data(), torus.triangles.data(), torus.VertexCount(),
                         torus.TriangleCount());
    while (!source.ContinueBuilding())
    {
    }
    const std::vector<DFNode> base(source.Nodes().begin(), source.Nodes().end());
    ASSERT_GT(base.size(), 64u);

    QuorHandle* box = CreateDistanceField();
    DistanceField* field = ObjHandle<DistanceField>::Get(box);
    ASSERT_NE(field, nullptr);
    Fuzzer fuzz(2024);
    int accepted = 0, refused = 0;
    for (int trial = 0; trial < 10000; ++trial)
    {
        int32_t count = 0;
        const std::vector<DFNode> nodes =
            trial % 2 ? fuzz.Mutated(base, count) : fuzz.Random(count = fuzz.Int(0, 24));
        const bool sound = Sound(nodes, count);
        ASSERT_EQ(DistanceField::CheckNodes(nodes.data(), count) == nullptr, sound) << "trial " << trial;

        // The exported load stops a checked build on a malformed array, so there the
        // refusal is exercised through the field itself; an unchecked build refuses
        // through the exported function too.
        if (sound || !QUOR_ASSERTS_ENABLED)
            SetDistanceFieldNodes(box, reinterpret_cast<const ::DFNode*>(nodes.data()), count);
        else
            ASSERT_NE(field->SetDistanceFieldNodes(nodes.data(), count), nullptr);
        ASSERT_EQ(GetDistanceFieldNodeCount(box), sound ? count : 0) << "trial " << trial;
        ASSERT_FALSE(field->IsBuilding());

        for (int s = 0; s < 8; ++s)
        {
            const Vector4 p = fuzz.Point();
            const float d = SampleDistanceField(box, p.x(), p.y(), p.z());
            if (!sound || count == 0)
            {
                ASSERT_EQ(d, FLT_MAX);
                continue;
            }
            ExpectDescentEnds(*field, p);
            (void)field->Sample(fuzz.Int(0, count - 1), p);
        }
        (sound ? accepted : refused)++;
    }
    DestroyDistanceField(box);
    // Both outcomes must be reached often for the run to mean anything.
    EXPECT_GT(accepted, 2000);
    EXPECT_GT(refused, 2000);
}
} // namespace
