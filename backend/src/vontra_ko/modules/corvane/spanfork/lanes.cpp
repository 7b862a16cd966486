// Audio lane packing per folder, and the normalisation that turns each packed lane into
// one audio source of the project.
#include <unordered_map>
#include <vector>

#include "passes.h"
#include "pykit/module.h"
#include "pykit/sorting.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace spanfork {

namespace {

// The status is tested first, then the duration: None, zero, negative and NaN all give false. An
// exact Python float is compared in C++, and other number types go through Python's own comparison
// with 0.
bool usable(nb::handle group, nb::handle r) {
    const State& st = state();
    if (!in_group(group, attr(r, st.status))) return false;
    nb::object d = attr(r, st.duration_seconds);
    if (d.is_none()) return false;
    if (PyFloat_CheckExact(d.ptr())) return PyFloat_AS_DOUBLE(d.ptr()) > 0;
    return pykit::compare(d, nb::int_(0), Py_GT);
}

// One usable clip of a folder: its result, its source and what packing reads of them.
struct AtomRef {
    // Both handles are borrowed, so the caller has to keep the result and the source alive for as
    // long as the atom is used. The clip name and the role are owned.
    nb::handle result;
    nb::handle source;
    nb::object clip_name;
    nb::object role;
    // Both times are 0.0 when the atom is collected and are filled in once the whole folder has
    // been read.
    double start;
    double end;
};

// What packing one folder finds (the Python-free lanes hold indices into `atoms`).
struct Plan {
    // PackedLane.files indexes this vector, so it must not be reordered or filtered after packing.
    std::vector<AtomRef> atoms;  // in packing order
    nb::dict resolved;           // device id -> set of usable clip names
    nb::dict unresolved;         // device id -> list of clip names without a usable result
    std::vector<core::PackedLane> lanes;
    nb::list lane_sets;  // frozensets, one per lane
    nb::dict existing_sets;
    // Starts as true, so a folder without any usable clip is reported as needing no change.
    bool unchanged = true;
    nb::list residual_sources;
    nb::set residual_ids;
};

// Works in three steps: sort the clips of the folder into usable and unresolved per device, pack
// the usable ones by start, then compare the clip sets of the lanes with those the sources hold
// now. The Plan keeps borrowed handles to results and sources, so both must outlive it.
Plan plan_folder(nb::handle self, const std::vector<nb::handle>& group, nb::handle results_by_did,
                 double tol) {
    const State& st = state();
    nb::object usable_group = pykit::module_global(self, "_LANE_USABLE_STATUS");
    Plan p;
    std::vector<AtomRef> found;
    for (nb::handle s : group) {
        nb::object did = attr(s, st.device_id);
        nb::set resolved, seen;
        nb::list unresolved;
        // The dict stores a reference to the same set, so the names added to resolved further down
        // show up in p.resolved. The same holds for the unresolved list.
        p.resolved[did] = resolved;
        p.unresolved[did] = unresolved;
        // A device without results is not an error: all its clip file names end up in the
        // unresolved list.
        nb::object results = pykit::mapping_get(results_by_did, did, nb::none());
        if (!results.is_none())
            for (nb::handle r : results) {
                nb::object name = attr(r, st.clip_name);
                // Names are recorded whether the result is usable or not, so the pass over
                // clip_filenames below adds just the names that no result mentions.
                seen.add(name);
                if (usable(usable_group, r)) {
                    found.push_back({r, s, name, nb::object(), 0.0, 0.0});
                    resolved.add(name);
                } else {
                    unresolved.append(name);
                }
            }
        for (nb::handle name : attr(s, st.clip_filenames))
            if (!pykit::contains(seen, name)) unresolved.append(name);
    }
    // The plan returned here has no lanes and no residual sources, but resolved and unresolved are
    // filled in.
    if (found.empty()) return p;

    std::vector<double> starts;
    for (AtomRef& a : found) {
        nb::object start = attr(a.result, st.offset_seconds), d = attr(a.result, st.duration_seconds);
        a.start = required_start(start, d);
        // A clip starting at 12.0 with a duration of 30.0 ends at 42.0. The usable check has
        // already ruled out a missing duration.
        a.end = a.start + pykit::as_double(d);
        starts.push_back(a.start);
    }
    Keys roles;
    std::vector<core::Atom> atoms;
    // Both vectors are filled in the same loop, which is what makes an index in lane.files valid
    // for p.atoms as well. The role goes to the packer as a key from roles, because the core code
    // does not handle Python objects.
    for (std::size_t i : python_order(starts, false)) {
        AtomRef& a = found[i];
        a.role = role_token(a.clip_name);
        atoms.push_back({a.start, a.end, roles.of(a.role)});
        p.atoms.push_back(a);
    }
    p.lanes = core::pack_atoms(atoms, tol);

    nb::set distinct_sets, existing_values;
    for (const core::PackedLane& lane : p.lanes) {
        nb::set names;
        for (std::size_t f : lane.files) names.add(p.atoms[f].clip_name);
        // A plain set is not hashable, so a frozenset copy is needed to put one clip set inside
        // another set.
        nb::object frozen = pykit::checked(PyFrozenSet_New(names.ptr()));
        p.lane_sets.append(frozen);
        distinct_sets.add(frozen);
    }
    for (auto [did, names] : p.resolved)
        if (pykit::truthy(names)) {
            nb::object frozen = pykit::checked(PyFrozenSet_New(names.ptr()));
            p.existing_sets[did] = frozen;
            existing_values.add(frozen);
        }
    // The size test catches two lanes with equal clip names, which a set would merge into one.
    // Example: sources holding {a1, a2} and {b1} with lanes {a1, a2} and {b1} are unchanged, while
    // a single lane {a1, a2, b1} makes this false.
    p.unchanged = distinct_sets.size() == p.lane_sets.size() && pykit::equal(distinct_sets, existing_values);
    if (p.unchanged) return p;
    for (nb::handle s : group) {
        nb::object did = attr(s, st.device_id);
        // A source that still has unresolved clips stays in the project under its own id to carry
        // them. This is worked out just for changed folders, since an unchanged one keeps its
        // sources whole.
        if (!pykit::truthy(p.unresolved[did])) continue;
        p.residual_sources.append(s);
        p.residual_ids.add(did);
    }
    return p;
}

// The handles are borrowed: the container must keep its elements alive while the vector is in use.
std::vector<nb::handle> handles_of(nb::handle items) {
    std::vector<nb::handle> out;
    for (nb::handle x : items) out.push_back(x);
    return out;
}

// The files of a lane ordered by start (stable), as atom indices.
std::vector<std::size_t> by_start(const Plan& p, const core::PackedLane& lane) {
    std::vector<double> starts;
    for (std::size_t f : lane.files) starts.push_back(p.atoms[f].start);
    std::vector<std::size_t> out;
    // python_order gives positions in starts, so they are mapped back through lane.files: files
    // {4, 1} starting at 30.0 and 10.0 come out as {1, 4}.
    for (std::size_t i : python_order(starts, false)) out.push_back(lane.files[i]);
    return out;
}

nb::object lane_record(nb::handle self, const Plan& p, const core::PackedLane& lane) {
    nb::list files;
    for (std::size_t f : lane.files) files.append(nb::make_tuple(p.atoms[f].result, p.atoms[f].source));
    // The values are passed by position and must follow the field order of PackedLane in
    // bind_records. The role is that of the last entry in lane.files, and the empty check keeps
    // back() off an empty vector.
    return pykit::module_global(self, "PackedLane")(
        files, nb::float_(lane.last_end), lane.files.empty() ? nb::none() : p.atoms[lane.files.back()].role);
}

}  // namespace

