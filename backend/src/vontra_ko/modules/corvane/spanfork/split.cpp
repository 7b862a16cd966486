// Folders of audio devices, registry mirroring, and the overlap split: devices whose
// placed clips overlap become one source per clip, in place in the project.
#include "passes.h"

#include <vector>

#include "pykit/module.h"

namespace spanfork {

// Keys are device ids, so if two sources share an id the later one overwrites the earlier.
// `source_dir` and `UnknownSource` are looked up in the module at call time, and a replacement set
// there takes effect.
nb::dict folders_of_config(nb::handle self, nb::handle config) {
    const State& st = state();
    nb::dict folders;
    nb::object unknown = pykit::module_global(self, "UnknownSource");
    for (nb::handle s : attr(config, st.audio_sources)) {
        nb::object did = attr(s, st.device_id);
        try {
            nb::object dir = pykit::module_global(self, "source_dir")(config, did);
            folders[did] = pykit::checked(PyObject_Str(dir.ptr()));
        } catch (nb::python_error& e) {
            // Only `UnknownSource` becomes a placeholder entry, built from the id itself so that
            // it differs per device. Any other Python error goes on to the caller.
            if (!e.matches(unknown)) throw;
            folders[did] = pykit::add(st.nul, did);
        }
    }
    return folders;
}

namespace {

// The usable spans of one device for the overlap test: not "failed", with a duration
// above 0 and a start.
std::vector<core::Span> overlap_spans(const std::vector<nb::handle>& results) {
    const State& st = state();
    std::vector<core::Span> spans;
    for (nb::handle r : results) {
        if (pykit::equal(attr(r, st.status), st.failed)) continue;
        const std::optional<double> d = number_or_none(attr(r, st.duration_seconds));
        // Written as !(d > 0) so that a NaN duration is dropped too; d <= 0 would let it through.
        if (!d || !(*d > 0)) continue;
        const std::optional<double> start = number_or_none(attr(r, st.offset_seconds));
        if (!start) continue;
        spans.push_back({*start, *d});
    }
    return spans;
}

double threshold_ratio(nb::handle self) {
    return pykit::as_double(pykit::module_global(self, "OVERLAP_THRESHOLD_RATIO"));
}

}  // namespace

// Tests one source by itself, reading all the results again on each call; `overlapping_sources`
// does the same for a whole project from one grouping.
bool source_has_overlap(nb::handle self, nb::handle source, nb::handle results) {
    nb::object did = attr(source, state().device_id);
    std::vector<nb::handle> mine;
    nb::list all = pykit::as_list(results);
    for (nb::handle r : all)
        if (pykit::equal(attr(r, state().device_id), did)) mine.push_back(r);
    // One clip cannot overlap itself, so the spans and the threshold are not read at all.
    if (mine.size() < 2) return false;
    const std::vector<core::Span> spans = overlap_spans(mine);
    return core::substantial_overlap(spans, threshold_ratio(self));
}

namespace {

// The one-clip sources that replace `source`, one per result at `positions` of `all`,
// and the new device id of each of those results.
struct Promotion {
    nb::list sources;
    std::vector<std::pair<std::size_t, nb::object>> moves;
};

// Plans the split without touching the config or the results. A source of order 4 with two results
// gives two sources of orders 4 and 5, in result order, each holding one clip name. Empty
// `positions` give no sources and no moves.
Promotion promote(nb::handle self, nb::handle source, const nb::list& all,
                  const std::vector<std::size_t>& positions, nb::handle existing_device_ids) {
    const State& st = state();
    Promotion p;
    if (positions.empty()) return p;
    nb::object did = attr(source, st.device_id);
    // A copy, so the ids reserved here do not reach the caller's set; `apply_spanfork` updates its
    // own set afterwards.
    nb::set taken = nb::borrow<nb::set>(pykit::checked(PySet_New(existing_device_ids.ptr())));
    // The source is about to be replaced, so its own id no longer counts as taken.
    taken.discard(did);
    nb::object order = attr(source, st.order);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        nb::object clip_name = attr(all[positions[k]], st.clip_name);
        nb::object nid = unique_device_id(concat(concat(did, st.sep), file_stem(clip_name)), taken);
        // Reserved before the next round, so that two clips with the same stem are not given one
        // id.
        taken.add(nid);
        nb::list files;
        files.append(clip_name);
        p.sources.append(new_audio_source(self, nid, nid, source, pykit::add(order, nb::int_(k)), files));
        p.moves.emplace_back(positions[k], nid);
    }
    return p;
}

// A new list of `all` with the moved results replaced by their copies.
nb::list with_moves(const nb::list& all, const std::vector<std::pair<std::size_t, nb::object>>& moves) {
    nb::list out = pykit::as_list(all);
    // The positions index `all`, and replacing entry by entry keeps the length and order, so they
    // stay valid throughout.
    for (const auto& [i, nid] : moves) out[i] = moved_result(all[i], nid);
    return out;
}

}  // namespace

