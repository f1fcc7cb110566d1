// Absorbed fixed effects from a stream of chunks, in native code:
//
//   - level tables: each effect's values (integers, doubles or strings) coded
//     1, 2, ... in the order first seen, by an open-addressing hash table that
//     grows with the levels (never a table over the range of the ids);
//   - the first pass's accumulator: per level the weighted count, the weighted
//     sums of the response and the predictors, the rows of positive weight,
//     and the cross tables of weights with the effects that are still small
//     (those folded as dummies), added chunk by chunk on the fit's threads
//     (one column of one effect per task, so the sums are the same bits on
//     any number of threads);
//   - a coder for the later passes, built once from the final level tables;
//   - the distinct tuples of the absorbed effects' levels with their summed
//     weights, and the solver of the effects' normal equations over them in
//     memory: conjugate gradients on the system left once the largest effect
//     is eliminated exactly (its block is diagonal), with that system's
//     diagonal as preconditioner.
//
// R objects are read and made on R's thread only; the threads work on plain
// arrays.  Every allocation of C++ memory is owned by an object whose
// destructor frees it, and no R error is raised while such an object lives in
// the frame that raises it (errors are carried out as text first).
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "run_tasks.h"

namespace {

int threads_of(SEXP threads) {
  int nt = Rf_asInteger(threads);
  return nt == NA_INTEGER || nt < 1 ? 1 : nt;
}

inline uint64_t mix64(uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline uint64_t hash_double(double d) {
  if (d == 0) d = 0.0;  // -0 is the level 0, as match() has it
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return mix64(b);
}

inline uint64_t hash_bytes(const char *s, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= (unsigned char)s[i];
    h *= 1099511628211ULL;
  }
  return mix64(h);
}

// One effect's levels: numbers or strings, coded 1.. in the order added.
struct Levels {
  enum Kind { NONE = 0, NUMBER = 1, STRING = 2 };
  int kind = NONE;
  bool integer = true;  // every number came from an integer column
  std::vector<double> num;
  std::vector<std::string> str;
  std::vector<int> slot;  // 0: empty; otherwise a code
  size_t mask = 0;

  int size() const { return kind == STRING ? (int)str.size() : (int)num.size(); }

  void grow_slots() {
    size_t cap = slot.empty() ? 1024 : slot.size() * 2;
    slot.assign(cap, 0);
    mask = cap - 1;
    int G = size();
    for (int c = 1; c <= G; ++c) {
      uint64_t h = kind == STRING ? hash_bytes(str[c - 1].data(), str[c - 1].size()) : hash_double(num[c - 1]);
      size_t s = h & mask;
      while (slot[s]) s = (s + 1) & mask;
      slot[s] = c;
    }
  }

  // Look-ups that never write (several threads may make them at once);
  // the slots must exist.
  int find_number(double d) const {
    if (d == 0) d = 0.0;
    size_t s = hash_double(d) & mask;
    while (int c = slot[s]) {
      if (num[c - 1] == d) return c;
      s = (s + 1) & mask;
    }
    return 0;
  }
  int find_string(const char *p, size_t n) const {
    size_t s = hash_bytes(p, n) & mask;
    while (int c = slot[s]) {
      const std::string &k = str[c - 1];
      if (k.size() == n && std::memcmp(k.data(), p, n) == 0) return c;
      s = (s + 1) & mask;
    }
    return 0;
  }

  // The code of a number (0 when absent, unless add).
  int number(double d, bool add) {
    if (d == 0) d = 0.0;
    if (slot.empty()) grow_slots();
    size_t s = hash_double(d) & mask;
    while (int c = slot[s]) {
      if (num[c - 1] == d) return c;
      s = (s + 1) & mask;
    }
    if (!add) return 0;
    num.push_back(d);
    int c = (int)num.size();
    slot[s] = c;
    if ((size_t)c * 2 > slot.size()) grow_slots();
    return c;
  }

