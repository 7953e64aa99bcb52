// pack/buffer.cpp: the PackBuffer growth path and the writers kept out of line.
#include "pack/buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pack/messages.h"

namespace varnoth::pack {

namespace {

// The bytes object's header that precedes the payload in every block.
constexpr size_t HEADER = offsetof(PyBytesObject, ob_sval);

// Whether a block can be turned into a bytes object in place: the layout of
// bytes objects is that of 3.13 and 3.14.
#if PY_VERSION_HEX < 0x030F0000
constexpr bool CAN_HAND_OVER = true;
#else
constexpr bool CAN_HAND_OVER = false;
#endif

// mimalloc (free-threaded builds) tends to give a very large block back fresh,
// to be faulted in page by page again, while it reuses the memory of a bytes
// object just freed: there a very large output is cheaper copied from a warm
// block, when the block is kept. glibc's malloc behaves the other way round.
#ifdef Py_GIL_DISABLED
constexpr size_t HAND_OVER_MAX = size_t{4} << 20;
#else
constexpr size_t HAND_OVER_MAX = SIZE_MAX;
#endif

// Room for the header, the payload and the bytes object's closing NUL.
size_t allocation_size(size_t capacity) noexcept {
  if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) - HEADER - 1) {
    return 0;
  }
  return HEADER + capacity + 1;
}

char *base_of(char *block) noexcept {
  return block - HEADER;
}

// Large blocks are written once from start to end, usually into memory the
// process has not touched before: asking for huge pages turns thousands of
// page faults into a few. Only the whole 2 MiB pages inside the block are
// advised; the allocator keeps owning the block.
void advise_huge_pages(char *base, size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  if (size < 4 * HUGE_PAGE) {
    return;
  }
  uintptr_t start = (reinterpret_cast<uintptr_t>(base) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(base) + size) & ~(HUGE_PAGE - 1);
  if (start < end) {
    (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
  }
#else
  (void)base;
  (void)size;
#endif
}

} // namespace

int buffer_init(PackBuffer &b, size_t capacity) noexcept {
  size_t size = allocation_size(capacity);
  char *base = size == 0 ? nullptr : static_cast<char *>(PyObject_Malloc(size));
  if (base == nullptr) {
    return -1;
  }
  advise_huge_pages(base, size);
  b.block = base + HEADER;
  b.capacity = capacity;
  b.initial_capacity = capacity;
  b.length = 0;
  return 0;
}

size_t buffer_allocated(const PackBuffer &b) noexcept {
  return b.block != nullptr && b.relocate == nullptr ? allocation_size(b.capacity) : 0;
}

void buffer_free(PackBuffer &b) noexcept {
  if (b.block != nullptr) {
    PyObject_Free(base_of(b.block));
    b.block = nullptr;
  }
}

PyObject *take_large_bytes(PackBuffer &b, bool kept) noexcept {
  size_t length = b.length;
  // A live view points into the block, so the block stays ours while one exists.
  if (!CAN_HAND_OVER || (kept && length > HAND_OVER_MAX) || exports_of(b) != 0) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (bytes != nullptr) {
      advise_huge_pages(PyBytes_AS_STRING(bytes), length);
      std::memcpy(PyBytes_AS_STRING(bytes), b.block, length);
      b.length = 0;
    }
    return bytes;
  }
  char *base = base_of(b.block);
  // Give back the unused tail; a shrink that fails leaves the block as it is.
  if (char *fitted = static_cast<char *>(PyObject_Realloc(base, HEADER + length + 1))) {
    base = fitted;
  }
  // What PyBytes_FromStringAndSize does for a new object, on our block.
  PyBytesObject *op = reinterpret_cast<PyBytesObject *>(base);
  (void)PyObject_InitVar(reinterpret_cast<PyVarObject *>(op), &PyBytes_Type,
                         static_cast<Py_ssize_t>(length));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  op->ob_shash = -1;
#pragma GCC diagnostic pop
  op->ob_sval[length] = '\0';
  // The next write allocates a new block, by then often the memory of the
  // output just returned and since released by the caller.
  b.block = nullptr;
  b.capacity = 0;
  b.length = 0;
  b.next_capacity = length;
  return reinterpret_cast<PyObject *>(op);
}

