// pack/buffer.h: PackBuffer, the Packer's growable output, and the MessagePack writers.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/python.h"
#include "common/wire.h"

namespace varnoth::pack {

// The packed bytes are the first `length` bytes of `block`. The block grows
// to twice the required size and its capacity never shrinks; emptying sets
// `length` to 0. `exports` counts the live buffer views of the owning Packer:
// while one exists the block must not move, so growth refuses.
//
// The block is the payload area of an allocation with room for a bytes
// object's header in front, so that a large output can become the returned
// bytes object as it is, instead of being copied (take_bytes). Or, while
// `relocate` is set, memory the buffer does not own and never frees (an
// array on a caller's stack, shorter than HAND_OVER_MIN): then the first
// growth calls `relocate`, which must leave an owned block of at least the
// required capacity holding the content (or fail as grow does) and clear it.
struct PackBuffer {
  char *block = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  size_t initial_capacity = 0; // the smallest block that replaces one handed over
  size_t next_capacity = 0;    // the size of the last output handed over (packb: of any
                               // call, failed or not)
  bool use_bin_type = false;
  int64_t exports = 0; // changed under the owner's lock; read through exports_of
  int (*relocate)(PackBuffer &b, size_t required) noexcept = nullptr;
};

// A view's release counts `exports` down under the Packer's lock while a
// call that holds only the Packer's turn may read it: both go through here.
VARNOTH_INLINE int64_t exports_of(const PackBuffer &b) noexcept {
  return std::atomic_ref<const int64_t>(b.exports).load(std::memory_order_relaxed);
}
VARNOTH_INLINE void add_export(PackBuffer &b, int64_t n) noexcept {
  std::atomic_ref<int64_t> e(b.exports);
  e.store(e.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Allocates a block of `capacity` bytes (0 is valid). Returns 0, or -1 with
// nothing set: the caller words the MemoryError.
[[nodiscard]] int buffer_init(PackBuffer &b, size_t capacity) noexcept;
void buffer_free(PackBuffer &b) noexcept;
// The bytes of the block the buffer owns (0 for none), for __sizeof__.
[[nodiscard]] size_t buffer_allocated(const PackBuffer &b) noexcept;

// Outputs from this size on may be handed over rather than copied; below it
// a copy is cheaper than a fresh block.
inline constexpr size_t HAND_OVER_MIN = 64 * 1024;

// take_bytes for the outputs it may hand over.
[[nodiscard]] PyObject *take_large_bytes(PackBuffer &b, bool kept) noexcept;

// The content as a new bytes object, emptying the buffer; null with the
// buffer unchanged on failure. A large output is handed over without a copy
// and the buffer continues in a new block of the same capacity. `kept`: the
// caller keeps the block for its next output (a Packer), which makes copying
// a very large output the cheaper way on free-threaded builds.
[[nodiscard]] VARNOTH_INLINE PyObject *take_bytes(PackBuffer &b, bool kept = true) noexcept {
  if (VARNOTH_LIKELY(b.length < HAND_OVER_MIN)) {
    PyObject *bytes = PyBytes_FromStringAndSize(b.block, static_cast<Py_ssize_t>(b.length));
    if (VARNOTH_LIKELY(bytes != nullptr)) {
      b.length = 0;
    }
    return bytes;
  }
  return take_large_bytes(b, kept);
}

// Makes room for `required` bytes in all (required > capacity). Leaves the
// buffer as it was and returns -1 with MemoryError (or BufferError while an
// export is alive) set when it cannot.
VARNOTH_NOINLINE int grow(PackBuffer &b, size_t required) noexcept;

// Room for `n` more bytes at `block + length`: 0, or -1 with an exception
// set. The caller then stores exactly n bytes and commits them.
VARNOTH_NOINLINE int ensure_slow(PackBuffer &b, size_t n) noexcept;
[[nodiscard]] VARNOTH_INLINE int ensure(PackBuffer &b, size_t n) noexcept {
  if (VARNOTH_LIKELY(b.capacity - b.length >= n)) {
    return 0;
  }
  return ensure_slow(b, n);
}
VARNOTH_INLINE void commit(PackBuffer &b, size_t n) noexcept {
  b.length += n;
}

// memcpy for payloads, with short ones (most keys and text) copied inline
// instead of through a call.
VARNOTH_INLINE void copy_payload(char *dst, const char *src, size_t n) noexcept {
  if (n <= 16) {
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
    } else if (n != 0) {
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
    return;
  }
  if (n <= 32) {
    char head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
    return;
  }
  std::memcpy(dst, src, n);
}

// Appends one byte code followed by `len` bytes of big-endian `v`.
template <size_t N, typename T>
VARNOTH_INLINE int put_code_be(PackBuffer &b, uint8_t code, T v) noexcept {
  if (VARNOTH_UNLIKELY(ensure(b, 1 + N) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  p[0] = static_cast<char>(code);
  if constexpr (N == 1) {
    p[1] = static_cast<char>(v);
  } else if constexpr (N == 2) {
    wire::store_be16(p + 1, static_cast<uint16_t>(v));
  } else if constexpr (N == 4) {
    wire::store_be32(p + 1, static_cast<uint32_t>(v));
  } else {
    wire::store_be64(p + 1, static_cast<uint64_t>(v));
  }
  commit(b, 1 + N);
  return 0;
}

VARNOTH_INLINE int put_byte(PackBuffer &b, uint8_t byte) noexcept {
  if (VARNOTH_UNLIKELY(ensure(b, 1) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  p[0] = static_cast<char>(byte);
  commit(b, 1);
  return 0;
}

[[nodiscard]] VARNOTH_INLINE int write_nil(PackBuffer &b) noexcept {
  return put_byte(b, wire::NIL);
}
[[nodiscard]] VARNOTH_INLINE int write_true(PackBuffer &b) noexcept {
  return put_byte(b, wire::TRUE);
}
[[nodiscard]] VARNOTH_INLINE int write_false(PackBuffer &b) noexcept {
  return put_byte(b, wire::FALSE);
}

// Stores the shortest unsigned form of v at p (room for 9 bytes); returns its size.
VARNOTH_INLINE size_t store_uint(char *p, uint64_t v) noexcept {
  if (v <= wire::POSFIXINT_MAX) {
    p[0] = static_cast<char>(v);
    return 1;
  }
  if (v <= 0xff) {
    p[0] = static_cast<char>(wire::UINT8);
    p[1] = static_cast<char>(v);
    return 2;
  }
  if (v <= 0xffff) {
    p[0] = static_cast<char>(wire::UINT16);
    wire::store_be16(p + 1, static_cast<uint16_t>(v));
    return 3;
  }
  if (v <= 0xffffffffULL) {
    p[0] = static_cast<char>(wire::UINT32);
    wire::store_be32(p + 1, static_cast<uint32_t>(v));
    return 5;
  }
  p[0] = static_cast<char>(wire::UINT64);
  wire::store_be64(p + 1, v);
  return 9;
}

// The same for any value; non-negative values take the unsigned family.
VARNOTH_INLINE size_t store_int(char *p, int64_t v) noexcept {
  if (v >= 0) {
    return store_uint(p, static_cast<uint64_t>(v));
  }
  if (v >= -32) {
    p[0] = static_cast<char>(v); // negative fixint
    return 1;
  }
  if (v >= -128) {
    p[0] = static_cast<char>(wire::INT8);
    p[1] = static_cast<char>(v);
    return 2;
  }
  if (v >= -32768) {
    p[0] = static_cast<char>(wire::INT16);
    wire::store_be16(p + 1, static_cast<uint16_t>(v));
    return 3;
  }
  if (v >= INT32_MIN) {
    p[0] = static_cast<char>(wire::INT32);
    wire::store_be32(p + 1, static_cast<uint32_t>(v));
    return 5;
  }
  p[0] = static_cast<char>(wire::INT64);
  wire::store_be64(p + 1, static_cast<uint64_t>(v));
  return 9;
}

inline constexpr size_t MAX_INT_SIZE = 9;

// The exact growth rule for one integer, when fewer than 9 bytes are free.
[[nodiscard]] int write_uint64_slow(PackBuffer &b, uint64_t v) noexcept;
[[nodiscard]] int write_int64_slow(PackBuffer &b, int64_t v) noexcept;

[[nodiscard]] VARNOTH_INLINE int write_uint64(PackBuffer &b, uint64_t v) noexcept {
  if (VARNOTH_LIKELY(b.capacity - b.length >= MAX_INT_SIZE)) {
    b.length += store_uint(b.block + b.length, v);
    return 0;
  }
  return write_uint64_slow(b, v);
}

[[nodiscard]] VARNOTH_INLINE int write_int64(PackBuffer &b, int64_t v) noexcept {
  if (VARNOTH_LIKELY(b.capacity - b.length >= MAX_INT_SIZE)) {
    b.length += store_int(b.block + b.length, v);
    return 0;
  }
  return write_int64_slow(b, v);
}

// IEEE 754 doubles are stored as their bits, big-endian, which is what
// PyFloat_Pack8 produces on every platform we build for.
[[nodiscard]] VARNOTH_INLINE int write_float64(PackBuffer &b, double v) noexcept {
  return put_code_be<8>(b, wire::FLOAT64, std::bit_cast<uint64_t>(v));
}

// PyFloat_Pack4 refuses finite values beyond single precision (OverflowError).
[[nodiscard]] int write_float32(PackBuffer &b, double v) noexcept;

// Header sizes and writers. The *_size helpers let a caller reserve a header
// and its payload with one capacity check.
VARNOTH_INLINE size_t str_header_size(const PackBuffer &b, size_t n) noexcept {
  if (n <= 31) {
    return 1;
  }
  if (n <= 0xff && b.use_bin_type) {
    return 2;
  }
  return n <= 0xffff ? 3 : 5;
}

// Stores the header of str_header_size(b, n) bytes at p.
VARNOTH_INLINE void store_str_header(const PackBuffer &b, char *p, size_t n) noexcept {
  if (n <= 31) {
    p[0] = static_cast<char>(wire::FIXSTR | n);
  } else if (n <= 0xff && b.use_bin_type) {
    p[0] = static_cast<char>(wire::STR8);
    p[1] = static_cast<char>(n);
  } else if (n <= 0xffff) {
    p[0] = static_cast<char>(wire::STR16);
    wire::store_be16(p + 1, static_cast<uint16_t>(n));
  } else {
    p[0] = static_cast<char>(wire::STR32);
    wire::store_be32(p + 1, static_cast<uint32_t>(n));
  }
}

VARNOTH_INLINE size_t bin_header_size(const PackBuffer &b, size_t n) noexcept {
  if (!b.use_bin_type) {
    return str_header_size(b, n);
  }
  return n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
}

VARNOTH_INLINE void store_bin_header(const PackBuffer &b, char *p, size_t n) noexcept {
  if (!b.use_bin_type) {
    store_str_header(b, p, n);
  } else if (n <= 0xff) {
    p[0] = static_cast<char>(wire::BIN8);
    p[1] = static_cast<char>(n);
  } else if (n <= 0xffff) {
    p[0] = static_cast<char>(wire::BIN16);
    wire::store_be16(p + 1, static_cast<uint16_t>(n));
  } else {
    p[0] = static_cast<char>(wire::BIN32);
    wire::store_be32(p + 1, static_cast<uint32_t>(n));
  }
}

[[nodiscard]] VARNOTH_INLINE int write_str_header(PackBuffer &b, size_t n) noexcept {
  size_t h = str_header_size(b, n);
  if (VARNOTH_UNLIKELY(ensure(b, h) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  store_str_header(b, p, n);
  commit(b, h);
  return 0;
}

[[nodiscard]] VARNOTH_INLINE int write_bin_header(PackBuffer &b, size_t n) noexcept {
  size_t h = bin_header_size(b, n);
  if (VARNOTH_UNLIKELY(ensure(b, h) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  store_bin_header(b, p, n);
  commit(b, h);
  return 0;
}

// A str header and its UTF-8 payload in one growth step.
[[nodiscard]] VARNOTH_INLINE int write_str(PackBuffer &b, const char *data, size_t n) noexcept {
  size_t h = str_header_size(b, n);
  if (VARNOTH_UNLIKELY(ensure(b, h + n) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  store_str_header(b, p, n);
  copy_payload(p + h, data, n);
  commit(b, h + n);
  return 0;
}

// A bin header (str header without use_bin_type) and its payload in one step.
[[nodiscard]] VARNOTH_INLINE int write_bin(PackBuffer &b, const char *data, size_t n) noexcept {
  size_t h = bin_header_size(b, n);
  if (VARNOTH_UNLIKELY(ensure(b, h + n) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  store_bin_header(b, p, n);
  copy_payload(p + h, data, n);
  commit(b, h + n);
  return 0;
}

[[nodiscard]] VARNOTH_INLINE int write_array_header(PackBuffer &b, uint32_t n) noexcept {
  if (n <= 15) {
    return put_byte(b, static_cast<uint8_t>(wire::FIXARRAY | n));
  }
  if (n <= 0xffff) {
    return put_code_be<2>(b, wire::ARRAY16, n);
  }
  return put_code_be<4>(b, wire::ARRAY32, n);
}

[[nodiscard]] VARNOTH_INLINE int write_map_header(PackBuffer &b, uint32_t n) noexcept {
  if (n <= 15) {
    return put_byte(b, static_cast<uint8_t>(wire::FIXMAP | n));
  }
  if (n <= 0xffff) {
    return put_code_be<2>(b, wire::MAP16, n);
  }
  return put_code_be<4>(b, wire::MAP32, n);
}

VARNOTH_INLINE size_t ext_header_size(size_t n) noexcept {
  switch (n) {
  case 1:
  case 2:
  case 4:
  case 8:
  case 16:
    return 2;
  default:
    return n <= 0xff ? 3 : n <= 0xffff ? 4 : 6;
  }
}

VARNOTH_INLINE void store_ext_header(char *p, int8_t code, size_t n) noexcept {
  char type = static_cast<char>(code);
  switch (n) {
  case 1:
    p[0] = static_cast<char>(wire::FIXEXT1);
    p[1] = type;
    return;
  case 2:
    p[0] = static_cast<char>(wire::FIXEXT2);
    p[1] = type;
    return;
  case 4:
    p[0] = static_cast<char>(wire::FIXEXT4);
    p[1] = type;
    return;
  case 8:
    p[0] = static_cast<char>(wire::FIXEXT8);
    p[1] = type;
    return;
  case 16:
    p[0] = static_cast<char>(wire::FIXEXT16);
    p[1] = type;
    return;
  default:
    break;
  }
  if (n <= 0xff) {
    p[0] = static_cast<char>(wire::EXT8);
    p[1] = static_cast<char>(n);
    p[2] = type;
  } else if (n <= 0xffff) {
    p[0] = static_cast<char>(wire::EXT16);
    wire::store_be16(p + 1, static_cast<uint16_t>(n));
    p[3] = type;
  } else {
    p[0] = static_cast<char>(wire::EXT32);
    wire::store_be32(p + 1, static_cast<uint32_t>(n));
    p[5] = type;
  }
}

[[nodiscard]] int write_ext_header(PackBuffer &b, int8_t code, size_t n) noexcept;

// An ext header and its payload in one growth step.
[[nodiscard]] int write_ext(PackBuffer &b, int8_t code, const char *data, size_t n) noexcept;

// The timestamp extension (type -1) in its 32-, 64- or 96-bit form. Appends
// the whole record or nothing.
[[nodiscard]] int write_timestamp(PackBuffer &b, int64_t seconds, uint32_t nanoseconds) noexcept;

[[nodiscard]] VARNOTH_INLINE int write_bytes(PackBuffer &b, const char *data, size_t n) noexcept {
  if (n == 0) {
    return 0;
  }
  if (VARNOTH_UNLIKELY(ensure(b, n) < 0)) {
    return -1;
  }
  char *p = b.block + b.length;
  std::memcpy(p, data, n);
  commit(b, n);
  return 0;
}

} // namespace varnoth::pack