  int string(const char *p, size_t n, bool add) {
    if (slot.empty()) grow_slots();
    size_t s = hash_bytes(p, n) & mask;
    while (int c = slot[s]) {
      const std::string &k = str[c - 1];
      if (k.size() == n && std::memcmp(k.data(), p, n) == 0) return c;
      s = (s + 1) & mask;
    }
    if (!add) return 0;
    str.emplace_back(p, n);
    int c = (int)str.size();
    slot[s] = c;
    if ((size_t)c * 2 > slot.size()) grow_slots();
    return c;
  }
};

// A chunk's values of one effect, as plain arrays taken on R's thread.
struct Values {
  int type = 0;  // INTSXP, REALSXP or STRSXP
  R_xlen_t n = 0;
  const int *iv = nullptr;
  const double *dv = nullptr;
  std::vector<const char *> sp;
  std::vector<size_t> sn;
};

// Reads v into out; returns an error text or nullptr.  (No R error: the
// caller may hold C++ memory.)
const char *read_values(SEXP v, Values &out) {
  out.type = TYPEOF(v);
  out.n = XLENGTH(v);
  if (out.type == INTSXP) {
    out.iv = INTEGER(v);
    for (R_xlen_t i = 0; i < out.n; ++i) if (out.iv[i] == NA_INTEGER) return "a missing level";
  } else if (out.type == REALSXP) {
    out.dv = REAL(v);
    for (R_xlen_t i = 0; i < out.n; ++i) if (std::isnan(out.dv[i])) return "a missing level";
  } else if (out.type == STRSXP) {
    out.sp.resize(out.n);
    out.sn.resize(out.n);
    for (R_xlen_t i = 0; i < out.n; ++i) {
      SEXP s = STRING_ELT(v, i);
      if (s == NA_STRING) return "a missing level";
      out.sp[i] = CHAR(s);
      out.sn[i] = (size_t)LENGTH(s);
    }
  } else {
    return "levels that are neither numbers nor text";
  }
  return nullptr;
}

// Codes of the values in lv (0 for a value not there unless add); false when
// the kinds do not go together (text for a table of numbers: the caller
// makes the table's keys text first).
bool code_values(Levels &lv, const Values &v, int *codes, bool add) {
  bool text = v.type == STRSXP;
  if (lv.kind == Levels::NONE) {
    if (!add) return false;
    lv.kind = text ? Levels::STRING : Levels::NUMBER;
  }
  if (text != (lv.kind == Levels::STRING)) return false;
  if (text) {
    for (R_xlen_t i = 0; i < v.n; ++i) codes[i] = lv.string(v.sp[i], v.sn[i], add);
  } else if (v.type == INTSXP) {
    for (R_xlen_t i = 0; i < v.n; ++i) codes[i] = lv.number((double)v.iv[i], add);
  } else {
    if (add) lv.integer = false;
    for (R_xlen_t i = 0; i < v.n; ++i) codes[i] = lv.number(v.dv[i], add);
  }
  return true;
}

// code_values() on nt threads: the rows' codes looked up in ranges at once
// (the table is only read), then the values not found added in row order by
// this thread, so that the levels' order is the rows' whatever nt.
bool code_values_threaded(Levels &lv, const Values &v, int *codes, bool add, int nt) {
  const R_xlen_t n = v.n;
  const R_xlen_t grain = 32768;
  int ranges = (int)((n + grain - 1) / grain);
  if (nt <= 1 || ranges < 2 || lv.kind == Levels::NONE) return code_values(lv, v, codes, add);
  bool text = v.type == STRSXP;
  if (text != (lv.kind == Levels::STRING)) return false;
  if (lv.slot.empty()) lv.grow_slots();
  const Levels &table = lv;
  tolvane::run_tasks(ranges, nt, [&](int r) {
    R_xlen_t a = (R_xlen_t)r * grain, z = a + grain < n ? a + grain : n;
    if (text) {
      for (R_xlen_t i = a; i < z; ++i) codes[i] = table.find_string(v.sp[i], v.sn[i]);
    } else if (v.type == INTSXP) {
      for (R_xlen_t i = a; i < z; ++i) codes[i] = table.find_number((double)v.iv[i]);
    } else {
      for (R_xlen_t i = a; i < z; ++i) codes[i] = table.find_number(v.dv[i]);
    }
  });
  if (!add) return true;
  if (v.type == REALSXP) lv.integer = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (codes[i]) continue;
    if (text) codes[i] = lv.string(v.sp[i], v.sn[i], true);
    else codes[i] = lv.number(v.type == INTSXP ? (double)v.iv[i] : v.dv[i], true);
  }
  return true;
}

SEXP keys_of(const Levels &lv) {
  int G = lv.size();
  if (lv.kind == Levels::STRING) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, G));
    for (int c = 0; c < G; ++c) SET_STRING_ELT(out, c, Rf_mkCharLenCE(lv.str[c].data(), (int)lv.str[c].size(), CE_NATIVE));
    UNPROTECT(1);
    return out;
  }
  if (lv.integer) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, G));
    for (int c = 0; c < G; ++c) INTEGER(out)[c] = (int)lv.num[c];
    UNPROTECT(1);
    return out;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, G));
  if (G) std::memcpy(REAL(out), lv.num.data(), sizeof(double) * (size_t)G);
  UNPROTECT(1);
  return out;
}

// Fills lv from a vector of keys (numbers or text), in order; false for a
// key twice or a missing one.
const char *levels_from(SEXP keys, Levels &lv) {
  Values v;
  const char *err = read_values(keys, v);
  if (err) return err;
  std::vector<int> codes(v.n);
  code_values(lv, v, codes.data(), true);
  if (v.type == INTSXP) lv.integer = true;
  if (lv.size() != v.n) return "a level twice";
  return nullptr;
}

// --- the first pass's accumulator ------------------------------------------------

struct SumsAcc {
  int K = 0, p = 0;
  double dummy_levels = 0;
  std::vector<Levels> lv;
  // sums[k][c]: per level of k, c = 0 weight, 1 weighted response,
  // 2..p+1 weighted predictors, p+2 rows of positive weight.
  std::vector<std::vector<std::vector<double>>> sums;
  std::vector<char> small;
  // cross[k][j][l][g]: weight of the rows at level g of k and l of j, for
  // j still small.
  std::vector<std::vector<std::vector<std::vector<double>>>> cross;
};

void sums_finalize(SEXP ptr) {
  SumsAcc *a = (SumsAcc *)R_ExternalPtrAddr(ptr);
  if (a) {
    delete a;
    R_ClearExternalPtr(ptr);
  }
}

SumsAcc *sums_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install("tolvane_fe_sums")) Rf_error("not a level-sums accumulator");
  SumsAcc *a = (SumsAcc *)R_ExternalPtrAddr(ptr);
  if (!a) Rf_error("the level-sums accumulator was let go");
  return a;
}

struct Coder {
  std::vector<Levels> lv;
};

void coder_finalize(SEXP ptr) {
  Coder *c = (Coder *)R_ExternalPtrAddr(ptr);
  if (c) {
    delete c;
    R_ClearExternalPtr(ptr);
  }
}

// --- tuples of the absorbed effects' levels --------------------------------------

struct Tuples {
  int K = 0;
  double cap = 0;       // the most tuples kept; beyond, overflow
  bool overflow = false;
  std::vector<int> codes;  // T by K, a tuple's codes together (0-based)
  std::vector<double> w;
  std::vector<int> slot;   // 0 empty, else tuple index + 1
  size_t mask = 0;

