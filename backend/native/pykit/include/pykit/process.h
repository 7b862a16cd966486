#pragma once
// Child processes (ffmpeg, ffprobe) started by a module itself, through Python's
// subprocess so that TimeoutExpired, CalledProcessError and kill-and-reap behave as
// Python's do. Argument vectors only, never a shell; the program comes from
// vontra_ko.exec (get_ffmpeg_path / get_ffprobe_path), absolute, never a PATH search.
// Where a call must go through the service layer's run_process, call that
// (a module global) with exactly the documented keywords instead.
#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// A media path as an ffmpeg/ffprobe argument: "file:" + path where ffmpeg could read the
// path as an option or a protocol (mediapath::needs_file_prefix: relative, and starting
// with "-", or with ":" before its first "/", or "subfile," with a ":"); otherwise the path's
// own text, unchanged. Takes str, bytes or os.PathLike (through os.fspath); gives str or bytes.
nb::object media_path_arg(nb::handle path);

// subprocess.run(argv, stdin=DEVNULL, capture_output=True, timeout=timeout, text=text,
// check=check): a time-out kills and reaps the child and raises TimeoutExpired.
nb::object run_child(nb::handle argv, nb::handle timeout, bool text = false, bool check = false);

}  // namespace pykit
