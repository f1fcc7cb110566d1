/* Compressed text read to its verified end, for the delimited-text source
 * (R/source_csv.R).
 *
 * R's gzfile() connection returns what it could decode of a truncated or
 * damaged stream as if it were the whole file (a fit on part of the rows,
 * without a word).  The decoders' own libraries say whether a stream ended
 * where it should: zlib checks gzip's trailer (CRC-32 and length) and
 * reports the end of each member, liblzma checks xz's index and footer,
 * libbzip2 the end-of-stream marker and its CRC.  R itself links these three
 * libraries, so they cost no new dependency.  The source reads the file's
 * bytes through an R connection (so pipes and FIFOs work too) and hands
 * them here; output comes out in pieces of at most the size asked for, so a
 * small file that expands to gigabytes is never held whole.
 *
 * Also here: the kind of a path (regular file, FIFO, character device...),
 * so that a source that cannot be read twice is opened once. */
#include <R.h>
#include <Rinternals.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <zlib.h>
#include <lzma.h>
#include <bzlib.h>

enum { KIND_GZIP = 1, KIND_BZIP2 = 2, KIND_XZ = 3 };

typedef struct {
  int kind;
  int ended;       /* the current stream (member) reached its end */
  int started;     /* bytes were given to the current stream */
  unsigned char *in;
  size_t in_size, in_pos;
  z_stream z;
  lzma_stream x;
  bz_stream bz;
  int live;        /* the decoder holds state to be freed */
} decoder_t;

static void decoder_end(decoder_t *d) {
  if (!d->live) return;
  if (d->kind == KIND_GZIP) inflateEnd(&d->z);
  if (d->kind == KIND_XZ) lzma_end(&d->x);
  if (d->kind == KIND_BZIP2) BZ2_bzDecompressEnd(&d->bz);
  d->live = 0;
}