int ensure_slow(PackBuffer &b, size_t n) noexcept {
  size_t required = b.length + n;
  return grow(b, required < n ? SIZE_MAX : required);
}

int grow(PackBuffer &b, size_t required) noexcept {
  // A live view points into the block; moving it would leave the view dangling.
  if (VARNOTH_UNLIKELY(exports_of(b) > 0)) {
    PyErr_SetString(PyExc_BufferError, msg::EXPORTS_ALIVE);
    return -1;
  }
  if (b.relocate != nullptr) {
    return b.relocate(b, required);
  }
  size_t capacity = required > static_cast<size_t>(PY_SSIZE_T_MAX) / 2 ? 0 : 2 * required;
  char *base = nullptr;
  if (b.block == nullptr) {
    // A new block after a hand-over: as large as the output handed over, so
    // that a caller who released that output gets its memory back. Only a
    // hint: a block that large which cannot be had is no failure.
    size_t hinted = std::max({capacity, b.initial_capacity, b.next_capacity});
    size_t size = allocation_size(hinted);
    if (hinted > capacity && size != 0) {
      base = static_cast<char *>(PyObject_Malloc(size));
      if (base != nullptr) {
        capacity = hinted;
      }
    }
  }
  if (base == nullptr) {
    size_t size = capacity == 0 ? 0 : allocation_size(capacity);
    char *old = b.block == nullptr ? nullptr : base_of(b.block);
    base = size == 0 ? nullptr : static_cast<char *>(PyObject_Realloc(old, size));
    if (base == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
  }
  advise_huge_pages(base, allocation_size(capacity));
  b.block = base + HEADER;
  b.capacity = capacity;
  return 0;
}

// The size of v's form, for the exact growth step.
size_t uint_size(uint64_t v) noexcept {
  return v <= wire::POSFIXINT_MAX ? 1
         : v <= 0xff              ? 2
         : v <= 0xffff            ? 3
         : v <= 0xffffffffULL     ? 5
                                  : 9;
}

int write_uint64_slow(PackBuffer &b, uint64_t v) noexcept {
  if (VARNOTH_UNLIKELY(ensure(b, uint_size(v)) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  b.length += store_uint(p, v);
  return 0;
}

int write_int64_slow(PackBuffer &b, int64_t v) noexcept {
  size_t n = v >= 0           ? uint_size(static_cast<uint64_t>(v))
             : v >= -32       ? 1
             : v >= -128      ? 2
             : v >= -32768    ? 3
             : v >= INT32_MIN ? 5
                              : 9;
  if (VARNOTH_UNLIKELY(ensure(b, n) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  b.length += store_int(p, v);
  return 0;
}

int write_float32(PackBuffer &b, double v) noexcept {
  unsigned char record[5];
  record[0] = wire::FLOAT32;
  if (PyFloat_Pack4(v, reinterpret_cast<char *>(record + 1), 0) < 0) {
    return -1;
  }
  if (VARNOTH_UNLIKELY(ensure(b, sizeof record) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  std::memcpy(p, record, sizeof record);
  commit(b, sizeof record);
  return 0;
}

int write_ext_header(PackBuffer &b, int8_t code, size_t n) noexcept {
  size_t h = ext_header_size(n);
  if (VARNOTH_UNLIKELY(ensure(b, h) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  store_ext_header(p, code, n);
  commit(b, h);
  return 0;
}

int write_ext(PackBuffer &b, int8_t code, const char *data, size_t n) noexcept {
  size_t h = ext_header_size(n);
  if (VARNOTH_UNLIKELY(ensure(b, h + n) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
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
    if (VARNOTH_UNLIKELY(ensure(b, 15) < 0)) {
      return -1;
    }
    char *p = b.block + b.length;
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
    if (VARNOTH_UNLIKELY(ensure(b, 6) < 0)) {
      return -1;
    }
    char *p = b.block + b.length;
    p[0] = static_cast<char>(wire::FIXEXT4);
    p[1] = type;
    wire::store_be32(p + 2, static_cast<uint32_t>(d));
    commit(b, 6);
    return 0;
  }
  if (VARNOTH_UNLIKELY(ensure(b, 10) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  p[0] = static_cast<char>(wire::FIXEXT8);
  p[1] = type;
  wire::store_be64(p + 2, d);
  commit(b, 10);
  return 0;
}

} // namespace varnoth::pack
