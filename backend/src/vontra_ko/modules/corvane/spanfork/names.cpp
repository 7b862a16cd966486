// Lane display names with the interpreter's Unicode rules, and the repair of lanes that
// still show their generated id.
#include <climits>

#include "naming.h"
#include "passes.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace spanfork {

namespace {

// PyUnicode_GET_LENGTH in to_text reads the object without checking its type, so anything that is
// not a str has to become a TypeError here first.
void require_str(nb::handle v) {
    if (!PyUnicode_Check(v.ptr()))
        PyErr_Format(PyExc_TypeError, "expected str, not %.200s", Py_TYPE(v.ptr())->tp_name),
            throw nb::python_error();
}

core::Text to_text(nb::handle s) {
    require_str(s);
    // The copy holds one code point per element, so positions in a Text equal positions in the
    // Python str. The buffer belongs to the caller and goes back through PyMem_Free; the
    // terminating null it carries is left out of the length.
    Py_UCS4* buf = PyUnicode_AsUCS4Copy(s.ptr());
    if (!buf) throw nb::python_error();
    core::Text t(reinterpret_cast<const char32_t*>(buf),
                 reinterpret_cast<const char32_t*>(buf) + PyUnicode_GET_LENGTH(s.ptr()));
    PyMem_Free(buf);
    return t;
}

nb::str from_text(const core::Text& t) {
    // The interpreter scans the code points and stores them in the narrowest form that fits, so
    // the result equals and hashes like any other str with the same characters.
    return nb::steal<nb::str>(pykit::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(),
                                                                       static_cast<Py_ssize_t>(t.size())))
                                  .release());
}

// str methods called on a converted text: the interpreter's case folding and tail removal.
core::Text through_python(const core::Text& t, const std::function<nb::object(nb::handle)>& fn) {
    // What fn returns must be a str again, otherwise to_text raises TypeError.
    return to_text(fn(from_text(t)));
}

// The rules of the interpreter in use: its Unicode database, str.casefold, and
// _SEGMENT_TAIL and _NAME_EDGE as the module holds them now.
core::TextRules python_rules(nb::handle self) {
    core::TextRules rules;
    rules.is_alnum = [](char32_t c) { return pykit::is_alnum(static_cast<Py_UCS4>(c)); };
    rules.is_digit = [](char32_t c) { return pykit::is_digit(static_cast<Py_UCS4>(c)); };
    // Without a module, edge stays empty and remove_tail stays unset, and calling an unset
    // std::function throws. The callers that pass nb::handle() reach only core functions that use
    // is_alnum, is_digit or casefold.
    if (self.is_valid()) {
        rules.edge = to_text(pykit::module_global(self, "_NAME_EDGE"));
        // The bound sub method is looked up once and captured by value, so the rule owns a
        // reference for as long as it lives. With count=1 a single match is replaced in each text.
        nb::object sub = attr(pykit::module_global(self, "_SEGMENT_TAIL"), state().sub);
        rules.remove_tail = [sub](const core::Text& t) {
            return through_python(t, [&](nb::handle s) { return sub(nb::str(""), s, nb::arg("count") = 1); });
        };
    }
    rules.casefold = [](const core::Text& t) {
        return through_python(t, [](nb::handle s) { return attr(s, state().casefold)(); });
    };
    return rules;
}

// The stem of every entry of a lane (PurePosixPath(name).stem).
std::vector<core::Text> stems_of(nb::handle files) {
    std::vector<core::Text> stems;
    for (nb::handle f : files) stems.push_back(to_text(pykit::posix_stem(f)));
    return stems;
}

std::vector<core::Text> texts_of(nb::handle texts) {
    std::vector<core::Text> out;
    for (nb::handle t : texts) out.push_back(to_text(t));
    return out;
}

// The pointers lead into `texts`, so that vector has to outlive the result and must not grow
// meanwhile; the callers keep it in a local named `all`.
std::vector<const core::Text*> pointers(const std::vector<core::Text>& texts) {
    std::vector<const core::Text*> out;
    for (const core::Text& t : texts) out.push_back(&t);
    return out;
}

// An int argument as a long long, or nothing when it lies beyond that range.
std::optional<long long> position(nb::handle i, int* overflow) {
    // PyNumber_Index takes ints and objects with __index__ and raises TypeError for the rest,
    // floats included.
    nb::object index = pykit::checked(PyNumber_Index(i.ptr()));
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), overflow);
    // -1 is both a valid value and the error return, so only a pending exception tells them apart.
    // Overflow sets no exception; it reports 1 or -1 through the flag.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (*overflow) return std::nullopt;
    return v;
}

// core::common_word_prefix dereferences the first text at once, so an empty list has to end as a
// ValueError before that call.
void require_texts(const std::vector<core::Text>& texts) {
    if (texts.empty()) pykit::raise(PyExc_ValueError, "texts must not be empty");
}

}  // namespace

nb::list lane_display_names(nb::handle self, nb::handle lanes) {
    std::vector<std::vector<core::Text>> stems;
    // A lane without files still adds an empty entry, which keeps the result parallel to `lanes`;
    // its name comes out as None.
    for (nb::handle lane : lanes) stems.push_back(stems_of(lane));
    const core::TextRules rules = python_rules(self);
    nb::list out;
    for (const std::optional<core::Text>& name : core::lane_display_names(stems, rules))
        out.append(name ? nb::object(from_text(*name)) : nb::none());
    return out;
}

