// pack/encoder.cpp: the object encoder behind Packer.pack and Packer.pack_map_pairs.
#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common/args.h"
#include "common/guards.h"
#include "common/lock.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "pack/messages.h"
#include "pack/packer.h"

namespace varnoth::pack {
namespace {

// Returned by Encoder::pack_inner for an object of no supported kind when the caller
// may offer it to the `default` hook; no exception is set then.
constexpr int NEEDS_DEFAULT = -2;
// Returned by pack_leaf for an object it does not write.
constexpr int NOT_A_LEAF = 1;

VARNOTH_COLD int raise_message(PyObject *type, const char *text) noexcept {
  PyErr_SetString(type, text);
  return -1;
}

VARNOTH_COLD int raise_type_name(PyObject *type, const char *format, PyObject *obj) noexcept {
  PyErr_Format(type, format, Py_TYPE(obj)->tp_name);
  return -1;
}

VARNOTH_COLD int raise_count_changed(PyObject *type, const char *format, const char *name,
                                     Py_ssize_t count) noexcept {
  if (name != nullptr) {
    PyErr_Format(type, format, name, count);
  } else {
    PyErr_Format(type, format, count);
  }
  return -1;
}

VARNOTH_COLD int raise_recursion() noexcept {
  return raise_message(PyExc_ValueError, msg::RECURSION_LIMIT);
}

// The OverflowError of an integer conversion is pending. With a hook it asks
// for the hook; otherwise it becomes the context of our own OverflowError.
VARNOTH_COLD int int_overflow(int may_default) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return -1;
  }
  if (may_default) {
    PyErr_Clear();
    return NEEDS_DEFAULT;
  }
  PyObject *caught = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_OverflowError, msg::INT_OUT_OF_RANGE);
  PyObject *raised = PyErr_GetRaisedException();
  PyException_SetContext(raised, caught); // steals `caught`
  PyErr_SetRaisedException(raised);
  return -1;
}

inline bool too_long(Py_ssize_t n) noexcept {
  return static_cast<uint64_t>(n) > LENGTH_LIMIT;
}

// Reads an exact int's sign and magnitude from its digits, without a call.
// False when the magnitude needs more than 64 bits. The layout is that of
// 3.12 to 3.14 with 30-bit digits; elsewhere the interpreter's conversion is
// asked instead.
VARNOTH_INLINE bool int_parts(PyObject *obj, bool *negative, uint64_t *magnitude) noexcept {
#if PY_VERSION_HEX < 0x030F0000 && PyLong_SHIFT == 30 && defined(_PyLong_NON_SIZE_BITS)
  const _PyLongValue &value = reinterpret_cast<PyLongObject *>(obj)->long_value;
  uintptr_t tag = value.lv_tag;
  *negative = (tag & _PyLong_SIGN_MASK) == 2;
  const digit *d = value.ob_digit;
  switch (tag >> _PyLong_NON_SIZE_BITS) {
  case 0:
    *magnitude = 0;
    return true;
  case 1:
    *magnitude = d[0];
    return true;
  case 2:
    *magnitude = d[0] | static_cast<uint64_t>(d[1]) << 30;
    return true;
  case 3:
    if (d[2] >> 4 != 0) {
      return false;
    }
    *magnitude = d[0] | static_cast<uint64_t>(d[1]) << 30 | static_cast<uint64_t>(d[2]) << 60;
    return true;
  default:
    return false;
  }
#else
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    *negative = v < 0;
    *magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return true;
  }
  if (overflow < 0) {
    return false;
  }
  unsigned long long u = PyLong_AsUnsignedLongLong(obj);
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  *negative = false;
  *magnitude = u;
  return true;
#endif
}

// The ValueError of `k, v = item` for a sequence of `n` items.
VARNOTH_COLD int raise_pair_size(Py_ssize_t n) noexcept {
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, msg::UNPACK_TOO_FEW, n);
  } else {
    PyErr_SetString(PyExc_ValueError, msg::UNPACK_TOO_MANY);
  }
  return -1;
}

// Splits `item` into two values as `k, v = item` does. Fills two new
// references, or returns -1.
int unpack_pair(PyObject *item, Ref &key, Ref &value) noexcept {
  if (PyTuple_CheckExact(item)) {
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n == 2) {
      key = Ref::borrow(PyTuple_GET_ITEM(item, 0));
      value = Ref::borrow(PyTuple_GET_ITEM(item, 1));
      return 0;
    }
    return raise_pair_size(n);
  }
  if (PyList_CheckExact(item)) {
    Py_ssize_t n;
    {
      CriticalSection section(item);
      n = PyList_GET_SIZE(item);
      if (n == 2) {
        key = Ref::borrow(PyList_GET_ITEM(item, 0));
        value = Ref::borrow(PyList_GET_ITEM(item, 1));
        return 0;
      }
    }
    return raise_pair_size(n);
  }
  if (Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
    return raise_type_name(PyExc_TypeError, msg::UNPACK_NOT_ITERABLE, item);
  }
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) {
    return -1;
  }
  key = Ref::steal(PyIter_Next(it.get()));
  if (!key) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, msg::UNPACK_TOO_FEW, Py_ssize_t{0});
    }
    return -1;
  }
  value = Ref::steal(PyIter_Next(it.get()));
  if (!value) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, msg::UNPACK_TOO_FEW, Py_ssize_t{1});
    }
    return -1;
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    return raise_message(PyExc_ValueError, msg::UNPACK_TOO_MANY);
  }
  return PyErr_Occurred() ? -1 : 0;
}

// How leaves are written: the options they depend on.
struct LeafMode {
  bool single_float;
  // Text that is not ASCII and has no cached UTF-8 yet counts as a leaf
  // only when there is no unicode_errors handler and no container lock is
  // held. Filling the cache takes the string's own lock on free-threaded
  // builds, and waiting for it would suspend the container's lock, under
  // which the item is only borrowed. Text whose cache is filled is a leaf in
  // every mode: a handler is never asked about text strict UTF-8 encodes.
  bool utf8_leaves;
};

// The UTF-8 form an exact str that is not ASCII has cached, or null (with
// `*n` unset) when it has none yet. Only reads: the interpreter stores the
// length before it publishes the pointer (a release store) and changes
// neither again while the string lives, so a reader under a container's lock
// may use them without the string's own lock. The fields are those of 3.13
// and 3.14; elsewhere every such str takes the slower way.
VARNOTH_INLINE const char *cached_utf8(PyObject *obj, Py_ssize_t *n) noexcept {
#if PY_VERSION_HEX < 0x030F0000
  auto *compact = reinterpret_cast<PyCompactUnicodeObject *>(obj);
#ifdef Py_GIL_DISABLED
  const char *data = __atomic_load_n(&compact->utf8, __ATOMIC_ACQUIRE);
#else
  const char *data = compact->utf8;
#endif
  if (data != nullptr) {
    *n = compact->utf8_length;
  }
  return data;
#else
  (void)obj;
  (void)n;
  return nullptr;
#endif
}

// Strict UTF-8 from the string's cached form.
int write_utf8(PackBuffer &out, PyObject *obj) noexcept {
  Py_ssize_t n;
  const char *data = PyUnicode_AsUTF8AndSize(obj, &n);
  if (data == nullptr) {
    return -1;
  }
  if (too_long(n)) {
    return raise_message(PyExc_ValueError, msg::UNICODE_TOO_LARGE);
  }
  return write_str(out, data, static_cast<size_t>(n));
}

// Compact ASCII text, whose characters follow the object's header. Most is
// short enough for a fixstr, which cannot be too long either.
VARNOTH_INLINE int write_ascii(PackBuffer &out, PyObject *obj) noexcept {
  size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
  const char *data = reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(obj) + 1);
  if (VARNOTH_LIKELY(n <= 31)) {
    if (VARNOTH_UNLIKELY(ensure(out, 1 + n) < 0)) {
      return -1;
    }
    char *p = out.block + out.length;
    p[0] = static_cast<char>(wire::FIXSTR | n);
    copy_payload(p + 1, data, n);
    commit(out, 1 + n);
    return 0;
  }
  if (VARNOTH_UNLIKELY(too_long(static_cast<Py_ssize_t>(n)))) {
    return raise_message(PyExc_ValueError, msg::UNICODE_TOO_LARGE);
  }
  return write_str(out, data, n);
}

