// pack/packer_type.cpp: the Packer type: construction, options, header methods, buffer access and
// exports.
#include <cstring>

#include "common/args.h"
#include "common/lock.h"
#include "common/messages.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "pack/messages.h"
#include "pack/pack.h"
#include "pack/packer.h"

namespace varnoth::pack {

// Filled by packer_ready. The signatures below hold the addresses of these slots, not the strings,
// so they can be constants even though the names are interned later.
ArgNames arg_names;
// False until packer_install_methods has looked at ExtType, which is the careful answer: the
// ExtType test is then not skipped for any object.
bool ext_type_is_plain;

namespace {

// Equals the 0x40000 that PACKER_DOC shows as the default of `buf_size`; change the two together.
constexpr size_t DEFAULT_BUF_SIZE = 262144;

// An unchecked cast: the caller must already know that `op` is a Packer or an instance of a
// subclass, as CPython ensures for `self` of the methods and slots.
Packer *as_packer(PyObject *op) noexcept {
  return reinterpret_cast<Packer *>(op);
}

VARNOTH_COLD PyObject *raise_null(PyObject *type, const char *text) noexcept {
  PyErr_SetString(type, text);
  return nullptr;
}

// The constructor: keyword options only (allocation's positional buf_size aside).
const Signature PACKER_SIGNATURE = {"Packer", OPTION_COUNT, 0, 0, arg_names.options};
// Both header signatures share the one interned name `size`, taken as an array of length one; they
// differ only in the method name.
const Signature ARRAY_HEADER_SIGNATURE = {"Packer.pack_array_header", 1, 1, 1, &arg_names.size};
const Signature MAP_HEADER_SIGNATURE = {"Packer.pack_map_header", 1, 1, 1, &arg_names.size};
const Signature EXT_SIGNATURE = {"Packer.pack_ext_type", 2, 2, 2, arg_names.ext};

// The last two arguments fit the wording to the count: nargs 1 gives "was", nargs 2 gives "were".
// The count 1 comes only from packer_vectorcall, as packer_new lets one positional argument
// through.
VARNOTH_COLD int refuse_positional(Py_ssize_t nargs) noexcept {
  PyErr_Format(PyExc_TypeError, varnoth::msg::TOO_MANY_POSITIONAL, PACKER_SIGNATURE.name, 0, "s",
               nargs, nargs == 1 ? "was" : "were");
  return -1;
}

VARNOTH_COLD PyObject *refuse_duplicate_buf_size() noexcept {
  PyErr_Format(PyExc_TypeError, varnoth::msg::DUPLICATE_ARGUMENT, PACKER_SIGNATURE.name,
               arg_names.options[OPTION_BUF_SIZE]);
  return nullptr;
}

// Allocation: the object, then a block of `buf_size` bytes. Without
// `buf_size` the block of 262144 bytes comes with the first write: a Packer
// made for one call, or for reading options, never pays for it otherwise.
// Returns a new reference or null.
PyObject *packer_alloc(PyTypeObject *type, PyObject *buf_size_obj) noexcept {
  // tp_alloc returns an object the garbage collector already tracks, so the object fields get
  // valid values at once. They are also set ahead of the first exit that drops the object, because
  // packer_dealloc reads them.
  Packer *self = reinterpret_cast<Packer *>(type->tp_alloc(type, 0));
  if (self == nullptr) {
    return nullptr;
  }
  self->output = PackBuffer{};
  self->default_hook = Py_NewRef(Py_None);
  self->unicode_errors_obj = Py_NewRef(Py_None);
  self->unicode_errors = nullptr;
  // Autoreset is off here although the constructor's default is on: the defaults come from
  // packer_init_options or from the shortcut in packer_vectorcall. A Packer made by `__new__`
  // alone therefore accumulates its output.
  self->strict_types = self->use_single_float = self->autoreset = self->datetime = 0;
  self->plain_options = false;
  self->quick_arrays = 0;
  self->turn_owner = nullptr;
  self->turn_generation = 0;
  self->turn_waiters = 0;
  if (buf_size_obj == nullptr) {
    self->output.initial_capacity = DEFAULT_BUF_SIZE;
    return reinterpret_cast<PyObject *>(self);
  }
  size_t buf_size;
  // On failure the exception is already set, and the decref runs packer_dealloc on an object that
  // has no block yet.
  if (buf_size_of(buf_size_obj, &buf_size) < 0) {
    Py_DECREF(self);
    return nullptr;
  }
  if (buffer_init(self->output, buf_size) < 0) {
    Py_DECREF(self);
    return raise_null(PyExc_MemoryError, msg::NO_BUFFER);
  }
  return reinterpret_cast<PyObject *>(self);
}

// __init__ after binding: `values` holds the OPTION_COUNT keyword values
// (borrowed, null when not given).
int packer_init_options(Packer *self, PyObject *const *values) noexcept {
  // The two tables and `flags` share one index: entry 1 is autoreset with default 1, entry 2 is
  // use_bin_type with default 1, and the rest default to 0. The assignments below use the same
  // positions, so a reordering must touch them all.
  static constexpr int FLAG_OPTIONS[] = {OPTION_USE_SINGLE_FLOAT, OPTION_AUTORESET,
                                         OPTION_USE_BIN_TYPE, OPTION_STRICT_TYPES, OPTION_DATETIME};
  static constexpr int FLAG_DEFAULTS[] = {0, 1, 1, 0, 0};
  int flags[5];
  for (int i = 0; i < 5; ++i) {
    // Every flag is converted before the turn is taken and before a field is written, so a value
    // whose truth test fails leaves the Packer's options as they were.
    flags[i] = truth(values[FLAG_OPTIONS[i]], FLAG_DEFAULTS[i]);
    if (flags[i] < 0) {
      return -1;
    }
  }
  // A hook of this Packer's own running call is refused: options changed
  // halfway through a call would apply to part of its output only.
  PackerTurn turn(self);
  // From here until return the guard holds the turn, so other threads' packing calls do not see
  // half of the new options. OPTION_BUF_SIZE is not read in this function: a repeated `__init__`
  // neither resizes nor empties the buffer.
  if (turn.take(msg::INIT_REENTERED) < 0) {
    return -1;
  }
  self->use_single_float = flags[0];
  self->autoreset = flags[1];
  self->output.use_bin_type = flags[2] != 0;
  self->strict_types = flags[3];
  self->datetime = flags[4];
  // Kept true to the flags even when a later option is refused.
  self->plain_options = false;
  // With the defaults this gives QUICK_LISTS | QUICK_TUPLES, which is 3; strict_types alone gives
  // 1, and use_single_float gives 0 whatever strict_types says.
  self->quick_arrays = quick_arrays_of(self->use_single_float, self->strict_types);

  PyObject *hook = values[OPTION_DEFAULT] ? values[OPTION_DEFAULT] : Py_None;
  // A refused hook leaves the flags above in force and the previous hook in place. plain_options
  // is false by then, so it cannot claim defaults for that mixture.
  if (hook != Py_None && !PyCallable_Check(hook)) {
    PyErr_SetString(PyExc_TypeError, msg::DEFAULT_NOT_CALLABLE);
    return -1;
  }
  PyObject *errors = values[OPTION_UNICODE_ERRORS] ? values[OPTION_UNICODE_ERRORS] : Py_None;
  replace_field(self->default_hook, Py_NewRef(hook));
  replace_field(self->unicode_errors_obj, Py_NewRef(errors));

  PyObject *name;
  // A failure still stores null in `name`, so the old handler name is dropped and the Packer falls
  // back to strict UTF-8, while `rc` carries the error to the caller.
  int rc = unicode_errors_name(errors, &name);
  replace_field(self->unicode_errors, name);
  // The test covers exactly the fields of EncodeOptions. Autoreset is left out because it acts
  // only after encoding, in packing_result, and use_bin_type because it travels in the PackBuffer
  // itself.
  self->plain_options = hook == Py_None && name == nullptr && !self->strict_types &&
                        !self->use_single_float && !self->datetime;
  return rc;
}

PyObject *packer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) noexcept {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > 1) {
    refuse_positional(nargs);
    return nullptr;
  }
  // Allocation binds only buf_size: a subclass's __init__ may take other keywords.
  PyObject *buf_size = nargs == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (kwds != nullptr) {
    // A null result means either that the key is absent or that the lookup failed; only
    // PyErr_Occurred tells them apart. Other keywords are not looked at here, and packer_init
    // reports those it does not know.
    PyObject *kw = PyDict_GetItemWithError(kwds, arg_names.options[OPTION_BUF_SIZE]); // borrowed
    if (kw == nullptr && PyErr_Occurred()) {
      return nullptr;
    }
    if (kw != nullptr && buf_size != nullptr) {
      return refuse_duplicate_buf_size();
    }
    if (kw != nullptr) {
      buf_size = kw;
    }
  }
  return packer_alloc(type, buf_size);
}