nb::str lane_key(nb::handle self, nb::handle files) {
    const std::vector<core::Text> stems = stems_of(files);
    // With no stem there is neither a single key to take nor a first text to compare with, so
    // core::lane_key cannot be called.
    if (stems.empty()) pykit::raise(PyExc_ValueError, "a lane key needs at least one file");
    return from_text(core::lane_key(stems, python_rules(self)));
}

nb::object common_word_prefix(nb::handle texts) {
    const std::vector<core::Text> all = texts_of(texts);
    require_texts(all);
    return nb::int_(core::common_word_prefix(pointers(all), python_rules(nb::handle())));
}

nb::object back_to_boundary(nb::handle texts, nb::handle i) {
    const std::vector<core::Text> all = texts_of(texts);
    int overflow = 0;
    const std::optional<long long> at = position(i, &overflow);
    // At or below 0 the position comes back as given; far beyond every text it is a
    // boundary everywhere.
    if (!at || *at <= 0) return nb::borrow(i);
    const long long found = core::back_to_boundary(pointers(all), *at, python_rules(nb::handle()));
    // An unchanged position returns the caller's own object rather than a new int. For the text
    // "cam12", 4 lies between two digits and becomes 3, while 3 comes back as the object passed
    // in.
    return found == *at ? nb::borrow(i) : nb::object(nb::int_(found));
}

bool is_word_boundary(nb::handle text, nb::handle i) {
    const core::Text t = to_text(text);
    int overflow = 0;
    const std::optional<long long> at = position(i, &overflow);
    // A position too large or too small for a long long lies outside any text, where
    // core::is_word_boundary also answers true.
    if (!at) return true;
    return core::is_word_boundary(t, *at, python_rules(nb::handle()));
}

nb::int_ distinct(nb::handle, nb::handle values) {
    // Counting needs case folding alone, so the rules are built without the module.
    return nb::int_(core::distinct(texts_of(values), python_rules(nb::handle())));
}

// Collects the casefolded ids and names of cameras, audio sources and stills sources. Ids count as
// well as names, so a name chosen against this set cannot equal another source's id either.
nb::set names_in_use(nb::handle config, nb::handle skip) {
    const State& st = state();
    nb::set taken;
    for (PyObject* field : {st.cameras, st.audio_sources, st.stills_sources})
        for (nb::handle rec : attr(config, field)) {
            nb::object did = attr(rec, st.device_id);
            // `skip` is tested with the id as written, not folded, so it has to hold raw device
            // ids.
            if (pykit::contains(skip, did)) continue;
            taken.add(attr(did, st.casefold)());
            taken.add(attr(attr(rec, st.name), st.casefold)());
        }
    return taken;
}

// Gives readable names to audio sources that still show a generated id, one folder group at a
// time, and returns whether any was renamed. The sources are changed in place.
bool repair_lane_names(nb::handle self, nb::handle config) {
    const State& st = state();
    nb::object folders = folders_of(self, config);
    pykit::Grouped<nb::handle> groups;
    // The groups hold plain handles without references of their own; this list keeps the sources
    // alive while they are used.
    nb::list audio = pykit::as_list(attr(config, st.audio_sources));
    for (nb::handle s : audio)
        groups.at(pykit::mapping_get(folders, attr(s, st.device_id), st.empty)).push_back(s);

    bool changed = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<nb::handle> group = groups.items(g);
        nb::object generated = pykit::module_global(self, "_GENERATED_LANE_ID");
        std::vector<nb::handle> targets;
        nb::set target_ids;
        for (nb::handle s : group) {
            nb::object did = attr(s, st.device_id);
            // Both tests are needed: a name that differs from the id is left alone, and so is an
            // id that does not match the generated pattern.
            if (pykit::equal(attr(s, st.name), did) && !attr(generated, st.search)(did).is_none()) {
                targets.push_back(s);
                target_ids.add(did);
            }
        }
        if (targets.empty()) continue;

        nb::list lanes, sibling_ids;
        // The whole group goes into the naming, not just the targets, because the shared words and
        // the uniqueness of a name depend on all siblings. The two lists grow together, so index k
        // means the same source in both.
        for (nb::handle s : group) {
            nb::object files = attr(s, st.clip_filenames);
            if (!pykit::truthy(files)) continue;
            lanes.append(pykit::as_list(files));
            sibling_ids.append(attr(s, st.device_id));
        }
        nb::list names = lane_display_names(self, lanes);
        nb::dict name_of;
        for (std::size_t k = 0; k < names.size(); ++k) name_of[sibling_ids[k]] = names[k];

        // Built afresh for each group, so names given in earlier groups count as taken. The
        // targets are skipped because their present names are about to go.
        nb::set taken = names_in_use(config, target_ids);
        for (nb::handle t : targets) {
            nb::object did = attr(t, st.device_id);
            nb::object name = pykit::mapping_get(name_of, did, nb::none());
            if (name.is_none()) continue;
            nb::object folded = attr(name, st.casefold)();
            // On a clash the source keeps its generated id as its name; no numbered variant is
            // tried.
            if (pykit::contains(taken, folded)) continue;
            taken.add(folded);
            nb::setattr(t, st.name, name);
            nb::object row = pykit::module_global(self, "find_source")(config, did);
            // The record from find_source is renamed only while it still shows the id. If it is
            // the same object as `t`, its name has just changed and this does nothing.
            if (!row.is_none() && pykit::equal(attr(row, st.name), did)) nb::setattr(row, st.name, name);
            changed = true;
        }
    }
    return changed;
}

}  // namespace spanfork
