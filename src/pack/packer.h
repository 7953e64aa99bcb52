// pack/packer.h: the Packer object and what the type and the encoder share inside pack/.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/args.h"
#include "common/fork.h"
#include "common/lock.h"
#include "common/python.h"
#include "pack/buffer.h"

namespace varnoth::pack {

struct Packer {
  PyObject_HEAD
  PackBuffer output;
  PyObject *default_hook;       // strong, never null after allocation: None or a callable
  PyObject *unicode_errors_obj; // strong, never null after allocation: what the caller gave
  // Our own bytes copy of the error-handler name, or null for strict UTF-8.
  // A copy, so that a bytearray changed later cannot move the text under us.
  PyObject *unicode_errors;
  int strict_types;
  int use_single_float;
  int autoreset;
  int datetime;
  // Set with the options: they are PLAIN_OPTIONS (packer.h).
  bool plain_options;
  // Set with the options: which small arrays of leaves may take the quick
  // way (QUICK_LISTS, QUICK_TUPLES; see pack_small_array in encoder.cpp).
  uint8_t quick_arrays;
  // The thread whose call holds the Packer's turn (see PackerTurn), or null.
  // Changed under the Packer's critical section; other threads read it under
  // the wait graph's lock, so every access is atomic.
  PyThreadState *turn_owner;
  // The fork generation the turn was taken in: an owner from before the
  // process forked is gone, unless it is the thread that forked.
  uint32_t turn_generation;
  // Threads blocked until the turn is handed to them; changed under both locks.
  Py_ssize_t turn_waiters;
};

extern PyTypeObject PackerType;

// Packer::quick_arrays. Floats take float 64 only without use_single_float,
// and tuples are arrays only without strict_types.
enum QuickArrays : uint8_t { QUICK_LISTS = 1, QUICK_TUPLES = 2 };
VARNOTH_INLINE uint8_t quick_arrays_of(bool use_single_float, bool strict_types) noexcept {
  if (use_single_float) {
    return 0;
  }
  return strict_types ? QUICK_LISTS : QUICK_LISTS | QUICK_TUPLES;
}

// Interned argument names of the Packer methods, made when the type is readied.
struct ArgNames {
  PyObject *obj, *pairs, *size;
  PyObject *ext[2];     // typecode, data
  PyObject *options[8]; // the constructor's keywords, in the order of OPTION_*
};
enum Option : int {
  OPTION_DEFAULT,
  OPTION_USE_SINGLE_FLOAT,
  OPTION_AUTORESET,
  OPTION_USE_BIN_TYPE,
  OPTION_STRICT_TYPES,
  OPTION_DATETIME,
  OPTION_UNICODE_ERRORS,
  OPTION_BUF_SIZE,
  OPTION_COUNT,
};
extern ArgNames arg_names;

// The signatures of the methods the encoder serves (encoder.cpp binds them).
extern const Signature PACK_SIGNATURE;
extern const Signature PACK_MAP_PAIRS_SIGNATURE;

// ExtType's metaclass is `type` itself: then the ExtType test, which comes
// before arrays, runs no Python code and cannot match an exact list or
// tuple, and is skipped for them. Set once ExtType is imported
// (packer_install_methods); it holds for the class's life, since `type`
// refuses __class__ assignment to or from itself.
extern bool ext_type_is_plain;

// A Packer's turn owner, read and written atomically (see Packer).
VARNOTH_INLINE PyThreadState *turn_owner_of(Packer *self) noexcept {
  return std::atomic_ref<PyThreadState *>(self->turn_owner).load(std::memory_order_relaxed);
}
VARNOTH_INLINE void set_turn_owner(Packer *self, PyThreadState *thread) noexcept {
  std::atomic_ref<uint32_t>(self->turn_generation)
      .store(current_fork_generation(), std::memory_order_relaxed);
  std::atomic_ref<PyThreadState *>(self->turn_owner).store(thread, std::memory_order_relaxed);
}
VARNOTH_INLINE void clear_turn_owner(Packer *self) noexcept {
  std::atomic_ref<PyThreadState *>(self->turn_owner).store(nullptr, std::memory_order_relaxed);
}

// The Packer's per-object critical section for a method's whole run, and its
// turn. The section is suspended whenever the call blocks in Python code (a
// hook, __len__, a contended lock on free-threaded builds), so the turn marks
// whose buffer-changing call is running. Another thread's call waits for it,
// blocked and in order of arrival, unless waiting would close a cycle: the
// owner waiting, directly or through other threads, for a turn this thread
// holds. The turn is given back, or handed to the first waiter, when the
// guard ends.
class PackerTurn {
public:
  explicit PackerTurn(Packer *self) noexcept : self_(self) {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&section_, reinterpret_cast<PyObject *>(self));
#endif
  }
  ~PackerTurn() {
    if (owner_) {
      if (VARNOTH_LIKELY(self_->turn_waiters == 0)) {
        clear_turn_owner(self_);
      } else {
        hand_over();
      }
    }
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&section_);
#endif
  }
  PackerTurn(const PackerTurn &) = delete;
  PackerTurn &operator=(const PackerTurn &) = delete;

  // For a buffer-changing call: takes the turn, waiting for another thread's
  // call first. RuntimeError (-1) when this thread's own call is running (a
  // hook or __len__ calling back into the Packer) or when waiting would
  // deadlock; -1 too when a signal handler raised while waiting; 0 otherwise.
  // `reentered` is the message of the first refusal.
  [[nodiscard]] int take(const char *reentered = nullptr) noexcept {
    if (VARNOTH_LIKELY(turn_owner_of(self_) == nullptr)) {
      // No waiters either: a turn given back with waiters is handed over.
      set_turn_owner(self_, PyThreadState_GetUnchecked()); // attached: called from Python
      owner_ = true;
      return 0;
    }
    return take_contended(reentered);
  }
  // For a call that reads the buffer or sets options: waits for another
  // thread's call to finish, except where waiting would deadlock. -1 when a
  // signal handler raised meanwhile (KeyboardInterrupt), or on MemoryError.
  [[nodiscard]] int wait_idle() noexcept;
  // For a call whose turn was taken by take_turn_quickly: the guard gives it
  // back, or hands it over, as its own.
  void adopt() noexcept {
    owner_ = true;
  }