// Takes keywords only. A positional buf_size that packer_new accepted is refused here, unless a
// subclass's `__init__` keeps it from reaching this one.
int packer_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
  PyObject *values[OPTION_COUNT] = {};
  if (bind_tuple_and_dict(PACKER_SIGNATURE, args, kwds, values) < 0) {
    return -1;
  }
  return packer_init_options(as_packer(op), values);
}

// Calling the class itself: allocation and initialisation straight from the
// fast-call arguments. Subclasses go through tp_new and tp_init.
PyObject *packer_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 1) {
    refuse_positional(nargs);
    return nullptr;
  }
  PyObject *values[OPTION_COUNT] = {};
  // In a vectorcall the keyword values follow the positional ones, so the binder is given `args +
  // nargs` and a positional count of 0. The positional argument, if there is one, is dealt with
  // below.
  if (kwnames != nullptr &&
      bind_arguments(PACKER_SIGNATURE, args + nargs, 0, kwnames, values) < 0) {
    return nullptr;
  }
  PyObject *buf_size = values[OPTION_BUF_SIZE];
  if (nargs == 1) {
    if (buf_size != nullptr) {
      return refuse_duplicate_buf_size();
    }
    buf_size = args[0];
  }
  // The Ref owns the new object, so each early return below frees it; release() passes the
  // reference to the caller.
  Ref self = Ref::steal(packer_alloc(reinterpret_cast<PyTypeObject *>(type), buf_size));
  if (!self) {
    return nullptr;
  }
  if (nargs != 0) {
    refuse_positional(nargs); // allocation took it as buf_size; initialisation refuses it
    return nullptr;
  }
  // Must give the same state as packer_init_options with no values: autoreset and use_bin_type on,
  // the other flags off, no hook, strict UTF-8. The hook and error-handler fields already hold
  // that from packer_alloc. A default changed in FLAG_DEFAULTS has to be changed here too.
  if (kwnames == nullptr) {
    // The defaults, on an object no other thread can see yet.
    Packer *p = as_packer(self.get());
    p->autoreset = 1;
    p->output.use_bin_type = true;
    p->plain_options = true;
    p->quick_arrays = quick_arrays_of(false, false);
    return self.release();
  }
  if (packer_init_options(as_packer(self.get()), values) < 0) {
    return nullptr;
  }
  return self.release();
}

