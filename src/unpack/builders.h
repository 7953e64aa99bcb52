// unpack/builders.h: the object builders the state machine calls in construct mode.
#pragma once

#include <cstring>

#include "common/wire.h"
#include "unpack/context.h"

namespace varnoth::unpack::build {

// Every builder returns a new reference, or null with an exception set; the
// store functions return 0 or -1. "Steals" means the reference is consumed on
// success and on failure alike.

// A str value of n bytes (or bytes with `raw`); `is_key` when it is read as a
// map key, so that equal keys share one object.
[[nodiscard]] PyObject *str(DecodeContext *ctx, const char *p, uint64_t n, bool is_key) noexcept;
[[nodiscard]] PyObject *bin(DecodeContext *ctx, const char *p, uint64_t n) noexcept;

// Containers are preallocated for at most `remaining` items (every item takes
// at least one input byte) and grow as items arrive, so that a header
// announcing more items than the input can hold allocates nothing up front.
[[nodiscard]] PyObject *begin_array(DecodeContext *ctx, uint64_t n, int64_t remaining) noexcept;
[[nodiscard]] PyObject *end_array(DecodeContext *ctx, PyObject *container) noexcept; // steals
[[nodiscard]] PyObject *begin_map(DecodeContext *ctx, uint64_t n, int64_t remaining) noexcept;
[[nodiscard]] PyObject *end_map(DecodeContext *ctx, PyObject *container) noexcept; // steals
// Extension value: `body` is the type-code byte followed by n data bytes.
[[nodiscard]] PyObject *decode_ext(DecodeContext *ctx, const char *body, uint64_t n) noexcept;

// Slow path of store_item: the container has no free slot left.
[[nodiscard]] int grow_and_store(ContainerFrame *f, PyObject *item) noexcept;
// Slow path of store_pair: strict key refusal, pairs lists, non-str keys.
[[nodiscard]] int store_pair_slow(DecodeContext *ctx, ContainerFrame *f, PyObject *key,
                                  PyObject *value) noexcept;

// Puts `item` into slot `count` of the frame's list or tuple. Steals item.
[[nodiscard]] VARNOTH_INLINE int store_item(ContainerFrame *f, PyObject *item) noexcept {
  PyObject *c = f->container;
  if (VARNOTH_LIKELY(f->count < Py_SIZE(c))) {
    // The container is ours alone until it is finished: plain slot writes.
    if (PyList_CheckExact(c)) {
      PyList_SET_ITEM(c, f->count, item);
    } else {
      PyTuple_SET_ITEM(c, f->count, item);
    }
    return 0;
  }
  return grow_and_store(f, item);
}

// Adds a finished key and value to the frame's map container. Steals both.
[[nodiscard]] VARNOTH_INLINE int store_pair(DecodeContext *ctx, ContainerFrame *f, PyObject *key,
                                            PyObject *value) noexcept {
  // The common case: a dict and an exact str key (already shared through the
  // key cache or interned by the str builder).
  if (VARNOTH_LIKELY(PyUnicode_CheckExact(key) && !ctx->options.object_hook_takes_pairs)) {
#ifndef Py_GIL_DISABLED
    if (!PyUnicode_CHECK_INTERNED(key)) {
      PyUnicode_InternInPlace(&key);
    }
#endif
    int rc = PyDict_SetItem(f->container, key, value);
    Py_DECREF(key);
    Py_DECREF(value);
    return rc;
  }
  return store_pair_slow(ctx, f, key, value);
}

} // namespace varnoth::unpack::build
