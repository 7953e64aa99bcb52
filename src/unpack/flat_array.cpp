// unpack/flat_array.cpp: unpackb's short cut for an input that is one short array of scalars.
#include <cstring>

#include "common/wire.h"
#include "unpack/builders.h"
#include "unpack/context.h"

namespace varnoth::unpack {

namespace {

constexpr uint32_t FLAT_MAX_ITEMS = 15; // a fixarray's

} // namespace

FlatEnd flat_array(const uint8_t *p, const uint8_t *end) noexcept {
  const uint32_t n = *p++ & 0x0f;
  // The items are built before the list, which is then made whole: it is
  // never seen with empty slots, and a declined input has cost no list.
  PyObject *items[FLAT_MAX_ITEMS];
  uint32_t i = 0;
  bool taken = false; // true from the first failure on
  for (; i < n; ++i) {
    if (p == end) {
      goto release; // incomplete: the walker raises
    }
    const uint8_t b = *p++;
    PyObject *v;
    switch (b) {
    case 0x00 ... 0x7f:
      v = ConstructBuilder::on_int(b);
      break;
    case 0xe0 ... 0xff:
      v = ConstructBuilder::on_int(static_cast<int8_t>(b));
      break;
    case wire::NIL:
      v = ConstructBuilder::on_nil();
      break;
    case wire::FALSE:
      v = ConstructBuilder::on_bool(false);
      break;
    case wire::TRUE:
      v = ConstructBuilder::on_bool(true);
      break;
    case wire::FLOAT32... wire::INT64: {
      const uint64_t width = uint64_t{1} << (b & 3); // 4, 8, then 1, 2, 4, 8 twice
      if (static_cast<uint64_t>(end - p) < width) {
        goto release;
      }
      v = ConstructBuilder::on_number(b, p);
      p += width;
      break;
    }
    case 0xa0 ... 0xbf:
    case wire::STR8: {
      uint64_t len = b & 0x1f;
      if (b == wire::STR8) {
        if (p == end) {
          goto release;
        }
        len = *p++;
      }
      const char *text = reinterpret_cast<const char *>(p);
      // Other text goes through the key cache's windows, which span calls.
      if (static_cast<uint64_t>(end - p) < len || !build::is_ascii(text, len)) {
        goto release;
      }
      p += len;
      if (len == 1) {
        v = Py_NewRef(g.ascii_chars[static_cast<uint8_t>(*text)]);
        break;
      }
      v = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
      if (v != nullptr) {
        std::memcpy(PyUnicode_DATA(v), text, len);
      }
      break;
    }
    default:
      goto release; // a container, bytes or an extension: the walker's
    }
    if (v == nullptr) {
      taken = true;
      goto release;
    }
    items[i] = v;
  }
  if (p == end) {
    PyObject *list = PyList_New(n);
    if (list != nullptr) {
      if (n != 0) {
        std::memcpy(reinterpret_cast<PyListObject *>(list)->ob_item, items, n * sizeof *items);
      }
      return {list, true};
    }
    taken = true;
  }
  // Extra data goes to the walker too, which raises it.
release:
  while (i != 0) {
    Py_DECREF(items[--i]);
  }
  return {nullptr, taken};
}

} // namespace varnoth::unpack