// Header methods convert `size` before taking the lock.
PyObject *pack_container_header(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames, bool is_map) noexcept {
  PyObject *size_obj;
  // The usual call, one positional argument, skips the binder. A `size=` keyword or a wrong number
  // of arguments goes through it, and it raises the errors.
  if (nargs == 1 && kwnames == nullptr) {
    size_obj = args[0];
  } else {
    size_obj = nullptr;
    if (bind_arguments(is_map ? MAP_HEADER_SIGNATURE : ARRAY_HEADER_SIGNATURE, args, nargs, kwnames,
                       &size_obj) < 0) {
      return nullptr;
    }
  }
  int64_t size;
  // Done before the guard exists, so whatever the conversion runs does not happen inside this
  // Packer's turn.
  if (as_int64(size_obj, &size) < 0) {
    return nullptr;
  }
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  // The turn comes first: only its holder can rely on the answer about live views while it writes.
  // The guard gives the turn back on every return below.
  if (turn.take() < 0 || check_exports(self) < 0) {
    return nullptr;
  }
  if (size < 0) {
    return raise_null(PyExc_ValueError, is_map ? msg::MAP_SIZE_NEGATIVE : msg::ARRAY_SIZE_NEGATIVE);
  }
  // The cast is sound because negative sizes were refused just above. Both range checks come
  // before any write, so a refused size leaves the buffer unchanged.
  if (static_cast<uint64_t>(size) > LENGTH_LIMIT) {
    return raise_null(PyExc_ValueError, is_map ? msg::MAP_HEADER_TOO_LARGE : msg::ARRAY_TOO_LARGE);
  }
  uint32_t count = static_cast<uint32_t>(size);
  // Only the header is written; nothing checks that the items follow. The caller must pack `count`
  // objects after an array header and twice that after a map header: pack_map_header(2) needs key,
  // value, key, value.
  if ((is_map ? write_map_header(self->output, count) : write_array_header(self->output, count)) <
      0) {
    return nullptr;
  }
  return packing_result(self);
}

