// The timing observation manifest: the strict readers of its values, the check of one
// supported clip entry, the commit that places traces and publishes `<key>.json`, and the
// load that finds a stored manifest again and re-checks it.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "binding.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/json.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "userfile/userfile.h"

namespace clipclock::py {

namespace {

using namespace nb::literals;

// The same limit holds on both sides: commit refuses a larger encoding and load passes over a
// larger file, while exactly 1048576 bytes is accepted by both. Lowering it makes larger manifests
// already stored stop loading.
constexpr int64_t kManifestBytes = 1048576;

// Raises ValueError, which is one of the kinds load_manifest catches. The same broken rule
// therefore surfaces as an error from commit but only skips a candidate file during load.
[[noreturn]] void fail(const char* message) {
    pykit::raise(PyExc_ValueError, message);
}

// Accepts whatever registers as a Mapping, not just dict. The negative result has to be thrown
// before the conversion to bool, because -1 would convert to true and leave a Python error
// pending.
bool is_mapping(nb::handle v) {
    const int r = PyObject_IsInstance(v.ptr(), pykit::import_attr("collections.abc", "Mapping").ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

// Python's `in`, so its meaning depends on the container: a key of a mapping, a member of a set,
// or a substring of a string. The callers below use all three.
bool has(nb::handle container, nb::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

bool is_text(nb::handle v) {
    return PyUnicode_Check(v.ptr());
}

nb::object path_of(nb::handle p) {
    return pykit::import_attr("pathlib", "Path")(p);
}

// (Path(p.anchor),): the roots argument of the state-folder facility.
nb::object roots_of(nb::handle p) {
    return nb::make_tuple(path_of(path_of(p).attr("anchor")));
}

// ---- Value readers -------------------------------------------------------------------

void keys(nb::handle value, const char* expected) {
    // The comparison is between whole sets, so a missing field fails just like an extra one, and
    // order plays no part. Callers run it before reading members, so the reads that follow find
    // their fields.
    if (!is_mapping(value)) fail("unknown manifest fields");
    nb::object wanted = nb::str(expected).attr("split")();
    if (pykit::not_equal(nb::set(value), nb::set(wanted))) fail("unknown manifest fields");
}

// Integers are stored as strings, so a plain JSON number is refused here. The result is a Python
// int, which lets later products such as sample count times step grow past 64 bits without
// overflow.
nb::object counter(nb::handle value, bool positive) {
    if (!is_text(value)) fail("invalid integer string");
    const std::optional<Int> v = canonical_integer(utf8_of(value));
    if (!v) fail("invalid integer string");
    // The lower bound is 1 or 0 depending on `positive`, and the upper bound is 2^63-1. A "0"
    // therefore passes as an edit shift but not as a sample count.
    if (*v < (positive ? 1 : 0) || *v > INT64_MAX) fail("integer out of range");
    return pyint(*v);
}

// Exact arithmetic, so the timing checks can compare with plain equality and need no tolerance.
// The divisor must not be zero, which callers ensure by reading it through counter with positive
// set.
nb::object fraction(nb::handle n, nb::handle d) {
    return pykit::import_attr("fractions", "Fraction")(n, d);
}

// `positive` governs the numerator alone, since the denominator must be at least 1 either way.
// That allows an origin of 0 and still rules out a division by zero.
nb::object rational_value(nb::handle self, nb::handle value, bool positive) {
    if (!is_mapping(value) ||
        pykit::not_equal(nb::set(value), nb::set(nb::make_tuple("numerator", "denominator"))))
        fail("invalid rational");
    nb::object n = counter(item(value, "numerator"), positive);
    nb::object d = counter(item(value, "denominator"), true);
    nb::object f = fraction(n, d);
    // Fraction reduces by itself, so the value is rendered again and compared with what was
    // stored. A stored 2/50 becomes 1/25, differs from its source and is refused, which leaves one
    // accepted spelling for each value.
    if (pykit::not_equal(pykit::module_global(self, "rational")(f), value)) fail("unreduced rational");
    return f;
}

void digest_value(nb::handle self, nb::handle value) {
    // The type test comes first because fullmatch on something that is not a string would raise
    // TypeError instead of the message below.
    if (!is_text(value) || pykit::module_global(self, "_HEX").attr("fullmatch")(value).is_none())
        fail("invalid digest");
}

// ---- One supported entry -------------------------------------------------------------

// The text of a selector value: the decimal digits of an integer, a string as it is.
nb::object selector_text(nb::handle v) {
    // The stream fields it is compared with are decimal strings while a selector may carry
    // integers, so 3 has to become "3" before the two can be equal.
    return PyLong_Check(v.ptr()) ? nb::object(str_of(v)) : nb::borrow(v);
}

// Works from the outside in: each section has its field set checked, then its values, and the
// numbers read from the container become the yardstick for the proof, presentation and trace
// sections. It returns nothing, and the first broken rule throws. Both commit and load reach it
// through its registered Python name.
void validate_supported(nb::handle self, nb::handle clip) {
    // `_trace_path` is not in this list, so an entry still carrying it would fail. That is why
    // commit strips it with public_entry before calling.
    keys(clip,
         "selection result reason proxy_equivalence content lease stream tool container proof presentation "
         "trace");
    if (!item(clip, "reason").is_none()) fail("supported result with error");

    nb::object content = item(clip, "content");
    keys(content, "algorithm digest bytes_read evidence");
    digest_value(self, item(content, "digest"));
    if (pykit::not_equal(item(content, "algorithm"), nb::str("sha256")) ||
        pykit::not_equal(item(content, "evidence"), nb::str("full-current-file-read")))
        fail("unverified content");

    nb::object lease = item(clip, "lease");
    keys(lease, "pre post");
    for (const char* which : {"pre", "post"}) {
        nb::object l = item(lease, which);
        keys(l, "requested_path resolved_path device inode size mtime_ns ctime_ns");
        // Zero is allowed for these five as such, but the size is read again below as a positive
        // number, so an empty clip file is still refused there.
        for (const char* k : {"device", "inode", "size", "mtime_ns", "ctime_ns"}) counter(item(l, k), false);
        for (const char* k : {"requested_path", "resolved_path"}) {
            nb::object p = item(l, k);
            if (!is_text(p) || !pykit::truthy(p.attr("startswith")("/"))) fail("invalid lease path");
        }
    }
    nb::object pre = item(lease, "pre");
    // Equal leases before and after mean the recorded file identity, size and times did not move
    // during the read. Together with bytes_read equal to the size, this is the evidence that the
    // digest covers the whole file.
    if (pykit::not_equal(pre, item(lease, "post")) ||
        pykit::not_equal(counter(item(content, "bytes_read"), true), counter(item(pre, "size"), true)))
        fail("incomplete file read");

    nb::object tool = item(clip, "tool");
    keys(tool,
         "path executable_sha256 lease runtime_version source_pin source_tarball_sha256 build_info_sha256 "
         "version_output argv_recipe");
    // Each of these is pinned to a constant of the module. Changing one of the constants makes
    // stored manifests written under the old value fail here, so load passes over them.
    if (pykit::not_equal(item(tool, "executable_sha256"), pykit::module_global(self, "TOOL_SHA256")) ||
        pykit::not_equal(item(tool, "runtime_version"), pykit::module_global(self, "_RUNTIME_VERSION")) ||
        pykit::not_equal(item(tool, "source_pin"), pykit::module_global(self, "_SOURCE_PIN")) ||
        pykit::not_equal(item(tool, "source_tarball_sha256"), pykit::module_global(self, "SOURCE_SHA256")) ||
        pykit::not_equal(item(tool, "build_info_sha256"), pykit::module_global(self, "BUILD_INFO_SHA256")) ||
        pykit::not_equal(item(tool, "argv_recipe"), pykit::module_global(self, "_ARGV_RECIPE")))
        fail("unsupported extractor provenance");
    nb::object version = item(tool, "version_output");
    if (!is_text(version) || PyUnicode_GetLength(version.ptr()) == 0 ||
        PyUnicode_GetLength(version.ptr()) > 65536)
        fail("missing runtime provenance");

    nb::object container = item(clip, "container"), stream = item(clip, "stream");
    keys(container,
         "format parser_version track_id video_ordinal codec extradata_sha256 time_base movie_timescale "
         "movie_duration track_duration sample_count step media_origin media_last_pts media_end "
         "edit_shift edit_entries frame_rate table_sha256");
    keys(stream, "global_index video_ordinal container_track_id codec extradata_sha256");

    // n is the number of samples, s the ticks per sample, o the first media tick, tb the seconds
    // per tick and f the frames per second. The rest of the function measures against these five.
    nb::object n = counter(item(container, "sample_count"), true);
    nb::object s = counter(item(container, "step"), true);
    nb::object o = counter(item(container, "media_origin"), false);
    nb::object tb = rational_value(self, item(container, "time_base"), true);
    nb::object f = rational_value(self, item(container, "frame_rate"), true);
    nb::object codec = item(container, "codec");
    // Built without arguments, so the ceilings for samples and trace bytes are the default ones,
    // whatever limits a caller used elsewhere.
    nb::object defaults = pykit::module_global(self, "Limits")();
    if (pykit::compare(n, defaults.attr("max_samples"), Py_GT) ||
        pykit::not_equal(item(container, "format"), nb::str("mov-mp4-nonfragmented")) ||
        pykit::not_equal(item(container, "parser_version"),
                         pykit::module_global(self, "EXTRACTOR_VERSION")) ||
        (pykit::not_equal(codec, nb::str("rawvideo")) && pykit::not_equal(codec, nb::str("h264"))))
        fail("unsupported container authority");

    const nb::object one = nb::int_(1);
    // One fixed step must explain the whole track. With n=250, s=1000, o=2000 and tb=1/25000, f
    // must be 1/(1000/25000)=25, the last timestamp 2000+249*1000=251000 and the end
    // 2000+250*1000=252000. Both s and tb are positive by now, so the division is defined.
    if (pykit::not_equal(tb.attr("numerator"), one) || pykit::not_equal(f, one / (s * tb)) ||
        pykit::not_equal(counter(item(container, "media_last_pts"), false), o + (n - one) * s) ||
        pykit::not_equal(counter(item(container, "media_end"), false), o + n * s) ||
        pykit::not_equal(counter(item(container, "edit_shift"), false), o))
        fail("inconsistent container timing");

    nb::object T = counter(item(container, "movie_timescale"), true);
    // The length in seconds, 250*1000/25000=10 in the example above. Durations stored in movie
    // ticks are divided by T to compare with it, so at a timescale of 600 the track duration must
    // be 6000.
    nb::object M = n * s * tb;
    // The track must match exactly, so the length has to be a whole number of movie ticks. For 100
    // samples of 1001/30000 s, a timescale of 600 gives 2002 ticks, but 1000 gives no whole number
    // and cannot pass. The movie as a whole may be longer than this track, never shorter.
    if (pykit::not_equal(fraction(counter(item(container, "track_duration"), true), T), M) ||
        pykit::compare(fraction(counter(item(container, "movie_duration"), true), T), M, Py_LT))
        fail("truncated presentation duration");

    nb::object edits = item(container, "edit_entries");
    // The list test must come first, since the size macro does not check its argument. Having no
    // edit is acceptable only when the media already starts at tick 0, because otherwise nothing
    // would map the origin to presentation time 0.
    if (!PyList_Check(edits.ptr()) || PyList_GET_SIZE(edits.ptr()) > 1 ||
        (PyList_GET_SIZE(edits.ptr()) == 0 && pykit::not_equal(o, nb::int_(0))))
        fail("invalid edit mapping");
    if (PyList_GET_SIZE(edits.ptr()) == 1) {
        nb::object e = nb::borrow(PyList_GET_ITEM(edits.ptr(), 0));
        keys(e, "duration_movie media_time rate");
        // The single edit must play the whole track at normal speed from its origin. In the
        // running example that is rate 1/1, media_time 2000 and duration_movie 6000.
        if (pykit::not_equal(rational_value(self, item(e, "rate"), true), one) ||
            pykit::not_equal(counter(item(e, "media_time"), false), o) ||
            pykit::not_equal(fraction(counter(item(e, "duration_movie"), true), T), M))
            fail("invalid full-sequence edit");
    }

    // The container's track id, ordinal and extradata digest are not parsed on their own. They are
    // vouched for by being equal to the stream values checked here, so these reads must stay along
    // with the comparison loop.
    counter(item(stream, "global_index"), false);
    counter(item(stream, "container_track_id"), true);
    counter(item(stream, "video_ordinal"), false);
    digest_value(self, item(stream, "extradata_sha256"));
    for (const auto& [mine, theirs] : {std::pair{"container_track_id", "track_id"},
                                       {"video_ordinal", "video_ordinal"},
                                       {"codec", "codec"},
                                       {"extradata_sha256", "extradata_sha256"}})
        if (pykit::not_equal(item(stream, mine), item(container, theirs)))
            fail("stream does not match container");

    // Without a selector there is no requested stream to compare. With one, both the index and the
    // track id must still name the stream that was observed.
    nb::object selector = item(item(clip, "selection"), "selector");
    if (!selector.is_none() &&
        (pykit::not_equal(selector_text(item(selector, "stream_index")), item(stream, "global_index")) ||
         pykit::not_equal(selector_text(item(selector, "container_track_id")),
                          item(stream, "container_track_id"))))
        fail("stream selection changed");

    nb::object tables = item(container, "table_sha256");
    // Gathers the answer in one flag, so that a value that is not a mapping is never iterated and
    // every table problem gives the same message. The flag has to be tested before values() is
    // called on it.
    bool known = is_mapping(tables);
    if (known) {
        for (const char* name : {"stsd", "stts", "stsz", "stsc"}) known = known && has(tables, nb::str(name));
        // Comparing the two booleans with != acts as an exclusive or: exactly one of the two chunk
        // offset tables must be there, the 32-bit or the 64-bit one. Neither or both fails.
        known = known && has(tables, nb::str("stco")) != has(tables, nb::str("co64"));
        nb::object allowed = nb::set(nb::str("stsd stts stsz stsc ctts stss sdtp stco co64").attr("split")());
        for (nb::handle name : tables) known = known && has(allowed, name);
    }
    if (!known) fail("unknown table provenance");
    for (nb::handle value : tables.attr("values")()) digest_value(self, value);

    nb::object proof = item(clip, "proof");
    keys(proof,
         "full_eof flush_verified sample_count packet_count frame_count unique_sample_mapping missing_fields "
         "trace_record_count");
    nb::object missing = item(proof, "missing_fields");
    // Tested by identity because 1 == True in Python, so equality would let a stored 1 stand in
    // for true.
    if (!item(proof, "full_eof").is(nb::handle(Py_True)) ||
        !item(proof, "unique_sample_mapping").is(nb::handle(Py_True)) || !PyList_Check(missing.ptr()) ||
        PyList_GET_SIZE(missing.ptr()) != 0 ||
        pykit::not_equal(item(proof, "flush_verified"), nb::str("complete-sample-mapping-at-eof")))
        fail("incomplete proof");
    // Samples, packets and frames must each equal the container's n, which ties the decoder's
    // counts to the sample tables.
    for (const char* k : {"sample_count", "packet_count", "frame_count"})
        if (pykit::not_equal(counter(item(proof, k), true), n)) fail("incomplete sample mapping");

    nb::object presentation = item(clip, "presentation");
    keys(presentation, "origin frame_rate frame_count last_duration end");
    // Presentation time starts at 0 even when the media origin does not, as the edit removes the
    // shift. In the running example the last duration is 1/25 s and the end is 10 s.
    if (pykit::not_equal(rational_value(self, item(presentation, "origin"), false), nb::int_(0)) ||
        pykit::not_equal(rational_value(self, item(presentation, "frame_rate"), true), f) ||
        pykit::not_equal(counter(item(presentation, "frame_count"), true), n) ||
        pykit::not_equal(rational_value(self, item(presentation, "last_duration"), true), s * tb) ||
        pykit::not_equal(rational_value(self, item(presentation, "end"), true), M))
        fail("inconsistent presentation");

    nb::object trace = item(clip, "trace");
    keys(trace, "format_version artifact digest record_count bytes");
    digest_value(self, item(trace, "digest"));
    nb::object format = item(trace, "format_version");
    // The trace holds two records for each sample, so 250 samples need 500 records, and the proof
    // has to report the same number.
    nb::object twice = n * nb::int_(2);
    // The exact type test keeps out True and 1.0, which both compare equal to 1.
    if (!PyLong_CheckExact(format.ptr()) || pykit::not_equal(format, one) ||
        pykit::not_equal(item(trace, "artifact"), item(trace, "digest") + nb::str(".jsonl")) ||
        pykit::not_equal(counter(item(trace, "record_count"), true), twice) ||
        pykit::not_equal(counter(item(proof, "trace_record_count"), true), twice))
        fail("incomplete trace");
    // Read with zero allowed, so that an empty trace is reported as incomplete by the test below
    // and not as an integer out of range.
    nb::object bytes = counter(item(trace, "bytes"), false);
    if (pykit::compare(bytes, nb::int_(0), Py_LE) ||
        pykit::compare(bytes, defaults.attr("max_output_bytes"), Py_GT))
        fail("incomplete trace");
}

// ---- Commit ------------------------------------------------------------------------------

// The entry without its transient trace path.
nb::dict public_entry(nb::handle entry) {
    // A shallow copy: the caller's entry keeps its `_trace_path`, which commit still needs, and
    // nested sections are shared with the original.
    nb::dict copy;
    for (nb::handle k : entry)
        if (pykit::not_equal(k, nb::str("_trace_path"))) copy[k] = item(entry, nb::str(k).c_str());
    return copy;
}

// The lock is released so a slow disk does not stall other Python threads. No Python object may be
// touched in that block, which is why the data arrives as a C++ string.
void write_all(int fd, const std::string& data) {
    int err;
    {
        nb::gil_scoped_release unlocked;
        err = userfile::write_all(fd, data);
    }
    if (err != 0) {
        // Set again from the returned code because taking the lock back may have changed errno,
        // and PyErr_SetFromErrno reads it to pick the exception, for example FileExistsError for
        // EEXIST.
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

// Copies the work-folder trace to `dest` through the staging facility; another commit that
// placed the same trace first is no error.
void place_trace(nb::handle paths, nb::handle source, nb::handle dest, nb::handle roots) {
    // An existing destination is accepted here without looking at its content. The caller verifies
    // the destination afterwards, and that step is what catches a file that has the right name but
    // the wrong bytes.
    try {
        if (pykit::truthy(dest.attr("exists")())) return;
        in_scope(paths.attr("open_state")(source, roots), [&](nb::handle incoming) {
            in_scope(paths.attr("staged_output")(dest, roots), [&](nb::handle staged) {
                const int fd = nb::cast<int>(nb::borrow(staged)[0]);
                for (;;) {
                    // Reads at most 1 MiB at a time so a large trace is not held in memory whole.
                    // Only an empty block ends the loop, so a short read in the middle does no
                    // harm.
                    nb::bytes block = nb::borrow<nb::bytes>(incoming.attr("read")(1 << 20));
                    if (block.size() == 0) break;
                    write_all(fd, std::string(block.c_str(), block.size()));
                }
                // The commit callable of the staged output runs only after the last block is
                // written, so an error during the copy leaves it uncalled.
                nb::borrow(staged)[2]();
            });
        });
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FileExistsError)) throw;
    }
}

// Traces are checked and placed first, the folder is synced, and the manifest is published last,
// so a published manifest does not refer to a trace that was still to be placed. The result is
// whatever `linearize` returned, or None without it.
nb::object commit_manifest(nb::handle self, nb::handle root_arg, nb::handle key, nb::handle manifest,
                           nb::handle checkpoint, nb::handle linearize) {
    nb::object paths = pykit::import_attr("vontra_ko.modules.ingest", "paths");
    nb::object root = path_of(root_arg);
    nb::object roots = roots_of(root);
    paths.attr("checked_path")(root, roots);
    // The key becomes the file name, so it is matched before anything is written.
    if (!is_text(key) || pykit::module_global(self, "_HEX").attr("fullmatch")(key).is_none())
        fail("invalid manifest key");

    // A new dict, so that replacing `clips` does not alter the caller's mapping. The loops below
    // still walk the caller's own entries, because the stripped copies no longer know where their
    // traces are.
    nb::dict document = nb::borrow<nb::dict>(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))(manifest));
    nb::list entries;
    nb::object clips = item(manifest, "clips");
    for (nb::handle entry : clips) entries.append(public_entry(entry));
    document["clips"] = entries;
    checkpoint();

    for (nb::handle entry : clips) {
        if (pykit::not_equal(item(entry, "result"), nb::str("supported"))) continue;
        // Must come before the artifact name is joined to the folder: it establishes that the name
        // is the digest plus ".jsonl".
        pykit::module_global(self, "_validate_supported_manifest")(public_entry(entry));
        nb::object trace = item(entry, "trace");
        nb::object dest = root / item(trace, "artifact");
        nb::object source = path_of(item(entry, "_trace_path"));
        nb::object verify = pykit::module_global(self, "_verify_trace");
        verify(source, trace, checkpoint);
        // A trace already in its final place needs no copy and no second check. Otherwise the
        // destination is verified too, since it may be a file that was there before.
        if (pykit::not_equal(source, dest)) {
            place_trace(paths, source, dest, roots);
            verify(dest, trace, checkpoint);
        }
        // Written into the caller's entry, so after a commit it points at the placed trace, and
        // committing the same entries again takes the path without a copy. The published document
        // was built from copies and never shows it.
        entry["_trace_path"] = dest;
    }
    // Makes the names of the new traces durable before a manifest that refers to them can appear.
    paths.attr("fsync_directory")(root);

    // Sorted keys and fixed separators give the same bytes for the same content. NaN and
    // infinities are refused here because the loader rejects them as well.
    const std::string encoded = pykit::json_dumps_utf8(document, {.sort_keys = true,
                                                                  .item_separator = ",",
                                                                  .key_separator = ":",
                                                                  .ensure_ascii = true,
                                                                  .allow_nan = false});
    // Checked before the manifest is staged, so an oversized one never reaches its target name.
    // Traces placed above stay in the folder.
    if (static_cast<int64_t>(encoded.size()) > kManifestBytes) raise_unsupported("manifest-byte-budget");

    nb::object warning = nb::none();
    nb::object target = root / (nb::borrow(key) + nb::str(".json"));
    in_scope(paths.attr("staged_output")(target, roots), [&](nb::handle staged) {
        const int fd = nb::cast<int>(nb::borrow(staged)[0]);
        nb::object commit = nb::borrow(staged)[2];
        write_all(fd, encoded);
        // Runs the checkpoint directly before the commit, so a checkpoint that raises still
        // prevents publication at the last moment. The lambda holds its own references to both
        // callables, as it may be handed to `linearize`.
        nb::object publish = nb::cpp_function(
            [cp = nb::borrow(checkpoint), commit] {
                cp();
                commit();
            },
            nb::name("publish"));
        // With `linearize`, the callback decides when to publish, and it has to call its argument
        // while it runs, inside the staged scope. If it never does, the manifest is not committed.
        if (linearize.is_none())
            publish();
        else
            warning = nb::borrow(linearize)(publish);
    });
    return warning;
}

// ---- Load --------------------------------------------------------------------------------

// One stored manifest, or nothing when it does not hold; its errors reject it too.
nb::object attempt(nb::handle self, nb::handle paths, nb::handle root, nb::handle path,
                   nb::handle expected_revision, nb::handle selection) {
    // The size is tested before reading so an oversized file is never parsed. A missing file makes
    // stat raise an OSError, which load_manifest treats as no match in this folder.
    if (pykit::compare(pykit::import_attr("os", "stat")(path).attr("st_size"), nb::int_(kManifestBytes),
                       Py_GT))
        return nb::none();
    nb::object text = paths.attr("read_state")(path, roots_of(path));
    // The hooks act while the text is decoded: duplicate names are still visible as pairs at that
    // point, whereas a finished dict would have kept only the last one.
    nb::object doc = pykit::import_attr("json", "loads")(
        text, "object_pairs_hook"_a = pykit::module_global(self, "_unique_object"),
        "parse_constant"_a = pykit::module_global(self, "_reject_constant"));
    if (!PyDict_Check(doc.ptr()) ||
        pykit::not_equal(
            nb::set(doc),
            nb::set(nb::str("schema_version kind extractor_version selection clips").attr("split")())))
        return nb::none();
    nb::object version = item(doc, "schema_version");
    if (!PyLong_CheckExact(version.ptr()) || pykit::not_equal(version, nb::int_(1)) ||
        pykit::not_equal(item(doc, "kind"), nb::str("clipclock-observation")) ||
        pykit::not_equal(item(doc, "extractor_version"), pykit::module_global(self, "EXTRACTOR_VERSION")))
        return nb::none();
    nb::dict expected;
    expected["expected_project_revision"] = expected_revision;
    expected["ordered_physical_keys"] = selection;
    expected["complete"] = true;
    nb::object stored = item(doc, "selection");
    // Dict equality also rules out extra members. The identity test is needed on top, because a
    // stored 1 would compare equal to true.
    if (pykit::not_equal(stored, expected) || !item(stored, "complete").is(nb::handle(Py_True)))
        return nb::none();
    nb::object clips = item(doc, "clips");
    // The equal lengths are what make the unchecked PyList_GET_ITEM below valid, as its index
    // advances once for each key of the selection.
    if (!PyList_Check(clips.ptr()) || PyList_GET_SIZE(clips.ptr()) != PyObject_Length(selection.ptr()))
        return nb::none();

    nb::object keys_of = nb::borrow(selection);
    Py_ssize_t i = 0;
    for (nb::handle key : keys_of) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(clips.ptr(), i++));
        // This checks the caller's key, not the stored data. The ValueError is still caught in
        // load_manifest, so a malformed selection yields None instead of an error.
        keys(key, "device_id clip_name selector");
        nb::object device = item(key, "device_id"), name = item(key, "clip_name");
        if (!is_text(device) || nb::len(device) == 0 || !is_text(name) || nb::len(name) == 0 ||
            has(name, nb::str("/")) || has(name, nb::str("\\")))
            fail("invalid physical key");
        nb::object result = item(entry, "result");
        if (pykit::not_equal(item(entry, "selection"), key) ||
            (pykit::not_equal(result, nb::str("supported")) &&
             pykit::not_equal(result, nb::str("unsupported"))) ||
            !item(entry, "proxy_equivalence").is_none())
            return nb::none();
        // An unsupported entry has just its four fields and no trace, so there is nothing on disk
        // to compare and the loop moves on.
        if (pykit::equal(result, nb::str("unsupported"))) {
            if (pykit::not_equal(
                    nb::set(entry),
                    nb::set(nb::str("selection result reason proxy_equivalence").attr("split")())) ||
                !is_text(item(entry, "reason")))
                return nb::none();
            continue;
        }
        pykit::module_global(self, "_validate_supported_manifest")(entry);
        nb::object trace = item(entry, "trace"), proof = item(entry, "proof");
        nb::object digest = item(trace, "digest");
        if (!is_text(digest) || pykit::module_global(self, "_HEX").attr("fullmatch")(digest).is_none() ||
            pykit::not_equal(item(trace, "artifact"), digest + nb::str(".jsonl")) ||
            pykit::not_equal(item(trace, "format_version"), nb::int_(1)) ||
            !item(proof, "full_eof").is(nb::handle(Py_True)) ||
            pykit::not_equal(item(proof, "flush_verified"), nb::str("complete-sample-mapping-at-eof")) ||
            !item(proof, "unique_sample_mapping").is(nb::handle(Py_True)))
            return nb::none();
        nb::object target = root / item(trace, "artifact");
        nb::object lease = item(entry, "lease");
        // Cheap tests run before the hashing. The link test comes first because stat follows
        // links. The clip file itself is not read again: its lease is taken anew and compared, so
        // a changed size or time, or a replacement with another inode, is enough to drop the
        // manifest.
        if (pykit::truthy(target.attr("is_symlink")()) ||
            pykit::not_equal(pykit::import_attr("os", "stat")(target).attr("st_size"),
                             int_of(item(trace, "bytes"))) ||
            pykit::not_equal(item(lease, "pre"), item(lease, "post")) ||
            pykit::not_equal(
                pykit::module_global(self, "file_lease")(item(item(lease, "pre"), "requested_path")),
                item(lease, "post")))
            return nb::none();
        nb::object hashed;
        in_scope(paths.attr("open_state")(target, roots_of(target)),
                 [&](nb::handle f) { hashed = pykit::module_global(self, "digest_stream")(f); });
        // The byte count comes from the same read as the digest, so it also covers a trace that
        // changed after the stat above. The count is turned into text because the manifest stores
        // it as a string.
        if (pykit::not_equal(hashed[0], digest) || pykit::not_equal(str_of(hashed[1]), item(trace, "bytes")))
            return nb::none();
        nb::object counts[] = {item(proof, "sample_count"), item(proof, "packet_count"),
                               item(proof, "frame_count"), item(item(entry, "presentation"), "frame_count")};
        // Compares neighbours, three comparisons for four counts, which makes all four equal.
        for (int k = 0; k + 1 < 4; ++k)
            if (pykit::not_equal(counts[k], counts[k + 1])) return nb::none();
    }
    return doc;
}

// Tries the folders in the order given and returns the first document that holds, so a stale
// manifest in an earlier folder does not hide a good one in a later folder. A malformed key gives
// None here, where commit raises.
nb::object load_manifest(nb::handle self, nb::handle project_path, nb::handle key,
                         nb::handle expected_revision, nb::handle selection) {
    nb::object dirs_for_read = pykit::import_attr("vontra_ko.project.cache", "cache_dirs_for_read");
    nb::object paths = pykit::import_attr("vontra_ko.modules.ingest", "paths");
    paths.attr("read_state");
    paths.attr("open_state");
    if (!is_text(key) || pykit::module_global(self, "_HEX").attr("fullmatch")(key).is_none())
        return nb::none();
    nb::object name = nb::borrow(key) + nb::str(".json");
    for (nb::handle folder : dirs_for_read(project_path, "probe")) {
        nb::object root = path_of(folder) / nb::str("clipclock");
        nb::object path = root / name;
        try {
            nb::object doc = attempt(self, paths, root, path, expected_revision, selection);
            if (!doc.is_none()) return doc;
        } catch (nb::python_error& e) {
            // These kinds cover unreadable files, broken JSON, values of the wrong shape and
            // nesting that is too deep, and they lead on to the next folder. Anything else, such
            // as KeyboardInterrupt, must reach the caller.
            if (!(e.matches(PyExc_OSError) || e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
                  e.matches(PyExc_KeyError) || e.matches(PyExc_RecursionError)))
                throw;
        }
    }
    return nb::none();
}

}  // namespace