// Splits the source whether or not its clips overlap; that test is left to the caller. Returns the
// new sources and a new results list, and leaves putting them into a config to the caller.
nb::tuple promote_source(nb::handle self, nb::handle source, nb::handle all_results,
                         nb::handle existing_device_ids) {
    nb::object did = attr(source, state().device_id);
    nb::list all = pykit::as_list(all_results);
    std::vector<std::size_t> mine;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (pykit::equal(attr(all[i], state().device_id), did)) mine.push_back(i);
    Promotion p = promote(self, source, all, mine, existing_device_ids);
    return nb::make_tuple(p.sources, with_moves(all, p.moves));
}

namespace {

// The positions of each device's results, and whether each audio source's placed clips
// overlap, from one reading of the results.
struct Overlaps {
    pykit::Grouped<std::size_t> positions;
    // Parallel to the audio list: entry i belongs to source i.
    std::vector<bool> split;
};

Overlaps overlapping_sources(nb::handle self, const nb::list& audio, const nb::list& results) {
    const State& st = state();
    Overlaps o;
    for (std::size_t i = 0; i < results.size(); ++i)
        o.positions.at(attr(results[i], st.device_id)).push_back(i);
    const double ratio = threshold_ratio(self);
    for (nb::handle s : audio) {
        const std::vector<std::size_t> mine = o.positions.at(attr(s, st.device_id));
        std::vector<nb::handle> records;
        for (std::size_t i : mine) records.push_back(results[i]);
        // The count is taken before unusable results are filtered out, so two results may still
        // leave fewer than two spans for the test.
        o.split.push_back(records.size() >= 2 && core::substantial_overlap(overlap_spans(records), ratio));
    }
    return o;
}

}  // namespace

// Gathers every id a new source must not collide with. The three record lists carry it as
// `device_id`, the `sources` rows as `id`.
nb::set ids_in_use(nb::handle config) {
    const State& st = state();
    nb::set ids;
    for (PyObject* field : {st.audio_sources, st.cameras, st.stills_sources})
        for (nb::handle rec : attr(config, field)) ids.add(attr(rec, st.device_id));
    for (nb::handle row : attr(config, st.sources)) ids.add(attr(row, st.id));
    return ids;
}

