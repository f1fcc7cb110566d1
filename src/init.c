/* Registration of the native routines: the two library routines for
 * .Fortran, and the entries behind the R interface for .Call. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "tolvane.h"

/* Connects R to the package's compiled code: the prototypes give the two tables their addresses,
   and each table row pairs a name that R code can use with an address and an argument count. R
   runs the load hook once it has mapped the library, and the hook hands over both tables and then
   sets how names are looked up. The unload hook joins the fit loop's parked threads. A new entry
   needs a prototype, a table row and a definition that agree on the number and order of arguments,
   since C does not compare declarations across source files. */
SEXP tolvane_fold_rows(SEXP r, SEXP z, SEXP x, SEXP first_col, SEXP y, SEXP weights,
                       SEXP intercept, SEXP block_rows, SEXP threads, SEXP panel,
                       SEXP workspace);
/* The explicit void makes this a prototype taking no arguments, matching the 0 in its table row;
   before C23, empty parentheses would have left the arguments unchecked. */
SEXP tolvane_fold_workspace(void);
/* .Call requires a SEXP back from every routine, so even an entry called for its effect is
   declared to return one. */
SEXP tolvane_fold_workspace_free(SEXP ptr);
SEXP tolvane_fold_threads_parked(void);
SEXP tolvane_fold_kernels(void);
/* All nineteen arguments have the same C type, so swapping two, say beta and eta, still compiles
   and still passes R's count check. The order has to be kept in step by hand between the
   definition, this prototype and the R call. */
SEXP tolvane_glm_rows(SEXP r, SEXP z, SEXP x, SEXP columns, SEXP intercept, SEXP beta,
                      SEXP eta, SEXP y, SEXP prior, SEXP offset, SEXP family, SEXP link, SEXP keep_w,
                      SEXP block_rows, SEXP threads, SEXP panel, SEXP fold,
                      SEXP from_start, SEXP null_mu);
SEXP tolvane_glm_start(SEXP y, SEXP prior, SEXP family);
SEXP tolvane_column_ranges(SEXP columns, SEXP threads);
SEXP tolvane_glm_aic(SEXP y, SEXP mu, SEXP prior, SEXP family, SEXP threads);
SEXP tolvane_glm_fold(SEXP r, SEXP z, SEXP x, SEXP columns, SEXP intercept, SEXP zw, SEXP w,
                      SEXP block_rows, SEXP threads, SEXP panel);
SEXP tolvane_csv_frame(SEXP head, SEXP tail, SEXP max_records, SEXP quote, SEXP at_end,
                       SEXP path, SEXP delim, SEXP ncol, SEXP max_bytes, SEXP cut_bytes);
/* The result has 3 + 2k doubles for k columns, so two columns give 7: the row count, two halves of
   the rows' sum, then two halves per column. threads is only an upper limit: 200000 rows allow
   200000 / 65536 + 1 = 4 spans, so a request for 8 runs 4, and NA or a value below 1 runs one. */
SEXP tolvane_rows_print(SEXP columns, SEXP rows, SEXP threads);
/* design stands in the place of the x and columns pair of tolvane_fold_columns, which is why this
   entry is registered with 10 arguments and that one with 11. */
SEXP tolvane_fold_design(SEXP r, SEXP z, SEXP design, SEXP y, SEXP weights, SEXP intercept,
                         SEXP block_rows, SEXP threads, SEXP panel, SEXP workspace);
SEXP tolvane_fold_columns(SEXP r, SEXP z, SEXP x, SEXP columns, SEXP y, SEXP weights,
                          SEXP intercept, SEXP block_rows, SEXP threads, SEXP panel,
                          SEXP workspace);
SEXP tolvane_ahead_open(SEXP path, SEXP offset, SEXP head, SEXP quote, SEXP delim, SEXP ncol,
                        SEXP max_bytes, SEXP keep, SEXP levels, SEXP na);
