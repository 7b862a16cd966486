#pragma once
// Picture geometry proof, free of Python: the bounded reader of one original (atoms of
// MOV/MP4 and the KLV packets of MXF share its byte and count budgets), the MOV/MP4 track
// geometry, and the MXF walk from the random index pack down to the picture descriptor.
// Every refusal is a `Refusal` whose text is one of `messages()` (or the missing-property
// text of `mxf_uint`); errors of the byte source and of the probe view pass unchanged.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytesource/boxes.h"
#include "bytesource/source.h"

namespace framebox {

// The refusal of what cannot be proved; `message` is the whole English text.
struct Refusal : std::exception {
    explicit Refusal(std::string m) : message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

constexpr int64_t kMaxMetadata = 16777216;
constexpr int64_t kMaxAtoms = 4096;
constexpr int64_t kMaxDepth = 6;
constexpr std::array<int32_t, 9> kIdentity{65536, 0, 0, 0, 65536, 0, 0, 0, 1073741824};

// Every fixed refusal text of the container readers, in the order the readers test them.
std::span<const char* const> messages();
// The prefix of the missing-property refusal, followed by four or more hexadecimal digits.
inline constexpr const char* kMissingProperty = "Missing or invalid MXF property ";

// ---- Bounded reader ---------------------------------------------------------------

// An atom: its four-byte type, the offset of its body and the offset one past its end.
using Atom = bytesource::Box<uint64_t>;

// Reads one original under two budgets over its whole life: bytes requested
// (`kMaxMetadata`) and atoms or KLV packets parsed (`kMaxAtoms`). The counters only grow;
// the binding lets callers set them.
class Reader {
public:
    explicit Reader(bytesource::ByteSource& source) : source_(&source) {}
    void rebind(bytesource::ByteSource& source) { source_ = &source; }

    // Exactly `size` bytes at `start`; the budget is tested (and then spent) before any input.
    std::string read(uint64_t start, int64_t size);
    // The atoms that tile [start, end), in file order; an inverted range is empty.
    std::vector<Atom> boxes(uint64_t start, uint64_t end, int64_t depth = 0);
    // The body of `atom`, refused unread when it is longer than `limit`.
    std::string body(const Atom& atom, uint64_t limit);
    // Adds one parsed atom or packet and tells whether the count is still within budget.
    bool count_atom();

    int64_t bytes = 0;
    int64_t atoms = 0;

private:
    bytesource::ByteSource* source_;
};

// The one atom of `kind` in `atoms`, by exact bytes.
const Atom& one(const std::vector<Atom>& atoms, std::string_view kind);

// ---- MOV/MP4 ----------------------------------------------------------------------

struct Geometry {
    uint32_t track_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::array<int32_t, 9> matrix{};
};

// The single video track of a MOV/MP4 file of `size` bytes, proved from its atoms.
Geometry container_geometry(Reader& reader, uint64_t size);

}  // namespace framebox
