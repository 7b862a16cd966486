/*
 * Derives short, distinct lane names from file stems. Each lane is first reduced to the words its
 * files share, then the keys of all lanes are compared to drop trailing numbers and common leading
 * words, and names that still clash are withheld. Cuts on shared text move back to a word
 * boundary, so that they do not split a word or a number. The functions keep no state; character
 * classes, trimming, tail removal and case folding all come in through TextRules.
 */
#include "naming.h"

#include <algorithm>
#include <map>
#include <set>

namespace vontra::spanfork {

bool is_word_boundary(const Text& text, long long i, const TextRules& rules) {
    // This test comes first because it keeps both i - 1 and i inside the text for the reads below.
    if (i <= 0 || i >= static_cast<long long>(text.size())) return true;
    const char32_t a = text[static_cast<std::size_t>(i - 1)], b = text[static_cast<std::size_t>(i)];
    if (!rules.is_alnum(a) || !rules.is_alnum(b)) return true;
    // Between two alphanumeric characters only a change of kind is a boundary: "cam12" has one at
    // 3, between m and 1, but none at 4, between 1 and 2.
    return rules.is_digit(a) != rules.is_digit(b);
}

long long back_to_boundary(const std::vector<const Text*>& texts, long long i, const TextRules& rules) {
    // Position 0 is a boundary of any text, so the search ends there at the latest. Texts may
    // differ in length, since a position past the end also counts as a boundary.
    while (i > 0) {
        bool everywhere = true;
        for (const Text* t : texts) everywhere = everywhere && is_word_boundary(*t, i, rules);
        if (everywhere) return i;
        --i;
    }
    return i;
}

long long common_word_prefix(const std::vector<const Text*>& texts, const TextRules& rules) {
    const Text& first = *texts.front();
    std::size_t n = first.size();
    // The shortest text limits the comparison, so the index stays valid in all of them.
    for (const Text* t : texts) n = std::min(n, t->size());
    std::size_t i = 0;
    for (; i < n; ++i) {
        bool same = true;
        for (const Text* t : texts) same = same && (*t)[i] == first[i];
        if (!same) break;
    }
    // "cam12" and "cam13" agree on four characters, but 4 would split the number, so the result is
    // 3 and the shared part is "cam".
    return back_to_boundary(texts, static_cast<long long>(i), rules);
}

Text trim(const Text& text, const TextRules& rules) {
    const std::size_t b = text.find_first_not_of(rules.edge);
    // A text made up of edge characters alone becomes empty, and callers treat that as having no
    // name.
    if (b == Text::npos) return {};
    const std::size_t e = text.find_last_not_of(rules.edge);
    return text.substr(b, e - b + 1);
}

Text lane_key(const std::vector<Text>& stems, const TextRules& rules) {
    if (stems.size() == 1) return trim(stems[0], rules);
    std::vector<const Text*> texts;
    for (const Text& s : stems) texts.push_back(&s);
    const long long n = common_word_prefix(texts, rules);
    // n is at most the length of the first stem. When the stems share no words it is 0 and the key
    // is empty.
    return trim(stems[0].substr(0, static_cast<std::size_t>(n)), rules);
}

std::size_t distinct(const std::vector<Text>& values, const TextRules& rules) {
    std::set<Text> folded;
    for (const Text& v : values) folded.insert(rules.casefold(v));
    return folded.size();
}

namespace {

Text tail_from(const Text& key, long long start) {
    return start >= static_cast<long long>(key.size()) ? Text{} : key.substr(static_cast<std::size_t>(start));
}

bool all_digits(const Text& text, const TextRules& rules) {
    // std::all_of is true for an empty range, so emptiness is tested separately to keep an empty
    // tail from passing as a number.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [&](char32_t c) { return rules.is_digit(c); });
}

}  // namespace

std::vector<std::optional<Text>> lane_display_names(const std::vector<std::vector<Text>>& lanes,
                                                    const TextRules& rules) {
    std::vector<std::optional<Text>> names(lanes.size());
    // named[k] is the lane that keys[k] belongs to. Lanes without files or with an empty key are
    // missing from both and keep no name.
    std::vector<std::size_t> named;
    std::vector<Text> keys;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (lanes[i].empty()) continue;
        Text key = lane_key(lanes[i], rules);
        if (key.empty()) continue;
        named.push_back(i);
        keys.push_back(std::move(key));
    }

    // Trailing segment numbers go from every key at once, or from none.
    std::vector<Text> candidates;
    bool adopt = true;
    for (const Text& key : keys) {
        candidates.push_back(trim(rules.remove_tail(key), rules));
        adopt = adopt && !candidates.back().empty();
    }
    // If removal turns two different keys into one, the count of distinct texts drops, say from 2
    // to 1, and all keys keep their numbers. One candidate that ends up empty has the same effect.
    if (adopt && distinct(candidates, rules) == distinct(keys, rules)) keys = std::move(candidates);

    std::vector<const Text*> all;
    for (const Text& key : keys) all.push_back(&key);
    // A single key has nothing to share, and common_word_prefix needs at least one text.
    long long cut = keys.size() >= 2 ? common_word_prefix(all, rules) : 0;
    // For "cam" and "cam 2" the shared prefix is 3, which would leave the first name empty; the
    // cut then moves back to 0 and both stay whole. Keys are not empty after trimming, so 0 is
    // always acceptable.
    auto leaves_one_empty = [&](long long at) {
        for (const Text& key : keys)
            if (trim(tail_from(key, at), rules).empty()) return true;
        return false;
    };
    while (cut > 0 && leaves_one_empty(cut)) cut = back_to_boundary(all, cut - 1, rules);

    std::vector<Text> given(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const Text& key = keys[k];
        long long start = cut;
        // A bare number says too little, so the word before it is taken back. With spaces trimmed,
        // "mic 1" and "mic 2" have a cut of 4 and leave "1" and "2"; j steps over the space to 3,
        // the search from 2 reaches 0, and the names are the full keys.
        if (all_digits(trim(tail_from(key, start), rules), rules)) {
            long long j = start;
            while (j > 0 && !rules.is_alnum(key[static_cast<std::size_t>(j - 1)])) --j;
            if (j > 0) start = back_to_boundary({&key}, j - 1, rules);
        }
        given[k] = trim(tail_from(key, start), rules);
    }

    std::map<Text, int> uses;
    // When two names fold alike, both lanes go without a name, not just the later one.
    std::vector<Text> folded(given.size());
    for (std::size_t k = 0; k < given.size(); ++k)
        if (!given[k].empty()) ++uses[folded[k] = rules.casefold(given[k])];
    for (std::size_t k = 0; k < given.size(); ++k)
        if (!given[k].empty() && uses[folded[k]] == 1) names[named[k]] = given[k];
    return names;
}

}  // namespace vontra::spanfork
