// common/fork.cpp: the fork generation, moved on in each forked child.
#include <cerrno>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "common/fork.h"

namespace varnoth {

std::atomic<uint32_t> fork_generation;

namespace {

PyThreadState *fork_survivor; // the thread that made the last fork, in the child
uint32_t survivor_since;      // its calls from this generation on are still its own

void after_fork_child() noexcept {
  PyThreadState *me = PyThreadState_GetUnchecked();
  if (me == nullptr) {
    me = PyGILState_GetThisThreadState(); // forked from C with the thread detached
  }
  uint32_t generation = fork_generation.load(std::memory_order_relaxed);
  if (me == nullptr || me != fork_survivor) {
    survivor_since = generation;
  }
  fork_survivor = me;
  fork_generation.store(generation + 1, std::memory_order_relaxed);
}

} // namespace

bool call_survives(PyThreadState *thread, uint32_t since) noexcept {
  uint32_t now = fork_generation.load(std::memory_order_relaxed);
  return since == now || (thread == fork_survivor && now - since <= now - survivor_since);
}

int fork_handler_status(int status) noexcept {
  if (status != 0) {
    errno = status;
    PyErr_SetFromErrno(PyExc_OSError);
    return -1;
  }
  return 0;
}

int fork_ready() noexcept {
#ifndef _WIN32
  static const int status = pthread_atfork(nullptr, nullptr, after_fork_child);
  return fork_handler_status(status);
#else
  return 0;
#endif
}

} // namespace varnoth
