// The analysis mode's entry with the platform's decoder and detector.
#include "platform/subjects/source.h"
#include "video/framing/framing.h"

namespace video::framing {

int cli(const std::string& path) {
    return cli_with_output(cmdline::standard_output(), path, &platform::subjects::open_source);
}

}  // namespace video::framing