  size_t size() const { return w.size(); }
  uint64_t hash(const int *c) const {
    uint64_t h = 0x12345678ULL;
    for (int k = 0; k < K; ++k) h = mix64(h ^ (uint64_t)(uint32_t)c[k]);
    return h;
  }
  void grow() {
    size_t cap2 = slot.empty() ? 4096 : slot.size() * 2;
    slot.assign(cap2, 0);
    mask = cap2 - 1;
    for (size_t t = 0; t < size(); ++t) {
      size_t s = hash(&codes[t * K]) & mask;
      while (slot[s]) s = (s + 1) & mask;
      slot[s] = (int)t + 1;
    }
  }
  void add(const int *c, double wt) {
    if (slot.empty()) grow();
    size_t s = hash(c) & mask;
    while (int t = slot[s]) {
      if (std::memcmp(&codes[(size_t)(t - 1) * K], c, sizeof(int) * K) == 0) {
        w[t - 1] += wt;
        return;
      }
      s = (s + 1) & mask;
    }
    if ((double)size() >= cap) {
      overflow = true;
      return;
    }
    codes.insert(codes.end(), c, c + K);
    w.push_back(wt);
    slot[s] = (int)size();
    if (size() * 2 > slot.size()) grow();
  }
};

void tuples_finalize(SEXP ptr) {
  Tuples *t = (Tuples *)R_ExternalPtrAddr(ptr);
  if (t) {
    delete t;
    R_ClearExternalPtr(ptr);
  }
}

Tuples *tuples_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install("tolvane_fe_tuples")) Rf_error("not a tuple table");
  Tuples *t = (Tuples *)R_ExternalPtrAddr(ptr);
  if (!t) Rf_error("the tuple table was let go");
  return t;
}

void check_interrupt(void *) { R_CheckUserInterrupt(); }
bool interrupted() { return !R_ToplevelExec(check_interrupt, nullptr); }

}  // namespace

