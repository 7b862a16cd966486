#pragma once
// Lane display names, free of Python: text is a sequence of code points, and the Unicode
// rules (alphanumeric, digit, case folding) and the removal of a trailing segment or take
// number come from the caller, so that the binding can hand in the interpreter's own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vontra::spanfork {

using Text = std::u32string;

struct TextRules {
    std::function<bool(char32_t)> is_alnum;        // str.isalnum of one character
    std::function<bool(char32_t)> is_digit;        // str.isdigit of one character
    Text edge;                                     // the characters that trimming removes
    std::function<Text(const Text&)> remove_tail;  // the trailing segment or take number removed
    std::function<Text(const Text&)> casefold;
};

// Whether position i (between characters i-1 and i) is a word boundary of `text`: the ends
// and beyond, a non-alphanumeric neighbour, or a change between digits and non-digits.
bool is_word_boundary(const Text& text, long long i, const TextRules& rules);

// The largest position not above i that is a word boundary of every text; i itself when
// it is 0 or below, and 0 when none is found.
long long back_to_boundary(const std::vector<const Text*>& texts, long long i, const TextRules& rules);

// The length of the longest prefix that all texts share (case-sensitively) and that ends
// on a word boundary in every one of them. `texts` is not empty.
long long common_word_prefix(const std::vector<const Text*>& texts, const TextRules& rules);

// `text` with the edge characters removed from both ends.
Text trim(const Text& text, const TextRules& rules);

// The key of a lane from the stems of its files (not empty): the one stem, or the words
// the stems share, trimmed.
Text lane_key(const std::vector<Text>& stems, const TextRules& rules);

// The number of different texts under case folding.
std::size_t distinct(const std::vector<Text>& values, const TextRules& rules);

// One name or none per lane, from the stems of each lane's files: the lane's key without a
// trailing segment number (when that loses nothing), without the words all lanes share,
// never empty and never equal to another lane's name under case folding.
std::vector<std::optional<Text>> lane_display_names(const std::vector<std::vector<Text>>& lanes,
                                                    const TextRules& rules);

}  // namespace vontra::spanfork
