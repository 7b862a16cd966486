#pragma once
// The box (atom) structure of MOV/MP4 files, walked once for every reader: a box starts with
// a 32-bit big-endian size and a four-byte type; a size of 1 is followed by a 64-bit size,
// and a size of 0 runs to the end of the enclosing range. The size counts the header.
//
// Each reader keeps its own budgets, integer width and refusal texts: it hands them in as a
// walk object with these members, called in this order for every box:
//   void before(Pos pos, Pos end)             -- counts the box, tests budgets and room;
//   std::string header(Pos pos, Pos end)      -- the 8 header bytes at `pos` (or refuses);
//   std::string large_size(Pos pos, Pos end)  -- the 8 bytes of a 64-bit size after them;
//   [[noreturn]] void bad_size()              -- a size below its header or past `end`.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bytesource/source.h"

namespace bytesource {

// One box: its four-byte type, the offset of its body and the offset one past its end.
template <class Pos>
struct Box {
    std::string type;
    Pos start = 0;
    Pos end = 0;
};

// The boxes that tile [start, end), read through `walk`, in file order; an empty or inverted
// range has none. Positions are of the reader's type `Pos`; sizes are compared in 128 bits.
template <class Pos, class Walk>
std::vector<Box<Pos>> walk_boxes(Pos start, Pos end, Walk& walk) {
    std::vector<Box<Pos>> out;
    Pos pos = start;
    while (pos < end) {
        walk.before(pos, end);
        const std::string head = walk.header(pos, end);
        __int128 size = be32(head, 0);
        int header = 8;
        if (size == 1) {
            size = be64(walk.large_size(pos, end), 0);
            header = 16;
        } else if (size == 0) {
            size = static_cast<__int128>(end) - pos;
        }
        if (size < header || static_cast<__int128>(pos) + size > end) walk.bad_size();
        const auto box_end = static_cast<Pos>(pos + size);
        out.push_back(Box<Pos>{head.substr(4, 4), static_cast<Pos>(pos + header), box_end});
        pos = box_end;
    }
    return out;
}

// The boxes of type `type` among `boxes`: the first of them, or nullptr, and how many there are.
template <class Pos>
std::pair<const Box<Pos>*, size_t> boxes_of_type(const std::vector<Box<Pos>>& boxes, std::string_view type) {
    const Box<Pos>* first = nullptr;
    size_t count = 0;
    for (const Box<Pos>& b : boxes) {
        if (b.type != type) continue;
        if (!first) first = &b;
        ++count;
    }
    return {first, count};
}

}  // namespace bytesource