// Writes the objects whose writing runs no Python code and cannot reach any
// container: exact str, int, float, None, True, False. Returns NOT_A_LEAF,
// writing nothing, for anything else (an int beyond 64 bits too). Safe on a
// borrowed reference. A free function, so that hot loops keep the buffer's
// address in a register.
VARNOTH_INLINE int write_leaf(PackBuffer &out, LeafMode mode, PyObject *obj,
                              int depth_left) noexcept {
  if (VARNOTH_UNLIKELY(depth_left < 0)) {
    return raise_recursion();
  }
  PyTypeObject *type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) {
    if (VARNOTH_LIKELY(PyUnicode_IS_COMPACT_ASCII(obj))) {
      return write_ascii(out, obj);
    }
    // From the cache when it is filled: text under a container's lock then
    // stays in the run, rather than costing a reference on a string that
    // other threads may share and the container's lock taken once more.
    Py_ssize_t n;
    const char *data = cached_utf8(obj, &n);
    if (VARNOTH_LIKELY(data != nullptr)) {
      if (VARNOTH_UNLIKELY(too_long(n))) {
        return raise_message(PyExc_ValueError, msg::UNICODE_TOO_LARGE);
      }
      return write_str(out, data, static_cast<size_t>(n));
    }
    return mode.utf8_leaves ? write_utf8(out, obj) : NOT_A_LEAF;
  }
  if (type == &PyLong_Type) {
    bool negative;
    uint64_t magnitude;
    if (VARNOTH_LIKELY(int_parts(obj, &negative, &magnitude))) {
      if (!negative) {
        return write_uint64(out, magnitude);
      }
      if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return write_int64(out, static_cast<int64_t>(0 - magnitude));
      }
    }
    return NOT_A_LEAF; // beyond 64 bits: the ordered tests decide
  }
  if (type == &PyFloat_Type) {
    double v = PyFloat_AS_DOUBLE(obj);
    return mode.single_float ? write_float32(out, v) : write_float64(out, v);
  }
  if (obj == Py_None) {
    return write_nil(out);
  }
  if (obj == Py_True) {
    return write_true(out);
  }
  if (obj == Py_False) {
    return write_false(out);
  }
  return NOT_A_LEAF;
}

// A short leaf (see SMALL_ARRAY_MAX) stored at `p` as write_leaf writes it
// with float 64, with no capacity check: its size, or 0 for anything else.
VARNOTH_INLINE size_t store_short_leaf(char *p, PyObject *obj) noexcept {
  PyTypeObject *type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) {
    const char *data;
    size_t n;
    if (VARNOTH_LIKELY(PyUnicode_IS_COMPACT_ASCII(obj))) {
      n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
      data = reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(obj) + 1);
    } else {
      Py_ssize_t cached;
      data = cached_utf8(obj, &cached);
      if (data == nullptr) {
        return 0;
      }
      n = static_cast<size_t>(cached);
    }
    if (VARNOTH_UNLIKELY(n > SHORT_LEAF_MAX - 1)) {
      return 0;
    }
    p[0] = static_cast<char>(wire::FIXSTR | n);
    copy_payload(p + 1, data, n);
    return 1 + n;
  }
  if (type == &PyLong_Type) {
    bool negative;
    uint64_t magnitude;
    if (VARNOTH_UNLIKELY(!int_parts(obj, &negative, &magnitude))) {
      return 0;
    }
    if (!negative) {
      return store_uint(p, magnitude);
    }
    if (VARNOTH_UNLIKELY(magnitude > static_cast<uint64_t>(INT64_MAX) + 1)) {
      return 0;
    }
    return store_int(p, static_cast<int64_t>(0 - magnitude));
  }
  if (type == &PyFloat_Type) {
    p[0] = static_cast<char>(wire::FLOAT64);
    wire::store_be64(p + 1, std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(obj)));
    return 9;
  }
  if (obj == Py_None) {
    p[0] = static_cast<char>(wire::NIL);
    return 1;
  }
  if (obj == Py_True || obj == Py_False) {
    p[0] = static_cast<char>(obj == Py_True ? wire::TRUE : wire::FALSE);
    return 1;
  }
  return 0;
}

// store_small_array's work for `obj` of the type `type`. The items of a list
// are read under its lock, taken only if it is free: Packer.pack holds the
// Packer's, which the list's holder may be waiting for.
VARNOTH_INLINE SmallArray store_small_array_inline(char *p, PyObject *obj, PyTypeObject *type,
                                                   uint8_t quick) noexcept {
  bool is_list = type == &PyList_Type;
  if (!(is_list ? (quick & QUICK_LISTS) != 0
                : type == &PyTuple_Type && (quick & QUICK_TUPLES) != 0)) {
    return SmallArray{};
  }
  if (VARNOTH_UNLIKELY(!ext_type_is_plain)) {
    return SmallArray{};
  }
  // A long list is left alone before its lock is touched: threads that pack
  // one shared list take that lock for every run of it, and one more take
  // per call here only adds to their waits. Checked again under the lock.
  if ((is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj)) > SMALL_ARRAY_ITEMS) {
    return SmallArray{};
  }
#if defined(Py_GIL_DISABLED)
  PyMutex *mutex = &obj->ob_mutex;
  if (is_list && VARNOTH_UNLIKELY(!try_lock_free(mutex))) {
    return SmallArray{};
  }
#endif
  SmallArray stored;
  size_t n = static_cast<size_t>(Py_SIZE(obj));
  PyObject *const *items = is_list ? reinterpret_cast<PyListObject *>(obj)->ob_item
                                   : reinterpret_cast<PyTupleObject *>(obj)->ob_item;
  if (VARNOTH_LIKELY(n <= SMALL_ARRAY_ITEMS)) {
    p[0] = static_cast<char>(wire::FIXARRAY | n);
    size_t size = 1;
    size_t i = 0;
    for (; i < n; ++i) {
      size_t k = store_short_leaf(p + size, items[i]);
      if (VARNOTH_UNLIKELY(k == 0)) {
        break;
      }
      size += k;
    }
    stored = SmallArray{size, static_cast<uint32_t>(i), static_cast<uint32_t>(n)};
  }
#if defined(Py_GIL_DISABLED)
  if (is_list) {
    PyMutex_Unlock(mutex);
  }
#endif
  return stored;
}

#if PY_VERSION_HEX < 0x030E0000
// The interpreter's recursion guard counts calls on 3.13 and knows nothing
// of the thread's stack, so on a thread started with a small one
// (threading.stack_size) the walk checks what is left itself; 3.14's guard
// measures the stack. STACK_RESERVE is what a RecursionError raised there
// leaves for four levels of our frames, a hook call into Python and the
// unwinding. Unoptimised frames are several times larger: a level through a
// hook took over 32 KiB at -O0.
#ifdef __OPTIMIZE__
constexpr uintptr_t STACK_RESERVE = 16 * 1024;
#else
constexpr uintptr_t STACK_RESERVE = 64 * 1024;
#endif
thread_local uintptr_t stack_floor = 0; // 0 until known, 1 when it cannot be known

VARNOTH_COLD uintptr_t find_stack_floor() noexcept {
  uintptr_t floor = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void *low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
      floor = reinterpret_cast<uintptr_t>(low) + STACK_RESERVE;
    }
    pthread_attr_destroy(&attr);
  }
  stack_floor = floor;
  return floor;
}
#endif

// Py_EnterRecursiveCall, and on 3.13 a check of the stack left. Returns 0,
// or -1 with RecursionError set (nothing to leave then).
int enter_recursive_call() noexcept {
#if PY_VERSION_HEX < 0x030E0000
  uintptr_t floor = stack_floor;
  if (VARNOTH_UNLIKELY(floor == 0)) {
    floor = find_stack_floor();
  }
  if (VARNOTH_UNLIKELY(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor)) {
    PyErr_SetString(PyExc_RecursionError, msg::STACK_EXHAUSTED);
    return -1;
  }
#endif
  return Py_EnterRecursiveCall(" while packing an object") ? -1 : 0;
}

// Holds the hook and the error-handler name of `options` for a walk, so that
// it never depends on how long their owner keeps them. PLAIN_OPTIONS have
// neither, and need no hold.
class OptionsHold {
public:
  explicit OptionsHold(const EncodeOptions &options) noexcept {
    if (options.default_hook != Py_None) {
      hook_ = Ref::borrow(options.default_hook);
    }
    if (options.unicode_errors != nullptr) {
      errors_ = Ref::borrow(options.unicode_errors);
    }
  }

private:
  Ref hook_, errors_;
};

// References the dict walks of one call hold to keys they passed that have
// no stamp (see key_stamp). Walks nest, so each lets go of those it took,
// from its mark on, when it ends (`PinsRelease`); the first few take no
// allocation.
class KeyPins {
public:
  KeyPins() noexcept = default;
  KeyPins(const KeyPins &) = delete;
  KeyPins &operator=(const KeyPins &) = delete;
  ~KeyPins() {
    if (VARNOTH_UNLIKELY(count_ != 0)) {
      release_from(0);
    }
    if (VARNOTH_UNLIKELY(heap_ != nullptr)) { // null while the inline slots sufficed
      PyMem_RawFree(heap_);
    }
  }

  [[nodiscard]] Py_ssize_t mark() const noexcept { return count_; }
  VARNOTH_INLINE void release_from(Py_ssize_t mark) noexcept {
    while (count_ > mark) {
      --count_;
      Py_DECREF(slots()[count_]);
    }
  }

  // -1 with MemoryError set. Raw memory: taken under the dict's lock.
  int hold(PyObject *key) noexcept {
    if (VARNOTH_UNLIKELY(count_ == room()) && grow() < 0) {
      return -1;
    }
    slots()[count_++] = Py_NewRef(key);
    return 0;
  }

private:
  static constexpr Py_ssize_t INLINE_PINS = 8;
  PyObject **slots() noexcept { return heap_ != nullptr ? heap_ : inline_; }
  Py_ssize_t room() const noexcept { return heap_ != nullptr ? heap_room_ : INLINE_PINS; }

