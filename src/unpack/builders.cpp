// unpack/builders.cpp: the Python objects built from decoded values, the hooks, the limits and the
// key cache.
#include "unpack/builders.h"

#include <algorithm>

#include "common/ref.h"
#include "common/runtime.h"
#include "unpack/messages.h"

namespace varnoth::unpack::build {

namespace {

// datetime.timedelta holds at most this many days either way.
constexpr long long MAX_DELTA_DAYS = 999999999;

VARNOTH_COLD int refuse_key(PyObject *key, PyObject *value) noexcept {
  PyErr_Format(PyExc_ValueError, msg::KEY_NOT_ALLOWED, Py_TYPE(key)->tp_name);
  Py_DECREF(key);
  Py_DECREF(value);
  return -1;
}

PyObject *decode_timestamp(DecodeContext *ctx, const unsigned char *data, uint64_t n) noexcept {
  int64_t seconds;
  uint32_t nanos;
  if (n == 4) {
    seconds = wire::load_be32(data);
    nanos = 0;
  } else if (n == 8) {
    uint64_t v = wire::load_be64(data);
    seconds = static_cast<int64_t>(v & 0x3ffffffffULL);
    nanos = static_cast<uint32_t>(v >> 34);
  } else if (n == 12) {
    nanos = wire::load_be32(data);
    seconds = static_cast<int64_t>(wire::load_be64(data + 4));
  } else {
    PyErr_Format(PyExc_ValueError, msg::TIMESTAMP_LENGTH, static_cast<unsigned>(n));
    return nullptr;
  }
  if (nanos >= 1000000000U) {
    PyErr_SetString(PyExc_ValueError, msg::TIMESTAMP_NANOS);
    return nullptr;
  }

  const DecodeOptions &o = ctx->options;
  switch (o.timestamp) {
  case TimestampMode::Object: {
    Ref s = Ref::steal(PyLong_FromLongLong(seconds));
    if (!s) {
      return nullptr;
    }
    Ref ns = Ref::steal(PyLong_FromUnsignedLong(nanos));
    if (!ns) {
      return nullptr;
    }
    PyObject *args[] = {s.get(), ns.get()};
    return PyObject_Vectorcall(o.timestamp_type, args, 2, nullptr);
  }
  case TimestampMode::Nanos: {
    // Exact: within +-9223372035 seconds the product fits in 64 bits.
    if (seconds >= -9223372035LL && seconds <= 9223372035LL) {
      return PyLong_FromLongLong(seconds * 1000000000LL + static_cast<int64_t>(nanos));
    }
    Ref s = Ref::steal(PyLong_FromLongLong(seconds));
    if (!s) {
      return nullptr;
    }
    Ref product = Ref::steal(PyNumber_Multiply(s.get(), o.nanos_per_second));
    if (!product) {
      return nullptr;
    }
    Ref ns = Ref::steal(PyLong_FromUnsignedLong(nanos));
    if (!ns) {
      return nullptr;
    }
    return PyNumber_Add(product.get(), ns.get());
  }
  case TimestampMode::Datetime: {
    long long days = seconds / 86400; // truncated toward zero
    if (days < INT32_MIN || days > INT32_MAX) {
      PyErr_Format(PyExc_OverflowError, msg::DAYS_TOO_LARGE, days);
      return nullptr;
    }
    // Normalise here, in 64 bits: the datetime API normalises in C int, and
    // the borrow of a negative remainder would take days past INT32_MIN
    // (undefined behaviour; an assertion in a debug interpreter).
    long long secs = seconds - days * 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    if (days < -MAX_DELTA_DAYS || days > MAX_DELTA_DAYS) {
      PyErr_Format(PyExc_OverflowError, msg::DELTA_DAYS_RANGE, days, MAX_DELTA_DAYS);
      return nullptr;
    }
    PyDateTime_CAPI *api = g.datetime_api;
    Ref epoch =
        Ref::steal(api->DateTime_FromDateAndTime(1970, 1, 1, 0, 0, 0, 0, o.utc, api->DateTimeType));
    if (!epoch) {
      return nullptr;
    }
    Ref delta = Ref::steal(api->Delta_FromDelta(static_cast<int>(days), static_cast<int>(secs),
                                                static_cast<int>(nanos / 1000), 1, api->DeltaType));
    if (!delta) {
      return nullptr;
    }
    return PyNumber_Add(epoch.get(), delta.get());
  }
  case TimestampMode::Float:
    break;
  }
  // float(nanoseconds) / 1000000000 + seconds, as Python computes it.
  return PyFloat_FromDouble(static_cast<double>(nanos) / 1e9 + static_cast<double>(seconds));
}

} // namespace

PyObject *too_long(const char *format, uint64_t n, int64_t limit) noexcept {
  PyErr_Format(PyExc_ValueError, format, static_cast<unsigned long long>(n),
               static_cast<Py_ssize_t>(limit));
  return nullptr;
}

PyObject *redecode(DecodeContext *ctx, PyObject *ascii_str) noexcept {
  PyObject *s = PyUnicode_DecodeUTF8(static_cast<const char *>(PyUnicode_DATA(ascii_str)),
                                     PyUnicode_GET_LENGTH(ascii_str), ctx->options.unicode_errors);
  Py_DECREF(ascii_str);
  return s;
}

namespace {

// Writes the code points into the str's own kind of storage.
template <class Char> void store_chars(PyObject *s, const Py_UCS4 *cps, uint64_t k) noexcept {
  auto *out = static_cast<Char *>(PyUnicode_DATA(s));
  for (uint64_t i = 0; i < k; ++i) {
    out[i] = static_cast<Char>(cps[i]);
  }
}

} // namespace

PyObject *short_utf8(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
  // One read of the input, which another thread may be rewriting (a
  // bytearray): the checks and the decoding see the same bytes.
  uint8_t b[SHORT_UTF8_MAX];
  std::memcpy(b, p, n);
  // The codec's general machinery costs more than the text itself at this
  // length. Only well-formed UTF-8 is decoded here, where every decoder
  // agrees; anything else goes to the codec, with the error handler.
  Py_UCS4 cps[SHORT_UTF8_MAX];
  uint64_t k = 0;
  Py_UCS4 max_char = 0;
  for (uint64_t i = 0; i < n;) {
    Py_UCS4 c = b[i];
    if (c < 0x80) {
      i += 1;
    } else if (c < 0xc2) {
      goto codec; // a continuation byte, or the lead of an overlong pair
    } else if (c < 0xe0) {
      if (n - i < 2) {
        goto codec;
      }
      Py_UCS4 c1 = b[i + 1] ^ 0x80U;
      if (c1 > 0x3f) {
        goto codec;
      }
      c = (c & 0x1f) << 6 | c1;
      i += 2;
    } else if (c < 0xf0) {
      if (n - i < 3) {
        goto codec;
      }
      Py_UCS4 c1 = b[i + 1] ^ 0x80U, c2 = b[i + 2] ^ 0x80U;
      if ((c1 | c2) > 0x3f) {
        goto codec;
      }
      c = (c & 0x0f) << 12 | c1 << 6 | c2;
      if (c < 0x800 || (c >= 0xd800 && c <= 0xdfff)) {
        goto codec; // overlong, or a surrogate
      }
      i += 3;
    } else {
      if (c > 0xf4 || n - i < 4) {
        goto codec;
      }
      Py_UCS4 c1 = b[i + 1] ^ 0x80U, c2 = b[i + 2] ^ 0x80U, c3 = b[i + 3] ^ 0x80U;
      if ((c1 | c2 | c3) > 0x3f) {
        goto codec;
      }
      c = (c & 0x07) << 18 | c1 << 12 | c2 << 6 | c3;
      if (c < 0x10000 || c > 0x10ffff) {
        goto codec; // overlong, or beyond Unicode
      }
      i += 4;
    }
    cps[k++] = c;
    max_char = c > max_char ? c : max_char;
  }
  {
    // The narrowest kind that holds max_char, as the codec makes it.
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(k), max_char);
    if (s == nullptr) {
      return nullptr;
    }
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      store_chars<Py_UCS1>(s, cps, k);
      break;
    case PyUnicode_2BYTE_KIND:
      store_chars<Py_UCS2>(s, cps, k);
      break;
    default:
      store_chars<Py_UCS4>(s, cps, k);
      break;
    }
    return s;
  }

