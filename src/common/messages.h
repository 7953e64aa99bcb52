// common/messages.h: every message text that common/ raises, in one place.
#pragma once

namespace varnoth::msg {

// Raising a module exception bound to something else, worded as Python's `raise` words it.
inline constexpr const char RAISE_NOT_EXCEPTION[] = "exceptions must derive from BaseException";
inline constexpr const char RAISE_NOT_INSTANCE[] =
    "calling %R should have returned an instance of BaseException, not %R";

// Argument binding, worded as Python words it for a function of Python code.
inline constexpr const char TOO_MANY_POSITIONAL[] =
    "%s() takes %d positional argument%s but %zd %s given";
inline constexpr const char TOO_MANY_POSITIONAL_RANGE[] =
    "%s() takes from %d to %d positional arguments but %zd %s given";
inline constexpr const char MISSING_ARGUMENTS[] =
    "%s() missing %zd required positional argument%s: %U";
inline constexpr const char UNEXPECTED_KEYWORD[] = "%s() got an unexpected keyword argument '%S'";
inline constexpr const char DUPLICATE_ARGUMENT[] = "%s() got multiple values for argument '%U'";
inline constexpr const char KEYWORDS_MUST_BE_STRINGS[] = "keywords must be strings";

// Integer conversion of arguments.
inline constexpr const char INTEGER_REQUIRED[] = "an integer is required";
inline constexpr const char INT_RETURNED_NON_INT[] = "__int__ returned non-int (type %.200s)";
inline constexpr const char INT32_OVERFLOW[] = "value too large to convert to int";

} // namespace varnoth::msg
