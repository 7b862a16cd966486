// Recorder takes: overlap of a group of clips, the seam correction of sequential files on
// the recorder's clock, and the consolidation of sequential sources of one folder.
#include <map>
#include <utility>
#include <vector>

#include "passes.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/sorting.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace spanfork {

namespace {

// A clip's span for a test that needs one: None in either field raises the interpreter's
// TypeError of start + duration.
core::Span required_span(nb::handle clip) {
    const State& st = state();
    nb::object start = attr(clip, st.offset_seconds), duration = attr(clip, st.duration_seconds);
    // The sum is not used; the call is there for the exception it raises when a value is None.
    if (start.is_none() || duration.is_none()) pykit::add(start, duration);
    return {pykit::as_double(start), pykit::as_double(duration)};
}

}  // namespace

bool any_overlap(nb::handle clips, nb::handle tol) {
    // All spans are read before the comparison, so a None in any clip raises even if earlier clips
    // already overlap.
    std::vector<core::Span> spans;
    for (nb::handle c : clips) spans.push_back(required_span(c));
    return core::any_overlap(spans, pykit::as_double(tol), &python_order);
}

// Sorts the results into takes, lets core::correct_take decide on each take, then builds a new
// list from the outcomes. The output has one entry per result in the same order, and an unchanged
// result is passed on as the same object.
nb::list apply_bwf_seam(nb::handle self, nb::handle sources, nb::handle results, nb::handle frame_rate,
                        nb::handle overlap_tol_sec, nb::handle folders) {
    const State& st = state();
    nb::list all = pykit::as_list(results);
    // `sources` matters only when no folders are given; otherwise the caller's mapping alone
    // decides which folder a device belongs to.
    nb::object folder_map = folders.is_none() ? nb::object(own_folders(sources)) : nb::borrow(folders);
    nb::object anchor_group = pykit::module_global(self, "_SEAM_ANCHOR_STATUS");
    nb::object trusted_group = pykit::module_global(self, "_SEAM_TRUSTED_STATUS");
    nb::object correctable_group = pykit::module_global(self, "_SEAM_CORRECTABLE_STATUS");

    // Takes: the files that share a folder and a role token, in results order.
    Keys folder_keys, role_keys;
    // The map finds a take by its pair of folder and role numbers, while `takes` keeps the order
    // in which the takes first appear.
    std::map<std::pair<int, int>, std::size_t> take_of;
    std::vector<std::vector<std::size_t>> takes;
    // There is one slot per result, including those that join no take for lack of a folder or
    // role, so index i means the same result in `all`, `files` and `outcome`.
    std::vector<core::SeamFile> files(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        nb::handle r = all[i];
        nb::object did = attr(r, st.device_id);
        if (!pykit::contains(folder_map, did)) continue;
        nb::object role = role_token(attr(r, st.clip_name));
        if (role.is_none()) continue;
        const std::pair<int, int> key{folder_keys.of(folder_map[did]), role_keys.of(role)};
        // takes.size() is the index a new take is about to get. An existing key keeps its stored
        // index, and only a fresh one adds an empty take.
        auto [at, fresh] = take_of.try_emplace(key, takes.size());
        if (fresh) takes.emplace_back();
        takes[at->second].push_back(i);

        nb::object status = attr(r, st.status);
        core::SeamFile& f = files[i];
        f.anchor_status = in_group(anchor_group, status);
        f.trusted_status = in_group(trusted_group, status);
        f.correctable_status = in_group(correctable_group, status);
        f.auto_accepted = pykit::equal(status, st.auto_accepted);
        f.parked = pykit::equal(status, st.parked);
        f.offset = number_or_none(attr(r, st.offset_seconds));
        f.duration = number_or_none(attr(r, st.duration_seconds));
        f.creation = number_or_none(attr(r, st.creation_time));
        f.score = number_or_none(attr(r, st.standard_score));
    }

    core::SeamParams params{pykit::as_double(overlap_tol_sec),
                            pykit::as_double(pykit::module_global(self, "_SEAM_CONFIRM_TOL_SEC")),
                            pykit::as_double(pykit::module_global(self, "_SEAM_CONTRADICTION_SEC"))};
    // These are the statuses that the Moved case and the Replaced case of a parked file write
    // below; the flags tell the core whether a result with such a status belongs to the anchor
    // group.
    params.pending_in_anchor_group = in_group(anchor_group, st.pending_review);
    params.timestamp_in_anchor_group = in_group(anchor_group, st.timestamp_positioned);
    std::vector<core::SeamOutcome> outcome(all.size());
    for (const std::vector<std::size_t>& take : takes)
        core::correct_take(files, take, params, &python_order, outcome);

    std::optional<double> fps;
    auto frames = [&](double seconds) {
        // The frame rate is converted when the first frame count is needed, so a value that cannot
        // be converted raises only if some result gets a new offset.
        if (!fps) fps = pykit::as_double(frame_rate);
        return pykit::py_round(seconds * *fps);
    };
    nb::list out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        nb::handle r = all[i];
        const core::SeamOutcome& o = outcome[i];
        switch (o.change) {
            case core::SeamChange::None:
                out.append(r);
                break;
            // A moved result goes back to review: its status and gate status both become pending,
            // with the seam as the reason.
            case core::SeamChange::Moved:
                out.append(copy_with(r, {{st.offset_seconds, nb::float_(o.offset)},
                                         {st.offset_frames, frames(o.offset)},
                                         {st.status, st.pending_review},
                                         {st.gate_status, st.pending_review},
                                         {st.gate_reason, st.bwf_seam},
                                         {st.recovered_via, st.bwf_seam}}));
                break;
            // The offset is replaced without asking for review. A parked result becomes positioned
            // by timestamp and its gate status is cleared; any other keeps the status and gate
            // status it had.
            case core::SeamChange::Replaced: {
                const bool parked = files[i].parked;
                nb::object status = parked ? nb::borrow(st.timestamp_positioned) : attr(r, st.status);
                nb::object gate_status = parked ? nb::none() : attr(r, st.gate_status);
                out.append(copy_with(r, {{st.offset_seconds, nb::float_(o.offset)},
                                         {st.offset_frames, frames(o.offset)},
                                         {st.status, status},
                                         {st.gate_status, gate_status},
                                         {st.recovered_via, st.bwf_seam}}));
                break;
            }
            // No offset is written here, so only the status, gate status and reason change.
            case core::SeamChange::Parked:
                out.append(
                    copy_with(r, {{st.status, st.parked},
                                  {st.gate_status, st.parked},
                                  {st.gate_reason, pykit::module_global(self, "_SEAM_BEFORE_ZERO_REASON")}}));
                break;
        }
    }
    return out;
}

