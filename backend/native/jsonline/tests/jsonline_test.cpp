#include "jsonline/jsonline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using jsonline::append_double;
using jsonline::append_string;

TEST(JsonLine, StringsEscapeWhatJsonRequiresAndKeepUtf8) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a", "\"a\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"00:00:01:02 / é €", "\"00:00:01:02 / é €\""},
        {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
        // What a message escapes, escaped here too: the value reads back the same, and the line
        // holds nothing that drives the terminal (DEL, C1) or reorders or hides its text.
        {"d\x7f" "c\xc2\x9b" "31m", "\"d\\u007fc\\u009b31m\""},
        {"clip\xe2\x80\xaevaw\xe2\x81\xa6\xe2\x80\xa8\xe2\x80\x8b", "\"clip\\u202evaw\\u2066\\u2028\\u200b\""},
        {"tag\xf3\xa0\x81\x81", "\"tag\\udb40\\udc41\""},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(append_string(out, c.in)) << c.in;
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonLine, MalformedUtf8IsRefusedAndNothingAppended) {
    for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                  "\xe2\x82"}) {
        std::string out = "x";
        EXPECT_FALSE(append_string(out, bad));
        EXPECT_EQ(out, "x");
    }
}

// A name's bytes that are not UTF-8 as the lone surrogates os.fsdecode reads them as; the rest as
// append_string writes it.
TEST(JsonLine, NamesKeepTheirBytes) {
    for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"Q\xffZ", R"("Q\udcffZ")"}, {"a\xc3", R"("a\udcc3")"}, {"\xe2\x82\n\xc3\xa9", "\"\\udce2\\udc82\\n\xc3\xa9\""},
             {"\xed\xa0\x80", R"("\udced\udca0\udc80")"}, {"plain", R"("plain")"}}) {
        std::string out;
        jsonline::append_name(out, in);
        EXPECT_EQ(out, want) << in;
    }
}

TEST(JsonLine, BlankTextIsOnlyWhiteSpace) {
    for (const std::string text : {"", " ", "\t\r\n\v\f", "\x1c\x1f", "\xc2\x85\xc2\xa0", "\xe2\x80\x83\xe2\x80\xa8",
                                   "\xe3\x80\x80 "})
        EXPECT_TRUE(jsonline::blank(text)) << text;
    // A zero-width space is not white space to Python either; malformed bytes are text.
    for (const std::string text : {" a ", "\xe2\x80\x8b", ".", " \xff", "\xc2"})
        EXPECT_FALSE(jsonline::blank(text)) << text;
}

TEST(JsonLine, DoublesReadBackExactly) {
    const struct {
        double x;
        const char* text;
    } cases[] = {{1.5, "1.5"}, {8.25, "8.25"}, {0.0, "0"}, {3.0, "3"},
                 {static_cast<double>(0.3f), "0.30000001192092896"}, {1e-7, "1e-07"}};
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.x);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.x);
    }
    std::string out;
    append_double(out, 1.0 / 0.0);
    EXPECT_EQ(out, "null");
}
