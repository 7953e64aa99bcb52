// common/args.cpp: argument binding by Python's rules, and the conversions of option values.
#include "common/args.h"

#include "common/messages.h"
#include "common/ref.h"

namespace varnoth {

namespace {

// Two wordings, chosen by whether some positional parameters have defaults. With required 1,
// positional 3 and nargs 4 the text is "takes from 1 to 3 positional arguments but 4 were given";
// with required equal to positional a single number is enough. Returns -1, so callers can return
// the call itself.
VARNOTH_COLD int too_many_positional(const Signature &sig, Py_ssize_t nargs) noexcept {
  const char *verb = nargs == 1 ? "was" : "were";
  if (sig.required < sig.positional) {
    PyErr_Format(PyExc_TypeError, msg::TOO_MANY_POSITIONAL_RANGE, sig.name, sig.required,
                 sig.positional, nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, msg::TOO_MANY_POSITIONAL, sig.name, sig.positional,
                 sig.positional == 1 ? "" : "s", nargs, verb);
  }
  return -1;
}

// Rescans the required slots to gather every missing name, so one error reports them all.
// check_required calls it only after finding a null slot, so count is at least 1 and the index
// count - 1 below is valid.
VARNOTH_COLD int missing_arguments(const Signature &sig, PyObject *const *out) noexcept {
  Ref missing = Ref::steal(PyList_New(0));
  if (!missing) {
    return -1;
  }
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", sig.names[i]));
      if (!quoted || PyList_Append(missing.get(), quoted.get()) < 0) {
        return -1;
      }
    }
  }
  Py_ssize_t count = PyList_GET_SIZE(missing.get());
  Ref text;
  if (count == 1) {
    text = Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
  } else {
    // 'a' and 'b', or 'a', 'b', and 'c', as Python words it.
    Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), count - 1));
    // Assigning null to the slice deletes the last name from the list, which is why `last` holds
    // its own reference. For three names the join then gives 'a', 'b' and the format adds the
    // final part: 'a', 'b', and 'c'. For two, the join yields the first name alone.
    if (PyList_SetSlice(missing.get(), count - 1, count, nullptr) < 0) {
      return -1;
    }
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    Ref head = sep ? Ref::steal(PyUnicode_Join(sep.get(), missing.get())) : Ref();
    if (!head) {
      return -1;
    }
    text = Ref::steal(
        PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
    if (!text) {
      return -1;
    }
  }
  PyErr_Format(PyExc_TypeError, msg::MISSING_ARGUMENTS, sig.name, count, count == 1 ? "" : "s",
               text.get());
  return -1;
}

// Stores keyword `kw` = `value` in its slot of `out`. Keywords are almost
// always interned, so identity decides before any comparison.
int bind_keyword(const Signature &sig, PyObject *kw, PyObject *value, PyObject **out) noexcept {
  int found = -1;
  for (int i = 0; i < sig.params; ++i) {
    if (kw == sig.names[i]) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    // Checked only after the identity pass missed, since a match there is one of our own names.
    // The comparison below needs a str.
    if (VARNOTH_UNLIKELY(!PyUnicode_Check(kw))) {
      PyErr_SetString(PyExc_TypeError, msg::KEYWORDS_MUST_BE_STRINGS);
      return -1;
    }
    // Second pass by content, for an equal keyword that is a different object, such as a str built
    // at run time and passed through **kwargs.
    for (int i = 0; i < sig.params; ++i) {
      if (PyUnicode_Compare(kw, sig.names[i]) == 0) {
        found = i;
        break;
      }
    }
    // PyUnicode_Compare returns -1 both for "less than" and for an error, so the loop cannot tell
    // them apart; the error indicator decides here, before the keyword is reported as unexpected.
    if (PyErr_Occurred()) {
      return -1;
    }
  }
  if (found < 0) {
    PyErr_Format(PyExc_TypeError, msg::UNEXPECTED_KEYWORD, sig.name, kw);
    return -1;
  }
  // A filled slot means the parameter was already given, by position or by an earlier keyword:
  // f(1, a=2) where `a` comes first.
  if (out[found] != nullptr) {
    PyErr_Format(PyExc_TypeError, msg::DUPLICATE_ARGUMENT, sig.name, sig.names[found]);
    return -1;
  }
  out[found] = value;
  return 0;
}

