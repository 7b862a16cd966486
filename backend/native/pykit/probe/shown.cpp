// Probe bindings of shown, the one quoter of the messages, for the test that holds its Python
// face to it: bytes in, the shown text's bytes out.
#include <string_view>

#include "probe.h"
#include "shown/shown.h"

namespace pykit::probe {
namespace {

nb::bytes as_bytes(const std::string& text) {
    return nb::bytes(text.data(), text.size());
}

std::string_view view(const nb::bytes& data) {
    return {data.c_str(), data.size()};
}

void bind(nb::module_& m) {
    m.def("shown_name", [](nb::bytes text) { return as_bytes(shown::name(view(text))); });
    m.def("shown_quoted", [](nb::bytes text) { return as_bytes(shown::quoted(view(text))); });
    m.def("shown_user", [](uid_t uid) { return as_bytes(shown::user(uid)); });
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
