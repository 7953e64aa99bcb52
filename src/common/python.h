// common/python.h: the one place that includes the interpreter's headers, plus version shims.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000
#error "varnoth needs CPython 3.13 or newer"
#endif

// Project-prefixed attributes for hot and cold paths.
#define VARNOTH_INLINE inline __attribute__((always_inline))
#define VARNOTH_NOINLINE __attribute__((noinline))
#define VARNOTH_COLD __attribute__((cold, noinline))
#define VARNOTH_LIKELY(x) __builtin_expect(!!(x), 1)
#define VARNOTH_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace varnoth {

// Deferred reference counting keeps threads that share a type or function
// object from contending on its reference count; 3.13 lacks the call.
inline void enable_deferred_refcount(PyObject *obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
  PyUnstable_Object_EnableDeferredRefcount(obj);
#else
  (void)obj;
#endif
}

} // namespace varnoth
