// pack/packb.cpp: packb, the one-shot encoder: Packer's options, no Packer object, an array on
// the call's stack for most outputs and the calling thread's own block for the rest.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/args.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "pack/messages.h"
#include "pack/pack.h"
#include "pack/packer.h"

namespace varnoth::pack {

namespace {

// packb(o, *, <the Packer options but autoreset>): the result is always the
// bytes, so an option that would make it None has no place here.
enum PackbArg : int {
  PACKB_O,
  PACKB_DEFAULT,
  PACKB_USE_SINGLE_FLOAT,
  PACKB_USE_BIN_TYPE,
  PACKB_STRICT_TYPES,
  PACKB_DATETIME,
  PACKB_UNICODE_ERRORS,
  PACKB_BUF_SIZE,
  PACKB_ARGS,
};

PyObject *packb_names[PACKB_ARGS];
constexpr const char *PACKB_NAMES[PACKB_ARGS] = {
    "o",        "default",        "use_single_float", "use_bin_type", "strict_types",
    "datetime", "unicode_errors", "buf_size"};
const Signature PACKB_SIGNATURE = {"packb", PACKB_ARGS, 1, 1, packb_names};

PyObject *thread_block_key; // the thread-state dict's key of the block's capsule

constexpr const char THREAD_BLOCK_NAME[] = "varnoth.packb";

// The first block a thread's packb writes into; the size a thread keeps across
// calls is bounded by that of a default Packer's block, so a single large
// output does not stay with the thread for its life.
constexpr size_t THREAD_BLOCK_INITIAL = 64 * 1024;
constexpr size_t THREAD_BLOCK_KEEP = 262144;
constexpr size_t THREAD_BLOCK_HINT_MAX = size_t{1} << 30;

// Most outputs fit in an array on the call's stack and need no block at all.
constexpr size_t CALL_ARRAY = 512;
static_assert(CALL_ARRAY < HAND_OVER_MIN);

// The calling thread's output block. Only its own thread uses it: the capsule
// holding it sits in that thread's state dict.
struct ThreadBlock {
  PackBuffer out; // empty while a call has its memory
  int32_t in_use; // a packb on this thread is writing into the block's memory
};

// The calling OS thread's last block (see ThreadSlot).
thread_local ThreadSlot thread_slot;

// Runs when the capsule goes (the thread's state is cleared); never while a
// call holds it, since the call holds the capsule.
void free_thread_block(PyObject *capsule) noexcept {
  auto *block = static_cast<ThreadBlock *>(PyCapsule_GetPointer(capsule, THREAD_BLOCK_NAME));
  if (block != nullptr) {
    if (thread_slot.block == block) {
      thread_slot = ThreadSlot{};
    }
    buffer_free(block->out);
    PyMem_Free(block);
  }
}

// A block whose memory comes with its first write.
VARNOTH_INLINE void empty_block(PackBuffer &out) noexcept {
  out = PackBuffer{};
  out.initial_capacity = THREAD_BLOCK_INITIAL;
  out.use_bin_type = true;
}

// The calling thread's block as a new capsule reference, made on first use;
// null (no exception set) when it cannot be had, and the caller then works in
// a block of its own. Calls reach it through thread_slot.
VARNOTH_NOINLINE PyObject *thread_block(ThreadBlock **out) noexcept {
  void *found;
  PyObject *dict;
  PyObject *capsule = find_thread_capsule(thread_block_key, THREAD_BLOCK_NAME, &found, &dict);
  *out = static_cast<ThreadBlock *>(found);
  if (VARNOTH_LIKELY(capsule != nullptr) || dict == nullptr) {
    return capsule;
  }
  auto *block = static_cast<ThreadBlock *>(PyMem_Malloc(sizeof(ThreadBlock)));
  if (block == nullptr) {
    return nullptr;
  }
  empty_block(block->out);
  block->in_use = 0;
  capsule = PyCapsule_New(block, THREAD_BLOCK_NAME, free_thread_block);
  if (capsule == nullptr) {
    PyMem_Free(block);
    PyErr_Clear();
    return nullptr;
  }
  if (PyDict_SetItem(dict, thread_block_key, capsule) < 0) {
    Py_DECREF(capsule); // its destructor frees the block
    PyErr_Clear();
    return nullptr;
  }
  *out = block;
  return capsule;
}

// After a call in the thread's block: a block handed over as the result, or
// grown past what a thread keeps, is replaced by an empty one. The memory is
// not kept, but the output's size is (encode_to_bytes leaves it in
// next_capacity): the next call's first block is made that large, so a thread
// that packs large messages one after another grows no block step by step.
VARNOTH_INLINE void trim_thread_block(ThreadBlock *block) noexcept {
  if (VARNOTH_UNLIKELY(block->out.block == nullptr || block->out.capacity > THREAD_BLOCK_KEEP)) {
    size_t produced = block->out.next_capacity;
    buffer_free(block->out);
    empty_block(block->out);
    block->out.next_capacity = std::min(produced + produced / 16, THREAD_BLOCK_HINT_MAX);
  }
}

int relocate_call_output(PackBuffer &b, size_t required) noexcept;

// The output of one call. It starts in `array`; an output that outgrows it
// moves into the thread's block, which the call has until it ends, or into a
// block of the call's own when a call further out on this thread has the
// thread's block (a packb from one of its hooks) or there is none to be had.
struct CallOutput {
  PackBuffer out;              // first: relocate_call_output finds the rest from it
  ThreadBlock *lent = nullptr; // the thread's block, once the output is in its memory
  Ref holder;                  // the capsule of `lent`
  char array[CALL_ARRAY];

