/*
 * Adds a "file:" prefix to paths that need one, and runs a child process with its output captured.
 */
#include "pykit/process.h"

#include "mediapath/mediapath.h"
#include "pykit/module.h"

namespace pykit {

using mediapath::needs_file_prefix;

// Accepts what os.fspath accepts and keeps the result's type, so a bytes path is never decoded.
nb::object media_path_arg(nb::handle path) {
    PyObject* raw = PyOS_FSPath(path.ptr());
    if (!raw) throw nb::python_error();
    nb::object p = nb::steal(raw);
    PyObject* joined;
    if (PyBytes_Check(p.ptr())) {
        const char* s = PyBytes_AS_STRING(p.ptr());
        // Without the unsigned char step, a byte from 0x80 up could be sign-extended into a huge
        // code point.
        auto at = [s](Py_ssize_t i) { return static_cast<Py_UCS4>(static_cast<unsigned char>(s[i])); };
        if (!needs_file_prefix(PyBytes_GET_SIZE(p.ptr()), at)) return p;
        joined = PyBytes_FromString("file:");
        // PyBytes_Concat replaces joined, leaves a null one alone and sets it to null on failure,
        // so the one check below covers both calls.
        PyBytes_Concat(&joined, p.ptr());
    } else {
        PyObject* s = p.ptr();
        auto at = [s](Py_ssize_t i) { return PyUnicode_READ_CHAR(s, i); };
        if (!needs_file_prefix(PyUnicode_GET_LENGTH(s), at)) return p;
        joined = PyUnicode_Concat(nb::str("file:").ptr(), s);
    }
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

// With stdin on DEVNULL the child cannot wait for the parent's input.
nb::object run_child(nb::handle argv, nb::handle timeout, bool text, bool check) {
    nb::module_ subprocess = nb::module_::import_("subprocess");
    return subprocess.attr("run")(argv, nb::arg("stdin") = subprocess.attr("DEVNULL"),
                                  nb::arg("capture_output") = true, nb::arg("timeout") = timeout,
                                  nb::arg("text") = text, nb::arg("check") = check);
}

}  // namespace pykit
