// unpack/context.h: the resumable decoder's state (DecodeContext), its step functions and helpers,
// shared inside unpack/.
#pragma once

#include <cstdint>

#include "common/guards.h"
#include "common/python.h"
#include "common/runtime.h"

namespace varnoth::unpack {

enum class DecodeStatus : int {
  Done = 1,
  NeedMoreData = 0,
  Raised = -1,    // a Python exception is set
  Malformed = -2, // the reserved type byte 0xc1
  TooDeep = -3,   // a container opened while STACK_DEPTH are open
};

// Apart from Header and the body states, a state's number is the low five
// bits of the type byte that leads to it.
enum DecodeState : uint32_t {
  Header = 0,
  Bin8Size = 4,
  Bin16Size = 5,
  Bin32Size = 6,
  Ext8Size = 7,
  Ext16Size = 8,
  Ext32Size = 9,
  Float32 = 10,
  Float64 = 11,
  Uint8 = 12,
  Uint16 = 13,
  Uint32 = 14,
  Uint64 = 15,
  Int8 = 16,
  Int16 = 17,
  Int32 = 18,
  Int64 = 19,
  Str8Size = 25,
  Str16Size = 26,
  Str32Size = 27,
  Array16Size = 28,
  Array32Size = 29,
  Map16Size = 30,
  Map32Size = 31,
  StrBody = 32,
  BinBody = 33,
  ExtBody = 34,
  // Not a state to resume: left with Raised or TooDeep by a container header
  // that could not be opened, with the items it announced in trail.
  OpenFailed = 35,
};

enum FrameKind : uint32_t {
  ArrayItem = 0,
  MapKey = 1,
  MapValue = 2,
};

inline constexpr uint32_t STACK_DEPTH = 1024;

// How timestamp extension values come out; the option's int is the number.
enum class TimestampMode : uint8_t {
  Object = 0,   // varnoth.ext.Timestamp
  Float = 1,    // float seconds
  Nanos = 2,    // int nanoseconds
  Datetime = 3, // aware datetime in UTC
};

// The options as the builders read them, filled and validated by init_ctx.
struct DecodeOptions {
  uint8_t use_list;
  uint8_t raw;
  uint8_t object_hook_takes_pairs;
  uint8_t strict_map_key;
  TimestampMode timestamp;
  PyObject *object_hook;      // borrowed, or null
  PyObject *list_hook;        // borrowed, or null
  PyObject *ext_hook;         // borrowed, or null
  PyObject *timestamp_type;   // borrowed
  PyObject *nanos_per_second; // borrowed
  PyObject *utc;              // borrowed
  const char *unicode_errors; // owned by whoever fills the options, or null
  int64_t max_str_len;
  int64_t max_bin_len;
  int64_t max_array_len;
  int64_t max_map_len;
  int64_t max_ext_len;
};

struct ContainerFrame {
  PyObject *container;   // owned; null in skip mode
  int64_t size;          // items or pairs announced by the header
  int64_t count;         // items or pairs completed
  uint32_t kind;         // FrameKind
  PyObject *pending_key; // owned, or null
};

struct DecodeContext;

// The common signature of the four step functions. On entry
// 0 <= *off <= len and ctx->result is null.
using DecodeStepFn = DecodeStatus (*)(DecodeContext *ctx, const char *data, int64_t len,
                                      int64_t *off);

// A small cache of recently decoded short str map keys (and values), so that equal keys
// share one object (and skip UTF-8 decoding and hashing) without interning,
// which would make them immortal on free-threaded builds. Direct-mapped; an
// entry is live only when its bit in `used` is set, so resetting costs 32
// bytes. Owned by an Unpacker, or for unpackb by the calling thread (its
// nested calls share it), never shared between threads.
inline constexpr uint32_t KEY_CACHE_SIZE = 256;   // entries, a power of two
inline constexpr uint32_t KEY_CACHE_MAX_LEN = 48; // longest cached key, in bytes

struct KeyCacheEntry {
  PyObject *str; // owned while the entry is live
  uint64_t len;
  char bytes[KEY_CACHE_MAX_LEN]; // the key's UTF-8 bytes
};

// Short str values share the cache while that pays (repeated values such as
// enum-like fields): value lookups are counted in windows, and a window with
// few hits turns them off for a while, so unique strings cost almost nothing.
// A hit saves making and later freeing a str, a miss costs a lookup and a
// fill: they break even at about three hits in eight lookups.
inline constexpr uint32_t VALUE_WINDOW = 128;  // lookups per window
inline constexpr uint32_t VALUE_MIN_HITS = 48; // hits a window needs to stay on
inline constexpr uint32_t VALUE_REST = 8192;   // values built directly after a poor window
inline constexpr uint32_t VALUE_START = 64;    // values built directly before the first window,
                                               // so that small messages never pay for lookups
// Text that is not all ASCII costs about three times as much to build (the
// UTF-8 decoding), so while value lookups are off it is looked up on its
// own, in windows of its own: a repeated city or name pays even among unique
// values, and unique text pays a lookup for only 64 of every 8256 values.
// These windows run on across objects, as the cache does: a run of small
// messages that repeat a non-ASCII value gains too.
inline constexpr uint32_t UTF8_WINDOW = 64;   // lookups per window
inline constexpr uint32_t UTF8_MIN_HITS = 32; // hits a window needs to stay on
inline constexpr uint32_t UTF8_REST = 8192;   // non-ASCII values built directly after a poor window

struct KeyCache {
  uint64_t used[KEY_CACHE_SIZE / 64];
  uint32_t value_left; // lookups (on) or direct builds (off) left in this window
  uint32_t value_hits; // hits in this window
  uint32_t value_on;
  uint32_t utf8_left; // the same for non-ASCII values while value lookups are off
  uint32_t utf8_hits;
  uint32_t utf8_on;
  KeyCacheEntry entries[KEY_CACHE_SIZE];
};

// Frames of a nested unpackb call's context before it grows: a hook that
// decodes its payload rarely nests deep, and each level it does nest costs
// the caller at least one input byte.
inline constexpr uint32_t NESTED_FRAMES = 8;

struct DecodeContext {
  DecodeOptions options;
  uint32_t state; // DecodeState
  uint64_t trail; // bytes the current state needs
  uint32_t depth; // open frames on stack
  // Frames on stack: STACK_DEPTH for a context that owns a full array (the
  // thread's own, an Unpacker's), so those never grow; NESTED_FRAMES inline
  // frames for a nested call, doubled on the heap as it nests (grow_stack).
  uint32_t stack_cap;
  ContainerFrame *stack;      // owned by whoever owns the context
  PyObject *result;           // owned, or null
  DecodeStepFn active_reader; // only the Unpacker reads and writes it
  // Container slots the current object may still presize: the input bytes
  // seen for it so far, less the slots presized already. One budget for all
  // open containers, so nested headers cannot each claim the same bytes.
  // Zero between objects; a step adds the bytes it is given and gives back
  // the ones it leaves unconsumed.
  int64_t presize_room;
  // The cache the builders use, borrowed from the context's owner: an
  // Unpacker's own, or for unpackb the calling thread's.
  KeyCache *keys;
};

// Readies an owner's key cache for first use (its memory uninitialised).
void reset_key_cache(KeyCache *c) noexcept;
// Releases every entry, leaving the cache empty and usable.
void release_key_cache(KeyCache *c) noexcept;

// Doubles a nested context's frames, up to STACK_DEPTH, keeping the open
// ones. Called only while stack_cap < STACK_DEPTH. Returns 0, or -1 with
// MemoryError set (the frames are then unchanged).
[[nodiscard]] VARNOTH_COLD int grow_stack(DecodeContext *ctx) noexcept;

// The decode options of one entry point (unpackb, Unpacker.__init__) after
// binding and conversion, before init_ctx validates them. Every object is
// borrowed from the call's arguments; the defaults are those of an absent
// argument, and a limit of -1 stands for the entry point's own bound (see
// resolve_limits).
struct DecodeConfig {
  PyObject *object_hook = Py_None;
  PyObject *object_pairs_hook = Py_None;
  PyObject *list_hook = Py_None;
  PyObject *ext_hook = Py_None; // each entry point sets its own default first
  int use_list = 1;
  int raw = 0;
  int strict_map_key = 1;
  int32_t timestamp = 0;
  const char *unicode_errors = nullptr; // owned by the caller, or null
  int64_t max_str_len = -1;
  int64_t max_bin_len = -1;
  int64_t max_array_len = -1;
  int64_t max_map_len = -1;
  int64_t max_ext_len = -1;
};

// The arguments that both entry points convert the same way, borrowed, null
// for one not given.
struct DecodeArgs {
  PyObject *object_hook, *object_pairs_hook, *list_hook, *ext_hook;
  PyObject *use_list, *raw, *timestamp, *strict_map_key;
  PyObject *max_str_len, *max_bin_len, *max_array_len, *max_map_len, *max_ext_len;
};

// Converts the given arguments into `cfg`, in the order listed: truth values,
// timestamp by the integer conversion into 32 bits, the limits through the
// index protocol. unicode_errors is the caller's (copy_error_handler_name).
// Returns 0, or -1 with an exception set.
[[nodiscard]] int convert_decode_args(const DecodeArgs &a, DecodeConfig *cfg) noexcept;

// Replaces each limit left at -1 by `bound`, the map limit by half of it
// (floor division, also for a negative bound). For a DecodeConfig, or for
// options validated with their limits left at -1.
template <class Limits> VARNOTH_INLINE void resolve_limits(Limits *l, int64_t bound) noexcept {
  auto resolve = [](int64_t &limit, int64_t value) {
    if (limit == -1) {
      limit = value;
    }
  };
  resolve(l->max_str_len, bound);
  resolve(l->max_bin_len, bound);
  resolve(l->max_array_len, bound);
  resolve(l->max_map_len, bound >= 0 ? bound / 2 : -((-bound + 1) / 2));
  resolve(l->max_ext_len, bound);
}

// Validates `cfg` into `o`: the hooks (None becomes null) and the timestamp
// mode. Returns 0, or -1 with an exception set (fields set before the
// failing check stay set).
[[nodiscard]] int make_options(const DecodeConfig &cfg, DecodeOptions *o) noexcept;

// Readies the context for a new object, options untouched, decoding with
// `keys` as they are (only whether values are worth looking up is judged
// afresh).
VARNOTH_INLINE void start_ctx(DecodeContext *ctx, KeyCache *keys) noexcept {
  ctx->state = Header;
  ctx->trail = 0;
  ctx->depth = 0;
  ctx->result = nullptr;
  ctx->active_reader = nullptr;
  ctx->presize_room = 0;
  // Keys persist across calls; whether values are worth looking up is
  // judged afresh for each object.
  keys->value_left = VALUE_START;
  keys->value_hits = 0;
  keys->value_on = 0;
  ctx->keys = keys;
}

// start_ctx, then make_options into the context's options. Returns 0, or
// -1 with an exception set (fields set before the failing check stay set).
[[nodiscard]] int init_ctx(DecodeContext *ctx, const DecodeConfig &cfg, KeyCache *keys) noexcept;

// Raises the exception of a failed step: nothing more for Raised (already
// set), FormatError, StackError, ValueError for incomplete input. Returns null.
VARNOTH_COLD PyObject *raise_status(DecodeStatus status) noexcept;

// Releases everything the context owns (open frames, result) and returns it
// to Header with depth 0; options stay.
void clear_context(DecodeContext *ctx) noexcept;

// Where one unpackb call decodes, off the C stack (a decode then needs
// little native stack, even on a thread started with a small one): the
// calling thread's own context, kept in the thread state's dict and reused
// by its later calls, or, while that one is busy (a hook that calls
// unpackb), a small nested context that shares the thread's key cache and
// grows its frames only as its input nests, taken from a short free list the
// thread keeps. No other thread ever touches a thread's contexts; they are
// released with the thread's state.
struct NestedContext;

// The calling thread's unpackb state. Only its own thread uses it: the
// capsule holding it sits in that thread's state dict.
struct ThreadBlock {
  DecodeContext ctx; // stack: frames, so the outermost call never grows
  // Calls on this thread decoding with the block now: the first takes ctx,
  // the others nested contexts. Counted here rather than by holding the
  // capsule, whose reference count costs more on free-threaded builds.
  uint32_t users;
  // The capsule went while calls used the block: the last of them frees it.
  bool orphaned;
  // ctx's options are the defaults (but for the limits, set by each call),
  // as a call with `packed` alone left them.
  bool has_defaults;
  uint32_t free_count;        // contexts on free_nested
  NestedContext *free_nested; // PyMem, their frames inline
  KeyCache keys;              // the thread's key cache, shared by its nested calls
  ContainerFrame frames[STACK_DEPTH];
};

struct CallContext {
  DecodeContext *ctx = nullptr;
  KeyCache *keys = nullptr; // the cache ctx decodes with
  // The thread's block the call counts as a user of (ctx is its own, or a
  // nested one it takes back), or null when there is none (ctx and keys are
  // then the call's own).
  ThreadBlock *block = nullptr;
  bool nested = false; // ctx is a nested context
};

// The calling OS thread's last block (see ThreadSlot); zero until found.
extern constinit thread_local ThreadSlot thread_slot;
// The calling thread's block as a new capsule reference, made on first use;
// null (no exception set) when it cannot be had.
VARNOTH_NOINLINE PyObject *thread_block(ThreadBlock **out) noexcept;
// The calling thread's block when its slot misses: looked up or made, and
// remembered in the slot. Null (no exception set) when it cannot be had.
VARNOTH_NOINLINE ThreadBlock *find_block(PyThreadState *tstate) noexcept;
// A nested context for `cc`, from the block's free list when it has one,
// with a key cache of its own when the thread has no block (null). Returns
// 0, or -1 with MemoryError set and nothing held.
VARNOTH_NOINLINE int take_nested_context(CallContext *cc, ThreadBlock *block) noexcept;
VARNOTH_NOINLINE void release_nested_context(CallContext *cc) noexcept;
// Frees the block with its key cache and free nested contexts: when its
// capsule goes, or when the last call using it ends after that.
VARNOTH_NOINLINE void free_block(ThreadBlock *block) noexcept;

// The calling thread's block, or null when there is none to be had.
VARNOTH_INLINE ThreadBlock *current_block() noexcept {
  PyThreadState *tstate = PyThreadState_GetUnchecked(); // attached: we are called from Python
  const ThreadSlot &slot = thread_slot;
  if (VARNOTH_LIKELY(slot.tstate == tstate && slot.id == tstate->id && slot.block != nullptr)) {
    return static_cast<ThreadBlock *>(slot.block);
  }
  return find_block(tstate);
}

// Fills `cc`; inline, as every unpackb call passes here. Returns 0, or -1
// with MemoryError set and nothing held.
[[nodiscard]] VARNOTH_INLINE int acquire_call_context(CallContext *cc) noexcept {
  ThreadBlock *block = current_block();
  if (VARNOTH_LIKELY(block != nullptr)) {
    cc->keys = &block->keys;
    if (VARNOTH_LIKELY(block->users == 0)) {
      block->users = 1;
      cc->block = block;
      cc->ctx = &block->ctx;
      return 0;
    }
  }
  // A nested call (a hook that decodes its payload) shares the thread's key
  // cache: the builders run no Python code while they use it, so the busy
  // call finds it consistent.
  return take_nested_context(cc, block);
}

// Gives the context back; it must have been cleared. `cc` is spent afterwards.
VARNOTH_INLINE void release_call_context(CallContext *cc) noexcept {
  if (VARNOTH_UNLIKELY(cc->nested)) {
    release_nested_context(cc);
    return;
  }
  ThreadBlock *block = cc->block;
  if (--block->users == 0 && VARNOTH_UNLIKELY(block->orphaned)) {
    free_block(block);
  }
}

// Where a pass stopped: returned in two registers, so the walker keeps
// neither the caller's offset nor the block's start live across its calls.
struct WalkEnd {
  DecodeStatus status;
  const uint8_t *p; // the first byte not yet consumed
};
// construct_step's pass over [p, end), for a caller that keeps pointers
// rather than an offset (unpackb).
WalkEnd construct_walk(DecodeContext *ctx, const uint8_t *p, const uint8_t *end) noexcept;

// What flat_array made of an input: the value it took it for (null with an
// exception set when building failed), or nothing when it left the input to
// the walker.
struct FlatEnd {
  PyObject *obj; // new reference, or null
  bool taken;
};
// The value of [p, end) under the default options when p[0] is a fixarray
// header and the input holds exactly its items, all scalars with only ASCII
// text: unpackb's tiny messages, built without a context or frames. Anything
// else (incomplete or extra input, containers, other text) is declined
// before it has any effect. The input must not change meanwhile (exact bytes).
FlatEnd flat_array(const uint8_t *p, const uint8_t *end) noexcept;

// The step functions.
DecodeStatus construct_step(DecodeContext *ctx, const char *data, int64_t len,
                            int64_t *off) noexcept;
DecodeStatus skip_step(DecodeContext *ctx, const char *data, int64_t len, int64_t *off) noexcept;
// The header readers need at least one unread byte (*off < len).
DecodeStatus array_header_step(DecodeContext *ctx, const char *data, int64_t len,
                               int64_t *off) noexcept;
DecodeStatus map_header_step(DecodeContext *ctx, const char *data, int64_t len,
                             int64_t *off) noexcept;

// A contiguous read-only byte view of any buffer-protocol object with
// one-byte items, copying only non-contiguous input, held by `view`; on
// failure nothing is held.
[[nodiscard]] int get_data_from_buffer(PyObject *obj, BufferView *view, const char **buf,
                                       Py_ssize_t *buf_len) noexcept;

// Converts a `unicode_errors` argument (None, ASCII str, bytes, bytearray)
// into an owned NUL-terminated copy in *out (null for None). Returns 0, or
// -1 with UnicodeEncodeError or TypeError set. Free with PyMem_Free.
[[nodiscard]] int copy_error_handler_name(PyObject *obj, char **out) noexcept;

} // namespace varnoth::unpack
