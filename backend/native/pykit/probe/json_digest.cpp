// Probe bindings of the kit's json.dumps writer and digests.
#include <nanobind/stl/string.h>

#include "probe.h"
#include "pykit/digest.h"
#include "pykit/json.h"

namespace pykit::probe {
namespace {

JsonOptions options(bool sort_keys, const std::string& item_sep, const std::string& key_sep,
                    bool ensure_ascii, bool allow_nan, nb::handle default_fn) {
    // Initialised by position, so the order must follow the members of JsonOptions; swapping the
    // two separators would still compile. The strings and default_fn come from the calling
    // lambda's parameters, which live until the writer returns.
    return {sort_keys, item_sep, key_sep, ensure_ascii, allow_nan, default_fn};
}

void bind(nb::module_& m) {
    // obj and default carry none() because nanobind otherwise refuses None for an argument, and
    // None is itself a value that JSON can write.
    m.def(
        "json_dumps",
        [](nb::handle obj, bool sort_keys, std::string item_sep, std::string key_sep, bool ensure_ascii,
           bool allow_nan, nb::handle default_fn) {
            return json_dumps(obj,
                              options(sort_keys, item_sep, key_sep, ensure_ascii, allow_nan, default_fn));
        },
        nb::arg("obj").none(), nb::arg("sort_keys"), nb::arg("item_sep"), nb::arg("key_sep"),
        nb::arg("ensure_ascii"), nb::arg("allow_nan"), nb::arg("default").none());
    m.def(
        "json_dumps_utf8",
        [](nb::handle obj, bool sort_keys, std::string item_sep, std::string key_sep, bool ensure_ascii,
           bool allow_nan, nb::handle default_fn) {
            const std::string text = json_dumps_utf8(
                obj, options(sort_keys, item_sep, key_sep, ensure_ascii, allow_nan, default_fn));
            // Pointer and length hand over the encoded text as it is, with no decoding back to
            // str.
            return nb::bytes(text.data(), text.size());
        },
        nb::arg("obj").none(), nb::arg("sort_keys"), nb::arg("item_sep"), nb::arg("key_sep"),
        nb::arg("ensure_ascii"), nb::arg("allow_nan"), nb::arg("default").none());
    m.def("sha256_hex", [](nb::handle data) { return hexdigest_of(data, DigestKind::sha256); });
    m.def("sha1_hex", [](nb::handle data) { return hexdigest_of(data, DigestKind::sha1); });
    m.def("sha256_blocks", [](nb::bytes data, std::size_t block) {
        Digest d(DigestKind::sha256);
        const std::string_view all(data.c_str(), data.size());
        // Feeds the digest piece by piece: 10 bytes with block 4 go in as 4, 4 and 2, since substr
        // stops at the end. Empty data makes no update. block must be at least 1 for i to advance.
        for (std::size_t i = 0; i < all.size(); i += block) d.update(all.substr(i, block));
        return d.hexdigest();
    });
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
