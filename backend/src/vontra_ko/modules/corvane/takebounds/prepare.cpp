// Preparation of one recorder file: trust, format, clock, wall second and the proof of its
// capture and channel, by iXML family and tracks or by the one recognised recorder profile.
// Also the evidence snapshot a pair decision carries and the order in recording time.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace takebounds_py {

namespace {

// Codes that say no more than that the file was cut short. prepare tolerates a file whose
// conflicts all come from this list; adding a code here widens what it accepts.
constexpr const char* kTruncationCodes[] = {"data_truncated", "riff_size_exceeds_file",
                                            "data_not_multiple_of_block_align"};

bool is_truncation_code(nb::handle code) {
    for (const char* c : kTruncationCodes)
        if (pykit::equal(code, nb::str(c))) return true;
    return false;
}

// A list, subclasses included, is appended to directly; any other object goes through its own
// append method. Doubles are allowed here, because prepare sorts and reduces the codes at its end.
void append(nb::handle list, const char* code) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), nb::str(code).ptr()) < 0) throw nb::python_error();
    } else {
        list.attr("append")(code);
    }
}

// The UTF-8 text of a str, or nothing for any other value (or one a strict encoding refuses).
std::optional<std::string> utf8_of(nb::handle v) {
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!data) {
        // A str with a lone surrogate cannot be encoded. The pending error must be cleared, or a
        // later C API call would run with it still set.
        PyErr_Clear();
        return std::nullopt;
    }
    // Copied, because the buffer belongs to the str object and the caller may outlive it.
    return std::string(data, static_cast<std::size_t>(size));
}

