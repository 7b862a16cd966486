// vontra_ko.modules.corvane.confidence: the bucket and status vocabulary of the
// synchronisation engine, and the decisions that map scores and chronology verdicts to
// them: buckets and statuses, the out-of-set test, and the choice of one result per
// device.
//
// Everything works on the caller's objects with Python's own comparisons and arithmetic,
// so ints, floats and numpy scalars behave as they do in Python and unorderable values
// raise TypeError. Thresholds and constants are module globals read at call time.
#include <nanobind/nanobind.h>

#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::as_list;
using pykit::compare;
using pykit::equal;

namespace {

// The module's state: the interned vocabulary texts the functions return and compare with.
struct Words {
    // The texts are interned once, so the functions can tell buckets apart by identity as well as
    // by value. manual_override is compared with but is not among the statuses decide_status
    // returns.
    nb::str high, medium, low, failed;
    nb::str auto_accepted, pending_review, timestamp_positioned, manual_override;
};

// The state must exist before the first call: the module's init creates it with make_state and
// fills it with intern_words before it registers the functions.
const Words& words() {
    return pykit::state<Words>();
}

void intern_words(Words& w) {
    namespace v = pykit::words;
    // Each field is paired with its text and filled through its address. A field added to Words
    // needs its own pair here, or it would not hold its vocabulary text.
    for (auto [slot, text] : {std::pair{&w.high, v::high}, {&w.medium, v::medium}, {&w.low, v::low},
                              {&w.failed, v::failed}, {&w.auto_accepted, v::auto_accepted},
                              {&w.pending_review, v::pending_review},
                              {&w.timestamp_positioned, v::timestamp_positioned},
                              {&w.manual_override, v::manual_override}})
        *slot = nb::borrow<nb::str>(pykit::interned(text));
}

// Tests the thresholds from the top down and returns at the first one met, which needs
// THRESHOLD_AUTO_ACCEPT >= THRESHOLD_REVIEW >= THRESHOLD_TIMESTAMP. NaN answers false to all three
// comparisons and so drops through. The result is the very object held in w, and decide_status
// relies on that.
nb::str bucket_from_score(nb::handle self, const Words& w, nb::handle score) {
    if (compare(score, pykit::module_global(self, "THRESHOLD_AUTO_ACCEPT"), Py_GE)) return w.high;
    if (compare(score, pykit::module_global(self, "THRESHOLD_REVIEW"), Py_GE)) return w.medium;
    if (compare(score, pykit::module_global(self, "THRESHOLD_TIMESTAMP"), Py_GE)) return w.low;
    return w.failed;
}

// The bucket alone settles the high and failed cases; the chronology is looked at for medium and
// low.
nb::object decide_status(nb::handle self, const Words& w, nb::handle score, nb::handle chronology_agrees,
                         nb::handle chronology_confidence) {
    nb::str bucket = bucket_from_score(self, w, score);
    // is() compares identity, which works because bucket_from_score returns w's own objects and
    // not equal copies.
    if (bucket.is(w.high)) return nb::make_tuple(bucket, w.auto_accepted);
    // The object True itself is needed to accept a medium match. None, 1 and a numpy true value
    // are other objects and lead to pending_review.
    if (bucket.is(w.medium))
        return nb::make_tuple(bucket, chronology_agrees.is(Py_True) ? w.auto_accepted : w.pending_review);
    // The caller's text is compared by value here. With another confidence the bucket stays low
    // while the status is failed.
    if (bucket.is(w.low))
        return nb::make_tuple(bucket,
                              equal(chronology_confidence, w.high) ? w.timestamp_positioned : w.failed);
    return nb::make_tuple(bucket, w.failed);
}

// A chain of refusals followed by one position test. Each step returns before later operands are
// compared, so a value of the wrong type raises when its own step is reached and not before.
nb::object is_out_of_set_false_positive(nb::handle self, const Words& w, nb::handle score, nb::handle bucket,
                                        nb::handle chronology_agrees, nb::handle chronology_confidence,
                                        nb::handle offset_sec, nb::handle clip_duration_sec,
                                        nb::handle master_duration_sec) {
    nb::object no = nb::bool_(false);
    // The caller passes bucket and score separately, so they may disagree; either one being high
    // ends the test. For a high bucket the score is not compared.
    if (equal(bucket, w.high) || compare(score, pykit::module_global(self, "THRESHOLD_AUTO_ACCEPT"), Py_GE))
        return no;
    // This needs the object False: None or 0 counts as no contradiction.
    if (!chronology_agrees.is(Py_False)) return no;
    if (!equal(chronology_confidence, w.high)) return no;
    // Without a duration the clip has no end to test. A clip of exactly _OUT_OF_SET_MAX_CLIP_SEC
    // stays in, since the comparison is strict.
    if (clip_duration_sec.is_none() ||
        compare(clip_duration_sec, pykit::module_global(self, "_OUT_OF_SET_MAX_CLIP_SEC"), Py_GT))
        return no;
    // With margin 60, a master of 3600 and a clip of 600, offset 100 ends at 700 and passes, as
    // 100 >= 60 and 700 <= 3540. Offset 3000 ends at 3600 and fails the second comparison.
    const nb::object margin = pykit::module_global(self, "_OUT_OF_SET_INTERIOR_MARGIN_SEC");
    const nb::object clip_start = nb::borrow(offset_sec);
    const nb::object clip_end = pykit::add(clip_start, clip_duration_sec);
    // `start >= margin and end <= master - margin`: the value of the deciding comparison,
    // as `and` gives it (a numpy bool for numpy operands).
    nb::object inside = pykit::comparison(clip_start, margin, Py_GE);
    // A start too near the beginning returns before master_duration_sec is used, so a None there
    // raises after the start has passed.
    if (!pykit::truthy(inside)) return inside;
    return pykit::comparison(clip_end, pykit::sub(master_duration_sec, margin), Py_LE);
}

// The ranking key of a ranked pool: (standard_score, duration_seconds or 0.0).
nb::object rank(nb::handle result) {
    // A duration of None or zero becomes 0.0, so it can be ordered against numbers. Tuples compare
    // by score first and by duration between equal scores: (0.8, 12.0) beats (0.8, 0.0).
    nb::object duration = result.attr(pykit::fields::duration_seconds);
    return nb::make_tuple(result.attr(pykit::fields::standard_score),
                          pykit::truthy(duration) ? duration : nb::float_(0.0));
}

// min(pool, key=offset_frames) or max(pool, key=rank): keys are taken for every record,
// compared from the second one on, and only a strictly better key replaces the best.
template <typename Key>
nb::object best_of(const nb::list& pool, Key key, int op) {
    // best stays null until the first record is taken. An empty pool would return that null
    // object, so the caller must pass at least one record, as select_device_result does.
    nb::object best, best_key;
    for (nb::handle r : pool) {
        nb::object k = key(r);
        // On a tie the earlier record stays: keys 40, 25, 25 under Py_LT give the second record.
        if (!best.is_valid() || compare(k, best_key, op)) {
            best = nb::borrow(r);
            best_key = k;
        }
    }
    return best;
}

nb::object select_device_result(const Words& w, nb::handle clips, nb::handle pick_earliest) {
    nb::list all = as_list(clips);
    if (all.size() == 0) return nb::none();
    nb::list overrides, accepted;
    // Both passes keep the order of clips, which decides ties in best_of.
    for (nb::handle r : all)
        if (equal(r.attr("status"), w.manual_override)) overrides.append(r);
    for (nb::handle r : all)
        if (equal(r.attr("status"), w.auto_accepted)) accepted.append(r);

    nb::list pool;
    bool ranked = true;
    // One override shuts out the auto-accepted results whatever their scores: an override at 0.3
    // wins over an accepted 0.9.
    if (overrides.size() > 0) {
        pool = overrides;
    } else if (accepted.size() > 0) {
        pool = accepted;
    } else {
        // With neither overrides nor accepted results, scores are not ranked and the order of
        // clips decides.
        ranked = false;
        for (nb::handle r : all)
            if (r.attr(pykit::fields::gate_reason).is_none()) pool.append(r);
        // If every record has a gate reason they all come back, so the pool holds at least one
        // record from here on.
        if (pool.size() == 0) pool = all;
    }

    // The earliest is sought inside the chosen pool, not among all clips: an accepted result at
    // frame 500 is returned even if a pending one sits at frame 20.
    if (pykit::truthy(pick_earliest))
        return best_of(
            pool, [](nb::handle r) { return r.attr(pykit::fields::offset_frames); }, Py_LT);
    if (ranked) return best_of(pool, rank, Py_GT);
    return pool[0];
}

nb::object aggregate_offsets(const Words& w, nb::handle results, nb::handle audio_device_ids) {
    // Devices keep their order of first appearance, here and in the result. Each group keeps the
    // order of results, which select_device_result uses for ties and for its first-of-pool choice.
    nb::dict by_device;
    for (nb::handle r : as_list(results)) {
        nb::object group = by_device.attr("setdefault")(r.attr("device_id"), nb::list());
        // borrow appends to the list that the dict holds, not to a copy.
        nb::borrow<nb::list>(group).append(r);
    }
    // None and an empty set are both false, and the short circuit below then skips a membership
    // test that None could not answer.
    const bool any_audio = pykit::truthy(audio_device_ids);
    nb::dict out;
    for (auto [device, group] : by_device) {
        const bool earliest = any_audio && pykit::contains(audio_device_ids, device);
        nb::object chosen = select_device_result(w, group, nb::bool_(earliest));
        if (!chosen.is_none()) out[device] = chosen.attr(pykit::fields::offset_frames);
    }
    return out;
}

}  // namespace

