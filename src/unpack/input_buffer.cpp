// unpack/input_buffer.cpp: the Unpacker's input block: feed, read_bytes, tell, and filling it from
// the caller or the file.
#include <cstring>
#include <utility>

#include "common/args.h"
#include "common/guards.h"
#include "common/lock.h"
#include "common/ref.h"
#include "common/runtime.h"
#include "unpack/context.h"
#include "unpack/messages.h"
#include "unpack/unpacker.h"

namespace varnoth::unpack {

const char FEED_DOC[] = "Unpacker.feed(self, next_bytes)\n"
                        "\n"
                        "Append `next_bytes` to internal buffer.";
const char READ_BYTES_DOC[] = "Unpacker.read_bytes(self, Py_ssize_t nbytes)\n"
                              "\n"
                              "Read a specified number of raw bytes from the stream";
const char TELL_DOC[] = "Unpacker.tell(self)\n"
                        "\n"
                        "Returns the current position of the Unpacker in bytes, i.e., the\n"
                        "number of bytes that were read from the input, also the starting\n"
                        "position of the next object.";

namespace {

// The methods' parameter names, interned by unpacker_ready; read-only afterwards.
PyObject *feed_names[1];
PyObject *read_bytes_names[1];
constexpr const char *FEED_NAMES[1] = {"next_bytes"};
constexpr const char *READ_BYTES_NAMES[1] = {"nbytes"};
const Signature FEED_SIGNATURE = {"feed", 1, 1, 1, feed_names};
const Signature READ_BYTES_SIGNATURE = {"read_bytes", 1, 1, 1, read_bytes_names};

// The one argument of a method of the signature `sig`: borrowed, or null
// with TypeError set.
VARNOTH_INLINE PyObject *bind_one(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kwnames) noexcept {
  if (VARNOTH_LIKELY(nargs == 1 && kwnames == nullptr)) {
    return args[0];
  }
  PyObject *arg = nullptr;
  return bind_arguments(sig, args, nargs, kwnames, &arg) < 0 ? nullptr : arg;
}

VARNOTH_COLD int raise_buffer_full() noexcept {
  raise_global(names.BufferFull);
  return -1;
}

// Moves the unconsumed bytes to the start of the block, or into a new block
// of twice the need (capped at max_buffer_size), and appends n bytes.
VARNOTH_NOINLINE int append_buffer_slow(Unpacker *self, const char *data, Py_ssize_t n) noexcept {
  Py_ssize_t unconsumed = self->write_pos - self->read_pos;
  if (n > PY_SSIZE_T_MAX - unconsumed) {
    return raise_buffer_full();
  }
  Py_ssize_t need = unconsumed + n;
  if (need <= self->buffer_size) {
    std::memmove(self->buffer, self->buffer + self->read_pos, static_cast<size_t>(unconsumed));
  } else {
    Py_ssize_t limit = self->max_buffer_size;
    if (need > limit) {
      return raise_buffer_full();
    }
    Py_ssize_t new_size = need > limit - need ? limit : 2 * need;
    char *block = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(new_size)));
    if (block == nullptr) {
      PyErr_SetString(PyExc_MemoryError, msg::GROW_FAILED);
      return -1;
    }
    if (unconsumed > 0) {
      std::memcpy(block, self->buffer + self->read_pos, static_cast<size_t>(unconsumed));
    }
    PyMem_Free(self->buffer);
    self->buffer = block;
    self->buffer_size = new_size;
  }
  self->read_pos = 0;
  self->write_pos = unconsumed;
  std::memcpy(self->buffer + self->write_pos, data, static_cast<size_t>(n));
  self->write_pos += n;
  return 0;
}

} // namespace

int append_buffer(Unpacker *self, const char *data, Py_ssize_t n) noexcept {
  if (VARNOTH_LIKELY(n <= self->buffer_size - self->write_pos)) {
    // Fits behind the stored bytes: no compaction, even with consumed bytes in front.
    if (n > 0) {
      std::memcpy(self->buffer + self->write_pos, data, static_cast<size_t>(n));
      self->write_pos += n;
    }
    return 0;
  }
  return append_buffer_slow(self, data, n);
}

int store_unstored(Unpacker *self) noexcept {
  if (VARNOTH_LIKELY(self->unstored == nullptr)) {
    return 0;
  }
  if (append_buffer(self, PyBytes_AS_STRING(self->unstored), PyBytes_GET_SIZE(self->unstored)) <
      0) {
    return -1;
  }
  Py_CLEAR(self->unstored);
  return 0;
}

int read_from_file(Unpacker *self) noexcept {
  if (VARNOTH_UNLIKELY(self->unstored != nullptr)) {
    return store_unstored(self);
  }
  Py_ssize_t room = self->max_buffer_size - (self->write_pos - self->read_pos);
  if (room <= 0) {
    return raise_buffer_full();
  }
  Py_ssize_t ask = self->read_size < room ? self->read_size : room;
  // Held for the call: the file's code may end up releasing the field.
  Ref read = Ref::borrow(self->file_read);
  Ref size = Ref::steal(PyLong_FromSsize_t(ask));
  if (!size) {
    return -1;
  }
  Ref chunk = Ref::steal(PyObject_CallOneArg(read.get(), size.get()));
  if (!chunk) {
    return -1;
  }
  int truth = PyObject_IsTrue(chunk.get());
  if (truth < 0) {
    return -1;
  }
  if (truth == 0) {
    replace_field(self->file_like, Py_NewRef(Py_None)); // end of file
    return 0;
  }
  char *bytes;
  Py_ssize_t len;
  if (PyBytes_AsStringAndSize(chunk.get(), &bytes, &len) < 0) {
    return -1; // TypeError for anything but bytes
  }
  if (append_buffer(self, bytes, len) < 0) {
    self->unstored = chunk.release(); // kept: dropped, it would leave a gap in the stream
    return -1;
  }
  return 0;
}

