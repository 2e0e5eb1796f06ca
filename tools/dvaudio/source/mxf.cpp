// MXF: a walk over the file's KLV triplets, partition after partition. The
// DV-DIF essence elements give the frames (frame-wrapped: one frame an
// element; clip-wrapped: one element cut into frames by the DIF header's
// frame size). Sound elements of the generic container (PCM samples) become
// PCM tracks, described by the sound descriptors of the header metadata
// where those can be tied to the element's track. The 8-channel AES3
// elements of content packages (a header a sample word) are not read.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "source/container_io.h"

namespace dvaudio {

using namespace container;

namespace {

constexpr uint8_t kPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};
// Bytes 8..11 of an essence element key (after 06.0E.2B.34.01.02.01.vv).
constexpr uint8_t kEssence[4] = {0x0D, 0x01, 0x03, 0x01};
// Bytes 8..13 of a header metadata set (after 06.0E.2B.34.02.53.01.vv).
constexpr uint8_t kSet[6] = {0x0D, 0x01, 0x01, 0x01, 0x01, 0x01};
constexpr uint8_t kItemDv = 0x18, kItemSound = 0x16, kItemCpSound = 0x06;
constexpr uint64_t kMaxSetBytes = 64 * 1024;

struct Klv {
    uint8_t key[16];
    uint64_t offset, value, length;  // length as written
    bool cut;                        // the value runs past the end of the file
};

struct Rational {
    int32_t num = 0, den = 0;
    double value() const { return num > 0 && den > 0 ? double(num) / den : 0; }
};

struct TrackSet {
    uint32_t id = 0, number = 0;
    Rational edit_rate;
};

struct Descriptor {
    uint32_t linked = 0;
    bool sound = false;
    Rational rate;  // sample rate: frames (picture) or samples (sound) per second
    uint32_t channels = 0, bits = 0;
};

struct SoundStream {
    uint32_t number;  // from the element key
    size_t pcm;       // in index.pcm
    uint64_t first_bytes = 0;
};

bool read_klv(Reader &r, uint64_t pos, Klv &k) {
    uint8_t b[25];
    const uint64_t n = r.available(pos, 25);
    if (n < 17 || !r.read(pos, b, size_t(n)) || std::memcmp(b, kPrefix, 4) != 0) return false;
    std::memcpy(k.key, b, 16);
    uint64_t length = b[16];
    uint64_t header = 17;
    if (length & 0x80) {
        const unsigned bytes = unsigned(length & 0x7F);
        if (bytes == 0 || bytes > 8 || 17 + bytes > n) return false;
        length = 0;
        for (unsigned i = 0; i < bytes; ++i) length = length << 8 | b[17 + i];
        header += bytes;
    }
    k.offset = pos;
    k.value = pos + header;
    k.length = length;
    k.cut = length > r.size() - k.value;
    return true;
}

// The first KLV key prefix in [from, end) from which a KLV item fits in
// the file; end when there is none.
uint64_t find_klv(Reader &r, uint64_t from, uint64_t end) {
    static const Reader::FirstBytes first = first_bytes({kPrefix[0]});
    Klv k;
    return r.search(from, end, first, [&](uint64_t at) {
        uint8_t b[4];
        return r.size() - at >= 17 && r.read(at, b, 4) && std::memcmp(b, kPrefix, 4) == 0 && read_klv(r, at, k) && !k.cut;
    });
}

bool is_essence(const uint8_t *key) {
    return key[4] == 0x01 && key[5] == 0x02 && key[6] == 0x01 && std::memcmp(key + 8, kEssence, 4) == 0;
}

// A KLV item of the walk, with the bytes of the DV frame its value starts
// with when it is a DV essence element walked ahead (what dif_frame_bytes
// finds there); kNotLooked when the walk looks itself.
constexpr uint32_t kNotLooked = UINT32_MAX;
struct Step {
    Klv k;
    uint32_t frame = kNotLooked;
};

// The KLV items of a part of the file walked ahead: from the first item
// found in [begin, stop), item after item up to the first past `stop`, one
// that does not read (the walk looks for the next there) or one cut short.
// Only the items that the walk takes in are kept (not fill, partition packs
// or index tables).
struct Part {
    uint64_t first = UINT64_MAX;  // the offset of its first item
    std::vector<Step> steps;
    uint64_t end = 0;  // where the walk goes on after the steps
};

// What the walk takes an item for.
enum class ItemKind { dv, sound, cp_sound, set, cut, other };
ItemKind kind_of(const Klv &k) {
    const uint8_t *key = k.key;
    const bool essence = is_essence(key);
    if (essence && key[12] == kItemDv) return ItemKind::dv;
    if (essence && key[12] == kItemSound) return ItemKind::sound;
    if (essence && key[12] == kItemCpSound) return ItemKind::cp_sound;
    if (key[4] == 0x02 && key[5] == 0x53 && std::memcmp(key + 8, kSet, 6) == 0 && !k.cut) return ItemKind::set;
    return k.cut ? ItemKind::cut : ItemKind::other;
}

Step step_ahead(Reader &r, const Klv &k) {
    Step s{k, kNotLooked};
    if (kind_of(k) == ItemKind::dv) s.frame = dif_frame_bytes(r, k.value, k.length);
    return s;
}

void walk_part(ByteSource &in, uint64_t begin, uint64_t stop, const WalkAhead &ahead, Part &part) {
    try {
        Reader r(in, "MXF");
        Klv k;
        uint64_t pos = find_klv(r, begin, stop);
        if (pos >= stop) return;
        part.first = part.end = pos;
        while (pos < stop && r.size() - pos >= 17 && !ahead.stopping()) {
            if (!read_klv(r, pos, k)) break;
            if (kind_of(k) != ItemKind::other) part.steps.push_back(step_ahead(r, k));
            if (k.cut) break;
            pos = k.value + k.length;
            part.end = pos;
        }
    } catch (const std::exception &) {
        // A read that failed: the walk comes here itself and tells of it.
    }
}

class MxfReader {
public:
    MxfReader(ByteSource &in, unsigned parts) : in_(in), r_(in, "MXF"), parts_(walk_parts(in, r_.size(), parts)) {}
    ContainerIndex run();

private:
    bool klv(uint64_t pos, Klv &k) { return read_klv(r_, pos, k); }
    // Takes in an item; false when it is cut short (the walk ends there).
    bool item(const Step &s);
    uint64_t resync(uint64_t from);
    void local_set(const Klv &k);
    void dv_element(const Klv &k, uint32_t frame);
    void sound_element(const Klv &k);
    void finish();

