// pack/turn.cpp: the Packer's turn, and the wait-for graph that keeps waits between Packers from
// deadlocking.
#include <atomic>

#include "pack/messages.h"
#include "pack/packer.h"

namespace varnoth::pack {
namespace {

// A thread blocked until a Packer's turn is handed to it. It lives on that
// thread's stack and sits in the graph's list from the moment it registers
// until the thread giving the turn back unlinks it and unlocks `wake`.
struct TurnWaiter {
  PyThreadState *thread;
  Packer *packer;
  PyMutex wake; // held from registration until the hand-over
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
};
WaitGraph graph; // zero-filled: unlocked and empty

PyThreadState *owner_of(Packer *self) noexcept {
  return std::atomic_ref<PyThreadState *>(self->turn_owner).load(std::memory_order_relaxed);
}

void set_owner(Packer *self, PyThreadState *thread) noexcept {
  std::atomic_ref<PyThreadState *>(self->turn_owner).store(thread, std::memory_order_relaxed);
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
    PyThreadState *owner = owner_of(packer);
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

// Another thread holds the turn of `self`. Blocks, detached from the
// interpreter (so the section is suspended meanwhile), until the turn is
// handed to this thread, and returns true; or returns false at once when
// waiting would deadlock.
bool wait_for_turn_lock_held(Packer *self, PyThreadState *me) noexcept {
  PyMutex_Lock(&graph.lock); // blocking here suspends the section too: look again below
  if (owner_of(self) == nullptr) {
    set_owner(self, me);
    PyMutex_Unlock(&graph.lock);
    return true;
  }
  if (closes_cycle_graph_held(self, me)) {
    PyMutex_Unlock(&graph.lock);
    return false;
  }
  TurnWaiter waiter{me, self, PyMutex{}, nullptr};
  PyMutex_Lock(&waiter.wake); // free: nobody else knows it yet
  TurnWaiter **link = &graph.head;
  while (*link != nullptr) {
    link = &(*link)->next;
  }
  *link = &waiter;
  ++graph.count;
  ++self->turn_waiters;
  PyMutex_Unlock(&graph.lock);
  PyMutex_Lock(&waiter.wake); // the owner's hand-over unlocks it
  return true;
}

// Gives the turn of `self` to its oldest waiter, which `turn_waiters` says
// exists.
VARNOTH_NOINLINE void hand_over_lock_held(Packer *self) noexcept {
  PyMutex_Lock(&graph.lock); // may suspend the section; the turn stays ours meanwhile
  TurnWaiter **link = &graph.head;
  while (*link != nullptr && (*link)->packer != self) {
    link = &(*link)->next;
  }
  TurnWaiter *next = *link;
  if (next == nullptr) {
    set_owner(self, nullptr);
  } else {
    *link = next->next;
    --graph.count;
    --self->turn_waiters;
    set_owner(self, next->thread);
    PyMutex_Unlock(&next->wake); // last use: its thread may return at once
  }
  PyMutex_Unlock(&graph.lock);
}

VARNOTH_COLD int refuse(const char *text) noexcept {
  PyErr_SetString(PyExc_RuntimeError, text);
  return -1;
}

} // namespace

PackerTurn::PackerTurn(Packer *self) noexcept : self_(self) {
#ifdef Py_GIL_DISABLED
  PyCriticalSection_Begin(&section_, reinterpret_cast<PyObject *>(self));
#endif
}

PackerTurn::~PackerTurn() {
  if (owner_) {
    if (VARNOTH_LIKELY(self_->turn_waiters == 0)) {
      set_owner(self_, nullptr);
    } else {
      hand_over_lock_held(self_);
    }
  }
#ifdef Py_GIL_DISABLED
  PyCriticalSection_End(&section_);
#endif
}

int PackerTurn::take(const char *reentered) noexcept {
  PyThreadState *me = PyThreadState_Get();
  PyThreadState *owner = owner_of(self_);
  if (VARNOTH_LIKELY(owner == nullptr)) {
    set_owner(self_, me); // no waiters either: a turn given back with waiters is handed over
    owner_ = true;
    return 0;
  }
  if (owner == me) {
    return refuse(reentered != nullptr ? reentered : msg::REENTERED);
  }
  if (!wait_for_turn_lock_held(self_, me)) {
    return refuse(msg::CONTENDED);
  }
  owner_ = true;
  return 0;
}

void PackerTurn::wait_idle() noexcept {
  PyThreadState *owner = owner_of(self_);
  if (VARNOTH_LIKELY(owner == nullptr)) {
    return;
  }
  PyThreadState *me = PyThreadState_Get();
  if (owner == me) {
    return; // this thread's own call, from one of its hooks
  }
  // A turn handed over is held until this call ends, so that the waiters
  // behind it keep their order.
  owner_ = wait_for_turn_lock_held(self_, me);
}

} // namespace varnoth::pack