// A track index as an integer: an int (not a bool) as it is, or a text of an optional sign
// and ASCII digits with white space around it. Anything else does not convert.
std::optional<nb::object> track_index(nb::handle v) {
    // Tested before the text path; a bool fails both tests and does not convert.
    if (is_integer(v)) return nb::borrow(v);
    if (!PyUnicode_Check(v.ptr())) return std::nullopt;
    nb::object stripped = v.attr("strip")();
    const auto text = utf8_of(stripped);
    if (!text) return std::nullopt;
    std::string_view s = *text;
    std::string_view body = s;
    // Takes off one sign at most, so "+-1" is refused by the digit loop and a lone "-" by the
    // emptiness test.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    // Stricter than Python's int(), which would take "1_0" and digits of other scripts. It also
    // rules out an embedded NUL, at which the C string below would end early.
    for (char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    // The text converted still has its sign. Base 10 accepts leading zeros, so " 02 " becomes 2.
    return pykit::checked(PyLong_FromString(text->c_str(), nullptr, 10));
}

// The iXML track list proven consistent with the format's channel count, with its
// canonical form (indexes as integers, maps sorted by canonical text) when it is.
struct TrackCheck {
    bool valid = false;
    nb::list canonical;
};

// Returns early with valid false and an empty canonical list at the first mismatch; the list being
// built is handed over only after the last track has passed.
TrackCheck check_tracks(const nb::list& tracks, nb::handle fmt) {
    TrackCheck out;
    if (fmt.is_none()) return out;
    const Py_ssize_t count = PyList_GET_SIZE(tracks.ptr());
    // One track per channel. With the range and distinctness tests on the interleave indexes
    // below, this makes them exactly the numbers 1 to count, each once.
    if (!pykit::equal(nb::int_(count), fmt.attr("channels"))) return out;
    nb::object channels = pykit::checked(PySet_New(nullptr));
    nb::object interleaves = pykit::checked(PySet_New(nullptr));
    nb::list canonical;
    for (nb::handle t : tracks) {
        // Needs t to be a dict, which prepare ensures with copy_mapping. A null result means
        // either a missing key or an error, hence the PyErr_Occurred test after each lookup.
        PyObject* ch_raw = PyDict_GetItemWithError(t.ptr(), state().channel_index.ptr());
        if (!ch_raw && PyErr_Occurred()) throw nb::python_error();
        PyObject* il_raw = PyDict_GetItemWithError(t.ptr(), state().interleave_index.ptr());
        if (!il_raw && PyErr_Occurred()) throw nb::python_error();
        if (!ch_raw || !il_raw) return out;
        nb::object ch_value = nb::borrow(ch_raw);
        nb::object il_value = nb::borrow(il_raw);
        const auto ch = track_index(ch_value);
        const auto il = track_index(il_value);
        if (!ch || !il) return out;
        // Channel indexes must be positive and distinct but have no upper limit: channels 3 and 4
        // with interleaves 1 and 2 pass for a two-channel format.
        if (!pykit::compare(*ch, state().zero, Py_GT)) return out;
        if (PySet_Contains(channels.ptr(), ch->ptr()) == 1) return out;
        if (PySet_Add(channels.ptr(), ch->ptr()) < 0) throw nb::python_error();
        if (pykit::compare(*il, nb::int_(1), Py_LT) || pykit::compare(*il, nb::int_(count), Py_GT)) return out;
        if (PySet_Contains(interleaves.ptr(), il->ptr()) == 1) return out;
        if (PySet_Add(interleaves.ptr(), il->ptr()) < 0) throw nb::python_error();
        // The integers go into a second copy, since prepare stores the caller's maps in the
        // membership with the index values as read.
        nb::dict copy = copy_mapping(t);
        copy[state().channel_index] = *ch;
        copy[state().interleave_index] = *il;
        canonical.append(copy);
    }
    out.valid = true;
    out.canonical = canonical;
    return out;
}

// The maps of a list sorted ascending by their canonical JSON texts.
nb::list sorted_by_text(nb::list maps) {
    nb::list keyed;
    Py_ssize_t i = 0;
    // The running number decides between equal texts. Without it the sort would go on to compare
    // the dicts themselves, which raises TypeError; with it equal maps keep their given order.
    for (nb::handle m : maps) keyed.append(nb::make_tuple(canonical_text(m), i++, m));
    if (PyList_Sort(keyed.ptr()) < 0) throw nb::python_error();
    nb::list out;
    for (nb::handle k : keyed) out.append(nb::borrow<nb::tuple>(k)[2]);
    return out;
}

bool text_is(nb::handle v, const char* text) {
    return pykit::equal(v, nb::str(text));
}

// The recorder-profile step: tried only on a file without iXML identity, unblocked so far,
// whose originator is the Zoom H4essential.
void try_profile(nb::handle n, nb::handle f, nb::handle bext, nb::handle blocked, nb::handle issues) {
    // Last value of each hint that came from its expected field: zTAKE and zSCENE from
    // Description, the others from CodingHistory. A hint found in the wrong field is passed over
    // without a code.
    nb::dict hints;
    for (nb::handle h : f.attr("vendor_hints")) {
        nb::object key = h.attr("key");
        const bool description_key = text_is(key, "zTAKE") || text_is(key, "zSCENE");
        if (pykit::not_equal(h.attr("field"), nb::str(description_key ? "Description" : "CodingHistory")))
            continue;
        nb::object value = h.attr("value");
        PyObject* held = PyDict_GetItemWithError(hints.ptr(), key.ptr());
        if (!held && PyErr_Occurred()) throw nb::python_error();
        // A contradiction adds a blocking code but does not end the step: the later value stands
        // and matching goes on. Because blocked is then not empty, prepare removes the clock
        // afterwards.
        if (held && pykit::not_equal(held, value)) append(blocked, "vendor_hint_conflict");
        hints[key] = value;
    }
    auto hint = [&](const char* key) -> nb::object {
        // Gives an invalid object for an absent hint, so is_valid has to be asked before the value
        // is used in a comparison.
        PyObject* v = PyDict_GetItemString(hints.ptr(), key);
        return v ? nb::borrow(v) : nb::object();
    };
    auto hint_is = [&](const char* key, const char* expected) {
        nb::object v = hint(key);
        return v.is_valid() && text_is(v, expected);
    };
    nb::object trk = hint("TRK");
    nb::object mid = hint("MID");
    // An absent MID counts as empty text, so TRK 3 matches with MID missing or empty, while TRK 1
    // needs MID XY.
    if (!mid.is_valid()) mid = state().empty;
    const bool trk_mid = trk.is_valid() && ((text_is(trk, "1") && text_is(mid, "XY")) ||
                                            (text_is(trk, "3") && text_is(mid, "")));
    nb::object take = hint("zTAKE");
    bool match = hint_is("T", "H4essential") && hint_is("VERSION", "1.10") && trk_mid &&
                 hint_is("F", "48000") && hint_is("W", "32") && hint_is("M", "stereo") && take.is_valid() &&
                 pykit::not_equal(take, state().empty);
    // The hints claim a rate, width and channel mode; now the parsed format has to state the same
    // ones: 48000, 32 and 2.
    if (match) {
        nb::object format = n.attr("format");
        if (format.is_none()) {
            match = false;
        } else {
            nb::object fmt = f.attr("fmt");
            nb::object tag = format["tag"];
            match = pykit::equal(tag, nb::int_(3)) &&
                    pykit::equal(fmt.attr("sample_rate"), nb::int_(48000)) &&
                    pykit::equal(fmt.attr("channels"), nb::int_(2)) &&
                    pykit::equal(fmt.attr("bits_per_sample"), nb::int_(32));
        }
    }
    // A file that does not fit the profile leaves without an issue from this test.
    if (!match) return;

    nb::object scene_text = hint("zSCENE");
    std::optional<std::int64_t> scene;
    if (scene_text.is_valid()) {
        if (const auto text = utf8_of(scene_text)) scene = takebounds::scene_seconds(*text);
    }
    // Reached only by a matching profile. A missing stamp, one that is not text and one that names
    // an impossible date or time all end in the same issue, which does not block the file.
    if (!scene) {
        append(issues, "invalid_vendor_scene");
        return;
    }
    nb::object scene_value = nb::int_(*scene);
    // Stored before the wall test, so the scene second stays on the node even when that test ends
    // the step.
    n.attr("scene") = scene_value;
    nb::object wall = n.attr("wall");
    // The scene must be strictly later than the wall second. If it is equal or earlier, or there
    // is no wall second, capture and membership stay unset and prepare reports the channel
    // identity as unproven.
    if (wall.is_none() || !pykit::compare(scene_value, wall, Py_GT)) return;

    nb::object originator = bext.attr("originator");
    nb::object version = hint("VERSION");
    // A JSON array rather than joined text: the quotes and commas keep the parts apart, so
    // different values cannot run together into one capture. Track and microphone are part of it,
    // which gives each such combination its own capture.
    n.attr("capture") = canonical_text(nb::make_tuple(originator, version, take, trk, mid));
    n.attr("channel") = canonical_text(nb::make_tuple(trk, mid));
    nb::dict values;
    values["Originator"] = originator;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // Records all the hints collected, including ones the match did not test.
    while (PyDict_Next(hints.ptr(), &pos, &key, &value))
        if (PyDict_SetItem(values.ptr(), key, value) < 0) throw nb::python_error();
    nb::dict membership;
    membership[state().kind] = state().profile_kind;
    membership[state().values] = values;
    membership[state().source] = value_tree(bext.attr("source"));
    membership["hardware_identity"] = state().unproven;
    n.attr("membership") = membership;
}

}  // namespace