codec:
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(b), static_cast<Py_ssize_t>(n),
                              ctx->options.unicode_errors);
}

PyObject *long_key(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
  PyObject *s = make_str(ctx, p, n, is_ascii(p, n));
#ifndef Py_GIL_DISABLED
  if (s != nullptr) {
    PyUnicode_InternInPlace(&s);
  }
#endif
  return s;
}

namespace {

// Puts a new reference to `s` (the str of the n bytes at p) into `slot`.
void fill_slot(KeyCache &cache, uint32_t slot, PyObject *s, const char *p, uint64_t n) noexcept {
  KeyCacheEntry &e = cache.entries[slot];
  uint64_t bit = 1ULL << (slot & 63);
  PyObject *old = (cache.used[slot >> 6] & bit) != 0 ? e.str : nullptr;
  e.str = Py_NewRef(s);
  e.len = n;
  std::memcpy(e.bytes, p, n);
  cache.used[slot >> 6] |= bit;
  Py_XDECREF(old);
}

} // namespace

PyObject *key_miss(DecodeContext *ctx, const char *p, uint64_t n, uint32_t slot) noexcept {
  // One read of the input, which another thread may be rewriting (a
  // bytearray): the str and the entry's bytes both come from this copy, so an
  // entry never maps bytes to a str of other bytes.
  char copy[KEY_CACHE_MAX_LEN];
  std::memcpy(copy, p, n);
  bool ascii = is_ascii(copy, n);
  PyObject *s = make_str(ctx, copy, n, ascii);
  if (s == nullptr) {
    return nullptr;
  }
  // A custom error handler need not map equal bytes to equal strings.
  if (!ascii && ctx->options.unicode_errors != nullptr) {
    return s;
  }
#ifndef Py_GIL_DISABLED
  PyUnicode_InternInPlace(&s);
#endif
  (void)PyObject_Hash(s); // cached in the str: every later dict insert reuses it
  fill_slot(*ctx->keys, slot, s, copy, n);
  return s;
}

