// pack/buffer.cpp: the PackBuffer growth path and the writers kept out of line.
#include "pack/buffer.h"

#include "pack/messages.h"

namespace varnoth::pack {

int grow(PackBuffer &b, size_t required) noexcept {
  // A live view points into the block; moving it would leave the view dangling.
  if (VARNOTH_UNLIKELY(b.exports > 0)) {
    PyErr_SetString(PyExc_BufferError, msg::EXPORTS_ALIVE);
    return -1;
  }
  if (required > static_cast<size_t>(PY_SSIZE_T_MAX) / 2) {
    PyErr_NoMemory();
    return -1;
  }
  size_t capacity = 2 * required;
  char *block = static_cast<char *>(PyMem_Realloc(b.block, capacity));
  if (block == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  b.block = block;
  b.capacity = capacity;
  return 0;
}

int write_float32(PackBuffer &b, double v) noexcept {
  unsigned char record[5];
  record[0] = wire::FLOAT32;
  if (PyFloat_Pack4(v, reinterpret_cast<char *>(record + 1), 0) < 0) {
    return -1;
  }
  char *p = reserve(b, sizeof record);
  if (p == nullptr) {
    return -1;
  }
  std::memcpy(p, record, sizeof record);
  commit(b, sizeof record);
  return 0;
}

int write_ext_header(PackBuffer &b, int8_t code, size_t n) noexcept {
  size_t h = ext_header_size(n);
  char *p = reserve(b, h);
  if (p == nullptr) {
    return -1;
  }
  store_ext_header(p, code, n);
  commit(b, h);
  return 0;
}

int write_ext(PackBuffer &b, int8_t code, const char *data, size_t n) noexcept {
  size_t h = ext_header_size(n);
  char *p = reserve(b, h + n);
  if (p == nullptr) {
    return -1;
  }
  store_ext_header(p, code, n);
  if (n != 0) {
    std::memcpy(p + h, data, n);
  }
  commit(b, h + n);
  return 0;
}

int write_timestamp(PackBuffer &b, int64_t seconds, uint32_t nanoseconds) noexcept {
  const char type = static_cast<char>(wire::TIMESTAMP_TYPE);
  uint64_t s = static_cast<uint64_t>(seconds);
  if (s >> 34 != 0) { // every negative value too
    char *p = reserve(b, 15);
    if (p == nullptr) {
      return -1;
    }
    p[0] = static_cast<char>(wire::EXT8);
    p[1] = 12;
    p[2] = type;
    wire::store_be32(p + 3, nanoseconds);
    wire::store_be64(p + 7, s);
    commit(b, 15);
    return 0;
  }
  uint64_t d = (static_cast<uint64_t>(nanoseconds) << 34) | s;
  if (d >> 32 == 0) {
    char *p = reserve(b, 6);
    if (p == nullptr) {
      return -1;
    }
    p[0] = static_cast<char>(wire::FIXEXT4);
    p[1] = type;
    wire::store_be32(p + 2, static_cast<uint32_t>(d));
    commit(b, 6);
    return 0;
  }
  char *p = reserve(b, 10);
  if (p == nullptr) {
    return -1;
  }
  p[0] = static_cast<char>(wire::FIXEXT8);
  p[1] = type;
  wire::store_be64(p + 2, d);
  commit(b, 10);
  return 0;
}

} // namespace varnoth::pack
