// unpack/builders.h: the object builders the state machine calls in construct mode.
#pragma once

#include <cstring>

#include "common/wire.h"
#include "unpack/context.h"
#include "unpack/messages.h"

namespace varnoth::unpack::build {

// Every builder returns a new reference, or null with an exception set; the
// store functions return 0 or -1. "Steals" means the reference is consumed on
// success and on failure alike.

// Raises the "%u exceeds max_xxx_len(%zd)" ValueError. Returns null.
VARNOTH_COLD PyObject *too_long(const char *format, uint64_t n, int64_t limit) noexcept;
// Slow paths of make_key: a key too long for the cache, and a cache miss
// that fills `slot`.
[[nodiscard]] PyObject *long_key(DecodeContext *ctx, const char *p, uint64_t n) noexcept;
[[nodiscard]] PyObject *key_miss(DecodeContext *ctx, const char *p, uint64_t n,
                                 uint32_t slot) noexcept;
// A key hit on an entry that a value filled: interns it first (GIL builds).
[[nodiscard]] PyObject *key_promote(DecodeContext *ctx, uint32_t slot) noexcept;
// A value looked up in the cache (filling a slot on a miss); and the end of
// a window of value lookups.
[[nodiscard]] PyObject *value_lookup(DecodeContext *ctx, const char *p, uint64_t n) noexcept;
void value_window_end(KeyCache &cache) noexcept;

VARNOTH_INLINE bool is_ascii(const char *p, uint64_t n) noexcept {
  constexpr uint64_t HIGH = 0x8080808080808080ULL;
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8); // the tail, overlapping
    acc |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      acc |= static_cast<uint8_t>(p[i]);
    }
  }
  return (acc & HIGH) == 0;
}

// Decodes the bytes of `ascii_str` (its ASCII check failed) as UTF-8 and
// releases it.
VARNOTH_COLD PyObject *redecode(DecodeContext *ctx, PyObject *ascii_str) noexcept;

// The str for n UTF-8 bytes; pure ASCII is copied without a decoder.
VARNOTH_INLINE PyObject *make_str(DecodeContext *ctx, const char *p, uint64_t n,
                                  bool ascii) noexcept {
  if (ascii) {
    if (n == 1) {
      return PyUnicode_DecodeLatin1(p, 1, nullptr); // the interpreter's shared one-character str
    }
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s == nullptr) {
      return nullptr;
    }
    char *copy = static_cast<char *>(PyUnicode_DATA(s));
    std::memcpy(copy, p, n);
    // Checked again on the copy: another thread may write into a bytearray
    // while it is decoded, and an ASCII str must hold only ASCII.
    if (VARNOTH_UNLIKELY(!is_ascii(copy, n))) {
      return redecode(ctx, s);
    }
    return s;
  }
  return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), ctx->options.unicode_errors);
}

// memcmp for the short keys of the cache, without a library call.
VARNOTH_INLINE bool same_bytes(const char *a, const char *b, uint64_t n) noexcept {
  auto load8 = [](const char *q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  auto load4 = [](const char *q) {
    uint32_t w;
    std::memcpy(&w, q, 4);
    return w;
  };
  if (n >= 8) {
    uint64_t diff = load8(a + n - 8) ^ load8(b + n - 8);
    for (uint64_t i = 0; i + 8 < n; i += 8) {
      diff |= load8(a + i) ^ load8(b + i);
    }
    return diff == 0;
  }
  if (n >= 4) {
    return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

// Slot of a short key in the cache: one multiply per 8 bytes; the top bits
// of the product are well mixed.
VARNOTH_INLINE uint32_t key_slot(const char *p, uint64_t n) noexcept {
  constexpr uint64_t M = 0x9E3779B97F4A7C15ULL;
  uint64_t h = n;
  if (n >= 8) {
    for (uint64_t i = 0; i + 8 < n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * M;
    }
    uint64_t w;
    std::memcpy(&w, p + n - 8, 8); // the last 8 bytes, overlapping
    h = (h ^ w) * M;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    h = (h ^ (static_cast<uint64_t>(a) << 32 | b)) * M;
  } else if (n > 0) {
    uint64_t w = static_cast<uint8_t>(p[0]) |
                 static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8 |
                 static_cast<uint64_t>(static_cast<uint8_t>(p[n - 1])) << 16;
    h = (h ^ w << 8) * M; // the length stays in the low byte
  }
  return static_cast<uint32_t>(h >> (64 - __builtin_ctz(KEY_CACHE_SIZE)));
}

// A str map key (not raw, limit checked). Equal short keys share one object
// through the context's key cache; interning would do that too, but it makes
// strings immortal on free-threaded builds, so there only the cache is used.
[[nodiscard]] VARNOTH_INLINE PyObject *make_key(DecodeContext *ctx, const char *p,
                                                uint64_t n) noexcept {
  if (n > KEY_CACHE_MAX_LEN) {
    return long_key(ctx, p, n);
  }
  const KeyCache &cache = *ctx->keys;
  uint32_t slot = key_slot(p, n);
  const KeyCacheEntry &e = cache.entries[slot];
  if ((cache.used[slot >> 6] >> (slot & 63) & 1) != 0 && e.len == n && same_bytes(e.bytes, p, n)) {
#ifndef Py_GIL_DISABLED
    if (VARNOTH_UNLIKELY(!PyUnicode_CHECK_INTERNED(e.str))) {
      return key_promote(ctx, slot);
    }
#endif
    return Py_NewRef(e.str);
  }
  return key_miss(ctx, p, n, slot);
}

// A short str value (not raw, limit checked), shared through the cache while
// the cache finds repeats.
[[nodiscard]] VARNOTH_INLINE PyObject *make_value(DecodeContext *ctx, const char *p,
                                                  uint64_t n) noexcept {
  KeyCache &cache = *ctx->keys;
  // Empty and one-character strs are the interpreter's shared ones anyway.
  if (n >= 2 && n <= KEY_CACHE_MAX_LEN) {
    if (VARNOTH_UNLIKELY(--cache.value_left == 0)) {
      value_window_end(cache);
    }
    if (cache.value_on) {
      return value_lookup(ctx, p, n);
    }
  }
  return make_str(ctx, p, n, is_ascii(p, n));
}

// A str value of n bytes (or bytes with `raw`); `is_key` when it is read as a
// map key, so that equal keys share one object.
[[nodiscard]] VARNOTH_INLINE PyObject *str(DecodeContext *ctx, const char *p, uint64_t n,
                                           bool is_key) noexcept {
  const DecodeOptions &o = ctx->options;
  if (VARNOTH_UNLIKELY(static_cast<int64_t>(n) > o.max_str_len)) {
    return too_long(msg::STR_TOO_LONG, n, o.max_str_len);
  }
  if (o.raw) {
    return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
  }
  if (is_key) {
    return make_key(ctx, p, n);
  }
  return make_value(ctx, p, n);
}

[[nodiscard]] PyObject *bin(DecodeContext *ctx, const char *p, uint64_t n) noexcept;

// Containers are preallocated for at most as many items as the input could
// still fill (every item takes at least one byte), from one budget shared by
// all open containers (ctx->presize_room), and grow as items arrive: neither
// a header announcing more items than the input holds nor a stack of nested
// ones reserves more than the input could fill. `remaining` is the input left
// after the header.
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