// The lambdas keep the module as a plain handle without a reference, so they depend on the module
// staying alive. Commit and load look up `_unique_object`, `_reject_constant` and
// `_validate_supported_manifest` by these names, so renaming a registration breaks them at run
// time.
void add_manifest(nb::module_& m) {
    nb::handle self = m;
    // The arguments are declared to accept None so that the function's own checks answer for it: a
    // None key gives "invalid manifest key" and not a signature mismatch.
    m.def(
        "commit_manifest",
        [self](nb::handle root, nb::handle key, nb::handle manifest, nb::handle checkpoint,
               nb::handle linearize) {
            return commit_manifest(self, root, key, manifest, checkpoint, linearize);
        },
        nb::arg("root").none(), nb::arg("key").none(), nb::arg("manifest").none(), nb::kw_only(),
        nb::arg("checkpoint").none() = noop("_no_checkpoint"), nb::arg("linearize").none() = nb::none(),
        nb::sig("def commit_manifest(root: str | os.PathLike[str], key: str, manifest: "
                "collections.abc.Mapping[str, object], "
                "*, checkpoint: collections.abc.Callable[[], object] = ..., "
                "linearize: collections.abc.Callable[[collections.abc.Callable[[], None]], object] | None = "
                "None) "
                "-> object"),
        "Publishes a timing observation manifest as <key>.json in one step.\n\n"
        "Checks every supported entry and places its trace in the manifest folder first; when\n"
        "`linearize` is given, it runs the publication.");

    m.def(
        "load_manifest",
        [self](nb::handle project_path, nb::handle key, nb::handle expected_revision, nb::handle selection) {
            return load_manifest(self, project_path, key, expected_revision, selection);
        },
        nb::arg("project_path").none(), nb::arg("key").none(), nb::kw_only(),
        nb::arg("expected_revision").none(), nb::arg("selection").none(),
        nb::sig(
            "def load_manifest(project_path: str | os.PathLike[str], key: str, *, "
            "expected_revision: str | int | float | bool | list[object] | dict[str, object] | None, "
            "selection: list[PhysicalKey]) -> dict[str, object] | None"),
        "The first stored manifest of the project's cache folders that still holds, or None.\n\n"
        "It holds while its revision, selection, entries, traces and source files are unchanged;\n"
        "a manifest that does not hold is passed over, never an error. The revision is whatever\n"
        "JSON value the service layer stored with the manifest, compared for equality only.");

    // json.loads calls this for every object, nested ones included. The pairs ("a", 1) and ("a",
    // 2) raise ValueError instead of quietly keeping 2, and load then passes over the file.
    m.def(
        "_unique_object",
        [](nb::handle pairs) {
            nb::dict out;
            for (nb::handle pair : pairs) {
                nb::object k = nb::borrow(pair)[0];
                if (has(out, k)) fail("duplicate JSON key");
                out[k] = nb::borrow(pair)[1];
            }
            return out;
        },
        nb::arg("pairs").none(),
        nb::sig(
            "def _unique_object(pairs: collections.abc.Iterable[tuple[str, object]]) -> dict[str, object]"),
        "The JSON object of decoded members; a member named twice fails.");

    m.def(
        "_reject_constant", [](nb::handle) { fail("nonfinite JSON number"); }, nb::arg("value").none(),
        nb::sig("def _reject_constant(value: str) -> typing.NoReturn"),
        "Refuses NaN, Infinity and -Infinity.");

    // `positive` may be any Python object and is taken by its truth value. "0" gives 0 by default
    // and raises ValueError when positive is true.
    m.def(
        "_counter",
        [](nb::handle value, nb::handle positive) { return counter(value, pykit::truthy(positive)); },
        nb::arg("value").none(), nb::kw_only(), nb::arg("positive").none() = false,
        nb::sig("def _counter(value: object, *, positive: bool = False) -> int"),
        "The value of a canonical decimal string below 2^63 (at least 1 when positive).");

    m.def(
        "_rational",
        [self](nb::handle value, nb::handle positive) {
            return rational_value(self, value, pykit::truthy(positive));
        },
        nb::arg("value").none(), nb::kw_only(), nb::arg("positive").none() = false,
        nb::sig("def _rational(value: object, *, positive: bool = False) -> fractions.Fraction"),
        "The exact fraction of a rational object in lowest terms.");

    // Answers by raising: a match returns None and a mismatch is a ValueError, so the result must
    // not be used as a condition.
    m.def(
        "_keys", [](nb::handle value, nb::handle expected) { keys(value, utf8_of(expected).c_str()); },
        nb::arg("value").none(), nb::arg("expected").none(),
        nb::sig("def _keys(value: object, expected: str) -> None"),
        "Whether a mapping has exactly the blank-separated member names.");

    m.def(
        "_digest", [self](nb::handle value) { digest_value(self, value); }, nb::arg("value").none(),
        nb::sig("def _digest(value: object) -> None"), "Whether a value is a lowercase SHA-256 hex digest.");

    m.def(
        "_validate_supported_manifest", [self](nb::handle clip) { validate_supported(self, clip); },
        nb::arg("clip").none(),
        nb::sig("def _validate_supported_manifest(clip: collections.abc.Mapping[str, object]) -> None"),
        "Checks one supported manifest entry, member by member; the first broken rule's message "
        "is the ValueError raised.");
}

}  // namespace clipclock::py