  VARNOTH_NOINLINE int grow() noexcept {
    Py_ssize_t bigger = 2 * room();
    auto *heap = static_cast<PyObject **>(
        PyMem_RawRealloc(heap_, static_cast<size_t>(bigger) * sizeof(PyObject *)));
    if (heap == nullptr) {
      PyErr_NoMemory();
      return -1;
    }
    if (heap_ == nullptr) {
      std::memcpy(heap, inline_, sizeof inline_);
    }
    heap_ = heap;
    heap_room_ = bigger;
    return 0;
  }

  Py_ssize_t count_ = 0;
  PyObject **heap_ = nullptr;
  Py_ssize_t heap_room_; // set with heap_
  PyObject *inline_[INLINE_PINS];
};

struct PinsRelease {
  KeyPins &pins;
  Py_ssize_t mark;
  ~PinsRelease() {
    if (VARNOTH_UNLIKELY(pins.mark() != mark)) {
      pins.release_from(mark);
    }
  }
};

// One walk over an object graph. Options are read once per call; the hook and
// the error-handler name are borrowed, held by an OptionsHold for the walk.
class Encoder {
public:
  Encoder(PackBuffer &out, const EncodeOptions &options) noexcept
      : out_(out), hook_(options.default_hook != Py_None ? options.default_hook : nullptr),
        errors_(options.unicode_errors), strict_(options.strict_types),
        single_float_(options.use_single_float), datetime_(options.datetime) {
    mode_ = LeafMode{single_float_, errors_ == nullptr};
#ifdef Py_GIL_DISABLED
    locked_mode_ = LeafMode{single_float_, false};
#else
    locked_mode_ = mode_; // the interpreter's lock cannot be given up inside a leaf
#endif
    plain_ext_ = strict_ || ext_type_is_plain;
  }

  // The depth check, then the exact builtins by type pointer, then the
  // ordered type tests with the `default` hook.
  VARNOTH_INLINE int pack(PyObject *obj, int depth_left) noexcept {
    int rc = pack_leaf(obj, depth_left);
    if (VARNOTH_LIKELY(rc != NOT_A_LEAF)) {
      return rc;
    }
    return pack_nonleaf(obj, depth_left - 1);
  }

  // The object of a whole call. A hook that packs recursively starts a call
  // at the top again and again, never reaching the levels guarded below, so
  // every call passes the recursion guard once, as soon as it may run Python
  // code: at once for most objects, but for an exact list, tuple or dict (as
  // pack_nonleaf_guarded tests them) only on reaching an item that is not a
  // leaf, since leaves run none.
  VARNOTH_INLINE int pack_top(PyObject *obj) noexcept {
    constexpr int d = DEFAULT_DEPTH_LIMIT - 1;
    PyTypeObject *type = Py_TYPE(obj);
    int rc;
    if (type == &PyList_Type && plain_ext_) {
      rc = pack_list(obj, d);
    } else if (type == &PyDict_Type) {
      rc = pack_dict(obj, d);
    } else if (type == &PyTuple_Type && !strict_ && plain_ext_) {
      rc = pack_tuple(obj, d);
    } else {
      rc = pack_leaf(obj, DEFAULT_DEPTH_LIMIT);
      if (VARNOTH_LIKELY(rc != NOT_A_LEAF)) {
        return rc;
      }
      if (enter_recursive_call() < 0) {
        return -1;
      }
      top_guarded_ = true;
      rc = pack_nonleaf(obj, d);
    }
    if (top_guarded_) {
      Py_LeaveRecursiveCall();
    }
    return rc;
  }

  // The rest of a top-level exact list or tuple of which store_small_array
  // has written what `stored` says (see encode_top_plain_from); the guard
  // as pack_top passes it.
  VARNOTH_INLINE int pack_top_from(PyObject *obj, const SmallArray &stored) noexcept {
    constexpr int d = DEFAULT_DEPTH_LIMIT - 1;
    Py_ssize_t length = static_cast<Py_ssize_t>(stored.count);
    Py_ssize_t start = static_cast<Py_ssize_t>(stored.done);
    int rc = Py_IS_TYPE(obj, &PyList_Type) ? pack_list_items(obj, d, length, start)
                                           : pack_tuple_items(obj, d, length, start);
    if (top_guarded_) {
      Py_LeaveRecursiveCall();
    }
    return rc;
  }

  // The pairs of Packer.pack_map_pairs, which must number `count`. Each one
  // starts at the top, so the call passes the guard as a whole.
  int pack_top_pairs(PyObject *pairs, Py_ssize_t count) noexcept {
    if (enter_recursive_call() < 0) {
      return -1;
    }
    top_guarded_ = true;
    int rc = pack_pairs(pairs, count, DEFAULT_DEPTH_LIMIT, msg::PAIRS_COUNT_CHANGED, nullptr);
    Py_LeaveRecursiveCall();
    return rc;
  }

private:
  int pack_pairs(PyObject *pairs, Py_ssize_t count, int child_depth, const char *count_message,
                 const char *count_name) noexcept;
  VARNOTH_INLINE int pack_leaf(PyObject *obj, int depth_left) noexcept {
    return write_leaf(out_, mode_, obj, depth_left);
  }

  // Everything pack_leaf leaves; `d` is the allowance of the object's
  // children. `obj` must be held by the caller while this runs. Every fourth
  // level passes the recursion guard, which turns a thread stack too small
  // for the depth allowance into a RecursionError instead of a crash; four
  // levels of our frames fit well within its margin. The top object's own
  // guard may still be due at its children (see pack_top).
  VARNOTH_NOINLINE int pack_nonleaf(PyObject *obj, int d) noexcept {
    if ((d & 3) != 0) {
      if (VARNOTH_UNLIKELY(d == DEFAULT_DEPTH_LIMIT - 2) && !top_guarded_) {
        if (enter_recursive_call() < 0) {
          return -1;
        }
        top_guarded_ = true;
      }
      return pack_nonleaf_guarded(obj, d);
    }
    if (enter_recursive_call() < 0) {
      return -1;
    }
    int rc = pack_nonleaf_guarded(obj, d);
    Py_LeaveRecursiveCall();
    return rc;
  }

  VARNOTH_INLINE int pack_nonleaf_guarded(PyObject *obj, int d) noexcept {
    PyTypeObject *type = Py_TYPE(obj);
    if (type == &PyDict_Type) {
      return pack_dict(obj, d);
    }
    // Exact lists and tuples come after the ExtType test in the ordered
    // tests; skipping that test is safe while isinstance cannot run Python
    // code for them, that is while ExtType's metaclass is `type` itself.
    if (type == &PyList_Type && plain_ext_) {
      return pack_list(obj, d);
    }
    if (type == &PyTuple_Type && !strict_ && plain_ext_) {
      return pack_tuple(obj, d);
    }
    if (!hook_) {
      return pack_inner(obj, 0, d);
    }
    int status = pack_inner(obj, 1, d);
    if (status != NEEDS_DEFAULT) {
      return status;
    }
    Ref replacement = Ref::steal(PyObject_CallOneArg(hook_, obj));
    if (!replacement) {
      return -1;
    }
    return pack_inner(replacement.get(), 0, d);
  }

  // Kept out of line so that the frames on the recursive path stay small.
  int pack_inner(PyObject *obj, int may_default, int d) noexcept;
  VARNOTH_NOINLINE int pack_int(PyObject *obj, int may_default) noexcept;
  VARNOTH_NOINLINE int pack_bytes(PyObject *obj) noexcept;
  VARNOTH_NOINLINE int pack_text(PyObject *obj) noexcept;
  int pack_dict(PyObject *dict, int d) noexcept;
  struct DictWalk {
    PyObject *dict;
    Py_ssize_t length, pos, seen;
    const PyDictKeysObject *keys; // the table the positions index
    uint64_t passed;              // the keys before pos, folded (see fold)
    uint64_t events;              // dict_events when last left, the dict watched since
    bool watched;                 // the dict is under the watch
  };
  int dict_run(DictWalk &walk, int d, Ref &key, Ref &value) noexcept;
  VARNOTH_NOINLINE int pack_dict_subclass(PyObject *obj, int d) noexcept;
  VARNOTH_NOINLINE int pack_ext(PyObject *obj) noexcept;
  VARNOTH_NOINLINE int pack_timestamp(PyObject *obj) noexcept;
  int pack_list(PyObject *list, int d) noexcept;
  int pack_tuple(PyObject *tuple, int d) noexcept;
  // Their items from `start` on, the header (of `length` items) and those
  // before `start` written.
  VARNOTH_INLINE int pack_list_items(PyObject *list, int d, Py_ssize_t length,
                                     Py_ssize_t start) noexcept;
  VARNOTH_INLINE int pack_tuple_items(PyObject *tuple, int d, Py_ssize_t length,
                                      Py_ssize_t start) noexcept;
  VARNOTH_NOINLINE int pack_sequence_subclass(PyObject *obj, int d) noexcept;
  VARNOTH_NOINLINE int pack_memoryview(PyObject *obj) noexcept;
  VARNOTH_NOINLINE int pack_datetime(PyObject *obj) noexcept;

  PackBuffer &out_;
  PyObject *hook_;   // null when `default` is None
  PyObject *errors_; // bytes: the error-handler name, null for strict UTF-8
  bool strict_;
  bool single_float_;
  bool datetime_;
  LeafMode mode_;
  LeafMode locked_mode_;     // for leaves written under a container's lock
  bool plain_ext_;           // the ExtType test cannot match an exact list or tuple
  bool top_guarded_ = false; // the call has passed the recursion guard (see pack_top)
  KeyPins pins_;             // the passed keys without a stamp of the call's dict walks
};

