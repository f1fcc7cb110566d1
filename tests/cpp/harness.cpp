/*
 * Loads the BLAS and the library under test at run time and sits between them. Before the first
 * test, a global test environment opens both and fills one shared table with the addresses dlsym
 * finds. The accessors in tt read that table and throw while the library is not loaded. The
 * exported C functions at the end use the same table: they note the call with the active recorder,
 * if there is one, and BLAS calls then go on to the real routine. Table and recorder are plain
 * globals without locking, so recording expects one calling thread at a time.
 */
#include "harness.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tt {
namespace {

using DcopyFn = void (*)(const int *, const double *, const int *, double *,
                         const int *);
using Dnrm2Fn = double (*)(const int *, const double *, const int *);
using DscalFn = void (*)(const int *, const double *, double *, const int *);
using DdotFn = double (*)(const int *, const double *, const int *,
                          const double *, const int *);
using DaxpyFn = void (*)(const int *, const double *, const double *,
                         const int *, double *, const int *);
using DgemvFn = void (*)(const char *, const int *, const int *,
                         const double *, const double *, const int *,
                         const double *, const int *, const double *, double *,
                         const int *, std::size_t);
using DgerFn = void (*)(const int *, const int *, const double *,
                        const double *, const int *, const double *,
                        const int *, double *, const int *);

// The two handles are never closed, so the function pointers taken from them stay valid until the
// process ends.
struct Loaded {
  std::string blas_path;
  bool reference = false;
  void *blas = nullptr;
  void *library = nullptr;
  RblockFn rblock = nullptr;
  RstrupFn rstrup = nullptr;
  DcopyFn dcopy = nullptr;
  Dnrm2Fn dnrm2 = nullptr;
  DscalFn dscal = nullptr;
  DdotFn ddot = nullptr;
  DaxpyFn daxpy = nullptr;
  DgemvFn dgemv = nullptr;
  DgerFn dger = nullptr;
};

// The forwarders below read this table without the check in loaded(), so no BLAS call may reach
// them before SetUp has filled in the BLAS pointers.
Loaded g_loaded;
// Not owned: it points at the CallRecorder now alive and is null between recorders.
CallRecorder *g_recorder = nullptr;
int g_unrecorded_host_calls = 0;

// The cast cannot check that Fn matches the routine, so each caller must pair name and type by
// hand. A missing name throws here instead of leaving a null pointer to be called later.
template <typename Fn>
Fn symbol(void *handle, const char *name) {
  void *p = dlsym(handle, name);
  if (p == nullptr) {
    throw std::runtime_error(std::string("missing symbol ") + name);
  }
  return reinterpret_cast<Fn>(p);
}

// SetUp sets the library handle after it has resolved the BLAS pointers, so a non-null handle
// means those are in place too.
const Loaded &loaded() {
  if (g_loaded.library == nullptr) {
    throw std::runtime_error("library not loaded");
  }
  return g_loaded;
}

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *blas = std::getenv("TOLVANE_TEST_BLAS");
    // An empty value counts as unset. FAIL returns from SetUp at once, which leaves the library
    // handle null.
    if (blas == nullptr || *blas == '\0') {
      FAIL() << "set TOLVANE_TEST_BLAS to the BLAS library file to test with";
    }
    const char *kind = std::getenv("TOLVANE_TEST_BLAS_KIND");
    g_loaded.blas_path = blas;
    // The kind is taken on the caller's word, not detected from the file; anything but exactly
    // "reference", or no value, gives false.
    g_loaded.reference = kind != nullptr && std::string(kind) == "reference";

    // The BLAS first, into the global scope, as the host has its BLAS before
    // it loads a package; the library's own dependency on libblas.so.3 then
    // resolves to it by its soname.
    g_loaded.blas = dlopen(blas, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(g_loaded.blas, nullptr) << dlerror();
    // The lookup goes through the handle of the BLAS on purpose. This program defines the same
    // names itself, so a direct call to dcopy_ would reach the recording version and recurse
    // without end.
    g_loaded.dcopy = symbol<DcopyFn>(g_loaded.blas, "dcopy_");
    g_loaded.dnrm2 = symbol<Dnrm2Fn>(g_loaded.blas, "dnrm2_");
    g_loaded.dscal = symbol<DscalFn>(g_loaded.blas, "dscal_");
    g_loaded.ddot = symbol<DdotFn>(g_loaded.blas, "ddot_");
    g_loaded.daxpy = symbol<DaxpyFn>(g_loaded.blas, "daxpy_");
    g_loaded.dgemv = symbol<DgemvFn>(g_loaded.blas, "dgemv_");
    g_loaded.dger = symbol<DgerFn>(g_loaded.blas, "dger_");

    // With RTLD_NOW an unresolved function makes dlopen fail here, with its message, rather than
    // in the middle of a test.
    g_loaded.library = dlopen(TOLVANE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(g_loaded.library, nullptr) << dlerror();
    g_loaded.rblock = symbol<RblockFn>(g_loaded.library, "rblock_");
    g_loaded.rstrup = symbol<RstrupFn>(g_loaded.library, "rstrup_");
  }
};

// The variable exists for its initializer, which registers the environment before main runs.
// googletest takes ownership of the object and deletes it, so nothing here may.
const ::testing::Environment *const g_environment =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Callers test for an active recorder first, so an unrecorded call costs no
// formatting (and no allocation).
void record(const std::string &line) { g_recorder->calls.push_back(line); }

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  // A longer line would be cut to 255 characters, still terminated; the formats used below stay
  // well short of that.
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

}  // namespace

