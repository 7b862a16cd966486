// Any bytes are a proved MOV/MP4 geometry or a refusal with one of the readers' texts. A
// proof has the identity matrix and sides of 1 to 65535; the reader never requests more
// than its byte budget nor parses more than one atom past its count budget, and it reads
// nothing beyond the file except in a read that it then refuses as truncated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    framebox_fuzz::CheckedSource source(bytes);
    framebox::Reader reader(source);
    try {
        const auto g = framebox::container_geometry(reader, size);
        if (g.matrix != framebox::kIdentity || g.width < 1 || g.width > 65535 || g.height < 1 || g.height > 65535)
            std::abort();
    } catch (const framebox::Refusal& r) {
        if (!framebox_fuzz::known(r.message) || r.message.find("MXF") != std::string::npos)
            std::abort();
    }
    framebox_fuzz::check_budgets(reader, source);
    return 0;
}
