// pack/pack.h: what the packing unit offers the module frame.
#pragma once

#include "common/python.h"

namespace varnoth::pack {

// Readies the Packer type and binds it as the module attribute `Packer`.
// Returns 0, or -1 with an exception set.
[[nodiscard]] int packer_ready(PyObject *module) noexcept;

// Called once the encoder limits are set and ExtType is imported, to finish
// the Packer type's namespace (its methods) and note what the encoder may
// assume of ExtType. Returns 0, or -1 with an exception set.
[[nodiscard]] int packer_install_methods() noexcept;

// Creates the module function packb. Returns a new reference, or null with an
// exception set.
[[nodiscard]] PyObject *make_packb(PyObject *module) noexcept;

} // namespace varnoth::pack