// The fixed order of type tests in both strictness regimes.
int Encoder::pack_inner(PyObject *obj, int may_default, int d) noexcept {
  if (obj == Py_None) {
    return write_nil(out_);
  }
  if (obj == Py_True) {
    return write_true(out_);
  }
  if (obj == Py_False) {
    return write_false(out_);
  }
  PyTypeObject *type = Py_TYPE(obj);
  if (strict_ ? type == &PyLong_Type : PyLong_Check(obj)) {
    return pack_int(obj, may_default);
  }
  if (strict_ ? type == &PyFloat_Type : PyFloat_Check(obj)) {
    double v = PyFloat_AS_DOUBLE(obj);
    return single_float_ ? write_float32(out_, v) : write_float64(out_, v);
  }
  if (strict_ ? (type == &PyBytes_Type || type == &PyByteArray_Type)
              : (PyBytes_Check(obj) || PyByteArray_Check(obj))) {
    return pack_bytes(obj);
  }
  if (strict_ ? type == &PyUnicode_Type : PyUnicode_Check(obj)) {
    return pack_text(obj);
  }
  if (strict_ ? type == &PyDict_Type : PyDict_Check(obj)) {
    return type == &PyDict_Type ? pack_dict(obj, d) : pack_dict_subclass(obj, d);
  }
  PyObject *ext_type = g.ext_type;
  if (strict_) {
    if (type == reinterpret_cast<PyTypeObject *>(ext_type)) {
      return pack_ext(obj);
    }
  } else {
    int is_ext = PyObject_IsInstance(obj, ext_type);
    if (is_ext < 0) {
      return -1;
    }
    if (is_ext) {
      return pack_ext(obj);
    }
  }
  if (type == reinterpret_cast<PyTypeObject *>(g.timestamp_type)) {
    return pack_timestamp(obj);
  }
  if (strict_ ? type == &PyList_Type : (PyList_Check(obj) || PyTuple_Check(obj))) {
    if (type == &PyList_Type) {
      return pack_list(obj, d);
    }
    if (type == &PyTuple_Type) {
      return pack_tuple(obj, d);
    }
    return pack_sequence_subclass(obj, d);
  }
  if (type == &PyMemoryView_Type) {
    return pack_memoryview(obj);
  }
  bool is_datetime = datetime_ && type == g.datetime_api->DateTimeType;
  if (is_datetime && PyDateTime_DATE_GET_TZINFO(obj) != Py_None) {
    return pack_datetime(obj);
  }
  if (may_default) {
    return NEEDS_DEFAULT;
  }
  return raise_type_name(is_datetime ? PyExc_ValueError : PyExc_TypeError,
                         is_datetime ? msg::NAIVE_DATETIME : msg::CANNOT_SERIALIZE, obj);
}

int Encoder::pack_int(PyObject *obj, int may_default) noexcept {
  if (Py_IS_TYPE(obj, &PyLong_Type)) {
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        return -1;
      }
      return write_int64(out_, v);
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return int_overflow(may_default);
      }
      return write_uint64(out_, u);
    }
    (void)PyLong_AsLongLong(obj); // raises the conversion's OverflowError
    return int_overflow(may_default);
  }
  // A subclass decides its sign through its own comparison.
  int positive = PyObject_RichCompareBool(obj, g.int_zero, Py_GT);
  if (positive < 0) {
    return int_overflow(may_default);
  }
  if (positive) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      return int_overflow(may_default);
    }
    return write_uint64(out_, u);
  }
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    return int_overflow(may_default);
  }
  return write_int64(out_, v);
}

int Encoder::pack_bytes(PyObject *obj) noexcept {
  if (PyBytes_Check(obj)) {
    Py_ssize_t n = PyBytes_GET_SIZE(obj);
    if (too_long(n)) {
      return raise_type_name(PyExc_ValueError, msg::OBJECT_TOO_LARGE, obj);
    }
    return write_bin(out_, PyBytes_AS_STRING(obj), static_cast<size_t>(n));
  }
  // Another thread may resize the bytearray; its lock keeps size and data
  // together while they are copied, where bytearray's own methods take it.
  // Free-threaded 3.13's take none: a resize there tears what other threads
  // read, the interpreter's own copies too. Its guard, a buffer export, is
  // counted with plain increments that threads reading one bytearray at once
  // lose, which can leave it refusing every resize for good: none is taken.
  CriticalSection section(obj);
  Py_ssize_t n = PyByteArray_GET_SIZE(obj);
  if (too_long(n)) {
    return raise_type_name(PyExc_ValueError, msg::OBJECT_TOO_LARGE, obj);
  }
  return write_bin(out_, PyByteArray_AS_STRING(obj), static_cast<size_t>(n));
}

int Encoder::pack_text(PyObject *obj) noexcept {
  if (!errors_) {
    return write_utf8(out_, obj);
  }
  if (PyUnicode_IS_COMPACT_ASCII(obj)) {
    // ASCII text never reaches an error handler.
    Py_ssize_t n = PyUnicode_GET_LENGTH(obj);
    if (too_long(n)) {
      return raise_message(PyExc_ValueError, msg::UNICODE_TOO_LARGE);
    }
    return write_str(out_, static_cast<const char *>(PyUnicode_DATA(obj)), static_cast<size_t>(n));
  }
  Ref encoded = Ref::steal(PyUnicode_AsEncodedString(obj, nullptr, PyBytes_AS_STRING(errors_)));
  if (!encoded) {
    return -1;
  }
  Py_ssize_t n = PyBytes_GET_SIZE(encoded.get());
  if (too_long(n)) {
    return raise_message(PyExc_ValueError, msg::UNICODE_TOO_LARGE);
  }
  return write_str(out_, PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(n));
}

// An exact dict, one entry per step under the dict's own lock, with its size
// compared at every step. Keys and values that run no Python code are written
// while the lock is held, so they need no references of their own, and the
// lock is kept across a run of up to DICT_RUN such entries; any other key or
// value is taken as a new reference and packed with the lock released.
constexpr int DICT_RUN = 256;
constexpr int LIST_RUN = 256; // the same for the leaves of an exact list
// Leaves met in a row, each with its own reference, before a list walk goes
// back to writing runs of them under the list's lock.
constexpr int LEAVES_BEFORE_LOCKING = 16;

// A walk that leaves a dict's lock (to pack an entry outside it, or after a
// full run) takes it up again at its position. Should the dict's keys have
// moved meanwhile, that position could lead to entries already written: a
// table emptied and refilled can even take the old one's memory, so its
// address does not show it. A walk that leaves therefore puts its dict under
// this watcher: any change to a watched dict's keys counts in `dict_events`
// and ends its watch, and a walk that finds an event on its dict checks that
// the positions it passed still hold the keys it wrote. A value replaced
// moves no key, and is not counted: a hook or thread that sets values of
// the dict being packed would otherwise have each step check every key
// passed.
int dict_watcher = -1; // -1: none could be had, and every walk that goes on checks
std::atomic<uint64_t> dict_events{0};

// The dicts of the last events, by the count each took modulo the ring's
// size: a walk that finds the count moved by at most that many looks for its
// own dict there, so that events on other dicts (any dict a walk left once
// stays watched until its next event) do not make it check. An event on the
// walk's dict is written under that dict's lock, which the walk holds when it
// looks; one on another dict may not be written yet, which can only leave in
// the slot an older dict, and so a check where none was needed.
constexpr uint64_t EVENT_RING = 64;
std::atomic<PyObject *> event_dicts[EVENT_RING];

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) noexcept {
  if (event != PyDict_EVENT_DEALLOCATED && event != PyDict_EVENT_MODIFIED) {
    // Under the dict's lock, as the walks that read the count are.
    uint64_t n = dict_events.fetch_add(1, std::memory_order_relaxed);
    event_dicts[n % EVENT_RING].store(dict, std::memory_order_relaxed);
    (void)PyDict_Unwatch(dict_watcher, dict); // one event is enough
  }
  return 0;
}

// Whether the watcher watches `dict` already, as a dict packed again does
// from its last walk until its next event; read under the dict's lock, as
// the watch and the dict's own changes write it. The watch call is the
// dearer part of leaving the lock.
VARNOTH_INLINE bool watched_already(PyObject *dict) noexcept {
  const auto *as_dict = reinterpret_cast<const PyDictObject *>(dict);
#if PY_VERSION_HEX >= 0x030E0000
  uint64_t tag = as_dict->_ma_watcher_tag;
#else
  _Pragma("GCC diagnostic push");
  _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"");
  uint64_t tag = as_dict->ma_version_tag; // its low bits are the watchers'
  _Pragma("GCC diagnostic pop");
#endif
  return ((tag >> dict_watcher) & 1) != 0;
}

// An exact dict's entries are read straight from its table while its lock
// is held: PyDict_Next, out of line and checking the table's kind on every
// call, cost about 50 instructions an entry, as much as writing a short key
// and its value. The table's layout is the one CPython 3.13 and 3.14 share;
// the walks read it only once a check at import found that it reads as
// PyDict_Next does, and instances' split tables always go through
// PyDict_Next.
#define VARNOTH_DICT_TABLE (PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030F0000)
#if VARNOTH_DICT_TABLE
struct DictTable {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind; // 0: entries with their hash; 1: text keys, no hash; 2: split
#ifdef Py_GIL_DISABLED
  PyMutex mutex;
#endif
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[]; // then the entries
};
bool dict_table_readable = false;
#endif

