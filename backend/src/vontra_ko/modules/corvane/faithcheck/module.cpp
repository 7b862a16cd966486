// vontra_ko.modules.corvane.faithcheck: the placement gates of a synchronisation run.
// They demote placements that the evidence does not support (coverage of the master,
// the device's recording clock, the creation-time prior of the device, one clip at a
// time per device) and read each clip's creation time and start timecode with ffprobe.
//
// Service-layer functions, thresholds, parse_timecode, probe_creation_time and
// ThreadPoolExecutor are module globals read at call time, as Python globals are.
#include <nanobind/nanobind.h>

#include "common.h"
#include "core.h"
#include "pykit/module.h"
#include "pykit/words.h"

namespace nb = nanobind;

namespace {

using namespace vontra::faithcheck::limits;

void add_constants(nb::module_& m) {
    m.attr("_GATEABLE") = nb::make_tuple(pykit::words::auto_accepted, pykit::words::pending_review,
                                         pykit::words::timestamp_positioned);
    m.attr("_OVERLAP_DOMINANCE_RATIO") = kOverlapDominanceRatio;
    m.attr("_PRIOR_TOLERANCE_SEC") = kPriorToleranceSec;
    m.attr("_PRIOR_MIN_ANCHORS") = kPriorMinAnchors;
    m.attr("_PRIOR_PARK_SCORE_CEILING") = kPriorParkScoreCeiling;
    m.attr("_LOCAL_EPOCH_MIN_ANCHORS") = kLocalEpochMinAnchors;
    m.attr("_CT_OVERLAP_MARGIN_SEC") = kCtOverlapMarginSec;
    m.attr("_CT_OVERLAP_MIN_PAIRS") = kCtOverlapMinPairs;
}

// What the module takes from elsewhere, bound at load in this order; a missing name
// fails the import. trackbunch is imported by the overlap gate at each call instead.
void bind_imports(nb::module_& m) {
    pykit::bind_names(m, "datetime", {"datetime", "timezone"});
    m.attr("json") = nb::module_::import_("json");
    pykit::bind_names(m, "math", {"ceil"});
    pykit::bind_names(m, "statistics", {"median"});
    pykit::bind_names(m, "subprocess", {"TimeoutExpired"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control", {"run_process"});
    pykit::bind_names(m, "concurrent.futures", {"ThreadPoolExecutor"});
    pykit::bind_names(m, "pathlib", {"Path"});
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffprobe_path"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.clip_time",
                      {"bwf_datetime_from_probe", "parse_timestamp_from_name"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"TRUST_MIN_COVERAGE_OVERLAP_SEC", "TRUST_CLOCK_ANCHOR_DEVIATION_SEC",
                       "TRUST_CLOCK_MIN_ANCHORS", "TRUST_CLOCK_TOLERANCE_SEC"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.clockmark", {"ClockmarkInfo", "parse_timecode"});
}

}  // namespace

NB_MODULE(faithcheck, m) {
    m.doc() =
        "The placement gates of a synchronisation run, and the probing of clip times.\n\n"
        "The gates: coverage of the master, the device's clock, the creation-time prior, one clip at\n"
        "a time per device. The probing reads each clip's creation time and start timecode with\n"
        "ffprobe.";
    faithcheck::init_texts();
    add_constants(m);
    bind_imports(m);
    faithcheck::add_probe(m);
    faithcheck::add_gates(m);
    faithcheck::add_driver(m);
}
