// unpack/unpacker_type.cpp: the Unpacker type: allocation, (re)initialisation, destruction, GC and
// pickling refusal.
#include <cstring>

#include "common/args.h"
#include "common/guards.h"
#include "common/lock.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "unpack/context.h"
#include "unpack/messages.h"
#include "unpack/unpack.h"
#include "unpack/unpacker.h"

namespace varnoth::unpack {

PyObject *no_more_data_args = nullptr;

namespace {

constexpr Py_ssize_t DEFAULT_MAX_BUFFER_SIZE = 100 * 1024 * 1024;
constexpr Py_ssize_t UNLIMITED_BUFFER_SIZE = 0x7fffffff; // what max_buffer_size=0 means
constexpr Py_ssize_t DEFAULT_READ_SIZE = 1024 * 1024;

const char UNPACKER_DOC[] =
    "Unpacker(file_like=None, Py_ssize_t read_size=0, *, bool use_list=True, bool raw=False, "
    "int timestamp=0, bool strict_map_key=True, object_hook=None, object_pairs_hook=None, "
    "list_hook=None, unicode_errors=None, Py_ssize_t max_buffer_size=0x6400000, "
    "ext_hook=ExtType, Py_ssize_t max_str_len=-1, Py_ssize_t max_bin_len=-1, "
    "Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, Py_ssize_t max_ext_len=-1)\n"
    "\n"
    "Streaming unpacker.\n"
    "\n"
    "Feed it chunks with feed(), or give it a file_like object to read from, then\n"
    "call unpack() or iterate over it to get one object at a time. An object cut\n"
    "short by the end of the input stays half-built and is finished once more\n"
    "bytes arrive.\n"
    "\n"
    "file_like: an object with a read(n) method returning bytes. When given,\n"
    "    data is read from it and feed() is refused.\n"
    "read_size: bytes asked of file_like per read, and the initial buffer size\n"
    "    (default: min(1 MiB, max_buffer_size)).\n"
    "use_list: arrays become lists when true, tuples when false.\n"
    "raw: str data becomes bytes when true, str when false.\n"
    "timestamp: how timestamp extension values are returned: 0 Timestamp,\n"
    "    1 float seconds, 2 int nanoseconds, 3 datetime in UTC.\n"
    "strict_map_key: only str and bytes map keys are accepted.\n"
    "object_hook: called with each decoded dict; its result replaces it.\n"
    "object_pairs_hook: called with each decoded map as a list of (key, value)\n"
    "    pairs; exclusive with object_hook.\n"
    "list_hook: called with each decoded array; its result replaces it.\n"
    "unicode_errors: error handler name used when decoding str data.\n"
    "max_buffer_size: most bytes held unconsumed; BufferFull beyond it.\n"
    "    0 means 2**31-1.\n"
    "ext_hook: called as ext_hook(code, data) for extension values.\n"
    "max_str_len, max_bin_len, max_array_len, max_ext_len: largest value of each\n"
    "    kind accepted (-1: max_buffer_size).\n"
    "max_map_len: most map pairs accepted (-1: max_buffer_size // 2).\n"
    "\n"
    "After a reading call fails (a hook or a limit raised, or StackError), the\n"
    "rest of the object that failed is skipped by the next reading call, which\n"
    "then goes on with the object after it; tell() counts the skipped bytes.\n"
    "After FormatError inside an object, reading raises FormatError until\n"
    "__init__() is called again. A reserved byte (0xc1) where an object begins stays in\n"
    "the stream: read_bytes(1) steps over it.";

enum InitArg {
  I_FILE_LIKE,
  I_READ_SIZE,
  I_USE_LIST,
  I_RAW,
  I_TIMESTAMP,
  I_STRICT_MAP_KEY,
  I_OBJECT_HOOK,
  I_OBJECT_PAIRS_HOOK,
  I_LIST_HOOK,
  I_UNICODE_ERRORS,
  I_MAX_BUFFER_SIZE,
  I_EXT_HOOK,
  I_MAX_STR_LEN,
  I_MAX_BIN_LEN,
  I_MAX_ARRAY_LEN,
  I_MAX_MAP_LEN,
  I_MAX_EXT_LEN,
  INIT_ARGS,
};

constexpr const char *INIT_NAMES[INIT_ARGS] = {
    "file_like",       "read_size",   "use_list",          "raw",         "timestamp",
    "strict_map_key",  "object_hook", "object_pairs_hook", "list_hook",   "unicode_errors",
    "max_buffer_size", "ext_hook",    "max_str_len",       "max_bin_len", "max_array_len",
    "max_map_len",     "max_ext_len",
};

// Interned by unpacker_ready; read-only afterwards.
PyObject *init_names[INIT_ARGS];

const Signature INIT_SIGNATURE = {"Unpacker", INIT_ARGS, 2, 0, init_names};

// __init__'s arguments after binding and conversion; objects borrowed from
// the call's arguments.
struct InitArgs {
  PyObject *file_like = Py_None;
  Py_ssize_t read_size = 0;
  PyObject *unicode_errors = Py_None;
  Py_ssize_t max_buffer_size = DEFAULT_MAX_BUFFER_SIZE;
  DecodeConfig decode; // limits at -1 until resolved against the buffer limit
};

int convert_init_args(PyObject *args, PyObject *kwds, InitArgs *out) noexcept {
  PyObject *a[INIT_ARGS] = {}; // borrowed
  if (bind_tuple_and_dict(INIT_SIGNATURE, args, kwds, a) < 0) {
    return -1;
  }
  if (a[I_FILE_LIKE] != nullptr) {
    out->file_like = a[I_FILE_LIKE];
  }
  if (a[I_READ_SIZE] != nullptr && as_ssize(a[I_READ_SIZE], &out->read_size) < 0) {
    return -1;
  }
  // Read at call time: the default is captured after the type is ready.
  if (g.unpacker_default_ext_hook != nullptr) {
    out->decode.ext_hook = g.unpacker_default_ext_hook;
  }
  const DecodeArgs given = {
      a[I_OBJECT_HOOK], a[I_OBJECT_PAIRS_HOOK], a[I_LIST_HOOK],
      a[I_EXT_HOOK],    a[I_USE_LIST],          a[I_RAW],
      a[I_TIMESTAMP],   a[I_STRICT_MAP_KEY],    a[I_MAX_STR_LEN],
      a[I_MAX_BIN_LEN], a[I_MAX_ARRAY_LEN],     a[I_MAX_MAP_LEN],
      a[I_MAX_EXT_LEN],
  };
  if (convert_decode_args(given, &out->decode) < 0) {
    return -1;
  }
  if (a[I_MAX_BUFFER_SIZE] != nullptr &&
      as_ssize(a[I_MAX_BUFFER_SIZE], &out->max_buffer_size) < 0) {
    return -1;
  }
  if (a[I_UNICODE_ERRORS] != nullptr) {
    out->unicode_errors = a[I_UNICODE_ERRORS];
  }
  return 0;
}

// References replaced by __init__. They are dropped after the critical
// section ends, so any destructor they run meets a fully updated object.
struct Replaced {
  Ref refs[9]; // the eight fields, file_read twice
  int n = 0;
  void put(PyObject *&field, PyObject *value) noexcept {
    refs[n++] = Ref::steal(field);
    field = Py_NewRef(value);
  }
  void take(PyObject *&field) noexcept {
    refs[n++] = Ref::steal(field);
    field = nullptr;
  }
};

// The ctx borrows these from fields that __init__ or tp_clear are about to
// replace: forget them first, so a failed reconfiguration never leaves ctx
// pointing at a released hook.
void forget_borrowed_hooks(DecodeContext &ctx) noexcept {
  ctx.options.object_hook = nullptr;
  ctx.options.list_hook = nullptr;
  ctx.options.ext_hook = nullptr;
  ctx.options.object_hook_takes_pairs = 0;
}

// Keeps whichever error-handler copy ctx now points at and frees the others.
void settle_errors_text(Unpacker *self, char *new_text) noexcept {
  char *old_text = self->errors_text;
  const char *used = self->ctx.options.unicode_errors;
  if (used == new_text) {
    self->errors_text = new_text;
    if (old_text != new_text) {
      PyMem_Free(old_text);
    }
  } else if (used == old_text) {
    PyMem_Free(new_text);
  } else {
    // ctx uses neither copy; drop its pointer rather than trust it.
    self->ctx.options.unicode_errors = nullptr;
    self->errors_text = nullptr;
    PyMem_Free(new_text);
    PyMem_Free(old_text);
  }
}

int init_lock_held(Unpacker *self, InitArgs &a, Replaced &replaced) noexcept {
  if (is_busy(self)) {
    PyErr_SetString(PyExc_RuntimeError, msg::INIT_BUSY);
    return -1;
  }
  // Code run from here on (a released container's __del__, the file's
  // __bool__ or __getattr__) must not feed or decode into a half-configured
  // object.
  BusyGuard busy(self);

  clear_context(&self->ctx);
  release_key_cache(&self->key_cache);
  forget_borrowed_hooks(self->ctx);
  self->discard = 0;
  self->broken = NOT_BROKEN;

  if (self->buffer != nullptr) {
    char *old = self->buffer;
    self->buffer = nullptr;
    self->buffer_size = self->read_pos = self->write_pos = 0;
    PyMem_Free(old);
  }
  replaced.take(self->unstored);

  DecodeConfig &cfg = a.decode;
  replaced.put(self->object_hook, cfg.object_hook);
  replaced.put(self->object_pairs_hook, cfg.object_pairs_hook);
  replaced.put(self->list_hook, cfg.list_hook);
  replaced.put(self->ext_hook, cfg.ext_hook);
  replaced.put(self->file_like, a.file_like);

  // A previous file's reader must never outlive its file, also when the
  // new one turns out false or unusable below: until a reader is fetched,
  // reads go through None, as on a new object.
  replaced.put(self->file_read, Py_None);
  int truth = PyObject_IsTrue(a.file_like);
  if (truth < 0) {
    return -1;
  }
  if (truth) {
    PyObject *read = PyObject_GetAttr(a.file_like, names.read);
    if (read == nullptr) {
      return -1;
    }
    replaced.put(self->file_read, read);
    Py_DECREF(read); // put() took its own reference
    if (!PyCallable_Check(read)) {
      PyErr_SetString(PyExc_TypeError, msg::READ_NOT_CALLABLE);
      return -1;
    }
  }

  Py_ssize_t limit = a.max_buffer_size != 0 ? a.max_buffer_size : UNLIMITED_BUFFER_SIZE;
  resolve_limits(&cfg, limit);

  Py_ssize_t read_size = a.read_size;
  if (read_size > limit) {
    PyErr_SetString(PyExc_ValueError, msg::READ_SIZE_TOO_BIG);
    return -1;
  }
  self->max_buffer_size = limit;
  if (read_size == 0) {
    read_size = limit < DEFAULT_READ_SIZE ? limit : DEFAULT_READ_SIZE;
  }
  self->read_size = read_size;

  // PyMem_Malloc refuses sizes beyond PY_SSIZE_T_MAX, so a negative
  // read_size fails here too.
  char *block = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(read_size)));
  if (block == nullptr) {
    PyErr_SetString(PyExc_MemoryError, msg::ALLOC_FAILED);
    return -1;
  }
  self->buffer = block;
  self->buffer_size = read_size;
  self->stream_pos = 0;
  self->read_pos = 0;
  self->write_pos = 0;

