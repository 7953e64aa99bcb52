// pack/packer.h: the Packer object and what the type and the encoder share inside pack/.
#pragma once

#include <cstdint>

#include "common/args.h"
#include "common/python.h"
#include "pack/buffer.h"

namespace varnoth::pack {

struct Packer {
  PyObject_HEAD
  PackBuffer output;
  PyObject *default_hook;       // strong, never null after allocation: None or a callable
  PyObject *unicode_errors_obj; // strong, never null after allocation: what the caller gave
  // Our own bytes copy of the error-handler name, or null for strict UTF-8.
  // A copy, so that a bytearray changed later cannot move the text under us.
  PyObject *unicode_errors;
  int strict_types;
  int use_single_float;
  int autoreset;
  int datetime;
  // The thread whose call holds the Packer's turn (see PackerTurn), or null.
  // Changed under the Packer's critical section; other threads read it under
  // the wait graph's lock, so every access is atomic.
  PyThreadState *turn_owner;
  // The fork generation the turn was taken in: an owner from before the
  // process forked is gone, unless it is the thread that forked.
  uint32_t turn_generation;
  // Threads blocked until the turn is handed to them; changed under both locks.
  Py_ssize_t turn_waiters;
};

extern PyTypeObject PackerType;

// Interned argument names of the Packer methods, made when the type is readied.
struct ArgNames {
  PyObject *obj, *pairs, *size;
  PyObject *ext[2];     // typecode, data
  PyObject *options[8]; // the constructor's keywords, in the order of OPTION_*
};
enum Option : int {
  OPTION_DEFAULT,
  OPTION_USE_SINGLE_FLOAT,
  OPTION_AUTORESET,
  OPTION_USE_BIN_TYPE,
  OPTION_STRICT_TYPES,
  OPTION_DATETIME,
  OPTION_UNICODE_ERRORS,
  OPTION_BUF_SIZE,
  OPTION_COUNT,
};
extern ArgNames arg_names;

// The signatures of the methods the encoder serves (encoder.cpp binds them).
extern const Signature PACK_SIGNATURE;
extern const Signature PACK_MAP_PAIRS_SIGNATURE;

// The Packer's per-object critical section for a method's whole run, and its
// turn. The section is suspended whenever the call blocks in Python code (a
// hook, __len__, a contended lock on free-threaded builds), so the turn marks
// whose buffer-changing call is running. Another thread's call waits for it,
// blocked and in order of arrival, unless waiting would close a cycle: the
// owner waiting, directly or through other threads, for a turn this thread
// holds. The turn is given back, or handed to the first waiter, when the
// guard ends.
class PackerTurn {
public:
  explicit PackerTurn(Packer *self) noexcept;
  ~PackerTurn();
  PackerTurn(const PackerTurn &) = delete;
  PackerTurn &operator=(const PackerTurn &) = delete;

  // For a buffer-changing call: takes the turn, waiting for another thread's
  // call first. RuntimeError (-1) when this thread's own call is running (a
  // hook or __len__ calling back into the Packer) or when waiting would
  // deadlock; -1 too when a signal handler raised while waiting; 0 otherwise.
  // `reentered` is the message of the first refusal.
  [[nodiscard]] int take(const char *reentered = nullptr) noexcept;
  // For a call that reads the buffer or sets options: waits for another
  // thread's call to finish, except where waiting would deadlock. -1 when a
  // signal handler raised meanwhile (KeyboardInterrupt), or on MemoryError.
  [[nodiscard]] int wait_idle() noexcept;

private:
  // The rest of take() once the turn is found taken (or lost to a fork).
  VARNOTH_NOINLINE int take_contended(const char *reentered) noexcept;

  Packer *self_;
  bool owner_ = false;
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

// Makes a forked child see the turns of threads it did not inherit as free.
// Once, when the type is readied. 0, or -1 with an exception set.
[[nodiscard]] int turn_ready() noexcept;

// BufferError while a view of the buffer is alive. Returns 0 or -1.
[[nodiscard]] int check_exports(Packer *self) noexcept;

// The outcome of a successful packing call: the buffer as bytes (emptying it)
// under autoreset, else None. Null with the buffer kept when bytes fail.
[[nodiscard]] PyObject *packing_result(Packer *self) noexcept;

// What the object encoder reads of its caller's options, borrowed for one call.
struct EncodeOptions {
  PyObject *default_hook;   // None or a callable
  PyObject *unicode_errors; // bytes: the error-handler name; null for strict UTF-8
  bool strict_types;
  bool use_single_float;
  bool datetime;
};

VARNOTH_INLINE EncodeOptions options_of(const Packer *self) noexcept {
  return EncodeOptions{self->default_hook, self->unicode_errors, self->strict_types != 0,
                       self->use_single_float != 0, self->datetime != 0};
}

// Encodes `obj` (one top-level object, as Packer.pack does) into `out`.
// Returns 0, or -1 with an exception set and part of the output written.
[[nodiscard]] int encode_top(PackBuffer &out, const EncodeOptions &options, PyObject *obj) noexcept;

// The error-handler name of a `unicode_errors` option as our own bytes copy:
// 0 with *name a new reference (null for None), or -1 with an exception set.
[[nodiscard]] int unicode_errors_name(PyObject *errors, PyObject **name) noexcept;

// Converts a `buf_size` option (0, or -1 with an exception set).
[[nodiscard]] int buf_size_of(PyObject *obj, size_t *out) noexcept;

// The methods that run the object encoder (encoder.cpp).
PyObject *packer_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept;
PyObject *packer_pack_map_pairs(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept;

} // namespace varnoth::pack
