// unpack/state_machine.cpp: the resumable decoder (construct and skip modes) and the header
// readers.
#include "common/wire.h"
#include "unpack/builders.h"
#include "unpack/context.h"
#include "unpack/messages.h"

namespace varnoth::unpack {

namespace {

using wire::load_be16;
using wire::load_be32;
using wire::load_be64;

// Trail of the fixed-width fields, by state number (the type byte's low five
// bits for 0xc4..0xd3 and 0xd9..0xdf). Zero marks numbers that are not
// entered from the type-byte table.
constexpr uint8_t FIELD_TRAIL[32] = {
    0, 0, 0, 0, 1, 2, 4, // Bin8Size..Bin32Size
    1, 2, 4,             // Ext8Size..Ext32Size
    4, 8,                // Float32, Float64
    1, 2, 4, 8,          // Uint8..Uint64
    1, 2, 4, 8,          // Int8..Int64
    0, 0, 0, 0, 0,       // fixext: not a size state
    1, 2, 4,             // Str8Size..Str32Size
    2, 4,                // Array16Size, Array32Size
    2, 4,                // Map16Size, Map32Size
};

VARNOTH_COLD void invalid_state(uint32_t state) noexcept {
  PyErr_Format(PyExc_RuntimeError, msg::INVALID_STATE, static_cast<int>(state));
}

VARNOTH_COLD void invalid_container(uint32_t kind) noexcept {
  PyErr_Format(PyExc_RuntimeError, msg::INVALID_CONTAINER, static_cast<unsigned>(kind));
}

VARNOTH_INLINE bool reading_key(const DecodeContext *ctx, uint32_t depth) noexcept {
  return depth != 0 && ctx->stack[depth - 1].kind == MapKey;
}

VARNOTH_INLINE float load_float32(const uint8_t *p) noexcept {
  uint32_t bits = load_be32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

VARNOTH_INLINE double load_float64(const uint8_t *p) noexcept {
  uint64_t bits = load_be64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The int or float of a fixed-width number type byte (0xca..0xd3) whose
// field starts at p.
VARNOTH_INLINE PyObject *build_number(uint8_t type, const uint8_t *p) noexcept {
  switch (type) {
  case wire::FLOAT32:
    return PyFloat_FromDouble(static_cast<double>(load_float32(p)));
  case wire::FLOAT64:
    return PyFloat_FromDouble(load_float64(p));
  case wire::UINT8:
    return PyLong_FromLong(p[0]);
  case wire::UINT16:
    return PyLong_FromLong(load_be16(p));
  case wire::UINT32:
    return PyLong_FromUnsignedLong(load_be32(p));
  case wire::UINT64:
    return PyLong_FromUnsignedLongLong(load_be64(p));
  case wire::INT8:
    return PyLong_FromLong(static_cast<int8_t>(p[0]));
  case wire::INT16:
    return PyLong_FromLong(static_cast<int16_t>(load_be16(p)));
  case wire::INT32:
    return PyLong_FromLong(static_cast<int32_t>(load_be32(p)));
  default:
    return PyLong_FromLongLong(static_cast<int64_t>(load_be64(p)));
  }
}

// One pass of the machine. `pos` is always the first byte not yet consumed;
// a unit (type byte or field) is consumed only once all its bytes are there,
// so nothing but the state, the trail and the frames survives a return.
// A container header that could not be opened (Raised or TooDeep) leaves
// state OpenFailed and, in trail, the items it announced (2n for a map):
// with the open frames that tells the Unpacker what is left to skip.
template <bool Construct>
DecodeStatus decode_step(DecodeContext *ctx, const char *input, int64_t len,
                         int64_t *off) noexcept {
  const uint8_t *data = reinterpret_cast<const uint8_t *>(input);
  int64_t pos = *off;
  if (pos == len) {
    return DecodeStatus::NeedMoreData;
  }
  if constexpr (Construct) {
    ctx->presize_room += len - pos; // given back at need_more if left unconsumed
  }
  uint32_t state = ctx->state;
  uint64_t trail = ctx->trail;
  // Kept in a register and written through to ctx->depth on every change:
  // builders and hooks never change the context's depth.
  uint32_t depth = ctx->depth;
  uint64_t n = 0;
  PyObject *v = nullptr; // the finished item (owned); always null in skip mode
  DecodeStatus status;

  if (state != Header) {
    goto field;
  }

header:
  // pos < len here.
  {
    uint8_t b = data[pos++];
    switch (b) {
    case 0x00 ... 0x7f:
      if constexpr (Construct) {
        v = PyLong_FromLong(b);
      }
      goto item;
    case 0x80 ... 0x8f:
      n = b & 0x0f;
      goto open_map;
    case 0x90 ... 0x9f:
      n = b & 0x0f;
      goto open_array;
    case 0xa0 ... 0xbf:
      // The most common unit: build it here when its bytes are all present.
      n = b & 0x1f;
      if (static_cast<uint64_t>(len - pos) >= n) {
        if constexpr (Construct) {
          v = build::str(ctx, input + pos, n, reading_key(ctx, depth));
        }
        pos += static_cast<int64_t>(n);
        goto item;
      }
      state = StrBody;
      trail = n;
      goto need_more;
    case wire::NIL:
      if constexpr (Construct) {
        v = Py_NewRef(Py_None);
      }
      goto item;
    case wire::NEVER_USED:
      --pos;
      state = Header;
      status = DecodeStatus::Malformed;
      goto leave;
    case wire::FALSE:
      if constexpr (Construct) {
        v = Py_NewRef(Py_False);
      }
      goto item;
    case wire::TRUE:
      if constexpr (Construct) {
        v = Py_NewRef(Py_True);
      }
      goto item;
    case wire::FLOAT32... wire::INT64:
      // Fixed-width numbers: read in place when all their bytes are here.
      state = b & 0x1f;
      trail = FIELD_TRAIL[state];
      if (VARNOTH_LIKELY(static_cast<uint64_t>(len - pos) >= trail)) {
        const uint8_t *p = data + pos;
        pos += static_cast<int64_t>(trail);
        if constexpr (Construct) {
          v = build_number(b, p);
        }
        goto item;
      }
      goto need_more;
    case 0xc4 ... 0xc9:
    case 0xd9 ... 0xdf:
      state = b & 0x1f;
      trail = FIELD_TRAIL[state];
      goto field;
    case 0xd4 ... 0xd8:
      state = ExtBody;
      trail = 1 + (1U << (b - wire::FIXEXT1));
      goto field;
    case 0xe0 ... 0xff:
      if constexpr (Construct) {
        v = PyLong_FromLong(static_cast<int8_t>(b));
      }
      goto item;
    }
  }

field:
  // A field of `trail` bytes starting at pos.
  if (static_cast<uint64_t>(len - pos) < trail) {
    goto need_more;
  }
  {
    const uint8_t *p = data + pos;
    pos += static_cast<int64_t>(trail);
    switch (state) {
    case Bin8Size:
      n = p[0];
      goto bin_size;
    case Bin16Size:
      n = load_be16(p);
      goto bin_size;
    case Bin32Size:
      n = load_be32(p);
    bin_size:
      state = BinBody;
      trail = n;
      goto field;
    case Ext8Size:
      n = p[0];
      goto ext_size;
    case Ext16Size:
      n = load_be16(p);
      goto ext_size;
    case Ext32Size:
      n = load_be32(p);
    ext_size:
      state = ExtBody;
      trail = n + 1; // the type code too; 64 bits, so no wrap-around
      goto field;
    case Float32 ... Int64:
      // Resumed fixed-width number: state = low five bits of its type byte.
      if constexpr (Construct) {
        v = build_number(static_cast<uint8_t>(0xc0 | state), p);
      }
      goto item;
    case Str8Size:
      n = p[0];
      goto str_size;
    case Str16Size:
      n = load_be16(p);
      goto str_size;
    case Str32Size:
      n = load_be32(p);
    str_size:
      state = StrBody;
      trail = n;
      goto field;
    case Array16Size:
      n = load_be16(p);
      goto open_array;
    case Array32Size:
      n = load_be32(p);
      goto open_array;
    case Map16Size:
      n = load_be16(p);
      goto open_map;
    case Map32Size:
      n = load_be32(p);
      goto open_map;
    case StrBody:
      if constexpr (Construct) {
        v = build::str(ctx, reinterpret_cast<const char *>(p), trail, reading_key(ctx, depth));
      }
      goto item;
    case BinBody:
      if constexpr (Construct) {
        v = build::bin(ctx, reinterpret_cast<const char *>(p), trail);
      }
      goto item;
    case ExtBody:
      if constexpr (Construct) {
        v = build::decode_ext(ctx, reinterpret_cast<const char *>(p), trail - 1);
      }
      goto item;
    default:
      invalid_state(state);
      goto raised;
    }
  }

open_array:
  if (VARNOTH_UNLIKELY(depth >= ctx->stack_cap)) {
    // Only a nested call's context grows; the others hold STACK_DEPTH frames.
    if (depth >= STACK_DEPTH) {
      state = OpenFailed;
      trail = n;
      goto too_deep;
    }
    if (grow_stack(ctx) < 0) {
      state = OpenFailed;
      trail = n;
      goto raised;
    }
  }
  if constexpr (Construct) {
    v = build::begin_array(ctx, n, len - pos);
    if (v == nullptr) {
      state = OpenFailed;
      trail = n;
      goto raised;
    }
  }
  if (n == 0) {
    if constexpr (Construct) {
      v = build::end_array(ctx, v);
    }
    goto item;
  }
  {
    ContainerFrame &f = ctx->stack[depth];
    f.container = v;
    f.size = static_cast<int64_t>(n);
    f.count = 0;
    f.kind = ArrayItem;
    f.pending_key = nullptr;
    ctx->depth = ++depth;
    v = nullptr;
  }
  goto next;

open_map:
  if (VARNOTH_UNLIKELY(depth >= ctx->stack_cap)) {
    // Only a nested call's context grows; the others hold STACK_DEPTH frames.
    if (depth >= STACK_DEPTH) {
      state = OpenFailed;
      trail = 2 * n;
      goto too_deep;
    }
    if (grow_stack(ctx) < 0) {
      state = OpenFailed;
      trail = 2 * n;
      goto raised;
    }
  }
  if constexpr (Construct) {
    v = build::begin_map(ctx, n, len - pos);
    if (v == nullptr) {
      state = OpenFailed;
      trail = 2 * n;
      goto raised;
    }
  }
  if (n == 0) {
    if constexpr (Construct) {
      v = build::end_map(ctx, v);
    }
    goto item;
  }
  {
    ContainerFrame &f = ctx->stack[depth];
    f.container = v;
    f.size = static_cast<int64_t>(n);
    f.count = 0;
    f.kind = MapKey;
    f.pending_key = nullptr;
    ctx->depth = ++depth;
    v = nullptr;
  }
  goto next;

item:
  // `v` is finished; hand it up through the open containers.
  if constexpr (Construct) {
    if (VARNOTH_UNLIKELY(v == nullptr)) {
      goto raised;
    }
  }
  for (;;) {
    if (depth == 0) {
      if constexpr (Construct) {
        ctx->result = v;
      } else {
        ctx->result = Py_NewRef(Py_None);
      }
      state = Header;
      status = DecodeStatus::Done;
      goto leave;
    }
    ContainerFrame &f = ctx->stack[depth - 1];
    switch (f.kind) {
    case ArrayItem:
      if constexpr (Construct) {
        if (build::store_item(&f, v) < 0) {
          goto raised;
        }
      }
      if (++f.count < f.size) {
        goto next;
      }
      v = f.container;
      f.container = nullptr;
      ctx->depth = --depth;
      if constexpr (Construct) {
        v = build::end_array(ctx, v);
        if (v == nullptr) {
          goto raised;
        }
      }
      continue;
    case MapKey:
      f.pending_key = v;
      f.kind = MapValue;
      goto next;
    case MapValue:
      if constexpr (Construct) {
        PyObject *key = f.pending_key;
        f.pending_key = nullptr;
        if (build::store_pair(ctx, &f, key, v) < 0) {
          goto raised;
        }
      }
      if (++f.count < f.size) {
        f.kind = MapKey;
        goto next;
      }
      v = f.container;
      f.container = nullptr;
      ctx->depth = --depth;
      if constexpr (Construct) {
        v = build::end_map(ctx, v);
        if (v == nullptr) {
          goto raised;
        }
      }
      continue;
    default:
      Py_XDECREF(v);
      invalid_container(f.kind);
      goto raised;
    }
  }

next:
  if (pos == len) {
    state = Header;
    goto need_more;
  }
  goto header;

need_more:
  ctx->state = state;
  ctx->trail = trail;
  if constexpr (Construct) {
    ctx->presize_room -= len - pos; // the next step is given these bytes again
  }
  *off = pos;
  return DecodeStatus::NeedMoreData;

too_deep:
  status = DecodeStatus::TooDeep;
  --pos;
  goto leave;

raised:
  status = DecodeStatus::Raised;
  --pos; // the last byte of the unit being handled
leave:
  // The object is finished or abandoned: the next one starts a budget of its own.
  ctx->presize_room = 0;
  ctx->state = state;
  ctx->trail = trail;
  *off = pos;
  return status;
}

// Reads one array (is_map false) or map header; pushes nothing.
DecodeStatus header_step(DecodeContext *ctx, const char *input, int64_t len, int64_t *off,
                         bool is_map) noexcept {
  const uint8_t *data = reinterpret_cast<const uint8_t *>(input);
  int64_t pos = *off;
  uint8_t b = data[pos];
  uint8_t fix = is_map ? wire::FIXMAP : wire::FIXARRAY;
  uint8_t code16 = is_map ? wire::MAP16 : wire::ARRAY16;
  uint8_t code32 = is_map ? wire::MAP32 : wire::ARRAY32;
  uint32_t n;
  if ((b & 0xf0) == fix) {
    n = b & 0x0f;
    pos += 1;
  } else if (b == code16) {
    if (len - pos < 3) {
      return DecodeStatus::NeedMoreData;
    }
    n = load_be16(data + pos + 1);
    pos += 3;
  } else if (b == code32) {
    if (len - pos < 5) {
      return DecodeStatus::NeedMoreData;
    }
    n = load_be32(data + pos + 1);
    pos += 5;
  } else {
    PyErr_SetString(PyExc_ValueError, msg::UNEXPECTED_HEADER);
    return DecodeStatus::Raised;
  }
  *off = pos;
  ctx->result = PyLong_FromUnsignedLong(n);
  return ctx->result == nullptr ? DecodeStatus::Raised : DecodeStatus::Done;
}

} // namespace

DecodeStatus construct_step(DecodeContext *ctx, const char *data, int64_t len,
                            int64_t *off) noexcept {
  return decode_step<true>(ctx, data, len, off);
}

DecodeStatus skip_step(DecodeContext *ctx, const char *data, int64_t len, int64_t *off) noexcept {
  return decode_step<false>(ctx, data, len, off);
}

DecodeStatus array_header_step(DecodeContext *ctx, const char *data, int64_t len,
                               int64_t *off) noexcept {
  return header_step(ctx, data, len, off, false);
}

DecodeStatus map_header_step(DecodeContext *ctx, const char *data, int64_t len,
                             int64_t *off) noexcept {
  return header_step(ctx, data, len, off, true);
}

} // namespace varnoth::unpack
