#pragma once

// The Arrow C data interface and C stream interface: three plain C structs
// whose layout is Arrow's stable ABI, written here from Arrow's format
// documentation so that the module links no Arrow library. Producers and
// consumers in other libraries (pyarrow, polars, DuckDB) define the same
// structs under the same guard macros, so a translation unit that sees
// theirs first keeps theirs.
//
// Ownership rules the code relies on:
// - A struct whose `release` is null is released (moved from or never
//   filled); a consumer that takes one over calls `release` exactly once.
// - Moving a struct is a bitwise copy followed by setting the source's
//   `release` to null; children and private data stay where they are.
// - For a child (of a schema or an array) the parent's `release` releases
//   it; the children's own `release` is not called by a consumer.
// - `buffers[i]` may be null only when that buffer holds nothing (a
//   validity bitmap when the array has no nulls, any buffer of an empty
//   array or of zero length).

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;    // the type, e.g. "u" utf8, "Z" large binary, "+s" struct
  const char* name;      // the field name (UTF-8), may be null
  const char* metadata;  // binary key/value metadata, may be null
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1: not computed
  int64_t offset;      // in elements, into every buffer
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

// get_schema and get_next return 0 or an errno value; get_next yields a
// released array at the end of the stream. get_last_error's text lives
// until the next call on the stream or its release.
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
