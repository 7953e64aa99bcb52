// unpack/unpackb.cpp: one-shot decoding (unpackb), the buffer view helper and
// default_read_extended_type.
#include "common/args.h"
#include "common/guards.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "common/wire.h"
#include "unpack/context.h"
#include "unpack/messages.h"
#include "unpack/unpack.h"

namespace varnoth::unpack {

namespace {

// ---- unpackb ----

enum UnpackbArg {
  A_PACKED,
  A_OBJECT_HOOK,
  A_LIST_HOOK,
  A_USE_LIST,
  A_RAW,
  A_TIMESTAMP,
  A_STRICT_MAP_KEY,
  A_UNICODE_ERRORS,
  A_OBJECT_PAIRS_HOOK,
  A_EXT_HOOK,
  A_MAX_STR_LEN,
  A_MAX_BIN_LEN,
  A_MAX_ARRAY_LEN,
  A_MAX_MAP_LEN,
  A_MAX_EXT_LEN,
  UNPACKB_ARGS,
};

constexpr const char *UNPACKB_NAMES[UNPACKB_ARGS] = {
    "packed",      "object_hook",    "list_hook",      "use_list",          "raw",
    "timestamp",   "strict_map_key", "unicode_errors", "object_pairs_hook", "ext_hook",
    "max_str_len", "max_bin_len",    "max_array_len",  "max_map_len",       "max_ext_len",
};

// Interned parameter names; written once while the module executes,
// read-only afterwards.
PyObject *unpackb_names[UNPACKB_ARGS];

const Signature UNPACKB_SIGNATURE = {"unpackb", UNPACKB_ARGS, 1, 1, unpackb_names};

VARNOTH_COLD PyObject *raise_extra_data(PyObject *obj, const char *rest, int64_t size) noexcept {
  Ref owned = Ref::steal(obj);
  Ref extra = Ref::steal(PyBytes_FromStringAndSize(rest, static_cast<Py_ssize_t>(size)));
  if (!extra) {
    return nullptr;
  }
  Ref args = Ref::steal(PyTuple_Pack(2, owned.get(), extra.get()));
  if (!args) {
    return nullptr;
  }
  return raise_global_with(names.ExtraData, args.get());
}

// Binds and converts, unicode_errors last, into `cfg` and `errors`. Returns
// 0, or -1 with an exception set.
VARNOTH_NOINLINE int convert_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                       PyObject **packed, DecodeConfig *cfg,
                                       PyMemString *errors) noexcept {
  PyObject *a[UNPACKB_ARGS] = {}; // borrowed
  if (bind_arguments(UNPACKB_SIGNATURE, args, nargs, kwnames, a) < 0) {
    return -1;
  }
  *packed = a[A_PACKED];
  const DecodeArgs given = {
      a[A_OBJECT_HOOK], a[A_OBJECT_PAIRS_HOOK], a[A_LIST_HOOK],
      a[A_EXT_HOOK],    a[A_USE_LIST],          a[A_RAW],
      a[A_TIMESTAMP],   a[A_STRICT_MAP_KEY],    a[A_MAX_STR_LEN],
      a[A_MAX_BIN_LEN], a[A_MAX_ARRAY_LEN],     a[A_MAX_MAP_LEN],
      a[A_MAX_EXT_LEN],
  };
  if (convert_decode_args(given, cfg) < 0) {
    return -1;
  }
  if (a[A_UNICODE_ERRORS] != nullptr &&
      copy_error_handler_name(a[A_UNICODE_ERRORS], errors->out()) < 0) {
    return -1;
  }
  cfg->unicode_errors = errors->get();
  return 0;
}

// The options of a call with `packed` alone, validated by make_unpackb,
// limits at -1; read-only afterwards.
DecodeOptions default_options;

// Decodes `packed` with the options in `cfg`, or with the defaults when it
// is null.
VARNOTH_INLINE PyObject *decode(PyObject *packed, const DecodeConfig *cfg) noexcept {
  // Exact bytes are immutable and kept alive by the caller for the call: no
  // buffer view is needed.
  BufferView view;
  const char *buf;
  Py_ssize_t size;
  if (PyBytes_CheckExact(packed)) {
    buf = PyBytes_AS_STRING(packed);
    size = PyBytes_GET_SIZE(packed);
  } else if (get_data_from_buffer(packed, &view, &buf, &size) < 0) {
    return nullptr;
  }
  const int64_t len = size;

  // A hook may call unpackb again: each call with options counts once
  // against the recursion limit (the decoder itself never recurses). The
  // defaults run none of the caller's code (their ext_hook is the package's
  // own type), so a call with them is not counted.
  if (cfg != nullptr && VARNOTH_UNLIKELY(Py_EnterRecursiveCall(msg::RECURSION_WHERE) != 0)) {
    return nullptr;
  }
  PyObject *result = nullptr;
  CallContext cc;
  if (acquire_call_context(&cc) == 0) {
    DecodeContext *ctx = cc.ctx;
    int rc = 0;
    // The thread's own context keeps the defaults from one call with
    // `packed` alone to the next: only the limits change.
    bool *defaults = cc.nested ? nullptr : &cc.block->has_defaults;
    if (VARNOTH_LIKELY(cfg == nullptr)) {
      start_ctx(ctx, cc.keys);
      DecodeOptions &o = ctx->options;
      if (defaults == nullptr || !*defaults) {
        o = default_options;
        if (defaults != nullptr) {
          *defaults = true;
        }
      }
      // The defaults' limits are all -1, so each is bound by the input.
      o.max_str_len = o.max_bin_len = o.max_array_len = o.max_ext_len = len;
      o.max_map_len = len / 2;
    } else {
      if (defaults != nullptr) {
        *defaults = false;
      }
      rc = init_ctx(ctx, *cfg, cc.keys);
      resolve_limits(&ctx->options, len);
    }
    bool finished = false;
    if (rc == 0) {
      const auto *start = reinterpret_cast<const uint8_t *>(buf);
      const uint8_t *stop = start + len;
      WalkEnd walked = construct_walk(ctx, start, stop);
      if (VARNOTH_LIKELY(walked.status == DecodeStatus::Done)) {
        result = ctx->result;
        ctx->result = nullptr;
        finished = true;
        if (VARNOTH_UNLIKELY(walked.p < stop)) {
          result =
              raise_extra_data(result, reinterpret_cast<const char *>(walked.p), stop - walked.p);
        }
      } else {
        result = raise_status(walked.status);
      }
    }
    // A finished object leaves no frames and the state a new object starts
    // from: only a failure has anything to clear.
    if (VARNOTH_UNLIKELY(!finished)) {
      clear_context(ctx);
    }
    release_call_context(&cc);
  }
  if (cfg != nullptr) {
    Py_LeaveRecursiveCall();
  }
  return result;
}

VARNOTH_NOINLINE PyObject *unpackb_with_options(PyObject *const *args, Py_ssize_t nargs,
                                                PyObject *kwnames) noexcept {
  DecodeConfig cfg;
  cfg.ext_hook = g.unpackb_default_ext_hook;
  PyMemString errors; // cfg's unicode_errors, freed after the call
  PyObject *packed;
  if (convert_arguments(args, nargs, kwnames, &packed, &cfg, &errors) < 0) {
    return nullptr;
  }
  return decode(packed, &cfg);
}

PyObject *unpackb(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
  if (VARNOTH_LIKELY(nargs == 1 && kwnames == nullptr)) {
    PyObject *packed = args[0];
    // A tiny message costs less to build than to set a context up for; exact
    // bytes cannot change while it is read twice.
    if (PyBytes_CheckExact(packed) && PyBytes_GET_SIZE(packed) != 0 &&
        (static_cast<uint8_t>(PyBytes_AS_STRING(packed)[0]) & 0xf0) == wire::FIXARRAY) {
      const auto *start = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(packed));
      FlatEnd flat = flat_array(start, start + PyBytes_GET_SIZE(packed));
      if (flat.taken) {
        return flat.obj;
      }
    }
    return decode(packed, nullptr);
  }
  return unpackb_with_options(args, nargs, kwnames);
}

