// Smart identity keys: the portable folder of a device, the key of every clip of a result
// list, and the keys that two devices share inside one list.
#include <nanobind/nanobind.h>

#include <vector>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace keenalign_py {

using pykit::checked;

namespace {

// The clip id of a result: its clip_id, or device_id + "/" + clip_name without that field.
nb::object clip_id_of(nb::handle r) {
    const State& st = state();
    PyObject* id = PyObject_GetAttr(r.ptr(), st.clip_id.ptr());
    if (id) return nb::steal(id);
    // Only a missing attribute leads to the composed id; any other exception raised while reading
    // clip_id is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object prefix = pykit::add(attr(r, st.device_id), st.slash);
    return pykit::add(prefix, attr(r, st.clip_name));
}

bool kind_is(nb::handle row, nb::handle kind) {
    return pykit::holds(attr(row, nb::str("kind")), kind, Py_EQ);
}

// A JSON list keeps the borders between its parts, which plain joining would lose: ["a", "b/c"]
// and ["a/b", "c"] remain two different keys. Non-ASCII names stay readable.
nb::object key_text(std::initializer_list<nb::handle> items) {
    nb::list list;
    for (nb::handle h : items) list.append(h);
    return pykit::json_dumps(list, {.ensure_ascii = false});
}

// Returns None when a device has no folder to speak of, which clip_keys answers by using the clip
// id itself. Paths are handled as pure POSIX paths, so the file system is not consulted for the
// relative form.
nb::object folder_key(nb::handle self, nb::handle config, nb::handle device_id) {
    nb::object sources = attr(config, nb::str("sources"));
    nb::object proxies = pykit::module_global(self, "PROXIES_SOURCE_ID");
    // The proxies id counts only when the configuration lists it as a source; the check comes
    // before source_dir is asked at all.
    if (pykit::holds(device_id, proxies, Py_EQ)) {
        bool registered = false;
        for (nb::handle row : sources) {
            if (pykit::holds(attr(row, nb::str("id")), proxies, Py_EQ)) {
                registered = true;
                break;
            }
        }
        if (!registered) return nb::none();
    }
    nb::object folder;
    try {
        folder = pykit::module_global(self, "source_dir")(config, device_id);
    } catch (nb::python_error& e) {
        // An unknown device is an expected case and becomes None; every other error from
        // source_dir goes on to the caller.
        if (e.matches(pykit::module_global(self, "UnknownSource"))) return nb::none();
        throw;
    }
    nb::object path = state().pure_posix_path(folder);
    nb::object relative;
    try {
        relative = path.attr("relative_to")(attr(config, nb::str("project_path")));
    } catch (nb::python_error& e) {
        // relative_to raises ValueError for a folder outside the project. Its last two parts then
        // serve as the key, so /media/card1/DCIM/100 becomes DCIM/100 whatever the mount point. A
        // path with fewer parts is kept whole.
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object parts = attr(path, nb::str("parts"));
        nb::object tail = checked(PySequence_GetSlice(parts.ptr(), -2, PY_SSIZE_T_MAX));
        relative = nb::borrow(checked(PyObject_CallObject(state().pure_posix_path.ptr(), tail.ptr())));
    }
    return nb::str(relative);
}

// Looks over all sources before keying any clip, because the form of a key depends on which other
// sources would produce the same one. The plain form is folder and clip name; the alias and root
// forms add what is needed to tell devices apart.
nb::object clip_keys(nb::handle self, nb::handle config, nb::handle results_in) {
    const State& st = state();
    nb::list results = pykit::as_list(results_in);
    nb::list sources = pykit::as_list(attr(config, nb::str("sources")));
    nb::str id_name("id"), path_name("path");

    nb::dict roots;  // portable folder -> set of root paths
    for (nb::handle row : sources) {
        // Audio sources count here too, since their folders can shorten to the same portable form
        // as a camera's.
        if (!kind_is(row, st.camera) && !kind_is(row, st.audio)) continue;
        nb::object portable = folder_key(self, config, attr(row, id_name));
        if (portable.is_none()) continue;
        nb::object set = get(roots, portable);
        // The new set is stored in the dict and then filled through the same reference, so later
        // rows with this folder add to it.
        if (set.is_none()) {
            set = nb::set();
            roots[portable] = set;
        }
        if (PySet_Add(set.ptr(), nb::str(attr(row, path_name)).ptr()) < 0) throw nb::python_error();
    }

    nb::dict by_path;  // camera path -> ids
    for (nb::handle row : sources) {
        if (!kind_is(row, st.camera)) continue;
        nb::str path(attr(row, path_name));
        nb::object ids = get(by_path, path);
        if (ids.is_none()) {
            ids = nb::list();
            by_path[path] = ids;
        }
        if (PyList_Append(ids.ptr(), attr(row, id_name).ptr()) < 0) throw nb::python_error();
    }
    nb::set aliases;
    // Cameras registered on one and the same path are aliases. Their clips share folder and name,
    // so only the device id can separate them.
    for (auto [path, ids] : by_path)
        if (nb::len(ids) >= 2)
            for (nb::handle id : ids) aliases.add(id);

    nb::set audio_ids;
    for (nb::handle row : sources)
        if (kind_is(row, st.audio)) audio_ids.add(attr(row, id_name));
    // A separate copy grows with the device ids found in results, while the membership test below
    // stays limited to registered audio sources.
    nb::set audio = nb::borrow<nb::set>(checked(PySet_New(audio_ids.ptr())));
    for (nb::handle r : results) {
        nb::object device = attr(r, st.device_id);
        // Splitting once at the lane mark yields the source id in front of it, or the whole device
        // id if there is no mark. A lane of an audio source is thereby counted as audio.
        nb::object head = device.attr("split")(st.lane_mark, 1)[0];
        if (pykit::contains(audio_ids, head)) audio.add(device);
    }

    nb::object keys = pykit::module_global(self, "SmartKeys")(audio);
    for (nb::handle r : results) {
        nb::object cid = clip_id_of(r);
        nb::object device = attr(r, st.device_id);
        nb::object portable = folder_key(self, config, device);
        nb::object key;
        // The order of the cases matters: aliases share one root path, so the root count below
        // would not notice them.
        if (portable.is_none()) {
            key = cid;
        } else if (pykit::contains(aliases, device)) {
            key = key_text({nb::str("smart-camera-v1"), device, portable, attr(r, st.clip_name)});
        } else {
            nb::object folder_roots = get(roots, portable);
            // Two roots with one portable form, such as /media/a/DCIM/100 and /media/b/DCIM/100,
            // would give equal keys. The full folder replaces the short one here, at the price of
            // a key that changes with the mount path.
            if (!folder_roots.is_none() && nb::len(folder_roots) >= 2) {
                nb::str folder(pykit::module_global(self, "source_dir")(config, device));
                key = key_text({nb::str("smart-root-v1"), folder, attr(r, st.clip_name)});
            } else {
                key = key_text({portable, attr(r, st.clip_name)});
            }
        }
        set_item(keys, cid, key);
    }
    return keys;
}

}  // namespace