SEXP tolvane_csv_kept_share(SEXP bytes, SEXP quote, SEXP delim, SEXP ncol, SEXP keep);
SEXP tolvane_ahead_start(SEXP ptr, SEXP records, SEXP size, SEXP path, SEXP first_bytes);
SEXP tolvane_ahead_wait(SEXP ptr);
SEXP tolvane_ahead_close(SEXP ptr);
SEXP tolvane_errno_text(SEXP code);
SEXP tolvane_decoder_new(SEXP kind);
SEXP tolvane_decoder_read(SEXP ptr, SEXP input, SEXP max_out);
SEXP tolvane_decoder_hungry(SEXP ptr);
SEXP tolvane_path_kind(SEXP path);
SEXP tolvane_group_sums(SEXP codes, SEXP x, SEXP groups);
SEXP tolvane_fe_glm_project(SEXP codes, SEXP G, SEXP ww, SEXP M, SEXP alpha, SEXP tol,
                            SEXP max_sweeps, SEXP threads);
SEXP tolvane_join_levels(SEXP parent, SEXP a, SEXP b);
SEXP tolvane_fe_demean(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                       SEXP dummy_first, SEXP start, SEXP len, SEXP threads);
SEXP tolvane_fe_product(SEXP codes, SEXP thetas, SEXP weights);
SEXP tolvane_fe_code(SEXP x);
SEXP tolvane_fe_level_sums(SEXP codes, SEXP groups, SEXP y, SEXP x, SEXP threads);
SEXP tolvane_fe_cross_counts(SEXP g, SEXP groups, SEXP l, SEXP levels);
SEXP tolvane_fe_dummy_gram(SEXP cross, SEXP counts, SEXP threads);
SEXP tolvane_fe_theta(SEXP means, SEXP cross, SEXP counts, SEXP threads);
SEXP tolvane_fe_shift(SEXP means, SEXP cross, SEXP counts, SEXP gamma);
SEXP tolvane_fe_residuals(SEXP g, SEXP tf, SEXP l, SEXP tl, SEXP y, SEXP x, SEXP threads);
SEXP tolvane_fe_nested(SEXP codes, SEXP groups, SEXP cc);
SEXP tolvane_fe_column_stats(SEXP cols);
/* Has the same count and the same y, x, threads ending as tolvane_fe_residuals, so the count check
   cannot tell a call meant for one from a call meant for the other. */
SEXP tolvane_fe_centred_sums(SEXP g, SEXP means, SEXP l, SEXP levels, SEXP y, SEXP x, SEXP threads);
/* Takes the nine arguments of tolvane_fe_demean in the same order and then yinto and xinto, so a
   change to the shared part has to be made in both prototypes and both table rows. */
SEXP tolvane_fe_demean_into(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                            SEXP dummy_first, SEXP start, SEXP len, SEXP threads,
                            SEXP yinto, SEXP xinto);
SEXP tolvane_fe_sums_new(SEXP effects, SEXP predictors, SEXP dummy_levels);
SEXP tolvane_fe_sums_kinds(SEXP ptr);
SEXP tolvane_fe_sums_rekey(SEXP ptr, SEXP effect, SEXP keys);
SEXP tolvane_fe_sums_keys(SEXP ptr, SEXP effect);
/* w comes before y and x here, whereas tolvane_fe_score_sums takes it after them; an exchange
   would not be noticed by the compiler. */
SEXP tolvane_fe_sums_add(SEXP ptr, SEXP vals, SEXP w, SEXP y, SEXP x, SEXP threads,
                         SEXP want_codes);
SEXP tolvane_fe_sums_export(SEXP ptr);
SEXP tolvane_fe_totals(SEXP w, SEXP y, SEXP x, SEXP threads);
SEXP tolvane_fe_free(SEXP ptr);
SEXP tolvane_fe_coder(SEXP tables);
SEXP tolvane_fe_coder_codes(SEXP ptr, SEXP vals, SEXP threads);
SEXP tolvane_fe_tuples_new(SEXP effects, SEXP cap);
SEXP tolvane_fe_tuples_add(SEXP ptr, SEXP codes, SEXP w);
SEXP tolvane_fe_tuples_export(SEXP ptr);
SEXP tolvane_fe_solve(SEXP ptr, SEXP b, SEXP diag, SEXP tol, SEXP max_iter, SEXP threads);
SEXP tolvane_fe_scores(SEXP cc, SEXP clusters, SEXP ry, SEXP rx, SEXP cols, SEXP beta, SEXP threads);
SEXP tolvane_fe_score_sums(SEXP codes, SEXP A, SEXP y, SEXP x, SEXP dummy_codes, SEXP T,
                           SEXP bx, SEXP Px, SEXP w, SEXP cc, SEXP acc, SEXP threads);

