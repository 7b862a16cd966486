// Standard output through one hook, and a program's start and last step.
#include <cstring>

#include "cmdline/cmdline.h"
#include "userfile/userfile.h"

namespace cmdline {
namespace {

std::string g_program = "program";
Language g_language = Language::english;

}  // namespace

// The lock covers both the check and the write, so pieces from several threads do not mix. Once
// error_ is set, later calls return false without writing, even for empty text.
bool Output::put(std::string_view bytes) {
    const std::lock_guard lock(lock_);
    if (error_.load() != 0) return false;
    if (const int err = userfile::write_all(fd_, bytes)) error_.store(err);
    return error_.load() == 0;
}

Output& standard_output() {
    static Output out(1);
    return out;
}

void begin(std::string_view program, Language language, bool broken_pipe_fails) {
    g_program = program;
    g_language = language;
    userfile::prepare_process(broken_pipe_fails);
}

bool say(std::string_view text) { return standard_output().put(text); }

std::optional<std::string> failure() {
    const int err = standard_output().error();
    if (err == 0) return std::nullopt;
    const char* lost = g_language == Language::italian ? "scrittura su standard output fallita: "
                                                       : "cannot write standard output: ";
    return lost + std::string(std::strerror(err));
}

std::optional<std::string> check_before_publishing() {
    auto text = failure();
    if (text) standard_output().mark_told();
    return text;
}

// Turns a lost write into the exit status: end(0) gives 1, while end(3) stays 3. If the failure
// was already told, the status comes back unchanged and nothing more is written.
int end(int status) {
    Output& out = standard_output();
    if (out.error() == 0 || out.told()) return status;
    out.mark_told();
    (void)userfile::write_all(2, g_program + ": " + *failure() + "\n");
    return status == 0 ? 1 : status;
}

// The base is built before buffer_ exists, so it starts with none; rdbuf then attaches it and
// clears the bad state a null buffer sets.
Stream::Stream(Output& output) : std::ostream(nullptr), buffer_(output) { rdbuf(&buffer_); }

Stream::~Stream() { buffer_.pubsync(); }

int Stream::Buffer::sync() {
    if (!pending_.empty()) output_.put(pending_);
    pending_.clear();
    return output_.error() ? -1 : 0;
}

Stream::Buffer::int_type Stream::Buffer::overflow(int_type c) {
    if (c != traits_type::eof()) pending_.push_back(static_cast<char>(c));
    if (pending_.size() >= 4096) sync();
    return traits_type::not_eof(c);
}

// Reports all n bytes as taken even if the sync fails; the stream learns of the error at its next
// flush, from sync's -1.
std::streamsize Stream::Buffer::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= 4096) sync();
    return n;
}

}  // namespace cmdline