  char *new_text = nullptr;
  if (a.unicode_errors != Py_None) {
    replaced.put(self->unicode_errors, a.unicode_errors);
    if (copy_error_handler_name(a.unicode_errors, &new_text) < 0) {
      return -1;
    }
  }
  cfg.unicode_errors = new_text;
  int rc = init_ctx(&self->ctx, cfg, &self->key_cache);
  settle_errors_text(self, new_text);
  return rc;
}

int unpacker_init(PyObject *op, PyObject *args, PyObject *kwds) noexcept {
  InitArgs a;
  if (convert_init_args(args, kwds, &a) < 0) {
    return -1;
  }
  // The argument objects are borrowed from args/kwds for the whole call.
  Replaced replaced;
  CriticalSection cs(op);
  return init_lock_held(reinterpret_cast<Unpacker *>(op), a, replaced);
}

PyObject *unpacker_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
  PyObject *op = type->tp_alloc(type, 0); // zero-filled
  if (op == nullptr) {
    return nullptr;
  }
  auto *self = reinterpret_cast<Unpacker *>(op);
  self->file_like = Py_NewRef(Py_None);
  self->file_read = Py_NewRef(Py_None);
  self->object_hook = Py_NewRef(Py_None);
  self->object_pairs_hook = Py_NewRef(Py_None);
  self->list_hook = Py_NewRef(Py_None);
  self->ext_hook = Py_NewRef(Py_None);
  self->unicode_errors = Py_NewRef(Py_None);
  // An empty cache and no open frames (the block is zero-filled).
  self->ctx.stack = self->frames;
  self->ctx.stack_cap = STACK_DEPTH;
  self->ctx.keys = &self->key_cache;
  return op;
}

