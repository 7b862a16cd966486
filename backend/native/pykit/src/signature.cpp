/*
 * Binds a Python call's args tuple and kwargs dict to a declared parameter list, with TypeError
 * messages modelled on CPython's. The constructor counts the positional parameters, and bind uses
 * those counts as index boundaries, so parameters must be declared positional-only first, then
 * other positional, then keyword-only. Slots are filled from args, then keywords, then defaults,
 * with an invalid nb::object meaning not yet given. The first rule broken ends the call.
 */
#include "pykit/signature.h"

#include <string>

namespace pykit {

Signature::Signature(const char* qualname, std::initializer_list<Param> params)
    : Signature(qualname, std::vector<Param>(params)) {}

Signature::Signature(const char* qualname, std::vector<Param> params)
    : qualname_(qualname), params_(std::move(params)) {
    // For (a, /, b, *, c) this gives positional_ = 2 and positional_only_ = 1.
    for (const Param& p : params_) {
        if (p.kind != Param::keyword_only) ++positional_;
        if (p.kind == Param::positional_only) ++positional_only_;
    }
}

namespace {

[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

std::string plural(std::size_t n) {
    return n == 1 ? "" : "s";
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (CPython's format_missing).
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

// Returns one valid object per parameter, in declaration order.
std::vector<nb::object> Signature::bind(nb::handle args, nb::handle kwargs) const {
    const std::string fn = std::string(qualname_) + "()";
    std::vector<nb::object> values(params_.size());
    const std::size_t given = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
    // Surplus positional arguments are left out here and reported only after the keywords are
    // checked.
    for (std::size_t i = 0; i < given && i < positional_; ++i)
        values[i] = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));

    // Keywords first, as CPython does, then the count of positional arguments.
    if (kwargs.is_valid() && !kwargs.is_none()) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next only lends key and value, so a kept value needs its own reference.
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) type_error(fn + " keywords must be strings");
            std::size_t found = params_.size();
            // Starts past the positional-only parameters, whose names can't be used as keywords.
            for (std::size_t i = positional_only_; i < params_.size(); ++i) {
                if (PyUnicode_CompareWithASCIIString(key, params_[i].name) == 0) {
                    found = i;
                    break;
                }
            }
            if (found == params_.size()) {
                // Positional-only names among all the keywords take precedence.
                std::string posonly;
                for (std::size_t i = 0; i < positional_only_; ++i) {
                    if (PyDict_GetItemString(kwargs.ptr(), params_[i].name))
                        posonly += (posonly.empty() ? "" : ", ") + std::string(params_[i].name);
                }
                if (!posonly.empty())
                    type_error(fn +
                               " got some positional-only arguments passed as keyword "
                               "arguments: '" +
                               posonly + "'");
                nb::str name = nb::str(nb::handle(key));
                type_error(fn + " got an unexpected keyword argument '" + name.c_str() + "'");
            }
            // The slot was already filled by position, as when f(a) is called as f(1, a=2).
            if (values[found].is_valid())
                type_error(fn + " got multiple values for argument '" + params_[found].name + "'");
            values[found] = nb::borrow(value);
        }
    }

    if (given > positional_) {
        // The defaults set the lower bound: three positional parameters, one with a default, and
        // four arguments yield "takes from 2 to 3 positional arguments but 4 were given".
        std::size_t defaults = 0, kwonly_given = 0;
        for (std::size_t i = 0; i < params_.size(); ++i) {
            if (i < positional_ && params_[i].default_value.is_valid()) ++defaults;
            if (i >= positional_ && values[i].is_valid()) ++kwonly_given;
        }
        std::string sig =
            defaults ? "from " + std::to_string(positional_ - defaults) + " to " + std::to_string(positional_)
                     : std::to_string(positional_);
        bool many = defaults ? true : positional_ != 1;
        std::string kwonly;
        // With keyword-only arguments also given, the count is spelled out, as in "but 4
        // positional arguments (and 1 keyword-only argument) were given".
        if (kwonly_given)
            kwonly = " positional argument" + plural(given) + " (and " + std::to_string(kwonly_given) +
                     " keyword-only argument" + plural(kwonly_given) + ")";
        type_error(fn + " takes " + sig + " positional argument" + (many ? "s" : "") + " but " +
                   std::to_string(given) + kwonly + (given == 1 && !kwonly_given ? " was" : " were") +
                   " given");
    }

    // The first pass covers positional parameters, the second keyword-only ones, so missing
    // positional arguments are reported first and alone. The names found in a pass go into one
    // message: "f() missing 2 required positional arguments: 'a' and 'b'".
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<const char*> missing;
        std::size_t begin = pass == 0 ? 0 : positional_, end = pass == 0 ? positional_ : params_.size();
        for (std::size_t i = begin; i < end; ++i) {
            if (values[i].is_valid()) continue;
            if (params_[i].default_value.is_valid())
                values[i] = params_[i].default_value;
            else
                missing.push_back(params_[i].name);
        }
        if (!missing.empty())
            type_error(fn + " missing " + std::to_string(missing.size()) + " required " +
                       (pass == 0 ? "positional" : "keyword-only") + " argument" + plural(missing.size()) +
                       ": " + quoted_names(missing));
    }
    return values;
}

}  // namespace pykit
