// unpack/builders.h: the object builders, and the two builder policies (construct, skip) the
// walker is instantiated with.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstring>

#include "common/runtime.h"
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
// A short value that is not all ASCII looked up in the cache while value
// lookups are off; and the end of a window of such lookups.
[[nodiscard]] PyObject *utf8_lookup(DecodeContext *ctx, const char *p, uint64_t n) noexcept;
void utf8_window_end(KeyCache &cache) noexcept;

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

// Longest text that short_utf8 decodes itself, in bytes.
inline constexpr uint64_t SHORT_UTF8_MAX = 128;
// The str of n <= SHORT_UTF8_MAX bytes of UTF-8 that are not all ASCII.
[[nodiscard]] PyObject *short_utf8(DecodeContext *ctx, const char *p, uint64_t n) noexcept;

// The str for n UTF-8 bytes; pure ASCII is copied without a decoder.
VARNOTH_INLINE PyObject *make_str(DecodeContext *ctx, const char *p, uint64_t n,
                                  bool ascii) noexcept {
  if (ascii) {
    if (n == 1) {
      const auto c = static_cast<uint8_t>(*p); // read once: a bytearray may change meanwhile
      if (VARNOTH_LIKELY(c < 128)) {
        return Py_NewRef(g.ascii_chars[c]);
      }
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
  if (n <= SHORT_UTF8_MAX) {
    return short_utf8(ctx, p, n);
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
  const bool ascii = is_ascii(p, n);
  if (!ascii && n <= KEY_CACHE_MAX_LEN) {
    if (VARNOTH_UNLIKELY(--cache.utf8_left == 0)) {
      utf8_window_end(cache);
    }
    if (cache.utf8_on) {
      return utf8_lookup(ctx, p, n);
    }
  }
  return make_str(ctx, p, n, ascii);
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

VARNOTH_INLINE float load_float32(const uint8_t *p) noexcept {
  uint32_t bits = wire::load_be32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

VARNOTH_INLINE double load_float64(const uint8_t *p) noexcept {
  uint64_t bits = wire::load_be64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The int or float of a fixed-width number type byte (0xca..0xd3) whose
// field starts at p.
[[nodiscard]] VARNOTH_INLINE PyObject *number(uint8_t type, const uint8_t *p) noexcept {
  switch (type) {
  case wire::FLOAT32:
    return PyFloat_FromDouble(static_cast<double>(load_float32(p)));
  case wire::FLOAT64:
    return PyFloat_FromDouble(load_float64(p));
  case wire::UINT8:
    return PyLong_FromLong(p[0]);
  case wire::UINT16:
    return PyLong_FromLong(wire::load_be16(p));
  case wire::UINT32:
    return PyLong_FromUnsignedLong(wire::load_be32(p));
  case wire::UINT64:
    return PyLong_FromUnsignedLongLong(wire::load_be64(p));
  case wire::INT8:
    return PyLong_FromLong(static_cast<int8_t>(p[0]));
  case wire::INT16:
    return PyLong_FromLong(static_cast<int16_t>(wire::load_be16(p)));
  case wire::INT32:
    return PyLong_FromLong(static_cast<int32_t>(wire::load_be32(p)));
  default:
    return PyLong_FromLongLong(static_cast<int64_t>(wire::load_be64(p)));
  }
}

// Opening and closing containers, inline: the walker passes here for every
// one. Containers are preallocated for at most as many items as the input
// could still fill (every item takes at least one byte), from one budget
// shared by all open containers (ctx->presize_room), and grow as items
// arrive: neither a header announcing more items than the input holds nor a
// stack of nested ones reserves more than the input could fill. `remaining`
// is the input left after the header.

// Calls hook(container) and releases the container.
[[nodiscard]] PyObject *call_hook(PyObject *hook, PyObject *container) noexcept;

// On free-threaded 3.13 and 3.14 the collector's mark of a tracked object is
// bit 0 of its ob_gc_bits, which the interpreter's own inline track and
// untrack set and clear with relaxed byte accesses. Doing the same here
// spares three calls into the interpreter per container: on 3.13t they cost
// about a tenth of the time of decoding [1, "a"], far more than their
// instructions. Other builds use the calls.
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030F0000
inline constexpr uint8_t GC_TRACKED_BIT = 1;

VARNOTH_INLINE void gc_untrack(PyObject *c) noexcept {
  uint8_t bits = _Py_atomic_load_uint8_relaxed(&c->ob_gc_bits);
  _Py_atomic_store_uint8_relaxed(&c->ob_gc_bits, static_cast<uint8_t>(bits & ~GC_TRACKED_BIT));
}

VARNOTH_INLINE void gc_track_if_untracked(PyObject *c) noexcept {
  uint8_t bits = _Py_atomic_load_uint8_relaxed(&c->ob_gc_bits);
  _Py_atomic_store_uint8_relaxed(&c->ob_gc_bits, static_cast<uint8_t>(bits | GC_TRACKED_BIT));
}
#else
VARNOTH_INLINE void gc_untrack(PyObject *c) noexcept {
  PyObject_GC_UnTrack(c); // which tests whether it is tracked
}

VARNOTH_INLINE void gc_track_if_untracked(PyObject *c) noexcept {
  if (!PyObject_GC_IsTracked(c)) {
    PyObject_GC_Track(c);
  }
}
#endif

// A list or tuple with empty slots must not be reachable through the garbage
// collector (gc.get_objects() or gc.get_referrers() in a hook or on another
// thread would hand it to Python code), so it is untracked until it is
// finished. An empty one is finished at once and stays tracked.
VARNOTH_INLINE PyObject *hide(PyObject *c) noexcept {
  if (c != nullptr && Py_SIZE(c) != 0) {
    gc_untrack(c);
  }
  return c;
}

// The interpreter's shared empty tuple is never tracked and must stay so.
VARNOTH_INLINE void show(PyObject *c) noexcept {
  if (Py_SIZE(c) != 0) {
    gc_track_if_untracked(c);
  }
}

// A list to fill with up to `slots` items before it grows (see store_item).
// With the GIL it is a valid list at every step: its size counts the filled
// slots of its capacity, so it can stay tracked. Without the GIL another
// thread that found it through the collector could change it while it is
// filled without its lock, so it has its full size and is hidden, as a
// tuple is.
VARNOTH_INLINE PyObject *new_list(Py_ssize_t slots) noexcept {
  PyObject *list = PyList_New(slots);
#ifdef Py_GIL_DISABLED
  return hide(list);
#else
  if (list != nullptr) {
    Py_SET_SIZE(list, 0);
  }
  return list;
#endif
}

// Makes a finished list or tuple reachable again.
VARNOTH_INLINE void finish(PyObject *c) noexcept {
#ifndef Py_GIL_DISABLED
  if (PyList_CheckExact(c)) {
    return; // never hidden
  }
#endif
  show(c);
}

// The slots to presize for n items with `remaining` input bytes left, taken
// from the object's shared budget.
VARNOTH_INLINE Py_ssize_t presize(DecodeContext *ctx, uint64_t n, int64_t remaining) noexcept {
  int64_t room = std::max<int64_t>(0, std::min(remaining, ctx->presize_room));
  int64_t slots = static_cast<int64_t>(std::min<uint64_t>(n, static_cast<uint64_t>(room)));
  ctx->presize_room -= slots;
  return static_cast<Py_ssize_t>(slots);
}

[[nodiscard]] VARNOTH_INLINE PyObject *begin_array(DecodeContext *ctx, uint64_t n,
                                                   int64_t remaining) noexcept {
  if (VARNOTH_UNLIKELY(static_cast<int64_t>(n) > ctx->options.max_array_len)) {
    return too_long(msg::ARRAY_TOO_LONG, n, ctx->options.max_array_len);
  }
  Py_ssize_t slots = presize(ctx, n, remaining);
  return ctx->options.use_list ? new_list(slots) : hide(PyTuple_New(slots));
}

// Steals the container.
[[nodiscard]] VARNOTH_INLINE PyObject *end_array(DecodeContext *ctx, PyObject *container) noexcept {
  finish(container);
  PyObject *hook = ctx->options.list_hook;
  return hook == nullptr ? container : call_hook(hook, container);
}

[[nodiscard]] VARNOTH_INLINE PyObject *begin_map(DecodeContext *ctx, uint64_t n,
                                                 int64_t remaining) noexcept {
  const DecodeOptions &o = ctx->options;
  if (VARNOTH_UNLIKELY(static_cast<int64_t>(n) > o.max_map_len)) {
    return too_long(msg::MAP_TOO_LONG, n, o.max_map_len);
  }
  if (o.object_hook_takes_pairs) {
    return new_list(presize(ctx, n, remaining));
  }
  // Not presized: the interpreter's presized dicts use the general key table,
  // which is larger and slower than the str-keyed one a dict starts with, and
  // stays so for the dict's whole life.
  return PyDict_New();
}

// Steals the container.
[[nodiscard]] VARNOTH_INLINE PyObject *end_map(DecodeContext *ctx, PyObject *container) noexcept {
  if (ctx->options.object_hook_takes_pairs) {
    finish(container);
  }
  PyObject *hook = ctx->options.object_hook;
  return hook == nullptr ? container : call_hook(hook, container);
}
// Extension value: `body` is the type-code byte followed by n data bytes.
[[nodiscard]] PyObject *decode_ext(DecodeContext *ctx, const char *body, uint64_t n) noexcept;

// Slow path of store_item: the container has no free slot left.
[[nodiscard]] int grow_and_store(ContainerFrame *f, PyObject *item) noexcept;
// Slow path of store_pair: strict key refusal, pairs lists, non-str keys.
[[nodiscard]] int store_pair_slow(DecodeContext *ctx, ContainerFrame *f, PyObject *key,
                                  PyObject *value) noexcept;

// Adds `item` to the frame's list or tuple, into slot `count`. Steals item.
[[nodiscard]] VARNOTH_INLINE int store_item(ContainerFrame *f, PyObject *item) noexcept {
  PyObject *c = f->container;
#ifndef Py_GIL_DISABLED
  if (PyList_CheckExact(c)) {
    // Appended within the capacity, as the list itself would: a hook that
    // reached the list through the collector may have changed it, so its
    // size and items are read afresh.
    auto *list = reinterpret_cast<PyListObject *>(c);
    Py_ssize_t size = Py_SIZE(c);
    if (VARNOTH_LIKELY(size < list->allocated)) {
      list->ob_item[size] = item;
      Py_SET_SIZE(c, size + 1);
      return 0;
    }
    return grow_and_store(f, item);
  }
#endif
  if (VARNOTH_LIKELY(f->count < Py_SIZE(c))) {
    // The container is hidden and ours alone until it is finished: plain
    // slot writes.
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

// The numbers a long array starts with (fixints, the fixed-width ints and
// floats), all but its last item, built and stored in a loop of their own:
// the walker reads on from the first other unit, or from one whose bytes are
// not all here. A column of numbers so skips the walker's dispatch and its
// hand-up through the frames.
struct NumberRun {
  const uint8_t *p; // the first byte not consumed
  bool ok;          // false: an exception is set, p is past the failed unit
};
[[nodiscard]] NumberRun number_run(ContainerFrame *f, const uint8_t *p,
                                   const uint8_t *end) noexcept;

} // namespace varnoth::unpack::build

namespace varnoth::unpack {

// What the walker (state_machine.cpp) asks of a builder policy. The walker
// reads the units, keeps the frames and stops and resumes at any byte; the
// policy makes the values. A value is a PyObject* that the policy owns until
// it hands it back (on_item, on_map_key, on_pair, on_close_*, on_done
// consume it); `failed(v)` means a Python exception is set. A frame's
// container and pending key are the policy's: the walker only keeps them.
// Every function is inline, so the skip policy's empty bodies cost nothing.
template <class B>
concept BuilderPolicy = requires(DecodeContext *ctx, ContainerFrame *f, PyObject *v, const char *p,
                                 const uint8_t *q, uint64_t n, int64_t bytes, uint8_t type, long i,
                                 bool b) {
  // The bytes a step is given for the current object, and those it leaves
  // unconsumed (they are given again to the next step).
  B::on_input(ctx, bytes);
  B::on_input_left(ctx, bytes);
  B::failed(v);
  B::on_nil();
  B::on_bool(b);
  B::on_int(i);            // fixint
  B::on_number(type, q);   // 0xca..0xd3, the field at q
  B::on_str(ctx, p, n, b); // b: read as a map key
  B::on_bin(ctx, p, n);
  B::on_ext(ctx, p, n); // the type byte at p, then n data bytes
  // A container of n items (pairs); `bytes` is the input left after its header.
  B::on_open_array(ctx, n, bytes);
  B::on_open_map(ctx, n, bytes);
  B::on_close_array(ctx, v);
  B::on_close_map(ctx, v);
  B::on_item(f, v); // 0, or -1 with an exception set
  // Items of the array just opened in f, read at q, up to end (policies
  // that gain nothing from it consume none).
  B::on_number_run(f, q, q);
  B::on_map_key(f, v);
  B::on_pair(ctx, f, v); // with the frame's pending key; 0 or -1
  B::on_done(v);         // the object the step returns
};

// Builds the Python objects (unpackb, Unpacker.unpack and iteration).
struct ConstructBuilder {
  static VARNOTH_INLINE void on_input(DecodeContext *ctx, int64_t bytes) noexcept {
    ctx->presize_room += bytes;
  }
  static VARNOTH_INLINE void on_input_left(DecodeContext *ctx, int64_t bytes) noexcept {
    ctx->presize_room -= bytes;
  }
  static VARNOTH_INLINE bool failed(PyObject *v) noexcept { return v == nullptr; }
  static VARNOTH_INLINE PyObject *on_nil() noexcept { return Py_NewRef(Py_None); }
  static VARNOTH_INLINE PyObject *on_bool(bool b) noexcept {
    return Py_NewRef(b ? Py_True : Py_False);
  }
  // A positive fixint from the table, not through the interpreter's call.
  static VARNOTH_INLINE PyObject *on_int(long i) noexcept {
    if (static_cast<unsigned long>(i) < 128) {
      return Py_NewRef(g.small_ints[i]);
    }
    return PyLong_FromLong(i);
  }
  static VARNOTH_INLINE PyObject *on_number(uint8_t type, const uint8_t *p) noexcept {
    return build::number(type, p);
  }
  static VARNOTH_INLINE PyObject *on_str(DecodeContext *ctx, const char *p, uint64_t n,
                                         bool is_key) noexcept {
    return build::str(ctx, p, n, is_key);
  }
  static VARNOTH_INLINE PyObject *on_bin(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
    return build::bin(ctx, p, n);
  }
  static VARNOTH_INLINE PyObject *on_ext(DecodeContext *ctx, const char *body,
                                         uint64_t n) noexcept {
    return build::decode_ext(ctx, body, n);
  }
  static VARNOTH_INLINE PyObject *on_open_array(DecodeContext *ctx, uint64_t n,
                                                int64_t remaining) noexcept {
    return build::begin_array(ctx, n, remaining);
  }
  static VARNOTH_INLINE PyObject *on_open_map(DecodeContext *ctx, uint64_t n,
                                              int64_t remaining) noexcept {
    return build::begin_map(ctx, n, remaining);
  }
  static VARNOTH_INLINE PyObject *on_close_array(DecodeContext *ctx, PyObject *c) noexcept {
    return build::end_array(ctx, c);
  }
  static VARNOTH_INLINE PyObject *on_close_map(DecodeContext *ctx, PyObject *c) noexcept {
    return build::end_map(ctx, c);
  }
  static VARNOTH_INLINE int on_item(ContainerFrame *f, PyObject *item) noexcept {
    return build::store_item(f, item);
  }
  static VARNOTH_INLINE build::NumberRun on_number_run(ContainerFrame *f, const uint8_t *p,
                                                       const uint8_t *end) noexcept {
    return build::number_run(f, p, end);
  }
  static VARNOTH_INLINE void on_map_key(ContainerFrame *f, PyObject *key) noexcept {
    f->pending_key = key;
  }
  static VARNOTH_INLINE int on_pair(DecodeContext *ctx, ContainerFrame *f,
                                    PyObject *value) noexcept {
    PyObject *key = f->pending_key;
    f->pending_key = nullptr;
    return build::store_pair(ctx, f, key, value);
  }
  static VARNOTH_INLINE PyObject *on_done(PyObject *v) noexcept { return v; }
};

// Builds nothing (Unpacker.skip, and the rest of an object whose decoding
// failed): no limit, hook or cache is consulted, so skipping never raises.
// Every value is null and never counts as failed.
struct SkipBuilder {
  static VARNOTH_INLINE void on_input(DecodeContext *, int64_t) noexcept {}
  static VARNOTH_INLINE void on_input_left(DecodeContext *, int64_t) noexcept {}
  static VARNOTH_INLINE bool failed(PyObject *) noexcept { return false; }
  static VARNOTH_INLINE PyObject *on_nil() noexcept { return nullptr; }
  static VARNOTH_INLINE PyObject *on_bool(bool) noexcept { return nullptr; }
  static VARNOTH_INLINE PyObject *on_int(long) noexcept { return nullptr; }
  static VARNOTH_INLINE PyObject *on_number(uint8_t, const uint8_t *) noexcept { return nullptr; }
  static VARNOTH_INLINE PyObject *on_str(DecodeContext *, const char *, uint64_t, bool) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_bin(DecodeContext *, const char *, uint64_t) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_ext(DecodeContext *, const char *, uint64_t) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_open_array(DecodeContext *, uint64_t, int64_t) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_open_map(DecodeContext *, uint64_t, int64_t) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_close_array(DecodeContext *, PyObject *) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE PyObject *on_close_map(DecodeContext *, PyObject *) noexcept {
    return nullptr;
  }
  static VARNOTH_INLINE int on_item(ContainerFrame *, PyObject *) noexcept { return 0; }
  static VARNOTH_INLINE build::NumberRun on_number_run(ContainerFrame *, const uint8_t *p,
                                                       const uint8_t *) noexcept {
    return {p, true};
  }
  static VARNOTH_INLINE void on_map_key(ContainerFrame *, PyObject *) noexcept {}
  static VARNOTH_INLINE int on_pair(DecodeContext *, ContainerFrame *, PyObject *) noexcept {
    return 0;
  }
  // The step's result must be a value: None stands for the skipped object.
  static VARNOTH_INLINE PyObject *on_done(PyObject *) noexcept { return Py_NewRef(Py_None); }
};

static_assert(BuilderPolicy<ConstructBuilder> && BuilderPolicy<SkipBuilder>);

} // namespace varnoth::unpack
