// common/ref.h: Ref, the move-only owned object reference used everywhere.
#pragma once

#include "common/python.h"

namespace varnoth {

// An owned reference. Made only by steal() or borrow(); a raw PyObject* in
// our code is always borrowed. On reassignment the old object is released
// only after the new one is in place, so a destructor that runs Python code
// never sees a half-updated field.
class Ref {
public:
  constexpr Ref() noexcept = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    PyObject *old = obj_;
    obj_ = other.obj_;
    other.obj_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  // Takes over a new reference (which may be null, meaning "failed").
  [[nodiscard]] static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject *obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  [[nodiscard]] PyObject *get() const noexcept { return obj_; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject *release() noexcept {
    PyObject *obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  // Steals `obj` (may be null) and drops the old reference afterwards.
  void reset(PyObject *obj = nullptr) noexcept {
    PyObject *old = obj_;
    obj_ = obj;
    Py_XDECREF(old);
  }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
  explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
  PyObject *obj_ = nullptr;
};

// Replaces an owned raw field (of a Python object struct) with a new
// reference, releasing the old one afterwards.
inline void replace_field(PyObject *&field, PyObject *new_ref) noexcept {
  PyObject *old = field;
  field = new_ref;
  Py_XDECREF(old);
}

} // namespace varnoth
