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

NB_MODULE(binding, m) {
    m.doc() = "A binding the house rules' tests read: one function that reports a clip it cannot read.";
    m.def("read_clip", &read_clip, nb::arg("name"),
          "Reports on standard error that the clip `name` of the clips' folder cannot be read.");
}
