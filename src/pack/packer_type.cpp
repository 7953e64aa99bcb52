// pack/packer_type.cpp: the Packer type (placeholder until the packing side lands).
#include "pack/pack.h"

namespace varnoth::pack {

int packer_ready(PyObject *) noexcept { return 0; }
int packer_install_methods() noexcept { return 0; }

} // namespace varnoth::pack
