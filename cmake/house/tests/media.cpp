// A media file opened outside mediapath.
// @refused avformat_open_input
extern "C" {
#include <libavformat/avformat.h>
}
int open(AVFormatContext** c, const char* path) { return avformat_open_input(c, path, nullptr, nullptr); }
// @refused avformat_open_input from the global namespace, the path made safe by hand
extern "C" {
#include <libavformat/avformat.h>
}
#include <string>
int open(AVFormatContext** c, const std::string& path) {
    return ::avformat_open_input(c, ("file:" + path).c_str(), nullptr, nullptr);
}
// @refused avformat_open_input through a pointer
extern "C" {
#include <libavformat/avformat.h>
}
int open(AVFormatContext** c, const char* path) {
    auto opener = &avformat_open_input;
    return opener(c, path, nullptr, nullptr);
}
// @refused avformat_open_input in a template
extern "C" {
#include <libavformat/avformat.h>
}
template <typename Path>
int open(AVFormatContext** c, const Path& path) { return avformat_open_input(c, path.c_str(), nullptr, nullptr); }
#include <string>
int open_clip(AVFormatContext** c, const std::string& clip) { return open(c, clip); }
// @refused avformat_open_input in a lambda, with options
extern "C" {
#include <libavformat/avformat.h>
}
auto opener = [](AVFormatContext** c, const char* p, AVDictionary** o) { return avformat_open_input(c, p, nullptr, o); };
// @allowed through mediapath
#include "mediapath/open_input.h"
int open(AVFormatContext** c, const std::string& path) { return mediapath::open_input(c, path); }
