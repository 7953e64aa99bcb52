// fuzz/harness.cpp: libFuzzer entry that embeds the interpreter once and hands each input to fuzz_targets.py.
//
// Built once per target with -DVARNOTH_FUZZ_TARGET=<function name in fuzz_targets.py>.
// The checks themselves are Python (fuzz/fuzz_targets.py) so that they read
// like the tests; this file only starts the interpreter, calls the function
// and turns an unexpected Python exception into a crash libFuzzer records.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef VARNOTH_FUZZ_TARGET
#error "define VARNOTH_FUZZ_TARGET as the name of a function in fuzz_targets.py"
#endif
#define VARNOTH_STR2(x) #x
#define VARNOTH_STR(x) VARNOTH_STR2(x)

namespace {

PyObject *target = nullptr; // strong; lives as long as the process

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  if (PyErr_Occurred()) {
    PyErr_Print();
  }
  std::fflush(stderr);
  std::abort();
}

void start_interpreter() {
  // Plain malloc for every block, so that AddressSanitizer sees each object
  // and buffer separately instead of one large arena.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // sys.path comes from PYTHONPATH (set by fuzz/run.sh): the directory the
  // sanitized varnoth is installed in, and fuzz/ for fuzz_targets.py.
  config.install_signal_handlers = 0; // libFuzzer owns SIGINT and friends
  config.parse_argv = 0;
  status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  start_interpreter();
  PyObject *mod = PyImport_ImportModule("fuzz_targets");
  if (mod == nullptr) {
    die("cannot import fuzz_targets (is fuzz/ on PYTHONPATH?)");
  }
  target = PyObject_GetAttrString(mod, VARNOTH_STR(VARNOTH_FUZZ_TARGET));
  Py_DECREF(mod);
  if (target == nullptr) {
    die("fuzz_targets has no function " VARNOTH_STR(VARNOTH_FUZZ_TARGET));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  PyObject *arg = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                            static_cast<Py_ssize_t>(size));
  if (arg == nullptr) {
    die("cannot make the input bytes");
  }
  PyObject *res = PyObject_CallOneArg(target, arg);
  Py_DECREF(arg);
  if (res == nullptr) {
    // fuzz_targets lets only unexpected exceptions escape: a wrong exception
    // type, a failed agreement check, a lost value.
    die("check failed for this input");
  }
  Py_DECREF(res);
  return 0;
}