// The order of steps carries meaning. The clock step reads the format set before it, the profile
// step runs only while nothing has been blocked, and the clock is withdrawn at the end, after the
// last place that can add a blocking code.
void prepare(nb::handle n) {
    nb::object f = n.attr("facts");
    nb::object issues = n.attr("issues");
    nb::object blocked = n.attr("blocked");

    // Trust: conflicts are noted; a file is trusted when it parsed clean or is only cut short.
    nb::list conflicts = pykit::as_list(f.attr("conflicts"));
    for (nb::handle c : conflicts) issues.attr("append")(c);
    const bool truncated = pykit::truthy(f.attr("truncated"));
    // Holds when the file is flagged truncated and each conflict is a truncation code; a truncated
    // file with no conflicts qualifies too.
    bool truncation_only = truncated;
    if (truncation_only)
        for (nb::handle c : conflicts)
            if (!is_truncation_code(c)) {
                truncation_only = false;
                break;
            }
    nb::object status = f.attr("status");
    // Truncation excuses the status malformed and no other. Malformed with data_truncated alone
    // passes; one further conflict code, or a different status, blocks the file.
    const bool only_truncated = truncation_only && pykit::equal(status, state().malformed);
    if (pykit::not_equal(status, state().ok) && !only_truncated) append(blocked, "untrusted_metadata");
    // May add the same code as the line before; sorted_distinct removes the double at the end.
    if (PyList_GET_SIZE(conflicts.ptr()) > 0 && !truncation_only) append(blocked, "untrusted_metadata");

    // Format.
    nb::object fmt = f.attr("fmt");
    bool acceptable = false;
    if (!fmt.is_none()) {
        nb::object tag = fmt.attr("resolved_tag");
        // The integer test is not redundant: in Python True equals 1, so a bool would otherwise
        // pass as tag 1.
        acceptable = is_integer(tag) && (pykit::equal(tag, nb::int_(1)) || pykit::equal(tag, nb::int_(3)));
        for (const char* name : {"sample_rate", "channels", "block_align", "bits_per_sample"}) {
            if (!acceptable) break;
            nb::object v = fmt.attr(name);
            acceptable = is_integer(v) && pykit::compare(v, state().zero, Py_GT);
        }
    }
    if (acceptable) {
        nb::dict format;
        format["tag"] = fmt.attr("resolved_tag");
        format["channels"] = fmt.attr("channels");
        format["sample_rate"] = fmt.attr("sample_rate");
        format["block_align"] = fmt.attr("block_align");
        format["bits_per_sample"] = fmt.attr("bits_per_sample");
        // This and the channel mask are carried over as read; the five fields above are the ones
        // that were checked.
        format["valid_bits_per_sample"] = fmt.attr("valid_bits_per_sample");
        format["channel_mask"] = fmt.attr("channel_mask");
        n.attr("format") = format;
    } else {
        append(blocked, "invalid_format");
    }

    // Zero frames are accepted; None, a bool or a negative number is not.
    if (!is_count(f.attr("frames_available"))) append(blocked, "invalid_available_frames");

    // Origination date and time, stated twice, must agree.
    nb::object bext = f.attr("bext");
    // Compared only when both statements exist; one missing is not a conflict.
    nb::object origination = f.attr("origination_time");
    if (!bext.is_none() && !origination.is_none() &&
        (pykit::not_equal(bext.attr("origination_date"), origination.attr("date")) ||
         pykit::not_equal(bext.attr("origination_time"), origination.attr("time"))))
        append(blocked, "origination_conflict");

    // Set even when the two statements disagree, and None when the texts cannot be read. The
    // profile step depends on it.
    if (!bext.is_none()) n.attr("wall") = wall_second(bext.attr("origination_date"), bext.attr("origination_time"));

    // Start position: the sample clock of the first sample, from the day of the origination date.
    nb::object st = f.attr("sample_time");
    if (!st.is_none()) {
        // A format on the node implies that fmt is not None, so fmt's sample rate can be read
        // below.
        bool consistent = !n.attr("format").is_none();
        nb::object value;
        if (consistent) {
            nb::object rate = st.attr("sample_rate");
            consistent = is_integer(rate) && pykit::equal(rate, fmt.attr("sample_rate"));
        }
        consistent = consistent && pykit::equal(st.attr("precision"), state().sample) &&
                     pykit::equal(st.attr("unit"), state().samples);
        if (consistent) {
            // The count has to appear twice with the same value, in the sample time and in bext.
            // This also guarantees that bext exists where its date is read below.
            value = st.attr("value");
            consistent =
                is_count(value) && !bext.is_none() && pykit::equal(bext.attr("time_reference"), value);
        }
        // A consistent start of zero takes neither branch: the clock stays None and no code is
        // added.
        if (!consistent) {
            append(blocked, "sample_time_conflict");
        } else if (pykit::compare(value, state().zero, Py_GT)) {
            std::optional<std::int64_t> day;
            if (const auto text = utf8_of(bext.attr("origination_date"))) day = takebounds::iso_date_day(*text);
            if (!day) {
                append(blocked, "invalid_bwf_date");
            } else {
                // Day 738946 at 48000 Hz starts at 738946 × 86400 × 48000 = 3064556851200000; a
                // start one hour in adds 172800000. Python ints carry the product, so no rate or
                // day can overflow it, and starts on different days share one scale.
                nb::object clock = pykit::mul(pykit::mul(nb::int_(*day), state().seconds_per_day),
                                              fmt.attr("sample_rate"));
                n.attr("clock") = pykit::add(clock, value);
            }
        }
    }

    // iXML identity: family, file and a track list consistent with the format.
    bool has_identity = false;
    nb::object ixml = f.attr("ixml");
    if (!ixml.is_none()) {
        nb::object fields = ixml.attr("fields");
        nb::object family = trimmed_field(fields, state().family_uid);
        nb::object file = trimmed_field(fields, state().file_uid);
        nb::list copies;
        // Plain dict copies leave the iXML record untouched and give check_tracks the dicts it
        // requires. Sorting makes the stored list independent of the order in the file.
        for (nb::handle t : ixml.attr("tracks")) copies.append(copy_mapping(t));
        nb::list tracks = sorted_by_text(copies);
        const bool has_tracks = PyList_GET_SIZE(tracks.ptr()) > 0;
        // Any one part is enough to count as identity. A file with an incomplete iXML identity is
        // therefore not tried against the recorder profile.
        has_identity = pykit::truthy(family) || pykit::truthy(file) || has_tracks;
        const TrackCheck check = check_tracks(tracks, fmt);
        if (has_tracks && !check.valid) append(blocked, "invalid_track_list");
        if (pykit::truthy(family) && pykit::truthy(file) && check.valid) {
            n.attr("capture") = family;
            // Sorted again because converting the indexes can change the order: "02" comes before
            // "1" as text, but 2 comes after 1. Files that write the same indexes differently thus
            // get the same channel text.
            n.attr("channel") = canonical_text(sorted_by_text(check.canonical));
            nb::dict values;
            values[state().family_uid] = family;
            values[state().file_uid] = file;
            // The tracks as read, not the canonical form, so the membership shows what the file
            // states.
            values[state().track_list] = tracks;
            nb::dict membership;
            membership[state().kind] = state().ixml_kind;
            membership[state().values] = values;
            membership[state().source] = value_tree(ixml.attr("source"));
            n.attr("membership") = membership;
        } else {
            // None of the parts present is merely noted as non-identifying; some present but not
            // all usable is incomplete. Neither code blocks by itself.
            append(issues, has_identity ? "incomplete_ixml_identity" : "ixml_non_identifying");
        }
    }

    // Reads blocked at this point, so a code added by any step above keeps the profile from being
    // tried.
    if (!has_identity && PyObject_Length(blocked.ptr()) == 0 && !bext.is_none() &&
        text_is(bext.attr("originator"), "ZOOM H4essential"))
        try_profile(n, f, bext, blocked, issues);

    // Still the default unless the iXML or the profile step replaced the membership.
    nb::object kind = n.attr("membership")[state().kind];
    if (pykit::equal(kind, state().unproven)) append(issues, "channel_identity_unproven");
    // A blocked file loses its clock, which puts it among the files without one in time_key.
    if (pykit::truthy(blocked)) n.attr("clock") = nb::none();

    nb::list all = pykit::as_list(issues);
    // Blocking codes are listed among the issues as well, so issues is the full list and blocked
    // the part of it that blocks. Sorting makes both independent of the order of the steps.
    for (nb::handle b : blocked) all.append(b);
    n.attr("issues") = sorted_distinct(all);
    n.attr("blocked") = sorted_distinct(blocked);
}