PyObject *packer_pack_array_header(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) noexcept {
  return pack_container_header(op, args, nargs, kwnames, false);
}

PyObject *packer_pack_map_header(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) noexcept {
  return pack_container_header(op, args, nargs, kwnames, true);
}

PyObject *packer_pack_ext_type(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) noexcept {
  PyObject *bound[2] = {};
  if (bind_arguments(EXT_SIGNATURE, args, nargs, kwnames, bound) < 0) {
    return nullptr;
  }
  PyObject *typecode = bound[0];
  PyObject *data = bound[1];
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  // The turn is held while the arguments are examined, so a `__len__` of `data` that calls a
  // packing method of this same Packer gets a RuntimeError instead of writing into the middle of
  // this call.
  if (turn.take() < 0 || check_exports(self) < 0) {
    return nullptr;
  }
  // An early check: it raises TypeError for an object without a length and refuses oversized data
  // before the typecode is looked at. The size that is written is read again from the payload
  // below.
  Py_ssize_t n = PyObject_Size(data);
  if (n < 0) {
    return nullptr;
  }
  if (static_cast<uint64_t>(n) > LENGTH_LIMIT) {
    return raise_null(PyExc_ValueError, msg::EXT_DATA_TOO_LARGE);
  }
  int64_t code;
  if (as_int64(typecode, &code) < 0) {
    return nullptr;
  }
  // The ext type is one signed byte in MessagePack: 127 and -128 pass, 128 raises OverflowError.
  // The casts to int8_t below depend on this check.
  if (code < -128 || code > 127) {
    return raise_null(PyExc_OverflowError, msg::TYPECODE_RANGE);
  }
  // The header is written only once the payload is known to be usable, and
  // from the payload's own size, so a failure leaves the buffer as it was and
  // the header always matches the bytes that follow it.
  int rc;
  // The critical section keeps other threads from resizing the bytearray while it is copied. Its
  // length may have changed since PyObject_Size looked, so both the size and the limit are taken
  // afresh inside the section.
  if (PyByteArray_Check(data)) {
    CriticalSection section(data);
    n = PyByteArray_GET_SIZE(data);
    rc = static_cast<uint64_t>(n) > LENGTH_LIMIT
             ? (PyErr_SetString(PyExc_ValueError, msg::EXT_DATA_TOO_LARGE), -1)
             : write_ext(self->output, static_cast<int8_t>(code), PyByteArray_AS_STRING(data),
                         static_cast<size_t>(n));
  } else if (PyBytes_Check(data)) {
    // No section is needed: bytes are immutable, and the caller's reference keeps them alive.
    rc = write_ext(self->output, static_cast<int8_t>(code), PyBytes_AS_STRING(data),
                   static_cast<size_t>(PyBytes_GET_SIZE(data)));
  } else if (PyUnicode_Check(data)) {
    // Text is accepted only when it is pure ASCII; any other character raises UnicodeEncodeError.
    // The Ref keeps the temporary bytes alive until write_ext has returned.
    Ref ascii = Ref::steal(PyUnicode_AsASCIIString(data));
    rc = !ascii ? -1
                : write_ext(self->output, static_cast<int8_t>(code), PyBytes_AS_STRING(ascii.get()),
                            static_cast<size_t>(PyBytes_GET_SIZE(ascii.get())));
  } else {
    // Reached by objects that have a length but are of none of these types, such as a list or a
    // memoryview.
    PyErr_Format(PyExc_TypeError, msg::EXPECTED_BYTES, Py_TYPE(data)->tp_name);
    rc = -1;
  }
  if (rc < 0) {
    return nullptr;
  }
  return packing_result(self);
}

PyObject *packer_reset(PyObject *op, PyObject *) noexcept {
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  if (turn.take() < 0 || check_exports(self) < 0) {
    return nullptr;
  }
  // Only the length goes back to 0. The block stays with the Packer, so the next call can write
  // into it without allocating.
  self->output.length = 0;
  Py_RETURN_NONE;
}

