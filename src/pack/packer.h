// pack/packer.h: the Packer object and what the type and the encoder share inside pack/.
#pragma once

#include <cstdint>

#include "common/python.h"
#include "pack/buffer.h"

namespace varnoth::pack {

struct Packer {
  PyObject_HEAD PackBuffer output;
  PyObject *default_hook;       // strong, never null after allocation: None or a callable
  PyObject *unicode_errors_obj; // strong, never null after allocation: what the caller gave
  // Our own bytes copy of the error-handler name, or null for strict UTF-8.
  // A copy, so that a bytearray changed later cannot move the text under us.
  PyObject *unicode_errors;
  int strict_types;
  int use_single_float;
  int autoreset;
  int datetime;
  // The thread whose buffer-changing call is running, or null. The critical
  // section is suspended while that call runs Python code that blocks, so
  // another thread could get in; it waits until this is clear again.
  PyThreadState *busy;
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

// The Packer's per-object critical section for a method's whole run, and its
// turn: a call that finds another thread's call suspended inside the Packer
// waits for it. A buffer-changing call (`changes`) marks the Packer busy.
class PackerTurn {
public:
  PackerTurn(Packer *self, bool changes) noexcept;
  ~PackerTurn();
  PackerTurn(const PackerTurn &) = delete;
  PackerTurn &operator=(const PackerTurn &) = delete;
  // True when this thread is already inside a call on the same Packer (a hook
  // or __len__ calling back into it).
  [[nodiscard]] bool reentered() const noexcept { return reentered_; }
  // True when another thread's call is suspended inside the Packer while this
  // thread is itself inside a buffer-changing call on a Packer: waiting could
  // deadlock, so the call is refused instead.
  [[nodiscard]] bool contended() const noexcept { return contended_; }

private:
  Packer *self_;
  bool owner_ = false;
  bool reentered_ = false;
  bool contended_ = false;
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

// BufferError while a view of the buffer is alive, RuntimeError on re-entry
// from the same thread. Returns 0 or -1.
[[nodiscard]] int check_exports(Packer *self) noexcept;
[[nodiscard]] int check_change(Packer *self, const PackerTurn &turn) noexcept;

// The outcome of a successful packing call: the buffer as bytes (emptying it)
// under autoreset, else None. Null with the buffer kept when bytes fail.
[[nodiscard]] PyObject *packing_result(Packer *self) noexcept;

// Binds fast-call arguments to `names` by Python's rules: positionals first,
// then keywords; the first `required` are mandatory. `out` receives borrowed
// references (null for an omitted optional). Returns 0 or -1.
[[nodiscard]] int bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames, PyObject *const *names, int n, int required,
                            PyObject **out) noexcept;

// An integer through its own value or its __int__ (as a new reference to an
// int), TypeError without one.
[[nodiscard]] PyObject *as_integer(PyObject *obj) noexcept;
[[nodiscard]] int as_int64(PyObject *obj, int64_t *out) noexcept;
[[nodiscard]] int as_uint64(PyObject *obj, uint64_t *out) noexcept;

// The methods that run the object encoder (encoder.cpp).
PyObject *packer_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept;
PyObject *packer_pack_map_pairs(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept;

} // namespace varnoth::pack
