// The MXF readers bound to Python: the decoded header metadata as dicts of the caller's
// own objects (tests build them by hand), and the probe stream read where the proof asks.
#include <nanobind/stl/string.h>

#include "binding.h"
#include "labels.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace framebox::py {

// None raises no objection. Other values are compared as text and not as a ratio, so "32:18"
// disagrees with "16:9".
bool PyProbe::aspect_disagrees(const std::string& ratio) {
    nb::object value = get(video_, "display_aspect_ratio");
    return !value.is_none() && !equal(value, nb::str(ratio.c_str()));
}

// The core writes its digits in lower case, so the probe's text is lowered before comparing. Tags
// that are no mapping and a value that is no text count as a mismatch, not as an error, and the
// proof then refuses the file.
bool PyProbe::package_matches(const std::string& umid) {
    nb::object tags = get(video_, "tags", nb::dict());
    if (!pykit::is_mapping(tags)) return false;
    nb::object text = pykit::mapping_get(tags, nb::str("file_package_umid"), nb::str(""));
    return PyUnicode_Check(text.ptr()) && equal(text.attr("lower")(), nb::str(umid.c_str()));
}

// Asks about the key and not its value. An id of None that is present therefore goes on to
// id_matches, where its text "None" equals no decimal.
bool PyProbe::has_id() {
    return contains(video_, "id");
}

// Comparing through str lets both the integer 2 and the text "2" match "2". The core calls this
// after has_id has said yes, because the lookup expects the key to be there.
bool PyProbe::id_matches(const std::string& decimal) {
    nb::object id = video_["id"];
    return equal(nb::str(nb::handle(id)), nb::str(decimal.c_str()));
}

namespace {

// Accepts subclasses of dict and returns a new reference to the same object, not a copy.
nb::dict dict_arg(nb::handle mapping) {
    if (!PyDict_Check(mapping.ptr())) pykit::raise(PyExc_TypeError, "a dict is required");
    return nb::borrow<nb::dict>(mapping);
}

// An integer key becomes a canonical tag and any other key has to give the bytes of a label.
// Python dicts keep insertion order, so the order of the properties survives.
Fields fields_of(nb::handle mapping) {
    Fields fields;
    for (nb::handle item : dict_arg(mapping).items()) {
        nb::handle key = item[0];
        FieldKey k;
        if (PyLong_Check(key.ptr()))
            k.tag = pykit::index_clamped(key);
        else
            k.label = pykit::buffer_bytes(key);
        fields.emplace_back(std::move(k), pykit::buffer_bytes(item[1]));
    }
    return fields;
}

// The reverse of fields_of: tags become int keys and label-only properties become bytes keys, so a
// decoded set can be passed back in.
nb::dict dict_of(const Fields& fields) {
    nb::dict out;
    for (const auto& [key, value] : fields) {
        if (key.tag >= 0)
            out[nb::int_(key.tag)] = bytes_of(value);
        else
            out[bytes_of(key.label)] = bytes_of(value);
    }
    return out;
}

// The caller's sets as the core's, with the caller's fields objects by position.
struct PySets {
    // Each set's `origin` is an index into `fields`; the two must be filled together.
    Sets sets;
    std::vector<nb::object> fields;
};

PySets sets_of(nb::handle mapping) {
    PySets out;
    for (nb::handle item : dict_arg(mapping).items()) {
        nb::object value = item[1];
        Set s;
        s.uid = pykit::buffer_bytes(item[0]);
        s.kind = static_cast<int>(pykit::index_clamped(value[0], INT32_MAX));
        s.fields = fields_of(value[1]);
        // Taken before the push_back, so it is the index that the next line fills. Results can
        // then hand back the caller's own object instead of a rebuilt dict.
        s.origin = out.fields.size();
        out.fields.push_back(value[1]);
        out.sets.add(std::move(s));
    }
    return out;
}

// Sets come out in the order they were decoded, each as a (kind, properties) tuple under its uid.
nb::dict dict_of(const Sets& sets) {
    nb::dict out;
    for (const Set& s : sets.all()) out[bytes_of(s.uid)] = nb::make_tuple(nb::int_(s.kind), dict_of(s.fields));
    return out;
}

}  // namespace

