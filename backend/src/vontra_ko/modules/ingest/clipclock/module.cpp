// clipclock: proves the exact constant-frame-rate timing of one video clip from its
// MOV/MP4 container, checks it frame by frame against the pinned ffprobe, and commits and
// loads the timing observation manifest; what cannot be proven is refused with a reason
// code. The container proof and the record grammar run in Python-free cores (core.h,
// records.h); the binding files bind them and the observation's steps to Python.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/module.h"

namespace nb = nanobind;

NB_MODULE(clipclock, m) {
    pykit::make_state<clipclock::py::State>();
    m.doc() =
        "Ingest timing.\n\n"
        "Proves a video clip's exact constant-frame-rate timing from its MOV/MP4 container and confirms\n"
        "it frame by frame with the pinned ffprobe, or refuses it with a reason code; commits and loads\n"
        "the timing observation manifest.";
    pykit::bind_names(m, "vontra_ko.modules.jobs.children", {"CHILDREN", "background_cmd"});

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const clipclock::Unsupported& e) {
            PyErr_SetObject(clipclock::py::unsupported().ptr(),
                            nb::str(e.reason.c_str(), e.reason.size()).ptr());
        }
    });

    clipclock::py::add_typing_names(m);
    clipclock::py::add_frame(m);
    clipclock::py::add_identity(m);
    clipclock::py::add_container(m);
    clipclock::py::add_records(m);
    clipclock::py::add_children(m);
    clipclock::py::add_observation(m);
    clipclock::py::add_manifest(m);
}
