// common/lock.h: RAII guards over the interpreter's per-object critical sections.
#pragma once

#include "common/python.h"

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace varnoth {

#ifdef Py_GIL_DISABLED
// The interpreter waits for a taken lock by yielding the CPU about 40 times
// and then parking the thread. Parked waiters are woken one at a time, and
// one that waited over a millisecond is handed the lock while it still waits
// for a CPU. With more threads than cores, a holder descheduled in a run
// makes the threads behind it park; then every thread that reaches that
// dict parks behind them too, and threads that walk one shared list of dicts
// go on in a slow queue of hand-offs (half the throughput at 60 threads on
// 15 cores). So a run waits for a taken lock outside that queue, yielding the
// CPU between looks, for up to RUN_WAIT_NS (a descheduled holder waits for a
// few time slices), and only then through a section.
constexpr uint64_t RUN_WAIT_NS = 20'000'000;
constexpr int YIELDS_PER_CLOCK = 64; // yields between reads of the clock

// Reads the locked bit of the object's mutex only (a read leaves the holder's
// cache line shared, where a failed compare-and-swap takes it away).
inline bool looks_locked(const PyObject *obj) noexcept {
  return (__atomic_load_n(&obj->ob_mutex._bits, __ATOMIC_RELAXED) & 1) != 0;
}

// Takes `mutex` when it is free, with one compare-and-swap and no section
// record; false, with nothing taken, when it is not. The holder may call no
// Python code and must not wait for anything before PyMutex_Unlock: nothing
// would suspend the lock meanwhile.
inline bool try_lock_free(PyMutex *mutex) noexcept {
  uint8_t expected = 0;
  return __atomic_compare_exchange_n(&mutex->_bits, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

inline uint64_t monotonic_ns() noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether one of this thread's active sections holds `mutex` (a caller's
// section on a container that packs itself from its repr(), say): no other
// thread will give it back, and only a section gives it up. The section
// records are read as 3.13 and 3.14 lay them out; other versions are taken
// to hold it, and wait through a section at once.
inline bool held_here(const PyMutex *mutex) noexcept {
#if PY_VERSION_HEX < 0x030F0000
  constexpr uintptr_t inactive = 0x1, two_mutexes = 0x2, tag_bits = 0x3;
  uintptr_t tag = PyThreadState_GetUnchecked()->critical_section;
  // Suspending marks the sections from the innermost on, so the active ones
  // come first.
  while (tag != 0 && (tag & inactive) == 0) {
    const auto *section = reinterpret_cast<const PyCriticalSection *>(tag & ~tag_bits);
    if (section->_cs_mutex == mutex ||
        ((tag & two_mutexes) != 0 &&
         reinterpret_cast<const PyCriticalSection2 *>(section)->_cs_mutex2 == mutex)) {
      return true;
    }
    tag = section->_cs_prev;
  }
  return false;
#else
  (void)mutex;
  return true;
#endif
}

// Waits for a run's lock, seen taken, without parking (see RUN_WAIT_NS) and
// takes it: true once taken, false, with nothing taken, when this thread
// holds it or the wait ran out. The parked-waiters bit is kept, so that the
// unlock still wakes them.
VARNOTH_NOINLINE inline bool take_when_free(PyMutex *mutex) noexcept {
  if (held_here(mutex)) {
    return false;
  }
  uint64_t start = monotonic_ns();
  for (int i = 1;; ++i) {
    uint8_t bits = __atomic_load_n(&mutex->_bits, __ATOMIC_RELAXED);
    if ((bits & 1) == 0) {
      if (__atomic_compare_exchange_n(&mutex->_bits, &bits, static_cast<uint8_t>(bits | 1), false,
                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return true;
      }
      continue;
    }
    if (i % YIELDS_PER_CLOCK == 0 && monotonic_ns() - start > RUN_WAIT_NS) {
      return false;
    }
    // Detached while it yields: a thread that stops the world (a collection
    // started under this very lock, say) waits for every attached thread,
    // and would wait out the whole RUN_WAIT_NS. Detaching suspends the
    // caller's own sections, as parking would; no run's lock is held here.
    Py_BEGIN_ALLOW_THREADS
    sched_yield();
    Py_END_ALLOW_THREADS
  }
}
#endif

// Holds the per-object lock of `obj` for the guard's scope. The section may be
// suspended while the holder blocks in Python code, so it serialises calls but
// does not make a whole method atomic against re-entry from that code. On GIL
// builds the interpreter's calls do nothing, so the guard compiles to nothing
// rather than paying two calls per use in hot loops.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
  explicit CriticalSection(PyObject *obj) noexcept {
    PyCriticalSection_Begin(&section_, obj);
  }
  ~CriticalSection() {
    PyCriticalSection_End(&section_);
  }
#else
  explicit CriticalSection(PyObject *) noexcept {}
#endif
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

#ifdef Py_GIL_DISABLED
private:
  PyCriticalSection section_;
#endif
};

// Holds the lock of `obj` for a run that calls no Python code, takes no other
// lock and never waits: leaves written straight from a list or a dict. A free
// lock is taken with one compare-and-swap and given back with another, where
// the interpreter's pair of calls with their section record costs about 40
// instructions. Having no record is safe only because the run cannot give
// the lock up midway. A taken lock is first waited for as take_when_free
// does, since other threads may lock the same container often for short
// spells (the dicts of one list that every thread packs), and then through a
// section, which the interpreter suspends and resumes correctly, even when
// this thread holds the lock itself through a caller's section (repr() of
// the container calling an item that packs it). Debug builds always use a
// section: there the interpreter's dict functions assert that one holds it.
class RunLock {
public:
#if defined(Py_GIL_DISABLED) && !defined(Py_DEBUG)
  // The locked bit is read before any swap is tried.
  explicit RunLock(PyObject *obj) noexcept : mutex_(&obj->ob_mutex) {
    if (VARNOTH_UNLIKELY(looks_locked(obj) || !try_lock()) &&
        VARNOTH_UNLIKELY(!take_when_free(mutex_))) {
      mutex_ = nullptr;
      PyCriticalSection_Begin(&section_, obj);
    }
  }
  ~RunLock() {
    if (VARNOTH_LIKELY(mutex_ != nullptr)) {
      PyMutex_Unlock(mutex_);
    } else {
      PyCriticalSection_End(&section_);
    }
  }

private:
  bool try_lock() noexcept {
    return try_lock_free(mutex_);
  }
  PyMutex *mutex_; // null when the section holds the lock
  PyCriticalSection section_;
#elif defined(Py_GIL_DISABLED)
  explicit RunLock(PyObject *obj) noexcept : section_(obj) {}

private:
  CriticalSection section_;
#else
  explicit RunLock(PyObject *) noexcept {}
#endif
public:
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;
};

} // namespace varnoth
