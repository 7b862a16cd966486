// The text recognizer of dialscan on Tesseract (LSTM engine, "eng", no dictionaries) and
// leptonica's image reader.
//
// A camera films a stopwatch with grain and a little blur, and its digits may be light on a dark
// panel as often as dark on a light one. The frame is therefore cleaned before it is read: grey
// levels, a 3x3 median against the grain, and one Otsu threshold over the whole frame. The black
// and white picture is read twice, as it is and inverted, and each text line keeps the reading
// with the higher confidence; lines that only one of the two readings finds are kept as well.
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dialscan.h"
#include "jsonline/jsonline.h"

namespace dialscan {

namespace {

struct PixFree {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// Decodes the image at `path`, only when it is a regular file: a FIFO named like a frame would
// hold a plain open for ever, and a device might never end.
PixPtr read_regular_image(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    PixPtr pix(pixReadStream(file, 0));
    std::fclose(file);
    return pix;
}

// One line as Tesseract gives it, its box in pixels.
struct Line {
    std::string s;
    float conf = 0.0f;
    int left = 0, top = 0, right = 0, bottom = 0;
};

double overlap(const Line& a, const Line& b) {
    const double w = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double h = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double inter = w * h;
    const double uni = double(a.right - a.left) * (a.bottom - a.top) + double(b.right - b.left) * (b.bottom - b.top) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// Two readings whose boxes overlap at least this much (intersection over union) are one line.
constexpr double kSameLine = 0.5;

void sort2(l_uint8& a, l_uint8& b) {
    const l_uint8 lo = std::min(a, b);
    b = std::max(a, b);
    a = lo;
}

// The 3x3 median of an 8-bit grey picture, the edges repeated outwards. Written out because
// leptonica's rank filter takes several times as long as the recognition of a large frame.
PixPtr median3x3(Pix* gray) {
    const int w = pixGetWidth(gray), h = pixGetHeight(gray);
    PixPtr out(pixCreate(w, h, 8));
    if (!out) return nullptr;
    // The picture with a one-pixel border, row by row.
    const std::size_t pw = std::size_t(w) + 2;
    std::vector<l_uint8> padded(pw * (std::size_t(h) + 2));
    const l_uint32* src = pixGetData(gray);
    const int wpls = pixGetWpl(gray);
    for (int y = 0; y < h; ++y) {
        l_uint8* row = &padded[(std::size_t(y) + 1) * pw];
        for (int x = 0; x < w; ++x) row[x + 1] = static_cast<l_uint8>(GET_DATA_BYTE(src + y * wpls, x));
        row[0] = row[1];
        row[w + 1] = row[w];
    }
    std::copy_n(&padded[pw], pw, padded.begin());
    std::copy_n(&padded[std::size_t(h) * pw], pw, &padded[(std::size_t(h) + 1) * pw]);
    l_uint32* dst = pixGetData(out.get());
    const int wpld = pixGetWpl(out.get());
    for (int y = 0; y < h; ++y) {
        const l_uint8* up = &padded[std::size_t(y) * pw];
        const l_uint8* mid = up + pw;
        const l_uint8* down = mid + pw;
        l_uint32* line = dst + y * wpld;
        for (int x = 0; x < w; ++x) {
            l_uint8 p0 = up[x], p1 = up[x + 1], p2 = up[x + 2], p3 = mid[x], p4 = mid[x + 1], p5 = mid[x + 2],
                    p6 = down[x], p7 = down[x + 1], p8 = down[x + 2];
            // The median of nine in nineteen exchanges.
            sort2(p1, p2), sort2(p4, p5), sort2(p7, p8), sort2(p0, p1), sort2(p3, p4), sort2(p6, p7);
            sort2(p1, p2), sort2(p4, p5), sort2(p7, p8), sort2(p0, p3), sort2(p5, p8), sort2(p4, p7);
            sort2(p3, p6), sort2(p1, p4), sort2(p2, p5), sort2(p4, p7), sort2(p4, p2), sort2(p6, p4);
            sort2(p4, p2);
            SET_DATA_BYTE(line, x, p4);
        }
    }
    return out;
}

// The black and white form of the frame (1 = black), or null when the frame is too small to
// threshold; then the grey frame is read as it is.
PixPtr binarise(Pix* pix) {
    PixPtr gray(pixConvertTo8(pix, 0));
    if (!gray) return nullptr;
    const int w = pixGetWidth(gray.get()), h = pixGetHeight(gray.get());
    if (w < 16 || h < 16) return nullptr;
    PixPtr smooth = median3x3(gray.get());
    if (!smooth) return nullptr;
    Pix* bin = nullptr;
    // One tile as large as the frame: a single threshold for the whole picture.
    if (pixOtsuAdaptiveThreshold(smooth.get(), w, h, 0, 0, 0.1f, nullptr, &bin) != 0) return nullptr;
    return PixPtr(bin);
}

// For each line of `extra`: it replaces the line of `lines` it overlaps when it reads with a higher
// confidence, and is added at the end when it overlaps none.
void keep_better(std::vector<Line>& lines, std::vector<Line> extra) {
    std::vector<bool> paired(lines.size(), false);
    for (Line& e : extra) {
        std::size_t best = lines.size();
        double best_overlap = kSameLine;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const double o = overlap(lines[i], e);
            if (!paired[i] && o >= best_overlap) {
                best = i;
                best_overlap = o;
            }
        }
        if (best == lines.size()) {
            lines.push_back(std::move(e));
            paired.push_back(true);
        } else {
            paired[best] = true;
            if (e.conf > lines[best].conf) lines[best] = std::move(e);
        }
    }
}

class TesseractReader final : public TextReader {
public:
    TesseractReader() {
        setMsgSeverity(L_SEVERITY_NONE);  // leptonica's own messages would reach stderr
        // "No language correction": the dictionaries are init-only settings.
        const std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
        const std::vector<std::string> values = {"0", "0", "/dev/null"};
        if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
            init_error_ = "text recognizer unavailable: could not load the \"eng\" language data";
            return;
        }
        api_.SetPageSegMode(tesseract::PSM_AUTO);
        ready_ = true;
    }
    ~TesseractReader() override { api_.End(); }