constexpr const char UNPACKB_DOC[] =
    "unpackb(packed, *, object_hook=None, list_hook=None, bool use_list=True, bool raw=False, "
    "int timestamp=0, bool strict_map_key=True, unicode_errors=None, object_pairs_hook=None, "
    "ext_hook=ExtType, Py_ssize_t max_str_len=-1, Py_ssize_t max_bin_len=-1, "
    "Py_ssize_t max_array_len=-1, Py_ssize_t max_map_len=-1, Py_ssize_t max_ext_len=-1)\n"
    "\n"
    "Unpack packed_bytes to object. Returns an unpacked object.\n"
    "\n"
    "Raises ``ExtraData`` when *packed* contains extra bytes.\n"
    "Raises ``ValueError`` when *packed* is incomplete.\n"
    "Raises ``FormatError`` when *packed* is not valid varnoth.\n"
    "Raises ``StackError`` when *packed* contains too nested.\n"
    "Other exceptions can be raised during unpacking.\n"
    "\n"
    "See :class:`Unpacker` for options.\n"
    "\n"
    "*max_xxx_len* options are configured automatically from ``len(packed)``.";

// ---- default_read_extended_type ----

constexpr const char *READ_EXT_NAMES[2] = {"typecode", "data"};
PyObject *read_ext_names[2];
const Signature READ_EXT_SIGNATURE = {"default_read_extended_type", 2, 2, 2, read_ext_names};
PyObject *unknown_ext_format; // the message's format string, for Python's `%`

