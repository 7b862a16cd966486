/*
 * Fetches the logger named after a module and passes structured events on to that module's own
 * global emit.
 */
#include "pykit/log.h"

namespace pykit {

nb::object get_logger(nb::handle module) {
    return import_attr("logging", "getLogger")(module_name(module));
}

void emit(nb::handle module, const char* level, const char* event, std::initializer_list<Kw> fields) {
    nb::object fn = module_global(module, "emit");
    call_kw(fn, nb::make_tuple(nb::str(level), nb::str(event)), fields);
}

}  // namespace pykit