PyObject *packer_bytes(PyObject *op, PyObject *) noexcept {
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  // Reading needs no turn of its own, only that no other thread's call is halfway through its
  // output. Live views do not matter, as nothing is changed.
  if (turn.wait_idle() < 0) {
    return nullptr;
  }
  // Copies the contents and leaves them in the buffer, unlike packing_result under autoreset.
  // Before the first write the block may be null, which is fine with a length of 0: the result is
  // then the empty bytes object.
  return PyBytes_FromStringAndSize(self->output.block,
                                   static_cast<Py_ssize_t>(self->output.length));
}

PyObject *packer_getbuffer(PyObject *op, PyObject *) noexcept {
  // Goes through packer_getbuffer_proc, which does the waiting and counts the export, so neither
  // is done here.
  return PyMemoryView_FromObject(op);
}

PyObject *packer_sizeof(PyObject *op, PyObject *) noexcept {
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  if (turn.wait_idle() < 0) {
    return nullptr;
  }
  // Uses the basic size of the object's actual type, so that a subclass's larger instances count
  // in full. The garbage collector's header is left out because sys.getsizeof adds it.
  return PyLong_FromSize_t(static_cast<size_t>(Py_TYPE(op)->tp_basicsize) +
                           buffer_allocated(self->output));
}

// Overriding `__reduce__` stops pickling and also copy.copy, which would otherwise build a second
// Packer through the same protocol.
PyObject *packer_reduce(PyObject *, PyObject *) noexcept {
  return raise_null(PyExc_TypeError, msg::NO_REDUCE);
}

PyObject *packer_setstate(PyObject *, PyObject *) noexcept {
  return raise_null(PyExc_TypeError, msg::NO_REDUCE);
}

int packer_getbuffer_proc(PyObject *op, Py_buffer *view, int flags) noexcept {
  Packer *self = as_packer(op);
  PackerTurn turn(self);
  if (turn.wait_idle() < 0) {
    return -1;
  }
  static char empty[1] = {0}; // a block handed over is replaced only when next written
  char *block = self->output.block != nullptr ? self->output.block : empty;
  // The 1 marks the view read-only, so a request for a writable buffer fails with BufferError. On
  // success the view holds a new reference to the Packer, which keeps the block's owner alive.
  if (PyBuffer_FillInfo(view, op, block, static_cast<Py_ssize_t>(self->output.length), 1, flags) <
      0) {
    return -1;
  }
  // Counted only once the view exists, since a failed request gets no matching release. While the
  // count is above 0, check_exports refuses the calls that would move or overwrite the bytes.
  add_export(self->output, 1);
  return 0;
}

void packer_releasebuffer_proc(PyObject *op, Py_buffer *) noexcept {
  // No wait for another thread's call, as nothing could report its failure:
  // a running call checked for views before writing, and fewer views only
  // let it grow the block.
  Packer *self = as_packer(op);
  // Used without take() or wait_idle(), the guard provides just the critical section, and its
  // destructor leaves the turn of a running call alone.
  PackerTurn turn(self);
  add_export(self->output, -1);
}

// `unicode_errors` is not visited: it is a plain bytes object of our own making, which cannot be
// part of a reference cycle.
int packer_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
  Packer *self = as_packer(op);
  Py_VISIT(self->default_hook);
  Py_VISIT(self->unicode_errors_obj);
  return 0;
}

// Puts None in place of the references instead of null, since the fields must never be null while
// the object lives and its methods may still be called after the collector has cleared it.
int packer_clear(PyObject *op) noexcept {
  Packer *self = as_packer(op);
  replace_field(self->default_hook, Py_NewRef(Py_None));
  replace_field(self->unicode_errors_obj, Py_NewRef(Py_None));
  return 0;
}

void packer_dealloc(PyObject *op) noexcept {
  PyTypeObject *type = Py_TYPE(op);
  // The finalizer runs first, on an object that is still whole and tracked, because it may call
  // methods or store a new reference. A negative result means that it did the latter, and the
  // object must then be left untouched.
  if (type->tp_finalize != nullptr && PyObject_CallFinalizerFromDealloc(op) < 0) {
    return; // resurrected
  }
  // Untracked before anything is torn down, so that a collection started by the decrefs below
  // cannot traverse a half-dismantled object.
  PyObject_GC_UnTrack(op);
  Packer *self = as_packer(op);
  buffer_free(self->output);
  if (VARNOTH_UNLIKELY(g.debug && self->output.exports != 0)) {
    // Every export holds a reference to us, so only a view that was never
    // released gets here.
    PyObject *pending = PyErr_GetRaisedException();
    PyErr_SetNone(PyExc_AssertionError);
    PyObject *where = PyUnicode_FromString(msg::DEALLOC_CONTEXT);
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
    PyErr_SetRaisedException(pending);
  }
  Py_CLEAR(self->default_hook);
  Py_CLEAR(self->unicode_errors_obj);
  Py_CLEAR(self->unicode_errors);
  // Called through the actual type, since a subclass may bring its own tp_free.
  type->tp_free(op);
}