/* The names R sees lack the trailing underscore of the C symbols. The count covers every pointer
   argument: the 8 of rstrup_ include its first, which it never reads but which callers must still
   pass, or ncol and all that follow would shift by one place. The NULL row ends the table, as R is
   given no length. */
static const R_FortranMethodDef fortran_methods[] = {
    {"rblock", (DL_FUNC)&rblock_, 11},
    {"rstrup", (DL_FUNC)&rstrup_, 8},
    {NULL, NULL, 0}};

/* The cast to DL_FUNC discards the parameter list, so the compiler cannot check the third field
   against the prototype. R compares that field with the number of arguments at each .Call and
   raises an error if they differ; a wrong number here therefore rejects correct calls or lets
   through ones that read missing arguments. Row order is free, but the NULL row must stay last. */
static const R_CallMethodDef call_methods[] = {
    {"tolvane_fold_rows", (DL_FUNC)&tolvane_fold_rows, 11},
    {"tolvane_fold_workspace", (DL_FUNC)&tolvane_fold_workspace, 0},
    {"tolvane_fold_workspace_free", (DL_FUNC)&tolvane_fold_workspace_free, 1},
    {"tolvane_fold_threads_parked", (DL_FUNC)&tolvane_fold_threads_parked, 0},
    {"tolvane_fold_kernels", (DL_FUNC)&tolvane_fold_kernels, 0},
    {"tolvane_glm_rows", (DL_FUNC)&tolvane_glm_rows, 19},
    {"tolvane_glm_start", (DL_FUNC)&tolvane_glm_start, 3},
    {"tolvane_column_ranges", (DL_FUNC)&tolvane_column_ranges, 2},
    {"tolvane_glm_aic", (DL_FUNC)&tolvane_glm_aic, 5},
    {"tolvane_glm_fold", (DL_FUNC)&tolvane_glm_fold, 10},
    {"tolvane_csv_frame", (DL_FUNC)&tolvane_csv_frame, 10},
    {"tolvane_rows_print", (DL_FUNC)&tolvane_rows_print, 3},
    {"tolvane_fold_columns", (DL_FUNC)&tolvane_fold_columns, 11},
    {"tolvane_fold_design", (DL_FUNC)&tolvane_fold_design, 10},
    {"tolvane_ahead_open", (DL_FUNC)&tolvane_ahead_open, 10},
    {"tolvane_csv_kept_share", (DL_FUNC)&tolvane_csv_kept_share, 5},
    {"tolvane_ahead_start", (DL_FUNC)&tolvane_ahead_start, 5},
    {"tolvane_ahead_wait", (DL_FUNC)&tolvane_ahead_wait, 1},
    {"tolvane_ahead_close", (DL_FUNC)&tolvane_ahead_close, 1},
    {"tolvane_errno_text", (DL_FUNC)&tolvane_errno_text, 1},
    {"tolvane_decoder_new", (DL_FUNC)&tolvane_decoder_new, 1},
    {"tolvane_decoder_read", (DL_FUNC)&tolvane_decoder_read, 3},
    {"tolvane_decoder_hungry", (DL_FUNC)&tolvane_decoder_hungry, 1},
    {"tolvane_path_kind", (DL_FUNC)&tolvane_path_kind, 1},
    {"tolvane_group_sums", (DL_FUNC)&tolvane_group_sums, 3},
    {"tolvane_fe_glm_project", (DL_FUNC)&tolvane_fe_glm_project, 8},
    {"tolvane_join_levels", (DL_FUNC)&tolvane_join_levels, 3},
    {"tolvane_fe_demean", (DL_FUNC)&tolvane_fe_demean, 9},
    {"tolvane_fe_product", (DL_FUNC)&tolvane_fe_product, 3},
    {"tolvane_fe_code", (DL_FUNC)&tolvane_fe_code, 1},
    {"tolvane_fe_level_sums", (DL_FUNC)&tolvane_fe_level_sums, 5},
    {"tolvane_fe_cross_counts", (DL_FUNC)&tolvane_fe_cross_counts, 4},
    {"tolvane_fe_dummy_gram", (DL_FUNC)&tolvane_fe_dummy_gram, 3},
    {"tolvane_fe_theta", (DL_FUNC)&tolvane_fe_theta, 4},
    {"tolvane_fe_shift", (DL_FUNC)&tolvane_fe_shift, 4},
    {"tolvane_fe_residuals", (DL_FUNC)&tolvane_fe_residuals, 7},
    {"tolvane_fe_nested", (DL_FUNC)&tolvane_fe_nested, 3},
    {"tolvane_fe_column_stats", (DL_FUNC)&tolvane_fe_column_stats, 1},
    {"tolvane_fe_centred_sums", (DL_FUNC)&tolvane_fe_centred_sums, 7},
    {"tolvane_fe_scores", (DL_FUNC)&tolvane_fe_scores, 7},
    {"tolvane_fe_score_sums", (DL_FUNC)&tolvane_fe_score_sums, 12},
    {"tolvane_fe_demean_into", (DL_FUNC)&tolvane_fe_demean_into, 11},
    {"tolvane_fe_sums_new", (DL_FUNC)&tolvane_fe_sums_new, 3},
    {"tolvane_fe_sums_kinds", (DL_FUNC)&tolvane_fe_sums_kinds, 1},
    {"tolvane_fe_sums_rekey", (DL_FUNC)&tolvane_fe_sums_rekey, 3},
    {"tolvane_fe_sums_keys", (DL_FUNC)&tolvane_fe_sums_keys, 2},
    {"tolvane_fe_sums_add", (DL_FUNC)&tolvane_fe_sums_add, 7},
    {"tolvane_fe_sums_export", (DL_FUNC)&tolvane_fe_sums_export, 1},
    {"tolvane_fe_totals", (DL_FUNC)&tolvane_fe_totals, 4},
    {"tolvane_fe_free", (DL_FUNC)&tolvane_fe_free, 1},
    {"tolvane_fe_coder", (DL_FUNC)&tolvane_fe_coder, 1},
    {"tolvane_fe_coder_codes", (DL_FUNC)&tolvane_fe_coder_codes, 3},
    {"tolvane_fe_tuples_new", (DL_FUNC)&tolvane_fe_tuples_new, 2},
    {"tolvane_fe_tuples_add", (DL_FUNC)&tolvane_fe_tuples_add, 3},
    {"tolvane_fe_tuples_export", (DL_FUNC)&tolvane_fe_tuples_export, 1},
    {"tolvane_fe_solve", (DL_FUNC)&tolvane_fe_solve, 6},
    {NULL, NULL, 0}};

