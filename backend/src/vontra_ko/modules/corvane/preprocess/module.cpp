// vontra_ko.modules.corvane.preprocess: media decoded to mono analysis signals,
// conditioned (high-pass, loudness) and read as exact raw windows.
#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/log.h"
#include "pykit/module.h"

namespace nb = nanobind;

NB_MODULE(preprocess, m) {
    m.doc() =
        "Media decoded to mono analysis signals.\n\n"
        "From conformed PCM, the sync proxy or the file's own audio; high-pass and loudness\n"
        "conditioning, and exact raw sample windows.";
    // Installed at load, before any call, and kept for the life of the process: every
    // warning whose message matches ".*less than the block size.*" is silenced.
    nb::module_::import_("warnings")
        .attr("filterwarnings")("ignore", nb::arg("message") = ".*less than the block size.*");
    preprocess::init_py();

    pykit::bind_names(m, "vontra_ko.modules.corvane.config", {"HPF_CUTOFF_HZ", "HPF_ORDER", "TARGET_LUFS"});
    pykit::bind_names(m, "vontra_ko.exec", {"get_ffmpeg_path", "ToolNotFoundError"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.run_control",
                      {"run_process", "check_cancelled", "SyncCancelled"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.sync_io", {"current_reads"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.sync_proxy", {"select_sync_audio"});
    pykit::bind_names(m, "vontra_ko.modules.engine.conform", {"shared_pcm"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.prewarm_stop", {"PREWARM_STOP"});
    pykit::bind_names(m, "vontra_ko.modules.jobs", {"io_priority"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid_engine.frontend", {"_pipe_chunks"});
    pykit::bind_names(m, "vontra_ko.modules.ingest.audio_input",
                      {"resolve_audio_input", "AudioInputUnknown"});
    m.attr("logger") = pykit::get_logger(m);

    preprocess::add_decode(m);
    preprocess::add_condition(m);
    preprocess::add_raw_window(m);
}
