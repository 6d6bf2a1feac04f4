/* Compiled as strict C99 with warnings as errors: the public header must be
 * usable from plain C, and its record layout checks must hold there too. */
#include "quor/quor.h"

/* The half-edge records are stored by hosts as assets and read back on other
 * compilers: their layout must be the same from C as from C++. */
QUOR_STATIC_ASSERT(sizeof(HalfEdge) == 24 && offsetof(HalfEdge, indexInFace) == 4 &&
                       offsetof(HalfEdge, face) == 8 && offsetof(HalfEdge, nextHalfEdge) == 12 &&
                       offsetof(HalfEdge, pair) == 16 && offsetof(HalfEdge, endVertex) == 20,
                   c_half_edge_layout);
QUOR_STATIC_ASSERT(sizeof(HalfEdgeVertex) == 20 && offsetof(HalfEdgeVertex, halfEdge) == 4 &&
                       offsetof(HalfEdgeVertex, position) == 8,
                   c_half_edge_vertex_layout);
QUOR_STATIC_ASSERT(sizeof(HalfEdgeFace) == 8 && offsetof(HalfEdgeFace, halfEdge) == 4,
                   c_half_edge_face_layout);
QUOR_STATIC_ASSERT(sizeof(HalfEdgeMeshInfo) == 14 && offsetof(HalfEdgeMeshInfo, area) == 4 &&
                       offsetof(HalfEdgeMeshInfo, borderEdgeCount) == 8 &&
                       offsetof(HalfEdgeMeshInfo, closed) == 12 &&
                       offsetof(HalfEdgeMeshInfo, nonManifold) == 13,
                   c_half_edge_mesh_info_layout);

int quor_header_c99_check(void);
int quor_header_c99_check(void)
{
    SolverParameters parameters;
    ConstraintGroupParameters group;
    ProfileInfo info;
    HalfEdge halfEdge;
    HalfEdgeVertex vertex;
    HalfEdgeFace face;
    HalfEdgeMeshInfo meshInfo;
    DFNode node;
    node.firstChild = -1;
    parameters.mode = 0;
    group.enabled = 1;
    info.info = 0;
    halfEdge.pair = 0;
    vertex.halfEdge = 0;
    face.halfEdge = 0;
    meshInfo.closed = 1;
    return parameters.mode + group.enabled + (int)info.info + (int)sizeof(QuorVector4) + node.firstChild +
           halfEdge.pair + vertex.halfEdge + face.halfEdge + meshInfo.closed;
}
