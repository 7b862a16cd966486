#pragma once
// What the binding files of clipclock share: the module's refusal type, budgets read from
// `Limits`, the operations' default checkpoints, Python files read through seek/read, and
// small conversions between Python objects and the cores' values.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // one std::string caster in every file of the module

#include "core.h"
#include "records.h"

namespace clipclock::py {

namespace nb = nanobind;

// What the module makes once at import: its refusal class and the default checkpoints
// (held by the functions' defaults), which the cores skip calling.
struct State {
    nb::object unsupported;
    std::vector<PyObject*> noops;
};
State& state();

nb::handle unsupported();
[[noreturn]] void raise_unsupported(const std::string& reason);
// `raise Unsupported(reason) from cause`.
[[noreturn]] void raise_unsupported_from(const std::string& reason, const nb::python_error& cause);

// Runs `fn`, turning a refusal of the cores into the Python `Unsupported`.
template <typename Fn>
decltype(auto) guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const Unsupported& e) {
        raise_unsupported(e.reason);
    }
}

// A default checkpoint that does nothing; the cores skip calling it.
nb::object noop(const char* name);
Checkpoint checkpoint_of(nb::handle fn);

// An integer as 64 bits: values beyond saturate, which keeps every comparison with the
// counts and sizes of a file. Non-integers raise TypeError, as range() does.
int64_t clamped(nb::handle v);
int64_t budget(nb::handle limits, const char* name);
Limits limits_of(nb::handle limits);

// str(v), obj[key], int(v)
nb::str str_of(nb::handle v);
nb::object item(nb::handle obj, const char* key);
nb::object int_of(nb::handle v);
// A Python int of any 128-bit value.
nb::object pyint(Int v);
// The bytes of a bytes-like object.
std::string bytes_of(nb::handle data);
// The UTF-8 text of a str.
std::string utf8_of(nb::handle text);

// Runs `fn` with the value of a context manager's scope, as a `with` statement does; the
// facility's scopes never swallow an error, so none is swallowed here.
void in_scope(nb::handle manager, const std::function<void(nb::handle)>& fn);

// The rational object of num / den (den > 0), in lowest terms.
nb::dict rational_text(uint64_t num, uint64_t den);

// A Python file read through its seek(pos) and read(n) only.
class PyFileSource final : public ByteSource {
public:
    explicit PyFileSource(nb::handle file) : file_(nb::borrow(file)) {}
    int64_t seek_end() override;
    void seek(int64_t pos) override;
    std::string read(int64_t n) override;

private:
    nb::object file_;
};

// The module's functions, in the order the module binds them.
void add_frame(nb::module_& m);        // constants, Unsupported, Cancelled, Limits, rational
void add_identity(nb::module_& m);     // file_lease, _fd_matches, digest_stream
void add_container(nb::module_& m);    // _Boxes ... iter_zero
void add_records(nb::module_& m);      // _integer, validate_records
void add_children(nb::module_& m);     // _terminate, child_lines
void add_observation(nb::module_& m);  // tool_profile, probe_argv, observe_clip, _verify_trace
void add_typing_names(nb::module_& m);  // Rational, EditEntry, ContainerTiming, PhysicalKey, JobHandle
void add_manifest(nb::module_& m);     // commit_manifest ... _validate_supported_manifest

}  // namespace clipclock::py
