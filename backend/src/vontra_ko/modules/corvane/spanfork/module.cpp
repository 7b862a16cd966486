// vontra_ko.modules.corvane.spanfork: reshaping of a project's audio sources after a
// synchronisation run.
//
// Splits audio devices whose placed clips overlap into one source per clip, reads the
// channel role of recorder files from their names, corrects the placements of the
// sequential files of a multi-file recorder take on the recorder's own clock, merges
// sources whose clips follow one another, names lanes from their file names, and packs
// each folder's usable clips into non-overlapping lanes.
//
// At load the module binds the project records and the source registry functions of the
// service layer; functions read them, and the module's constants and patterns, from the
// module's own dict at call time. The confidence module is imported when lanes are
// normalised. Defaults drawn from constants are the values seen at load.
#include <string>

#include <nanobind/nanobind.h>

#include "passes.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/text.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Qualified class names spliced into the signature texts below, so that a moved class needs one
// edit for those.
const std::string Rec = "vontra_ko.config.CorvaneResult", Src = "vontra_ko.config.AudioSource",
                  Cfg = "vontra_ko.config.ProjectConfig";

// nb::sig keeps just the pointer. A text built inside the m.def call lives until that statement
// ends, which is long enough; a sig stored in a variable would outlast its text.
nb::sig sig(const std::string& text) {
    return nb::sig(text.c_str());
}

// Has to run before add_seams and add_lanes, which read CONSOLIDATE_OVERLAP_TOL_SEC from the
// module to build their defaults.
void bind_constants(nb::module_& m) {
    // A ratio, not seconds: clips of 10 and 60 seconds that share 4 seconds reach 4 / 10 = 0.4,
    // above the limit.
    m.attr("OVERLAP_THRESHOLD_RATIO") = nb::float_(0.3);
    m.attr("CONSOLIDATE_OVERLAP_TOL_SEC") = nb::float_(0.5);
    // Group 1 captures the track word: ZOOM0012_Tr1_2-0003 gives Tr1_2, where the text after the
    // last underscore would be 2-0003. The match is case-sensitive.
    m.attr("_ZOOM_CHUNK_ROLE") = pykit::re_compile("ZOOM[0-9]+_(Tr1_2|TrLR|TrMic|Tr1|Tr2)-[0-9]{4}");
    // The two trusted statuses below plus pending_review and timestamp_positioned. These last two
    // are also correctable, so one clip can qualify for both lists.
    m.attr("_SEAM_ANCHOR_STATUS") =
        nb::make_tuple(pykit::words::auto_accepted, pykit::words::pending_review,
                       pykit::words::manual_override, pykit::words::timestamp_positioned);
    // Shares no status with _SEAM_TRUSTED_STATUS. Keep the two apart when adding a status, or a
    // clip would count as trusted and correctable at once.
    m.attr("_SEAM_CORRECTABLE_STATUS") = nb::make_tuple(pykit::words::parked, pykit::words::pending_review,
                                                        pykit::words::timestamp_positioned);
    m.attr("_SEAM_TRUSTED_STATUS") =
        nb::make_tuple(pykit::words::auto_accepted, pykit::words::manual_override);
    m.attr("_SEAM_CONFIRM_TOL_SEC") = nb::float_(1.0);
    m.attr("_SEAM_CONTRADICTION_SEC") = nb::float_(5.0);
    m.attr("_SEAM_BEFORE_ZERO_REASON") = nb::str("bwf_before_zero");
    // Matches one tail at the end of a name: a separator with two or more digits, a number in
    // brackets, or a take number. Interview_02 loses _02 but Interview_2 has no tail, and Clip (3)
    // matches from the space on. The lookbehind refuses a letter right before the take word, so
    // "Scene take 4" matches and "intake4" does not.
    m.attr("_SEGMENT_TAIL") = pykit::re_compile(
        R"((?:[_-]\d{2,}|\s*\(\d+\)|[\s_-]*(?<![^\W\d_])(?:take|tk)[\s_-]*\d+)$)", 2 /* re.IGNORECASE */);
    // A plain string of characters, not a pattern, so the dot and the plus sign stand for
    // themselves. The escapes are the en dash, the em dash and the middle dot.
    m.attr("_NAME_EDGE") = nb::str(" \t_-.\u2013\u2014\u00b7:,;~+");
    // Matches ids ending like REC__L3 or REC__L3_2, the second form being what _unique_device_id
    // makes when the first is taken. An id that ends in a role, such as REC__Tr1, does not match.
    m.attr("_GENERATED_LANE_ID") = pykit::re_compile(R"(__L\d+(?:_\d+)?$)");
    // Holds the same four statuses as _SEAM_ANCHOR_STATUS but is a separate tuple, so a change to
    // one does not reach the other. A parked clip is not packed and counts as unresolved.
    m.attr("_LANE_USABLE_STATUS") =
        nb::make_tuple(pykit::words::auto_accepted, pykit::words::pending_review,
                       pykit::words::manual_override, pykit::words::timestamp_positioned);
}

