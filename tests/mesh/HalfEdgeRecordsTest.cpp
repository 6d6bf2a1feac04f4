// The half-edge records are the host's stored asset format: the C++ view of them must be the very
// layout the header gives C hosts, since the library uses the host's arrays in place.
#include "mesh/HalfEdgeMesh.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace
{
using Quor::HalfEdgeMesh;

static_assert(std::is_same_v<HalfEdgeMesh::HalfEdge, ::HalfEdge>, "the library works on the host's records");
static_assert(std::is_same_v<HalfEdgeMesh::Vertex, ::HalfEdgeVertex>,
              "the library works on the host's records");
static_assert(std::is_same_v<HalfEdgeMesh::Face, ::HalfEdgeFace>, "the library works on the host's records");
static_assert(std::is_standard_layout_v<HalfEdge> && std::is_trivially_copyable_v<HalfEdge>);
static_assert(std::is_standard_layout_v<HalfEdgeVertex> && std::is_trivially_copyable_v<HalfEdgeVertex>);
static_assert(std::is_standard_layout_v<HalfEdgeMeshInfo> && std::is_trivially_copyable_v<HalfEdgeMeshInfo>);

static_assert(sizeof(HalfEdge) == 24 && offsetof(HalfEdge, index) == 0 &&
              offsetof(HalfEdge, indexInFace) == 4 && offsetof(HalfEdge, face) == 8 &&
              offsetof(HalfEdge, nextHalfEdge) == 12 && offsetof(HalfEdge, pair) == 16 &&
              offsetof(HalfEdge, endVertex) == 20);
static_assert(sizeof(HalfEdgeVertex) == 20 && offsetof(HalfEdgeVertex, index) == 0 &&
              offsetof(HalfEdgeVertex, halfEdge) == 4 && offsetof(HalfEdgeVertex, position) == 8);
static_assert(sizeof(HalfEdgeFace) == 8 && offsetof(HalfEdgeFace, index) == 0 &&
              offsetof(HalfEdgeFace, halfEdge) == 4);
static_assert(sizeof(HalfEdgeMeshInfo) == 14 && offsetof(HalfEdgeMeshInfo, volume) == 0 &&
              offsetof(HalfEdgeMeshInfo, area) == 4 && offsetof(HalfEdgeMeshInfo, borderEdgeCount) == 8 &&
              offsetof(HalfEdgeMeshInfo, closed) == 12 && offsetof(HalfEdgeMeshInfo, nonManifold) == 13);

// Arrays of packed records: a host's array of 14-byte summaries has no gaps either.
static_assert(sizeof(HalfEdgeMeshInfo[2]) == 28 && alignof(HalfEdgeMeshInfo) == 1);

TEST(HalfEdgeMeshRecords, NewMeshIsEmptyClosedAndManifold)
{
    QuorHalfEdgeMesh* mesh = CreateHalfEdgeMesh();
    ASSERT_NE(mesh, nullptr);
    HalfEdgeMeshInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    GetHalfEdgeMeshInfo(mesh, &info);
    EXPECT_EQ(info.volume, 0.0f);
    EXPECT_EQ(info.area, 0.0f);
    EXPECT_EQ(info.borderEdgeCount, 0);
    EXPECT_EQ(info.closed, 1);
    EXPECT_EQ(info.nonManifold, 0);
    EXPECT_EQ(GetHalfEdgeCount(mesh), 0);
    EXPECT_EQ(GetVertexCount(mesh), 0);
    EXPECT_EQ(GetFaceCount(mesh), 0);
    DestroyHalfEdgeMesh(mesh);
}
} // namespace
