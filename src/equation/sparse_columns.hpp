#pragma once
// The output columns of sparse requests at one point, kept between calls so
// that a call filling the same values array builds nothing.
#include <array>
#include <mutex>
#include <vector>

namespace kiv::rt {

struct SparseColumns {
    std::vector<double> scratch;  // values, gradient and (when gathered) Hessian entries
    std::vector<double*> block[3];
    const double* values = nullptr;  // the array block 1 or 2 points into
};

// One set per kind, used by one call at a time; a call that finds them busy
// makes its own.
struct KeptSparseColumns {
    std::mutex busy;
    std::array<SparseColumns, 2> sets;  // Jacobian, Hessian
};

}  // namespace kiv::rt
