// framebox: proves the picture geometry of an original camera file (a MOV/MP4 container or
// an MXF OP1a file) from the file's own bytes: raw size, square pixels and identity
// orientation of its single video stream, held against the probe report and bound to the
// leases of the file and of the probe tool. The readers run in a Python-free core (core.h);
// the binding files bind the records, the leases, the entry and the readers.
#include <nanobind/nanobind.h>

#include "binding.h"
#include "pykit/module.h"

namespace nb = nanobind;

NB_MODULE(framebox, m) {
    pykit::make_state<framebox::py::State>();
    m.doc() =
        "Picture geometry.\n\n"
        "Proves the raw size, square pixels and identity orientation of an original MOV/MP4 or MXF OP1a\n"
        "file's single video stream from its own bytes, or refuses it with a reason.";

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const framebox::Refusal& e) {
            PyErr_SetObject(framebox::py::state().unsupported.ptr(),
                            nb::str(e.message.c_str(), e.message.size()).ptr());
        }
    });

    framebox::py::add_records(m);
    framebox::py::add_readers(m);
    framebox::py::add_mxf(m);
    framebox::py::add_entry(m);
}