int check_required(const Signature &sig, PyObject *const *out) noexcept {
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      return missing_arguments(sig, out);
    }
  }
  return 0;
}

} // namespace

int bind_arguments(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **out) noexcept {
  // Must precede the copy: a surplus argument would land in a keyword-only slot or beyond the end
  // of `out`.
  if (nargs > sig.positional) {
    return too_many_positional(sig, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[i] = args[i];
  }
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Fast calls put the keyword values directly after the positional ones: with nargs 2, the
      // first keyword's value is args[2]. So nargs has to be the plain count, without the
      // vectorcall offset flag.
      if (bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out) < 0) {
        return -1;
      }
    }
  }
  // Only now, because a required parameter may have been given by keyword.
  return check_required(sig, out);
}

int bind_tuple_and_dict(const Signature &sig, PyObject *args, PyObject *kwds,
                        PyObject **out) noexcept {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.positional) {
    return too_many_positional(sig, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[i] = PyTuple_GET_ITEM(args, i);
  }
  if (kwds != nullptr) {
    // The call's own dict: no other thread can see it.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      if (bind_keyword(sig, key, value, out) < 0) {
        return -1;
      }
    }
  }
  return check_required(sig, out);
}

int intern_strings(PyObject **slots, const char *const *texts, int n) noexcept {
  for (int i = 0; i < n; ++i) {
    // On failure the slots filled so far stay set, so a repeated call goes on from the first null
    // one.
    if (slots[i] == nullptr) {
      slots[i] = PyUnicode_InternFromString(texts[i]);
      if (slots[i] == nullptr) {
        return -1;
      }
    }
  }
  return 0;
}

PyObject *as_integer(PyObject *obj) noexcept {
  // Subclasses of int, bool included, are returned unchanged, without calling an __int__ they
  // override.
  if (PyLong_Check(obj)) {
    return Py_NewRef(obj);
  }
  PyNumberMethods *nb = Py_TYPE(obj)->tp_as_number;
  if (nb != nullptr && nb->nb_int != nullptr) {
    PyObject *num = nb->nb_int(obj);
    // The slot is called directly, so nothing else has checked its result type. The message reads
    // the type name from `num`, hence the release comes after it.
    if (num != nullptr && !PyLong_Check(num)) {
      PyErr_Format(PyExc_TypeError, msg::INT_RETURNED_NON_INT, Py_TYPE(num)->tp_name);
      Py_DECREF(num);
      return nullptr;
    }
    return num;
  }
  if (nb != nullptr && nb->nb_index != nullptr) {
    return PyNumber_Index(obj);
  }
  PyErr_SetString(PyExc_TypeError, msg::INTEGER_REQUIRED);
  return nullptr;
}

int as_int32(PyObject *obj, int32_t *out) noexcept {
  Ref num = Ref::steal(as_integer(obj));
  if (!num) {
    return -1;
  }
  int overflow = 0;
  // A value beyond long long sets `overflow` without raising, so 2**70 and 2**40 both end in the
  // same OverflowError below: the first through the flag, the second through the range test.
  long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) {
    return -1;
  }
  if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, msg::INT32_OVERFLOW);
    return -1;
  }
  *out = static_cast<int32_t>(v);
  return 0;
}

int as_int64(PyObject *obj, int64_t *out) noexcept {
  Ref num = Ref::steal(as_integer(obj));
  if (!num) {
    return -1;
  }
  long long v = PyLong_AsLongLong(num.get());
  // -1 is also a legitimate value, so only the error indicator tells it from a failure.
  if (v == -1 && PyErr_Occurred()) {
    return -1;
  }
  *out = v;
  return 0;
}

int as_uint64(PyObject *obj, uint64_t *out) noexcept {
  Ref num = Ref::steal(as_integer(obj));
  if (!num) {
    return -1;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(num.get());
  // The error value equals 2**64 - 1, a valid input, so the indicator is consulted here too. A
  // negative int raises OverflowError instead of wrapping.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return -1;
  }
  *out = v;
  return 0;
}

int as_ssize(PyObject *obj, Py_ssize_t *out) noexcept {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) {
    return -1;
  }
  Py_ssize_t v = PyLong_AsSsize_t(index.get());
  if (v == -1 && PyErr_Occurred()) {
    return -1;
  }
  *out = v;
  return 0;
}

} // namespace varnoth
