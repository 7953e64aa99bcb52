// common/lock.h: RAII guards over the interpreter's per-object critical sections.
#pragma once

#include "common/python.h"

namespace varnoth {

// Holds the per-object lock of `obj` for the guard's scope. The interpreter
// makes these calls no-ops on GIL builds. The section may be suspended while
// the holder blocks in Python code, so it serialises calls but does not make
// a whole method atomic against re-entry from that code.
class CriticalSection {
public:
  explicit CriticalSection(PyObject *obj) noexcept {
    PyCriticalSection_Begin(&section_, obj);
  }
  ~CriticalSection() { PyCriticalSection_End(&section_); }
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

private:
  PyCriticalSection section_;
};

} // namespace varnoth