private:
  // The rest of take() once the turn is found taken (or lost to a fork).
  VARNOTH_NOINLINE int take_contended(const char *reentered) noexcept;
  // Gives the turn to the oldest waiter, which `turn_waiters` says exists.
  VARNOTH_NOINLINE void hand_over() noexcept;

  Packer *self_;
  bool owner_ = false;
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

#if defined(Py_GIL_DISABLED) && !defined(Py_DEBUG)
#define VARNOTH_QUICK_TURN 1
// A packing call's turn without the Packer's section around the whole call:
// the Packer's lock is held, taken with one compare-and-swap, only while the
// turn is taken and while it is given back, and the call runs on the turn
// alone. That is enough, since every other call takes the turn or waits for
// it to be free, under the lock, before it touches the buffer or the options
// (a buffer view's release only counts down `exports`, which is read
// atomically). It saves the section record's Begin/End pair, about 40
// instructions per call. True with the turn taken; false, with nothing
// taken, when the lock or the turn is not free or a view of the buffer is
// alive: then PackerTurn waits or raises as the case needs.
[[nodiscard]] VARNOTH_INLINE bool take_turn_quickly(Packer *self) noexcept {
  PyMutex *mutex = &reinterpret_cast<PyObject *>(self)->ob_mutex;
  if (VARNOTH_UNLIKELY(!try_lock_free(mutex))) {
    return false;
  }
  bool free = turn_owner_of(self) == nullptr && self->output.exports == 0;
  if (VARNOTH_LIKELY(free)) {
    set_turn_owner(self, PyThreadState_GetUnchecked()); // attached: called from Python
  }
  PyMutex_Unlock(mutex);
  return free;
}

// Gives back a turn take_turn_quickly took; a waiter, or a lock found taken,
// goes through PackerTurn.
VARNOTH_INLINE void give_turn_back(Packer *self) noexcept {
  PyMutex *mutex = &reinterpret_cast<PyObject *>(self)->ob_mutex;
  if (VARNOTH_LIKELY(try_lock_free(mutex))) {
    bool alone = self->turn_waiters == 0;
    if (VARNOTH_LIKELY(alone)) {
      clear_turn_owner(self);
    }
    PyMutex_Unlock(mutex);
    if (VARNOTH_LIKELY(alone)) {
      return;
    }
  }
  PackerTurn turn(self);
  turn.adopt();
}
#endif

// Makes a forked child see the turns of threads it did not inherit as free.
// Once, when the type is readied. 0, or -1 with an exception set.
[[nodiscard]] int turn_ready() noexcept;

// Registers the watcher that tells a dict's walk its dict may have changed
// while the walk was outside its lock, and checks that the walks can read
// this interpreter's dict tables. Once, when the type is readied; with no
// watcher to be had the walks check their dict every time instead.
void dict_walk_ready() noexcept;