namespace {

// Python's min(values) of floats: the first, replaced by each later one that is smaller.
double first_minimum(const std::vector<core::Interval>& intervals) {
    // `intervals` must not be empty; the callers pass only sources that have a usable span. The
    // strict comparison keeps the first of equal values, and a NaN in first place stays because no
    // comparison with it is true.
    double m = intervals.front().start;
    for (const core::Interval& x : intervals)
        if (x.start < m) m = x.start;
    return m;
}

// The member of a lane with the smallest order; the earlier member on a tie.
nb::handle lowest_order(const std::vector<nb::handle>& members) {
    nb::handle first = members.front();
    nb::object best = attr(first, state().order);
    for (nb::handle m : members) {
        nb::object order = attr(m, state().order);
        if (pykit::compare(order, best, Py_LT)) first = m, best = order;
    }
    return first;
}

}  // namespace

// Merges sources of one folder whose recordings can follow each other in one lane. The seam
// correction runs first because the packing works on corrected offsets. The result is the source
// list, the results with their new device ids, and whether anything was merged.
nb::tuple consolidate_sequential_sources(nb::handle self, nb::handle sources, nb::handle results,
                                         nb::handle other_device_ids, nb::handle overlap_tol_sec,
                                         nb::handle frame_rate, nb::handle folders) {
    const State& st = state();
    nb::object folder_by_device = folders.is_none() ? nb::object(own_folders(sources)) : nb::borrow(folders);
    // The call goes through the module's own entry rather than straight to the C++ function, so a
    // replacement set on the module takes effect. It gets the resolved folder mapping, so both
    // steps group by the same folders.
    nb::object seamed = pykit::module_global(self, "apply_bwf_seam")(
        sources, results, frame_rate, overlap_tol_sec, nb::arg("folders") = folder_by_device);
    nb::list corrected = pykit::as_list(seamed);
    const double tol = pykit::as_double(overlap_tol_sec);

    // Usable spans of each device, in results order.
    pykit::Grouped<core::Interval> intervals;
    for (nb::handle r : corrected) {
        if (!in_group(st.usable_status, attr(r, st.status))) continue;
        nb::object d = attr(r, st.duration_seconds);
        // A missing or zero duration gives no interval, so a source with nothing else counts as
        // having no usable span.
        if (!pykit::truthy(d)) continue;
        const double start = required_start(attr(r, st.offset_seconds), d);
        intervals.at(attr(r, st.device_id)).push_back({start, start + pykit::as_double(d)});
    }
    auto spans_of = [&](nb::handle source) -> const std::vector<core::Interval>& {
        return intervals.at(attr(source, st.device_id));
    };

    nb::list all_sources = pykit::as_list(sources);
    pykit::Grouped<nb::handle> by_folder;
    for (nb::handle s : all_sources)
        by_folder.at(pykit::mapping_get(folder_by_device, attr(s, st.device_id), st.empty)).push_back(s);
    // PySet_New makes a new set from any iterable, so the caller's collection is not changed by
    // the additions and removals below.
    nb::set taken = nb::borrow<nb::set>(pykit::checked(PySet_New(other_device_ids.ptr())));
    for (nb::handle s : all_sources) taken.add(attr(s, st.device_id));

    nb::list new_sources;
    nb::dict rename_map;
    bool changed = false;
    for (std::size_t g = 0; g < by_folder.size(); ++g) {
        const std::vector<nb::handle> folder_sources = by_folder.items(g);
        std::vector<nb::handle> mergeable, passthrough;
        // Sources without a usable span cannot be placed in time, so they skip the packing and are
        // kept as they are.
        for (nb::handle s : folder_sources) (spans_of(s).empty() ? passthrough : mergeable).push_back(s);
        // Merging takes at least two sources with spans; otherwise the folder's sources go through
        // unchanged, in their given order.
        if (mergeable.size() < 2) {
            for (nb::handle s : folder_sources) new_sources.append(s);
            continue;
        }
        std::vector<double> earliest;
        for (nb::handle s : mergeable) earliest.push_back(first_minimum(spans_of(s)));
        // Holds indexes into `mergeable`, arranged by earliest start. The vectors filled from it
        // below share one index, and that is the index the packed lanes refer to.
        const std::vector<std::size_t> order = python_order(earliest, false);
        std::vector<nb::handle> ordered;
        std::vector<std::vector<core::Interval>> spans;
        std::vector<int> roles;
        Keys role_keys;
        // The role objects are kept next to their numbers because the text of a shared role is
        // needed later for the new id.
        std::vector<nb::object> role_objects;
        for (std::size_t i : order) {
            ordered.push_back(mergeable[i]);
            spans.push_back(spans_of(mergeable[i]));
            role_objects.push_back(channel_role(mergeable[i]));
            roles.push_back(role_keys.of(role_objects.back()));
        }
        const auto lanes = core::pack_sources(spans, roles, tol);
        for (std::size_t k = 0; k < lanes.size(); ++k) {
            const std::vector<std::size_t>& lane = lanes[k];
            // A lane with one source keeps that source and its id. It still uses up a number, so a
            // merged second lane without a role is numbered 2 even if the first lane was not
            // merged.
            if (lane.size() == 1) {
                new_sources.append(ordered[lane[0]]);
                continue;
            }
            changed = true;
            std::vector<nb::handle> members;
            nb::set prefixes;
            for (std::size_t m : lane) {
                members.push_back(ordered[m]);
                prefixes.add(id_prefix(attr(ordered[m], st.device_id)));
            }
            nb::object parent;
            // The parent part of the new id is the prefix that all members share. If they differ,
            // the folder name of the first member is used, or st.empty when that member has no
            // folder.
            if (prefixes.size() == 1) {
                parent = nb::borrow(*prefixes.begin());
            } else {
                nb::object first_id = attr(members[0], st.device_id);
                parent = pykit::contains(folder_by_device, first_id)
                             ? pykit::posix_name(folder_by_device[first_id])
                             : nb::borrow(st.empty);
            }
            int role = roles[lane[0]];
            // Once a member differs, role becomes -1 and stays there: role numbers 0, 0, 1 give
            // -1. The id then uses the lane number instead of a role.
            for (std::size_t m : lane) role = roles[m] == role ? role : -1;
            nb::object role_text = role >= 0 ? role_objects[lane[0]] : nb::none();
            nb::object base = pykit::truthy(role_text) ? concat(concat(parent, st.sep), role_text)
                                                       : concat(concat(parent, st.lane_word),
                                                                nb::str(std::to_string(k + 1).c_str()));
            // The members disappear in the merge, so their ids are released before the search and
            // the new source may take one of them over. The chosen id is then reserved against
            // later lanes.
            for (nb::handle m : members) taken.discard(attr(m, st.device_id));
            nb::object new_id = unique_device_id(base, taken);
            taken.add(new_id);

            nb::list file_starts;
            for (std::size_t m : lane) {
                // Every file of a source gets that source's earliest start, not its own. Sorting
                // the pairs therefore orders by source start and then by name: files b and a from
                // a source at 0 and c from one at 60 give a, b, c.
                nb::object start = nb::float_(first_minimum(spans[m]));
                for (nb::handle name : attr(ordered[m], st.clip_filenames))
                    file_starts.append(nb::make_tuple(start, name));
            }
            pykit::sort_list(file_starts, nb::none());
            nb::list files;
            for (nb::handle pair : file_starts) files.append(nb::borrow<nb::tuple>(pair)[1]);
            // The member with the lowest order serves as the model for the merged source and
            // passes on its place in the list.
            nb::handle first = lowest_order(members);
            new_sources.append(new_audio_source(self, new_id, new_id, first, attr(first, st.order), files));
            // Each old id leads to the merged one, which is how the results find their new source
            // further down.
            for (nb::handle m : members) rename_map[attr(m, st.device_id)] = new_id;
        }
        for (nb::handle s : passthrough) new_sources.append(s);
    }

    // Without a merge the sources come back in their given order, but the results are still the
    // seam-corrected ones.
    if (!changed) return nb::make_tuple(all_sources, corrected, false);
    nb::list rewritten;
    for (nb::handle r : corrected) {
        nb::object new_id = pykit::mapping_get(rename_map, attr(r, st.device_id), nb::none());
        rewritten.append(new_id.is_none() ? nb::borrow(r) : moved_result(r, new_id));
    }
    // The list was built folder by folder, with unplaced sources after the lanes, so it has to be
    // sorted by order again.
    pykit::sort_list(new_sources, st.by_order);
    return nb::make_tuple(new_sources, rewritten, true);
}

}  // namespace spanfork