nb::tuple apply_spanfork(nb::handle self, nb::handle config, nb::handle results, nb::handle master_device_id,
                         nb::handle master_clip_name) {
    const State& st = state();
    nb::list audio = pykit::as_list(attr(config, st.audio_sources));
    nb::list current = pykit::as_list(results);
    Overlaps overlaps = overlapping_sources(self, audio, current);
    std::vector<std::size_t> to_split;
    for (std::size_t i = 0; i < overlaps.split.size(); ++i)
        if (overlaps.split[i]) to_split.push_back(i);
    // Nothing to split: the caller gets back the very objects it passed, with the config
    // unchanged.
    if (to_split.empty()) return nb::make_tuple(config, results);

    nb::set existing = ids_in_use(config);
    // Edited in place of `audio`, whose positions must stay fixed because `to_split` indexes them.
    nb::list new_audio = pykit::as_list(audio);
    nb::object master_replacement = nb::none();
    nb::dict promoted_from;
    // Results keep their places, and each device's results move once: the first split of a
    // device takes them all, later sources under the same id find none.
    std::vector<std::pair<std::size_t, nb::object>> moves;
    for (std::size_t i : to_split) {
        nb::handle src = audio[i];
        nb::object did = attr(src, st.device_id);
        std::vector<std::size_t>& mine = overlaps.positions.at(did);
        Promotion promoted = promote(self, src, current, mine, existing);
        // `mine` is a reference into `overlaps.positions`, so this clears the shared entry and a
        // second source with this id has nothing left to move.
        mine.clear();
        nb::list new_sources = promoted.sources;
        moves.insert(moves.end(), promoted.moves.begin(), promoted.moves.end());
        // Searched afresh because earlier splits shift the list: once A in [A, B] becomes three
        // sources, B sits at 3, not 1. The scan has no end test and relies on the source still
        // being in `new_audio`.
        std::size_t idx = 0;
        while (!pykit::equal(attr(new_audio[idx], st.device_id), did)) ++idx;
        // Replaces the one entry with all the new sources. A negative return means a Python error
        // is set, which `python_error` picks up.
        if (PyList_SetSlice(new_audio.ptr(), static_cast<Py_ssize_t>(idx), static_cast<Py_ssize_t>(idx + 1),
                            new_sources.ptr()) < 0)
            throw nb::python_error();
        // Keeps the set in step with `new_audio`, so the next source split cannot be given an id
        // handed out here.
        existing.discard(did);
        for (nb::handle ns : new_sources) existing.add(attr(ns, st.device_id));

        // The master device id is about to disappear, so the master must pass to the new source
        // that holds exactly the master clip.
        if (pykit::equal(did, master_device_id) && !master_clip_name.is_none()) {
            nb::list wanted;
            wanted.append(master_clip_name);
            bool found = false;
            for (nb::handle ns : new_sources)
                if (pykit::equal(attr(ns, st.clip_filenames), wanted)) {
                    master_replacement = attr(ns, st.device_id);
                    found = true;
                    break;
                }
            // No result of this device carries the master clip, so a source is made for it. It
            // takes the old order and the others move up by one: 4 and 5 become 5 and 6, with the
            // new one at 4.
            if (!found) {
                nb::object synth_id =
                    unique_device_id(concat(concat(did, st.sep), file_stem(master_clip_name)), existing);
                existing.add(synth_id);
                nb::object synth =
                    new_audio_source(self, synth_id, synth_id, src, attr(src, st.order), wanted);
                for (std::size_t k = 0; k < new_sources.size(); ++k) {
                    nb::handle rec = new_sources[k];
                    nb::object bumped =
                        copy_with(rec, {{st.order, pykit::add(attr(rec, st.order), nb::int_(1))}});
                    new_sources[k] = bumped;
                    // `copy_with` returns a new record, so both lists need it. idx + k is right
                    // only while the extra source is not yet inserted, hence the inserts after the
                    // loop.
                    new_audio[idx + k] = bumped;
                }
                new_sources.insert(0, synth);
                new_audio.insert(static_cast<Py_ssize_t>(idx), synth);
                master_replacement = synth_id;
            }
        }
        // Collected after the master step, so that an added master source is included, and first.
        nb::list ids;
        for (nb::handle ns : new_sources) ids.append(attr(ns, st.device_id));
        promoted_from[did] = ids;
    }

    // Applied once after the loop, so each `promote` call read the original records.
    current = with_moves(current, moves);

    // The project changes all together: on a failure the source list, the registry rows
    // and the master device are put back as they were.
    nb::object old_audio = attr(config, st.audio_sources);
    // Stays invalid when the master does not change; the steps below then neither read nor write
    // the sync data.
    nb::object sync = master_replacement.is_none() ? nb::object() : attr(config, st.sync_data);
    nb::object old_master = sync.is_valid() ? attr(sync, st.corvane_master) : nb::object();
    RegistryJournal registry(self, config);
    try {
        nb::setattr(config, st.audio_sources, new_audio);
        for (auto [old_id, new_ids] : promoted_from) mirror_rows(registry, old_id, new_ids);
        if (sync.is_valid()) nb::setattr(sync, st.corvane_master, master_replacement);
    } catch (...) {
        registry.undo();
        // An error while restoring is dropped here, so that the `throw` below passes on the
        // failure that started the undo.
        try {
            nb::setattr(config, st.audio_sources, old_audio);
            if (sync.is_valid()) nb::setattr(sync, st.corvane_master, old_master);
        } catch (...) {
        }
        throw;
    }
    // The config is the caller's own object, changed in place; the results are a new list.
    return nb::make_tuple(config, current);
}

}  // namespace spanfork