bool is_resolved(nb::handle self, nb::handle r) {
    return usable(pykit::module_global(self, "_LANE_USABLE_STATUS"), r);
}

// Gives Python the same plan that normalize_audio_lanes works from, without changing the sources
// or the results. The atoms are in packing order, the order the lanes were built in.
nb::object pack_folder_lanes(nb::handle self, nb::handle group, nb::handle results_by_did,
                             nb::handle overlap_tol_sec) {
    const Plan p = plan_folder(self, handles_of(group), results_by_did, pykit::as_double(overlap_tol_sec));
    nb::list atoms, lanes, ordered;
    for (const AtomRef& a : p.atoms) atoms.append(nb::make_tuple(a.result, a.source));
    for (const core::PackedLane& lane : p.lanes) lanes.append(lane_record(self, p, lane));
    // ordered_lanes stays empty for an unchanged folder.
    if (!p.unchanged) ordered = pykit::as_list(lanes);
    nb::dict kw;
    kw["atoms"] = atoms;
    kw["resolved_by_source"] = p.resolved;
    kw["unresolved_by_source"] = p.unresolved;
    kw["lanes"] = lanes;
    kw["lane_sets"] = p.lane_sets;
    kw["existing_sets"] = p.existing_sets;
    kw["unchanged"] = nb::bool_(p.unchanged);
    kw["residual_sources"] = p.residual_sources;
    kw["residual_ids"] = p.residual_ids;
    kw["ordered_lanes"] = ordered;
    nb::object cls = pykit::module_global(self, "FolderLanePlan");
    // The record is built from keywords, so the keys of kw have to match the field names given in
    // bind_records.
    return pykit::checked(PyObject_Call(cls.ptr(), nb::tuple().ptr(), kw.ptr()));
}