PyObject *key_promote(DecodeContext *ctx, uint32_t slot) noexcept {
  KeyCacheEntry &e = ctx->keys->entries[slot];
  PyObject *s = Py_NewRef(e.str);
#ifndef Py_GIL_DISABLED
  PyUnicode_InternInPlace(&s);
#endif
  PyObject *old = e.str;
  e.str = Py_NewRef(s);
  Py_DECREF(old);
  return s;
}

namespace {

// A short str value through the cache, its hits counted in `hits`.
VARNOTH_INLINE PyObject *cached_value(DecodeContext *ctx, const char *p, uint64_t n,
                                      uint32_t &hits) noexcept {
  KeyCache &cache = *ctx->keys;
  uint32_t slot = key_slot(p, n);
  const KeyCacheEntry &e = cache.entries[slot];
  if ((cache.used[slot >> 6] >> (slot & 63) & 1) != 0 && e.len == n && same_bytes(e.bytes, p, n)) {
    ++hits;
    return Py_NewRef(e.str);
  }
  if (is_ascii(p, n)) {
    // The str holds its own checked copy of the bytes, which the entry takes
    // (the input may have changed meanwhile; an entry whose bytes are not
    // the slot's is only never found).
    PyObject *s = make_str(ctx, p, n, true);
    if (s != nullptr && PyUnicode_IS_ASCII(s) &&
        PyUnicode_GET_LENGTH(s) == static_cast<Py_ssize_t>(n)) {
      fill_slot(cache, slot, s, static_cast<const char *>(PyUnicode_DATA(s)), n);
    }
    return s;
  }
  // Callers pass short values only; the test keeps the copy in bounds where
  // the compiler cannot see that.
  if (VARNOTH_UNLIKELY(n > KEY_CACHE_MAX_LEN)) {
    return make_str(ctx, p, n, false);
  }
  char copy[KEY_CACHE_MAX_LEN]; // one read of the input, as in key_miss
  std::memcpy(copy, p, n);
  PyObject *s = make_str(ctx, copy, n, is_ascii(copy, n));
  if (s != nullptr && ctx->options.unicode_errors == nullptr) {
    fill_slot(cache, slot, s, copy, n);
  }
  return s;
}

} // namespace

PyObject *value_lookup(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
  return cached_value(ctx, p, n, ctx->keys->value_hits);
}

PyObject *utf8_lookup(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
  return cached_value(ctx, p, n, ctx->keys->utf8_hits);
}

