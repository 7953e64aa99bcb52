// common/lock.h: RAII guards over the interpreter's per-object critical sections.
#pragma once

#include "common/python.h"

#include <sched.h>
#include <time.h>

#include <cstdint>

namespace varnoth {

// Tags a section on an object that other threads lock often for short
// spells, such as the dicts of one list that every thread packs.
struct Contended {};
inline constexpr Contended contended{};

#ifdef Py_GIL_DISABLED
// The interpreter waits for a taken lock by yielding the CPU about 40 times
// and then parking the thread; parked waiters are woken one at a time, each
// wake costing tens of microseconds. That suits short waits, and was measured
// best for them (8 threads packing one list on 15 cores): any wait of our own
// in front of it, pauses or yields, made that case about 10% slower. But with
// more threads than cores a holder waiting for a CPU makes the others park,
// and the wakes queue up. So a thread whose wait for a contended lock lasted
// more than LONG_WAIT_NS waits for the next CONTENDED_MEMORY of them with up
// to CONTENDED_YIELDS sched_yield calls of its own first, which give a CPU
// to the holder (or to other work) without parking. With nothing else to run
// each yield returns at once (about 1.4 us on a KVM guest), so the bound keeps
// that burn to a millisecond or two before the interpreter parks the thread.
constexpr uint64_t LONG_WAIT_NS = 50'000;
constexpr int CONTENDED_MEMORY = 256;
constexpr int CONTENDED_YIELDS = 1000;

// Contended waits this thread still yields for; thread-local, so no other
// thread ever writes it.
inline thread_local int yield_for_waits = 0;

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

// Begins `section` on `obj`, whose lock was seen taken.
VARNOTH_NOINLINE inline void begin_contended(PyCriticalSection *section, PyObject *obj) noexcept {
  uint64_t start = monotonic_ns();
  if (yield_for_waits > 0) {
    for (int i = 0; i < CONTENDED_YIELDS && looks_locked(obj); ++i) {
      sched_yield();
    }
  }
  PyCriticalSection_Begin(section, obj);
  if (monotonic_ns() - start > LONG_WAIT_NS) {
    yield_for_waits = CONTENDED_MEMORY;
  } else if (yield_for_waits > 0) {
    --yield_for_waits;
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
  // See begin_contended: an untaken lock costs one more read.
  CriticalSection(PyObject *obj, Contended) noexcept {
    if (VARNOTH_LIKELY(!looks_locked(obj))) {
      PyCriticalSection_Begin(&section_, obj);
    } else {
      begin_contended(&section_, obj);
    }
  }
  ~CriticalSection() {
    PyCriticalSection_End(&section_);
  }
#else
  explicit CriticalSection(PyObject *) noexcept {}
  CriticalSection(PyObject *, Contended) noexcept {}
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
// the lock up midway. A taken lock, another thread's or this thread's own
// through a caller's section (repr() of the container calling an item that
// packs it), is waited for through a section, which the interpreter suspends
// and resumes correctly. Debug builds always use a section: there the
// interpreter's dict functions assert that one holds the lock.
class RunLock {
public:
#if defined(Py_GIL_DISABLED) && !defined(Py_DEBUG)
  explicit RunLock(PyObject *obj) noexcept : mutex_(&obj->ob_mutex) {
    if (VARNOTH_UNLIKELY(!try_lock())) {
      mutex_ = nullptr;
      PyCriticalSection_Begin(&section_, obj);
    }
  }
  // See begin_contended: the locked bit is read before any swap is tried.
  RunLock(PyObject *obj, Contended) noexcept : mutex_(&obj->ob_mutex) {
    if (VARNOTH_UNLIKELY(looks_locked(obj) || !try_lock())) {
      mutex_ = nullptr;
      begin_contended(&section_, obj);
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
  RunLock(PyObject *obj, Contended) noexcept : section_(obj, contended) {}

private:
  CriticalSection section_;
#else
  explicit RunLock(PyObject *) noexcept {}
  RunLock(PyObject *, Contended) noexcept {}
#endif
public:
  RunLock(const RunLock &) = delete;
  RunLock &operator=(const RunLock &) = delete;
};

} // namespace varnoth
