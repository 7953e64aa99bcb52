// unpack/messages.h: every message text the decoder raises, in one place.
#pragma once

namespace varnoth::unpack::msg {

// init_ctx
inline constexpr const char HOOKS_EXCLUSIVE[] =
    "object_pairs_hook and object_hook are mutually exclusive.";
inline constexpr const char OBJECT_HOOK_NOT_CALLABLE[] = "object_hook must be a callable.";
inline constexpr const char PAIRS_HOOK_NOT_CALLABLE[] = "object_pairs_hook must be a callable.";
inline constexpr const char LIST_HOOK_NOT_CALLABLE[] = "list_hook must be a callable.";
inline constexpr const char EXT_HOOK_NOT_CALLABLE[] = "ext_hook must be a callable.";
inline constexpr const char TIMESTAMP_RANGE[] = "timestamp must be 0..3";

// Builders. The lengths are printed as unsigned 64-bit numbers so that an ext
// body of 4294967296 bytes is shown as it is; every smaller value reads as %u.
inline constexpr const char STR_TOO_LONG[] = "%llu exceeds max_str_len(%zd)";
inline constexpr const char BIN_TOO_LONG[] = "%llu exceeds max_bin_len(%zd)";
// When opening an array fails, the walker leaves n in trail, so the Unpacker knows how many
// announced items to skip before the next object.
inline constexpr const char ARRAY_TOO_LONG[] = "%llu exceeds max_array_len(%zd)";
// A map's n counts pairs, not items: three pairs open with n = 3, while a failed opening leaves 2
// * 3 = 6 items to skip.
inline constexpr const char MAP_TOO_LONG[] = "%llu exceeds max_map_len(%zd)";
inline constexpr const char EXT_TOO_LONG[] = "%llu exceeds max_ext_len(%zd)";
// The precision in %.100s cuts the inserted text at 100 bytes, which bounds the message length.
inline constexpr const char KEY_NOT_ALLOWED[] =
    "%.100s is not allowed for map key when strict_map_key=True";
inline constexpr const char NO_EXT_HOOK[] = "u->ext_hook cannot be NULL";
inline constexpr const char TIMESTAMP_LENGTH[] = "invalid timestamp data (length %u)";
inline constexpr const char TIMESTAMP_NANOS[] =
    "nanoseconds must be a non-negative integer not greater than 999999999.";
inline constexpr const char DAYS_TOO_LARGE[] = "days=%lld; too large to convert to C int";
// datetime.timedelta's own range check, with its wording.
inline constexpr const char DELTA_DAYS_RANGE[] = "days=%lld; must have magnitude <= %lld";
// MessagePack type codes are signed bytes, hence %d: 0xff stands for -1.
inline constexpr const char UNKNOWN_EXT[] = "Cannot decode extended type with typecode=%d";

// State machine
inline constexpr const char INVALID_STATE[] = "Invalid state: %d";
// Raised when the walker finds a top frame whose kind is not ArrayItem, MapKey or MapValue; the
// finished item is released first.
inline constexpr const char INVALID_CONTAINER[] = "Invalid container type: %u";
// header_step raises this before advancing the offset, so the unexpected type byte stays unread
// for the next call.
inline constexpr const char UNEXPECTED_HEADER[] = "Unexpected type header on stream";

// Buffers and unpackb
inline constexpr const char MULTI_BYTE_VIEW[] = "cannot unpack from multi-byte object";
inline constexpr const char ERRORS_TYPE[] =
    "unicode_errors must be None, str, bytes or bytearray, not %.200s";
// A NUL in the handler's name, worded as Python's codecs word it.
inline constexpr const char ERRORS_NUL_CHARACTER[] = "embedded null character";
inline constexpr const char ERRORS_NUL_BYTE[] = "embedded null byte";
// Completes "maximum recursion depth exceeded", for hooks that call unpackb.
inline constexpr const char RECURSION_WHERE[] = " while unpacking";
inline constexpr const char INCOMPLETE[] = "Unpack failed: incomplete input";
inline constexpr const char BAD_STATUS[] = "Unpack failed: error = %d";

// Unpacker
inline constexpr const char INIT_BUSY[] =
    "Unpacker.__init__() cannot be called while unpacking is in progress";
inline constexpr const char FEED_BUSY[] =
    "Unpacker.feed() cannot be called while unpacking is in progress";
inline constexpr const char READ_BYTES_BUSY[] =
    "Unpacker.read_bytes() cannot be called while unpacking is in progress";
// Hooks can run Python code in the middle of a step. A nested reading call would change the same
// context and read position, so _unpack refuses it before touching either.
inline constexpr const char RECURSIVE[] =
    "Unpacker cannot be called recursively while unpacking is in progress";
// A step that runs out of input leaves active_reader set, because its frames suit only that step.
// After a partial unpack(), skip() gets this error, but iteration may go on since it shares
// construct_step.
inline constexpr const char SWITCH[] =
    "Cannot switch unpacking methods while an object is incomplete";
// Reported by the calls after the failure, not by the failing step itself. A reserved byte breaks
// the Unpacker only inside an open container; at the top level it stays unconsumed and reading can
// continue.
inline constexpr const char BROKEN[] =
    "Unpacker cannot continue after malformed data inside an object; call __init__() to reset it";
// Raised as RuntimeError, unlike BROKEN, which uses FormatError: the input was not at fault.
inline constexpr const char LOST_TO_FORK[] =
    "Unpacker's reading call ran on a thread this forked process did not inherit; call __init__() "
    "to reset it";
inline constexpr const char FEED_WITH_FILE[] =
    "unpacker.feed() is not be able to use with `file_like`.";
inline constexpr const char READ_NOT_CALLABLE[] = "`file_like.read` must be a callable.";
inline constexpr const char READ_SIZE_TOO_BIG[] =
    "read_size should be less or equal to max_buffer_size";
inline constexpr const char ALLOC_FAILED[] = "Unable to allocate internal buffer.";
inline constexpr const char GROW_FAILED[] = "Unable to enlarge internal buffer.";
// Iteration passes this text to StopIteration; the other reading methods raise OutOfData with
// prepared arguments.
inline constexpr const char NO_MORE_DATA[] = "No more data to unpack.";
inline constexpr const char NO_PICKLE[] =
    "self.ctx cannot be converted to a Python object for pickling";

} // namespace varnoth::unpack::msg
