// The text recognizer of dialscan on Tesseract (LSTM engine, "eng", no dictionaries) and
// leptonica's image reader.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <string>
#include <vector>

#include "dialscan.h"

namespace dialscan {

namespace {

struct PixFree {
    void operator()(Pix* p) const { pixDestroy(&p); }
};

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
        std::unique_ptr<Pix, PixFree> pix(pixRead(path.c_str()));
        if (!pix) return r;
        r.opened = true;
        if (!ready_) {
            r.error = init_error_;
            return r;
        }
        const double w = pixGetWidth(pix.get()), h = pixGetHeight(pix.get());
        api_.SetImage(pix.get());
        if (api_.Recognize(nullptr) != 0) {
            r.error = "text recognition failed";
            api_.Clear();
            return r;
        }
        std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
        if (it) {
            do {
                if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
                std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                std::string s = text ? text.get() : "";
                while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
                if (s.empty()) continue;
                int left = 0, top = 0, right = 0, bottom = 0;
                if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
                Observation o;
                o.s = std::move(s);
                o.conf = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
                o.box[0] = left / w;
                o.box[1] = top / h;
                o.box[2] = (right - left) / w;
                o.box[3] = (bottom - top) / h;
                r.texts.push_back(std::move(o));
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
        api_.Clear();
        return r;
    }

private:
    tesseract::TessBaseAPI api_;
    bool ready_ = false;
    std::string init_error_;
};

}  // namespace

std::unique_ptr<TextReader> make_tesseract_reader() { return std::make_unique<TesseractReader>(); }

}  // namespace dialscan
