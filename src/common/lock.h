// common/lock.h: RAII guards over the interpreter's per-object critical sections.
#pragma once

#include "common/python.h"

namespace varnoth {

// Holds the per-object lock of `obj` for the guard's scope. The section may be
// suspended while the holder blocks in Python code, so it serialises calls but
// does not make a whole method atomic against re-entry from that code. On GIL
// builds the interpreter's calls do nothing, so the guard compiles to nothing
// rather than paying two calls per use in hot loops.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
  explicit CriticalSection(PyObject *obj) noexcept {
    PyCriticalSection_Begin(&section_, obj);
  }
  ~CriticalSection() {
    PyCriticalSection_End(&section_);
  }
#else
  explicit CriticalSection(PyObject *) noexcept {}
#endif
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

#ifdef Py_GIL_DISABLED
private:
  PyCriticalSection section_;
#endif
};

} // namespace varnoth
