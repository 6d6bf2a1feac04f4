/*
 * Creates a solver through the installed header, prints one default parameter and turns another
 * into the exit code.
 */
#include <quor/quor.h>
#include <stdio.h>

int main(void)
{
    QuorSolver* solver = CreateSolver(8);
    SolverParameters parameters;
    GetSolverParameters(solver, &parameters);
    DestroySolver(solver);
    printf("installed Quor: default sleep threshold %g\n", (double)parameters.sleepThreshold);
    return parameters.interpolation == 1 ? 0 : 1;
}
