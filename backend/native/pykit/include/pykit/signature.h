#pragma once
// Binding call arguments the way CPython binds a call to a Python function, with its
// own TypeError messages ("f() missing 1 required keyword-only argument: 'x'"). For the
// few functions that must give CPython's text; elsewhere nanobind's own argument
// handling (nb::arg, nb::kw_only) serves.
//
//   static const pykit::Signature sig("motion_filter", {
//       {"motion"}, {"in_frame", pykit::Param::keyword_only},
//       {"out_frame", pykit::Param::keyword_only}});
//   m.def("motion_filter", [](nb::args args, nb::kwargs kwargs) {
//       auto [motion, in_frame, out_frame] = sig.bind<3>(args, kwargs);
//       ...
//   });
#include <array>
#include <initializer_list>
#include <vector>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

struct Param {
    enum Kind { positional_only, positional_or_keyword, keyword_only };
    const char* name;
    Kind kind = positional_or_keyword;
    nb::object default_value{};  // unset: required
};

class Signature {
public:
    // Parameters in declaration order: positional-only, then positional-or-keyword,
    // then keyword-only. No *args or **kwargs.
    Signature(const char* qualname, std::initializer_list<Param> params);
    Signature(const char* qualname, std::vector<Param> params);

    // The argument of every parameter, in declaration order (defaults filled in), or
    // TypeError with CPython's message, checked in CPython's order.
    std::vector<nb::object> bind(nb::handle args, nb::handle kwargs) const;

    template <std::size_t N>
    std::array<nb::object, N> bind(nb::handle args, nb::handle kwargs) const {
        std::vector<nb::object> v = bind(args, kwargs);
        std::array<nb::object, N> out;
        for (std::size_t i = 0; i < N && i < v.size(); ++i) out[i] = std::move(v[i]);
        return out;
    }

private:
    const char* qualname_;
    std::vector<Param> params_;
    std::size_t positional_ = 0;  // positional-only + positional-or-keyword
    std::size_t positional_only_ = 0;
};

}  // namespace pykit