void utf8_window_end(KeyCache &cache) noexcept {
  if (cache.utf8_on && cache.utf8_hits < UTF8_MIN_HITS) {
    cache.utf8_on = 0;
    cache.utf8_left = UTF8_REST;
  } else {
    cache.utf8_on = 1;
    cache.utf8_left = UTF8_WINDOW;
  }
  cache.utf8_hits = 0;
}

void value_window_end(KeyCache &cache) noexcept {
  if (cache.value_on && cache.value_hits < VALUE_MIN_HITS) {
    cache.value_on = 0;
    cache.value_left = VALUE_REST;
  } else {
    cache.value_on = 1;
    cache.value_left = VALUE_WINDOW;
  }
  cache.value_hits = 0;
}

PyObject *call_hook(PyObject *hook, PyObject *container) noexcept {
  PyObject *result = PyObject_CallOneArg(hook, container);
  Py_DECREF(container);
  return result;
}

PyObject *bin(DecodeContext *ctx, const char *p, uint64_t n) noexcept {
  if (VARNOTH_UNLIKELY(static_cast<int64_t>(n) > ctx->options.max_bin_len)) {
    return too_long(msg::BIN_TOO_LONG, n, ctx->options.max_bin_len);
  }
  return PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n));
}

int grow_and_store(ContainerFrame *f, PyObject *item) noexcept {
  PyObject *c = f->container;
  if (PyList_CheckExact(c)) {
    // Every slot of its capacity is filled: the list grows itself.
    int rc = PyList_Append(c, item);
    Py_DECREF(item);
    return rc;
  }
  Py_ssize_t have = PyTuple_GET_SIZE(c);
  Py_ssize_t want = static_cast<Py_ssize_t>(
      std::min<int64_t>(f->size, std::max<int64_t>(2 * static_cast<int64_t>(have), 8)));
  // On failure the tuple is released and the frame's container becomes null.
  if (_PyTuple_Resize(&f->container, want) < 0) {
    Py_DECREF(item);
    return -1;
  }
  hide(f->container); // resizing tracks it again
  PyTuple_SET_ITEM(f->container, f->count, item);
  return 0;
}

int store_pair_slow(DecodeContext *ctx, ContainerFrame *f, PyObject *key,
                    PyObject *value) noexcept {
  const DecodeOptions &o = ctx->options;
  if (o.strict_map_key && !PyUnicode_CheckExact(key) && !PyBytes_CheckExact(key)) {
    return refuse_key(key, value);
  }
#ifndef Py_GIL_DISABLED
  if (PyUnicode_CheckExact(key)) {
    PyUnicode_InternInPlace(&key);
  }
#endif
  if (o.object_hook_takes_pairs) {
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr) {
      Py_DECREF(key);
      Py_DECREF(value);
      return -1;
    }
    PyTuple_SET_ITEM(pair, 0, key);
    PyTuple_SET_ITEM(pair, 1, value);
    return store_item(f, pair);
  }
  int rc = PyDict_SetItem(f->container, key, value);
  Py_DECREF(key);
  Py_DECREF(value);
  return rc;
}

PyObject *decode_ext(DecodeContext *ctx, const char *body, uint64_t n) noexcept {
  const DecodeOptions &o = ctx->options;
  if (o.ext_hook == nullptr) {
    PyErr_SetString(PyExc_AssertionError, msg::NO_EXT_HOOK);
    return nullptr;
  }
  if (static_cast<int64_t>(n) > o.max_ext_len) {
    return too_long(msg::EXT_TOO_LONG, n + 1, o.max_ext_len);
  }
  int8_t code = static_cast<int8_t>(body[0]);
  if (code != wire::TIMESTAMP_TYPE) {
    Ref pycode = Ref::steal(PyLong_FromLong(code));
    if (!pycode) {
      return nullptr;
    }
    Ref data = Ref::steal(PyBytes_FromStringAndSize(body + 1, static_cast<Py_ssize_t>(n)));
    if (!data) {
      return nullptr;
    }
    PyObject *args[] = {pycode.get(), data.get()};
    return PyObject_Vectorcall(o.ext_hook, args, 2, nullptr);
  }
  return decode_timestamp(ctx, reinterpret_cast<const unsigned char *>(body + 1), n);
}

