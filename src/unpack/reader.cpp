// unpack/reader.cpp: the Unpacker's reading driver and the methods built on it (unpack, skip,
// header readers, iteration).
#include "common/lock.h"
#include "common/runtime.h"
#include "unpack/context.h"
#include "unpack/messages.h"
#include "unpack/unpacker.h"

namespace varnoth::unpack {

const char UNPACK_DOC[] = "Unpacker.unpack(self)\n"
                          "\n"
                          "Unpack one object\n"
                          "\n"
                          "Raises `OutOfData` when there are no more bytes to unpack.";
const char SKIP_DOC[] = "Unpacker.skip(self)\n"
                        "\n"
                        "Read and ignore one object, returning None\n"
                        "\n"
                        "Raises `OutOfData` when there are no more bytes to unpack.";
const char READ_ARRAY_HEADER_DOC[] =
    "Unpacker.read_array_header(self)\n"
    "\n"
    "assuming the next object is an array, return its size n, such that\n"
    "the next n unpack() calls will iterate over its contents.\n"
    "\n"
    "Raises `OutOfData` when there are no more bytes to unpack.";
const char READ_MAP_HEADER_DOC[] =
    "Unpacker.read_map_header(self)\n"
    "\n"
    "assuming the next object is a map, return its size n, such that the\n"
    "next n * 2 unpack() calls will iterate over its key-value pairs.\n"
    "\n"
    "Raises `OutOfData` when there are no more bytes to unpack.";

namespace {

VARNOTH_COLD PyObject *raise_out_of_data(bool iterating) noexcept {
  if (iterating) {
    PyErr_SetString(PyExc_StopIteration, msg::NO_MORE_DATA);
    return nullptr;
  }
  return raise_global_with(names.OutOfData, no_more_data_args);
}

// The step failed: the partial object goes, the consumed bytes stay counted.
VARNOTH_COLD PyObject *fail_step(Unpacker *self, DecodeStatus status) noexcept {
  clear_context(&self->ctx);
  self->in_progress = 0;
  switch (status) {
  case DecodeStatus::Raised:
    return nullptr;
  case DecodeStatus::Malformed:
    return raise_global(names.FormatError);
  case DecodeStatus::TooDeep:
    return raise_global(names.StackError);
  default:
    PyErr_Format(PyExc_ValueError, msg::BAD_STATUS, static_cast<int>(status));
    return nullptr;
  }
}

VARNOTH_COLD PyObject *refuse(PyObject *type, const char *text) noexcept {
  PyErr_SetString(type, text);
  return nullptr;
}

} // namespace

PyObject *_unpack(Unpacker *self, DecodeStepFn step, bool iterating) noexcept {
  if (VARNOTH_UNLIKELY(self->in_progress != 0)) {
    return refuse(PyExc_RuntimeError, msg::RECURSIVE);
  }
  DecodeContext *ctx = &self->ctx;
  if (VARNOTH_UNLIKELY(ctx->active_reader != nullptr && ctx->active_reader != step)) {
    return refuse(PyExc_ValueError, msg::SWITCH);
  }
  self->in_progress = 1;
  for (;;) {
    int64_t start = self->read_pos;
    if (start < self->write_pos) {
      ctx->active_reader = step;
      int64_t off = start;
      DecodeStatus status = step(ctx, self->buffer, self->write_pos, &off);
      self->read_pos = off;
      self->stream_pos += static_cast<uint64_t>(off - start);
      if (VARNOTH_LIKELY(status == DecodeStatus::Done)) {
        PyObject *value = ctx->result; // the context keeps no reference
        ctx->result = nullptr;
        ctx->state = Header;
        ctx->trail = 0;
        ctx->depth = 0;
        ctx->active_reader = nullptr;
        self->in_progress = 0;
        return value;
      }
      if (VARNOTH_UNLIKELY(status != DecodeStatus::NeedMoreData)) {
        return fail_step(self, status);
      }
      // NeedMoreData: the partial object stays in ctx for the same step kind.
    }
    if (self->file_like == Py_None) {
      self->in_progress = 0;
      return raise_out_of_data(iterating);
    }
    if (read_from_file(self) < 0) {
      self->in_progress = 0;
      return nullptr;
    }
  }
}

PyObject *unpacker_unpack(PyObject *op, PyObject *) noexcept {
  CriticalSection cs(op);
  return _unpack(reinterpret_cast<Unpacker *>(op), construct_step, false);
}

PyObject *unpacker_skip(PyObject *op, PyObject *) noexcept {
  CriticalSection cs(op);
  return _unpack(reinterpret_cast<Unpacker *>(op), skip_step, false);
}

PyObject *unpacker_read_array_header(PyObject *op, PyObject *) noexcept {
  CriticalSection cs(op);
  return _unpack(reinterpret_cast<Unpacker *>(op), array_header_step, false);
}

PyObject *unpacker_read_map_header(PyObject *op, PyObject *) noexcept {
  CriticalSection cs(op);
  return _unpack(reinterpret_cast<Unpacker *>(op), map_header_step, false);
}

PyObject *unpacker_iternext(PyObject *op) noexcept {
  CriticalSection cs(op);
  return _unpack(reinterpret_cast<Unpacker *>(op), construct_step, true);
}

} // namespace varnoth::unpack
