// unpack/unpacker.h: the Unpacker object and the internal operations its three source files share.
#pragma once

#include <cstdint>

#include "common/fork.h"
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
  // Owned, or null: bytes read from the file that could not be stored or
  // returned (a growth or a concatenation failed). They are out of the file,
  // so they go into the block before anything else is read.
  PyObject *unstored;
  Py_ssize_t read_size;
  PyObject *object_hook;       // owned, kept for ctx
  PyObject *object_pairs_hook; // owned, kept for ctx
  PyObject *list_hook;         // owned, kept for ctx
  PyObject *ext_hook;          // owned, kept for ctx
  PyObject *unicode_errors;    // owned; its text lives in errors_text
  Py_ssize_t max_buffer_size;
  uint64_t stream_pos; // bytes consumed since __init__
  int32_t in_progress; // set while a decoder step (or __init__) may run Python code
  // The fork generation and thread of the call that set in_progress: a call
  // lost to a fork never clears it (see is_busy).
  uint32_t busy_generation;
  PyThreadState *busy_thread;
  // A private NUL-terminated copy of the error-handler name that ctx points
  // at (PyMem, or null), so that neither a resized bytearray nor a released
  // `unicode_errors` can leave ctx with dangling text.
  char *errors_text;
  // Items of a failed object still to be skipped before the next object is
  // read, so that no later call decodes from inside that object (reader.cpp).
  // While it is non-zero, ctx holds the skip of those items, not a pending
  // object of the caller's.
  uint64_t discard;
  // Set when a failure left no sound place to go on from (a Broken reason):
  // reading is refused until __init__.
  int32_t broken;
  KeyCache key_cache; // kept for the stream, emptied by __init__
  ContainerFrame frames[STACK_DEPTH];
};

// Unpacker::broken.
enum Broken : int32_t {
  NOT_BROKEN = 0,
  BROKEN_MALFORMED = 1, // malformed data inside an object
  BROKEN_BY_FORK = 2,   // a reading call on a thread a fork did not copy
};

// Sets in_progress for the guard's scope, as this thread's call. Under the
// critical section, as in_progress is.
class BusyGuard {
public:
  explicit BusyGuard(Unpacker *self) noexcept : self_(self) {
    self->in_progress = 1;
    self->busy_generation = current_fork_generation();
    self->busy_thread = PyThreadState_GetUnchecked(); // attached: called from Python
  }
  ~BusyGuard() { self_->in_progress = 0; }
  BusyGuard(const BusyGuard &) = delete;
  BusyGuard &operator=(const BusyGuard &) = delete;

private:
  Unpacker *self_;
};

// The rest of is_busy: false, and the Unpacker broken, when the call that set
// in_progress was lost to a fork.
[[nodiscard]] VARNOTH_COLD bool busy_call_survives(Unpacker *self) noexcept;

// True while a call runs on the Unpacker (a hook, a file read), which other
// calls must not disturb. With the critical section held.
[[nodiscard]] VARNOTH_INLINE bool is_busy(Unpacker *self) noexcept {
  return VARNOTH_UNLIKELY(self->in_progress != 0) && busy_call_survives(self);
}

// input_buffer.cpp. Both are called with the critical section held.
// Appends n bytes, compacting or growing the block within max_buffer_size.
[[nodiscard]] int append_buffer(Unpacker *self, const char *data, Py_ssize_t n) noexcept;
// Reads up to read_size bytes from the file into the block; a false result
// ends the file (file_like becomes None). Needs in_progress set.
[[nodiscard]] int read_from_file(Unpacker *self) noexcept;
// Stores `unstored` into the block, if there is any. Needs in_progress set.
[[nodiscard]] int store_unstored(Unpacker *self) noexcept;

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

// Refuses a reading call on a broken Unpacker: FormatError after malformed
// data, RuntimeError after a fork.
[[nodiscard]] PyObject *raise_broken(const Unpacker *self) noexcept;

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