namespace {

// Where number_run stores: the container's next free slot and how many
// follow it before the container must grow.
struct FreeSlots {
  PyObject **next;
  Py_ssize_t left;
};

VARNOTH_INLINE FreeSlots free_slots(ContainerFrame *f) noexcept {
  PyObject *c = f->container;
  if (PyList_CheckExact(c)) {
    auto *list = reinterpret_cast<PyListObject *>(c);
#ifndef Py_GIL_DISABLED
    // Filled by size within its capacity (see store_item).
    Py_ssize_t size = Py_SIZE(c);
    return {list->ob_item + size, list->allocated - size};
#else
    return {list->ob_item + f->count, Py_SIZE(c) - f->count};
#endif
  }
  return {reinterpret_cast<PyTupleObject *>(c)->ob_item + f->count, Py_SIZE(c) - f->count};
}

// Counts `stored` items written through free_slots into the frame (and into
// a list's size on GIL builds).
VARNOTH_INLINE void settle(ContainerFrame *f, int64_t stored) noexcept {
  f->count += stored;
#ifndef Py_GIL_DISABLED
  if (PyList_CheckExact(f->container)) {
    Py_SET_SIZE(f->container, Py_SIZE(f->container) + stored);
  }
#endif
}

} // namespace

NumberRun number_run(ContainerFrame *f, const uint8_t *p, const uint8_t *end) noexcept {
  // The builders called here run no Python code, so nothing else sees the
  // container meanwhile: its fill level is kept here and settled when the
  // run stops or the container must grow.
  FreeSlots slots = free_slots(f);
  int64_t todo = f->size - 1 - f->count; // the last item is the walker's
  int64_t stored = 0;                    // not yet settled
  while (todo > 0 && p != end) {
    const uint8_t b = *p;
    const int64_t have = end - p;
    PyObject *v;
    if (b == wire::FLOAT64) {
      if (have < 9) {
        break;
      }
      v = PyFloat_FromDouble(load_float64(p + 1));
      p += 9;
    } else if (static_cast<uint8_t>(b + 0x20) < 0xa0) { // positive or negative fixint
      v = ConstructBuilder::on_int(static_cast<int8_t>(b));
      p += 1;
    } else {
      switch (b) {
      case wire::FLOAT32:
        if (have < 5) {
          goto stop;
        }
        v = PyFloat_FromDouble(static_cast<double>(load_float32(p + 1)));
        p += 5;
        break;
      case wire::UINT8:
        if (have < 2) {
          goto stop;
        }
        v = PyLong_FromLong(p[1]);
        p += 2;
        break;
      case wire::UINT16:
        if (have < 3) {
          goto stop;
        }
        v = PyLong_FromLong(wire::load_be16(p + 1));
        p += 3;
        break;
      case wire::UINT32:
        if (have < 5) {
          goto stop;
        }
        v = PyLong_FromUnsignedLong(wire::load_be32(p + 1));
        p += 5;
        break;
      case wire::UINT64:
        if (have < 9) {
          goto stop;
        }
        v = PyLong_FromUnsignedLongLong(wire::load_be64(p + 1));
        p += 9;
        break;
      case wire::INT8:
        if (have < 2) {
          goto stop;
        }
        v = PyLong_FromLong(static_cast<int8_t>(p[1]));
        p += 2;
        break;
      case wire::INT16:
        if (have < 3) {
          goto stop;
        }
        v = PyLong_FromLong(static_cast<int16_t>(wire::load_be16(p + 1)));
        p += 3;
        break;
      case wire::INT32:
        if (have < 5) {
          goto stop;
        }
        v = PyLong_FromLong(static_cast<int32_t>(wire::load_be32(p + 1)));
        p += 5;
        break;
      case wire::INT64:
        if (have < 9) {
          goto stop;
        }
        v = PyLong_FromLongLong(static_cast<int64_t>(wire::load_be64(p + 1)));
        p += 9;
        break;
      default:
        goto stop;
      }
    }
    if (VARNOTH_UNLIKELY(v == nullptr)) {
      settle(f, stored);
      return {p, false};
    }
    --todo;
    if (VARNOTH_LIKELY(slots.left > 0)) {
      *slots.next++ = v;
      --slots.left;
      ++stored;
      continue;
    }
    settle(f, stored);
    stored = 0;
    if (grow_and_store(f, v) < 0) {
      return {p, false};
    }
    ++f->count;
    slots = free_slots(f);
  }
stop:
  settle(f, stored);
  return {p, true};
}

} // namespace varnoth::unpack::build