// Each binding converts its Python arguments, calls the core and converts the result; a Refusal
// from the core passes through here to the translator registered with the module. Marking
// arguments with none() lets None reach the converters, which then decide what it means, as
// _mxf_resolve does for an absent uid.
void add_mxf(nb::module_& m) {
    m.def(
        "_mxf_ul", [](nb::handle label) { return bytes_of(mxf_ul(pykit::buffer_bytes(label))); }, nb::arg("label").none(),
        nb::sig("def _mxf_ul(label: bytes) -> bytes"), "A universal label with its registry version byte cleared.");
    m.def(
        "_mxf_klv",
        [](PyReader& r, nb::handle start, nb::handle end) {
            const Klv k = mxf_klv(r.reader, offset_of(start), offset_of(end));
            return nb::make_tuple(bytes_of(k.key), nb::int_(k.body), nb::int_(k.stop));
        },
        nb::arg("reader"), nb::arg("start").none(), nb::arg("end").none(),
        nb::sig("def _mxf_klv(reader: _Reader, start: int, end: int) -> tuple[bytes, int, int]"),
        "The key, value start and value end of the KLV packet at `start`, lying wholly before `end`.");
    m.def(
        "_mxf_batch",
        [](nb::handle value, nb::handle item_size) {
            nb::list out;
            // mxf_batch returns copies, so the temporary bytes it was given may be gone when the
            // loop body runs.
            for (const std::string& item : mxf_batch(pykit::buffer_bytes(value), offset_of(item_size))) out.append(bytes_of(item));
            return out;
        },
        nb::arg("value").none(), nb::arg("item_size").none(),
        nb::sig("def _mxf_batch(value: bytes, item_size: int) -> list[bytes]"),
        "The items of a reference batch, in stored order.");
    m.def(
        "_mxf_uint",
        [](nb::handle fields, nb::handle tag, nb::handle size) {
            const uint32_t t = static_cast<uint32_t>(offset_of(tag));
            // Called for its checks alone: it refuses a missing property or one of another width,
            // and its number is dropped.
            mxf_uint(fields_of(fields), t, static_cast<size_t>(offset_of(size)));
            // int.from_bytes reads the stored value itself, so a width above eight bytes gives the
            // full number where the core would stop at eight. The bytes 00 00 07 80 give 1920. The
            // lookup cannot miss, as the check above has found the tag.
            return pykit::checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os",
                                                      dict_arg(fields)[tag].ptr(), "big"));
        },
        nb::arg("fields").none(), nb::arg("tag").none(), nb::arg("size").none() = 4,
        nb::sig("def _mxf_uint(fields: dict[int | bytes, bytes], tag: int, size: int = 4) -> int"),
        "A big-endian unsigned property of exactly `size` bytes.");
    m.def(
        "_mxf_metadata",
        [](PyReader& r, nb::handle start, nb::handle end) {
            return dict_of(mxf_metadata(r.reader, offset_of(start), offset_of(end)));
        },
        nb::arg("reader"), nb::arg("start").none(), nb::arg("end").none(),
        nb::sig("def _mxf_metadata(reader: _Reader, start: int, end: int) -> dict[bytes, tuple[int, dict[int | bytes, bytes]]]"),
        "The local sets of one header metadata extent, by Instance UID, in file order.");
    m.def(
        "_mxf_resolve",
        [](nb::handle sets, nb::handle uid, nb::handle kinds) {
            // The whole mapping is converted on each call, so a malformed set raises even if the
            // reference does not lead to it.
            const PySets s = sets_of(sets);
            std::vector<int> wanted;
            for (nb::handle k : kinds) wanted.push_back(static_cast<int>(pykit::index_clamped(k, INT32_MAX)));
            // None and empty bytes stay apart: None becomes a null pointer below, while empty
            // bytes are looked up as a uid.
            const std::string key = uid.is_none() ? std::string() : pykit::buffer_bytes(uid);
            // Returns the caller's own properties object, found through the position that sets_of
            // recorded.
            return s.fields[mxf_resolve(s.sets, uid.is_none() ? nullptr : &key, wanted).origin];
        },
        nb::arg("sets").none(), nb::arg("uid").none(), nb::arg("kinds").none(),
        nb::sig("def _mxf_resolve(sets: dict[bytes, tuple[int, dict[int | bytes, bytes]]], uid: bytes | None, "
                "kinds: collections.abc.Set[int]) -> dict[int | bytes, bytes]"),
        "The properties of the set that a strong reference names, if its kind is among `kinds`.");
    m.def(
        "_mxf_picture_tracks",
        [](nb::handle sets, nb::handle package) {
            const PySets s = sets_of(sets);
            nb::list out;
            // The pairs point into s.sets, so `s` has to live until the loop ends; their origins
            // select the caller's objects.
            for (const auto& [track, sequence] : mxf_picture_tracks(s.sets, fields_of(package)))
                out.append(nb::make_tuple(s.fields[track->origin], s.fields[sequence->origin]));
            return out;
        },
        nb::arg("sets").none(), nb::arg("package").none(),
        nb::sig("def _mxf_picture_tracks(sets: dict[bytes, tuple[int, dict[int | bytes, bytes]]], "
                "package: dict[int | bytes, bytes]) -> list[tuple[dict[int | bytes, bytes], dict[int | bytes, bytes]]]"),
        "The (track, sequence) properties of a package's picture tracks, in the order of its Tracks batch.");
    m.def(
        "_mxf_descriptor_size",
        [](nb::handle sets, nb::handle picture) {
            // The temporary sets and fields last until the call returns, and the result is two
            // plain numbers that refer to neither.
            const auto [w, h] = mxf_descriptor_size(sets_of(sets).sets, fields_of(picture));
            return nb::make_tuple(nb::int_(w), nb::int_(h));
        },
        nb::arg("sets").none(), nb::arg("picture").none(),
        nb::sig("def _mxf_descriptor_size(sets: dict[bytes, tuple[int, dict[int | bytes, bytes]]], "
                "picture: dict[int | bytes, bytes]) -> tuple[int, int]"),
        "The stored size of a picture descriptor proved full-frame, uncropped and square-pixelled.");
    m.def(
        "_mxf_metadata_geometry",
        [](nb::handle sets, nb::handle video) {
            PyProbe probe(video);
            // The proof owns its package bytes, so it may outlive the converted sets. The probe is
            // asked during this call, and only where the core's walk reaches a question; an
            // earlier refusal leaves it unread.
            const MetadataProof p = mxf_metadata_geometry(sets_of(sets).sets, probe);
            return nb::make_tuple(nb::int_(p.track_id), nb::make_tuple(nb::int_(p.width), nb::int_(p.height)),
                                  bytes_of(p.package));
        },
        nb::arg("sets").none(), nb::arg("video").none(),
        nb::sig("def _mxf_metadata_geometry(sets: dict[bytes, tuple[int, dict[int | bytes, bytes]]], "
                "video: typing.Mapping[str, typing.Any]) -> tuple[int, tuple[int, int], bytes]"),
        "The source track id, stored size and file package UMID that one header metadata copy proves.");
    m.def(
        "_mxf_geometry",
        [](PyReader& r, nb::handle size, nb::handle video) {
            PyProbe probe(video);
            const MetadataProof p = mxf_geometry(r.reader, offset_of(size), probe);
            // The package bytes serve to compare the metadata copies and are not returned. The
            // identity comes from the module state, since the core has refused files whose
            // orientation properties are not zero.
            return triple(p.track_id, p.width, p.height, state().identity);
        },
        nb::arg("reader"), nb::arg("size").none(), nb::arg("video").none(),
        nb::sig("def _mxf_geometry(reader: _Reader, size: int, video: typing.Mapping[str, typing.Any]) -> "
                "tuple[int, tuple[int, int], tuple[int, ...]]"),
        "The (track id, raw size, IDENTITY) of an MXF OP1a original, proved by every header metadata copy.");
}

}  // namespace framebox::py
