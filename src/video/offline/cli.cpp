// The render mode's entry with the offline render engine.
#include "video/offline/plan.h"
#include "video/offline/render.h"

#if defined(__SANITIZE_ADDRESS__)
// x265 keeps one small allocation of its own until the process ends, and x264 the settings
// texts of an encoder it refused to open (an odd width, say).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\nleak:libx264.so\n"; }
#endif
#if defined(__SANITIZE_THREAD__)
// The encoders' worker threads hand frames over in code ThreadSanitizer does not see (the
// system libraries are not instrumented); our own code meets the writer thread under a mutex.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so\nrace:libavutil.so\nrace:libx264.so\nrace:libx265.so\ncalled_from_lib:libavcodec.so.59\n";
}
#endif

namespace video::offline {

int cli(const std::string& path) {
    return cli_with_output(cmdline::standard_output(), path, &native::render);
}

}  // namespace video::offline