/* R finds this hook by its name, R_init_ followed by the library's name, so renaming either alone
   would leave the routines unregistered. attribute_visible keeps it exported when the build hides
   symbols by default. */
void attribute_visible R_init_tolvane(DllInfo *dll) {
  /* The table positions are fixed as .C, .Call, .Fortran, .External; the two NULLs say that there
     are no .C or .External routines. */
  R_registerRoutines(dll, NULL, call_methods, fortran_methods, NULL);
  /* Lookups stop at the registered tables, so a function left out of them is not found by name
     even if the library exports it. */
  R_useDynamicSymbols(dll, FALSE);
  /* FALSE still lets R code name a routine by a character string; TRUE would accept only native
     symbol objects. */
  R_forceSymbols(dll, FALSE);
}

/* The fit loop keeps its threads parked between folds (src/fold_threads.cpp):
   they are joined before the library goes. (It runs after the coverage run
   has written its counts: covr is told not to count it.) */
void tolvane_fold_threads_stop(void);
/* # nocov start */
void attribute_visible R_unload_tolvane(DllInfo *dll) {
  (void)dll;
  /* R unmaps the library after this hook returns, so the join has to finish inside it: a thread
     still parked would wake in code that is no longer mapped. */
  tolvane_fold_threads_stop();
}
/* # nocov end */