PyObject *unpacker_feed(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
  PyObject *next_bytes = bind_one(FEED_SIGNATURE, args, nargs, kwnames);
  if (next_bytes == nullptr) {
    return nullptr;
  }
  auto *self = reinterpret_cast<Unpacker *>(op);
  CriticalSection cs(op);
  if (is_busy(self)) {
    PyErr_SetString(PyExc_RuntimeError, msg::FEED_BUSY);
    return nullptr;
  }
  if (self->file_like != Py_None) {
    PyErr_SetString(PyExc_AssertionError, msg::FEED_WITH_FILE);
    return nullptr;
  }
  BufferView view;
  const char *data;
  Py_ssize_t len;
  if (get_data_from_buffer(next_bytes, &view, &data, &len) < 0) {
    return nullptr;
  }
  // An exporter written in Python may have let a decoder step start meanwhile;
  // that step holds pointers into the block.
  if (is_busy(self)) {
    PyErr_SetString(PyExc_RuntimeError, msg::FEED_BUSY);
    return nullptr;
  }
  if (VARNOTH_UNLIKELY(self->file_like != Py_None)) {
    // ... or an __init__ that gave it a file.
    PyErr_SetString(PyExc_AssertionError, msg::FEED_WITH_FILE);
    return nullptr;
  }
  if (append_buffer(self, data, len) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject *unpacker_read_bytes(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) noexcept {
  PyObject *arg = bind_one(READ_BYTES_SIGNATURE, args, nargs, kwnames);
  Py_ssize_t nbytes;
  if (arg == nullptr || as_ssize(arg, &nbytes) < 0) {
    return nullptr;
  }
  auto *self = reinterpret_cast<Unpacker *>(op);
  CriticalSection cs(op);
  if (is_busy(self)) {
    PyErr_SetString(PyExc_RuntimeError, msg::READ_BYTES_BUSY);
    return nullptr;
  }
  if (self->broken != 0) {
    return raise_broken(self);
  }
  // The rest of a failed object is as incomplete as a pending one.
  if (self->ctx.active_reader != nullptr || self->discard != 0) {
    PyErr_SetString(PyExc_ValueError, msg::SWITCH);
    return nullptr;
  }
  if (VARNOTH_UNLIKELY(self->unstored != nullptr)) {
    BusyGuard busy(self); // a bytes subclass's __del__ may run
    if (store_unstored(self) < 0) {
      return nullptr;
    }
  }
  Py_ssize_t avail = self->write_pos - self->read_pos;
  Py_ssize_t taken = nbytes < avail ? nbytes : avail;
  // A negative size is refused here with the interpreter's SystemError.
  Ref out = Ref::steal(PyBytes_FromStringAndSize(self->buffer + self->read_pos, taken));
  if (!out) {
    return nullptr;
  }
  Py_ssize_t total = taken;
  if (avail < nbytes && self->file_like != Py_None) {
    // The file's code runs now: marked busy, so that neither it nor another
    // thread (while this call is suspended) reads the stream meanwhile. The
    // bytes taken from the block are consumed only once the whole read has
    // succeeded, so a failing file leaves them in the stream.
    BusyGuard busy(self);
    // Straight from the file: these bytes bypass the block and its limit.
    Ref file = Ref::borrow(self->file_like);
    Ref want = Ref::steal(PyLong_FromSsize_t(nbytes - taken));
    if (!want) {
      return nullptr;
    }
    Ref more = Ref::steal(PyObject_CallMethodOneArg(file.get(), names.read, want.get()));
    if (!more) {
      return nullptr;
    }
    Ref joined = Ref::steal(PyNumber_InPlaceAdd(out.get(), more.get()));
    if (!joined) {
      // Out of the file: they follow the block's bytes in the stream.
      if (PyBytes_Check(more.get())) {
        self->unstored = more.release();
      }
      return nullptr;
    }
    out = std::move(joined);
    total = PyObject_Length(out.get());
    if (total < 0) {
      return nullptr;
    }
  }
  self->read_pos += taken;
  self->stream_pos += static_cast<uint64_t>(total);
  return out.release();
}

PyObject *unpacker_tell(PyObject *op, PyObject *) noexcept {
  auto *self = reinterpret_cast<Unpacker *>(op);
  CriticalSection cs(op);
  return PyLong_FromUnsignedLongLong(self->stream_pos);
}

int intern_method_names() noexcept {
  return intern_strings(feed_names, FEED_NAMES, 1) < 0 ||
                 intern_strings(read_bytes_names, READ_BYTES_NAMES, 1) < 0
             ? -1
             : 0;
}

} // namespace varnoth::unpack