// The entries of a dict's table as the walk reads them: `entries` null when
// PyDict_Next must be used instead.
struct TableView {
  const char *entries = nullptr; // the first entry's key
  Py_ssize_t count = 0;
  Py_ssize_t stride = 0;
};

VARNOTH_INLINE TableView table_view(const PyDictObject *dict) noexcept {
  TableView view;
#if VARNOTH_DICT_TABLE
  const auto *table = reinterpret_cast<const DictTable *>(dict->ma_keys);
  // A split table (kind 2) keeps its values apart, with the instance.
  if (VARNOTH_LIKELY(dict_table_readable && dict->ma_values == nullptr && table->kind < 2)) {
    const bool with_hash = table->kind == 0;
    view.entries = table->indices + (size_t{1} << table->log2_index_bytes) +
                   (with_hash ? sizeof(Py_hash_t) : 0);
    view.count = table->nentries;
    view.stride = with_hash ? 3 * sizeof(PyObject *) : 2 * sizeof(PyObject *);
  }
#else
  (void)dict;
#endif
  return view;
}

// The next entry from `pos` on, as PyDict_Next gives it.
VARNOTH_INLINE bool table_next(const TableView &view, Py_ssize_t &pos, PyObject *&key,
                               PyObject *&value) noexcept {
  while (pos < view.count) {
    const auto *entry = reinterpret_cast<PyObject *const *>(view.entries + pos * view.stride);
    ++pos;
    if (entry[1] != nullptr) {
      key = entry[0];
      value = entry[1];
      return true;
    }
  }
  return false;
}

// PyDict_Next with its outputs in temporaries, so that the caller's stay in
// registers.
VARNOTH_INLINE bool dict_next(PyObject *dict, Py_ssize_t &pos, PyObject *&key,
                              PyObject *&value) noexcept {
  Py_ssize_t p = pos;
  PyObject *k, *v;
  bool more = PyDict_Next(dict, &p, &k, &v) != 0;
  pos = p;
  key = k;
  value = v;
  return more;
}

#if VARNOTH_DICT_TABLE
// Whether the table reads as PyDict_Next reads it, on dicts of both kinds
// of table, with a deleted entry in each.
bool table_reads_as_next() noexcept {
  Ref text = Ref::steal(Py_BuildValue("{s:i,s:i,s:i}", "a", 1, "b", 2, "c", 3));
  Ref mixed = Ref::steal(Py_BuildValue("{i:s,s:i,d:O}", 7, "x", "y", 8, 0.5, Py_None));
  if (!text || !mixed || PyDict_DelItemString(text.get(), "b") < 0 ||
      PyDict_DelItemString(mixed.get(), "y") < 0) {
    PyErr_Clear();
    return false;
  }
  for (PyObject *dict : {text.get(), mixed.get()}) {
    TableView view = table_view(reinterpret_cast<PyDictObject *>(dict));
    if (view.entries == nullptr) {
      return false;
    }
    Py_ssize_t pos = 0, table_pos = 0;
    PyObject *k, *v, *tk = nullptr, *tv = nullptr;
    for (;;) {
      bool more = PyDict_Next(dict, &pos, &k, &v) != 0;
      if (table_next(view, table_pos, tk, tv) != more || table_pos != pos) {
        return false;
      }
      if (!more) {
        break;
      }
      if (tk != k || tv != v) {
        return false;
      }
    }
  }
  return true;
}
#endif

// Whether `dict`, whose lock is held, may have had an event since the count
// read `since`.
VARNOTH_NOINLINE bool dict_event_among(PyObject *dict, uint64_t since, uint64_t now) noexcept {
  if (now - since > EVENT_RING) {
    return true;
  }
  for (uint64_t n = since; n != now; ++n) {
    if (event_dicts[n % EVENT_RING].load(std::memory_order_relaxed) == dict) {
      return true;
    }
  }
  // The slots read are the events' own unless later events took them meanwhile.
  return dict_events.load(std::memory_order_relaxed) - since > EVENT_RING;
}

VARNOTH_INLINE bool dict_event_since(PyObject *dict, uint64_t since) noexcept {
  uint64_t now = dict_events.load(std::memory_order_relaxed);
  return now != since && dict_event_among(dict, since, now);
}

// The keys a walk passed, in order, as one number: each key folds into it
// while the walk holds the lock, and the same fold over the positions before
// the walk's is the check. A key folds in by a stamp of its value, not its
// address: the walk holds no reference to the keys it passed, so one can be
// freed while the walk is away and a new key made at its address, while an
// equal key in its place would change nothing written. The stamp is a text
// key's hash (a dict has hashed its keys, and the hash is keyed by the
// process's seed), the value of an int within 64 bits, a float's bits,
// bytes' hash, a small tuple's items' stamps. Any other key (a user type, a
// bigger int, whose hash is easily made equal to another's, a subclass, a
// bigger tuple or one holding such a key) has none: the call holds it
// (`KeyPins`), so its address stays its own and is its stamp; None and the
// bools are never freed. Only code of the builtin types runs here, since the
// dict's lock is held.
constexpr uint64_t KEYS_NONE = 0xcbf29ce484222325u;
constexpr uint64_t FOLD_PRIME = 0x100000001b3u;
constexpr int TUPLE_STAMP_DEPTH = 4; // deeper tuples are held
// A key whose tuples hold more items in all is held too: the check stamps
// every key before the walk's position again, on each event.
constexpr Py_ssize_t TUPLE_STAMP_ITEMS = 16;
// Each kind's stamps are set apart from a text key's hash by a tag of their
// own: a str and bytes of one text hash alike, and an int can hold any
// float's bits or any hash, yet such keys differ and pack otherwise.
constexpr uint64_t INT_TAG = 0x9e3779b97f4a7c15u;
constexpr uint64_t FLOAT_TAG = 0xc2b2ae3d27d4eb4fu;
constexpr uint64_t BYTES_TAG = 0x165667b19e3779f9u;
constexpr uint64_t SINGLETON_TAG = 0xd6e8feb86659fd93u;
constexpr uint64_t TUPLE_TAG = 0xff51afd7ed558ccdu;

VARNOTH_INLINE uint64_t fold(uint64_t h, uint64_t stamp) noexcept {
  return (h ^ stamp) * FOLD_PRIME;
}

// The fold's multiply carries a stamp's bits only upwards: two stamps that
// differ in the top bit alone (a float and its negation) cancel out in
// pairs, and floats of few mantissa bits differ in their top bits only. A
// float's bits are spread down first (one to one, so equal stamps still mean
// equal bits); ints, which mostly differ in their low bits, are left as they
// are.
VARNOTH_INLINE uint64_t spread(uint64_t value) noexcept {
  return (value ^ (value >> 32)) * 0xbf58476d1ce4e5b9u;
}

// -1 while not cached yet (it would be by the check): key_stamp then hashes.
VARNOTH_INLINE Py_hash_t cached_hash(PyObject *text) noexcept {
  return _PyASCIIObject_CAST(text)->hash;
}

// false: no stamp; the key must be held.
bool key_stamp(PyObject *key, uint64_t &stamp, int depth, Py_ssize_t &items_left) noexcept {
  PyTypeObject *type = Py_TYPE(key);
  if (type == &PyUnicode_Type) {
    Py_hash_t hash = cached_hash(key);
    stamp = static_cast<uint64_t>(hash != -1 ? hash : PyObject_Hash(key));
    return true;
  }
  if (type == &PyLong_Type) {
    auto *as_long = reinterpret_cast<PyLongObject *>(key);
    if (PyUnstable_Long_IsCompact(as_long)) {
      stamp = static_cast<uint64_t>(PyUnstable_Long_CompactValue(as_long)) ^ INT_TAG;
      return true;
    }
    int overflow;
    long long value = PyLong_AsLongLongAndOverflow(key, &overflow); // cannot fail for an int
    stamp = static_cast<uint64_t>(value) ^ INT_TAG;
    return overflow == 0;
  }
  if (type == &PyFloat_Type) {
    stamp = spread(std::bit_cast<uint64_t>(PyFloat_AS_DOUBLE(key)) ^ FLOAT_TAG);
    return true;
  }
  if (type == &PyBytes_Type) {
    stamp = static_cast<uint64_t>(PyObject_Hash(key)) ^ BYTES_TAG; // cached, and cannot fail
    return true;
  }
  if (type == &PyBool_Type || key == Py_None) {
    stamp = reinterpret_cast<uintptr_t>(key) ^ SINGLETON_TAG;
    return true;
  }
  if (type == &PyTuple_Type && depth > 0) {
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    if (n > items_left) {
      return false;
    }
    items_left -= n;
    uint64_t h = fold(TUPLE_TAG, static_cast<uint64_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      uint64_t item_stamp;
      if (!key_stamp(PyTuple_GET_ITEM(key, i), item_stamp, depth - 1, items_left)) {
        return false;
      }
      h = fold(h, item_stamp);
    }
    stamp = h;
    return true;
  }
  return false;
}