extern "C" {

SEXP tolvane_fe_sums_new(SEXP effects, SEXP predictors, SEXP dummy_levels) {
  int K = Rf_asInteger(effects), p = Rf_asInteger(predictors);
  if (K == NA_INTEGER || K < 1 || p == NA_INTEGER || p < 0) Rf_error("effects and predictors must be counts");
  SumsAcc *a = nullptr;
  try {
    a = new SumsAcc();
    a->K = K;
    a->p = p;
    a->dummy_levels = Rf_asReal(dummy_levels);
    a->lv.resize(K);
    a->sums.assign(K, std::vector<std::vector<double>>(p + 3));
    a->small.assign(K, 1);
    a->cross.assign(K, std::vector<std::vector<std::vector<double>>>(K));
  } catch (...) {
    delete a;
    Rf_error("out of memory for the level sums");
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(a, Rf_install("tolvane_fe_sums"), R_NilValue));
  R_RegisterCFinalizerEx(ptr, sums_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

// Each effect's kind of levels: 0 none yet, 1 numbers, 2 text.
SEXP tolvane_fe_sums_kinds(SEXP ptr) {
  SumsAcc *a = sums_of(ptr);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, a->K));
  for (int k = 0; k < a->K; ++k) INTEGER(out)[k] = a->lv[k].kind;
  UNPROTECT(1);
  return out;
}

// Effect k's levels made text (keys: as.character() of its numbers, in
// order), so that a chunk of text can be coded with them.
SEXP tolvane_fe_sums_rekey(SEXP ptr, SEXP effect, SEXP keys) {
  SumsAcc *a = sums_of(ptr);
  int k = Rf_asInteger(effect) - 1;
  if (k < 0 || k >= a->K || TYPEOF(keys) != STRSXP || XLENGTH(keys) != a->lv[k].size()) Rf_error("bad rekey");
  const char *err = nullptr;
  try {
    Levels fresh;
    err = levels_from(keys, fresh);
    if (!err) a->lv[k] = std::move(fresh);
  } catch (...) {
    err = "out of memory for the level table";
  }
  if (err) Rf_error("%s", err);
  return R_NilValue;
}

SEXP tolvane_fe_sums_keys(SEXP ptr, SEXP effect) {
  SumsAcc *a = sums_of(ptr);
  int k = Rf_asInteger(effect) - 1;
  if (k < 0 || k >= a->K) Rf_error("no effect %d", k + 1);
  return keys_of(a->lv[k]);
}

// Adds a chunk: vals, one vector of levels per effect; w the weights (NULL:
// ones); y the response; x the n by p predictors.  Returns NULL, or, when a
// small effect's cross table would be too large, c(j, k, L_j, G_k) for the
// caller's error.  With want_codes TRUE, the rows' codes in the tables (one
// integer vector per effect) in place of NULL: the tables only grow, so
// they are the codes of the final tables too.
SEXP tolvane_fe_sums_add(SEXP ptr, SEXP vals, SEXP w, SEXP y, SEXP x, SEXP threads,
                         SEXP want_codes) {
  SumsAcc *a = sums_of(ptr);
  const int K = a->K, p = a->p;
  if (TYPEOF(vals) != VECSXP || Rf_length(vals) != K) Rf_error("one vector of levels per effect");
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  R_xlen_t n = XLENGTH(y);
  if (!Rf_isNull(w) && (TYPEOF(w) != REALSXP || XLENGTH(w) != n)) Rf_error("w must be %lld doubles", (long long)n);
  if (p > 0) {
    SEXP xd = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(x) != REALSXP || Rf_length(xd) != 2 || INTEGER(xd)[0] != n || INTEGER(xd)[1] != p) {
      Rf_error("x must be a %lld by %d double matrix", (long long)n, p);
    }
  }
  for (int k = 0; k < K; ++k) {
    if (XLENGTH(VECTOR_ELT(vals, k)) != n) Rf_error("levels of effect %d are not %lld values", k + 1, (long long)n);
  }
  const double *wv = Rf_isNull(w) ? nullptr : REAL(w);
  const double *yv = REAL(y);
  const double *xv = p > 0 ? REAL(x) : nullptr;
  const int nt = threads_of(threads);
  const char *err = nullptr;
  int too_big[4] = {0, 0, 0, 0};
  bool big = false;
  // The codes' R vectors are made before any C++ memory is held.
  SEXP out_codes = R_NilValue;
  if (Rf_asLogical(want_codes) == TRUE) {
    out_codes = PROTECT(Rf_allocVector(VECSXP, K));
    for (int k = 0; k < K; ++k) SET_VECTOR_ELT(out_codes, k, Rf_allocVector(INTSXP, n));
  } else {
    PROTECT(out_codes);
  }
  try {
    std::vector<Values> values(K);
    for (int k = 0; k < K && !err; ++k) err = read_values(VECTOR_ELT(vals, k), values[k]);
    if (!err) {
      std::vector<std::vector<int>> own(Rf_isNull(out_codes) ? K : 0, std::vector<int>(n));
      std::vector<int *> codes(K);
      for (int k = 0; k < K; ++k) {
        codes[k] = Rf_isNull(out_codes) ? own[k].data() : INTEGER(VECTOR_ELT(out_codes, k));
      }
      std::vector<char> ok(K, 1);
      // Each effect's table in turn, its rows' look-ups on the threads.
      for (int k = 0; k < K; ++k) {
        try {
          ok[k] = code_values_threaded(a->lv[k], values[k], codes[k], true, nt);
        } catch (...) {
          ok[k] = 2;
        }
      }
      for (int k = 0; k < K && !err; ++k) {
        if (ok[k] == 0) err = "levels of another kind than the chunks before (text and numbers)";
        if (ok[k] == 2) err = "out of memory for the level table";
      }
      if (!err) {
        std::vector<int> G(K);
        for (int k = 0; k < K; ++k) {
          G[k] = a->lv[k].size();
          for (auto &col : a->sums[k]) if ((int)col.size() < G[k]) col.resize(G[k] + G[k] / 4, 0.0);
          if (a->small[k] && G[k] >= a->dummy_levels) {
            a->small[k] = 0;
            for (int i = 0; i < K; ++i) std::vector<std::vector<double>>().swap(a->cross[i][k]);
          }
        }
        for (int j = 0; j < K && !big; ++j) {
          if (!a->small[j]) continue;
          for (int k = 0; k < K; ++k) {
            if (k == j) continue;
            if ((double)G[k] * G[j] >= 2147483647.0) {
              big = true;
              too_big[0] = j + 1; too_big[1] = k + 1; too_big[2] = G[j]; too_big[3] = G[k];
              break;
            }
            auto &cr = a->cross[k][j];
            if ((int)cr.size() < G[j]) cr.resize(G[j]);
            for (auto &v : cr) if ((int)v.size() < G[k]) v.resize(G[k] + G[k] / 4, 0.0);
          }
        }
        if (!big) {
          // Tasks: every column of every effect, then every cross table.
          std::vector<std::pair<int, int>> tasks;
          for (int k = 0; k < K; ++k) for (int c = 0; c < p + 3; ++c) tasks.emplace_back(k, c);
          for (int j = 0; j < K; ++j) {
            if (!a->small[j]) continue;
            for (int k = 0; k < K; ++k) if (k != j) tasks.emplace_back(K + j, k);
          }
          tolvane::run_tasks((int)tasks.size(), nt, [&](int t) {
            int k = tasks[t].first, c = tasks[t].second;
            if (k >= K) {
              int j = k - K;
              k = c;
              auto &cr = a->cross[k][j];
              const int *gj = codes[j], *gk = codes[k];
              for (R_xlen_t i = 0; i < n; ++i) cr[gj[i] - 1][gk[i] - 1] += wv ? wv[i] : 1.0;
              return;
            }
            double *s = a->sums[k][c].data() - 1;
            const int *g = codes[k];
            if (c == 0) {
              for (R_xlen_t i = 0; i < n; ++i) s[g[i]] += wv ? wv[i] : 1.0;
            } else if (c == p + 2) {
              for (R_xlen_t i = 0; i < n; ++i) s[g[i]] += (wv ? wv[i] != 0 : true) ? 1.0 : 0.0;
            } else {
              const double *v = c == 1 ? yv : xv + (size_t)(c - 2) * n;
              if (wv) {
                for (R_xlen_t i = 0; i < n; ++i) s[g[i]] += wv[i] * v[i];
              } else {
                for (R_xlen_t i = 0; i < n; ++i) s[g[i]] += v[i];
              }
            }
          });
        }
      }
    }
  } catch (...) {
    err = "out of memory for the level sums";
  }
  if (err) Rf_error("%s", err);
  if (big) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
    for (int i = 0; i < 4; ++i) REAL(out)[i] = too_big[i];
    UNPROTECT(2);
    return out;
  }
  UNPROTECT(1);
  return out_codes;
}