PyObject *default_read_extended_type(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames) noexcept {
  PyObject *a[2] = {};
  if (bind_arguments(READ_EXT_SIGNATURE, args, nargs, kwnames, a) < 0) {
    return nullptr;
  }
  Ref text = Ref::steal(PyNumber_Remainder(unknown_ext_format, a[0]));
  if (text) {
    PyErr_SetObject(PyExc_NotImplementedError, text.get());
  }
  return nullptr;
}

constexpr const char READ_EXT_DOC[] = "default_read_extended_type(typecode, data)";

PyMethodDef unpackb_def = {"unpackb",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpackb)),
                           METH_FASTCALL | METH_KEYWORDS, UNPACKB_DOC};
PyMethodDef read_ext_def = {
    "default_read_extended_type",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(default_read_extended_type)),
    METH_FASTCALL | METH_KEYWORDS, READ_EXT_DOC};

PyObject *make_function(PyMethodDef *def, PyObject *module) noexcept {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) {
    return nullptr;
  }
  return PyCFunction_NewEx(def, module, modname.get());
}

} // namespace

int get_data_from_buffer(PyObject *obj, BufferView *view, const char **buf,
                         Py_ssize_t *buf_len) noexcept {
  if (view->acquire(obj, PyBUF_FULL_RO) < 0) {
    return -1;
  }
  if (view->get()->itemsize != 1) {
    view->release();
    PyErr_SetString(PyExc_BufferError, msg::MULTI_BYTE_VIEW);
    return -1;
  }
  if (!PyBuffer_IsContiguous(view->get(), 'A')) {
    view->release();
    // The copy stays alive through the new view.
    Ref copy = Ref::steal(PyMemoryView_GetContiguous(obj, PyBUF_READ, 'C'));
    if (!copy || view->acquire(copy.get(), PyBUF_SIMPLE) < 0) {
      return -1;
    }
  }
  *buf = static_cast<const char *>(view->get()->buf);
  *buf_len = view->get()->len;
  return 0;
}

PyObject *make_default_read_extended_type(PyObject *module) noexcept {
  if (intern_strings(read_ext_names, READ_EXT_NAMES, 2) < 0) {
    return nullptr;
  }
  if (unknown_ext_format == nullptr) {
    unknown_ext_format = PyUnicode_FromString(msg::UNKNOWN_EXT);
    if (unknown_ext_format == nullptr) {
      return nullptr;
    }
  }
  return make_function(&read_ext_def, module);
}

PyObject *make_unpackb(PyObject *module) noexcept {
  if (intern_strings(unpackb_names, UNPACKB_NAMES, UNPACKB_ARGS) < 0) {
    return nullptr;
  }
  DecodeConfig cfg;
  cfg.ext_hook = g.unpackb_default_ext_hook;
  if (make_options(cfg, &default_options) < 0) {
    return nullptr;
  }
  return make_function(&unpackb_def, module);
}

} // namespace varnoth::unpack
