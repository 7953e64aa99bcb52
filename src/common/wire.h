// common/wire.h: MessagePack type bytes and big-endian loads and stores, shared by pack/ and
// unpack/.
#pragma once

#include <cstdint>
#include <cstring>

namespace varnoth::wire {

// Every type byte of the format, named once.
enum Code : uint8_t {
  POSFIXINT_MAX = 0x7f,
  FIXMAP = 0x80,   // 0x80..0x8f, count in the low 4 bits
  FIXARRAY = 0x90, // 0x90..0x9f, count in the low 4 bits
  FIXSTR = 0xa0,   // 0xa0..0xbf, length in the low 5 bits
  NIL = 0xc0,
  NEVER_USED = 0xc1,
  FALSE = 0xc2,
  TRUE = 0xc3,
  BIN8 = 0xc4,
  BIN16 = 0xc5,
  BIN32 = 0xc6,
  EXT8 = 0xc7,
  EXT16 = 0xc8,
  EXT32 = 0xc9,
  FLOAT32 = 0xca,
  FLOAT64 = 0xcb,
  UINT8 = 0xcc,
  UINT16 = 0xcd,
  UINT32 = 0xce,
  UINT64 = 0xcf,
  INT8 = 0xd0,
  INT16 = 0xd1,
  INT32 = 0xd2,
  INT64 = 0xd3,
  FIXEXT1 = 0xd4,
  FIXEXT2 = 0xd5,
  FIXEXT4 = 0xd6,
  FIXEXT8 = 0xd7,
  FIXEXT16 = 0xd8,
  STR8 = 0xd9,
  STR16 = 0xda,
  STR32 = 0xdb,
  ARRAY16 = 0xdc,
  ARRAY32 = 0xdd,
  MAP16 = 0xde,
  MAP32 = 0xdf,
  NEGFIXINT = 0xe0, // 0xe0..0xff
};

// The extension type code of the timestamp extension.
inline constexpr int8_t TIMESTAMP_TYPE = -1;

inline uint16_t load_be16(const void *p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline uint32_t load_be32(const void *p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const void *p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}
inline void store_be16(void *p, uint16_t v) noexcept {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_be32(void *p, uint32_t v) noexcept {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}
inline void store_be64(void *p, uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

} // namespace varnoth::wire