void unpacker_dealloc(PyObject *op) noexcept {
  auto *self = reinterpret_cast<Unpacker *>(op);
  if (Py_TYPE(op)->tp_finalize != nullptr && !PyObject_GC_IsFinalized(op)) {
    if (PyObject_CallFinalizerFromDealloc(op) < 0) {
      return; // resurrected
    }
  }
  PyObject_GC_UnTrack(op);
  // Released objects may run Python code, which must not meet a pending exception.
  PyObject *exc = PyErr_GetRaisedException();
  clear_context(&self->ctx);
  release_key_cache(&self->key_cache);
  PyMem_Free(self->buffer);
  self->buffer = nullptr;
  self->buffer_size = self->read_pos = self->write_pos = 0;
  Py_CLEAR(self->file_like);
  Py_CLEAR(self->file_read);
  Py_CLEAR(self->unstored);
  Py_CLEAR(self->object_hook);
  Py_CLEAR(self->object_pairs_hook);
  Py_CLEAR(self->list_hook);
  Py_CLEAR(self->ext_hook);
  Py_CLEAR(self->unicode_errors);
  self->ctx.options.unicode_errors = nullptr;
  PyMem_Free(self->errors_text);
  self->errors_text = nullptr;
  PyErr_SetRaisedException(exc);
  Py_TYPE(op)->tp_free(op);
}

