// unpack/unpacker.h: the Unpacker object and the internal operations its three source files share.
#pragma once

#include <cstdint>

#include "common/python.h"
#include "unpack/context.h"

namespace varnoth::unpack {

// The streaming decoder. Every field is read and written only inside the
// object's critical section (destruction and the GC slots excepted).
struct Unpacker {
  PyObject ob_base;
  DecodeContext ctx; // borrows the hooks below and `errors_text`; decodes in
                     // `frames` with `key_cache`
  char *buffer;      // owned PyMem block, or null
  Py_ssize_t buffer_size;
  Py_ssize_t read_pos;  // first unconsumed byte
  Py_ssize_t write_pos; // one past the last stored byte
  PyObject *file_like;  // owned; None when there is no file (or it ended)
  PyObject *file_read;  // owned; file_like.read, fetched by __init__
  Py_ssize_t read_size;
  PyObject *object_hook;       // owned, kept for ctx
  PyObject *object_pairs_hook; // owned, kept for ctx
  PyObject *list_hook;         // owned, kept for ctx
  PyObject *ext_hook;          // owned, kept for ctx
  PyObject *unicode_errors;    // owned; its text lives in errors_text
  Py_ssize_t max_buffer_size;
  uint64_t stream_pos; // bytes consumed since __init__
  int32_t in_progress; // set while a decoder step (or __init__) may run Python code
  // A private NUL-terminated copy of the error-handler name that ctx points
  // at (PyMem, or null), so that neither a resized bytearray nor a released
  // `unicode_errors` can leave ctx with dangling text.
  char *errors_text;
  // Items of a failed object still to be skipped before the next object is
  // read, so that no later call decodes from inside that object (reader.cpp).
  // While it is non-zero, ctx holds the skip of those items, not a pending
  // object of the caller's.
  uint64_t discard;
  // Set when a failure left no sound place to go on from (malformed data
  // inside an object): reading is refused until __init__.
  int32_t broken;
  KeyCache key_cache; // kept for the stream, emptied by __init__
  ContainerFrame frames[STACK_DEPTH];
};

// input_buffer.cpp. Both are called with the critical section held.
// Appends n bytes, compacting or growing the block within max_buffer_size.
[[nodiscard]] int append_buffer(Unpacker *self, const char *data, Py_ssize_t n) noexcept;
// Reads up to read_size bytes from the file into the block; a false result
// ends the file (file_like becomes None). Needs in_progress set.
[[nodiscard]] int read_from_file(Unpacker *self) noexcept;

// The methods of input_buffer.cpp, for the type's method table.
PyObject *unpacker_feed(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept;
PyObject *unpacker_read_bytes(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept;
PyObject *unpacker_tell(PyObject *self, PyObject *) noexcept;
extern const char FEED_DOC[];
extern const char READ_BYTES_DOC[];
extern const char TELL_DOC[];

// reader.cpp. Runs `step` over the buffered input, reading the file as
// needed; returns a new reference or null. Called with the critical section
// held.
[[nodiscard]] PyObject *_unpack(Unpacker *self, DecodeStepFn step, bool iterating) noexcept;

// Refuses a reading call on a broken Unpacker: FormatError with the reason.
[[nodiscard]] PyObject *raise_broken() noexcept;

PyObject *unpacker_unpack(PyObject *self, PyObject *) noexcept;
PyObject *unpacker_skip(PyObject *self, PyObject *) noexcept;
PyObject *unpacker_read_array_header(PyObject *self, PyObject *) noexcept;
PyObject *unpacker_read_map_header(PyObject *self, PyObject *) noexcept;
PyObject *unpacker_iternext(PyObject *self) noexcept;
extern const char UNPACK_DOC[];
extern const char SKIP_DOC[];
extern const char READ_ARRAY_HEADER_DOC[];
extern const char READ_MAP_HEADER_DOC[];

// Prepared by unpacker_ready: the argument tuple of OutOfData.
extern PyObject *no_more_data_args;

// Interns the parameter names of feed and read_bytes. Returns 0, or -1 with
// an exception set.
[[nodiscard]] int intern_method_names() noexcept;

} // namespace varnoth::unpack
