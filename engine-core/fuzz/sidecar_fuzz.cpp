// Any text is a sidecar or a silent refusal; an accepted one keeps its enumerations in range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/pcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto sidecar = engine::pcm::parse_sidecar({reinterpret_cast<const char*>(data), size});
    if (sidecar && (static_cast<int>(sidecar->state) > 4 || static_cast<int>(sidecar->format) > 3))
        std::abort();
    return 0;
}
