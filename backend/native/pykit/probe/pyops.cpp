// Probe bindings of the kit's Python operations.
#include "pykit/pyops.h"
#include "probe.h"

namespace pykit::probe {
namespace {

template <int N>
nb::tuple unpacked(nb::handle x) {
    auto values = unpack<N>(x);
    nb::list out;
    for (const nb::object& v : values) out.append(v);
    return nb::tuple(out);
}

void bind(nb::module_& m) {
    m.def("unpack2", &unpacked<2>, nb::arg("x").none());
    m.def("unpack3", &unpacked<3>, nb::arg("x").none());
    // The groups of `keys` by first occurrence: [(key, [positions]), ...].
    m.def("grouped_positions", [](nb::handle keys) {
        Grouped<int> groups;
        int i = 0;
        for (nb::handle k : keys) groups.at(k).push_back(i++);
        nb::list out;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            nb::list positions;
            for (int p : groups.items(g)) positions.append(p);
            out.append(nb::make_tuple(groups.key(g), positions));
        }
        return out;
    });
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
