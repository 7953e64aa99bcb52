// pack/messages.h: every message text the packing side raises, in one place.
#pragma once

namespace varnoth::pack::msg {

// Packer type
inline constexpr const char EXPORTS_ALIVE[] = "Existing exports of data: Packer cannot be changed";
// Raised as MemoryError by packb when the block asked for with buf_size cannot be had; this comes
// before the other options are converted, so it wins over a bad `default`.
inline constexpr const char NO_BUFFER[] = "Unable to allocate internal buffer.";
// A TypeError in packb, for a hook that is neither None nor callable. The four flags are converted
// first, so an error from a flag's truth value is seen instead of this one.
inline constexpr const char DEFAULT_NOT_CALLABLE[] = "default must be a callable.";
inline constexpr const char NO_REDUCE[] = "no default __reduce__ due to non-trivial __cinit__";
inline constexpr const char ARRAY_SIZE_NEGATIVE[] = "array size must be non-negative";
inline constexpr const char MAP_SIZE_NEGATIVE[] = "map size must be non-negative";
inline constexpr const char ARRAY_TOO_LARGE[] = "array too large";
inline constexpr const char MAP_HEADER_TOO_LARGE[] = "map too learge"; // callers match this text
inline constexpr const char EXT_DATA_TOO_LARGE[] = "ext data too large";
inline constexpr const char TYPECODE_RANGE[] = "typecode must be in -128..127";
// A format, not a finished text: it needs PyErr_Format and one C string, of which at most 200
// bytes are shown. PyErr_SetString would print the placeholder as it stands.
inline constexpr const char EXPECTED_BYTES[] = "expected bytes, %.200s found";
inline constexpr const char EMBEDDED_NUL[] = "embedded null character";
inline constexpr const char INTERNAL_ERROR[] = "internal error";
inline constexpr const char REENTERED[] =
    "Packer cannot be changed by a call made from inside its own packing call";
// The literals are joined with nothing between them, so the space that ends the first one keeps
// "this" and "thread" apart.
inline constexpr const char CONTENDED[] =
    "Packer is in use by a call in another thread that waits for a packing call of this "
    "thread: waiting for it could deadlock";
inline constexpr const char INIT_REENTERED[] =
    "Packer.__init__() cannot be called while packing is in progress";
inline constexpr const char DEALLOC_CONTEXT[] = "deallocating a varnoth.Packer";

// Object encoder
inline constexpr const char RECURSION_LIMIT[] = "recursion limit exceeded.";
inline constexpr const char STACK_EXHAUSTED[] =
    "maximum recursion depth exceeded while packing an object (the thread's stack is nearly "
    "used up)";
inline constexpr const char INT_OUT_OF_RANGE[] = "Integer value out of range";
inline constexpr const char OBJECT_TOO_LARGE[] = "%.200s object is too large";
inline constexpr const char UNICODE_TOO_LARGE[] = "unicode string is too large";
inline constexpr const char DICT_TOO_LARGE[] = "dict is too large";
inline constexpr const char EXT_TOO_LARGE[] = "EXT data is too large";
inline constexpr const char LIST_TOO_LARGE[] = "list is too large";
inline constexpr const char MEMORYVIEW_TOO_LARGE[] = "memoryview is too large";
// Not interchangeable with MAP_HEADER_TOO_LARGE, whose spelling differs.
inline constexpr const char PAIRS_TOO_LARGE[] = "map too large";
inline constexpr const char DELTA_FAILED[] = "failed to calculate delta";
inline constexpr const char NAIVE_DATETIME[] =
    "can not serialize '%.200s' object where tzinfo=None";
inline constexpr const char CANNOT_SERIALIZE[] = "can not serialize '%.200s' object";
inline constexpr const char DICT_CHANGED_SIZE[] = "dictionary changed size during iteration";
// A size check alone misses a change that keeps the count: removing one key and adding another
// leaves a dict of 3 at 3.
inline constexpr const char DICT_KEYS_CHANGED[] = "dictionary keys changed during iteration";
inline constexpr const char LIST_CHANGED_SIZE[] = "list changed size during iteration";

// A container must hold as many items as its header says.
inline constexpr const char ITEMS_COUNT_CHANGED[] =
    "%.200s.items() yielded a different number of pairs than len() reported (%zd)";
// Takes the type name, then the size as Py_ssize_t, in that order: "set" and 3 end in "than its
// size (3)".
inline constexpr const char ITER_COUNT_CHANGED[] =
    "iterating %.200s yielded a different number of items than its size (%zd)";
// Takes the count alone; unlike the two formats above, it has no place for a type name.
inline constexpr const char PAIRS_COUNT_CHANGED[] =
    "pairs yielded a different number of items than len(pairs) reported (%zd)";

// Two-target unpacking of a pair, worded as the interpreter words it.
inline constexpr const char UNPACK_NOT_ITERABLE[] = "cannot unpack non-iterable %.200s object";
// The argument is the number of items found, so 0 or 1 for a pair.
inline constexpr const char UNPACK_TOO_FEW[] = "not enough values to unpack (expected 2, got %zd)";
// Carries no count: a third item is enough to tell, without running the iterator to its end.
inline constexpr const char UNPACK_TOO_MANY[] = "too many values to unpack (expected 2)";

} // namespace varnoth::pack::msg