static int decoder_start(decoder_t *d) {
  decoder_end(d);
  d->ended = 0;
  d->started = 0;
  if (d->kind == KIND_GZIP) {
    memset(&d->z, 0, sizeof d->z);
    if (inflateInit2(&d->z, 15 + 16) != Z_OK) return 0;
  } else if (d->kind == KIND_XZ) {
    lzma_stream init = LZMA_STREAM_INIT;
    d->x = init;
    if (lzma_stream_decoder(&d->x, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return 0;
  } else {
    memset(&d->bz, 0, sizeof d->bz);
    if (BZ2_bzDecompressInit(&d->bz, 0, 0) != BZ_OK) return 0;
  }
  d->live = 1;
  return 1;
}

static void decoder_free(SEXP ptr) {
  decoder_t *d = R_ExternalPtrAddr(ptr);
  if (!d) return;
  decoder_end(d);
  free(d->in);
  free(d);
  R_ClearExternalPtr(ptr);
}

SEXP tolvane_decoder_new(SEXP kind) {
  const char *k = CHAR(STRING_ELT(kind, 0));
  decoder_t *d = calloc(1, sizeof *d);
  if (!d) error("out of memory");
  d->kind = !strcmp(k, "gzip") ? KIND_GZIP : !strcmp(k, "bzip2") ? KIND_BZIP2 : KIND_XZ;
  if (!decoder_start(d)) {
    free(d);
    error("cannot start the %s decoder", k);
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(d, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, decoder_free, TRUE);
  UNPROTECT(1);
  return ptr;
}

/* Whether the decoder has used all the bytes it was given. */
SEXP tolvane_decoder_hungry(SEXP ptr) {
  decoder_t *d = R_ExternalPtrAddr(ptr);
  if (!d) error("the decoder is closed");
  return ScalarLogical(d->in_pos >= d->in_size);
}

/* Gives the decoder more input (raw; raw(0) says the input has ended) and
 * returns up to max_out decoded bytes.  Returns list(bytes, status): status
 * "" while all is well, "end" when the input ended where a stream did, or a
 * message saying what is wrong ("truncated", the library's word on damage). */
SEXP tolvane_decoder_read(SEXP ptr, SEXP input, SEXP max_out) {
  decoder_t *d = R_ExternalPtrAddr(ptr);
  if (!d) error("the decoder is closed");
  const int at_end = !isNull(input) && XLENGTH(input) == 0;
  if (!isNull(input) && XLENGTH(input) > 0) {
    if (d->in_pos < d->in_size) error("the decoder still holds input");
    const size_t m = (size_t)XLENGTH(input);
    unsigned char *grown = realloc(d->in, m);
    if (!grown) error("out of memory");
    d->in = grown;
    memcpy(d->in, RAW(input), m);
    d->in_size = m;
    d->in_pos = 0;
  }
  const size_t cap = (size_t)asReal(max_out);
  unsigned char *out = malloc(cap > 0 ? cap : 1);
  if (!out) error("out of memory");
  size_t got = 0;
  const char *status = "";
  while (got < cap) {
    if (d->ended) {
      if (d->in_pos >= d->in_size) {
        if (at_end) status = "end";
        break;
      }
      /* Bytes after a finished gzip member or bzip2 stream: the next one. */
      if (!decoder_start(d)) {
        status = "cannot restart the decoder";
        break;
      }
    }
    if (d->in_pos >= d->in_size && !at_end) break;
    const size_t before_in = d->in_pos, before_out = got;
    if (d->kind == KIND_GZIP) {
      d->z.next_in = d->in + d->in_pos;
      d->z.avail_in = (uInt)(d->in_size - d->in_pos);
      d->z.next_out = out + got;
      d->z.avail_out = (uInt)(cap - got);
      const int rc = inflate(&d->z, Z_NO_FLUSH);
      d->in_pos = d->in_size - d->z.avail_in;
      got = cap - d->z.avail_out;
      if (rc == Z_STREAM_END) {
        d->ended = 1;
      } else if (rc == Z_DATA_ERROR) {
        status = d->z.msg ? d->z.msg : "damaged data";
        break;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        status = "decoder failure";
        break;
      }
    } else if (d->kind == KIND_XZ) {
      d->x.next_in = d->in + d->in_pos;
      d->x.avail_in = d->in_size - d->in_pos;
      d->x.next_out = out + got;
      d->x.avail_out = cap - got;
      const lzma_ret rc = lzma_code(&d->x, at_end ? LZMA_FINISH : LZMA_RUN);
      d->in_pos = d->in_size - d->x.avail_in;
      got = cap - d->x.avail_out;
      if (rc == LZMA_STREAM_END) {
        d->ended = 1;
        d->in_pos = d->in_size;
      } else if (rc == LZMA_BUF_ERROR && at_end) {
        status = "truncated";
        break;
      } else if (rc == LZMA_DATA_ERROR || rc == LZMA_FORMAT_ERROR) {
        status = "damaged data";
        break;
      } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        status = "decoder failure";
        break;
      }
    } else {
      d->bz.next_in = (char *)(d->in + d->in_pos);
      d->bz.avail_in = (unsigned int)(d->in_size - d->in_pos);
      d->bz.next_out = (char *)(out + got);
      d->bz.avail_out = (unsigned int)(cap - got);
      const int rc = BZ2_bzDecompress(&d->bz);
      d->in_pos = d->in_size - d->bz.avail_in;
      got = cap - d->bz.avail_out;
      if (rc == BZ_STREAM_END) {
        d->ended = 1;
      } else if (rc != BZ_OK) {
        status = "damaged data";
        break;
      }
    }
    if (d->in_pos > before_in) d->started = 1;
    if (!d->ended && at_end && d->in_pos >= d->in_size && got == before_out) {
      status = "truncated";
      break;
    }
  }
  SEXP res = PROTECT(allocVector(VECSXP, 2));
  SEXP bytes = allocVector(RAWSXP, (R_xlen_t)got);
  SET_VECTOR_ELT(res, 0, bytes);
  if (got) memcpy(RAW(bytes), out, got);
  free(out);
  SET_VECTOR_ELT(res, 1, mkString(status));
  UNPROTECT(1);
  return res;
}

/* The kind of file a path names (following links): "regular", "directory",
 * "fifo", "character", "block", "socket", "missing" or "other". */
SEXP tolvane_path_kind(SEXP path) {
  struct stat st;
  const char *p = R_ExpandFileName(translateChar(STRING_ELT(path, 0)));
  if (stat(p, &st) != 0) return mkString("missing");
  const mode_t m = st.st_mode;
  return mkString(S_ISREG(m) ? "regular" : S_ISDIR(m) ? "directory" : S_ISFIFO(m) ? "fifo"
                  : S_ISCHR(m) ? "character" : S_ISBLK(m) ? "block" : S_ISSOCK(m) ? "socket"
                  : "other");
}
