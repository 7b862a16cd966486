/*
 * Tests how the output of a child process becomes text for two output streams: bad UTF-8 is
 * replaced, text is cut into lines, and events are turned into prefixed messages. The first two
 * pieces are tried alone. The pump runs on its own thread, fed through a queue by the test, which
 * closes the queue so that the pump returns, and joins it before reading what was written.
 */
#include "backend_cleanup/pump.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace {

using backend::ChildEvent;

// Expected texts are Python's bytes.decode("utf-8", "replace") of each input.
TEST(Utf8Replace, MatchesPythonReplaceDecoding) {
    // A sequence cut short gives one replacement character for its whole valid prefix, as E2 82
    // does, while bytes that fit no valid sequence give one each: ED A0 80 becomes three.
    const std::pair<const char*, const char*> cases[] = {
        {"ok\x0A", "ok\x0A"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC3\xA8\x0D", "\xC3\xA8\x0D"},
        {"\xF5", "\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(backend::utf8_replace(in), want) << in;
}

TEST(LineSplitter, LineFeedFirstThenCarriageReturnAndUnterminatedLast) {
    backend::LineSplitter split;
    EXPECT_TRUE(split.feed("par").empty());
    EXPECT_EQ(split.feed("tial\nnext"), std::vector<std::string>{"partial\n"});
    // With a line feed held, the line ends there even after an earlier carriage return.
    EXPECT_EQ(split.feed("\rmore\n"), std::vector<std::string>{"next\rmore\n"});
    EXPECT_EQ(split.feed("cr only\rtail"), std::vector<std::string>{"cr only\r"});
    // finish hands over the unterminated rest and empties the splitter, so a second call gives
    // nothing.
    EXPECT_EQ(split.finish(), "tail");
    EXPECT_EQ(split.finish(), "");
}

// One call of the sink; exited_before is the flag's value at that moment, which lets the test
// check the order of flag and text.
struct Written {
    int stream;
    std::string text;
    bool exited_before;
};

TEST(PumpBackendOutput, ForwardsLinesAndSetsExitedBeforeTheClosingLines) {
    backend::EventQueue queue;
    std::atomic<bool> exited{false};
    std::vector<Written> out;
    auto sink = [&](int stream, std::string_view text) {
        out.push_back({stream, std::string(text), exited.load(std::memory_order_acquire)});
    };
    std::thread pump([&] { backend::pump_backend_output(queue, exited, sink); });
    queue.push({ChildEvent::Kind::Stdout, "ciao\n", {}, {}});
    queue.push({ChildEvent::Kind::Stderr, "bad \xFF", {}, {}});
    queue.push({ChildEvent::Kind::Error, "cannot read pipe", {}, {}});
    queue.push({ChildEvent::Kind::Terminated, "", 3, std::nullopt});
    queue.push({ChildEvent::Kind::Terminated, "", std::nullopt, 9});  // read on after the end
    queue.close();
    pump.join();

    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0].stream, 1);
    EXPECT_EQ(out[0].text, "[backend] ciao\n");
    EXPECT_FALSE(out[0].exited_before);
    EXPECT_EQ(out[1].stream, 2);
    EXPECT_EQ(out[1].text, "[backend] bad \xEF\xBF\xBD");
    EXPECT_EQ(out[2].text, "[quarn-ko] backend error: cannot read pipe\n");
    // An error event sets the flag too, before its own text goes out.
    EXPECT_TRUE(out[2].exited_before);
    EXPECT_EQ(out[3].stream, 2);
    EXPECT_EQ(out[3].text, "[quarn-ko] backend terminated: code 3, signal none\n");
    EXPECT_TRUE(out[3].exited_before);
    EXPECT_EQ(out[4].text, "[quarn-ko] backend terminated: code none, signal 9\n");
}

}  // namespace
