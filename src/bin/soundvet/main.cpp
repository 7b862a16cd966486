// soundvet: the audio engine's acceptance test, run by hand (see soundvet.h).
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "soundvet.h"
#include "userfile/userfile.h"

namespace {

// Standard output, written through a channel that keeps its first failure: a report that did
// not reach its reader (a full disk, a closed output) is no success.
class ChannelBuf : public std::streambuf {
public:
    explicit ChannelBuf(userfile::Channel& channel) : channel_(channel) {}
    int sync() override {
        if (!pending_.empty()) channel_.put(pending_);
        pending_.clear();
        return channel_.error() ? -1 : 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) pending_.push_back(static_cast<char>(c));
        if (pending_.size() >= 4096) sync();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<size_t>(n));
        if (pending_.size() >= 4096) sync();
        return n;
    }

private:
    userfile::Channel& channel_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    userfile::prepare_process(true);
    userfile::Channel channel(1);
    ChannelBuf buf(channel);
    std::ostream out(&buf);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const int code = soundvet::run(args, out, std::cerr);
    buf.pubsync();
    if (channel.error() == 0) return code;
    std::cerr << "soundvet: scrittura del rapporto su standard output fallita: " << std::strerror(channel.error()) << '\n';
    return code == 0 ? 1 : code;
}