// The chunk's totals as R's sum() and colSums() make them (each product in
// double, added in long double in row order): c(sum(w), sum(w y),
// sum(w y^2), colSums(w x^2)), w ones when NULL.
SEXP tolvane_fe_totals(SEXP w, SEXP y, SEXP x, SEXP threads) {
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  R_xlen_t n = XLENGTH(y);
  if (!Rf_isNull(w) && (TYPEOF(w) != REALSXP || XLENGTH(w) != n)) Rf_error("w must be %lld doubles", (long long)n);
  SEXP xd = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || Rf_length(xd) != 2 || INTEGER(xd)[0] != n) Rf_error("x must be a double matrix of %lld rows", (long long)n);
  const int p = INTEGER(xd)[1];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3 + p));
  double *o = REAL(out);
  const double *wv = Rf_isNull(w) ? nullptr : REAL(w), *yv = REAL(y), *xv = REAL(x);
  tolvane::run_tasks(3 + p, threads_of(threads), [&](int t) {
    long double s = 0.0;
    if (t == 0) {
      if (wv) { for (R_xlen_t i = 0; i < n; ++i) s += wv[i]; } else s = (long double)n;
    } else if (t == 1) {
      for (R_xlen_t i = 0; i < n; ++i) s += wv ? wv[i] * yv[i] : yv[i];
    } else if (t == 2) {
      for (R_xlen_t i = 0; i < n; ++i) {
        double q = yv[i] * yv[i];
        s += wv ? wv[i] * q : q;
      }
    } else {
      const double *xj = xv + (size_t)(t - 3) * n;
      for (R_xlen_t i = 0; i < n; ++i) {
        double q = xj[i] * xj[i];
        s += wv ? wv[i] * q : q;
      }
    }
    o[t] = (double)s;
  });
  UNPROTECT(1);
  return out;
}

// The accumulator as the R code keeps it: list(tables, sums (levels by w,
// wy, wx), counts, cross (cross[[k]][[j]]: one vector per level of j of
// weights by level of k, NULL once j is not small), small).
SEXP tolvane_fe_sums_export(SEXP ptr) {
  SumsAcc *a = sums_of(ptr);
  const int K = a->K, p = a->p;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP tables = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 0, tables);
  SEXP sums = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 1, sums);
  SEXP counts = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 2, counts);
  SEXP cross = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 3, cross);
  SEXP small = Rf_allocVector(LGLSXP, K);
  SET_VECTOR_ELT(out, 4, small);
  for (int k = 0; k < K; ++k) {
    int G = a->lv[k].size();
    SET_VECTOR_ELT(tables, k, keys_of(a->lv[k]));
    SEXP m = Rf_allocMatrix(REALSXP, G, p + 2);
    SET_VECTOR_ELT(sums, k, m);
    for (int c = 0; c < p + 2; ++c) {
      if (G) std::memcpy(REAL(m) + (size_t)c * G, a->sums[k][c].data(), sizeof(double) * (size_t)G);
    }
    SEXP cnt = Rf_allocVector(REALSXP, G);
    SET_VECTOR_ELT(counts, k, cnt);
    if (G) std::memcpy(REAL(cnt), a->sums[k][p + 2].data(), sizeof(double) * (size_t)G);
    LOGICAL(small)[k] = a->small[k];
    SEXP ck = Rf_allocVector(VECSXP, K);
    SET_VECTOR_ELT(cross, k, ck);
    for (int j = 0; j < K; ++j) {
      if (j == k) {
        SET_VECTOR_ELT(ck, j, Rf_allocVector(VECSXP, 0));
        continue;
      }
      if (!a->small[j]) continue;
      int L = a->lv[j].size();
      SEXP lists = Rf_allocVector(VECSXP, L);
      SET_VECTOR_ELT(ck, j, lists);
      for (int l = 0; l < L; ++l) {
        SEXP v = Rf_allocVector(REALSXP, G);
        SET_VECTOR_ELT(lists, l, v);
        const auto &cr = a->cross[k][j];
        if (l < (int)cr.size() && G) {
          std::memcpy(REAL(v), cr[l].data(), sizeof(double) * (size_t)G);
        } else if (G) {
          std::memset(REAL(v), 0, sizeof(double) * (size_t)G);
        }
      }
    }
  }
  UNPROTECT(1);
  return out;
}

// Lets the accumulator's memory go now rather than at the next collection.
SEXP tolvane_fe_free(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) return R_NilValue;
  SEXP tag = R_ExternalPtrTag(ptr);
  if (tag == Rf_install("tolvane_fe_sums")) sums_finalize(ptr);
  else if (tag == Rf_install("tolvane_fe_coder")) coder_finalize(ptr);
  else if (tag == Rf_install("tolvane_fe_tuples")) tuples_finalize(ptr);
  return R_NilValue;
}

// --- codes for the later passes ---------------------------------------------------

SEXP tolvane_fe_coder(SEXP tables) {
  if (TYPEOF(tables) != VECSXP) Rf_error("tables must be a list");
  int K = Rf_length(tables);
  Coder *c = nullptr;
  const char *err = nullptr;
  try {
    c = new Coder();
    c->lv.resize(K);
    for (int k = 0; k < K && !err; ++k) err = levels_from(VECTOR_ELT(tables, k), c->lv[k]);
  } catch (...) {
    err = "out of memory for the level tables";
  }
  if (err) {
    delete c;
    Rf_error("%s", err);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(c, Rf_install("tolvane_fe_coder"), R_NilValue));
  R_RegisterCFinalizerEx(ptr, coder_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

// The codes of vals (one vector per effect, or NULL to skip one) in the
// coder's tables: NA for a value not there; NULL for an effect whose values
// are text while its levels are numbers (the caller codes those).
SEXP tolvane_fe_coder_codes(SEXP ptr, SEXP vals, SEXP threads) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install("tolvane_fe_coder")) Rf_error("not a coder");
  Coder *cd = (Coder *)R_ExternalPtrAddr(ptr);
  if (!cd) Rf_error("the coder was let go");
  int K = (int)cd->lv.size();
  if (TYPEOF(vals) != VECSXP || Rf_length(vals) != K) Rf_error("one vector of levels per effect");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, K));
  int **dest = (int **)R_alloc(K > 0 ? K : 1, sizeof(int *));
  char *ok = (char *)R_alloc(K > 0 ? K : 1, 1);
  for (int k = 0; k < K; ++k) {
    dest[k] = nullptr;
    ok[k] = 1;
    SEXP v = VECTOR_ELT(vals, k);
    if (Rf_isNull(v)) continue;
    SET_VECTOR_ELT(out, k, Rf_allocVector(INTSXP, XLENGTH(v)));
    dest[k] = INTEGER(VECTOR_ELT(out, k));
  }
  const char *err = nullptr;
  try {
    std::vector<Values> values(K);
    for (int k = 0; k < K && !err; ++k) if (dest[k]) err = read_values(VECTOR_ELT(vals, k), values[k]);
    if (!err) {
      for (int k = 0; k < K; ++k) {
        if (!dest[k]) continue;
        ok[k] = cd->lv[k].kind != Levels::NONE &&
                code_values_threaded(cd->lv[k], values[k], dest[k], false, threads_of(threads));
        if (ok[k]) {
          for (R_xlen_t i = 0; i < values[k].n; ++i) if (dest[k][i] == 0) dest[k][i] = NA_INTEGER;
        }
      }
    }
  } catch (...) {
    err = "out of memory";
  }
  if (err) Rf_error("%s", err);
  for (int k = 0; k < K; ++k) if (dest[k] && !ok[k]) SET_VECTOR_ELT(out, k, R_NilValue);
  UNPROTECT(1);
  return out;
}