// Defines the two result records in the module, where lane_record and pack_folder_lanes look up
// the classes by name when they run.
void bind_records(nb::module_& m) {
    pykit::Record lane(
        m, "PackedLane",
        "One lane of a folder's packing: its clips, their latest end and the role of the last.");
    // lane_record passes its values by position, so the order files, last_end, role must not
    // change here alone.
    lane.field("files", "list[tuple[vontra_ko.config.CorvaneResult, vontra_ko.config.AudioSource]]")
        .field("last_end", "float")
        .field("role", "str | None");
    lane.make();

    pykit::Record plan(m, "FolderLanePlan",
                       "How one folder's usable clips pack into lanes, and whether its sources already hold "
                       "exactly those lanes.");
    // pack_folder_lanes fills these fields by keyword; a field renamed or added here needs the
    // same change in its kw dict.
    plan.field("atoms", "list[tuple[vontra_ko.config.CorvaneResult, vontra_ko.config.AudioSource]]")
        .field("resolved_by_source", "dict[str, set[str]]")
        .field("unresolved_by_source", "dict[str, list[str]]")
        .field("lanes", "list[PackedLane]")
        .field("lane_sets", "list[frozenset[str]]")
        .field("existing_sets", "dict[str, frozenset[str]]")
        .field("unchanged", "bool")
        .field("residual_sources", "list[vontra_ko.config.AudioSource]")
        .field("residual_ids", "set[str]")
        .field("ordered_lanes", "list[PackedLane]");
    plan.make();
}

void add_split(nb::module_& m) {
    // The lambdas capture a borrowed handle. An owning reference would make the module and its
    // functions hold each other, in a cycle that Python's collector could not see through the C++
    // capture.
    nb::handle self = m;
    // none() lets None pass nanobind's own argument check, so what happens with None is decided by
    // the called function rather than by a TypeError at the border.
    m.def(
        "folders_of", [self](nb::handle config) { return spanfork::folders_of_config(self, config); },
        "config"_a.none(),
        nb::sig("def folders_of(config: vontra_ko.config.ProjectConfig) -> dict[str, str]"),
        "The folder of every audio device, from the source registry.\n\n"
        "A device the registry does not know maps to NUL followed by its id.");
    // Needs the module handle because the ratio is a module constant. A given nb::sig replaces the
    // signature nanobind would generate, so the argument list and the text have to be edited
    // together.
    m.def(
        "source_has_overlap",
        [self](nb::handle source, nb::handle results) {
            return spanfork::source_has_overlap(self, source, results);
        },
        "source"_a.none(), "results"_a.none(),
        nb::sig("def source_has_overlap(source: vontra_ko.config.AudioSource, "
                "results: collections.abc.Sequence[vontra_ko.config.CorvaneResult]) -> bool"),
        "Whether two placed clips of the source share at least OVERLAP_THRESHOLD_RATIO of the shorter one's "
        "duration.");
    // Unlike apply_spanfork, this takes no config: the new sources and results are handed back,
    // and putting them into a project is up to the caller.
    m.def(
        "promote_source",
        [self](nb::handle source, nb::handle all_results, nb::handle existing) {
            return spanfork::promote_source(self, source, all_results, existing);
        },
        "source"_a.none(), "all_results"_a.none(), "existing_device_ids"_a.none(),
        nb::sig("def promote_source(source: vontra_ko.config.AudioSource, "
                "all_results: collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "existing_device_ids: collections.abc.Iterable[str]) -> "
                "tuple[list[vontra_ko.config.AudioSource], list[vontra_ko.config.CorvaneResult]]"),
        "One new source per clip of the source, and all results with that device's clips moved to them.\n\n"
        "Each new source's id is <device>__<stem>, made unique.");
    // The None default of master_clip_name appears twice, once as the real value and once in the
    // signature text.
    m.def(
        "apply_spanfork",
        [self](nb::handle config, nb::handle results, nb::handle master_device_id,
               nb::handle master_clip_name) {
            return spanfork::apply_spanfork(self, config, results, master_device_id, master_clip_name);
        },
        "config"_a.none(), "results"_a.none(), "master_device_id"_a.none(),
        "master_clip_name"_a.none() = nb::none(),
        nb::sig("def apply_spanfork(config: vontra_ko.config.ProjectConfig, "
                "results: list[vontra_ko.config.CorvaneResult], master_device_id: str, "
                "master_clip_name: str | None = None) -> "
                "tuple[vontra_ko.config.ProjectConfig, list[vontra_ko.config.CorvaneResult]]"),
        "Splits every audio device whose clips overlap into one-clip sources.\n\n"
        "The split is made in place in the project (sources, registry rows, master device);\n"
        "the very config and results come back when nothing overlaps.");
    // mirror_rows works on a RegistryJournal rather than a config, so the wrapper makes one for
    // the length of this call. Per the signature, new_ids may contain None.
    m.def(
        "_mirror_rows",
        [self](nb::handle config, nb::handle parent_id, nb::handle new_ids) {
            spanfork::RegistryJournal registry(self, config);
            spanfork::mirror_rows(registry, parent_id, new_ids);
        },
        "config"_a.none(), "parent_id"_a.none(), "new_ids"_a.none(),
        nb::sig("def _mirror_rows(config: vontra_ko.config.ProjectConfig, parent_id: str, "
                "new_ids: collections.abc.Sequence[str | None]) -> None"),
        "Copies the parent's registry row to each new id, then removes the parent's row unless it stays.");
    // Bound without a lambda because it needs nothing from the module. With REC__L1 and REC__L1_2
    // taken, REC__L1 gives REC__L1_3. A caller asking for several ids has to add each answer to
    // taken before the next call, as normalize_audio_lanes does.
    m.def("_unique_device_id", &spanfork::unique_device_id, "base"_a.none(), "taken"_a.none(),
          nb::sig("def _unique_device_id(base: str, taken: collections.abc.Container[str]) -> str"),
          "base when it is free, else base_2, base_3, ...: the first id not in taken.");
}

