// Span overlaps, the seam correction of one take, lane packing and the Zoom track words,
// on the worked examples of source reshaping.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"

namespace sf = vontra::spanfork;

namespace {

// The stable order of keys without NaN, descending with `reverse`.
std::vector<std::size_t> stable_order(std::span<const double> keys, bool reverse) {
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Swapping the operands, rather than reversing the sorted result, keeps equal keys in their
    // original order in both directions.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return reverse ? keys[b] < keys[a] : keys[a] < keys[b]; });
    return order;
}

int track_of(const std::string& stem) {
    // The cast keeps bytes above 127 from turning negative where char is signed.
    return sf::zoom_track(stem.size(), [&](std::size_t i) { return static_cast<unsigned char>(stem[i]); });
}

TEST(ZoomTrack, FullMatchesOnly) {
    EXPECT_EQ(track_of("ZOOM0001_TrLR-0001"), 1);
    EXPECT_EQ(track_of("ZOOM0012_Tr1_2-0003"), 0);
    EXPECT_EQ(track_of("ZOOM0001_Tr1-0001"), 3);
    EXPECT_EQ(track_of("ZOOM0001_Tr2-0010"), 4);
    // Each stem breaks one part of the pattern: no final number, an extra suffix, three or five
    // final digits, another track, lower case, no digits after ZOOM, or a leading character.
    for (const char* stem :
         {"ZOOM0001_Tr1", "ZOOM0001_TrLR-0001_1", "ZOOM0001_TrLR-001", "ZOOM0001_Tr3-0001",
          "zoom0001_tr1-0001", "ZOOM_TrLR-0001", "xZOOM0001_TrLR-0001", "ZOOM0001_TrLR-00012"})
        EXPECT_EQ(track_of(stem), -1) << stem;
}

// A span is a start and a duration, so {80, 70} runs from 80 to 150 and shares 20 with {0, 100};
// the limit is 0.3 x 70 = 21.
TEST(Overlap, ShareOfTheShorterClip) {
    using S = std::vector<sf::Span>;
    EXPECT_FALSE(sf::substantial_overlap(S{{0, 100}, {80, 70}}, 0.3));  // 20 < 21
    EXPECT_FALSE(sf::substantial_overlap(S{{0, 100}, {79, 71}}, 0.3));  // 21 < 21.3
    EXPECT_TRUE(sf::substantial_overlap(S{{0, 100}, {70, 80}}, 0.3));   // 30 >= 24
    EXPECT_TRUE(sf::substantial_overlap(S{{0, 10}, {7, 20}}, 0.3));     // exactly 0.3 x 10
    EXPECT_FALSE(sf::substantial_overlap(S{{0, 10}, {10, 10}}, 0.3));   // touching
}

TEST(Overlap, AnyOverlapFollowsTheStableOrder) {
    using S = std::vector<sf::Span>;
    EXPECT_FALSE(sf::any_overlap(S{}, 0.5, &stable_order));
    EXPECT_TRUE(sf::any_overlap(S{{0, 100}, {10, 1}, {30, 1}}, 0.5, &stable_order));
    EXPECT_FALSE(sf::any_overlap(S{{0, 100}, {100.2, 9.8}}, 0.5, &stable_order));
    // Equal starts keep their given order, so the first span's length decides. Here the second
    // starts 10 s before the first ends; in the next case only 0.2 s before, within the 0.5
    // tolerance.
    EXPECT_TRUE(sf::any_overlap(S{{0, 10}, {0, 0.2}}, 0.5, &stable_order));
    EXPECT_FALSE(sf::any_overlap(S{{0, 0.2}, {0, 10}}, 0.5, &stable_order));
    // A negative tolerance demands a gap: 0.3 s between the spans is less than the required 0.5 s
    // and counts as an overlap.
    EXPECT_TRUE(sf::any_overlap(S{{0, 10}, {10.3, 9.7}}, -0.5, &stable_order));
}

// Derives the flags from the status as the cases need them. "pending_review" and
// "timestamp_positioned" can both anchor and be corrected, "parked" can only be corrected, and
// "auto_accepted" is an anchor and trusted.
sf::SeamFile file(const char* status, double offset, double duration, double creation, double score) {
    sf::SeamFile f;
    const std::string s = status;
    f.anchor_status = s == "auto_accepted" || s == "pending_review" || s == "manual_override" ||
                      s == "timestamp_positioned";
    f.trusted_status = s == "auto_accepted" || s == "manual_override";
    f.correctable_status = s == "parked" || s == "pending_review" || s == "timestamp_positioned";
    f.auto_accepted = s == "auto_accepted";
    f.parked = s == "parked";
    f.offset = offset, f.duration = duration, f.creation = creation, f.score = score;
    return f;
}

std::vector<sf::SeamOutcome> correct(const std::vector<sf::SeamFile>& files) {
    // Puts all the files into one take, in the order given, so out[i] belongs to files[i].
    std::vector<std::size_t> take(files.size());
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = i;
    std::vector<sf::SeamOutcome> out(files.size());
    sf::correct_take(files, take, {0.5, 1.0, 5.0}, &stable_order, out);
    return out;
}

// F1..F4, 60 s each, recorded from 0, 60, 120, 180 and placed at 10, 70, 75, 190.
std::vector<sf::SeamFile> four_files(double f3_score) {
    // Offset minus creation gives each file's clock: 10, 10, -45 and 10. Three agree on 10 and F3
    // contradicts them.
    return {file("auto_accepted", 10, 60, 0, 9), file("auto_accepted", 70, 60, 60, 9),
            file("auto_accepted", 75, 60, 120, f3_score), file("auto_accepted", 190, 60, 180, 9)};
}

TEST(Seams, WeakerContradictingFileMovesOntoTheVotedClock) {
    const auto out = correct(four_files(7));
    EXPECT_EQ(out[2].change, sf::SeamChange::Moved);
    // Creation 120 on the voted clock of 10.
    EXPECT_EQ(out[2].offset, 130.0);
    for (int i : {0, 1, 3}) EXPECT_EQ(out[static_cast<std::size_t>(i)].change, sf::SeamChange::None);
    // With a score of 12 against the others' 9, the same contradiction leaves F3 where it is.
    EXPECT_EQ(correct(four_files(12))[2].change, sf::SeamChange::None);
}

TEST(Seams, CorrectableFilesFollowTheAnchorAndStrayOnesAreParked) {
    auto files = four_files(7);
    files.push_back(file("parked", 400, 60, 240, 0));               // re-placed at 250
    files.push_back(file("pending_review", 20, 40, -50, 0));        // before zero, overlaps F1: parked
    // Creation 30 on the clock of 10 would give 40 to 100, across F1's 10 to 70, so the file keeps
    // its offset.
    files.push_back(file("timestamp_positioned", 500, 60, 30, 0));  // would cover the anchor
    const auto out = correct(files);
    EXPECT_EQ(out[4].change, sf::SeamChange::Replaced);
    EXPECT_EQ(out[4].offset, 250.0);
    EXPECT_EQ(out[5].change, sf::SeamChange::Parked);
    EXPECT_EQ(out[6].change, sf::SeamChange::None);
}

// Creation -60 on the clock of 10 gives -50, and 60 s from there ends at 10, just where F1 starts.
// Unlike the pending file of the test above, which would run from -40 to 0 and stop short of F1,
// it is placed despite the negative offset.
TEST(Seams, ChainFileEndingAtTheAnchorIsPlacedBeforeZero) {
    auto files = four_files(7);
    files.push_back(file("pending_review", 200, 60, -60, 0));
    const auto out = correct(files);
    EXPECT_EQ(out[4].change, sf::SeamChange::Replaced);
    EXPECT_EQ(out[4].offset, -50.0);
}

TEST(Lanes, RolesSteerSourcesAmongFreeLanes) {
    // A and B start together and overlap; C and D start together later. A, D share a role.
    const std::vector<std::vector<sf::Interval>> spans = {{{0, 10}}, {{0, 10}}, {{20, 30}}, {{20, 30}}};
    // When C comes, both lanes are free; its role 1 sends it to B's lane, where taking the first
    // free lane would have put it with A.
    const auto lanes = sf::pack_sources(spans, std::vector<int>{0, 1, 1, 0}, 0.5);
    // An ASSERT, since the lines below index both lanes and must not run with fewer.
    ASSERT_EQ(lanes.size(), 2u);
    EXPECT_EQ(lanes[0], (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(lanes[1], (std::vector<std::size_t>{1, 2}));
    // Exactly the tolerance does not conflict.
    EXPECT_EQ(sf::pack_sources(std::vector<std::vector<sf::Interval>>{{{0, 10}}, {{9.5, 20}}},
                               std::vector<int>{-1, -1}, 0.5)
                  .size(),
              1u);
}

TEST(Lanes, AtomsJoinAFreeLaneWithinTheTolerance) {
    using A = std::vector<sf::Atom>;
    // An atom is a start, an end and a role. The overlap is 0.4 s here, within the tolerance, and
    // 0.6 s in the next line, which needs a second lane.
    EXPECT_EQ(sf::pack_atoms(A{{0, 10, -1}, {9.6, 20, -1}}, 0.5).size(), 1u);
    EXPECT_EQ(sf::pack_atoms(A{{0, 10, -1}, {9.4, 20, -1}}, 0.5).size(), 2u);
    // Later track files go to the free lane whose last clip has their role.
    const auto lanes = sf::pack_atoms(A{{0, 10, 0}, {0, 10, 1}, {10, 20, 1}, {10, 20, 0}}, 0.5);
    ASSERT_EQ(lanes.size(), 2u);
    // File 3 has role 0 and starts at 10, as file 0 of the same role ends, so it joins lane 0
    // although file 2 was listed before it.
    EXPECT_EQ(lanes[0].files, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(lanes[1].files, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
