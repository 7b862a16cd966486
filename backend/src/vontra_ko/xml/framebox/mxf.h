#pragma once
// The MXF OP1a walk: KLV packets with BER lengths, reference batches and fixed-width
// properties; header metadata decoded through its primer into local sets keyed by Instance
// UID; the picture descriptor's stored size; one header metadata copy tied to its source
// and material packages and to the probe report; and the partitions listed by the random
// index pack, every copy of the metadata proving the same geometry.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core.h"

namespace framebox {

// A property's key in a decoded set: the canonical tag of a known label, or the normalised
// 16-byte label itself (then `tag` is -1).
struct FieldKey {
    int64_t tag = -1;
    std::string label;
    bool operator==(const FieldKey&) const = default;
};

// One set's properties in file order.
using Fields = std::vector<std::pair<FieldKey, std::string>>;
// The value stored under `tag`, or nullptr.
const std::string* field(const Fields& fields, uint32_t tag);

struct Set {
    std::string uid;
    int kind = 0;
    Fields fields;
    size_t origin = 0;  // the caller's own position of the set, for bindings that hand sets back
};

// Sets by Instance UID, in file order.
class Sets {
public:
    // False when a set with this uid is already there.
    bool add(Set set);
    const Set* find(std::string_view uid) const;
    const std::vector<Set>& all() const { return sets_; }
    bool empty() const { return sets_.empty(); }

private:
    std::vector<Set> sets_;
    std::unordered_map<std::string, size_t> index_;
};

struct Klv {
    std::string key;
    uint64_t body = 0;
    uint64_t stop = 0;
};

// What the proof reads of the probe report's selected stream.
class ProbeView {
public:
    virtual ~ProbeView() = default;
    // A display aspect ratio is present, not null, and differs from `ratio` ("16:9").
    virtual bool aspect_disagrees(const std::string& ratio) = 0;
    // The file package UMID, lower-cased, equals `umid` ("0x" and 64 lowercase digits).
    virtual bool package_matches(const std::string& umid) = 0;
    virtual bool has_id() = 0;
    // The text of the stream's id equals `decimal`.
    virtual bool id_matches(const std::string& decimal) = 0;
};

// One copy's proof: the source track's id, the stored size and the file package UMID bytes.
struct MetadataProof {
    uint32_t track_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string package;
    bool operator==(const MetadataProof&) const = default;
};

Klv mxf_klv(Reader& reader, uint64_t start, uint64_t end);
std::vector<std::string> mxf_batch(std::string_view value, uint64_t item_size);
uint64_t mxf_uint(const Fields& fields, uint32_t tag, size_t size = 4);
Sets mxf_metadata(Reader& reader, uint64_t start, uint64_t end);
// `uid` is nullptr when the referring property is absent.
const Set& mxf_resolve(const Sets& sets, const std::string* uid, const std::vector<int>& kinds);
std::vector<std::pair<const Set*, const Set*>> mxf_picture_tracks(const Sets& sets, const Fields& package);
std::pair<uint32_t, uint32_t> mxf_descriptor_size(const Sets& sets, const Fields& picture);
MetadataProof mxf_metadata_geometry(const Sets& sets, ProbeView& video);
MetadataProof mxf_geometry(Reader& reader, uint64_t size, ProbeView& video);

}  // namespace framebox