VARNOTH_COLD int raise_exports_alive() noexcept;

// BufferError while a view of the buffer is alive. Returns 0 or -1.
[[nodiscard]] VARNOTH_INLINE int check_exports(Packer *self) noexcept {
  return VARNOTH_LIKELY(exports_of(self->output) == 0) ? 0 : raise_exports_alive();
}

// The outcome of a successful packing call: the buffer as bytes (emptying it)
// under autoreset, else None. Null with the buffer kept when bytes fail.
[[nodiscard]] VARNOTH_INLINE PyObject *packing_result(Packer *self) noexcept {
  if (!self->autoreset) {
    Py_RETURN_NONE;
  }
  return take_bytes(self->output);
}

// What the object encoder reads of its caller's options, borrowed for one call.
struct EncodeOptions {
  PyObject *default_hook;   // None or a callable
  PyObject *unicode_errors; // bytes: the error-handler name; null for strict UTF-8
  bool strict_types;
  bool use_single_float;
  bool datetime;
};

VARNOTH_INLINE EncodeOptions options_of(const Packer *self) noexcept {
  return EncodeOptions{self->default_hook, self->unicode_errors, self->strict_types != 0,
                       self->use_single_float != 0, self->datetime != 0};
}

// Encodes `obj` (one top-level object, as Packer.pack does) into `out`.
// Returns 0, or -1 with an exception set and part of the output written.
[[nodiscard]] int encode_top(PackBuffer &out, const EncodeOptions &options, PyObject *obj) noexcept;

// The options of a call that gives none: no hook, strict UTF-8, every flag
// off. With them known where the encoder is set up, its set-up folds away.
inline const EncodeOptions PLAIN_OPTIONS = {Py_None, nullptr, false, false, false};
// encode_top with PLAIN_OPTIONS.
[[nodiscard]] int encode_top_plain(PackBuffer &out, PyObject *obj) noexcept;

// A small exact list or tuple whose items are all short leaves (exact str of
// at most 31 UTF-8 bytes, ASCII or with its UTF-8 cached; exact int within
// 64 bits; float; None; bool), the commonest small message, is written
// without the encoder: items up to a fixarray's count, each at most a fixstr.
inline constexpr Py_ssize_t SMALL_ARRAY_ITEMS = 15;
inline constexpr size_t SHORT_LEAF_MAX = 32;
inline constexpr size_t SMALL_ARRAY_MAX = 1 + SMALL_ARRAY_ITEMS * SHORT_LEAF_MAX;
// What store_small_array stored: `size` bytes, the header of an array of
// `count` items and its first `done` items (all of them when done == count).
// Short of that, the item at `done` is no short leaf, and the walk may go on
// from it (encode_top_plain_from). size 0: nothing of use.
struct SmallArray {
  size_t size = 0;
  uint32_t done = 0, count = 0; // with `size`, two words: returned in registers
};
// Stores such an array of `obj` at `p` (room for SMALL_ARRAY_MAX bytes), as
// encode_top would write it with the options `quick` (Packer::quick_arrays)
// allows, as far as its items are short leaves. Runs no Python code and
// never waits.
[[nodiscard]] SmallArray store_small_array_of(char *p, PyObject *obj, PyTypeObject *type,
                                              uint8_t quick) noexcept;
[[nodiscard]] VARNOTH_INLINE SmallArray store_small_array(char *p, PyObject *obj,
                                                          uint8_t quick) noexcept {
  PyTypeObject *type = Py_TYPE(obj);
  if (type != &PyList_Type && type != &PyTuple_Type) {
    return SmallArray{};
  }
  return store_small_array_of(p, obj, type, quick);
}
// encode_top_plain for an array of which `out` already holds what
// store_small_array stored as `stored` (done < count). On free-threaded
// builds the list may have changed meanwhile: its size is checked against
// the header's count as the walk goes on.
[[nodiscard]] int encode_top_plain_from(PackBuffer &out, PyObject *obj,
                                        const SmallArray &stored) noexcept;

// The error-handler name of a `unicode_errors` option as our own bytes copy:
// 0 with *name a new reference (null for None), or -1 with an exception set.
[[nodiscard]] int unicode_errors_name(PyObject *errors, PyObject **name) noexcept;

// Converts a `buf_size` option (0, or -1 with an exception set).
[[nodiscard]] int buf_size_of(PyObject *obj, size_t *out) noexcept;

// The methods that run the object encoder (encoder.cpp).
PyObject *packer_pack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) noexcept;
PyObject *packer_pack_map_pairs(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) noexcept;

} // namespace varnoth::pack
