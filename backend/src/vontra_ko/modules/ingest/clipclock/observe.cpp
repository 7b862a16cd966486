// The pinned probe tool and the observation of one clip: the tool's identity check, the
// probe's argument list, the clip observation with its trace, and the re-check of a stored
// trace.
#include <chrono>
#include <memory>
#include <string>

#include "binding.h"
#include "pins.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/pyops.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace clipclock::py {

namespace {

using namespace nb::literals;

// Seconds on the steady clock, which setting the wall clock does not move. Its starting point
// means nothing, so only the difference between two readings may be used.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes text or any path object and gives a pathlib.Path, so that the callers can use its methods
// without asking what they were handed.
nb::object path_of(nb::handle p) {
    return pykit::import_attr("pathlib", "Path")(p);
}

// The SHA-256 of a whole small file.
std::string file_sha256(nb::handle path) {
    // Reads everything into memory in one call and without a checkpoint. The executable, the clip
    // and the trace go through digest_stream instead, which takes a checkpoint.
    nb::object data = path_of(path).attr("read_bytes")();
    return pykit::hexdigest_of(data, pykit::DigestKind::sha256);
}

// The build information file holds, besides its own lines, one "library: <path> <sha256>"
// line per library the executable loads; each must still have that digest.
bool libraries_unchanged(nb::handle build_info) {
    const std::string text = utf8_of(path_of(build_info).attr("read_text")("encoding"_a = "utf-8"));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts: it runs to the end of the text, and `at`
        // then lies past the end, which stops the loop.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        constexpr std::string_view prefix = "library: ";
        if (line.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = line.substr(prefix.size());
        // The split is at the last space because a path may hold spaces itself. "library: /opt/my
        // libs/a.so 12ab" gives the path "/opt/my libs/a.so" and the digest "12ab". A line without
        // that space counts as a failed check.
        const size_t space = rest.rfind(' ');
        if (space == std::string_view::npos) return false;
        const nb::str lib(rest.data(), space);
        try {
            if (file_sha256(lib) != rest.substr(space + 1)) return false;
        } catch (nb::python_error& e) {
            // A library that is gone or cannot be read is reported as changed, which the caller
            // turns into a refusal. Other Python errors are no verdict on the library and pass
            // through.
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    }
    return true;
}

// Works in two stages: first the digests of the files on disk, then the version banner of the
// running program. The executable is started only after the digests have matched, and its lease is
// compared again at the end so that both stages speak of the same file.
nb::dict tool_profile(nb::handle self, nb::handle handle, nb::handle checkpoint, nb::handle limits) {
    nb::object located = pykit::import_attr("vontra_ko.exec", "get_ffprobe_path")();
    // Resolving follows symbolic links, so the lease, the digest and the command line all name the
    // real file. With `strict` a path that does not exist raises here.
    nb::object path = path_of(located).attr("resolve")("strict"_a = true);
    // Must come before the digest: the comparison after the version run then covers the whole time
    // in which the file was read and started.
    nb::object before = pykit::module_global(self, "file_lease")(path);
    std::string digest;
    {
        nb::object f = pykit::import_attr("io", "open")(path, "rb");
        try {
            digest = nb::cast<std::string>(pykit::module_global(self, "digest_stream")(
                f, "checkpoint"_a = checkpoint, "limits"_a = limits)[0]);
        } catch (...) {
            // The Python file is closed by hand on both ways out, since no `with` block does it
            // here.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    nb::object info =
        path.attr("parent") / nb::str("licenses") / nb::str("ffmpeg") / nb::str("BUILD-INFO.txt");
    // The order of these tests matters, as the first that fails ends the chain. The size limit of
    // 8192 bytes comes before file_sha256 reads the whole file, and the file's own digest is
    // matched before libraries_unchanged takes paths and digests from its lines.
    if (digest != utf8_of(pykit::module_global(self, "TOOL_SHA256")) ||
        !pykit::truthy(info.attr("is_file")()) ||
        nb::cast<int64_t>(info.attr("stat")().attr("st_size")) > 8192 ||
        file_sha256(info) != utf8_of(pykit::module_global(self, "BUILD_INFO_SHA256")) ||
        !libraries_unchanged(info))
        raise_unsupported("unverified-tool-build");

    nb::list argv;
    argv.append(str_of(path));
    argv.append("-version");
    // The version run has limits of its own, `_IDENTITY_LIMITS`; the caller's `limits` govern only
    // the digest of the executable above.
    nb::object lines = pykit::module_global(self, "child_lines")(
        argv, "handle"_a = handle, "checkpoint"_a = checkpoint,
        "limits"_a = pykit::module_global(self, "_IDENTITY_LIMITS"));
    std::string output;
    for (nb::handle line : lines) output += bytes_of(line);
    nb::object text = nb::bytes(output.data(), output.size()).attr("decode")("utf-8");
    // The banner must begin with the pinned prefix and also contain each of the pinned library
    // texts, wherever they stand.
    bool ok = pykit::truthy(text.attr("startswith")(pykit::module_global(self, "_VERSION_PREFIX")));
    for (nb::handle expected : pykit::module_global(self, "_VERSION_LIBRARIES"))
        ok = ok && pykit::contains(text, expected);
    // A file replaced or altered since `before` was taken is refused with the same code as a wrong
    // banner.
    if (!ok || pykit::not_equal(pykit::module_global(self, "file_lease")(path), before))
        raise_unsupported("unverified-tool-version");

    nb::dict tool;
    tool["path"] = str_of(path);
    tool["executable_sha256"] = digest;
    // The lease stays in the record because observe_clip compares it with the file once more after
    // the probe has run.
    tool["lease"] = before;
    tool["runtime_version"] = pykit::module_global(self, "_RUNTIME_VERSION");
    tool["source_pin"] = pykit::module_global(self, "_SOURCE_PIN");
    tool["source_tarball_sha256"] = pykit::module_global(self, "SOURCE_SHA256");
    tool["build_info_sha256"] = pykit::module_global(self, "BUILD_INFO_SHA256");
    tool["version_output"] = text;
    tool["argv_recipe"] = pykit::module_global(self, "_ARGV_RECIPE");
    return tool;
}

nb::list probe_argv(nb::handle tool, nb::handle path, nb::handle selector) {
    // An empty selector counts as none. Without a selector the first video stream is asked for as
    // "v:0"; with one, its `stream_index` is passed, a number that counts streams of all types.
    const nb::object stream = selector.is_none() || !pykit::truthy(selector)
                                  ? nb::str("v:0")
                                  : str_of(item(selector, "stream_index"));
    nb::list argv;
    argv.append(str_of(tool));
    // The `-fflags` value keeps the demuxer from filling in or generating timestamps, so a missing
    // one shows up as missing. The edit list is applied, which is why the validation expects each
    // packet's dts to be moved by the edit shift.
    for (const char* a : {"-v", "error", "-threads", "1", "-fflags", "+nofillin+noparse-genpts",
                          "-use_wallclock_as_timestamps", "0", "-correct_ts_overflow", "0", "-ignore_editlist", "0",
                          "-advanced_editlist", "1", "-select_streams"})
        argv.append(a);
    argv.append(stream);
    // The entries listed here are the fields that validate_records reads, so a change on one side
    // needs the same change on the other. The compact format with p=1 and nk=0 prints the section
    // name first and keeps the keys, as in "packet|stream_index=0|pts=0", which is the shape
    // split_record takes apart.
    for (const char* a : {"-show_packets", "-show_frames", "-show_streams", "-show_entries",
                          "packet=stream_index,pts,dts,duration,pos,size:frame=stream_index,pts,duration,pkt_pos,"
                          "pkt_size,repeat_pict:stream=index,id,codec_name,time_base",
                          "-of", "compact=p=1:nk=0"})
        argv.append(a);
    argv.append(pykit::media_path_arg(str_of(path)));
    return argv;
}

// The observation's own checkpoint: charges the time between checkpoints (never the time
// inside the caller's checkpoint, nor a stretch ending where the job asks to yield)
// against the active-time budget.
struct Budget {
    // `outer` and `handle` are owned references, so they stay alive as long as the Python callable
    // that uses this state.
    nb::object outer, handle;
    bool handle_on = false;
    // Both are in seconds: the active time still left, and the clock reading at which the current
    // stretch began.
    double remaining = 0, last = 0;

    // With 10 seconds left and `last` at 100, a call at 103 leaves 7. If `outer` then takes 5
    // seconds, `last` becomes 108 and those 5 are not charged. The budget is tested after `outer`,
    // so an error raised by the caller's checkpoint comes before a timeout.
    void tick() {
        const double now = monotonic();
        if (!(handle_on && pykit::truthy(handle.attr("should_yield")()))) remaining -= now - last;
        outer();
        last = monotonic();
        if (remaining <= 0) raise_unsupported("observation-timeout");
    }
};

// The steps build on one another: lease, hash, container proof, tool check, probe run with
// validation, identity check, then the digest of the finished trace. `samples.sqlite` and
// `trace.jsonl` are created in `work_dir`. The entry is filled only after all the checks have
// passed, so a failure never returns a partial one.
nb::dict observe_clip(nb::handle self, nb::handle path, nb::handle work_dir, nb::handle handle,
                      nb::handle checkpoint, nb::handle limits, nb::handle selector) {
    nb::object folder = path_of(work_dir);
    // Shared ownership, because the callable made from it goes to Python code, which may keep it
    // longer than this call lasts.
    auto budget_state = std::make_shared<Budget>();
    budget_state->outer = nb::borrow(checkpoint);
    budget_state->handle = nb::borrow(handle);
    budget_state->handle_on = pykit::truthy(handle);
    budget_state->remaining = pykit::to_double(limits.attr("active_seconds"));
    budget_state->last = monotonic();
    nb::object inner = nb::cpp_function([budget_state] { budget_state->tick(); }, nb::name("checkpoint"));
    const bool handle_on = budget_state->handle_on;

    // The reference for the whole run: every later identity check of the clip compares with this
    // lease and not with a newer one.
    nb::object before = pykit::module_global(self, "file_lease")(path);
    // Lowercased first, so "CLIP.MOV" is accepted as well.
    const std::string suffix = utf8_of(path_of(path).attr("suffix").attr("lower")());
    if (suffix != ".mov" && suffix != ".mp4") raise_unsupported("unsupported-container");

    // One connection serves two steps: it is handed to parse_container and then to
    // validate_records, which looks up and marks its `samples` rows.
    nb::object db = pykit::import_attr("sqlite3", "connect")(str_of(folder / nb::str("samples.sqlite")));
    // Declared outside the try blocks so that both ways out can close it. It stays invalid when a
    // failure comes before the probe is started.
    nb::object records;
    nb::object trace_path = folder / nb::str("trace.jsonl");
    nb::dict entry;
    // The cleanup is nested by lifetime. On a failure the clip is closed first, then the trace
    // file is removed, and last the probe's line source and the database are closed.
    try {
        try {
            nb::object clip = pykit::import_attr("io", "open")(path, "rb");
            nb::object info, tool, proof, digest, count;
            try {
                // The lease was taken by path and the file opened later, so this makes sure that
                // the open descriptor is the leased file.
                if (!pykit::truthy(pykit::module_global(self, "_fd_matches")(clip, before)))
                    raise_unsupported("source-identity-changed");
                nb::object byte_progress = nb::none();
                const nb::object size = int_of(item(before, "size"));
                if (handle_on)
                    byte_progress = nb::cpp_function([h = nb::borrow(handle), size](nb::handle n) {
                        h.attr("step")("Reading video identity", n, size, "bytes");
                    });
                // The full read is charged to the time budget through `inner`, and it yields both
                // the digest and the number of bytes read.
                nb::object hashed = pykit::module_global(self, "digest_stream")(
                    clip, "checkpoint"_a = inner, "limits"_a = limits, "progress"_a = byte_progress);
                digest = hashed[0];
                count = hashed[1];
                // Three different changes are caught here: a length other than the leased size, a
                // change to the open file, and a path that no longer leads to it.
                if (pykit::not_equal(count, size) ||
                    !pykit::truthy(pykit::module_global(self, "_fd_matches")(clip, before)) ||
                    pykit::not_equal(pykit::module_global(self, "file_lease")(path), before))
                    raise_unsupported("source-identity-changed");

                info = pykit::module_global(self, "parse_container")(
                    clip, db, "limits"_a = limits, "checkpoint"_a = inner, "selector"_a = selector);
                tool = pykit::module_global(self, "tool_profile")("handle"_a = handle, "checkpoint"_a = inner,
                                                                  "limits"_a = limits);
                if (handle_on)
                    handle.attr("step")("Observing video frames", 0, int_of(item(info, "sample_count")),
                                        "frames");
                // The probe opens the clip by its resolved path and not through `clip`. The
                // identity checks after the run are what tie its output to the file that was
                // hashed.
                nb::object argv = pykit::module_global(self, "probe_argv")(
                    item(tool, "path"), item(before, "resolved_path"), selector);
                records = pykit::module_global(self, "child_lines")(
                    argv, "handle"_a = handle, "checkpoint"_a = inner, "limits"_a = limits);
                // The trace is written whole through the one writer, and kept on the disk.
                nb::object output = pykit::import_attr("vontra_ko.userfile", "Output")(trace_path);
                // The trace is published only after validate_records has accepted the entire
                // output; on any error the output is discarded instead.
                try {
                    nb::object trace = output.attr("file");
                    nb::object frame_progress = nb::none();
                    if (handle_on)
                        frame_progress =
                            nb::cpp_function([h = nb::borrow(handle)](nb::handle n, nb::handle total) {
                                h.attr("progress")(n, total, "frames");
                            });
                    proof = pykit::module_global(self, "validate_records")(
                        records, db, info, trace, "limits"_a = limits, "checkpoint"_a = inner,
                        "selector"_a = selector, "progress"_a = frame_progress);
                    // The flush must come before fsync: fsync only writes out what the system
                    // already holds, not what is still in Python's file buffer.
                    trace.attr("flush")();
                    pykit::import_attr("os", "fsync")(output.attr("fd"));
                    output.attr("publish")();
                } catch (...) {
                    output.attr("discard")();
                    throw;
                }
                // Repeats the checks after the probe, now for the clip and the executable, so that
                // the hash, the container proof and the frame records all belong to one unchanged
                // pair of files.
                if (!pykit::truthy(pykit::module_global(self, "_fd_matches")(clip, before)) ||
                    pykit::not_equal(pykit::module_global(self, "file_lease")(path), before) ||
                    pykit::not_equal(pykit::module_global(self, "file_lease")(item(tool, "path")),
                                     item(tool, "lease")))
                    raise_unsupported("source-or-tool-identity-changed");
            } catch (...) {
                clip.attr("close")();
                throw;
            }
            clip.attr("close")();
            // Charges the stretch since the last checkpoint, so a budget that ran out near the end
            // of the probe still refuses the clip.
            inner();

            // The digest is taken by reading the published file back, so it describes the bytes
            // that a later reader will find.
            nb::object trace_file = pykit::import_attr("io", "open")(trace_path, "rb");
            nb::object traced;
            try {
                traced = pykit::module_global(self, "digest_stream")(trace_file, "checkpoint"_a = inner,
                                                                     "limits"_a = limits);
            } catch (...) {
                trace_file.attr("close")();
                throw;
            }
            trace_file.attr("close")();

            nb::object rational = pykit::module_global(self, "rational");
            nb::object fraction = pykit::import_attr("fractions", "Fraction");
            // `s` is the length of one frame in ticks, `n` the number of frames and `d` the ticks
            // in a second.
            nb::object s = int_of(item(info, "step")), n = int_of(item(info, "sample_count"));
            nb::object d = int_of(item(item(info, "time_base"), "denominator"));
            nb::dict content, lease, stream, presentation, trace_desc;
            content["algorithm"] = "sha256";
            content["digest"] = digest;
            content["bytes_read"] = str_of(count);
            content["evidence"] = "full-current-file-read";
            lease["pre"] = before;
            lease["post"] = pykit::module_global(self, "file_lease")(path);
            // validate_records adds `stream_index` to `info` when it finishes. Taking it out with
            // `pop` moves it to the stream part and leaves the container record with its own
            // entries only.
            stream["global_index"] = info.attr("pop")("stream_index");
            stream["video_ordinal"] = item(info, "video_ordinal");
            stream["container_track_id"] = item(info, "track_id");
            stream["codec"] = item(info, "codec");
            stream["extradata_sha256"] = item(info, "extradata_sha256");
            presentation["origin"] = rational(0);
            presentation["frame_rate"] = item(info, "frame_rate");
            presentation["frame_count"] = item(info, "sample_count");
            // With a step of 1001, a denominator of 30000 and 300 frames, the last frame lasts
            // 1001/30000 seconds and the clip ends at 300300/30000, which Fraction reduces to
            // 1001/100. Exact fractions keep the end free of rounding.
            presentation["last_duration"] = rational(fraction(s, d));
            presentation["end"] = rational(fraction(s * n, d));
            nb::object trace_digest = traced[0];
            trace_desc["format_version"] = 1;
            // The artifact is named after its content, while the file itself still lies in
            // `work_dir` as `trace.jsonl`; `_trace_path` carries that place to the caller.
            trace_desc["artifact"] = trace_digest + nb::str(".jsonl");
            trace_desc["digest"] = trace_digest;
            trace_desc["record_count"] = item(proof, "trace_record_count");
            trace_desc["bytes"] = str_of(traced[1]);
            entry["result"] = "supported";
            entry["reason"] = nb::none();
            entry["proxy_equivalence"] = nb::none();
            entry["content"] = content;
            entry["lease"] = lease;
            entry["stream"] = stream;
            entry["tool"] = tool;
            entry["container"] = info;
            entry["proof"] = proof;
            entry["presentation"] = presentation;
            entry["trace"] = trace_desc;
            entry["_trace_path"] = trace_path;
        } catch (...) {
            // Also covers failures after the trace was published, such as a timeout while it is
            // hashed. Earlier failures may leave no file at all, hence `missing_ok`.
            trace_path.attr("unlink")("missing_ok"_a = true);
            throw;
        }
    } catch (...) {
        if (records.is_valid()) records.attr("close")();
        db.attr("close")();
        throw;
    }
    if (records.is_valid()) records.attr("close")();
    db.attr("close")();
    return entry;
}

// Reports a mismatch under two codes: "trace-identity-conflict" for what shows before the content
// is read, "trace-content-conflict" for what the full read shows. A match returns nothing.
void verify_trace(nb::handle self, nb::handle path, nb::handle description, nb::handle checkpoint) {
    nb::object p = path_of(path);
    // The cheap tests come first: a symbolic link or a wrong size is refused without hashing the
    // file.
    if (pykit::truthy(p.attr("is_symlink")()) ||
        pykit::not_equal(pykit::import_attr("os", "stat")(p).attr("st_size"),
                         int_of(item(description, "bytes"))))
        raise_unsupported("trace-identity-conflict");
    // Taken before the file is opened and compared after the hash, so a change during the read is
    // refused even when the digest matches.
    nb::object before = pykit::module_global(self, "file_lease")(p);
    nb::object roots = nb::make_tuple(path_of(p.attr("anchor")));
    nb::object hashed;
    in_scope(pykit::import_attr("vontra_ko.modules.ingest.paths", "open_state")(p, roots),
             [&](nb::handle source) {
                 hashed = pykit::module_global(self, "digest_stream")(source, "checkpoint"_a = checkpoint);
             });
    if (pykit::not_equal(hashed[0], item(description, "digest")) ||
        pykit::not_equal(str_of(hashed[1]), item(description, "bytes")) ||
        pykit::not_equal(pykit::module_global(self, "file_lease")(p), before))
        raise_unsupported("trace-content-conflict");
}

}  // namespace

// The default `limits` are built here, at registration, so `Limits` must already be on the module
// when this runs. The functions reach one another through the module's attributes and not by
// direct C++ calls.
void add_observation(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "tool_profile",
        [self](nb::handle handle, nb::handle checkpoint, nb::handle limits) {
            return tool_profile(self, handle, checkpoint, limits);
        },
        nb::kw_only(), nb::arg("handle").none() = nb::none(),
        nb::arg("checkpoint").none() = noop("_no_checkpoint"), nb::arg("limits").none() = m.attr("Limits")(),
        nb::sig("def tool_profile(*, handle: JobHandle | None = None, checkpoint: "
                "collections.abc.Callable[[], object] "
                "= ..., "
                "limits: Limits = ...) -> dict[str, object]"),
        "Proves that the located ffprobe is the one pinned build and returns its tool record.\n\n"
        "Checked: the digests of the executable, its build information and its libraries, and its\n"
        "version banner.");

    m.def(
        "probe_argv",
        [](nb::handle tool, nb::handle path, nb::handle selector) { return probe_argv(tool, path, selector); },
        nb::arg("tool").none(), nb::arg("path").none(), nb::arg("selector").none() = nb::none(),
        nb::sig("def probe_argv(tool: str | os.PathLike[str], path: str | os.PathLike[str], "
                "selector: collections.abc.Mapping[str, object] | None = None) -> list[str]"),
        "The 25 arguments of the probe command that prints every packet, frame and stream "
        "record of the clip's video stream.");

    m.def(
        "observe_clip",
        [self](nb::handle path, nb::handle work_dir, nb::handle handle, nb::handle checkpoint,
               nb::handle limits, nb::handle selector) {
            return observe_clip(self, path, work_dir, handle, checkpoint, limits, selector);
        },
        nb::arg("path").none(), nb::arg("work_dir").none(), nb::kw_only(),
        nb::arg("handle").none() = nb::none(), nb::arg("checkpoint").none() = noop("_no_checkpoint"),
        nb::arg("limits").none() = m.attr("Limits")(), nb::arg("selector").none() = nb::none(),
        nb::sig("def observe_clip(path: str | os.PathLike[str], work_dir: str | os.PathLike[str], *, "
                "handle: JobHandle | None = None, checkpoint: collections.abc.Callable[[], object] = ..., "
                "limits: Limits = ..., selector: collections.abc.Mapping[str, object] | None = None) "
                "-> dict[str, object]"),
        "Observes one clip and returns its supported manifest entry.\n\n"
        "Leases and hashes it, proves its container timing, runs the pinned ffprobe over it and\n"
        "checks every record against the samples while writing trace.jsonl. Raises Unsupported,\n"
        "with the reason code, for what cannot be proven; the checkpoint's errors pass unchanged.");

    // Returns None on success and raises Unsupported otherwise, so a caller must not test its
    // result.
    m.def(
        "_verify_trace",
        [self](nb::handle path, nb::handle description, nb::handle checkpoint) {
            verify_trace(self, path, description, checkpoint);
        },
        nb::arg("path").none(), nb::arg("description").none(), nb::arg("checkpoint").none(),
        nb::sig("def _verify_trace(path: str | os.PathLike[str], description: collections.abc.Mapping[str, "
                "object], "
                "checkpoint: collections.abc.Callable[[], object]) -> None"),
        "Whether a stored trace still has the size, digest and identity its description records.");
}

}  // namespace clipclock::py
