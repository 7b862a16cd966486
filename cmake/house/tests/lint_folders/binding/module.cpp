// A binding's unit: nanobind's header, the module's own, and a message that breaks a rule.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <filesystem>
#include <iostream>

#include "part.h"

namespace nb = nanobind;

namespace {
void read_clip(const std::string& name) {
    const std::filesystem::path clip = binding_part::folder() / name;
    std::cerr << "cannot read " << clip.string() << '\n';  // finds: message-shows-unshown
}
}  // namespace

NB_MODULE(binding, m) { m.def("read_clip", &read_clip); }
