#pragma once
// dialscan: the texts of a folder of JPEG frame images (typically a filmed stopwatch), one
// JSON line per image with each recognised text line, its box and its confidence.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"

namespace dialscan {

inline constexpr const char* kProtocolVersion = "dialscan 1";

// One recognised text line. `box` is [x, y, w, h] normalised to the image, y measured
// from the top edge.
struct Observation {
    std::string s;
    float conf = 0.0f;
    double box[4] = {0, 0, 0, 0};
};

struct ReadResult {
    bool opened = false;         // false: the file is not an image that decodes
    std::string error;           // recognition failed (the texts stay empty)
    std::vector<Observation> texts;
};

// Reads the texts of one image file.
class TextReader {
public:
    virtual ~TextReader() = default;
    virtual ReadResult read(const std::string& path) = 0;
};

struct Listing {
    bool ok = false;
    std::vector<std::string> names;  // one level, hidden entries included, no "." or ".."
    std::string error;
};

// The entries of the folder at `path`.
Listing list_folder(const std::string& path);

// The names whose extension, lowercased, is "jpg" or "jpeg", in ascending byte order.
std::vector<std::string> select_images(const std::vector<std::string>& names);

// The image's line {"file":...,"texts":[...]} and a newline; false when a text or the
// name is not valid UTF-8.
bool image_line(const std::string& name, const std::vector<Observation>& texts, std::string& out);

// The Tesseract reader: "eng", LSTM only, no dictionaries, automatic page segmentation;
// the library is loaded once, on the first image. Only a regular file is opened (anything else
// does not open, as a file that is no image). Each frame is thresholded after a median
// against grain and read in both polarities, each line keeping its more confident reading,
// so light text on a dark ground reads as well as dark text on a light one.
std::unique_ptr<TextReader> make_tesseract_reader();

struct Deps {
    std::function<Listing(const std::string&)> list = list_folder;
    std::function<std::unique_ptr<TextReader>()> reader = make_tesseract_reader;
};

// The program: writes its lines to `out` and its messages to `err_fd`, and returns the exit
// status (1 when `out` did not take a line: its failure is the hook's to report).
int run(const std::vector<std::string>& args, cmdline::Output& out, int err_fd, const Deps& deps = {});

}  // namespace dialscan
