/*
 * Turns a byte stream into video PES packets, one per call. next() reads fixed-size packets and
 * routes them by PID: table packets go to table(), which learns the PMT's PID and from there the
 * video PID, while video payloads collect in pes_buffer_. next() closes a PES when the following
 * one starts or the input ends; finish() then parses its header and unwraps its times against
 * last_dts_. Video packets that arrive before a PMT has named their PID are skipped.
 */
#include "video/transport.h"

#include <cstring>

namespace video {

namespace {
IoError invalid(const char* text) { return IoError{IoError::Kind::InvalidData, text}; }

// x modulo 2^33 as a signed 33-bit difference.
int64_t s33(__int128 x) {
    constexpr int64_t m = int64_t{1} << 33;
    // The remainder keeps the sign of x, so r is first moved into [0, 2^33), then its upper half
    // turns negative, giving [-2^32, 2^32). With a last DTS of 8589934590 and a raw one of 3, x is
    // -8589934587 and the result 5, so time runs on to 8589934595 across the wrap.
    int64_t r = static_cast<int64_t>(x % m);
    if (r < 0) r += m;
    if (r >= (int64_t{1} << 32)) r -= m;
    return r;
}

constexpr size_t kMaxPes = 33554432;
}  // namespace

IoResult<int64_t> timestamp(std::span<const uint8_t, 5> b) {
    // The low bit of bytes 0, 2 and 4 is a marker that has to be 1; the remaining bits give 3 + 8
    // + 7 + 8 + 7 = 33.
    if (!(b[0] & 1) || !(b[2] & 1) || !(b[4] & 1)) return Err(invalid("timestamp PES non valido"));
    return (int64_t{(b[0] >> 1) & 7} << 30) | (int64_t{b[1]} << 22) | (int64_t{b[2] >> 1} << 15) |
           (int64_t{b[3]} << 7) | int64_t{b[4] >> 1};
}

IoResult<std::vector<std::span<const uint8_t>>> annex_b(std::span<const uint8_t> data) {
    if (data.size() < 3) return Err(invalid("Annex B senza start code"));
    std::vector<size_t> starts;  // first byte of each NAL
    std::vector<size_t> codes;   // position of each start code
    size_t i = 0;
    while (data.size() - i >= 3) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codes.push_back(i);
            starts.push_back(i + 3);
            i += 3;
        } else {
            ++i;
        }
    }
    if (starts.empty()) return Err(invalid("Annex B senza start code"));
    std::vector<std::span<const uint8_t>> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A NAL runs to the next start code or the end of the data. In 65 88 00 00 00 01 41 the
        // next code begins at the second zero, so the first zero is still in the slice until the
        // trim leaves 65 88.
        size_t end = k + 1 < codes.size() ? codes[k + 1] : data.size();
        while (end > starts[k] && data[end - 1] == 0) --end;
        if (end > starts[k]) nals.push_back(data.subspan(starts[k], end - starts[k]));
    }
    if (nals.empty()) return Err(invalid("Annex B senza NAL"));
    return nals;
}

engine::Result<void, IoError> Transport::table(uint16_t pid, bool unit_start, std::span<const uint8_t> payload) {
    if (unit_start) {
        if (payload.empty() || payload[0] >= payload.size()) return Err(invalid("puntatore PSI fuori dal pacchetto"));
        section_.clear();
        payload = payload.subspan(payload[0] + 1u);
    }
    section_.insert(section_.end(), payload.begin(), payload.end());
    if (section_.size() < 3) return {};
    // s counts the bytes after the first three, among them five more header bytes and a four-byte
    // CRC, hence the minimum of 9. A section may span packets, so nothing is parsed until s + 3
    // bytes are here.
    const size_t s = ((section_[1] & 0x0F) << 8) | section_[2];
    if (s < 9 || s > 1021) return Err(invalid("sezione PSI non valida"));
    if (section_.size() < s + 3) return {};
    const uint8_t* t = section_.data();
    if (pid == 0 && t[0] == 0) {
        const size_t entries = (s - 9) / 4;
        for (size_t e = 0; e < entries; ++e) {
            const uint8_t* p = t + 8 + 4 * e;
            // Program number 0 points to the network table, not to a PMT; the first other entry
            // wins.
            if ((p[0] << 8 | p[1]) != 0) {
                pmt_pid_ = static_cast<uint16_t>(((p[2] & 0x1F) << 8) | p[3]);
                break;
            }
        }
    } else if (t[0] == 2 && s >= 13) {
        const size_t info = ((t[10] & 0x0F) << 8) | t[11];
        size_t p = 12 + info;
        // The CRC starts at offset s - 1, so an entry's five fixed bytes must end by there.
        while (p + 5 <= s - 1) {
            const uint8_t type = t[p];
            if (type == 0x1B || type == 0x24) {
                video_pid_ = static_cast<uint16_t>(((t[p + 1] & 0x1F) << 8) | t[p + 2]);
                stream_type_ = type;
                break;
            }
            p += 5 + (((t[p + 3] & 0x0F) << 8) | t[p + 4]);
        }
    }
    section_.clear();
    return {};
}

