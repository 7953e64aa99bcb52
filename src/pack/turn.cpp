// pack/turn.cpp: the Packer's turn, and the wait-for graph that keeps waits between Packers from
// deadlocking.
#include <atomic>
#include <cstdint>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "pack/messages.h"
#include "pack/packer.h"

namespace varnoth::pack {

namespace {

// A thread blocked until a Packer's turn is handed to it. It lives on that
// thread's stack and sits in the graph's list from the moment it registers
// until the thread giving the turn back unlinks it, sets `handed` and
// releases `wake`; or until a signal wakes it and it unlinks itself.
struct TurnWaiter {
  PyThreadState *thread;
  Packer *packer;
  PyThread_type_lock wake; // held from registration until the hand-over
  uint64_t ticket;         // arrival order, kept when a signal handler runs in between
  bool handed;
  TurnWaiter *next;
};

// Every waiting thread, oldest first, under `lock`. With the owner each
// Packer records, this is the whole wait-for graph: a thread waits for at
// most one Packer, and a Packer's owner is one thread. Only calls that find
// a turn taken touch it.
struct WaitGraph {
  PyMutex lock;
  TurnWaiter *head;
  Py_ssize_t count;
  uint64_t tickets;
};
WaitGraph graph; // zero-filled: unlocked and empty

// fork() keeps only the forking thread: every other thread's turn, wait and
// hold of the graph's lock is gone in the child. A turn records the fork
// generation it was taken in (common/fork.h); an owner whose call did not
// survive the fork is no owner.
void after_fork_child() noexcept {
  graph = WaitGraph{};
}

// The owner, or null when there is none or it was lost to a fork.
PyThreadState *live_owner_of(Packer *self) noexcept {
  PyThreadState *owner = turn_owner_of(self);
  if (owner == nullptr) {
    return nullptr;
  }
  uint32_t taken = std::atomic_ref<uint32_t>(self->turn_generation).load(std::memory_order_relaxed);
  return call_survives(owner, taken) ? owner : nullptr;
}

// Takes a turn that is free, or was lost to a fork: then the call that held
// it is gone, and its half-written output belongs to no call.
void take_free_graph_held(Packer *self, PyThreadState *me) noexcept {
  if (turn_owner_of(self) != nullptr) {
    self->output.length = 0;
    self->turn_waiters = 0; // they were lost too: the graph was emptied
  }
  set_turn_owner(self, me);
}

TurnWaiter *waiter_of_graph_held(PyThreadState *thread) noexcept {
  for (TurnWaiter *w = graph.head; w != nullptr; w = w->next) {
    if (w->thread == thread) {
      return w;
    }
  }
  return nullptr;
}

// True when waiting for `packer` would close a cycle: its owner waits,
// directly or through other threads, for a turn `me` holds. Waits begin and
// end only under the graph's lock, and a waiting thread's turns cannot change
// while it waits, so the last thread to close a cycle always sees it. A
// chain longer than the number of waiters is a loop among other threads,
// which no wait would see the end of either.
bool closes_cycle_graph_held(Packer *packer, PyThreadState *me) noexcept {
  for (Py_ssize_t step = 0; step <= graph.count; ++step) {
    PyThreadState *owner = live_owner_of(packer);
    if (owner == nullptr) {
      return false;
    }
    if (owner == me) {
      return true;
    }
    TurnWaiter *w = waiter_of_graph_held(owner);
    if (w == nullptr) {
      return false; // the owner is running: it will give the turn back or wait, and see us then
    }
    packer = w->packer;
  }
  return true;
}

void link_graph_held(TurnWaiter *waiter) noexcept {
  TurnWaiter **link = &graph.head;
  while (*link != nullptr && (*link)->ticket < waiter->ticket) {
    link = &(*link)->next;
  }
  waiter->next = *link;
  *link = waiter;
  ++graph.count;
  ++waiter->packer->turn_waiters;
}

void unlink_graph_held(TurnWaiter *waiter) noexcept {
  TurnWaiter **link = &graph.head;
  while (*link != waiter) {
    link = &(*link)->next;
  }
  *link = waiter->next;
  --graph.count;
  --waiter->packer->turn_waiters;
}

enum Wait : int { WAIT_FAILED = -1, WAIT_REFUSED = 0, WAIT_TAKEN = 1 };

// Another thread holds (or held) the turn of `self`. Blocks, detached from
// the interpreter (so the section is suspended meanwhile), until the turn is
// handed to this thread; returns WAIT_REFUSED at once when waiting would
// deadlock. A signal wakes the wait as it wakes threading.Lock.acquire: with
// the waiter unlinked, its handler runs, and the wait goes on in its place
// in the queue unless the handler raised (WAIT_FAILED).
VARNOTH_NOINLINE Wait wait_for_turn_lock_held(Packer *self, PyThreadState *me) noexcept {
  PyThread_type_lock wake = nullptr;
  uint64_t ticket = 0;
  for (;;) {
    PyMutex_Lock(&graph.lock); // blocking here suspends the section too: look again below
    if (live_owner_of(self) == nullptr) {
      take_free_graph_held(self, me);
      PyMutex_Unlock(&graph.lock);
      break;
    }
    if (closes_cycle_graph_held(self, me)) {
      PyMutex_Unlock(&graph.lock);
      if (wake != nullptr) {
        PyThread_free_lock(wake);
      }
      return WAIT_REFUSED;
    }
    if (wake == nullptr) {
      wake = PyThread_allocate_lock();
      if (wake == nullptr) {
        PyMutex_Unlock(&graph.lock);
        PyErr_NoMemory();
        return WAIT_FAILED;
      }
      ticket = ++graph.tickets;
    }
    PyThread_acquire_lock(wake, NOWAIT_LOCK); // free: nobody else knows it yet
    TurnWaiter waiter{me, self, wake, ticket, false, nullptr};
    link_graph_held(&waiter);
    PyMutex_Unlock(&graph.lock);
    PyLockStatus status;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(wake, -1, 1); // the hand-over releases it
    Py_END_ALLOW_THREADS
    if (status == PY_LOCK_ACQUIRED) {
      PyThread_release_lock(wake);
      break;
    }
    PyMutex_Lock(&graph.lock);
    bool handed = waiter.handed;
    if (!handed) {
      unlink_graph_held(&waiter);
    }
    PyMutex_Unlock(&graph.lock);
    if (handed) {
      break; // the turn is ours; the interpreter runs the handler at its next check
    }
    if (PyErr_CheckSignals() < 0) {
      PyThread_free_lock(wake);
      return WAIT_FAILED;
    }
  }
  if (wake != nullptr) {
    PyThread_free_lock(wake);
  }
  return WAIT_TAKEN;
}

// Gives the turn of `self` to its oldest waiter (see PackerTurn::hand_over).
void hand_over_lock_held(Packer *self) noexcept {
  PyMutex_Lock(&graph.lock); // may suspend the section; the turn stays ours meanwhile
  TurnWaiter **link = &graph.head;
  while (*link != nullptr && (*link)->packer != self) {
    link = &(*link)->next;
  }
  TurnWaiter *next = *link;
  if (next == nullptr) {
    self->turn_waiters = 0; // counted before a fork emptied the graph
    clear_turn_owner(self);
  } else {
    *link = next->next;
    --graph.count;
    --self->turn_waiters;
    set_turn_owner(self, next->thread);
    next->handed = true;
    PyThread_release_lock(next->wake); // its thread may return at once
  }
  PyMutex_Unlock(&graph.lock);
}

VARNOTH_COLD int refuse(const char *text) noexcept {
  PyErr_SetString(PyExc_RuntimeError, text);
  return -1;
}

} // namespace

int turn_ready() noexcept {
  if (fork_ready() < 0) {
    return -1;
  }
#ifndef _WIN32
  static const int status = pthread_atfork(nullptr, nullptr, after_fork_child);
  return fork_handler_status(status);
#else
  return 0;
#endif
}

void PackerTurn::hand_over() noexcept {
  hand_over_lock_held(self_);
}

int PackerTurn::take_contended(const char *reentered) noexcept {
  PyThreadState *me = PyThreadState_Get();
  if (live_owner_of(self_) == me) {
    return refuse(reentered != nullptr ? reentered : msg::REENTERED);
  }
  Wait wait = wait_for_turn_lock_held(self_, me);
  if (wait != WAIT_TAKEN) {
    return wait == WAIT_FAILED ? -1 : refuse(msg::CONTENDED);
  }
  owner_ = true;
  return 0;
}

int PackerTurn::wait_idle() noexcept {
  if (VARNOTH_LIKELY(turn_owner_of(self_) == nullptr)) {
    return 0;
  }
  PyThreadState *me = PyThreadState_Get();
  if (live_owner_of(self_) == me) {
    return 0; // this thread's own call, from one of its hooks
  }
  // A turn handed over is held until this call ends, so that the waiters
  // behind it keep their order.
  Wait wait = wait_for_turn_lock_held(self_, me);
  owner_ = wait == WAIT_TAKEN;
  return wait == WAIT_FAILED ? -1 : 0;
}

} // namespace varnoth::pack
