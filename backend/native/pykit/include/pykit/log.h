#pragma once
// Logging and trace events, both with the GIL held.
//
// At init:   m.attr("logger") = pykit::get_logger(m);
//            pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});
// At a call: pykit::module_global(self, "logger").attr("warning")("Decodifica fallita: %s", path);
//            pykit::emit(self, "warning", "corvane.xcorr.peak_below_threshold",
//                        {{"clip", nb::none()}, {"peak_value", 0.1234}});
// The template and its arguments go to the logger unformatted, so handlers and caplog
// see record.msg and record.args; pass exc_info=err.value() to log a caught error.
#include "pykit/module.h"

namespace pykit {

// logging.getLogger(<the module's dotted name>).
nb::object get_logger(nb::handle module);

// emit(level, event, **fields) through the module's `emit` global, read at call time.
// Fields keep the given order; whatever emit raises propagates.
void emit(nb::handle module, const char* level, const char* event, std::initializer_list<Kw> fields);

}  // namespace pykit