    ByteSource &in_;
    Reader r_;
    unsigned parts_;
    ContainerIndex index_;
    std::vector<TrackSet> tracks_;
    std::vector<Descriptor> descriptors_;
    std::vector<SoundStream> sounds_;
    bool have_dv_ = false;
    uint32_t dv_number_ = 0;
    double dv_rate_ = 0;  // by the DSF flag of the first frame
    bool cp_sound_ = false;
};

ContainerIndex MxfReader::run() {
    // The parts past the first walked ahead.
    std::vector<Part> parts(parts_);
    WalkAhead ahead;
    const uint64_t size = r_.size();
    for (unsigned p = 1; p < parts_; ++p)
        ahead.start([this, &parts, &ahead, p, size] {
            walk_part(in_, size / parts_ * p, p + 1 == parts_ ? size : size / parts_ * (p + 1), ahead, parts[p]);
        });
    unsigned next = 1;  // the next part walked ahead
    uint64_t pos = 0;
    Klv k;
    while (pos < size && size - pos >= 17) {
        // Past the first item of a part walked ahead: its walk is this one
        // from there when this walk stands on that item.
        if (const unsigned p = ahead.reached(
                pos, parts_, next, [&](unsigned q) { return size / parts_ * q; },
                [&](unsigned q) { return parts[q].first; })) {
            bool ended = false;
            for (const Step &s : parts[p].steps)
                if (!item(s)) ended = true;
            if (ended) break;
            pos = parts[p].end;
            continue;
        }
        if (!klv(pos, k)) {
            const uint64_t next_pos = resync(pos);
            add_problem(index_, pos, next_pos - pos,
                        r_.what(std::to_string(next_pos - pos) + " bytes that hold no KLV item (damage, or a length written wrong)"));
            pos = next_pos;
            continue;
        }
        if (!item({k, kNotLooked})) break;
        pos = k.value + k.length;
    }
    ahead.stop();
    finish();
    return std::move(index_);
}

bool MxfReader::item(const Step &s) {
    const Klv &k = s.k;
    switch (kind_of(k)) {
    case ItemKind::dv: dv_element(k, s.frame); break;
    case ItemKind::sound: sound_element(k); break;
    case ItemKind::cp_sound: cp_sound_ = true; break;
    case ItemKind::set: local_set(k); break;
    case ItemKind::cut:
        add_problem(index_, k.offset, r_.size() - k.value,
                    r_.what("KLV item of " + std::to_string(k.length) + " bytes cut short by the end of the file"));
        break;
    case ItemKind::other: break;
    }
    return !k.cut;
}

// The next KLV key prefix from which a KLV item fits in the file.
uint64_t MxfReader::resync(uint64_t from) { return find_klv(r_, from + 1, r_.size()); }

void MxfReader::local_set(const Klv &k) {
    if (k.length > kMaxSetBytes) return;
    std::vector<uint8_t> v(size_t(k.length));
    if (!r_.read(k.value, v.data(), v.size())) return;
    const uint8_t type = k.key[14];
    const bool track = type == 0x3B || type == 0x3A || type == 0x39;
    const bool picture = type == 0x27 || type == 0x28 || type == 0x29;
    const bool sound = type == 0x42 || type == 0x47 || type == 0x48;
    if (!track && !picture && !sound) return;
    TrackSet t;
    Descriptor d;
    d.sound = sound;
    for (size_t at = 0; v.size() - at >= 4;) {
        const uint16_t tag = be16(&v[at]), len = be16(&v[at + 2]);
        at += 4;
        if (len > v.size() - at) break;
        const uint8_t *p = &v[at];
        const auto rational = [&](Rational &r) {
            if (len >= 8) r = {int32_t(be32(p)), int32_t(be32(p + 4))};
        };
        if (len >= 4) {
            switch (tag) {
            case 0x4801: t.id = be32(p); break;
            case 0x4804: t.number = be32(p); break;
            case 0x4B01: rational(t.edit_rate); break;
            case 0x3006: d.linked = be32(p); break;
            case 0x3001: rational(d.rate); break;
            case 0x3D03: rational(d.rate); break;
            case 0x3D07: d.channels = be32(p); break;
            case 0x3D01: d.bits = be32(p); break;
            default: break;
            }
        }
        at += len;
    }
    if (track) tracks_.push_back(t);
    else descriptors_.push_back(d);
}

void MxfReader::dv_element(const Klv &k, uint32_t frame) {
    const uint32_t number = be32(k.key + 12);
    if (!have_dv_) {
        have_dv_ = true;
        dv_number_ = number;
    }
    if (number != dv_number_) return;
    if (frame == kNotLooked) frame = dif_frame_bytes(r_, k.value, k.length);
    const uint64_t have = r_.available(k.value, k.length);
    if (dv_rate_ == 0 && frame) {
        uint8_t h[8];
        r_.read(k.value, h, 8);
        dv_rate_ = dif_frame_rate(h);
    }
    auto entry = [&](uint64_t offset, uint64_t size) {
        const double n = double(index_.frames.size());  // made a time in finish()
        if (size < kMinFrameBytes || size > kMaxFrameBytes)
            add_problem(index_, offset, std::min(size, have),
                        r_.what("DV element of " + std::to_string(size) + " bytes: no DV frame is that size"));
        else
            index_.frames.push_back({offset, uint32_t(size), n, false});
    };
    if (frame == 0 || k.length < 2 * frame) {
        // Frame-wrapped: the element is the frame, whatever its header says.
        entry(k.value, k.length);
    } else {
        // Clip-wrapped: frames of the first frame's size, as far as the file goes.
        const uint64_t whole = k.length / frame;
        for (uint64_t i = 0; i < whole && i * frame < have; ++i) entry(k.value + i * frame, frame);
        if (k.length % frame && !k.cut)
            add_problem(index_, k.value + whole * frame, k.length % frame,
                        r_.what(std::to_string(k.length % frame) +
                                " bytes after the last whole frame of a clip-wrapped DV element"));
    }
    if (k.cut)
        add_problem(index_, k.value, have,
                    r_.what("DV element of " + std::to_string(k.length) + " bytes cut short by the end of the file"));
}

void MxfReader::sound_element(const Klv &k) {
    const uint32_t number = be32(k.key + 12);
    SoundStream *s = nullptr;
    for (SoundStream &x : sounds_)
        if (x.number == number) s = &x;
    if (!s) {
        if (sounds_.size() >= 64) return;
        sounds_.push_back({number, index_.pcm.size(), k.length});
        index_.pcm.push_back({"track " + std::to_string(number & 0xFF), 48000, 0, 16, false, false, false, {}, 0.0, number & 0xFF});
        s = &sounds_.back();
    }
    add_extent(index_.pcm[s->pcm].chunks, k.value, r_.available(k.value, k.length));
    if (k.cut)
        add_problem(index_, k.value, r_.available(k.value, k.length),
                    r_.what("sound element of " + std::to_string(k.length) + " bytes cut short by the end of the file"));
}

void MxfReader::finish() {
    if (!have_dv_) r_.refuse("no DV-DIF essence");
    // A track's descriptor: the one linked to the file package track whose
    // number the essence keys carry.
    auto descriptor = [&](uint32_t number, bool sound) -> const Descriptor * {
        for (const TrackSet &t : tracks_)
            if (t.number == number && t.id)
                for (const Descriptor &d : descriptors_)
                    if (d.linked == t.id && d.sound == sound) return &d;
        return nullptr;
    };
    double rate = 0;
    for (const TrackSet &t : tracks_)
        if (t.number == dv_number_ && t.edit_rate.value() > 0) rate = t.edit_rate.value();
    if (rate == 0)
        if (const Descriptor *d = descriptor(dv_number_, false)) rate = d->rate.value();
    if (rate <= 0 || rate > 1000) rate = dv_rate_ > 0 ? dv_rate_ : 25.0;
    for (FrameEntry &f : index_.frames) f.time /= rate;
    index_.description.format = "MXF";
    index_.description.tracks.push_back({"DV video", "DV-DIF", frame_rate_details(rate)});
    // Sound descriptors; when there is one of each, they go together.
    size_t sound_descriptors = 0;
    const Descriptor *only = nullptr;
    for (const Descriptor &d : descriptors_)
        if (d.sound) {
            ++sound_descriptors;
            only = &d;
        }
    std::vector<PcmTrack> kept;
    for (const SoundStream &s : sounds_) {
        PcmTrack &p = index_.pcm[s.pcm];
        const Descriptor *d = descriptor(s.number, true);
        if (!d && sound_descriptors == 1 && sounds_.size() == 1) d = only;
        if (d) {
            if (d->rate.value() >= 1 && d->rate.value() < 1e7) p.rate = uint32_t(std::lround(d->rate.value()));
            p.channels = uint16_t(std::min<uint32_t>(d->channels, 0xFFFF));
            p.bits = uint16_t(std::min<uint32_t>(d->bits, 0xFFFF));
        }
        if (!d || p.channels == 0) {
            // Channels by the bytes of one edit unit of 16-bit samples.
            const double per_frame = 2.0 * p.rate / rate;
            p.channels = uint16_t(std::clamp<long>(std::lround(double(s.first_bytes) / per_frame), 1, 16));
        }
        if (pcm_supported(p.bits, p.channels, false)) {
            index_.description.tracks.push_back(pcm_description(p, "PCM"));
            kept.push_back(std::move(p));
        } else {
            index_.description.tracks.push_back({"other", "sound", "a sample layout dvaudio does not read"});
        }
    }
    index_.pcm = std::move(kept);
    if (cp_sound_) index_.description.tracks.push_back({"other", "AES3 (content package)", "not read"});
}

}  // namespace

ContainerIndex read_mxf(ByteSource &in, unsigned parts) { return MxfReader(in, parts).run(); }

}  // namespace dvaudio
