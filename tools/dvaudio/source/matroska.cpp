// Matroska: the EBML header, then a Segment whose Tracks name a DV track
// (V_MS/VFW/FOURCC with a DV FOURCC, or V_DV) and PCM tracks, and whose
// Clusters hold the blocks (SimpleBlock, or Block in a BlockGroup, laced or
// not). Clusters and segments of unknown size are walked to their first
// element that cannot be inside them.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "source/container_io.h"

namespace dvaudio {

using namespace container;

namespace {

enum : uint32_t {
    kEbml = 0x1A45DFA3,
    kDocType = 0x4282,
    kSegment = 0x18538067,
    kInfo = 0x1549A966,
    kTimestampScale = 0x2AD7B1,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackNumber = 0xD7,
    kTrackType = 0x83,
    kCodecId = 0x86,
    kCodecPrivate = 0x63A2,
    kDefaultDuration = 0x23E383,
    kAudio = 0xE1,
    kSamplingFrequency = 0xB5,
    kChannels = 0x9F,
    kBitDepth = 0x6264,
    kContentEncodings = 0x6D80,
    kCluster = 0x1F43B675,
    kTimestamp = 0xE7,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kBlock = 0xA1,
};

// Elements that may stand in a Cluster: an unknown-size one ends at any other.
bool cluster_child(uint32_t id) {
    switch (id) {
    case kTimestamp: case 0xA7: case 0xAB: case kSimpleBlock: case kBlockGroup: case 0xAF: case 0x5854:
    case 0xEC: case 0xBF: return true;
    default: return false;
    }
}

// Elements of a Segment, where a damaged one is looked for again.
bool segment_child(uint32_t id) {
    switch (id) {
    case 0x114D9B74: case kInfo: case kTracks: case kCluster: case 0x1C53BB6B: case 0x1941A469: case 0x1043A770:
    case 0x1254C367: return true;
    default: return false;
    }
}

struct Element {
    uint32_t id = 0;
    uint64_t offset = 0;   // of the id
    uint64_t data = 0;     // of the payload
    uint64_t end = 0;      // clipped to the parent
    uint64_t claimed = 0;  // the payload size written (unknown: the parent's rest)
    bool unknown = false, cut = false;
};

struct Track {
    uint64_t number = 0, type = 0, default_duration = 0, channels = 1, bits = 0;
    double rate = 0;
    std::string codec;
    uint8_t fourcc[4] = {};
    uint8_t wave[18] = {};  // WAVEFORMATEX of A_MS/ACM
    bool has_fourcc = false, has_wave = false, encoded = false;
};

class MkvReader {
public:
    MkvReader(ByteSource &in, unsigned parts) : r_(in, "Matroska"), parts_(parts) {}
    ContainerIndex run();

private:
    // The clusters of a part of the segment walked ahead, on a reader of
    // its own: from the first cluster found in [begin, stop), up to the
    // first element of the segment past `stop` or one that does not read
    // (the walk looks for the next there).
    struct Part {
        ContainerIndex index;  // of the PCM tracks of the walk
        uint64_t first = UINT64_MAX;
        uint64_t end = 0;  // where the walk goes on after it
    };
    // A walker of a part: the tracks, with a reader and an index of its own.
    std::unique_ptr<MkvReader> walker() const;
    void walk_part(uint64_t begin, uint64_t stop, uint64_t segment_end, const WalkAhead &ahead, Part &part);
    // One element of the segment at pos walked over; false when it does not
    // read as one (damage).
    bool segment_element(uint64_t &pos, uint64_t segment_end);
    bool element(uint64_t pos, uint64_t end, Element &e);
    uint64_t uint(const Element &e);
    template <class F>
    void children(const Element &parent, F &&f);
    void parse_tracks(const Element &tracks);
    void parse_entry(const Element &entry);
    void choose();
    // Walks a cluster; returns where the walk of the segment goes on.
    uint64_t cluster(const Element &c, uint64_t segment_end);
    void block(const Element &b, uint64_t cluster_time);
    uint64_t resync(uint64_t from, uint64_t end);

