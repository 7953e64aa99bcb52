// common/runtime.h: the process-wide values prepared at import and the exception lookup at raise
// time, read without locks by every unit.
#pragma once

#include <cstdint>

#include "common/python.h"

// datetime.h defines a per-file static API pointer that we do not use: the
// module keeps one process-wide pointer in Globals instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

namespace varnoth {

// Written only while the module executes, read-only afterwards; never freed.
struct Globals {
  int64_t owner_interpreter_id = -1;
  PyObject *module_instance = nullptr; // strong
  PyObject *module_dict = nullptr;     // borrowed from module_instance
  PyObject *builtins = nullptr;        // strong

  PyDateTime_CAPI *datetime_api = nullptr;
  PyObject *utc = nullptr;              // datetime.timezone.utc
  PyObject *epoch = nullptr;            // 1970-01-01 00:00:00 UTC, aware
  PyObject *ext_type = nullptr;         // varnoth.ext.ExtType
  PyObject *timestamp_type = nullptr;   // varnoth.ext.Timestamp
  PyObject *nanos_per_second = nullptr; // the int 1000000000
  PyObject *int_zero = nullptr;         // the int 0
  PyObject *default_buf_size = nullptr; // the int 262144
  PyObject *ascii_chars[128] = {};      // the one-character strs, by code point
  PyObject *small_ints[128] = {};       // the ints 0 to 127, the interpreter's shared ones

  // Defaults of ext_hook, captured once so that rebinding varnoth.ext.ExtType
  // later does not change them.
  PyObject *unpackb_default_ext_hook = nullptr;
  PyObject *unpacker_default_ext_hook = nullptr;

  bool debug = true; // builtins.__debug__ at import
};

extern Globals g;

// Encoder limits, fixed at import.
inline constexpr uint64_t LENGTH_LIMIT = 4294967295ULL;
inline constexpr int DEFAULT_DEPTH_LIMIT = 1024;

// Interned names used for attribute and keyword lookups.
struct Names {
  PyObject *read, *items, *data, *code, *seconds, *nanoseconds, *tzinfo;
  PyObject *key_cache; // key of the decoder's cache in a thread's state dict
  PyObject *BufferFull, *OutOfData, *ExtraData, *FormatError, *StackError;
};
extern Names names;

// Interns `names` and makes the int constants; entries kept from an earlier,
// failed execution are reused. Returns 0, or -1 with an exception set.
[[nodiscard]] int prepare_constants() noexcept;

// Looks `name` up in the module's namespace, then among the builtins, as
// Python's global name lookup does: the exception classes are resolved at
// raise time, so rebinding a module attribute changes what is raised.
// Returns a new reference, or null with NameError set.
[[nodiscard]] PyObject *lookup_global(PyObject *name) noexcept;

// Both raise what is bound to `name` as Python's `raise NAME` and
// `raise NAME(*args)` would: a class is called, an exception instance is
// raised as it is, and anything else gives Python's TypeError. Every raise of
// one of the module's exception classes goes through them. They always return
// null.
VARNOTH_COLD PyObject *raise_global(PyObject *name) noexcept;
// `args` is a tuple, borrowed.
VARNOTH_COLD PyObject *raise_global_with(PyObject *name, PyObject *args) noexcept;

// Switches `type` and the method descriptors its table `methods` made to
// deferred reference counting, so that threads creating its objects or calling
// their methods at once do not contend on those counts. Returns 0, or -1 with
// an exception set.
[[nodiscard]] int enable_deferred_methods(PyTypeObject *type, const PyMethodDef *methods) noexcept;

// The capsule named `name` that the calling thread's state dict holds under
// `key`, as a new reference, with its pointer in *pointer. Null when there is
// none yet, *dict then being that dict (borrowed; only this thread uses it)
// to store one in, or when it cannot be had (*dict null). No exception is
// left set: callers fall back to memory of their own.
inline PyObject *find_thread_capsule(PyObject *key, const char *name, void **pointer,
                                     PyObject **dict) noexcept {
  *pointer = nullptr;
  *dict = PyThreadState_GetDict();
  if (*dict == nullptr) {
    return nullptr;
  }
  PyObject *capsule = nullptr;
  int found = PyDict_GetItemRef(*dict, key, &capsule);
  if (VARNOTH_LIKELY(found > 0)) {
    *pointer = PyCapsule_GetPointer(capsule, name);
    if (VARNOTH_UNLIKELY(*pointer == nullptr)) {
      Py_CLEAR(capsule);
      PyErr_Clear();
      *dict = nullptr;
    }
    return capsule;
  }
  if (found < 0) {
    PyErr_Clear();
    *dict = nullptr;
  }
  return nullptr;
}

// An OS thread's memo of the block (and its capsule) that find_thread_capsule
// gave it, so that its calls skip the dict lookup. It is trusted only for the
// thread state it was found under, named by address and by the state's id:
// ids are never reused within the interpreter (and the module runs in one
// only), so a state freed and another allocated at the same address on this
// thread does not match, and its dict is searched afresh. `capsule` is
// borrowed: the dict keeps it while the state lives. Each unit keeps its own
// slot in a thread_local and empties it when the block it names is freed.
struct ThreadSlot {
  PyThreadState *tstate;
  uint64_t id;
  void *block;
  PyObject *capsule;
};

// The calling thread's block through `slot`, as a new capsule reference with
// the block in *block; on a miss, `find` looks it up or makes it (with
// find_thread_capsule) and the slot keeps what it finds. Null and *block null
// when there is none to be had, with no exception set.
template <class Block>
VARNOTH_INLINE PyObject *slot_capsule(ThreadSlot &slot, PyObject *(*find)(Block **),
                                      Block **block) noexcept {
  PyThreadState *tstate = PyThreadState_GetUnchecked(); // attached: we are called from Python
  if (VARNOTH_LIKELY(slot.tstate == tstate && slot.id == tstate->id && slot.block != nullptr)) {
    *block = static_cast<Block *>(slot.block);
    return Py_NewRef(slot.capsule);
  }
  PyObject *capsule = find(block);
  if (*block != nullptr) {
    slot = ThreadSlot{tstate, tstate->id, *block, capsule};
  }
  return capsule;
}

} // namespace varnoth
