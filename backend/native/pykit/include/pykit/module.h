#pragma once
// Module conventions: names bound at load and read from the module's own dict at call
// time (as Python reads its globals), imports, and keyword fields for calls.
#include <nanobind/nanobind.h>
#include <initializer_list>

namespace pykit {

namespace nb = nanobind;

// The value bound to `name` in the module's own dict, read now (as Python reads a
// global), so that a test replacing the attribute is seen by the next call.
// An unbound name raises NameError.
nb::object module_global(nb::handle module, const char* name);

// The module's dotted name (its __name__).
nb::str module_name(nb::handle module);

// `from <dotted> import <name>`: the attribute, or the submodule of that name;
// ImportError with Python's message when neither exists.
nb::object import_attr(const char* dotted, const char* name);

// `from <dotted> import a, b, c` at module init: each name becomes an attribute of
// `module`, in the given order. A missing name raises ImportError and so fails the
// module's own import.
void bind_names(nb::handle module, const char* dotted, std::initializer_list<const char*> names);

// `from <dotted> import <name> as <as_name>`.
void bind_name_as(nb::handle module, const char* dotted, const char* name, const char* as_name);

// One keyword argument of a call built in C++: {"name", value}. Values are cast with
// nanobind (double -> float, long -> int, const char* -> str, nb::object as is).
struct Kw {
    const char* name;
    nb::object value;
    template <typename T>
    Kw(const char* n, T&& v) : name(n), value(nb::cast(std::forward<T>(v))) {}
};

// fn(*args, **{fields in order}); `args` is a tuple.
nb::object call_kw(nb::handle fn, nb::handle args, std::initializer_list<Kw> fields);

// Per-module state: the one struct of objects a module makes or looks up once at import
// (types, records, interned texts, library functions). NB_MODULE creates it with
// make_state<State>() and fills it; the module's code reads it with state<State>(). It is
// never freed: its Python references must outlive the interpreter's finalisation. A new
// import makes a new one (the old one is left alone). Each .so has its own copy, so it
// holds nothing another module must see (see the kit README). A State read from several
// files of a module must be a named type, not one in an anonymous namespace.
template <class T>
struct ModuleState {
    static inline T* instance = nullptr;
};
template <class T>
T& make_state() {
    ModuleState<T>::instance = new T();
    return *ModuleState<T>::instance;
}
template <class T>
T& state() {
    return *ModuleState<T>::instance;
}

}  // namespace pykit