// Finds keys that would let one device's clip inherit the placement of another's. Ownership is
// judged within each inventory: the same key held by one device in the previous results and by
// another in the new ones does not block it.
nb::object collision_keys(nb::handle self, std::span<const nb::handle> inventories) {
    const State& st = state();
    std::vector<std::array<nb::object, 2>> unpacked;
    unpacked.reserve(inventories.size());
    for (nb::handle inv : inventories) unpacked.push_back(pykit::unpack<2>(inv));

    nb::set audio;
    // Audio devices are gathered from every inventory before any key is judged. A plain mapping
    // without the attribute contributes none.
    for (const auto& [rows, keys] : unpacked) {
        nb::object devices = nb::getattr(keys, st.audio_devices, st.empty_tuple);
        audio.attr("update")(devices);
    }

    nb::dict owners;
    nb::set blocked;
    auto add_owner = [](nb::dict& map, nb::handle key, nb::handle device) {
        nb::object set = get(map, key);
        if (set.is_none()) {
            set = nb::set();
            map[key] = set;
        }
        if (PySet_Add(set.ptr(), device.ptr()) < 0) throw nb::python_error();
    };
    // `current` decides about this inventory alone, while `owners` collects devices across all of
    // them and only feeds the warning.
    for (const auto& [rows, keys] : unpacked) {
        nb::dict current;
        for (nb::handle row : rows) {
            nb::object key = item(keys, clip_id_of(row));
            nb::object device = attr(row, st.device_id);
            add_owner(owners, key, device);
            add_owner(current, key, device);
        }
        for (auto [key, devices] : current)
            if (nb::len(devices) >= 2 && !pykit::compare(devices, audio, Py_LE)) blocked.add(key);
    }
    if (nb::len(blocked) > 0) {
        nb::dict shown;
        for (nb::handle key : blocked) shown[key] = owners[key];
        pykit::module_global(self, "logger")
            .attr("warning")("Ambiguous Smart keys; no placement inherited: %s", shown);
    }
    return blocked;
}

// Each function gets the module as a non-owning handle, through which folder_key, clip_keys and
// collision_keys look up source_dir, SmartKeys and the logger when they run.
void add_key_functions(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "folder_key",
        [self](nb::handle config, nb::handle device_id) { return folder_key(self, config, device_id); },
        "config"_a.none(), "device_id"_a.none(),
        nb::sig("def folder_key(config: vontra_ko.config.ProjectConfig, device_id: str) -> str | None"),
        "The device's source folder in a form that survives moving the project or remounting a card:\n"
        "relative to the project path when inside it, else its last two components; None for an\n"
        "unregistered device.\n\n"
        "Raises AttributeError when config is not a project configuration.");
    m.def(
        "clip_keys",
        [self](nb::handle config, nb::handle results) { return clip_keys(self, config, results); },
        "config"_a.none(), "results"_a.none(),
        nb::sig("def clip_keys(config: vontra_ko.config.ProjectConfig, "
                "results: collections.abc.Sequence[vontra_ko.config.CorvaneResult]) -> SmartKeys"),
        "The smart identity key of every result, by clip id: the clip id itself without a portable\n"
        "folder, else a JSON text of the folder (or alias or root form) and the clip name.\n\n"
        "Raises AttributeError when config is not a project configuration or a result is not a\n"
        "result record.");
    m.def(
        "collision_keys",
        [self](nb::args inventories) {
            // The handles are borrowed from `inventories`, which keeps the tuples alive until the
            // call returns.
            std::vector<nb::handle> items;
            for (nb::handle inv : inventories) items.push_back(inv);
            return collision_keys(self, items);
        },
        nb::sig("def collision_keys(*inventories: "
                "tuple[collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "collections.abc.Mapping[str, str]]) -> set[str]"),
        "The keys that clips of two or more devices (not all audio devices) carry inside one\n"
        "(results, keys) inventory; no placement is inherited through them.\n\n"
        "Raises ValueError when an inventory is not a (results, keys) pair, and AttributeError when\n"
        "a result is not a result record.");
}

}  // namespace keenalign_py
