// unpack/context.cpp: filling, clearing and releasing a DecodeContext, and the error-handler name.
#include <cstring>

#include "common/args.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "unpack/context.h"
#include "unpack/messages.h"

namespace varnoth::unpack {

namespace {

// Validates one optional hook: None leaves *slot null.
int set_hook(PyObject *hook, PyObject **slot, const char *not_callable) noexcept {
  if (hook == Py_None) {
    return 0;
  }
  if (!PyCallable_Check(hook)) {
    PyErr_SetString(PyExc_TypeError, not_callable);
    return -1;
  }
  *slot = hook;
  return 0;
}

} // namespace

int convert_decode_args(const DecodeArgs &a, DecodeConfig *cfg) noexcept {
  if (a.object_hook != nullptr) {
    cfg->object_hook = a.object_hook;
  }
  if (a.object_pairs_hook != nullptr) {
    cfg->object_pairs_hook = a.object_pairs_hook;
  }
  if (a.list_hook != nullptr) {
    cfg->list_hook = a.list_hook;
  }
  if (a.ext_hook != nullptr) {
    cfg->ext_hook = a.ext_hook;
  }
  if ((cfg->use_list = truth(a.use_list, 1)) < 0 || (cfg->raw = truth(a.raw, 0)) < 0) {
    return -1;
  }
  if (a.timestamp != nullptr && as_int32(a.timestamp, &cfg->timestamp) < 0) {
    return -1;
  }
  if ((cfg->strict_map_key = truth(a.strict_map_key, 1)) < 0) {
    return -1;
  }
  PyObject *const given[5] = {a.max_str_len, a.max_bin_len, a.max_array_len, a.max_map_len,
                              a.max_ext_len};
  int64_t *const limits[5] = {&cfg->max_str_len, &cfg->max_bin_len, &cfg->max_array_len,
                              &cfg->max_map_len, &cfg->max_ext_len};
  for (int i = 0; i < 5; ++i) {
    Py_ssize_t v;
    if (given[i] != nullptr) {
      if (as_ssize(given[i], &v) < 0) {
        return -1;
      }
      *limits[i] = v;
    }
  }
  return 0;
}

int init_ctx(DecodeContext *ctx, const DecodeConfig &cfg, KeyCache *keys) noexcept {
  start_ctx(ctx, keys);
  return make_options(cfg, &ctx->options);
}

void reset_key_cache(KeyCache *c) noexcept {
  std::memset(c->used, 0, sizeof c->used);
  c->value_left = VALUE_START;
  c->value_hits = 0;
  c->value_on = 0;
  c->utf8_left = UTF8_WINDOW;
  c->utf8_hits = 0;
  c->utf8_on = 1;
}

void release_key_cache(KeyCache *c) noexcept {
  for (uint32_t w = 0; w < KEY_CACHE_SIZE / 64; ++w) {
    uint64_t bits = c->used[w];
    c->used[w] = 0;
    while (bits != 0) {
      uint32_t i = w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
      bits &= bits - 1;
      PyObject *str = c->entries[i].str;
      c->entries[i].str = nullptr;
      Py_DECREF(str);
    }
  }
  reset_key_cache(c);
}

int grow_stack(DecodeContext *ctx) noexcept {
  uint32_t cap = ctx->stack_cap * 2 < STACK_DEPTH ? ctx->stack_cap * 2 : STACK_DEPTH;
  auto *frames = static_cast<ContainerFrame *>(PyMem_Malloc(cap * sizeof(ContainerFrame)));
  if (frames == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  // Only the open frames hold anything.
  std::memcpy(frames, ctx->stack, ctx->depth * sizeof(ContainerFrame));
  if (ctx->stack_cap > NESTED_FRAMES) {
    PyMem_Free(ctx->stack); // grown before; the first frames are inline
  }
  ctx->stack = frames;
  ctx->stack_cap = cap;
  return 0;
}

int make_options(const DecodeConfig &cfg, DecodeOptions *out) noexcept {
  DecodeOptions &o = *out;
  o.use_list = cfg.use_list ? 1 : 0;
  o.raw = cfg.raw ? 1 : 0;
  o.strict_map_key = cfg.strict_map_key ? 1 : 0;
  o.object_hook_takes_pairs = 0;
  o.object_hook = nullptr;
  o.list_hook = nullptr;
  o.ext_hook = nullptr;
  o.max_str_len = cfg.max_str_len;
  o.max_bin_len = cfg.max_bin_len;
  o.max_array_len = cfg.max_array_len;
  o.max_map_len = cfg.max_map_len;
  o.max_ext_len = cfg.max_ext_len;

  if (cfg.object_hook != Py_None && cfg.object_pairs_hook != Py_None) {
    PyErr_SetString(PyExc_TypeError, msg::HOOKS_EXCLUSIVE);
    return -1;
  }
  if (set_hook(cfg.object_hook, &o.object_hook, msg::OBJECT_HOOK_NOT_CALLABLE) < 0) {
    return -1;
  }
  if (cfg.object_pairs_hook != Py_None) {
    if (set_hook(cfg.object_pairs_hook, &o.object_hook, msg::PAIRS_HOOK_NOT_CALLABLE) < 0) {
      return -1;
    }
    o.object_hook_takes_pairs = 1;
  }
  if (set_hook(cfg.list_hook, &o.list_hook, msg::LIST_HOOK_NOT_CALLABLE) < 0 ||
      set_hook(cfg.ext_hook, &o.ext_hook, msg::EXT_HOOK_NOT_CALLABLE) < 0) {
    return -1;
  }
  if (cfg.timestamp < 0 || cfg.timestamp > static_cast<int>(TimestampMode::Datetime)) {
    PyErr_SetString(PyExc_ValueError, msg::TIMESTAMP_RANGE);
    return -1;
  }
  o.timestamp = static_cast<TimestampMode>(cfg.timestamp);
  o.timestamp_type = g.timestamp_type;
  o.nanos_per_second = g.nanos_per_second;
  o.utc = g.utc;
  o.unicode_errors = cfg.unicode_errors;
  return 0;
}

PyObject *raise_status(DecodeStatus status) noexcept {
  switch (status) {
  case DecodeStatus::Raised:
    return nullptr;
  case DecodeStatus::TooDeep:
    return raise_global(names.StackError);
  case DecodeStatus::Malformed:
    return raise_global(names.FormatError);
  case DecodeStatus::NeedMoreData:
    PyErr_SetString(PyExc_ValueError, msg::INCOMPLETE);
    return nullptr;
  default:
    PyErr_Format(PyExc_ValueError, msg::BAD_STATUS, static_cast<int>(status));
    return nullptr;
  }
}

void clear_context(DecodeContext *ctx) noexcept {
  // Each field is emptied before its object is released: a destructor may run
  // Python code that looks at the context (through the owning Unpacker).
  for (uint32_t i = 0; i < ctx->depth; ++i) {
    ContainerFrame &f = ctx->stack[i];
    PyObject *key = f.pending_key;
    f.pending_key = nullptr;
    Py_XDECREF(key);
    PyObject *container = f.container;
    f.container = nullptr;
    Py_XDECREF(container);
  }
  PyObject *result = ctx->result;
  ctx->result = nullptr;
  Py_XDECREF(result);
  ctx->state = Header;
  ctx->trail = 0;
  ctx->depth = 0;
  ctx->active_reader = nullptr;
  ctx->presize_room = 0;
}

namespace {

constexpr const char THREAD_BLOCK_NAME[] = "varnoth.unpackb";

// Nested contexts a thread keeps for reuse; more are freed on release.
constexpr uint32_t NESTED_KEEP = 4;

} // namespace

// A context for one nested call: small, since its frames start inline.
struct NestedContext {
  DecodeContext ctx;   // first, so that a CallContext's ctx leads back here;
                       // stack: frames, or a grown PyMem block while in use
  NestedContext *next; // in the thread's free list
  ContainerFrame frames[NESTED_FRAMES];
};

constinit thread_local ThreadSlot thread_slot{};

void free_block(ThreadBlock *block) noexcept {
  release_key_cache(&block->keys);
  while (NestedContext *n = block->free_nested) {
    block->free_nested = n->next;
    PyMem_Free(n);
  }
  PyMem_Free(block);
}

namespace {

// Runs when the capsule goes (the thread's state is cleared, with that state
// still attached). A call still using the block (one whose hook made the
// capsule go) frees it when it ends.
void free_thread_block(PyObject *capsule) noexcept {
  auto *block = static_cast<ThreadBlock *>(PyCapsule_GetPointer(capsule, THREAD_BLOCK_NAME));
  if (block != nullptr) {
    if (thread_slot.block == block) {
      thread_slot = ThreadSlot{};
    }
    if (block->users != 0) {
      block->orphaned = true;
    } else {
      free_block(block);
    }
  }
}

} // namespace

PyObject *thread_block(ThreadBlock **out) noexcept {
  void *found;
  PyObject *dict;
  PyObject *capsule = find_thread_capsule(names.key_cache, THREAD_BLOCK_NAME, &found, &dict);
  *out = static_cast<ThreadBlock *>(found);
  if (VARNOTH_LIKELY(capsule != nullptr) || dict == nullptr) {
    return capsule;
  }
  auto *block = static_cast<ThreadBlock *>(PyMem_Malloc(sizeof(ThreadBlock)));
  if (block == nullptr) {
    return nullptr;
  }
  // Frames above depth are never read, so only the cache needs setting up.
  reset_key_cache(&block->keys);
  block->ctx.depth = 0;
  block->ctx.result = nullptr;
  block->ctx.stack = block->frames;
  block->ctx.stack_cap = STACK_DEPTH;
  block->users = 0;
  block->orphaned = false;
  block->has_defaults = false;
  block->free_count = 0;
  block->free_nested = nullptr;
  capsule = PyCapsule_New(block, THREAD_BLOCK_NAME, free_thread_block);
  if (capsule == nullptr) {
    PyMem_Free(block);
    PyErr_Clear();
    return nullptr;
  }
  if (PyDict_SetItem(dict, names.key_cache, capsule) < 0) {
    Py_DECREF(capsule); // its destructor frees the block
    PyErr_Clear();
    return nullptr;
  }
  *out = block;
  return capsule;
}

ThreadBlock *find_block(PyThreadState *tstate) noexcept {
  ThreadBlock *block;
  PyObject *capsule = thread_block(&block);
  if (capsule == nullptr) {
    return nullptr;
  }
  thread_slot = ThreadSlot{tstate, tstate->id, block, capsule};
  // The state's dict keeps the capsule; a call counts itself a user of the
  // block instead of holding it.
  Py_DECREF(capsule);
  return block;
}

int take_nested_context(CallContext *cc, ThreadBlock *block) noexcept {
  NestedContext *n = block != nullptr ? block->free_nested : nullptr;
  if (n != nullptr) {
    block->free_nested = n->next;
    block->free_count -= 1;
  } else {
    n = static_cast<NestedContext *>(PyMem_Malloc(sizeof(NestedContext)));
    if (n == nullptr) {
      goto no_memory;
    }
    n->ctx.depth = 0;
    n->ctx.result = nullptr;
    n->ctx.stack = n->frames;
    n->ctx.stack_cap = NESTED_FRAMES;
  }
  if (block == nullptr) {
    cc->keys = static_cast<KeyCache *>(PyMem_Malloc(sizeof(KeyCache)));
    if (cc->keys == nullptr) {
      PyMem_Free(n);
      goto no_memory;
    }
    reset_key_cache(cc->keys);
  } else {
    block->users += 1;
  }
  cc->block = block;
  cc->nested = true;
  cc->ctx = &n->ctx;
  return 0;

no_memory:
  PyErr_NoMemory();
  return -1;
}

void release_nested_context(CallContext *cc) noexcept {
  auto *n = reinterpret_cast<NestedContext *>(cc->ctx); // ctx is its first member
  if (n->ctx.stack_cap > NESTED_FRAMES) {
    PyMem_Free(n->ctx.stack);
    n->ctx.stack = n->frames;
    n->ctx.stack_cap = NESTED_FRAMES;
  }
  ThreadBlock *block = cc->block;
  if (block == nullptr) {
    release_key_cache(cc->keys);
    PyMem_Free(cc->keys);
    PyMem_Free(n);
    return;
  }
  if (block->free_count < NESTED_KEEP) {
    n->next = block->free_nested;
    block->free_nested = n;
    block->free_count += 1;
  } else {
    PyMem_Free(n);
  }
  if (--block->users == 0 && VARNOTH_UNLIKELY(block->orphaned)) {
    free_block(block);
  }
}

int copy_error_handler_name(PyObject *obj, char **out) noexcept {
  *out = nullptr;
  if (obj == Py_None) {
    return 0;
  }
  Ref encoded; // keeps the bytes of a str alive while they are copied
  const char *text;
  Py_ssize_t size;
  if (PyUnicode_Check(obj)) {
    encoded = Ref::steal(PyUnicode_AsASCIIString(obj));
    if (!encoded) {
      return -1;
    }
    text = PyBytes_AS_STRING(encoded.get());
    size = PyBytes_GET_SIZE(encoded.get());
  } else if (PyBytes_Check(obj)) {
    text = PyBytes_AS_STRING(obj);
    size = PyBytes_GET_SIZE(obj);
  } else if (PyByteArray_Check(obj)) {
    text = PyByteArray_AS_STRING(obj);
    size = PyByteArray_GET_SIZE(obj);
  } else {
    PyErr_Format(PyExc_TypeError, msg::ERRORS_TYPE, Py_TYPE(obj)->tp_name);
    return -1;
  }
  char *copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(size) + 1));
  if (copy == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  // Checked on the copy: another thread may write into a bytearray meanwhile.
  std::memcpy(copy, text, static_cast<size_t>(size));
  copy[size] = '\0';
  if (std::memchr(copy, '\0', static_cast<size_t>(size)) != nullptr) {
    // A C string would silently end at the NUL and name another handler.
    PyMem_Free(copy);
    PyErr_SetString(PyExc_ValueError, encoded ? msg::ERRORS_NUL_CHARACTER : msg::ERRORS_NUL_BYTE);
    return -1;
  }
  *out = copy;
  return 0;
}

} // namespace varnoth::unpack