VARNOTH_INLINE bool key_stamp(PyObject *key, uint64_t &stamp) noexcept {
  Py_ssize_t items_left = TUPLE_STAMP_ITEMS;
  return key_stamp(key, stamp, TUPLE_STAMP_DEPTH, items_left);
}

// The stamp of any key but cached text, holding the key if it has none; `ok`
// false on failure. Returned in registers, which keeps the walk's loop from
// spilling the stamp.
struct HeldStamp {
  uint64_t stamp;
  bool ok;
};
VARNOTH_NOINLINE HeldStamp stamp_or_hold_any(KeyPins &pins, PyObject *key) noexcept {
  uint64_t stamp;
  if (key_stamp(key, stamp)) {
    return {stamp, true};
  }
  return {reinterpret_cast<uintptr_t>(key), pins.hold(key) == 0};
}

// Int keys, common after text, go by a short way that saves no registers:
// the search above saves six on every key.
VARNOTH_NOINLINE HeldStamp stamp_or_hold(KeyPins &pins, PyObject *key) noexcept {
  auto *as_long = reinterpret_cast<PyLongObject *>(key);
  if (Py_IS_TYPE(key, &PyLong_Type) && PyUnstable_Long_IsCompact(as_long)) {
    return {static_cast<uint64_t>(PyUnstable_Long_CompactValue(as_long)) ^ INT_TAG, true};
  }
  return stamp_or_hold_any(pins, key);
}

// The keys of the entries before position `pos`, folded, read under the
// dict's lock.
uint64_t keys_before(PyObject *dict, Py_ssize_t pos) noexcept {
  uint64_t h = KEYS_NONE;
  PyObject *k, *v;
  for (Py_ssize_t p = 0; p < pos && PyDict_Next(dict, &p, &k, &v);) {
    uint64_t stamp;
    if (!key_stamp(k, stamp)) {
      stamp = reinterpret_cast<uintptr_t>(k); // held by the walk, if it passed it
    }
    h = fold(h, stamp);
  }
  return h;
}

// One run of an exact dict's walk under its lock (see pack_dict). Returns 1
// when the walk is complete, 0 with `key` (maybe) and `value` holding an
// entry to pack outside the lock or with neither after a full run, -1 on
// failure. Out of line, so that its frame is gone while the entry recurses.
VARNOTH_NOINLINE int Encoder::dict_run(DictWalk &walk, int d, Ref &key, Ref &value) noexcept {
  PackBuffer &out = out_;
  const LeafMode mode = locked_mode_;
  const char *error = nullptr;
  int status = 0;
  {
    // Threads packing one shared list meet on each of its dicts in turn.
    RunLock section(walk.dict);
    // Entries must not have moved since the last run: the positions passed
    // could then hold entries not yet written and the other way round, and
    // an entry written twice would make up for one left out. They move when
    // the table is resized (a new table), when it is emptied and refilled,
    // and in an instance's dict (split: its positions count the entries in
    // order, with no gaps) when one is deleted; after any change the keys
    // before the position show it. A changed size is reported below.
    const auto *as_dict = reinterpret_cast<PyDictObject *>(walk.dict);
    if (walk.seen != 0 && PyDict_GET_SIZE(walk.dict) == walk.length) {
      if (as_dict->ma_keys != walk.keys) {
        error = msg::DICT_KEYS_CHANGED;
      } else if (!walk.watched || dict_event_since(walk.dict, walk.events)) {
        walk.watched = false; // the event may have been this dict's, which ends its watch
        if (keys_before(walk.dict, walk.pos) != walk.passed) {
          error = msg::DICT_KEYS_CHANGED;
        }
      }
    }
    walk.keys = as_dict->ma_keys;
    const TableView table = table_view(as_dict);
    // Held in registers over the run, as the run calls no code that could
    // change the dict: its size is checked once.
    Py_ssize_t pos = walk.pos, seen = walk.seen;
    uint64_t passed = walk.passed; // folded on over this run
    if (error == nullptr && PyDict_GET_SIZE(walk.dict) != walk.length) {
      error = msg::DICT_CHANGED_SIZE;
    }
    for (int run = 0; error == nullptr && run < DICT_RUN; ++run) {
      PyObject *k, *v; // borrowed, valid while the lock is held
      if (table.entries != nullptr ? !table_next(table, pos, k, v)
                                   : !dict_next(walk.dict, pos, k, v)) {
        status = 1;
        break;
      }
      if (seen == walk.length) { // more entries than its size: keys were replaced
        error = msg::DICT_KEYS_CHANGED;
        break;
      }
      ++seen;
      uint64_t stamp;
      if (VARNOTH_LIKELY(Py_IS_TYPE(k, &PyUnicode_Type) && cached_hash(k) != -1)) {
        stamp = static_cast<uint64_t>(cached_hash(k));
      } else {
        HeldStamp held = stamp_or_hold(pins_, k);
        if (!held.ok) {
          status = -1;
          break;
        }
        stamp = held.stamp;
      }
      passed = fold(passed, stamp);
      int rc = write_leaf(out, mode, k, d);
      if (rc == NOT_A_LEAF) {
        key = Ref::borrow(k);
        value = Ref::borrow(v);
        break;
      }
      if (rc == 0) {
        rc = write_leaf(out, mode, v, d);
      }
      if (rc == NOT_A_LEAF) {
        value = Ref::borrow(v);
        break;
      }
      if (rc < 0) {
        status = -1;
        break;
      }
    }
    walk.pos = pos;
    walk.seen = seen;
    if (status == 0 && error == nullptr) {
      // Leaving the lock with the walk unfinished.
      walk.passed = passed;
      if (!walk.watched && dict_watcher >= 0) {
        walk.watched = watched_already(walk.dict) || PyDict_Watch(dict_watcher, walk.dict) == 0;
        if (!walk.watched) {
          PyErr_Clear(); // the walk checks every time instead
        }
      }
      walk.events = dict_events.load(std::memory_order_relaxed);
    }
  }
  if (error != nullptr) {
    return raise_message(PyExc_RuntimeError, error);
  }
  return status;
}

int Encoder::pack_dict(PyObject *dict, int d) noexcept {
  Py_ssize_t length = PyDict_GET_SIZE(dict);
  if (too_long(length)) {
    return raise_message(PyExc_ValueError, msg::DICT_TOO_LARGE);
  }
  if (write_map_header(out_, static_cast<uint32_t>(length)) < 0) {
    return -1;
  }
  PinsRelease release{pins_, pins_.mark()}; // of the keys this walk holds
  DictWalk walk{dict, length, 0, 0, nullptr, KEYS_NONE, 0, false};
  for (;;) {
    Ref key, value; // an entry left for packing outside the lock
    int status = dict_run(walk, d, key, value);
    if (status < 0) {
      return -1;
    }
    if (status == 1) {
      break;
    }
    if (!value) {
      continue; // a full run: the lock was given back for a moment
    }
    if (key && pack_nonleaf(key.get(), d - 1) < 0) {
      return -1;
    }
    if (!key ? pack_nonleaf(value.get(), d - 1) < 0 : pack(value.get(), d) < 0) {
      return -1;
    }
  }
  if (walk.seen != length) {
    return raise_message(PyExc_RuntimeError, msg::DICT_KEYS_CHANGED);
  }
  return 0;
}

int Encoder::pack_dict_subclass(PyObject *obj, int d) noexcept {
  Py_ssize_t length = PyObject_Size(obj);
  if (length < 0) {
    return -1;
  }
  if (too_long(length)) {
    return raise_message(PyExc_ValueError, msg::DICT_TOO_LARGE);
  }
  if (write_map_header(out_, static_cast<uint32_t>(length)) < 0) {
    return -1;
  }
  Ref items = Ref::steal(PyObject_CallMethodNoArgs(obj, names.items));
  if (!items) {
    return -1;
  }
  return pack_pairs(items.get(), length, d, msg::ITEMS_COUNT_CHANGED, Py_TYPE(obj)->tp_name);
}

// The key-value pairs of `pairs`, which must number exactly `count`; each key
// and value is packed with allowance `child_depth`.
int Encoder::pack_pairs(PyObject *pairs, Py_ssize_t count, int child_depth,
                        const char *count_message, const char *count_name) noexcept {
  Py_ssize_t seen = 0;
  auto one = [&](PyObject *item) -> int {
    if (seen == count) {
      return raise_count_changed(PyExc_ValueError, count_message, count_name, count);
    }
    ++seen;
    Ref key, value;
    if (unpack_pair(item, key, value) < 0) {
      return -1;
    }
    if (pack(key.get(), child_depth) < 0) {
      return -1;
    }
    return pack(value.get(), child_depth);
  };
  if (PyTuple_CheckExact(pairs)) {
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (one(PyTuple_GET_ITEM(pairs, i)) < 0) {
        return -1;
      }
    }
  } else if (PyList_CheckExact(pairs)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
      Ref item = Ref::steal(PyList_GetItemRef(pairs, i));
      if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
          return -1;
        }
        PyErr_Clear(); // shrank under another thread: the count check below reports it
        break;
      }
      if (one(item.get()) < 0) {
        return -1;
      }
    }
  } else {
    Ref it = Ref::steal(PyObject_GetIter(pairs));
    if (!it) {
      return -1;
    }
    for (;;) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) {
          return -1;
        }
        break;
      }
      if (one(item.get()) < 0) {
        return -1;
      }
    }
  }
  if (seen != count) {
    return raise_count_changed(PyExc_ValueError, count_message, count_name, count);
  }
  return 0;
}