void add_seams(nb::module_& m) {
    nb::handle self = m;
    // plan_folder uses this token as the role of a clip when packing. A name like REC_0001.wav
    // gives the token 0001, which normalize_audio_lanes then refuses as part of an id because it
    // is all digits.
    m.def("_role_token", &spanfork::role_token, "name"_a.none(),
          nb::sig("def _role_token(name: str) -> str | None"),
          "The channel role token of a file name.\n\n"
          "The Zoom track word, else the text after the stem's last underscore, else None.");
    // One file with a different token, or with none, is enough to give None for the whole source.
    m.def("_channel_role_of", &spanfork::channel_role, "source"_a.none(),
          sig("def _channel_role_of(source: " + Src + ") -> str | None"),
          "The role token all of the source's file names share, else None.");
    // With a latest end of 10.0 and a tol of 0.5, a clip starting at 9.6 is 0.4 early and passes,
    // while one starting at 9.4 is 0.6 early and counts as an overlap.
    m.def("_any_overlap", &spanfork::any_overlap, "clips"_a.none(), "tol"_a.none(),
          sig("def _any_overlap(clips: collections.abc.Sequence[" + Rec + "], tol: float) -> bool"),
          "Whether, taking the clips by start, one starts more than tol seconds before the latest end of "
          "those before it.");
    // The tolerance default of 0.5 is written out here and in the signature text. It equals
    // CONSOLIDATE_OVERLAP_TOL_SEC but is not read from it, so changing the constant leaves this
    // default as it is.
    m.def(
        "apply_bwf_seam",
        [self](nb::handle sources, nb::handle results, nb::handle frame_rate, nb::handle tol,
               nb::handle folders) {
            return spanfork::apply_bwf_seam(self, sources, results, frame_rate, tol, folders);
        },
        "sources"_a.none(), "results"_a.none(), "frame_rate"_a.none(),
        "overlap_tol_sec"_a.none() = nb::float_(0.5), "folders"_a.none() = nb::none(),
        sig("def apply_bwf_seam(sources: collections.abc.Sequence[" + Src +
            "], results: collections.abc.Sequence[" + Rec +
            "], frame_rate: float, overlap_tol_sec: float = 0.5, "
            "folders: collections.abc.Mapping[str, str] | None = None) -> list[" +
            Rec + "]"),
        "Places the files of each recorder take on the take's own clock.\n\n"
        "Correctable files are placed from the anchor, contradicting auto-accepted files go\n"
        "back to review, stray files before zero are parked.");
    // Read from the module so that the default value and its printed form in the signature come
    // from the same object.
    const nb::object tol = m.attr("CONSOLIDATE_OVERLAP_TOL_SEC");
    // The lambda's parameter is called tol_ to keep it apart from tol, which is not captured and
    // serves just as the default.
    m.def(
        "consolidate_sequential_sources",
        [self](nb::handle sources, nb::handle results, nb::handle other, nb::handle tol_,
               nb::handle frame_rate, nb::handle folders) {
            return spanfork::consolidate_sequential_sources(self, sources, results, other, tol_, frame_rate,
                                                            folders);
        },
        "sources"_a.none(), "results"_a.none(), "other_device_ids"_a.none(), "overlap_tol_sec"_a.none() = tol,
        "frame_rate"_a.none() = nb::float_(25.0), "folders"_a.none() = nb::none(),
        sig("def consolidate_sequential_sources(sources: collections.abc.Sequence[" + Src +
            "], results: collections.abc.Sequence[" + Rec +
            "], other_device_ids: collections.abc.Iterable[str], overlap_tol_sec: float = " +
            nb::repr(tol).c_str() +
            ", frame_rate: float = 25.0, folders: collections.abc.Mapping[str, str] | None = None) -> "
            "tuple[list[" +
            Src + "], list[" + Rec + "], bool]"),
        "After the seam correction, merges the sources of each folder whose clips follow one another.\n\n"
        "The result is one source per lane, with their results re-pointed; tells whether\n"
        "anything was merged.");
}