// A half-built tuple (and, without the GIL, list) is kept from the
// collector (it has empty slots; see builders.cpp), so its references are
// reported as the Unpacker's own: it is reachable from nowhere else, and its
// first `count` slots are filled. Anything else on a frame is a valid
// object, tracked lists among them.
int visit_frame_container(const ContainerFrame &f, visitproc visit, void *arg) noexcept {
  PyObject *c = f.container;
  if (c == nullptr || PyObject_GC_IsTracked(c) || !(PyList_Check(c) || PyTuple_Check(c))) {
    Py_VISIT(c);
    return 0;
  }
  Py_ssize_t filled = Py_SIZE(c) < f.count ? Py_SIZE(c) : static_cast<Py_ssize_t>(f.count);
  PyObject **items = PyList_Check(c) ? reinterpret_cast<PyListObject *>(c)->ob_item
                                     : reinterpret_cast<PyTupleObject *>(c)->ob_item;
  for (Py_ssize_t i = 0; i < filled; ++i) {
    Py_VISIT(items[i]);
  }
  return 0;
}

// Also visits what only the decoder holds (half-built containers, pending
// keys, an unclaimed result): a cycle through them, such as an ext_hook
// result that refers to the Unpacker, must be collectable. Frames below
// `depth` are always filled in, and the collector runs either with the world
// stopped or at an allocation, where no frame is half-written.
int unpacker_traverse(PyObject *op, visitproc visit, void *arg) noexcept {
  auto *self = reinterpret_cast<Unpacker *>(op);
  Py_VISIT(self->file_like);
  Py_VISIT(self->file_read);
  Py_VISIT(self->unstored);
  Py_VISIT(self->object_hook);
  Py_VISIT(self->object_pairs_hook);
  Py_VISIT(self->list_hook);
  Py_VISIT(self->ext_hook);
  Py_VISIT(self->unicode_errors);
  const DecodeContext &ctx = self->ctx;
  for (uint32_t i = 0; i < ctx.depth; ++i) {
    if (int rc = visit_frame_container(ctx.stack[i], visit, arg)) {
      return rc;
    }
    Py_VISIT(ctx.stack[i].pending_key);
  }
  Py_VISIT(ctx.result);
  return 0;
}

int unpacker_clear(PyObject *op) noexcept {
  auto *self = reinterpret_cast<Unpacker *>(op);
  // A call still running holds a reference, so a busy object is never
  // garbage; refuse to touch one all the same. Marked busy meanwhile, so that
  // code run by the released objects cannot decode into or reconfigure an
  // object whose fields are going.
  if (self->in_progress != 0) {
    return 0;
  }
  BusyGuard busy(self);
  forget_borrowed_hooks(self->ctx);
  clear_context(&self->ctx);
  replace_field(self->file_like, Py_NewRef(Py_None));
  replace_field(self->file_read, Py_NewRef(Py_None));
  Py_CLEAR(self->unstored);
  replace_field(self->object_hook, Py_NewRef(Py_None));
  replace_field(self->object_pairs_hook, Py_NewRef(Py_None));
  replace_field(self->list_hook, Py_NewRef(Py_None));
  replace_field(self->ext_hook, Py_NewRef(Py_None));
  replace_field(self->unicode_errors, Py_NewRef(Py_None));
  return 0;
}