// The detour through `void (*)()` quiets the compiler's warning about casting between function
// types. It also hides a real mismatch, so the METH_ flags in the table must fit each function's
// parameters by hand.
#define VARNOTH_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef packer_methods[] = {
    {"pack", VARNOTH_FASTCALL(packer_pack), METH_FASTCALL | METH_KEYWORDS,
     "Packer.pack(self, obj)"},
    {"pack_ext_type", VARNOTH_FASTCALL(packer_pack_ext_type), METH_FASTCALL | METH_KEYWORDS,
     "Packer.pack_ext_type(self, typecode, data)"},
    {"pack_array_header", VARNOTH_FASTCALL(packer_pack_array_header), METH_FASTCALL | METH_KEYWORDS,
     "Packer.pack_array_header(self, long long size)"},
    {"pack_map_header", VARNOTH_FASTCALL(packer_pack_map_header), METH_FASTCALL | METH_KEYWORDS,
     "Packer.pack_map_header(self, long long size)"},
    {"pack_map_pairs", VARNOTH_FASTCALL(packer_pack_map_pairs), METH_FASTCALL | METH_KEYWORDS,
     "Packer.pack_map_pairs(self, pairs)\n"
     "\n"
     "Pack *pairs* as varnoth map type.\n"
     "\n"
     "*pairs* should be a sequence of pairs.\n"
     "(`len(pairs)` and `for k, v in pairs:` should be supported.)"},
    {"reset", packer_reset, METH_NOARGS, "Packer.reset(self)\nReset internal buffer."},
    {"bytes", packer_bytes, METH_NOARGS,
     "Packer.bytes(self)\nReturn internal buffer contents as bytes object"},
    {"getbuffer", packer_getbuffer, METH_NOARGS,
     "Packer.getbuffer(self)\nReturn memoryview of internal buffer."},
    {"__sizeof__", packer_sizeof, METH_NOARGS,
     "Packer.__sizeof__(self)\nSize of the Packer in memory, in bytes, its buffer included."},
    {"__reduce__", packer_reduce, METH_NOARGS, "Packer.__reduce__(self)"},
    {"__setstate__", packer_setstate, METH_O, "Packer.__setstate__(self, state)"},
    {nullptr, nullptr, 0, nullptr},
};

#undef VARNOTH_FASTCALL

// Positional: the getter first, then the release. They work as a pair, each successful get adding
// one export and each release taking one away.
PyBufferProcs packer_as_buffer = {
    packer_getbuffer_proc,
    packer_releasebuffer_proc,
};

constexpr const char PACKER_DOC[] =
    "Packer(default=None, *, bool use_single_float=False, bool autoreset=True, "
    "bool use_bin_type=True, bool strict_types=False, bool datetime=False, "
    "unicode_errors=None, buf_size=0x40000)\n"
    "\n"
    "MessagePack Packer.\n"
    "\n"
    "    packer = Packer()\n"
    "    sock.send(packer.pack(obj))\n"
    "\n"
    ":param default: called with an object the encoder does not support; its\n"
    "    result is packed in place of the object.\n"
    ":param bool use_single_float: pack floats as float 32 instead of float 64.\n"
    ":param bool autoreset: return each call's output as bytes and empty the\n"
    "    buffer; when false, output accumulates until bytes(), getbuffer() or reset().\n"
    ":param bool use_bin_type: pack bytes as bin and allow str 8; when false,\n"
    "    bytes take the str headers.\n"
    ":param bool strict_types: match types exactly, not by subclass; tuples are\n"
    "    not arrays then.\n"
    ":param bool datetime: pack timezone-aware datetime.datetime as timestamps.\n"
    ":param unicode_errors: error handler for encoding str to UTF-8 (None: strict).\n"
    ":param buf_size: initial size of the internal buffer in bytes.\n";

} // namespace