void add_lanes(nb::module_& m) {
    nb::handle self = m;
    // The answer is matched to the input by position: normalize_audio_lanes reads entry k for lane
    // k and ignores the entries of the residual lists it adds at the end.
    m.def(
        "lane_display_names", [self](nb::handle lanes) { return spanfork::lane_display_names(self, lanes); },
        "lanes"_a.none(),
        sig("def lane_display_names(lanes: collections.abc.Sequence[collections.abc.Sequence[str]]) -> "
            "list[str | None]"),
        "A short name per lane from its file names, or None where no unambiguous name exists.\n\n"
        "The name is the words the lane's files share, less those all lanes share.");
    m.def(
        "_lane_key", [self](nb::handle files) { return spanfork::lane_key(self, files); }, "files"_a.none(),
        sig("def _lane_key(files: collections.abc.Sequence[str]) -> str"),
        "The words the stems of a lane's files share, trimmed.");
    // Interview_A_01 and Interview_A_02 share 13 characters, but position 13 lies between two
    // digits, so the answer is 12, right after the underscore.
    m.def("_common_word_prefix", &spanfork::common_word_prefix, "texts"_a.none(),
          sig("def _common_word_prefix(texts: collections.abc.Sequence[str]) -> int"),
          "The length of the longest shared prefix that ends on a word boundary in every text.");
    // The position must be a boundary in all texts at once. For Interview_A_01 and Interview_A_02,
    // starting from 13 gives 12.
    m.def("_back_to_boundary", &spanfork::back_to_boundary, "texts"_a.none(), "i"_a.none(),
          sig("def _back_to_boundary(texts: collections.abc.Sequence[str], i: int) -> int"),
          "The largest position not above i that is a word boundary of every text (i itself when i <= 0).");
    // In cam12 the positions 0 and 5 are ends and 3 lies between m and 1, so these are boundaries;
    // 4 splits the number and is not.
    m.def("_is_word_boundary", &spanfork::is_word_boundary, "text"_a.none(), "i"_a.none(),
          sig("def _is_word_boundary(text: str, i: int) -> bool"),
          "Whether position i lies at an end, beside a non-alphanumeric character, or between a digit and a "
          "non-digit.");
    // Cam and CAM count as one text, in line with the case-folded comparison used when names are
    // handed out.
    m.def(
        "_distinct", [self](nb::handle values) { return spanfork::distinct(self, values); },
        "values"_a.none(), sig("def _distinct(values: collections.abc.Iterable[str]) -> int"),
        "The number of different texts under case folding.");
    // normalize_audio_lanes leaves the lane id as the name when no display name is free, so a lane
    // may still need a name afterwards.
    m.def(
        "repair_lane_names", [self](nb::handle config) { return spanfork::repair_lane_names(self, config); },
        "config"_a.none(), sig("def repair_lane_names(config: " + Cfg + ") -> bool"),
        "Names the audio sources that still show their generated lane id from their file names.\n\n"
        "A source is named only where the name is free; tells whether any name changed.");
    // The set holds folded texts, so a candidate has to be case-folded before it is looked up. Ids
    // are included so that a lane is not shown under the id of another device.
    // normalize_audio_lanes passes in skip the sources that are about to disappear.
    m.def(
        "_names_in_use", &spanfork::names_in_use, "config"_a.none(), "skip"_a.none(),
        sig("def _names_in_use(config: " + Cfg + ", skip: collections.abc.Container[str]) -> set[str]"),
        "The case-folded ids and names of the project's cameras, audio and stills sources, but for those in "
        "skip.");
    // Reads _LANE_USABLE_STATUS on each call and applies the same test that packing uses, so both
    // agree on which clips count.
    m.def(
        "_is_resolved", [self](nb::handle r) { return spanfork::is_resolved(self, r); }, "r"_a.none(),
        sig("def _is_resolved(r: " + Rec + ") -> bool"),
        "Whether the clip may be packed: a lane-usable status and a duration above 0.");
    // A device missing from results_by_did is allowed: its clips are listed as unresolved. A
    // folder without usable clips gives no lanes and unchanged set to True.
    m.def(
        "pack_folder_lanes",
        [self](nb::handle group, nb::handle by_did, nb::handle tol) {
            return spanfork::pack_folder_lanes(self, group, by_did, tol);
        },
        "group"_a.none(), "results_by_did"_a.none(), "overlap_tol_sec"_a.none(),
        sig("def pack_folder_lanes(group: collections.abc.Sequence[" + Src +
            "], results_by_did: collections.abc.Mapping[str, collections.abc.Sequence[" + Rec +
            "]], overlap_tol_sec: float) -> FolderLanePlan"),
        "Packs a folder's usable clips into lanes by start, first fit with a role preference.\n\n"
        "Tells whether its sources already hold exactly those lanes.");
    const nb::object tol = m.attr("CONSOLIDATE_OVERLAP_TOL_SEC");
    // On a change the config is edited in place and returned with a new results list. The third
    // value tells whether that happened, and the last maps old device ids to new lane ids, so a
    // caller that stores device ids can follow the move.
    m.def(
        "normalize_audio_lanes",
        [self](nb::handle config, nb::handle results, nb::handle frame_rate, nb::handle tol_) {
            return spanfork::normalize_audio_lanes(self, config, results, frame_rate, tol_);
        },
        "config"_a.none(), "results"_a.none(), "frame_rate"_a.none() = nb::float_(25.0),
        "overlap_tol_sec"_a.none() = tol,
        sig("def normalize_audio_lanes(config: " + Cfg + ", results: list[" + Rec +
            "], frame_rate: float = 25.0, overlap_tol_sec: float = " + nb::repr(tol).c_str() + ") -> tuple[" +
            Cfg + ", list[" + Rec + "], bool, dict[str, str]]"),
        "Turns each folder's packed lanes into audio sources.\n\n"
        "Sources are reused, or new with a generated lane id and name; their results move,\n"
        "registry rows and offsets are updated. The caller's results come back when nothing\n"
        "changes.");
}

}  // namespace

NB_MODULE(spanfork, m) {
    m.doc() =
        "Reshaping of a project's audio sources after synchronisation.\n\n"
        "Overlap split, recorder channel roles, seam correction of multi-file recorder takes,\n"
        "consolidation of sequential sources, lane names and audio lane packing.";
    // Comes first because the bound functions read their attribute names from state().
    spanfork::make_state();
    bind_constants(m);
    pykit::bind_names(m, "vontra_ko.config", {"AudioSource", "CorvaneResult", "ProjectConfig", "Source"});
    pykit::bind_names(m, "vontra_ko.project.sources",
                      {"UnknownSource", "find_source", "remove_source", "source_dir", "upsert_source"});
    // The field types are given as text, so the records need no class objects from the names bound
    // above.
    bind_records(m);
    add_split(m);
    add_seams(m);
    add_lanes(m);
}
