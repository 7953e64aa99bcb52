// common/messages.h: every message text that common/ raises, in one place.
#pragma once

namespace varnoth::msg {

// Raising a module exception bound to something else, worded as Python's `raise` words it.
inline constexpr const char RAISE_NOT_EXCEPTION[] = "exceptions must derive from BaseException";
inline constexpr const char RAISE_NOT_INSTANCE[] =
    "calling %R should have returned an instance of BaseException, not %R";

} // namespace varnoth::msg