// Plans each folder on its own, gathers the new source list, id changes and names in local
// variables, and touches the project just once at the end. Returns the config, the results,
// whether anything changed, and a map from old device ids to the lane ids that replace them.
nb::tuple normalize_audio_lanes(nb::handle self, nb::handle config, nb::handle results, nb::handle,
                                nb::handle overlap_tol_sec) {
    const State& st = state();
    const double tol = pykit::as_double(overlap_tol_sec);
    // This list also keeps the results alive, on which the borrowed handles in the plans and the
    // raw pointers in reassign depend.
    nb::list all = pykit::as_list(results);
    nb::dict results_by_did;
    for (nb::handle r : all) {
        nb::object did = attr(r, st.device_id);
        nb::object list = pykit::mapping_get(results_by_did, did, nb::none());
        // The same new list is both stored in the dict and kept in the local variable, so the
        // append below reaches the stored one.
        if (list.is_none()) results_by_did[did] = list = nb::list();
        nb::borrow<nb::list>(list).append(r);
    }
    nb::object folder_by_device = folders_of(self, config);
    nb::list audio = pykit::as_list(attr(config, st.audio_sources));
    pykit::Grouped<nb::handle> by_folder;
    // Devices missing from the folder map are grouped together under st.empty.
    for (nb::handle s : audio)
        by_folder.at(pykit::mapping_get(folder_by_device, attr(s, st.device_id), st.empty)).push_back(s);
    RegistryJournal registry(self, config);
    nb::dict donor_row_by_folder;
    for (nb::handle item : folder_by_device.attr("items")()) {
        auto [did, folder] = pykit::unpack<2>(item);
        // The first device of a folder that has a registry row becomes the donor, whose row is
        // copied later for new lanes of that folder.
        nb::object row = registry.find(did);
        if (!row.is_none() && !pykit::contains(donor_row_by_folder, folder))
            donor_row_by_folder[folder] = row;
    }
    nb::set camera_ids;
    for (nb::handle c : attr(config, st.cameras)) camera_ids.add(attr(c, st.device_id));
    nb::set taken = ids_in_use(config);

    nb::list new_audio;
    nb::dict lane_folder;
    // Keyed by object identity rather than equality, so two results that compare equal can still
    // go to different lanes.
    std::unordered_map<PyObject*, nb::object> reassign;  // result -> lane id
    nb::dict renames;
    // The config is not changed until the end, so names handed out in earlier folders have to be
    // remembered here to keep later folders from using them again.
    nb::set names_given;
    bool changed = false;
    for (std::size_t g = 0; g < by_folder.size(); ++g) {
        nb::object folder = by_folder.key(g);
        const std::vector<nb::handle> group = by_folder.items(g);
        const Plan p = plan_folder(self, group, results_by_did, tol);
        if (p.unchanged) {
            for (nb::handle s : group) {
                lane_folder[attr(s, st.device_id)] = folder;
                new_audio.append(s);
            }
            continue;
        }
        changed = true;
        // The ids of the folder are freed so that its lanes can reuse them. The residual ids are
        // then taken again, because those sources stay; the two loops must run in this order.
        for (nb::handle s : group) taken.discard(attr(s, st.device_id));
        for (nb::handle did : p.residual_ids) taken.add(did);

        std::vector<std::vector<std::size_t>> lane_files;
        nb::list naming;
        for (const core::PackedLane& lane : p.lanes) {
            lane_files.push_back(by_start(p, lane));
            nb::list names;
            for (std::size_t f : lane_files.back()) names.append(p.atoms[f].clip_name);
            naming.append(names);
        }
        // Residual clip lists go after the lanes, so display[k] still belongs to lane k while the
        // naming also sees the clips that stay behind.
        for (nb::handle s : p.residual_sources) naming.append(p.unresolved[attr(s, st.device_id)]);
        nb::list display = lane_display_names(self, naming);

        nb::set lane_set_values;
        for (nb::handle ls : p.lane_sets) lane_set_values.add(ls);
        // True for a source whose clips are all usable and form exactly one of the lanes, which
        // means its id and name can live on.
        auto holds_one_lane = [&](nb::handle did) {
            if (pykit::truthy(p.unresolved[did])) return false;
            nb::object frozen = pykit::checked(PyFrozenSet_New(p.resolved[did].ptr()));
            return pykit::contains(lane_set_values, frozen);
        };
        nb::set skip;
        for (nb::handle s : group) {
            nb::object did = attr(s, st.device_id);
            // Sources that neither stay as residual nor match a lane are about to disappear, so
            // their names are open to the new lanes.
            if (!pykit::contains(p.residual_ids, did) && !holds_one_lane(did)) skip.add(did);
        }
        nb::set in_use = names_in_use(config, skip);
        for (nb::handle n : names_given) in_use.add(n);

        for (std::size_t k = 0; k < p.lanes.size(); ++k) {
            const core::PackedLane& lane = p.lanes[k];
            const std::vector<std::size_t>& files = lane_files[k];
            nb::list ordered_names;
            for (std::size_t f : files) ordered_names.append(p.atoms[f].clip_name);
            nb::object clip_set = p.lane_sets[k];
            nb::object lane_id, lane_source;
            for (nb::handle s : group) {
                nb::object did = attr(s, st.device_id);
                // An existing source is reused when it holds exactly this lane's clips. The check
                // against taken stops two lanes with equal clip sets from claiming the same id.
                // Its file names are rewritten in start order.
                if (!pykit::truthy(p.unresolved[did]) && pykit::equal(p.resolved[did], clip_set) &&
                    !pykit::contains(taken, did)) {
                    lane_id = did;
                    lane_source = copy_with(s, {{st.clip_filenames, ordered_names},
                                                {st.clip_count, nb::int_(ordered_names.size())}});
                    break;
                }
            }
            if (lane_id.is_valid()) {
                taken.add(lane_id);
            } else {
                nb::set prefixes, roles;
                for (std::size_t f : lane.files)
                    prefixes.add(id_prefix(attr(p.atoms[f].source, st.device_id)));
                nb::object base =
                    prefixes.size() == 1 ? nb::borrow(*prefixes.begin()) : pykit::posix_name(folder);
                for (std::size_t f : files) roles.add(p.atoms[f].role);
                nb::object role = roles.size() == 1 ? nb::borrow(*roles.begin()) : nb::none();
                // A role made of digits alone is dropped and treated as no role. The id then uses
                // the lane number, counted from 1: k = 2 gives 3.
                if (!role.is_none() && pykit::truthy(attr(role, st.isdigit)())) role = nb::none();
                nb::object candidate =
                    !role.is_none() ? concat(concat(base, st.sep), role)
                                    : concat(concat(base, st.lane_l), nb::str(std::to_string(k + 1).c_str()));
                lane_id = unique_device_id(candidate, taken);
                taken.add(lane_id);
                nb::object name = lane_id;
                nb::object shown = display[k];
                // The display name is used when there is no role to tell lanes apart and no other
                // name matches it under case folding. Otherwise the lane id serves as the name.
                if (role.is_none() && !shown.is_none() && pykit::truthy(shown)) {
                    nb::object folded = attr(shown, st.casefold)();
                    if (!pykit::contains(in_use, folded)) {
                        name = shown;
                        in_use.add(folded);
                        names_given.add(folded);
                    }
                }
                std::vector<nb::handle> members;
                for (std::size_t f : lane.files) members.push_back(p.atoms[f].source);
                // The member with the lowest order represents the lane; on a tie the earlier one
                // in lane.files wins. front() relies on a lane holding at least one file.
                nb::handle rep = members.front();
                nb::object best = attr(rep, st.order);
                for (nb::handle m : members) {
                    nb::object order = attr(m, st.order);
                    if (pykit::compare(order, best, Py_LT)) rep = m, best = order;
                }
                lane_source = new_audio_source(self, lane_id, name, rep, best, ordered_names);
                nb::object rep_id = attr(rep, st.device_id);
                // An old id points to the first new lane it represents. Residual ids are left out
                // because those devices still exist.
                if (!pykit::contains(renames, rep_id) && !pykit::contains(p.residual_ids, rep_id))
                    renames[rep_id] = lane_id;
            }
            lane_folder[lane_id] = folder;
            new_audio.append(lane_source);
            for (std::size_t f : lane.files) {
                nb::handle r = p.atoms[f].result;
                // Results that already carry the lane's id are skipped and so stay the same
                // objects in the output.
                if (!pykit::equal(attr(r, st.device_id), lane_id)) reassign[r.ptr()] = lane_id;
            }
        }
        for (nb::handle s : p.residual_sources) {
            nb::object did = attr(s, st.device_id);
            nb::object names = p.unresolved[did];
            lane_folder[did] = folder;
            new_audio.append(
                copy_with(s, {{st.clip_filenames, names}, {st.clip_count, nb::int_(nb::len(names))}}));
        }
    }
    // Nothing has been written at this point, so the caller gets its own config and results
    // objects back.
    if (!changed) return nb::make_tuple(config, results, false, nb::dict());

    // Everything the project receives is worked out before the first change.
    nb::list rewritten;
    for (nb::handle r : all) {
        auto it = reassign.find(r.ptr());
        rewritten.append(it == reassign.end() ? nb::borrow(r) : moved_result(r, it->second));
    }
    // The list was built folder by folder, so it has to be sorted across folders.
    pykit::sort_list(new_audio, st.by_order);
    nb::set after_ids;
    for (nb::handle src : new_audio) after_ids.add(attr(src, st.device_id));
    std::vector<nb::object> upserts;
    for (nb::handle src : new_audio) {
        nb::object did = attr(src, st.device_id);
        // A source that already has a row keeps it. A new lane gets a copy of its folder's donor
        // row with its own id and name, or no row when the folder has no donor.
        if (!registry.find(did).is_none()) continue;
        nb::object donor = pykit::mapping_get(donor_row_by_folder,
                                              pykit::mapping_get(lane_folder, did, st.empty), nb::none());
        if (donor.is_none()) continue;
        upserts.push_back(copy_with(donor, {{st.id, did}, {st.name, attr(src, st.name)}}));
    }
    std::vector<std::pair<nb::object, nb::object>> removals;
    for (nb::handle src : audio) {
        nb::object did = attr(src, st.device_id);
        // The row may be None for a device that was not registered; it is looked up before any
        // change to the registry.
        if (!pykit::contains(after_ids, did)) removals.emplace_back(did, registry.find(did));
    }
    nb::object new_offsets =
        pykit::import_attr("vontra_ko.modules.corvane.confidence", "aggregate_offsets")(rewritten);
    nb::object sync = attr(config, st.sync_data);
    nb::object old_offsets = attr(sync, st.offsets);
    nb::dict fresh;
    for (nb::handle item : old_offsets.attr("items")()) {
        auto [did, value] = pykit::unpack<2>(item);
        // Offsets survive for cameras and for audio devices still in the list, so those of
        // vanished devices drop out. The loop below then overwrites the audio values for which the
        // rewritten results give a new one.
        if (pykit::contains(after_ids, did) || pykit::contains(camera_ids, did)) fresh[did] = value;
    }
    for (nb::handle src : new_audio) {
        nb::object did = attr(src, st.device_id);
        if (pykit::contains(new_offsets, did)) fresh[did] = new_offsets[did];
    }

    // The project changes all together: on a failure the source list, the registry rows
    // and the offsets are put back as they were.
    nb::object old_audio = attr(config, st.audio_sources);
    try {
        nb::setattr(config, st.audio_sources, new_audio);
        for (const nb::object& row : upserts) registry.upsert(row);
        for (const auto& [did, row] : removals) registry.remove(did, row);
        nb::setattr(sync, st.offsets, fresh);
    } catch (...) {
        // Registry changes are undone through the journal. The source list and the offsets need
        // just their old objects put back, since new ones were assigned and the old ones were not
        // edited.
        registry.undo();
        // A second error while restoring these two is swallowed, so that the caller sees the one
        // that caused the rollback.
        try {
            nb::setattr(config, st.audio_sources, old_audio);
            nb::setattr(sync, st.offsets, old_offsets);
        } catch (...) {
        }
        throw;
    }
    return nb::make_tuple(config, rewritten, true, renames);
}

}  // namespace spanfork