// Membership, format and issues are the node's own objects, not copies, while the iXML maps,
// sample time and origination are converted afresh. Take it after prepare, which replaces the
// issues list.
nb::dict evidence(nb::handle n) {
    nb::object f = n.attr("facts");
    nb::dict out;
    out["content_id"] = n.attr("content_id");
    out["membership"] = n.attr("membership");
    out["sample_time"] = tree_or_none(f.attr("sample_time"));
    out["origination"] = tree_or_none(f.attr("origination_time"));
    nb::object ixml = f.attr("ixml");
    if (ixml.is_none()) {
        // The key is present even without iXML, so snapshots have the same keys for all files.
        out["ixml"] = nb::none();
    } else {
        nb::dict x;
        x["fields"] = copy_mapping(ixml.attr("fields"));
        nb::list tracks;
        for (nb::handle t : ixml.attr("tracks")) tracks.append(copy_mapping(t));
        x["tracks"] = tracks;
        x["source"] = value_tree(ixml.attr("source"));
        out["ixml"] = x;
    }
    out["frames_available"] = f.attr("frames_available");
    out["frames_declared"] = f.attr("frames_declared");
    out["format"] = n.attr("format");
    out["issues"] = n.attr("issues");
    return out;
}

nb::object time_key(nb::handle n) {
    nb::object clock = n.attr("clock");
    // False sorts before True, so files with a clock come first. The zero is a placeholder that
    // makes files without one tie and fall back to their content ids.
    if (clock.is_none()) return nb::make_tuple(true, state().fraction(state().zero), n.attr("content_id"));
    nb::object format = n.attr("format");
    // A clock implies a format: prepare sets one only where the format was accepted.
    nb::object rate = format[state().sample_rate];
    // An exact fraction lets files of different rates compare without rounding: 44100 samples at
    // 44100 Hz and 48000 at 48000 Hz are both 1, and the content id then decides.
    return nb::make_tuple(false, state().fraction(clock, rate), n.attr("content_id"));
}

}  // namespace takebounds_py
