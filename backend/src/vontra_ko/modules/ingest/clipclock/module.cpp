// clipclock: proves the exact constant-frame-rate timing of one video clip from its
// MOV/MP4 container, or refuses it with a reason code. The container proof runs in a
// Python-free core (core.h); the binding files bind it to Python.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/module.h"

namespace nb = nanobind;

NB_MODULE(clipclock, m) {
    pykit::make_state<clipclock::py::State>();
    m.doc() =
        "Ingest timing: proves a video clip's exact constant-frame-rate timing from its "
        "MOV/MP4 container, or refuses it with a reason code.";
    pykit::bind_names(m, "vontra_ko.modules.jobs.children", {"CHILDREN", "background_cmd"});

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const clipclock::Unsupported& e) {
            PyErr_SetObject(clipclock::py::unsupported().ptr(),
                            nb::str(e.reason.c_str(), e.reason.size()).ptr());
        }
    });

    clipclock::py::add_frame(m);
    clipclock::py::add_identity(m);
    clipclock::py::add_container(m);
}