RblockFn rblock() { return loaded().rblock; }
RstrupFn rstrup() { return loaded().rstrup; }
bool reference_blas() { return loaded().reference; }
const std::string &blas_path() { return loaded().blas_path; }
// Calls through the table, not through the exported dnrm2_, so it leaves no line even while a
// recorder is active.
double blas_dnrm2(int n, const double *x, int incx) {
  return loaded().dnrm2(&n, x, &incx);
}
int unrecorded_host_calls() { return g_unrecorded_host_calls; }

// If this throws, the destructor does not run, so the recorder that was already active stays in
// place.
CallRecorder::CallRecorder() {
  if (g_recorder != nullptr) throw std::logic_error("recorder already active");
  g_recorder = this;
}
CallRecorder::~CallRecorder() { g_recorder = nullptr; }

}  // namespace tt

// The recording layer.  The test program exports these names, so the library
// loaded with RTLD_LOCAL binds to them ahead of the BLAS; each records the
// call and forwards to the BLAS library under test.
using tt::format;
using tt::g_loaded;
using tt::record;

extern "C" {

__attribute__((visibility("default"))) void dcopy_(const int *n,
                                                   const double *x,
                                                   const int *incx, double *y,
                                                   const int *incy) {
  // The length is noted as passed, before the call, so zero and negative lengths show up although
  // BLAS then does nothing.
  if (tt::g_recorder != nullptr) record(format("dcopy n=%d incx=%d incy=%d", *n, *incx, *incy));
  g_loaded.dcopy(n, x, incx, y, incy);
}

__attribute__((visibility("default"))) double dnrm2_(const int *n,
                                                     const double *x,
                                                     const int *incx) {
  if (tt::g_recorder != nullptr) record(format("dnrm2 n=%d incx=%d", *n, *incx));
  return g_loaded.dnrm2(n, x, incx);
}

__attribute__((visibility("default"))) void dscal_(const int *n,
                                                   const double *a, double *x,
                                                   const int *incx) {
  if (tt::g_recorder != nullptr) record(format("dscal n=%d incx=%d", *n, *incx));
  g_loaded.dscal(n, a, x, incx);
}

__attribute__((visibility("default"))) double ddot_(const int *n,
                                                    const double *x,
                                                    const int *incx,
                                                    const double *y,
                                                    const int *incy) {
  if (tt::g_recorder != nullptr) record(format("ddot n=%d incx=%d incy=%d", *n, *incx, *incy));
  return g_loaded.ddot(n, x, incx, y, incy);
}

__attribute__((visibility("default"))) void daxpy_(const int *n,
                                                   const double *a,
                                                   const double *x,
                                                   const int *incx, double *y,
                                                   const int *incy) {
  // The strides tell the two calls of update_factor_row apart: with ldr = 3 the first gives incx=3
  // incy=1, the second incx=1 incy=3.
  if (tt::g_recorder != nullptr) record(format("daxpy n=%d incx=%d incy=%d", *n, *incx, *incy));
  g_loaded.daxpy(n, a, x, incx, y, incy);
}

__attribute__((visibility("default"))) void dgemv_(
    const char *trans, const int *m, const int *n, const double *alpha,
    const double *a, const int *lda, const double *x, const int *incx,
    const double *beta, double *y, const int *incy, std::size_t trans_len) {
  // Pointers and leading dimensions are left out of the line. A step on 4 rows and 2 columns reads
  // "dgemv trans=T m=4 n=2 alpha=1 beta=0 incx=1 incy=1".
  if (tt::g_recorder != nullptr) record(format("dgemv trans=%c m=%d n=%d alpha=%g beta=%g incx=%d incy=%d",
                *trans, *m, *n, *alpha, *beta, *incx, *incy));
  // Fortran passes the length of a character argument by value after the others, and trans is one
  // character. A wrong length is noted as a fault and still forwarded unchanged.
  if (tt::g_recorder != nullptr && trans_len != 1) {
    tt::g_recorder->faults.push_back(
        format("dgemv hidden length %zu, expected 1", trans_len));
  }
  g_loaded.dgemv(trans, m, n, alpha, a, lda, x, incx, beta, y, incy,
                 trans_len);
}

__attribute__((visibility("default"))) void dger_(
    const int *m, const int *n, const double *alpha, const double *x,
    const int *incx, const double *y, const int *incy, double *a,
    const int *lda) {
  if (tt::g_recorder != nullptr) record(format("dger m=%d n=%d alpha=%g incx=%d incy=%d", *m, *n, *alpha,
                *incx, *incy));
  g_loaded.dger(m, n, alpha, x, incx, y, incy, a, lda);
}

// The host's printer, as the host provides it to the library.
__attribute__((visibility("default"))) void intpr_(const char *label,
                                                   const int *nchar,
                                                   const int * /*data*/,
                                                   const int *ndata,
                                                   std::size_t label_len) {
  // Without a recorder the message is counted, not printed, so a test can still notice it.
  if (tt::g_recorder == nullptr) {
    ++tt::g_unrecorded_host_calls;
    return;
  }
  if (tt::g_recorder != nullptr) record(format("intpr nchar=%d ndata=%d", *nchar, *ndata));
  // The label need not end in a null character, so exactly nchar characters are copied. A negative
  // count stores an empty label, with the hidden length kept beside it.
  const std::size_t shown = *nchar >= 0 ? static_cast<std::size_t>(*nchar) : 0;
  tt::g_recorder->labels.emplace_back(label, shown);
  tt::g_recorder->label_hidden_lengths.push_back(label_len);
}

}  // extern "C"