    Reader r_;
    unsigned parts_;
    ContainerIndex index_;
    std::vector<Track> tracks_;
    uint64_t timestamp_scale_ = 1000000;
    const Track *dv_ = nullptr;
    std::vector<std::pair<uint64_t, size_t>> pcm_;  // track number, index in index_.pcm
};

bool MkvReader::element(uint64_t pos, uint64_t end, Element &e) {
    uint8_t b[12];
    if (pos >= end || end - pos < 2) return false;
    const size_t n = size_t(std::min<uint64_t>(end - pos, 12));
    if (!r_.read(pos, b, n)) return false;
    // The id: 1 to 4 bytes, its length marker kept.
    size_t il = 1;
    while (il <= 4 && !(b[0] & (0x80 >> (il - 1)))) ++il;
    if (il > 4 || il >= n) return false;
    uint32_t id = 0;
    for (size_t i = 0; i < il; ++i) id = id << 8 | b[i];
    // The size: 1 to 8 bytes; all ones is "unknown".
    const uint8_t first = b[il];
    size_t sl = 1;
    while (sl <= 8 && !(first & (0x80 >> (sl - 1)))) ++sl;
    if (sl > 8 || il + sl > n) return false;
    uint64_t size = first & (0xFF >> sl);
    bool ones = size == (0xFFu >> sl);
    for (size_t i = 1; i < sl; ++i) {
        size = size << 8 | b[il + i];
        ones = ones && b[il + i] == 0xFF;
    }
    e.id = id;
    e.offset = pos;
    e.data = pos + il + sl;
    e.unknown = ones;
    const uint64_t room = end - e.data;
    e.claimed = ones ? room : size;
    e.cut = !ones && size > room;
    e.end = ones || e.cut ? end : e.data + size;
    return true;
}

uint64_t MkvReader::uint(const Element &e) {
    uint8_t b[8];
    const size_t n = size_t(std::min<uint64_t>(e.end - e.data, 8));
    if (!r_.read(e.data, b, n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b[i];
    return v;
}

template <class F>
void MkvReader::children(const Element &parent, F &&f) {
    Element e;
    for (uint64_t pos = parent.data; element(pos, parent.end, e) && !e.unknown; pos = e.end) f(e);
}

ContainerIndex MkvReader::run() {
    Element head;
    if (!element(0, r_.size(), head) || head.id != kEbml) r_.fail(0, "no EBML header");
    children(head, [&](const Element &e) {
        if (e.id != kDocType) return;
        char doc[16] = {};
        r_.read(e.data, doc, size_t(std::min<uint64_t>(e.end - e.data, 15)));
        if (std::strcmp(doc, "matroska") != 0 && std::strcmp(doc, "webm") != 0)
            r_.fail(e.offset, std::string("document type '") + doc + "' is not Matroska");
    });
    Element segment;
    uint64_t pos = head.end;
    while (element(pos, r_.size(), segment) && segment.id != kSegment && !segment.unknown) pos = segment.end;
    if (segment.id != kSegment) r_.lost(head.end, "no Segment after the EBML header: the file's structure is damaged");
    // First the segment's headers, wherever they stand among the clusters.
    Element e;
    bool info = false, tracks = false;
    for (pos = segment.data; !(info && tracks) && element(pos, segment.end, e) && !e.unknown; pos = e.end) {
        if (e.id == kInfo && !info) {
            info = true;
            children(e, [&](const Element &c) {
                if (c.id == kTimestampScale) timestamp_scale_ = uint(c);
            });
        } else if (e.id == kTracks && !tracks) {
            tracks = true;
            parse_tracks(e);
        }
    }
    if (!tracks) r_.lost(segment.data, "no Tracks before the first cluster of unknown size: the track list is missing or damaged");
    if (timestamp_scale_ == 0) timestamp_scale_ = 1000000;
    choose();
    // Then the clusters; the parts past the first walked ahead.
    const unsigned parts = walk_parts(r_.in(), segment.end - segment.data, parts_);
    const uint64_t span = segment.end - segment.data;
    auto part_start = [&](unsigned p) { return segment.data + span / parts * p; };
    std::vector<Part> ahead_parts(parts);
    std::vector<std::unique_ptr<MkvReader>> walkers(parts);
    WalkAhead ahead;
    for (unsigned p = 1; p < parts; ++p) {
        walkers[p] = walker();
        ahead.start([&, p] {
            walkers[p]->walk_part(part_start(p), p + 1 == parts ? segment.end : part_start(p + 1), segment.end, ahead,
                                  ahead_parts[p]);
        });
    }
    unsigned next_part = 1;
    for (pos = segment.data; pos < segment.end && segment.end - pos >= 2;) {
        // Past the start of a part walked ahead: its walk is this one from
        // its first cluster, when this walk stands on that cluster.
        if (const unsigned p = ahead.reached(pos, parts, next_part, part_start,
                                             [&](unsigned q) { return ahead_parts[q].first; })) {
            append_part(index_, std::move(ahead_parts[p].index));
            pos = ahead_parts[p].end;
            continue;
        }
        if (!segment_element(pos, segment.end)) {
            const uint64_t next = resync(pos, segment.end);
            add_problem(index_, pos, next - pos,
                        r_.what(std::to_string(next - pos) +
                                " bytes that hold no element of the segment (damage, or a size written wrong)"));
            pos = next;
        }
    }
    ahead.stop();
    return std::move(index_);
}

bool MkvReader::segment_element(uint64_t &pos, uint64_t segment_end) {
    Element e;
    const bool read = element(pos, segment_end, e);
    if (read && e.id == kCluster) {
        pos = cluster(e, segment_end);
    } else if (read && !e.unknown && (segment_child(e.id) || e.id == 0xEC || e.id == 0xBF)) {
        pos = e.end;
    } else {
        return false;
    }
    return true;
}

std::unique_ptr<MkvReader> MkvReader::walker() const {
    auto w = std::make_unique<MkvReader>(*this);
    if (dv_) w->dv_ = &w->tracks_[size_t(dv_ - tracks_.data())];
    w->index_.frames.clear();
    w->index_.problems.clear();
    for (PcmTrack &t : w->index_.pcm) t.chunks.clear();
    return w;
}

void MkvReader::walk_part(uint64_t begin, uint64_t stop, uint64_t segment_end, const WalkAhead &ahead, Part &part) {
    try {
        const uint64_t first = resync(begin - 1, segment_end);
        if (first >= stop) return;
        uint64_t pos = first;
        while (pos < stop && segment_end - pos >= 2 && !ahead.stopping() && segment_element(pos, segment_end)) {
        }
        part.index = std::move(index_);
        part.end = pos;
        part.first = first;
    } catch (const std::exception &) {
        // A read that failed: the walk comes here itself and tells of it.
    }
}

void MkvReader::parse_tracks(const Element &tracks) {
    children(tracks, [&](const Element &e) {
        if (e.id == kTrackEntry && tracks_.size() < 1000) parse_entry(e);
    });
}

void MkvReader::parse_entry(const Element &entry) {
    Track t;
    children(entry, [&](const Element &e) {
        const uint64_t n = e.end - e.data;
        switch (e.id) {
        case kTrackNumber: t.number = uint(e); break;
        case kTrackType: t.type = uint(e); break;
        case kDefaultDuration: t.default_duration = uint(e); break;
        case kContentEncodings: t.encoded = true; break;
        case kCodecId: {
            char id[32] = {};
            r_.read(e.data, id, size_t(std::min<uint64_t>(n, 31)));
            t.codec = id;
            break;
        }
        case kCodecPrivate:
            if (n >= 20 && r_.read(e.data + 16, t.fourcc, 4)) t.has_fourcc = true;
            if (n >= 16 && r_.read(e.data, t.wave, size_t(std::min<uint64_t>(n, 18)))) t.has_wave = true;
            break;
        case kAudio:
            children(e, [&](const Element &a) {
                const uint64_t an = a.end - a.data;
                if (a.id == kChannels) t.channels = uint(a);
                if (a.id == kBitDepth) t.bits = uint(a);
                if (a.id == kSamplingFrequency && (an == 4 || an == 8)) {
                    const uint64_t v = uint(a);
                    if (an == 4) {
                        float f;
                        const uint32_t w = uint32_t(v);
                        std::memcpy(&f, &w, 4);
                        t.rate = f;
                    } else {
                        std::memcpy(&t.rate, &v, 8);
                    }
                }
            });
            break;
        default: break;
        }
    });
    tracks_.push_back(t);
}

void MkvReader::choose() {
    for (const Track &t : tracks_) {
        const bool dv = t.codec == "V_DV" || (t.codec == "V_MS/VFW/FOURCC" && t.has_fourcc && is_dv_fourcc(t.fourcc));
        if (dv && !dv_) {
            if (t.encoded) r_.refuse("the DV track " + std::to_string(t.number) + " is compressed or encrypted (ContentEncodings)");
            dv_ = &t;
            index_.description.tracks.push_back({"DV video", t.has_fourcc ? t.codec + " " + fourcc_text(t.fourcc) : t.codec,
                                                 frame_rate_details(t.default_duration ? 1e9 / double(t.default_duration) : 0)});
            continue;
        }
        PcmTrack p{"track " + std::to_string(t.number), uint32_t(t.rate > 0 && t.rate < 1e7 ? std::lround(t.rate) : 0),
                   uint16_t(std::min<uint64_t>(t.channels, 0xFFFF)), uint16_t(std::min<uint64_t>(t.bits, 0xFFFF)),
                   false, false, false, {}, 0.0, uint32_t(std::min<uint64_t>(t.number, UINT32_MAX))};
        bool pcm = !t.encoded && t.type == 2;
        if (t.codec == "A_PCM/INT/LIT") {
        } else if (t.codec == "A_PCM/INT/BIG") {
            p.big_endian = true;
            p.signed8 = true;
        } else if (t.codec == "A_PCM/FLOAT/IEEE") {
            p.is_float = true;
        } else if (t.codec == "A_MS/ACM" && t.has_wave && (le16(t.wave) == 1 || le16(t.wave) == 3)) {
            p.is_float = le16(t.wave) == 3;
            p.channels = le16(t.wave + 2);
            p.rate = le32(t.wave + 4);
            p.bits = le16(t.wave + 14);
        } else {
            pcm = false;
        }
        if (pcm && pcm_supported(p.bits, p.channels, p.is_float) && p.rate) {
            index_.description.tracks.push_back(pcm_description(p, t.codec));
            pcm_.push_back({t.number, index_.pcm.size()});
            index_.pcm.push_back(std::move(p));
        } else {
            index_.description.tracks.push_back({"other", t.codec, ""});
        }
    }
    if (!dv_) r_.refuse("no DV track");
    index_.description.format = "Matroska";
}

uint64_t MkvReader::cluster(const Element &c, uint64_t segment_end) {
    uint64_t time = 0;
    Element e;
    uint64_t pos = c.data;
    const uint64_t end = c.unknown ? segment_end : c.end;
    while (element(pos, end, e)) {
        if (c.unknown && !cluster_child(e.id)) return pos;  // the next element of the segment
        if (e.unknown) break;                                  // no child has an unknown size
        if (e.id == kTimestamp) time = uint(e);
        if (e.id == kSimpleBlock) block(e, time);
        if (e.id == kBlockGroup)
            children(e, [&](const Element &b) {
                if (b.id == kBlock) block(b, time);
            });
        pos = e.end;
        if (e.cut) return end;
    }
    if (pos < end && end - pos >= 2) {
        // A child that cannot be read: the segment's walk looks for the next cluster.
        return pos;
    }
    return end;
}

void MkvReader::block(const Element &b, uint64_t cluster_time) {
    uint8_t h[16];
    const size_t n = size_t(std::min<uint64_t>(b.end - b.data, 16));
    if (n < 4 || !r_.read(b.data, h, n)) return;
    size_t tl = 1;
    while (tl <= 8 && !(h[0] & (0x80 >> (tl - 1)))) ++tl;
    if (tl > 8 || tl + 3 > n) return;
    uint64_t number = h[0] & (0xFF >> tl);
    for (size_t i = 1; i < tl; ++i) number = number << 8 | h[i];
    const bool is_dv = number == dv_->number;
    size_t pcm = SIZE_MAX;
    for (const auto &[num, at] : pcm_)
        if (num == number) pcm = at;
    if (!is_dv && pcm == SIZE_MAX) return;
    const int16_t offset = int16_t(be16(h + tl));
    const uint8_t flags = h[tl + 2];
    const double time = (double(cluster_time) + offset) * double(timestamp_scale_) / 1e9;
    // The frames' sizes, by the lacing.
    uint64_t pos = b.data + tl + 3;
    const uint64_t claimed_end = b.data + b.claimed;  // past the file when cut
    std::vector<uint64_t> sizes;
    const int lacing = (flags >> 1) & 3;
    auto fail = [&](const char *what) {
        add_problem(index_, b.offset, b.end - b.offset, r_.what(std::string("block of track ") + std::to_string(number) + ": " + what));
    };
    if (b.cut && b.end < r_.size()) return fail("size runs past the end of its cluster");
    if (pos > claimed_end) return fail("header larger than the block");
    if (lacing == 0) {
        sizes.push_back(claimed_end - pos);
    } else {
        uint8_t count;
        if (!r_.read(pos++, &count, 1)) return fail("lacing cut short");
        uint64_t used = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (pos > claimed_end) return fail("lace sizes larger than the block");
            uint64_t size = 0;
            if (lacing == 1) {  // Xiph: runs of 255
                uint8_t v = 255;
                while (v == 255) {
                    if (!r_.read(pos++, &v, 1)) return fail("lacing cut short");
                    size += v;
                    if (size > claimed_end - std::min(pos, claimed_end)) return fail("lace sizes larger than the block");
                }
            } else if (lacing == 3) {  // EBML: a size, then signed differences
                uint8_t v[8];
                if (!r_.read(pos, v, 1)) return fail("lacing cut short");
                size_t l = 1;
                while (l <= 8 && !(v[0] & (0x80 >> (l - 1)))) ++l;
                if (l > 8 || !r_.read(pos, v, l)) return fail("lacing damaged");
                uint64_t raw = v[0] & (0xFF >> l);
                for (size_t k = 1; k < l; ++k) raw = raw << 8 | v[k];
                pos += l;
                if (i == 0) {
                    size = raw;
                } else {
                    const int64_t bias = (int64_t(1) << (7 * l - 1)) - 1;
                    const int64_t s = int64_t(sizes.back()) + (int64_t(raw) - bias);
                    if (s < 0) return fail("lacing damaged");
                    size = uint64_t(s);
                }
            } else {
                break;  // fixed: all alike, below
            }
            if (size > claimed_end - pos || used > claimed_end - pos - size) return fail("lace sizes larger than the block");
            used += size;
            sizes.push_back(size);
        }
        if (pos > claimed_end || used > claimed_end - pos) return fail("lace sizes larger than the block");
        if (lacing == 2) {
            const uint64_t each = (claimed_end - pos) / (uint64_t(count) + 1);
            sizes.assign(size_t(count) + 1, each);
        } else {
            sizes.push_back(claimed_end - pos - used);
        }
    }
    double frame_time = time;
    for (const uint64_t size : sizes) {
        if (is_dv) {
            if (size < kMinFrameBytes || size > kMaxFrameBytes) {
                add_problem(index_, pos, size, r_.what("DV frame of " + std::to_string(size) + " bytes: no DV frame is that size"));
            } else {
                index_.frames.push_back({pos, uint32_t(size), frame_time, false});
            }
        } else {
            add_extent(index_.pcm[pcm].chunks, pos, r_.available(pos, size));
        }
        if (b.cut && pos + size > r_.size())
            add_problem(index_, pos, r_.available(pos, size),
                        r_.what("block of track " + std::to_string(number) + " cut short by the end of the file"));
        pos += size;
        if (pos >= r_.size()) break;
        frame_time += double(is_dv ? dv_->default_duration : 0) / 1e9;
    }
}

// The next Cluster id with a header that reads, from `from` on.
uint64_t MkvReader::resync(uint64_t from, uint64_t end) {
    static const Reader::FirstBytes first = first_bytes({uint8_t(kCluster >> 24)});
    Element e;
    return r_.search(from + 1, end, first, [&](uint64_t at) {
        uint8_t b[4];
        return end - at >= 4 && r_.read(at, b, 4) && be32(b) == kCluster && element(at, end, e);
    });
}

}  // namespace

ContainerIndex read_matroska(ByteSource &in, unsigned parts) { return MkvReader(in, parts).run(); }

}  // namespace dvaudio