PyObject *unpacker_sizeof(PyObject *op, PyObject *) noexcept {
  auto *self = reinterpret_cast<Unpacker *>(op);
  CriticalSection cs(op);
  size_t size = static_cast<size_t>(Py_TYPE(op)->tp_basicsize);
  if (self->buffer != nullptr) {
    size += static_cast<size_t>(self->buffer_size);
  }
  if (self->errors_text != nullptr) {
    size += std::strlen(self->errors_text) + 1;
  }
  return PyLong_FromSize_t(size);
}

PyObject *unpacker_reduce(PyObject *, PyObject *) noexcept {
  PyErr_SetString(PyExc_TypeError, msg::NO_PICKLE);
  return nullptr;
}

PyObject *unpacker_setstate(PyObject *, PyObject *) noexcept {
  PyErr_SetString(PyExc_TypeError, msg::NO_PICKLE);
  return nullptr;
}

constexpr const char SIZEOF_DOC[] =
    "Unpacker.__sizeof__(self)\n"
    "\n"
    "Size of the Unpacker in memory, in bytes, its input buffer included.";
constexpr const char REDUCE_DOC[] = "Unpacker.__reduce__(self)\n"
                                    "\n"
                                    "Refuses pickling: raises TypeError.";
constexpr const char SETSTATE_DOC[] = "Unpacker.__setstate__(self, state)\n"
                                      "\n"
                                      "Refuses unpickling: raises TypeError.";

PyMethodDef unpacker_methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpacker_feed)),
     METH_FASTCALL | METH_KEYWORDS, FEED_DOC},
    {"read_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpacker_read_bytes)),
     METH_FASTCALL | METH_KEYWORDS, READ_BYTES_DOC},
    {"unpack", unpacker_unpack, METH_NOARGS, UNPACK_DOC},
    {"skip", unpacker_skip, METH_NOARGS, SKIP_DOC},
    {"read_array_header", unpacker_read_array_header, METH_NOARGS, READ_ARRAY_HEADER_DOC},
    {"read_map_header", unpacker_read_map_header, METH_NOARGS, READ_MAP_HEADER_DOC},
    {"tell", unpacker_tell, METH_NOARGS, TELL_DOC},
    {"__sizeof__", unpacker_sizeof, METH_NOARGS, SIZEOF_DOC},
    {"__reduce__", unpacker_reduce, METH_NOARGS, REDUCE_DOC},
    {"__setstate__", unpacker_setstate, METH_O, SETSTATE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, named slot by slot; g++ 12 warns about every slot left
// out of a designated initializer, which is the point of using one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject UnpackerType = {
    .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
    .tp_name = "varnoth._cvarnoth.Unpacker",
    .tp_basicsize = sizeof(Unpacker),
    .tp_itemsize = 0,
    .tp_dealloc = unpacker_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = UNPACKER_DOC,
    .tp_traverse = unpacker_traverse,
    .tp_clear = unpacker_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = unpacker_iternext,
    .tp_methods = unpacker_methods,
    .tp_init = unpacker_init,
    .tp_new = unpacker_new,
};
#pragma GCC diagnostic pop

} // namespace

int unpacker_ready(PyObject *module) noexcept {
  if (no_more_data_args == nullptr) {
    no_more_data_args = Py_BuildValue("(s)", msg::NO_MORE_DATA);
    if (no_more_data_args == nullptr) {
      return -1;
    }
  }
  if (intern_strings(init_names, INIT_NAMES, INIT_ARGS) < 0 || intern_method_names() < 0 ||
      fork_ready() < 0) {
    return -1;
  }
  if (PyType_Ready(&UnpackerType) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(module, "Unpacker", reinterpret_cast<PyObject *>(&UnpackerType));
}

int unpacker_install_methods() noexcept {
  return enable_deferred_methods(&UnpackerType, unpacker_methods);
}

} // namespace varnoth::unpack
