/* Compiled as strict C99 with warnings as errors: the public header must be
 * usable from plain C, and its record layout checks must hold there too. */
#include "quor/quor.h"

int quor_header_c99_check(void);
int quor_header_c99_check(void)
{
    SolverParameters parameters;
    ConstraintGroupParameters group;
    ProfileInfo info;
    DFNode node;
    node.firstChild = -1;
    parameters.mode = 0;
    group.enabled = 1;
    info.info = 0;
    return parameters.mode + group.enabled + (int)info.info + (int)sizeof(QuorVector4) + node.firstChild;
}
