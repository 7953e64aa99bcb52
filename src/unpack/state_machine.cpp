// unpack/state_machine.cpp: the resumable walker, instantiated with the construct and skip
// builder policies, and the header readers.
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

VARNOTH_INLINE bool reading_key(const ContainerFrame *top) noexcept {
  return top != nullptr && top->kind == MapKey;
}

// Opens the next frame, which the caller has made room for, for the
// container c (the policy's) of n items or pairs. Returns the new top frame.
VARNOTH_INLINE ContainerFrame *push(DecodeContext *ctx, PyObject *c, uint64_t n,
                                    FrameKind kind) noexcept {
  ContainerFrame &f = ctx->stack[ctx->depth];
  f.container = c;
  f.size = static_cast<int64_t>(n);
  f.count = 0;
  f.kind = kind;
  f.pending_key = nullptr;
  ctx->depth += 1;
  return &f;
}

// Closes the top frame. Returns the frame below it, or null at the bottom.
VARNOTH_INLINE ContainerFrame *pop(DecodeContext *ctx, ContainerFrame *top) noexcept {
  top->container = nullptr;
  uint32_t depth = --ctx->depth;
  return depth != 0 ? top - 1 : nullptr;
}

// An array this long is most often a column of numbers, which the policy
// may read in a loop of its own; shorter ones (a message's small lists)
// would only pay for its checks.
constexpr int64_t RUN_MIN_ITEMS = 16;

