// The process-wide allocation counter of the solver tests, built into this
// executable as well, so that the grid queries can be shown to allocate
// nothing once their buffers have grown.
#include "solver/CountingAllocator.cpp"
