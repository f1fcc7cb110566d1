// Test harness: loads a BLAS library chosen by its file and the tolvane
// library the way the host does (dlopen, RTLD_LOCAL), and records every BLAS
// and host call the library makes.
#ifndef TOLVANE_TESTS_HARNESS_H
#define TOLVANE_TESTS_HARNESS_H

#include <cstddef>
#include <string>
#include <vector>

namespace tt {

using RblockFn = void (*)(const int *, double *, const int *, const int *,
                          const int *, double *, const int *, double *,
                          double *, double *, double *);
using RstrupFn = void (*)(const void *, const int *, double *, const int *,
                          const int *, double *, double *, double *);

// The routines as the loaded library exports them.
RblockFn rblock();
RstrupFn rstrup();

// True when the loaded BLAS is the reference implementation, the one the
// conformance vectors were computed with.
bool reference_blas();
const std::string &blas_path();

// The loaded BLAS's own dnrm2, for tests that need the norm it computes.
double blas_dnrm2(int n, const double *x, int incx);

// Records the calls made while it is alive (one at a time).
class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder &) = delete;
  CallRecorder &operator=(const CallRecorder &) = delete;

  // One line per call, e.g. "dcopy n=4 incx=1 incy=1".
  std::vector<std::string> calls;
  // What intpr_ was given: the label (nchar characters of it) and the
  // hidden length.
  std::vector<std::string> labels;
  std::vector<std::size_t> label_hidden_lengths;
  // Anything about a call that breaks the calling convention.
  std::vector<std::string> faults;
};

// Calls to intpr_ made while no recorder was active.
int unrecorded_host_calls();

}  // namespace tt

#endif  // TOLVANE_TESTS_HARNESS_H