// --- tuples and the solver ---------------------------------------------------------

SEXP tolvane_fe_tuples_new(SEXP effects, SEXP cap) {
  int K = Rf_asInteger(effects);
  if (K == NA_INTEGER || K < 2) Rf_error("tuples of two effects or more");
  Tuples *t = nullptr;
  try {
    t = new Tuples();
  } catch (...) {
    Rf_error("out of memory for the tuples");
  }
  t->K = K;
  t->cap = Rf_asReal(cap);
  SEXP ptr = PROTECT(R_MakeExternalPtr(t, Rf_install("tolvane_fe_tuples"), R_NilValue));
  R_RegisterCFinalizerEx(ptr, tuples_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

// Adds rows (codes: one integer vector per effect, 1-based; w: weights or
// NULL) to the tuples; rows of weight zero add nothing.  Returns the number
// of tuples, or NA once they would pass the cap.
SEXP tolvane_fe_tuples_add(SEXP ptr, SEXP codes, SEXP w) {
  Tuples *t = tuples_of(ptr);
  const int K = t->K;
  if (TYPEOF(codes) != VECSXP || Rf_length(codes) != K) Rf_error("one code vector per effect");
  R_xlen_t n = XLENGTH(VECTOR_ELT(codes, 0));
  const int **g = (const int **)R_alloc(K, sizeof(const int *));
  for (int k = 0; k < K; ++k) {
    SEXP c = VECTOR_ELT(codes, k);
    if (TYPEOF(c) != INTSXP || XLENGTH(c) != n) Rf_error("codes %d are not %lld integers", k + 1, (long long)n);
    const int *ci = INTEGER(c);
    for (R_xlen_t i = 0; i < n; ++i) if (ci[i] == NA_INTEGER || ci[i] < 1) Rf_error("codes %d: row %lld has no level", k + 1, (long long)(i + 1));
    g[k] = ci;
  }
  if (!Rf_isNull(w) && (TYPEOF(w) != REALSXP || XLENGTH(w) != n)) Rf_error("w must be %lld doubles", (long long)n);
  const double *wv = Rf_isNull(w) ? nullptr : REAL(w);
  bool oom = false;
  try {
    std::vector<int> c(K);
    for (R_xlen_t i = 0; i < n && !t->overflow; ++i) {
      double wi = wv ? wv[i] : 1.0;
      if (wi == 0) continue;
      for (int k = 0; k < K; ++k) c[k] = g[k][i] - 1;
      t->add(c.data(), wi);
    }
  } catch (...) {
    oom = true;
  }
  if (oom) t->overflow = true;
  return Rf_ScalarReal(t->overflow ? NA_REAL : (double)t->size());
}

// list(codes: one integer vector per effect, w) of the tuples, so that a
// worker's can be added to the caller's.
SEXP tolvane_fe_tuples_export(SEXP ptr) {
  Tuples *t = tuples_of(ptr);
  const int K = t->K;
  R_xlen_t T = (R_xlen_t)t->size();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP codes = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 0, codes);
  for (int k = 0; k < K; ++k) {
    SEXP c = Rf_allocVector(INTSXP, T);
    SET_VECTOR_ELT(codes, k, c);
    int *ci = INTEGER(c);
    for (R_xlen_t i = 0; i < T; ++i) ci[i] = t->codes[(size_t)i * K + k] + 1;
  }
  SEXP w = Rf_allocVector(REALSXP, T);
  SET_VECTOR_ELT(out, 1, w);
  if (T) std::memcpy(REAL(w), t->w.data(), sizeof(double) * (size_t)T);
  UNPROTECT(1);
  return out;
}

}  // extern "C"

namespace {

// One column's system, solved by conjugate gradients on the effects but the
// first (eliminated: its block of D'WD is its diagonal of level weights).
struct Solver {
  int K;
  size_t T;
  const int *codes;      // T by K, 0-based, the eliminated effect first
  const double *w;
  std::vector<int> G, off;
  int N;                 // levels of the effects but the first
  std::vector<double> inv0, invd, minv;

  // q = S v, with u (G[0]) as work.
  void apply(const double *v, double *q, double *u) const {
    std::fill(u, u + G[0], 0.0);
    for (size_t t = 0; t < T; ++t) {
      const int *c = codes + t * K;
      double s = 0.0;
      for (int k = 1; k < K; ++k) s += v[off[k] + c[k]];
      u[c[0]] += w[t] * s;
    }
    for (int l = 0; l < G[0]; ++l) u[l] *= inv0[l];
    std::fill(q, q + N, 0.0);
    for (size_t t = 0; t < T; ++t) {
      const int *c = codes + t * K;
      double s = 0.0;
      for (int k = 1; k < K; ++k) s += v[off[k] + c[k]];
      double d = w[t] * (s - u[c[0]]);
      for (int k = 1; k < K; ++k) q[off[k] + c[k]] += d;
    }
  }
};

struct ColumnState {
  std::vector<double> b0, x, r, z, p, q, u, bs;
  double rz = 0, rhs = 0, res = 0;
  int iterations = 0;
  bool done = false, failed = false;
};

}  // namespace