// A static type, named slot by slot; g++ 12 warns about every slot left out
// of a designated initializer, which is the point of using one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PackerType = {
    .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
    .tp_name = "varnoth._cvarnoth.Packer",
    .tp_basicsize = sizeof(Packer),
    .tp_itemsize = 0,
    .tp_dealloc = packer_dealloc,
    .tp_as_buffer = &packer_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PACKER_DOC,
    .tp_traverse = packer_traverse,
    .tp_clear = packer_clear,
    .tp_methods = packer_methods,
    .tp_init = packer_init,
    .tp_new = packer_new,
    .tp_vectorcall = packer_vectorcall,
};
#pragma GCC diagnostic pop

int buf_size_of(PyObject *obj, size_t *out) noexcept {
  Ref num = Ref::steal(as_integer(obj));
  if (!num) {
    return -1;
  }
  size_t v = PyLong_AsSize_t(num.get());
  // The value -1 cast to size_t is also the largest valid size, so only a pending exception marks
  // failure. A negative number raises OverflowError. `out` is written only on success.
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
    return -1;
  }
  *out = v;
  return 0;
}

int unicode_errors_name(PyObject *errors, PyObject **out) noexcept {
  PyObject *name = nullptr;
  // None is the one case in which a null name means success; below, null means that an exception
  // is set.
  if (errors == Py_None) {
    *out = nullptr;
    return 0;
  }
  if (PyUnicode_Check(errors)) {
    name = PyUnicode_AsASCIIString(errors);
  } else if (PyByteArray_Check(errors)) {
    name = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(errors), PyByteArray_GET_SIZE(errors));
  } else if (PyBytes_Check(errors)) {
    // Copied even though bytes are immutable: the result is then an exact bytes object with no tie
    // to an instance of a subclass.
    name = PyBytes_FromStringAndSize(PyBytes_AS_STRING(errors), PyBytes_GET_SIZE(errors));
  } else {
    PyErr_Format(PyExc_TypeError, msg::EXPECTED_BYTES, Py_TYPE(errors)->tp_name);
  }
  // strlen stops at the first NUL, while the object's size counts every byte. For b"ig\0nore" that
  // is 2 against 7, so the name is refused.
  if (name != nullptr &&
      std::strlen(PyBytes_AS_STRING(name)) != static_cast<size_t>(PyBytes_GET_SIZE(name))) {
    // The name is handed to the codec as a C string: a NUL would cut it short.
    PyErr_SetString(PyExc_ValueError, msg::EMBEDDED_NUL);
    Py_CLEAR(name);
  }
  *out = name;
  return name == nullptr ? -1 : 0;
}

int raise_exports_alive() noexcept {
  PyErr_SetString(PyExc_BufferError, msg::EXPORTS_ALIVE);
  return -1;
}

// Returns 0, or -1 with an exception set. The names are interned before the type is readied and
// added to the module, because the first call of Packer already reads them through the signatures.
int packer_ready(PyObject *module) noexcept {
  static constexpr const char *OPTION_NAMES[OPTION_COUNT] = {
      "default",      "use_single_float", "autoreset",      "use_bin_type",
      "strict_types", "datetime",         "unicode_errors", "buf_size"};
  static constexpr const char *OBJ[] = {"obj"};
  static constexpr const char *PAIRS[] = {"pairs"};
  static constexpr const char *SIZE[] = {"size"};
  static constexpr const char *EXT[] = {"typecode", "data"};
  if (intern_strings(arg_names.options, OPTION_NAMES, OPTION_COUNT) < 0 ||
      intern_strings(&arg_names.obj, OBJ, 1) < 0 ||
      intern_strings(&arg_names.pairs, PAIRS, 1) < 0 ||
      intern_strings(&arg_names.size, SIZE, 1) < 0 || intern_strings(arg_names.ext, EXT, 2) < 0) {
    return -1;
  }
  dict_walk_ready();
  if (turn_ready() < 0 || PyType_Ready(&PackerType) < 0) {
    return -1;
  }
  // PyModule_AddObjectRef takes its own reference, so the static type's count stays balanced
  // whether it succeeds or fails.
  return PyModule_AddObjectRef(module, "Packer", reinterpret_cast<PyObject *>(&PackerType));
}

int packer_install_methods() noexcept {
  // Needs g.ext_type to be set already. The comparison is exact: a metaclass derived from `type`
  // gives false, and the encoder then keeps its ExtType test.
  ext_type_is_plain = Py_IS_TYPE(g.ext_type, &PyType_Type);
  return enable_deferred_methods(&PackerType, packer_methods);
}

} // namespace varnoth::pack
