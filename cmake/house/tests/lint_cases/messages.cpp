// Messages that show a path, an argument or an outside text without shown: decided by the value's
// type and where it comes from, never by its name.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ostream.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "cmdline/cmdline.h"
#include "shown/shown.h"

namespace fs = std::filesystem;

struct Clip {
    fs::path file;
    std::string name;
    int lane_id = 0;
};

std::string why();

std::string messages(const fs::path& clip_path, const fs::path& src, const Clip& c, const std::string& target,
                     int out, const std::string& root) {
    std::string m = fmt::format("cannot read {}: {}", clip_path.string(), why());  // finds: message-shows-unshown
    std::cerr << clip_path << ": cannot read\n";  // finds: message-shows-unshown
    std::cerr << clip_path.string() << '\n';  // finds: message-shows-unshown
    std::cerr << "cannot read " << std::quoted(src.string()) << '\n';  // finds: message-shows-unshown
    m += "Output already exists: " + src.string();  // finds: message-shows-unshown
    if (m.empty()) throw std::runtime_error("bad clip " + c.file.string());  // finds: message-shows-unshown
    const std::string where = src.string();
    std::fprintf(stderr, "cannot open %s\n", where.c_str());  // finds: message-shows-unshown
    std::perror(clip_path.c_str());  // finds: message-shows-unshown
    g_warning("cannot read %s", src.c_str());  // finds: message-shows-unshown
    std::string msg = "cannot read ";
    msg += src.string();  // finds: message-shows-unshown
    msg.append(c.file.native());  // finds: message-shows-unshown
    std::ostringstream text;
    text << "no such clip " << c.file;  // finds: message-shows-unshown
    const char* home = std::getenv("HOME");
    m += "HOME is " + std::string(home);  // finds: message-shows-unshown
    m += fmt::format("cannot write to \"{}\"", src.string());  // finds: quoter-of-its-own
    m += fmt::format("[Desktop Entry]\nExec={} %U\n", clip_path.string());  // finds: desktop-entry-by-hand
    // through shown, or no path, or no message: a name that only sounds like a path is no path
    m += fmt::format("cannot read {}: {}", shown::name(clip_path.native()), why());
    m += "Output already exists: " + shown::name(src.native());
    std::cerr << shown::name(clip_path.native()) << ": cannot read\n";
    m += fmt::format("{} file, lane {}", c.lane_id, c.lane_id);
    m += fmt::format("target {} LUFS, {} outputs, key of {}", target, out, root);
    m += fmt::format("cannot write \"{}\"", c.name);
    fs::path next = src.parent_path() / (src.stem().string() + ".wav");
    std::string joined = src.parent_path().string() + "/" + c.name;
    m += fmt::format("{}/lane{:02}.pcm", src.string(), c.lane_id);
    return m + next.string() + joined;
}

// Standard error is a message whatever the format says, and whichever call writes to it.
void to_standard_error(const fs::path& clip_path, const fs::path& src, int out) {
    const std::string where = src.string();
    std::fprintf(stderr, "%s\n", where.c_str());  // finds: message-shows-unshown
    fmt::print(stderr, "{}\n", clip_path.string());  // finds: message-shows-unshown
    fmt::print(std::cerr, "{}\n", where);  // finds: message-shows-unshown
    std::fputs(clip_path.c_str(), stderr);  // finds: message-shows-unshown
    std::fwrite(where.data(), 1, where.size(), stderr);  // finds: message-shows-unshown
    const std::string_view view = clip_path.native();
    std::cerr << "cannot read " << view << '\n';  // finds: message-shows-unshown
    std::cerr << std::string("cannot read ").append(where) << '\n';  // finds: message-shows-unshown
    // the program's own words and numbers, a path through shown, or a path into a file of its own
    std::fprintf(stderr, "%d\n", out);
    std::fputs("soundvet: no input\n", stderr);
    std::fputs(shown::name(clip_path.native()).c_str(), stderr);
    std::fwrite("\n", 1, 1, stderr);
    fmt::print(stderr, "{} outputs\n", out);
    std::FILE* list = std::tmpfile();
    std::fputs(where.c_str(), list);
    std::fclose(list);
    ::write(2, where.data(), where.size());  // finds: message-shows-unshown
}

// A local given a path's text after it is declared, as its declaration would
void given_later(const fs::path& src, const fs::path& dst, bool into) {
    std::string target;
    if (into) target = dst.string();
    else target.assign(src.native());
    std::cerr << "cannot write " << target << '\n';  // finds: message-shows-unshown
    const char* name = nullptr;
    name = src.c_str();
    std::fprintf(stderr, "cannot read %s\n", name);  // finds: message-shows-unshown
    // given a path through shown, or words of its own: no path shown
    std::string said, kind;
    said = shown::name(dst.native());
    kind = into ? "folder" : "file";
    std::cerr << "cannot write " << said << " (a " << kind << ")\n";
}

// Standard error handed on to a function that writes its own words to it
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run_it(int argc, char** argv) { return run(cmdline::arguments(argc, argv), std::cout, std::cerr); }

int main(int argc, char** argv) {
    const std::vector<std::string> args = cmdline::arguments(argc, argv);
    for (const std::string& a : args)
        if (a.empty()) std::cerr << "an empty argument after " << args[0] << '\n';  // finds: message-shows-unshown
    std::cerr << "unknown word " << argv[1] << '\n';  // finds: message-shows-unshown argv-by-hand
    for (const std::string& a : args) std::cerr << "unknown word " << a << '\n';  // finds: message-shows-unshown
    std::cerr << "unknown word " << shown::quoted(args[1]) << '\n';
    return cmdline::end(0);
}

std::string quote_for_log(const std::string& text) {  // finds: quoter-of-its-own
    return "\"" + text + "\"";
}
std::string quoted_name(const std::string& text) { return shown::quoted(text); }
std::string in_quotes(const std::filesystem::path& p) {  // finds: quoter-of-its-own
    std::string out(1, '\'');
    return out + p.string() + '\'';
}
// the program's own names, as CPython words them ('a', 'b' and 'c'): no text from outside
std::string python_names(const std::vector<const char*>& names) {
    std::string out;
    for (const char* n : names) out += std::string(out.empty() ? "" : ", ") + "'" + n + "'";
    return out;
}
std::string with_copy(const std::string& title) { return title + " (copy)"; }

// The user database's names are outside text too: a user may be named with control characters.
std::string owner(uid_t uid, gid_t gid) {
    const struct passwd* pw = ::getpwuid(uid);
    const struct group* gr = ::getgrgid(gid);
    std::string m = std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";  // finds: message-shows-unshown
    m += fmt::format("the group {} may write to it", gr->gr_name);  // finds: message-shows-unshown
    const std::string who = pw->pw_name;
    std::cerr << "belongs to " << who << '\n';  // finds: message-shows-unshown
    // compared, or shown
    if (who != gr->gr_name) m += "the group " + shown::name(gr->gr_name) + " may write to it";
    return m + shown::user(uid);
}