int Encoder::pack_ext(PyObject *obj) noexcept {
  Ref payload = Ref::steal(PyObject_GetAttr(obj, names.data));
  if (!payload) {
    return -1;
  }
  PyObject *p = payload.get();
  Ref ascii; // the ASCII bytes of a str payload
  bool is_bytearray = false;
  Py_ssize_t n;
  if (PyBytes_Check(p)) {
    n = PyBytes_GET_SIZE(p);
  } else if (PyByteArray_Check(p)) {
    is_bytearray = true;
    n = PyByteArray_GET_SIZE(p);
  } else if (PyUnicode_Check(p)) {
    ascii = Ref::steal(PyUnicode_AsASCIIString(p));
    if (!ascii) {
      return -1;
    }
    p = ascii.get();
    n = PyBytes_GET_SIZE(p);
  } else {
    return raise_type_name(PyExc_TypeError, msg::EXPECTED_BYTES, p);
  }
  if (too_long(n)) {
    return raise_message(PyExc_ValueError, msg::EXT_TOO_LARGE);
  }
  Ref code_obj = Ref::steal(PyObject_GetAttr(obj, names.code));
  if (!code_obj) {
    return -1;
  }
  int64_t code;
  if (as_int64(code_obj.get(), &code) < 0) {
    return -1;
  }
  int8_t type = static_cast<int8_t>(static_cast<uint8_t>(code & 0xff));
  if (!is_bytearray) {
    return write_ext(out_, type, PyBytes_AS_STRING(p), static_cast<size_t>(n));
  }
  // The code's conversion ran Python code that may have resized the
  // bytearray: header and payload come from its current content.
  CriticalSection section(p);
  n = PyByteArray_GET_SIZE(p);
  if (too_long(n)) {
    return raise_message(PyExc_ValueError, msg::EXT_TOO_LARGE);
  }
  return write_ext(out_, type, PyByteArray_AS_STRING(p), static_cast<size_t>(n));
}

int Encoder::pack_timestamp(PyObject *obj) noexcept {
  Ref seconds_obj = Ref::steal(PyObject_GetAttr(obj, names.seconds));
  if (!seconds_obj) {
    return -1;
  }
  int64_t seconds;
  if (as_int64(seconds_obj.get(), &seconds) < 0) {
    return -1;
  }
  Ref nanos_obj = Ref::steal(PyObject_GetAttr(obj, names.nanoseconds));
  if (!nanos_obj) {
    return -1;
  }
  uint64_t nanos;
  if (as_uint64(nanos_obj.get(), &nanos) < 0) {
    return -1;
  }
  return write_timestamp(out_, seconds, static_cast<uint32_t>(nanos));
}

// An exact list. Whoever holds it (a tuple, another list, a dict, a hook
// through any of them, another thread) may change it during the walk, even
// when its reference count is 1, so no item pointer outlives a point where
// Python code may run: the size is compared with the header's count, and the
// items read afresh, after each such point and at the end.
int Encoder::pack_list(PyObject *list, int d) noexcept {
  Py_ssize_t length = PyList_GET_SIZE(list);
  if (too_long(length)) {
    return raise_message(PyExc_ValueError, msg::LIST_TOO_LARGE);
  }
  if (write_array_header(out_, static_cast<uint32_t>(length)) < 0) {
    return -1;
  }
  return pack_list_items(list, d, length, 0);
}

int Encoder::pack_list_items(PyObject *list, int d, Py_ssize_t length, Py_ssize_t start) noexcept {
  PackBuffer &out = out_;
  const LeafMode mode = mode_;
#ifdef Py_GIL_DISABLED
  // Leaves are written straight from the list while its lock is held, in
  // runs of up to LIST_RUN items; any other item is taken as a new reference
  // with PyList_GetItemRef and packed with the lock released. After such an
  // item the walk stays lock-free until leaves come back in a row: locking a
  // list that other threads walk too (one shared list of dicts) per item
  // would serialise them. A list whose lock is found taken before a run is
  // walked lock-free to its end: threads packing one shared list of leaves
  // took turns on its lock for every run, and, parked and woken for each,
  // 8 threads packed it at a quarter of one thread's rate.
  const LeafMode locked = locked_mode_;
  Py_ssize_t i = start;
  bool locked_runs = true;
  int leaves_in_a_row = 0;
  bool contended_walk = false;
  while (i < length) {
    if (locked_runs && VARNOTH_UNLIKELY(looks_locked(list))) {
      contended_walk = true;
      locked_runs = false;
    }
    if (locked_runs) {
      bool changed = false;
      bool failed = false;
      {
        RunLock section(list);
        for (int run = 0; run < LIST_RUN && i < length; ++run) {
          if (PyList_GET_SIZE(list) != length) {
            changed = true;
            break;
          }
          int rc = write_leaf(out, locked, PyList_GET_ITEM(list, i), d);
          if (rc == NOT_A_LEAF) {
            locked_runs = false;
            leaves_in_a_row = 0;
            break;
          }
          if (rc < 0) {
            failed = true;
            break;
          }
          ++i;
        }
      }
      if (failed) {
        return -1;
      }
      if (changed || (i < length && PyList_GET_SIZE(list) != length)) {
        return raise_message(PyExc_RuntimeError, msg::LIST_CHANGED_SIZE);
      }
      continue;
    }
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) {
      if (PyErr_ExceptionMatches(PyExc_IndexError)) {
        PyErr_Clear();
        return raise_message(PyExc_RuntimeError, msg::LIST_CHANGED_SIZE);
      }
      return -1;
    }
    // Another thread may have stored a leaf there meanwhile: the full test.
    int rc = write_leaf(out, mode, item.get(), d);
    if (rc == NOT_A_LEAF) {
      leaves_in_a_row = 0;
      rc = pack_nonleaf(item.get(), d - 1);
    } else if (rc == 0 && ++leaves_in_a_row == LEAVES_BEFORE_LOCKING && !contended_walk) {
      locked_runs = true;
    }
    if (rc < 0) {
      return -1;
    }
    ++i;
  }
  if (PyList_GET_SIZE(list) != length) {
    return raise_message(PyExc_RuntimeError, msg::LIST_CHANGED_SIZE);
  }
#else
  // Under the GIL the list can change only while Python code runs, and only
  // items that are not leaves run any: leaves are written from the borrowed
  // item, and the size is checked again after every other item.
  PyObject *const *items = reinterpret_cast<PyListObject *>(list)->ob_item;
  for (Py_ssize_t i = start; i < length; ++i) {
    PyObject *item = items[i];
    int rc = write_leaf(out, mode, item, d);
    if (VARNOTH_LIKELY(rc == 0)) {
      continue;
    }
    if (rc < 0) {
      return -1;
    }
    {
      Ref held = Ref::borrow(item);
      if (pack_nonleaf(item, d - 1) < 0) {
        return -1;
      }
    }
    if (PyList_GET_SIZE(list) != length) {
      return raise_message(PyExc_RuntimeError, msg::LIST_CHANGED_SIZE);
    }
    items = reinterpret_cast<PyListObject *>(list)->ob_item;
  }
#endif
  return 0;
}

// An exact tuple cannot change, and it holds its items while we walk it.
int Encoder::pack_tuple(PyObject *tuple, int d) noexcept {
  Py_ssize_t length = PyTuple_GET_SIZE(tuple);
  if (too_long(length)) {
    return raise_message(PyExc_ValueError, msg::LIST_TOO_LARGE);
  }
  if (write_array_header(out_, static_cast<uint32_t>(length)) < 0) {
    return -1;
  }
  return pack_tuple_items(tuple, d, length, 0);
}

int Encoder::pack_tuple_items(PyObject *tuple, int d, Py_ssize_t length,
                              Py_ssize_t start) noexcept {
  // Borrowed items: the tuple holds them, and its holder holds it.
  PyObject *const *items = reinterpret_cast<PyTupleObject *>(tuple)->ob_item;
  PackBuffer &out = out_;
  const LeafMode mode = mode_;
  for (Py_ssize_t i = start; i < length; ++i) {
    PyObject *item = items[i];
    int rc = write_leaf(out, mode, item, d);
    if (rc == NOT_A_LEAF) {
      rc = pack_nonleaf(item, d - 1);
    }
    if (rc < 0) {
      return -1;
    }
  }
  return 0;
}

// A list or tuple subclass: its stored size is the header's count, and its
// iterator must yield exactly that many items.
int Encoder::pack_sequence_subclass(PyObject *obj, int d) noexcept {
  // Another thread may resize a list meanwhile: its size is read atomically,
  // as the interpreter's list functions read it.
  Py_ssize_t length = PyList_Check(obj) ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
  if (too_long(length)) {
    return raise_message(PyExc_ValueError, msg::LIST_TOO_LARGE);
  }
  if (write_array_header(out_, static_cast<uint32_t>(length)) < 0) {
    return -1;
  }
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) {
    return -1;
  }
  Py_ssize_t seen = 0;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) {
        return -1;
      }
      break;
    }
    if (seen == length) {
      return raise_count_changed(PyExc_ValueError, msg::ITER_COUNT_CHANGED, Py_TYPE(obj)->tp_name,
                                 length);
    }
    ++seen;
    if (pack(item.get(), d) < 0) {
      return -1;
    }
  }
  if (seen != length) {
    return raise_count_changed(PyExc_ValueError, msg::ITER_COUNT_CHANGED, Py_TYPE(obj)->tp_name,
                               length);
  }
  return 0;
}

