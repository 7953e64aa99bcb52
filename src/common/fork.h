// common/fork.h: which calls survive a fork: the fork generation and the thread that forked.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/python.h"

namespace varnoth {

// fork() keeps only the forking thread: a call running on any other thread
// never ends in the child. A call that marks an object as its own records
// the generation it began in; a forked child starts a new one.
extern std::atomic<uint32_t> fork_generation;

VARNOTH_INLINE uint32_t current_fork_generation() noexcept {
  return fork_generation.load(std::memory_order_relaxed);
}

// True when a call that `thread` began in generation `since` may still be
// running in this process: it began in this generation, or on the thread
// that forked, which has made every fork since (its call goes on in the
// child). False: the call was lost to a fork.
[[nodiscard]] bool call_survives(PyThreadState *thread, uint32_t since) noexcept;

// pthread_atfork's status as the caller's result: 0, or -1 with OSError set.
// Each caller registers its handler once and keeps the status.
[[nodiscard]] int fork_handler_status(int status) noexcept;

// Starts a new generation in every forked child. Once, at import; 0, or -1
// with an exception set.
[[nodiscard]] int fork_ready() noexcept;

} // namespace varnoth