  explicit CallOutput(bool use_bin_type) noexcept {
    out.block = array;
    out.capacity = CALL_ARRAY;
    out.use_bin_type = use_bin_type;
    out.relocate = relocate_call_output;
  }
  ~CallOutput() {
    if (lent != nullptr) {
      lent->out = out;
      lent->out.length = 0;
      lent->in_use = 0;
      trim_thread_block(lent);
    } else if (out.relocate == nullptr) {
      buffer_free(out);
    }
  }
  CallOutput(const CallOutput &) = delete;
  CallOutput &operator=(const CallOutput &) = delete;
};
static_assert(std::is_standard_layout_v<CallOutput> && offsetof(CallOutput, out) == 0);

// The first growth of a CallOutput's buffer `b`, out of its array.
VARNOTH_NOINLINE int relocate_call_output(PackBuffer &b, size_t required) noexcept {
  CallOutput &call = *reinterpret_cast<CallOutput *>(&b);
  ThreadBlock *block;
  Ref holder = Ref::steal(slot_capsule(thread_slot, thread_block, &block));
  bool lend = block != nullptr && !block->in_use;
  PackBuffer moved;
  if (lend) {
    moved = block->out;
  } else {
    empty_block(moved);
  }
  moved.use_bin_type = b.use_bin_type;
  if (moved.capacity < required && grow(moved, required) < 0) {
    return -1; // `moved` as it was: the thread's block unchanged, or nothing allocated
  }
  if (lend) {
    block->out = PackBuffer{};
    block->in_use = 1;
    call.lent = block;
    call.holder = std::move(holder);
  }
  std::memcpy(moved.block, b.block, b.length);
  moved.length = b.length;
  b = moved;
  return 0;
}

// Encodes into `out` and hands the output over as bytes; `out` is left empty.
// With `stored`, `out` holds that much of an array (see store_small_array).
VARNOTH_INLINE PyObject *encode_to_bytes(PackBuffer &out, const EncodeOptions &options,
                                         PyObject *obj,
                                         const SmallArray *stored = nullptr) noexcept {
  int status = stored                       ? encode_top_plain_from(out, obj, *stored)
               : &options == &PLAIN_OPTIONS ? encode_top_plain(out, obj)
                                            : encode_top(out, options, obj);
  // The size reached, failed or not: a hint left as it was would grow at
  // each trim, by a sixteenth per failed call.
  out.next_capacity = out.length;
  if (VARNOTH_UNLIKELY(status < 0)) {
    out.length = 0;
    return nullptr;
  }
  // The block is given up after the call (a thread keeps only small ones), so
  // copying a large output out of it would only fault in fresh memory twice.
  PyObject *bytes = take_bytes(out, false);
  out.length = 0;
  return bytes;
}

// The options of a call with keywords; `values` are borrowed from the call.
struct PackbOptions {
  EncodeOptions encode;
  Ref unicode_errors; // our own copy of the handler's name
  bool use_bin_type;
};

// In Packer's order: the flags by truth value, then `default`, then `unicode_errors`.
VARNOTH_NOINLINE int convert_options(PyObject *const *values, PackbOptions &opts) noexcept {
  static constexpr int FLAGS[] = {PACKB_USE_SINGLE_FLOAT, PACKB_USE_BIN_TYPE, PACKB_STRICT_TYPES,
                                  PACKB_DATETIME};
  static constexpr int DEFAULTS[] = {0, 1, 0, 0};
  int flags[4];
  for (int i = 0; i < 4; ++i) {
    flags[i] = truth(values[FLAGS[i]], DEFAULTS[i]);
    if (flags[i] < 0) {
      return -1;
    }
  }
  PyObject *hook = values[PACKB_DEFAULT] ? values[PACKB_DEFAULT] : Py_None;
  if (hook != Py_None && !PyCallable_Check(hook)) {
    PyErr_SetString(PyExc_TypeError, msg::DEFAULT_NOT_CALLABLE);
    return -1;
  }
  PyObject *errors = values[PACKB_UNICODE_ERRORS] ? values[PACKB_UNICODE_ERRORS] : Py_None;
  PyObject *name;
  if (unicode_errors_name(errors, &name) < 0) {
    return -1;
  }
  opts.unicode_errors = Ref::steal(name);
  opts.encode = EncodeOptions{hook, name, flags[2] != 0, flags[0] != 0, flags[3] != 0};
  opts.use_bin_type = flags[1] != 0;
  return 0;
}

// A block of one call's own, freed on every path.
struct OwnBlock {
  PackBuffer out;
  OwnBlock() noexcept { empty_block(out); }
  ~OwnBlock() { buffer_free(out); }
  OwnBlock(const OwnBlock &) = delete;
  OwnBlock &operator=(const OwnBlock &) = delete;
};

// A call with keywords, in the order Packer(**options) works: buf_size (a
// block of that size, as such a Packer would allocate), then the other options.
VARNOTH_NOINLINE PyObject *packb_with_options(PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) noexcept {
  PyObject *values[PACKB_ARGS] = {};
  if (bind_arguments(PACKB_SIGNATURE, args, nargs, kwnames, values) < 0) {
    return nullptr;
  }
  OwnBlock own;
  if (values[PACKB_BUF_SIZE] != nullptr) {
    size_t size;
    if (buf_size_of(values[PACKB_BUF_SIZE], &size) < 0) {
      return nullptr;
    }
    if (buffer_init(own.out, size) < 0) {
      PyErr_SetString(PyExc_MemoryError, msg::NO_BUFFER);
      return nullptr;
    }
  }
  PackbOptions opts;
  if (convert_options(values, opts) < 0) {
    return nullptr;
  }
  if (values[PACKB_BUF_SIZE] != nullptr) {
    own.out.use_bin_type = opts.use_bin_type;
    return encode_to_bytes(own.out, opts.encode, args[0]);
  }
  CallOutput call(opts.use_bin_type);
  return encode_to_bytes(call.out, opts.encode, args[0]);
}

PyObject *packb(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
  if (VARNOTH_UNLIKELY(nargs != 1 || kwnames != nullptr)) {
    return packb_with_options(args, nargs, kwnames);
  }
  CallOutput call(true);
  static_assert(SMALL_ARRAY_MAX <= CALL_ARRAY);
  SmallArray stored = store_small_array(call.array, args[0], quick_arrays_of(false, false));
  if (VARNOTH_LIKELY(stored.size != 0 && stored.done == stored.count)) {
    return PyBytes_FromStringAndSize(call.array, static_cast<Py_ssize_t>(stored.size));
  }
  call.out.length = stored.size; // 0 when nothing was stored
  return encode_to_bytes(call.out, PLAIN_OPTIONS, args[0], stored.size != 0 ? &stored : nullptr);
}

constexpr const char PACKB_DOC[] =
    "packb(o, *, default=None, bool use_single_float=False, bool use_bin_type=True, "
    "bool strict_types=False, bool datetime=False, unicode_errors=None, buf_size=0x40000)\n"
    "\n"
    "Pack *o* and return the bytes. The options are those of :class:`Packer`\n"
    "(autoreset aside: the result is always the bytes).";

PyMethodDef packb_def = {"packb",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packb)),
                         METH_FASTCALL | METH_KEYWORDS, PACKB_DOC};

} // namespace

PyObject *make_packb(PyObject *module) noexcept {
  static constexpr const char *KEY[] = {THREAD_BLOCK_NAME};
  if (intern_strings(packb_names, PACKB_NAMES, PACKB_ARGS) < 0 ||
      intern_strings(&thread_block_key, KEY, 1) < 0) {
    return nullptr;
  }
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) {
    return nullptr;
  }
  return PyCFunction_NewEx(&packb_def, module, modname.get());
}

} // namespace varnoth::pack