int Encoder::pack_memoryview(PyObject *obj) noexcept {
  BufferView view;
  if (view.acquire(obj, PyBUF_SIMPLE) < 0) {
    return -1;
  }
  Py_buffer *v = view.get();
  if (too_long(v->len)) {
    return raise_message(PyExc_ValueError, msg::MEMORYVIEW_TOO_LARGE);
  }
  return write_bin(out_, static_cast<const char *>(v->buf), static_cast<size_t>(v->len));
}

int Encoder::pack_datetime(PyObject *obj) noexcept {
  Ref delta = Ref::steal(PyNumber_Subtract(obj, g.epoch));
  if (!delta) {
    return -1;
  }
  if (!Py_IS_TYPE(delta.get(), g.datetime_api->DeltaType)) {
    return raise_message(PyExc_ValueError, msg::DELTA_FAILED);
  }
  int64_t seconds = static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta.get())) * 86400 +
                    PyDateTime_DELTA_GET_SECONDS(delta.get());
  uint32_t nanos = static_cast<uint32_t>(PyDateTime_DELTA_GET_MICROSECONDS(delta.get())) * 1000;
  return write_timestamp(out_, seconds, nanos);
}

} // namespace

namespace {

VARNOTH_INLINE int encode_top_inline(PackBuffer &out, const EncodeOptions &options,
                                     PyObject *obj) noexcept {
  int status;
  {
    OptionsHold hold(options);
    Encoder encoder(out, options);
    status = encoder.pack_top(obj);
  }
  if (VARNOTH_UNLIKELY(status > 0 || status < -1)) {
    PyErr_SetString(PyExc_RuntimeError, msg::INTERNAL_ERROR);
    return -1;
  }
  return status;
}

} // namespace

void dict_walk_ready() noexcept {
#if VARNOTH_DICT_TABLE
  dict_table_readable = true; // for the check's own reads
  dict_table_readable = table_reads_as_next();
#endif
  if (dict_watcher < 0) {
    dict_watcher = PyDict_AddWatcher(on_dict_event);
    if (dict_watcher < 0) {
      PyErr_Clear(); // all taken by others
    }
  }
}

int encode_top(PackBuffer &out, const EncodeOptions &options, PyObject *obj) noexcept {
  return encode_top_inline(out, options, obj);
}

int encode_top_plain(PackBuffer &out, PyObject *obj) noexcept {
  return encode_top_inline(out, PLAIN_OPTIONS, obj);
}

SmallArray store_small_array_of(char *p, PyObject *obj, PyTypeObject *type,
                                uint8_t quick) noexcept {
  return store_small_array_inline(p, obj, type, quick);
}

int encode_top_plain_from(PackBuffer &out, PyObject *obj, const SmallArray &stored) noexcept {
  Encoder encoder(out, PLAIN_OPTIONS);
  int status = encoder.pack_top_from(obj, stored);
  if (VARNOTH_UNLIKELY(status > 0 || status < -1)) {
    PyErr_SetString(PyExc_RuntimeError, msg::INTERNAL_ERROR);
    return -1;
  }
  return status;
}

const Signature PACK_SIGNATURE = {"Packer.pack", 1, 1, 1, &arg_names.obj};
const Signature PACK_MAP_PAIRS_SIGNATURE = {"Packer.pack_map_pairs", 1, 1, 1, &arg_names.pairs};

namespace {

// Packer.pack's work once the call has the turn and no view is alive; with
// `stored`, the rest of an array of which the buffer holds that much.
VARNOTH_INLINE PyObject *pack_turn_held(Packer *self, PyObject *obj,
                                        const SmallArray *stored = nullptr) noexcept {
  int status;
  if (self->plain_options) {
    Encoder encoder(self->output, PLAIN_OPTIONS);
    status = stored ? encoder.pack_top_from(obj, *stored) : encoder.pack_top(obj);
  } else {
    EncodeOptions options = options_of(self);
    OptionsHold hold(options);
    Encoder encoder(self->output, options);
    status = stored ? encoder.pack_top_from(obj, *stored) : encoder.pack_top(obj);
  }
  if (VARNOTH_UNLIKELY(status == -1)) {
    self->output.length = 0; // a failed pack leaves nothing behind, earlier output included
    return nullptr;
  }
  if (VARNOTH_UNLIKELY(status != 0)) {
    PyErr_SetString(PyExc_RuntimeError, msg::INTERNAL_ERROR);
    return nullptr;
  }
  return packing_result(self);
}

// Packer.pack of a small array of short leaves (see SMALL_ARRAY_MAX): true
// with `*result` the call's result once it is taken, false with nothing
// done. Storing runs no Python code and never waits, so it needs no turn,
// only that no call holds one or a view is alive, and room for the array:
// on GIL builds nothing else runs meanwhile; on free-threaded builds the
// Packer's lock is held throughout, taken only if it is free (every other
// call takes the turn under that lock). An array with other items is
// stored up to the first of them, and its walk goes on from there on the
// turn, taken at once: the leaves are not written twice.
VARNOTH_INLINE bool pack_small_array(Packer *self, PyObject *obj, PyObject **result) noexcept {
  PyTypeObject *type = Py_TYPE(obj);
  if (type != &PyList_Type && type != &PyTuple_Type) {
    return false;
  }
#ifdef Py_GIL_DISABLED
  PyMutex *mutex = &reinterpret_cast<PyObject *>(self)->ob_mutex;
  if (VARNOTH_UNLIKELY(!try_lock_free(mutex))) {
    return false;
  }
#endif
  PackBuffer &out = self->output;
  SmallArray stored;
  if (VARNOTH_LIKELY(turn_owner_of(self) == nullptr && exports_of(out) == 0 &&
                     out.capacity - out.length >= SMALL_ARRAY_MAX)) {
    stored = store_small_array_inline(out.block + out.length, obj, type, self->quick_arrays);
    if (VARNOTH_LIKELY(stored.done == stored.count && stored.size != 0)) {
      commit(out, stored.size);
      *result = packing_result(self);
#ifdef Py_GIL_DISABLED
      PyMutex_Unlock(mutex);
#endif
      return true;
    }
  }
  if (stored.size == 0) {
#ifdef Py_GIL_DISABLED
    PyMutex_Unlock(mutex);
#endif
    return false;
  }
  // An item that is no short leaf: the walk goes on from it, on the turn,
  // taken here while it is known to be free.
  set_turn_owner(self, PyThreadState_GetUnchecked()); // attached: called from Python
  commit(out, stored.size);
#ifdef Py_GIL_DISABLED
  PyMutex_Unlock(mutex);
  *result = pack_turn_held(self, obj, &stored);
  give_turn_back(self);
#else
  PackerTurn turn(self);
  turn.adopt();
  *result = pack_turn_held(self, obj, &stored);
#endif
  return true;
}

} // namespace

PyObject *packer_pack(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept {
  PyObject *obj;
  if (VARNOTH_LIKELY(nargs == 1 && kwnames == nullptr)) {
    obj = args[0];
  } else {
    obj = nullptr;
    if (bind_arguments(PACK_SIGNATURE, args, nargs, kwnames, &obj) < 0) {
      return nullptr;
    }
  }
  Packer *self = reinterpret_cast<Packer *>(op);
#if !defined(Py_GIL_DISABLED) || defined(VARNOTH_QUICK_TURN)
  PyObject *result;
  if (pack_small_array(self, obj, &result)) {
    return result;
  }
#endif
#ifdef VARNOTH_QUICK_TURN
  if (VARNOTH_LIKELY(take_turn_quickly(self))) {
    PyObject *packed = pack_turn_held(self, obj);
    give_turn_back(self);
    return packed;
  }
#endif
  PackerTurn turn(self);
  if (turn.take() < 0 || check_exports(self) < 0) {
    return nullptr;
  }
  return pack_turn_held(self, obj);
}

PyObject *packer_pack_map_pairs(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept {
  PyObject *pairs = nullptr;
  if (bind_arguments(PACK_MAP_PAIRS_SIGNATURE, args, nargs, kwnames, &pairs) < 0) {
    return nullptr;
  }
  Packer *self = reinterpret_cast<Packer *>(op);
  PackerTurn turn(self);
  if (turn.take() < 0 || check_exports(self) < 0) {
    return nullptr;
  }
  // A failure restores the length found here, so neither a stray header nor
  // half a map survives into a later call's output.
  size_t start = self->output.length;
  int status = -1;
  Py_ssize_t length = PyObject_Size(pairs);
  if (length >= 0) {
    if (too_long(length)) {
      raise_message(PyExc_ValueError, msg::PAIRS_TOO_LARGE);
    } else if (write_map_header(self->output, static_cast<uint32_t>(length)) == 0) {
      EncodeOptions options = options_of(self);
      OptionsHold hold(options);
      Encoder encoder(self->output, options);
      status = encoder.pack_top_pairs(pairs, length);
    }
  }
  if (status < 0) {
    self->output.length = start;
    return nullptr;
  }
  return packing_result(self);
}

} // namespace varnoth::pack
