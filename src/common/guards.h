// common/guards.h: small RAII owners of a buffer view, a PyMem block and a released thread state.
#pragma once

#include <cstdint>

#include "common/python.h"

namespace varnoth {

// A buffer view that is released on every path. Fill it through get() (an
// acquisition that fails leaves nothing held, as the interpreter's calls do).
class BufferView {
public:
  BufferView() noexcept { view_.obj = nullptr; }
  ~BufferView() { release(); }
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;

  // Requests a view of `obj` with `flags`. Returns 0, or -1 with the
  // exception set and nothing held.
  [[nodiscard]] int acquire(PyObject *obj, int flags) noexcept {
    release();
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
      view_.obj = nullptr;
      return -1;
    }
    return 0;
  }
  // The record itself, for helpers that fill or release it; held() tells
  // whether it holds a view now.
  [[nodiscard]] Py_buffer *get() noexcept { return &view_; }
  [[nodiscard]] bool held() const noexcept { return view_.obj != nullptr; }
  void release() noexcept {
    if (view_.obj != nullptr) {
      PyBuffer_Release(&view_); // clears view_.obj
    }
  }

private:
  Py_buffer view_;
};

// A NUL-terminated text in a block of PyMem_Malloc, freed on every path.
class PyMemString {
public:
  constexpr PyMemString() noexcept = default;
  explicit PyMemString(char *owned) noexcept : text_(owned) {}
  ~PyMemString() {
    if (text_ != nullptr) { // most owners never fill it: skip the call
      PyMem_Free(text_);
    }
  }
  PyMemString(const PyMemString &) = delete;
  PyMemString &operator=(const PyMemString &) = delete;
  PyMemString(PyMemString &&other) noexcept : text_(other.release()) {}
  PyMemString &operator=(PyMemString &&other) noexcept {
    reset(other.release());
    return *this;
  }

  [[nodiscard]] char *get() const noexcept { return text_; }
  // Hands the block to the caller.
  [[nodiscard]] char *release() noexcept {
    char *text = text_;
    text_ = nullptr;
    return text;
  }
  // Takes over `owned` (may be null) and frees the old block afterwards.
  void reset(char *owned = nullptr) noexcept {
    char *old = text_;
    text_ = owned;
    PyMem_Free(old);
  }
  // For a call that fills a `char **`: the old block is freed first.
  [[nodiscard]] char **out() noexcept {
    reset();
    return &text_;
  }
  explicit operator bool() const noexcept { return text_ != nullptr; }

private:
  char *text_ = nullptr;
};

// Releases the calling thread's state (and on GIL builds the GIL) for the
// guard's scope, as Py_BEGIN_ALLOW_THREADS / Py_END_ALLOW_THREADS do. No
// Python object may be touched inside the scope.
class AllowThreads {
public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads &) = delete;
  AllowThreads &operator=(const AllowThreads &) = delete;

private:
  PyThreadState *state_;
};

} // namespace varnoth
