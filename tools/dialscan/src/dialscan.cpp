// Command line, folder listing, image selection and output of dialscan.
#include "dialscan.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jsonline/jsonline.h"
#include "shown/shown.h"
#include "userfile/userfile.h"

namespace dialscan {

using userfile::write_all;

namespace {

void diagnostic(int fd, const std::string& message) { write_all(fd, "dialscan: " + message + "\n"); }

constexpr const char* kUsage = "usage: dialscan <JPEG-folder>";

// The command line: one folder, whatever its name looks like ("--", "-x"); "--help" or
// "--version" alone. A bad command line says the usage line alone.
constexpr cmdline::Command kCommands[] = {{"", {}, 1, 1}};
constexpr cmdline::Program kProgram{
    .name = "dialscan",
    .usage = "dialscan: usage: dialscan <JPEG-folder>",
    .form = cmdline::Form::usage_line,
    .commands = kCommands,
    .dashes = cmdline::Dashes::none,
    .lone_dashes = cmdline::LoneDashes::operand,
    .short_words = false,
    .words_alone = true,
};

}  // namespace

Listing list_folder(const std::string& path) {
    Listing l;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        l.error = std::strerror(errno);
        return l;
    }
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                l.error = std::strerror(errno);
                ::closedir(dir);
                l.names.clear();
                return l;
            }
            break;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..") l.names.push_back(name);
    }
    ::closedir(dir);
    l.ok = true;
    return l;
}

std::vector<std::string> select_images(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        // The extension follows the last dot, unless that dot starts the name.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext == "jpg" || ext == "jpeg") out.push_back(name);
    }
    std::sort(out.begin(), out.end());  // byte order = code-point order for UTF-8
    return out;
}

bool image_line(const std::string& name, const std::vector<Observation>& texts, std::string& out) {
    std::string line = "{\"file\":";
    if (!jsonline::append_string(line, name)) return false;
    line += ",\"texts\":[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Observation& o = texts[i];
        if (i > 0) line.push_back(',');
        line += "{\"box\":[";
        for (int k = 0; k < 4; ++k) {
            if (k > 0) line.push_back(',');
            jsonline::append_double(line, o.box[k]);
        }
        line += "],\"conf\":";
        jsonline::append_double(line, static_cast<double>(o.conf));
        line += ",\"s\":";
        if (!jsonline::append_string(line, o.s)) return false;
        line.push_back('}');
    }
    line += "]}\n";
    out = std::move(line);
    return true;
}

int run(const std::vector<std::string>& args, cmdline::Output& out, int err_fd, const Deps& deps) {
    const auto read = cmdline::read(kProgram, args);
    if (const auto* r = std::get_if<cmdline::Refused>(&read)) {
        write_all(err_fd, cmdline::usage_error(kProgram, *r).err);
        return 2;
    }
    const cmdline::Asked& asked = std::get<cmdline::Asked>(read);
    if (asked.word != cmdline::Word::none) {
        const bool help = asked.word == cmdline::Word::help;
        return out.put(std::string(help ? kUsage : kProtocolVersion) + "\n") ? 0 : 1;
    }
    const std::string& folder = asked.operands[0];
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        diagnostic(err_fd, "folder not found: " + shown::name(folder));
        return 2;
    }
    const Listing listing = deps.list(folder);
    if (!listing.ok) {
        // A folder that cannot be listed is a failure, not an empty success.
        diagnostic(err_fd, "could not list folder: " + listing.error);
        return 1;
    }
    const std::vector<std::string> files = select_images(listing.names);
    std::unique_ptr<TextReader> reader;
    for (const auto& name : files) {
        if (!reader) reader = deps.reader();
        const std::string path = (!folder.empty() && folder.back() == '/' ? folder : folder + "/") + name;
        ReadResult r = reader->read(path);
        if (!r.opened) {
            diagnostic(err_fd, "could not open " + shown::name(name));
            continue;
        }
        if (!r.error.empty()) {
            diagnostic(err_fd, "could not read " + shown::name(name) + ": " + r.error);
            r.texts.clear();
        }
        // A text that is empty after trimming white space is no text, whatever its confidence.
        std::erase_if(r.texts, [](const Observation& o) { return jsonline::blank(o.s); });
        std::string line;
        if (!image_line(name, r.texts, line)) {
            diagnostic(err_fd, "could not encode " + shown::name(name) + ": invalid UTF-8");
            continue;
        }
        // Lines nobody receives (a full disk, a closed output) end the run: no success without them.
        if (!out.put(line)) return 1;
    }
    return 0;
}

}  // namespace dialscan