// One pass of the walker over [p, end). `p` is always the first byte not yet
// consumed; a unit (type byte or field) is consumed only once all its bytes
// are there, so nothing but the state, the trail and the frames survives a
// return. A container header that could not be opened (Raised or TooDeep)
// leaves state OpenFailed and, in trail, the items it announced (2n for a
// map): with the open frames that tells the Unpacker what is left to skip.
// The values come from the builder policy B (builders.h).
template <BuilderPolicy B>
VARNOTH_NOINLINE WalkEnd walk(DecodeContext *ctx, const uint8_t *p, const uint8_t *end) noexcept {
  if (p == end) {
    return {DecodeStatus::NeedMoreData, p};
  }
  B::on_input(ctx, end - p);
  uint32_t state = ctx->state;
  uint64_t trail = ctx->trail;
  // The innermost open frame, or null: kept in a register, while the depth
  // lives in ctx->depth (builders and hooks never change either; only
  // opening a container may move a nested context's frames).
  ContainerFrame *top = ctx->depth != 0 ? &ctx->stack[ctx->depth - 1] : nullptr;
  uint64_t n = 0;
  PyObject *v = nullptr; // the finished item, the policy's
  DecodeStatus status;

  auto left = [&]() { return static_cast<uint64_t>(end - p); };
  auto chars = [&](const uint8_t *q) { return reinterpret_cast<const char *>(q); };

  if (state != Header) {
    goto field;
  }

header:
  // p < end here.
  {
    uint8_t b = *p++;
    switch (b) {
    case 0x00 ... 0x7f:
      v = B::on_int(b);
      goto item;
    case 0x80 ... 0x8f:
      n = b & 0x0f;
      goto open_map;
    case 0x90 ... 0x9f:
      n = b & 0x0f;
      goto open_array;
    case 0xa0 ... 0xbf:
      // The most common unit: built here when its bytes are all present.
      n = b & 0x1f;
      if (left() >= n) {
        v = B::on_str(ctx, chars(p), n, reading_key(top));
        p += n;
        goto item;
      }
      state = StrBody;
      trail = n;
      goto need_more;
    case wire::NIL:
      v = B::on_nil();
      goto item;
    case wire::NEVER_USED:
      --p;
      state = Header;
      trail = 0;
      status = DecodeStatus::Malformed;
      goto leave;
    case wire::FALSE:
      v = B::on_bool(false);
      goto item;
    case wire::TRUE:
      v = B::on_bool(true);
      goto item;
    case wire::FLOAT32... wire::INT64:
      // Fixed-width numbers: read in place when all their bytes are here.
      n = FIELD_TRAIL[b & 0x1f];
      if (VARNOTH_LIKELY(left() >= n)) {
        const uint8_t *q = p;
        p += n;
        v = B::on_number(b, q);
        goto item;
      }
      state = b & 0x1f;
      trail = n;
      goto need_more;
    case wire::STR8:
      // Text of 32 to 255 bytes, common enough to skip the field states
      // when it is all here.
      if (VARNOTH_LIKELY(p != end)) {
        n = *p;
        if (VARNOTH_LIKELY(left() > n)) {
          v = B::on_str(ctx, chars(p + 1), n, reading_key(top));
          p += n + 1;
          goto item;
        }
      }
      state = Str8Size;
      trail = 1;
      goto field;
    case 0xc4 ... 0xc9:
    case 0xda ... 0xdf:
      state = b & 0x1f;
      trail = FIELD_TRAIL[state];
      goto field;
    case 0xd4 ... 0xd8:
      state = ExtBody;
      trail = 1 + (1U << (b - wire::FIXEXT1));
      goto field;
    case 0xe0 ... 0xff:
      v = B::on_int(static_cast<int8_t>(b));
      goto item;
    }
  }

field:
  // A field of `trail` bytes starting at p.
  if (left() < trail) {
    goto need_more;
  }
  {
    const uint8_t *q = p;
    p += trail;
    switch (state) {
    case Bin8Size:
      n = q[0];
      goto bin_size;
    case Bin16Size:
      n = load_be16(q);
      goto bin_size;
    case Bin32Size:
      n = load_be32(q);
    bin_size:
      state = BinBody;
      trail = n;
      goto field;
    case Ext8Size:
      n = q[0];
      goto ext_size;
    case Ext16Size:
      n = load_be16(q);
      goto ext_size;
    case Ext32Size:
      n = load_be32(q);
    ext_size:
      state = ExtBody;
      trail = n + 1; // the type code too; 64 bits, so no wrap-around
      goto field;
    case Float32 ... Int64:
      // Resumed fixed-width number: state = low five bits of its type byte.
      v = B::on_number(static_cast<uint8_t>(0xc0 | state), q);
      goto item;
    case Str8Size:
      n = q[0];
      goto str_size;
    case Str16Size:
      n = load_be16(q);
      goto str_size;
    case Str32Size:
      n = load_be32(q);
    str_size:
      state = StrBody;
      trail = n;
      goto field;
    case Array16Size:
      n = load_be16(q);
      goto open_array;
    case Array32Size:
      n = load_be32(q);
      goto open_array;
    case Map16Size:
      n = load_be16(q);
      goto open_map;
    case Map32Size:
      n = load_be32(q);
      goto open_map;
    case StrBody:
      v = B::on_str(ctx, chars(q), trail, reading_key(top));
      goto item;
    case BinBody:
      v = B::on_bin(ctx, chars(q), trail);
      goto item;
    case ExtBody:
      v = B::on_ext(ctx, chars(q), trail - 1);
      goto item;
    default:
      invalid_state(state);
      goto raised;
    }
  }

open_array:
  // state and trail are dead from here on (only a failure sets them), which
  // keeps them out of the hot loop's registers.
  if (VARNOTH_UNLIKELY(ctx->depth >= ctx->stack_cap)) {
    // Only a nested call's context grows; the others hold STACK_DEPTH frames.
    if (ctx->depth >= STACK_DEPTH) {
      state = OpenFailed;
      trail = n;
      goto too_deep;
    }
    if (grow_stack(ctx) < 0) {
      state = OpenFailed;
      trail = n;
      goto raised;
    }
    // The frames moved, and an empty array is finished into the top one at once.
    top = &ctx->stack[ctx->depth - 1];
  }
  v = B::on_open_array(ctx, n, end - p);
  if (B::failed(v)) {
    state = OpenFailed;
    trail = n;
    goto raised;
  }
  if (n == 0) {
    v = B::on_close_array(ctx, v);
    goto item;
  }
  top = push(ctx, v, n, ArrayItem);
  v = nullptr;
  if (n >= RUN_MIN_ITEMS) {
    build::NumberRun run = B::on_number_run(top, p, end);
    p = run.p;
    if (VARNOTH_UNLIKELY(!run.ok)) {
      goto raised_after_unit;
    }
  }
  goto next;

open_map:
  if (VARNOTH_UNLIKELY(ctx->depth >= ctx->stack_cap)) {
    if (ctx->depth >= STACK_DEPTH) {
      state = OpenFailed;
      trail = 2 * n;
      goto too_deep;
    }
    if (grow_stack(ctx) < 0) {
      state = OpenFailed;
      trail = 2 * n;
      goto raised;
    }
    top = &ctx->stack[ctx->depth - 1];
  }
  v = B::on_open_map(ctx, n, end - p);
  if (B::failed(v)) {
    state = OpenFailed;
    trail = 2 * n;
    goto raised;
  }
  if (n == 0) {
    v = B::on_close_map(ctx, v);
    goto item;
  }
  top = push(ctx, v, n, MapKey);
  v = nullptr;
  goto map_key;

item:
  // `v` is finished; hand it up through the open containers. The unit is
  // consumed, so a failure from here on keeps only the frames.
  if (VARNOTH_UNLIKELY(B::failed(v))) {
    goto raised_after_unit;
  }
  for (;;) {
    if (top == nullptr) {
      ctx->result = B::on_done(v);
      status = DecodeStatus::Done;
      goto done;
    }
    ContainerFrame &f = *top;
    switch (f.kind) {
    case ArrayItem:
      if (B::on_item(&f, v) < 0) {
        goto raised_after_unit;
      }
      if (++f.count < f.size) {
        goto next;
      }
      v = f.container;
      top = pop(ctx, top);
      v = B::on_close_array(ctx, v);
      if (B::failed(v)) {
        goto raised_after_unit;
      }
      continue;
    case MapKey:
      B::on_map_key(&f, v);
      f.kind = MapValue;
      goto next;
    case MapValue:
      if (B::on_pair(ctx, &f, v) < 0) {
        goto raised_after_unit;
      }
      if (++f.count < f.size) {
        f.kind = MapKey;
        goto map_key;
      }
      v = f.container;
      top = pop(ctx, top);
      v = B::on_close_map(ctx, v);
      if (B::failed(v)) {
        goto raised_after_unit;
      }
      continue;
    default:
      Py_XDECREF(v);
      invalid_container(f.kind);
      goto raised_after_unit;
    }
  }

map_key:
  // The innermost frame is a map that waits for a key, most often a fixstr:
  // read here, it skips the dispatch and the hand-up through the frames.
  if (VARNOTH_LIKELY(p != end)) {
    uint8_t b = *p;
    n = b & 0x1f;
    if ((b & 0xe0) == 0xa0 && VARNOTH_LIKELY(left() > n)) {
      v = B::on_str(ctx, chars(p + 1), n, true);
      p += n + 1;
      if (VARNOTH_UNLIKELY(B::failed(v))) {
        goto raised_after_unit;
      }
      B::on_map_key(top, v);
      top->kind = MapValue;
    }
  }

next:
  if (p != end) {
    goto header;
  }
  state = Header;
  trail = 0;

need_more:
  ctx->state = state;
  ctx->trail = trail;
  B::on_input_left(ctx, end - p);
  return {DecodeStatus::NeedMoreData, p};

too_deep:
  status = DecodeStatus::TooDeep;
  --p;
  goto leave;

raised_after_unit:
  state = Header;
  trail = 0;
raised:
  status = DecodeStatus::Raised;
  --p; // the last byte of the unit being handled
  goto leave;

done:
  state = Header;
  trail = 0;
leave:
  // The object is finished or abandoned: the next one starts a budget of its own.
  ctx->presize_room = 0;
  ctx->state = state;
  ctx->trail = trail;
  return {status, p};
}

// One pass over data[*off, len), advancing *off.
template <BuilderPolicy B>
VARNOTH_INLINE DecodeStatus step(DecodeContext *ctx, const char *data, int64_t len,
                                 int64_t *off) noexcept {
  const auto *base = reinterpret_cast<const uint8_t *>(data);
  WalkEnd r = walk<B>(ctx, base + *off, base + len);
  *off = r.p - base;
  return r.status;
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
  return step<ConstructBuilder>(ctx, data, len, off);
}

WalkEnd construct_walk(DecodeContext *ctx, const uint8_t *p, const uint8_t *end) noexcept {
  return walk<ConstructBuilder>(ctx, p, end);
}

DecodeStatus skip_step(DecodeContext *ctx, const char *data, int64_t len, int64_t *off) noexcept {
  return step<SkipBuilder>(ctx, data, len, off);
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
