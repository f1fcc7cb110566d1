// Stand-in for the host's intpr_ outside the host: prints the label, then any
// integers, as one line on standard error.
#include <cstdio>

#include "tolvane_blas.h"

extern "C" void intpr_(const char *label, const int *nchar, const int *data,
                       const int *ndata, size_t label_len) {
  // A negative count means "take the hidden length", as the host does.
  size_t length = *nchar >= 0 ? static_cast<size_t>(*nchar) : label_len;
  std::fwrite(label, 1, length, stderr);
  for (int i = 0; i < *ndata; ++i) std::fprintf(stderr, " %d", data[i]);
  std::fputc('\n', stderr);
}