NB_MODULE(confidence, m) {
    m.doc() =
        "The placement vocabulary of synchronisation and the decisions that use it.\n\n"
        "Confidence buckets and statuses, and the decisions that map scores and chronology verdicts\n"
        "to them.";
    // The thresholds become globals of this module, where bucket_from_score and the out-of-set
    // test look them up.
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"THRESHOLD_AUTO_ACCEPT", "THRESHOLD_REVIEW", "THRESHOLD_TIMESTAMP"});
    m.attr("_OUT_OF_SET_INTERIOR_MARGIN_SEC") = 60.0;
    m.attr("_OUT_OF_SET_MAX_CLIP_SEC") = 1200.0;
    namespace v = pykit::words;
    pykit::make_literal(m, "Bucket", {v::high, v::medium, v::low, v::failed});
    // Status is wider than what decide_status returns, which is auto_accepted, pending_review,
    // timestamp_positioned or failed.
    pykit::make_literal(m, "Status",
                        {v::auto_accepted, v::pending_review, v::timestamp_positioned, v::clockmark_positioned,
                         v::clock_positioned, v::out_of_set, v::unhooked, v::failed, v::manual_override,
                         v::parked});

    intern_words(pykit::make_state<Words>());
    // The handle owns no reference; lambdas capture it to reach the module's globals at each call.
    nb::handle self = m;
    // none() lets None through to the threshold comparison, which then raises TypeError itself.
    m.def(
        "bucket_from_score", [self](nb::handle score) { return bucket_from_score(self, words(), score); },
        "score"_a.none(), nb::sig("def bucket_from_score(score: float) -> Bucket"),
        "The confidence bucket of a standard score against the three thresholds.\n\n"
        "A score on a threshold gets the higher bucket; NaN is \"failed\". A score that does not\n"
        "compare with the thresholds raises TypeError.");
    m.def(
        "decide_status",
        [self](nb::handle score, nb::handle agrees, nb::handle confidence) {
            return decide_status(self, words(), score, agrees, confidence);
        },
        "score"_a.none(), "chronology_agrees"_a.none(), "chronology_confidence"_a.none(),
        nb::sig("def decide_status(score: float, chronology_agrees: bool | None, "
                "chronology_confidence: str | None) -> tuple[Bucket, Status]"),
        "The bucket and status of a clip matched against the master.\n\n"
        "A medium score is accepted only when the chronology agrees, a low one is placed by a \"high\"\n"
        "chronology or fails.");
    m.def(
        "is_out_of_set_false_positive",
        [self](nb::handle score, nb::handle bucket, nb::handle agrees, nb::handle confidence,
                  nb::handle offset, nb::handle clip_duration, nb::handle master_duration) {
            return is_out_of_set_false_positive(self, words(), score, bucket, agrees, confidence, offset,
                                                clip_duration, master_duration);
        },
        nb::kw_only(), "score"_a.none(), "bucket"_a.none(), "chronology_agrees"_a.none(),
        "chronology_confidence"_a.none(), "offset_sec"_a.none(), "clip_duration_sec"_a.none(),
        "master_duration_sec"_a.none(),
        nb::sig("def is_out_of_set_false_positive(*, score: float, bucket: Bucket, chronology_agrees: bool | "
                "None, "
                "chronology_confidence: str | None, offset_sec: float, clip_duration_sec: float | None, "
                "master_duration_sec: float) -> bool"),
        "Whether a match is an out-of-set match.\n\n"
        "A match below auto-accept, contradicted by a \"high\" chronology, that places a clip of at\n"
        "most 20 minutes at least 60 s inside both ends of the master.");
    m.def(
        "select_device_result",
        [](nb::handle clips, nb::handle pick_earliest) {
            return select_device_result(words(), clips, pick_earliest);
        },
        "clips"_a.none(), nb::kw_only(), "pick_earliest"_a.none(),
        nb::sig(
            "def select_device_result(clips: collections.abc.Sequence[vontra_ko.config.CorvaneResult], *, "
            "pick_earliest: bool) -> vontra_ko.config.CorvaneResult | None"),
        "The result that stands for one device.\n\n"
        "Of its manual overrides, else of its auto-accepted results, the best by score then duration;\n"
        "else the first without a gate reason (or the first of all). pick_earliest takes the pool's\n"
        "smallest offset_frames instead.");
    m.def(
        "aggregate_offsets",
        [](nb::handle results, nb::handle audio_device_ids) {
            return aggregate_offsets(words(), results, audio_device_ids);
        },
        "results"_a.none(), "audio_device_ids"_a.none() = nb::none(),
        nb::sig("def aggregate_offsets(results: collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "audio_device_ids: collections.abc.Set[str] | None = None) -> dict[str, int]"),
        "Each device's offset in frames.\n\n"
        "From the result select_device_result chooses for it (the earliest one for the devices of\n"
        "audio_device_ids).");
}
