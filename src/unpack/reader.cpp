// unpack/reader.cpp: the Unpacker's reading driver and the methods built on it (unpack, skip,
// header readers, iteration).
#include "common/guards.h"
#include "common/lock.h"
#include "common/ref.h"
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

VARNOTH_COLD PyObject *refuse(PyObject *type, const char *text) noexcept {
  PyErr_SetString(type, text);
  return nullptr;
}

// Items still due from the object whose step just failed, as a flat run of
// whole items to skip: what each open
// frame still waits for, less the item in progress in it (the frame above,
// or for the innermost one the failed unit itself), plus what the failed
// unit announced (a header that could not be opened).
uint64_t items_left_after_failure(const DecodeContext *ctx) noexcept {
  uint64_t left = ctx->state == OpenFailed ? ctx->trail : 0;
  for (uint32_t i = 0; i < ctx->depth; ++i) {
    const ContainerFrame &f = ctx->stack[i];
    uint64_t due = static_cast<uint64_t>(f.size - f.count);
    if (f.kind != ArrayItem) {
      due = 2 * due - (f.kind == MapValue ? 1 : 0);
    }
    left += due - 1;
  }
  return left;
}

// Adds without wrapping: a count that reaches the top means "never ends".
VARNOTH_INLINE uint64_t add_saturating(uint64_t a, uint64_t b) noexcept {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// After Raised or TooDeep, which stop on the last byte of the failed unit:
// moves the stream past that unit and adds what is left of its object to
// the items to skip. Call before the context is cleared.
void book_rest_of_failed_object(Unpacker *self) noexcept {
  self->read_pos += 1;
  self->stream_pos += 1;
  self->discard = add_saturating(self->discard, items_left_after_failure(&self->ctx));
}

// Skips buffered items of a failed object until the count is done or the
// buffer is used up (ctx then holds the partial skip). Runs no Python code.
// Returns 0, or -1 when the rest has no sound extent (a reserved byte inside
// it): the Unpacker is then broken, and no exception is set.
VARNOTH_NOINLINE int skip_failed_rest(Unpacker *self) noexcept {
  DecodeContext *ctx = &self->ctx;
  while (self->discard != 0 && self->read_pos < self->write_pos) {
    int64_t start = self->read_pos;
    int64_t off = start;
    DecodeStatus status = skip_step(ctx, self->buffer, self->write_pos, &off);
    self->read_pos = off;
    self->stream_pos += static_cast<uint64_t>(off - start);
    if (status == DecodeStatus::NeedMoreData) {
      break;
    }
    if (status == DecodeStatus::Done || status == DecodeStatus::TooDeep) {
      // The item is done, or nests deeper than the frames reach; then what
      // its frames and its header still owe joins the count instead.
      if (self->discard != UINT64_MAX) {
        self->discard -= 1;
      }
      if (status == DecodeStatus::TooDeep) {
        book_rest_of_failed_object(self);
      }
      clear_context(ctx); // releases only the None result: skip frames hold nothing
      continue;
    }
    clear_context(ctx);
    PyErr_Clear(); // an inconsistent context (never expected) counts as malformed
    self->discard = 0;
    self->broken = BROKEN_MALFORMED;
    return -1;
  }
  return 0;
}

// The step failed. The partial object goes and the consumed bytes stay
// counted. After a construct or skip step, the rest of the failed top-level
// object is skipped, here as far as it is buffered and by the next reading
// calls for the rest, so that no later call returns an object made of bytes
// from inside it; a reserved byte inside an object leaves no sound place to
// go on from, and breaks the Unpacker instead.
VARNOTH_COLD PyObject *fail_step(Unpacker *self, DecodeStepFn step, DecodeStatus status) noexcept {
  bool object_step = step == construct_step || step == skip_step;
  if (object_step && (status == DecodeStatus::Raised || status == DecodeStatus::TooDeep)) {
    book_rest_of_failed_object(self);
  } else if (object_step && status == DecodeStatus::Malformed && self->ctx.depth != 0) {
    // A lone 0xc1 where an object begins is not consumed and takes nothing
    // with it: the caller can step over it with read_bytes(1).
    self->broken = BROKEN_MALFORMED;
  }
  clear_context(&self->ctx);
  if (self->discard != 0) {
    PyObject *exc = PyErr_GetRaisedException();
    (void)skip_failed_rest(self); // a break is reported by the next call
    PyErr_SetRaisedException(exc);
  }
  // Still marked busy: a rebound exception class runs Python code.
  return raise_status(status);
}

} // namespace

PyObject *raise_broken(const Unpacker *self) noexcept {
  if (self->broken == BROKEN_BY_FORK) {
    PyErr_SetString(PyExc_RuntimeError, msg::LOST_TO_FORK);
    return nullptr;
  }
  Ref args = Ref::steal(Py_BuildValue("(s)", msg::BROKEN));
  return args ? raise_global_with(names.FormatError, args.get()) : nullptr;
}

bool busy_call_survives(Unpacker *self) noexcept {
  if (call_survives(self->busy_thread, self->busy_generation)) {
    return true;
  }
  // The call's thread is gone, and with it the object it was making and the
  // place in the stream to go on from. What the context and the key cache
  // hold is forgotten, not released: the lost call may have been halfway
  // through changing them (a thread can be stopped for the fork wherever it
  // may block). The child keeps those objects for its life.
  reset_key_cache(&self->key_cache);
  start_ctx(&self->ctx, &self->key_cache);
  self->discard = 0;
  self->broken = BROKEN_BY_FORK;
  self->in_progress = 0;
  return false;
}

PyObject *_unpack(Unpacker *self, DecodeStepFn step, bool iterating) noexcept {
  if (is_busy(self)) {
    return refuse(PyExc_RuntimeError, msg::RECURSIVE);
  }
  if (VARNOTH_UNLIKELY(self->broken != 0)) {
    return raise_broken(self);
  }
  DecodeContext *ctx = &self->ctx;
  if (VARNOTH_UNLIKELY(ctx->active_reader != nullptr && ctx->active_reader != step)) {
    return refuse(PyExc_ValueError, msg::SWITCH);
  }
  BusyGuard busy(self);
  for (;;) {
    if (VARNOTH_UNLIKELY(self->discard != 0) && skip_failed_rest(self) < 0) {
      return raise_global(names.FormatError);
    }
    int64_t start = self->read_pos;
    if (VARNOTH_LIKELY(self->discard == 0) && start < self->write_pos) {
      ctx->active_reader = step;
      int64_t off = start;
      DecodeStatus status = step(ctx, self->buffer, self->write_pos, &off);
      self->read_pos = off;
      self->stream_pos += static_cast<uint64_t>(off - start);
      if (VARNOTH_LIKELY(status == DecodeStatus::Done)) {
        PyObject *value = ctx->result; // the context keeps no reference
        ctx->result = nullptr; // the steps leave state, trail and depth as a new object needs
        ctx->active_reader = nullptr;
        return value;
      }
      if (VARNOTH_UNLIKELY(status != DecodeStatus::NeedMoreData)) {
        return fail_step(self, step, status);
      }
      // NeedMoreData: the partial object stays in ctx for the same step kind.
    }
    if (self->file_like == Py_None) {
      return raise_out_of_data(iterating);
    }
    if (read_from_file(self) < 0) {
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