    ReadResult read(const std::string& path) override {
        ReadResult r;
        PixPtr pix = read_regular_image(path);
        if (!pix) return r;
        r.opened = true;
        if (!ready_) {
            r.error = init_error_;
            return r;
        }
        std::vector<Line> lines;
        if (PixPtr bin = binarise(pix.get())) {
            PixPtr inverted(pixInvert(nullptr, bin.get()));
            if (!inverted) {
                r.error = "text recognition failed";
                return r;
            }
            // The polarity found from the frame: the reading on a white background comes first.
            l_int32 black = 0;
            pixCountPixels(bin.get(), &black, nullptr);
            const bool dark = 2.0 * black > double(pixGetWidth(bin.get())) * pixGetHeight(bin.get());
            std::vector<Line> other;
            if (!recognise(dark ? inverted.get() : bin.get(), lines) ||
                !recognise(dark ? bin.get() : inverted.get(), other)) {
                r.error = "text recognition failed";
                return r;
            }
            keep_better(lines, std::move(other));
        } else if (!recognise(pix.get(), lines)) {
            r.error = "text recognition failed";
            return r;
        }
        const double w = pixGetWidth(pix.get()), h = pixGetHeight(pix.get());
        for (Line& l : lines) {
            Observation o;
            o.s = std::move(l.s);
            o.conf = l.conf;
            o.box[0] = l.left / w;
            o.box[1] = l.top / h;
            o.box[2] = (l.right - l.left) / w;
            o.box[3] = (l.bottom - l.top) / h;
            r.texts.push_back(std::move(o));
        }
        return r;
    }

private:
    // The text lines Tesseract reads in `pix`, in its order, blank ones left out; false when
    // the recognition fails.
    bool recognise(Pix* pix, std::vector<Line>& out) {
        api_.SetImage(pix);
        if (api_.Recognize(nullptr) != 0) {
            api_.Clear();
            return false;
        }
        std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        if (it) {
            do {
                if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                Line l;
                l.s = text ? text.get() : "";
                while (!l.s.empty() && (l.s.back() == '\n' || l.s.back() == '\r')) l.s.pop_back();
                // A blank line must not outbid a real reading of the same place.
                if (jsonline::blank(l.s)) continue;
                if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l.left, &l.top, &l.right, &l.bottom)) continue;
                l.conf = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
                out.push_back(std::move(l));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api_.Clear();
        return true;
    }

    tesseract::TessBaseAPI api_;
    bool ready_ = false;
    std::string init_error_;
};

}  // namespace

std::unique_ptr<TextReader> make_tesseract_reader() { return std::make_unique<TesseractReader>(); }

}  // namespace dialscan
