#pragma once
// libavformat's opening of a media file, the path handed as mediapath's rule says: the one place
// of the project that calls avformat_open_input (the house rules refuse it elsewhere).
extern "C" {
#include <libavformat/avformat.h>
}

#include <string>

#include "mediapath/mediapath.h"

namespace mediapath {

// avformat_open_input on the file at `path`, read as that file whatever its name
// (safe_media_argument): 0 or libavformat's negative error code, as avformat_open_input.
inline int open_input(AVFormatContext** context, const std::string& path, const AVInputFormat* format = nullptr,
                      AVDictionary** options = nullptr) {
    VONTRA_HOUSE_EXCEPTION("mediapath's own call, made in whichever unit includes its header",
                           return avformat_open_input(context, safe_media_argument(path).c_str(), format, options);)
}

}  // namespace mediapath