IoResult<std::optional<Pes>> Transport::finish() {
    if (pes_buffer_.empty()) return std::optional<Pes>{};
    std::vector<uint8_t> b = std::move(pes_buffer_);
    pes_buffer_.clear();
    const size_t n = b.size();
    if (n < 14 || b[0] != 0 || b[1] != 0 || b[2] != 1 || (b[3] >> 4) != 0xE)
        return Err(invalid("intestazione PES video non valida"));
    const bool has_dts = b[7] >= 0xC0;
    const size_t h = b[8];
    if (!(b[7] & 0x80) || h < (has_dts ? 10u : 5u) || 9 + h > n) return Err(invalid("PES senza PTS o troncato"));
    auto raw_pts = timestamp(std::span<const uint8_t, 5>(b.data() + 9, 5));
    if (!raw_pts) return Err(raw_pts.error());
    int64_t raw_dts = *raw_pts;
    if (has_dts) {
        auto d = timestamp(std::span<const uint8_t, 5>(b.data() + 14, 5));
        if (!d) return Err(d.error());
        raw_dts = *d;
    }
    const int64_t r = last_dts_.value_or(0);
    // DTS is unwrapped against the previous DTS and PTS against this DTS, so the two stay close
    // even when only one of them has wrapped. Without a DTS field the PTS stands in for it.
    const int64_t dts = r + s33(static_cast<__int128>(raw_dts) - r);
    last_dts_ = dts;
    const int64_t pts = dts + s33(static_cast<__int128>(*raw_pts) - dts);
    const size_t l = (size_t{b[4]} << 8) | b[5];
    // A length of 0 means unbounded, so everything collected belongs to the PES; otherwise it
    // counts from byte 6, and bytes past it are left out.
    const size_t end = l != 0 ? l + 6 : n;
    if (end > n || end < 9 + h) return Err(invalid("PES video incompleto"));
    Pes pes;
    pes.data.assign(b.begin() + static_cast<ptrdiff_t>(9 + h), b.begin() + static_cast<ptrdiff_t>(end));
    pes.pts = pts;
    pes.dts = dts;
    pes.random_access = pes_random_access_;
    pes.stream_type = stream_type_;
    return std::optional<Pes>(std::move(pes));
}

IoResult<std::optional<Pes>> Transport::next(ByteReader& input, const CancelCheck& cancel) {
    for (;;) {
        uint8_t pkt[188];
        size_t got = 0;
        while (got < sizeof pkt) {
            auto n = input.read_cancelled(pkt + got, sizeof pkt - got, cancel);
            if (!n) {
                if (n.error().kind == IoError::Kind::Interrupted) continue;
                return Err(n.error());
            }
            if (*n == 0) break;
            got += *n;
        }
        if (got == 0) return finish();
        if (got < sizeof pkt) return Err(invalid("pacchetto MPEG-TS troncato"));
        if (pkt[0] != 0x47 || (pkt[1] & 0x80) || (pkt[3] & 0xC0)) return Err(invalid("intestazione MPEG-TS non valida"));
        const int afc = (pkt[3] >> 4) & 3;
        size_t start = 4;
        bool random_access = false;
        if (afc == 0) return Err(invalid("adaptation control non valido"));
        if (afc >= 2) {
            const size_t l = pkt[4];
            if (l >= 184) return Err(invalid("adaptation field oltre il pacchetto"));
            // No payload here. Adaptation-only packets must leave before the continuity check,
            // because the counter does not advance for them.
            if (afc == 2 || l == 183) continue;
            start = l + 5;
            random_access = l > 0 && (pkt[5] & 0x40);
        }
        std::span<const uint8_t> payload(pkt + start, sizeof pkt - start);
        const uint16_t pid = static_cast<uint16_t>(((pkt[1] & 0x1F) << 8) | pkt[2]);
        const bool unit_start = pkt[1] & 0x40;
        if (pid == 0 || (pmt_pid_ && pid == *pmt_pid_)) {
            if (auto r = table(pid, unit_start, payload); !r) return Err(r.error());
            continue;
        }
        if (!video_pid_ || pid != *video_pid_) continue;
        const uint8_t c = pkt[3] & 0x0F;
        if (last_continuity_) {
            // An equal counter marks a repeated packet, skipped so that its bytes are not added
            // twice. The counter has four bits: after 15 comes 0.
            if (c == *last_continuity_) continue;
            if (c != ((*last_continuity_ + 1) & 0x0F)) return Err(invalid("pacchetto video MPEG-TS perso"));
        }
        last_continuity_ = c;
        std::optional<Pes> done;
        if (unit_start) {
            // Has to run before pes_random_access_ is overwritten, since finish() copies the flag
            // of the PES being closed. The result waits in `done` until this packet's payload is
            // stored, so returning it loses nothing.
            auto f = finish();
            if (!f) return Err(f.error());
            done = std::move(f).value();
            pes_random_access_ = random_access;
        } else if (pes_buffer_.empty()) {
            return Err(invalid("PES senza inizio"));
        }
        if (pes_buffer_.size() + payload.size() > kMaxPes) return Err(invalid("PES video troppo grande"));
        pes_buffer_.insert(pes_buffer_.end(), payload.begin(), payload.end());
        if (done) return done;
    }
}

}  // namespace video
