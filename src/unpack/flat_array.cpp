// unpack/flat_array.cpp: unpackb's short cut for an input that is one short array of scalars.
#include <cstring>

#include "common/wire.h"
#include "unpack/builders.h"
#include "unpack/context.h"

namespace varnoth::unpack {

namespace {

// The bytes of the scalar at p (p < end) that the short cut builds, or 0
// when it leaves it to the walker: incomplete, a container, bytes, an
// extension, or text that is not all ASCII (which goes through the key
// cache's windows, and those span calls).
VARNOTH_INLINE uint64_t scalar_size(const uint8_t *p, const uint8_t *end) noexcept {
  const uint8_t b = *p;
  const auto left = static_cast<uint64_t>(end - p);
  uint64_t size;
  switch (b) {
  case 0x00 ... 0x7f:
  case 0xe0 ... 0xff:
  case wire::NIL:
  case wire::FALSE:
  case wire::TRUE:
    return 1;
  case wire::FLOAT32... wire::INT64:
    size = 1 + (uint64_t{1} << (b & 3)); // 4, 8, then 1, 2, 4, 8 twice
    return left < size ? 0 : size;
  case 0xa0 ... 0xbf:
    size = 1 + (b & 0x1f);
    break;
  case wire::STR8:
    if (left < 2) {
      return 0;
    }
    size = 2 + p[1];
    break;
  default:
    return 0;
  }
  if (left < size) {
    return 0;
  }
  const uint64_t len = b == wire::STR8 ? size - 2 : size - 1;
  return build::is_ascii(reinterpret_cast<const char *>(p + size - len), len) ? size : 0;
}

// The scalar at *p, which scalar_size accepted; moves *p past it.
VARNOTH_INLINE PyObject *scalar(const uint8_t **p) noexcept {
  const uint8_t *q = *p;
  const uint8_t b = *q;
  const char *text;
  uint64_t len;
  switch (b) {
  case 0x00 ... 0x7f:
    *p = q + 1;
    return ConstructBuilder::on_int(b);
  case wire::NIL:
    *p = q + 1;
    return ConstructBuilder::on_nil();
  case wire::FALSE:
    *p = q + 1;
    return ConstructBuilder::on_bool(false);
  case wire::TRUE:
    *p = q + 1;
    return ConstructBuilder::on_bool(true);
  case wire::FLOAT32... wire::INT64:
    *p = q + 1 + (uint64_t{1} << (b & 3));
    return ConstructBuilder::on_number(b, q + 1);
  case wire::STR8:
    len = q[1];
    text = reinterpret_cast<const char *>(q + 2);
    break;
  case 0xa0 ... 0xbf:
    len = b & 0x1f;
    text = reinterpret_cast<const char *>(q + 1);
    break;
  default:
    *p = q + 1;
    return ConstructBuilder::on_int(static_cast<int8_t>(b));
  }
  *p = reinterpret_cast<const uint8_t *>(text) + len;
  if (len == 1) {
    return Py_NewRef(g.ascii_chars[static_cast<uint8_t>(*text)]);
  }
  PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
  if (s != nullptr) {
    std::memcpy(PyUnicode_DATA(s), text, len);
  }
  return s;
}

// The array of n scalars from p on, all accepted by scalar_size. Apart from
// the scan, so that a declined input saves no registers.
VARNOTH_NOINLINE FlatEnd build_list(const uint8_t *p, uint32_t n) noexcept {
  // Filled in place, without a lock and with empty slots meanwhile: no
  // Python code runs until it is whole, so neither a hook nor another thread
  // (the collector stops this one only between bytecodes) can reach it.
  PyObject *list = PyList_New(n);
  if (list == nullptr) {
    return {nullptr, true};
  }
  PyObject **slots = reinterpret_cast<PyListObject *>(list)->ob_item;
  for (uint32_t i = 0; i < n; ++i) {
    PyObject *v = scalar(&p);
    if (v == nullptr) {
      Py_DECREF(list); // its empty slots are skipped
      return {nullptr, true};
    }
    slots[i] = v;
  }
  return {list, true};
}

} // namespace

FlatEnd flat_array(const uint8_t *start, const uint8_t *end) noexcept {
  const uint32_t n = *start & 0x0f;
  // Checked whole first, so that a declined input has cost no objects.
  const uint8_t *p = start + 1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t size = p != end ? scalar_size(p, end) : 0;
    if (size == 0) {
      return {nullptr, false};
    }
    p += size;
  }
  if (p != end) {
    return {nullptr, false}; // extra data: the walker raises it
  }
  return build_list(start + 1, n);
}

} // namespace varnoth::unpack
