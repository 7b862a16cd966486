// Any bytes as one header metadata extent, past the partition layer: decoded into sets and
// proved as one copy, or refused with one of the MXF readers' texts.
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
        const auto sets = framebox::mxf_metadata(reader, 0, size);
        if (sets.empty()) std::abort();
        const auto p = framebox::mxf_metadata_geometry(sets, probe);
        if (p.track_id < 1 || p.width < 1 || p.width > 65535 || p.height < 1 || p.height > 65535) std::abort();
    } catch (const framebox::Refusal& r) {
        if (!framebox_fuzz::mxf_message(r.message)) std::abort();
    }
    framebox_fuzz::check_budgets(reader, source);
    return 0;
}
