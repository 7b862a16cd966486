// Any bytes are a proved MXF geometry or a refusal with one of the MXF readers' texts, under
// a fixed probe stream (the UMID of ffmpeg's bitexact files, no aspect ratio, no id), so
// mutations of ffmpeg's files get past the probe's identity check. A proof has sides of 1
// to 65535 and a track id of at least 1; the reader keeps its budgets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    framebox_fuzz::CheckedSource source(bytes);
    framebox::Reader reader(source);
    framebox_fuzz::FixedProbe probe;
    try {
        const auto p = framebox::mxf_geometry(reader, size, probe);
        if (p.track_id < 1 || p.width < 1 || p.width > 65535 || p.height < 1 || p.height > 65535 ||
            p.package.size() != 32)
            std::abort();
    } catch (const framebox::Refusal& r) {
        if (!framebox_fuzz::mxf_message(r.message)) std::abort();
    }
    framebox_fuzz::check_budgets(reader, source);
    return 0;
}