extern "C" {

// Solves D'WD theta = b for every column (b: one levels-by-columns matrix
// per absorbed effect; diag: each effect's level weights) over the tuples,
// until for every column the residual r of the equations has
// sum(r^2 / level weight) at most tol^2 times the same sum of b.  Returns
// list(theta, iterations, converged, relative residual), or NULL when
// interrupted (the caller raises the interrupt).
SEXP tolvane_fe_solve(SEXP ptr, SEXP b, SEXP diag, SEXP tol, SEXP max_iter, SEXP threads) {
  Tuples *tp = tuples_of(ptr);
  const int K = tp->K;
  if (TYPEOF(b) != VECSXP || Rf_length(b) != K || TYPEOF(diag) != VECSXP || Rf_length(diag) != K) Rf_error("one b and diag per effect");
  int *G = (int *)R_alloc(K, sizeof(int));
  int cols = -1;
  for (int k = 0; k < K; ++k) {
    SEXP bk = VECTOR_ELT(b, k), dk = VECTOR_ELT(diag, k);
    SEXP dim = Rf_getAttrib(bk, R_DimSymbol);
    if (TYPEOF(bk) != REALSXP || Rf_length(dim) != 2) Rf_error("b %d is not a double matrix", k + 1);
    G[k] = INTEGER(dim)[0];
    if (cols < 0) cols = INTEGER(dim)[1];
    if (INTEGER(dim)[1] != cols) Rf_error("b %d has %d columns, not %d", k + 1, INTEGER(dim)[1], cols);
    if (TYPEOF(dk) != REALSXP || XLENGTH(dk) != G[k]) Rf_error("diag %d is not %d doubles", k + 1, G[k]);
  }
  for (size_t t = 0; t < tp->size(); ++t) {
    for (int k = 0; k < K; ++k) {
      int c = tp->codes[t * K + k];
      if (c < 0 || c >= G[k]) Rf_error("a tuple's level %d of effect %d is outside 1..%d", c + 1, k + 1, G[k]);
    }
  }
  const double tl = Rf_asReal(tol);
  const int maxit = Rf_asInteger(max_iter);
  const int nt = threads_of(threads);
  // The effect with the most levels is eliminated.
  int e = 0;
  for (int k = 1; k < K; ++k) if (G[k] > G[e]) e = k;
  int *order = (int *)R_alloc(K, sizeof(int));
  order[0] = e;
  for (int k = 0, at = 1; k < K; ++k) if (k != e) order[at++] = k;
  const double **bv = (const double **)R_alloc(K, sizeof(const double *));
  const double **dv = (const double **)R_alloc(K, sizeof(const double *));
  for (int k = 0; k < K; ++k) {
    bv[k] = REAL(VECTOR_ELT(b, order[k]));
    dv[k] = REAL(VECTOR_ELT(diag, order[k]));
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP theta = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 0, theta);
  double **th = (double **)R_alloc(K, sizeof(double *));
  for (int k = 0; k < K; ++k) {
    SET_VECTOR_ELT(theta, k, Rf_allocMatrix(REALSXP, G[k], cols));
    th[k] = REAL(VECTOR_ELT(theta, k));
  }
  double **tho = (double **)R_alloc(K, sizeof(double *));
  for (int k = 0; k < K; ++k) tho[k] = th[order[k]];
  bool stop = false, oom = false;
  int iterations = 0;
  double worst = 0.0;
  bool all_done = true;
  try {
    Solver S;
    S.K = K;
    S.T = tp->size();
    std::vector<int> codes(S.T * K);
    for (size_t t = 0; t < S.T; ++t)
      for (int k = 0; k < K; ++k) codes[t * K + k] = tp->codes[t * K + order[k]];
    S.codes = codes.data();
    S.w = tp->w.data();
    S.G.resize(K);
    S.off.assign(K, 0);
    S.N = 0;
    for (int k = 0; k < K; ++k) S.G[k] = G[order[k]];
    for (int k = 1; k < K; ++k) {
      S.off[k] = S.N;
      S.N += S.G[k];
    }
    S.inv0.resize(S.G[0]);
    for (int l = 0; l < S.G[0]; ++l) S.inv0[l] = dv[0][l] > 0 ? 1.0 / dv[0][l] : 0.0;
    S.invd.resize(S.N);
    S.minv.resize(S.N);
    std::vector<double> mdiag(S.N);
    for (int k = 1; k < K; ++k)
      for (int l = 0; l < S.G[k]; ++l) {
        double d = dv[k][l];
        S.invd[S.off[k] + l] = d > 0 ? 1.0 / d : 0.0;
        mdiag[S.off[k] + l] = d;
      }
    // The reduced system's diagonal: each level's weight less what the
    // eliminated effect takes of it, tuple by tuple.
    for (size_t t = 0; t < S.T; ++t) {
      const int *c = S.codes + t * K;
      double a = S.w[t] * S.w[t] * S.inv0[c[0]];
      for (int k = 1; k < K; ++k) mdiag[S.off[k] + c[k]] -= a;
    }
    for (int i = 0; i < S.N; ++i) {
      double d = S.invd[i] > 0 ? 1.0 / S.invd[i] : 0.0;
      S.minv[i] = mdiag[i] > 1e-9 * d ? 1.0 / mdiag[i] : S.invd[i];
    }
    std::vector<ColumnState> st(cols);
    const double tol2 = tl * tl;
    auto dot_m = [&](const std::vector<double> &a, const std::vector<double> &m) {
      double s = 0.0;
      for (int i = 0; i < S.N; ++i) s += a[i] * a[i] * m[i];
      return s;
    };
    // The true residual bs - S x into r, and its z.
    auto restart = [&](ColumnState &c) {
      S.apply(c.x.data(), c.q.data(), c.u.data());
      for (int i = 0; i < S.N; ++i) {
        c.r[i] = c.bs[i] - c.q[i];
        c.z[i] = S.minv[i] * c.r[i];
        c.p[i] = c.z[i];
      }
      c.rz = 0.0;
      for (int i = 0; i < S.N; ++i) c.rz += c.r[i] * c.z[i];
      c.res = dot_m(c.r, S.invd);
    };
    tolvane::run_tasks(cols, nt, [&](int j) {
      ColumnState &c = st[j];
      try {
      c.b0.assign(bv[0] + (size_t)j * S.G[0], bv[0] + (size_t)(j + 1) * S.G[0]);
      c.bs.assign(S.N, 0.0);
      c.rhs = 0.0;
      for (int l = 0; l < S.G[0]; ++l) c.rhs += c.b0[l] * c.b0[l] * S.inv0[l];
      for (int k = 1; k < K; ++k)
        for (int l = 0; l < S.G[k]; ++l) {
          double v = bv[k][(size_t)j * S.G[k] + l];
          c.bs[S.off[k] + l] = v;
          c.rhs += v * v * S.invd[S.off[k] + l];
        }
      for (size_t t = 0; t < S.T; ++t) {
        const int *cc = S.codes + t * K;
        double a = S.w[t] * c.b0[cc[0]] * S.inv0[cc[0]];
        for (int k = 1; k < K; ++k) c.bs[S.off[k] + cc[k]] -= a;
      }
      c.x.assign(S.N, 0.0);
      c.r = c.bs;
      c.z.resize(S.N);
      c.p.resize(S.N);
      c.q.resize(S.N);
      c.u.resize(S.G[0]);
      for (int i = 0; i < S.N; ++i) c.z[i] = S.minv[i] * c.r[i];
      c.p = c.z;
      c.rz = 0.0;
      for (int i = 0; i < S.N; ++i) c.rz += c.r[i] * c.z[i];
      c.res = dot_m(c.r, S.invd);
      c.done = c.rhs <= 0 || c.res <= tol2 * c.rhs;
      } catch (...) {
        c.failed = true;
        c.done = true;
      }
    });
    for (auto &c : st) if (c.failed) throw std::bad_alloc();
    // Rounds of iterations, the columns on the threads; interrupts are
    // checked between rounds.
    const int round = 64;
    while (iterations < maxit) {
      bool any = false;
      for (auto &c : st) any = any || !c.done;
      if (!any) break;
      int steps = maxit - iterations < round ? maxit - iterations : round;
      tolvane::run_tasks(cols, nt, [&](int j) {
        ColumnState &c = st[j];
        for (int s = 0; s < steps && !c.done; ++s) {
          S.apply(c.p.data(), c.q.data(), c.u.data());
          double pq = 0.0;
          for (int i = 0; i < S.N; ++i) pq += c.p[i] * c.q[i];
          ++c.iterations;
          if (!(pq > 0)) {
            // No descent left in this direction: start again from the
            // true residual, or stop where it is all there is.
            restart(c);
            if (c.res <= tol2 * c.rhs || !(c.rz > 0)) c.done = true;
            continue;
          }
          double alpha = c.rz / pq;
          double rz_new = 0.0;
          for (int i = 0; i < S.N; ++i) {
            c.x[i] += alpha * c.p[i];
            c.r[i] -= alpha * c.q[i];
            c.z[i] = S.minv[i] * c.r[i];
            rz_new += c.r[i] * c.z[i];
          }
          c.res = dot_m(c.r, S.invd);
          if (c.res <= tol2 * c.rhs) {
            // The recurrence's residual drifts from the true one: check.
            restart(c);
            if (c.res <= tol2 * c.rhs) {
              c.done = true;
              continue;
            }
            continue;
          }
          double beta = rz_new / c.rz;
          for (int i = 0; i < S.N; ++i) c.p[i] = c.z[i] + beta * c.p[i];
          c.rz = rz_new;
        }
      });
      iterations += steps;
      if (interrupted()) {
        stop = true;
        break;
      }
    }
    iterations = 0;
    for (int j = 0; j < cols; ++j) {
      ColumnState &c = st[j];
      if (c.iterations > iterations) iterations = c.iterations;
      all_done = all_done && c.done;
      double rel = c.rhs > 0 ? std::sqrt(c.res / c.rhs) : 0.0;
      if (rel > worst) worst = rel;
      // theta of the eliminated effect: its equations solved exactly.
      S.apply(c.x.data(), c.q.data(), c.u.data());  // u = inv0 * C x
      double *t0 = tho[0] + (size_t)j * S.G[0];
      for (int l = 0; l < S.G[0]; ++l) t0[l] = S.inv0[l] * c.b0[l] - c.u[l];
      for (int k = 1; k < K; ++k) {
        double *tk = tho[k] + (size_t)j * S.G[k];
        for (int l = 0; l < S.G[k]; ++l) tk[l] = c.x[S.off[k] + l];
      }
    }
  } catch (...) {
    oom = true;
  }
  if (oom) Rf_error("out of memory for the demeaning");
  if (stop) {
    UNPROTECT(1);
    return R_NilValue;
  }
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(iterations));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(all_done));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(worst));
  UNPROTECT(1);
  return out;
}

}  // extern "C"
