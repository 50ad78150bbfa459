// Pairs of doubles in one vector register, for kernels that compute
// neighbouring outputs side by side: each lane does exactly the scalar
// operations of its own output, in the same order, so the results are
// those of the plain loop.
#pragma once

#include <cstring>

using double2 = double __attribute__((vector_size(16)));

inline double2 load2(const double *p)
{
    double2 v;
    memcpy(&v, p, sizeof v);
    return v;
}
