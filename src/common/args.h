// common/args.h: argument binding by Python's rules, and the conversions of option values.
#pragma once

#include <cstdint>

#include "common/python.h"

namespace varnoth {

// A callable `name(p0, ..., p{positional-1}, *, k...)` of `params` parameters,
// the first `required` of which have no default (required <= positional).
// `names` holds the parameter names, interned (see intern_strings).
struct Signature {
  const char *name; // as the messages call it, e.g. "unpackb"
  int params;
  int positional;
  int required;
  PyObject *const *names;
};

// Binds fast-call arguments. `out` has `params` slots, all null on entry; it
// receives borrowed references, null for a parameter not given. Returns 0, or
// -1 with Python's TypeError for the call set.
[[nodiscard]] int bind_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames, PyObject **out) noexcept;

// The same for a tuple and an optional dict of keywords, as tp_new and tp_init
// receive them. The references in `out` are borrowed from `args` and `kwds`.
[[nodiscard]] int bind_tuple_and_dict(const Signature &sig, PyObject *args, PyObject *kwds,
                                      PyObject **out) noexcept;

// Interns `texts` into the null slots of `slots` (slots already set, from an
// earlier, failed module execution, are kept). Returns 0, or -1 with an
// exception set.
[[nodiscard]] int intern_strings(PyObject **slots, const char *const *texts, int n) noexcept;

// The truth value of an optional argument: `fallback` when not given (null),
// else 1 or 0, or -1 with the exception of its __bool__ or __len__ set.
[[nodiscard]] VARNOTH_INLINE int truth(PyObject *obj, int fallback) noexcept {
  if (obj == nullptr) {
    return fallback;
  }
  if (obj == Py_True) {
    return 1;
  }
  if (obj == Py_False || obj == Py_None) {
    return 0;
  }
  return PyObject_IsTrue(obj);
}

// The integer conversion of an argument declared with a machine integer type:
// an int as it is, else the result of its __int__ (so a float is truncated),
// else of its __index__; TypeError for an object with neither. Returns a new
// reference to an int, or null with the exception set.
[[nodiscard]] PyObject *as_integer(PyObject *obj) noexcept;

// as_integer, then the range of the type: OverflowError outside it. Return 0,
// or -1 with the exception set (*out untouched).
[[nodiscard]] int as_int32(PyObject *obj, int32_t *out) noexcept;
[[nodiscard]] int as_int64(PyObject *obj, int64_t *out) noexcept;
[[nodiscard]] int as_uint64(PyObject *obj, uint64_t *out) noexcept;

// A signed-size argument through the index protocol only: TypeError for an
// object that is not an integer (a float included), OverflowError beyond
// the 64-bit range. Returns 0, or -1 with the exception set.
[[nodiscard]] int as_ssize(PyObject *obj, Py_ssize_t *out) noexcept;

} // namespace varnoth
