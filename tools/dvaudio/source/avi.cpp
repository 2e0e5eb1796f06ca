// AVI: type 1 (one 'iavs' stream of interleaved DV) and type 2 (a DV video
// stream beside PCM audio streams), with the AVIX extensions of OpenDML.
// The chunks are walked in file order through every RIFF and its LIST movi
// (and LIST rec inside it). A LIST movi whose idx1 after it lists exactly
// the chunks that fill it, one after another (padding and OpenDML index
// chunks aside), is taken from the idx1 in one read instead (a read a chunk
// header costs more than the rest of the indexing); no other index is
// needed. A damaged chunk header is
// passed over by looking for the next plausible one.
#include <string>
#include <vector>

#include "source/container_io.h"

namespace dvaudio {

using namespace container;

namespace {

constexpr size_t kMaxStreams = 100;  // chunk ids carry two decimal digits
constexpr int kMaxRecDepth = 2;

bool is(const uint8_t *p, const char *four) { return std::memcmp(p, four, 4) == 0; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
// Chunks of a movi list that are not stream data.
bool structure(const uint8_t *id) {
    return is(id, "JUNK") || is(id, "LIST") || is(id, "idx1") || (id[0] == 'i' && id[1] == 'x' && digit(id[2]) && digit(id[3]));
}

struct Stream {
    uint8_t type[4] = {};
    uint8_t handler[4] = {};
    uint8_t compression[4] = {};
    uint32_t scale = 0, rate = 0, start = 0;
    bool dv = false, unsure = false;
    int pcm = -1;  // in index.pcm
    uint64_t chunks = 0;
    double fps = 0;
};

class AviReader {
public:
    explicit AviReader(ByteSource &in) : r_(in, "AVI") {}
    ContainerIndex run();

private:
    void walk_riff(uint64_t begin, uint64_t end);
    void parse_hdrl(uint64_t begin, uint64_t end);
    void parse_strl(uint64_t begin, uint64_t end);
    void parse_strf(Stream &s, uint64_t at, uint64_t size);
    // Walks chunks from begin to end; returns false when the walk must stop
    // (the file ends inside a chunk).
    bool walk_movi(uint64_t begin, uint64_t end, int depth);
    // The chunks of the LIST movi at `list` (payload `size` bytes) from the
    // idx1 that follows it, when its entries fill the list exactly; false
    // (nothing taken) otherwise.
    bool indexed_movi(uint64_t list, uint64_t size, uint64_t riff_end);
    // The stream a chunk id names, or -1.
    int stream_of(const uint8_t *id) const;
    bool plausible(uint64_t at, uint64_t end);
    uint64_t resync(uint64_t from, uint64_t end);
    void chunk(int stream, const uint8_t *id, uint64_t data, uint32_t size, bool cut);
    void describe();

    Reader r_;
    ContainerIndex index_;
    std::vector<Stream> streams_;
    bool headers_ = false;
    int dv_ = -1;  // the DV stream
};

ContainerIndex AviReader::run() {
    uint64_t pos = 0;
    bool first = true;
    while (pos < r_.size() && r_.size() - pos >= 12) {
        uint8_t h[12];
        r_.read(pos, h, 12);
        const uint64_t claimed = le32(h + 4);
        if (!is(h, "RIFF")) {
            if (first) r_.fail(pos, "no RIFF header");
            // Whatever follows the last RIFF is not AVI structure.
            add_problem(index_, pos, r_.size() - pos,
                        r_.what(std::to_string(r_.size() - pos) + " bytes after the last RIFF chunk that are no AVI data"));
            break;
        }
        if (!is(h + 8, first ? "AVI " : "AVIX")) {
            add_problem(index_, pos, 0, r_.what("RIFF of form '" + fourcc_text(h + 8) + "' in an AVI file: not read"));
        }
        const uint64_t room = r_.size() - pos - 8;
        uint64_t size = claimed;
        const size_t problems = index_.problems.size();
        if (claimed > room || claimed < 4) size = room;
        if (is(h + 8, first ? "AVI " : "AVIX")) walk_riff(pos + 12, pos + 8 + size);
        if (claimed > room && index_.problems.size() == problems)
            add_problem(index_, pos, 0,
                        r_.what("RIFF " + fourcc_text(h + 8) + ": size " + std::to_string(claimed) +
                                " runs past the end of the file (a recording cut short?)"));
        if (claimed < 4)
            add_problem(index_, pos, 0, r_.what("RIFF " + fourcc_text(h + 8) + ": size " + std::to_string(claimed) +
                                                " written wrong; read to the end of the file"));
        first = false;
        if (claimed > room || claimed < 4) break;
        pos += 8 + size + (size & 1);
    }
    if (!headers_) r_.lost(12, "no stream headers (LIST hdrl): they are missing or damaged");
    if (dv_ < 0) r_.refuse("no DV stream in the file");
    describe();
    return std::move(index_);
}

void AviReader::walk_riff(uint64_t begin, uint64_t end) {
    uint64_t pos = begin;
    while (pos < end && end - pos >= 8) {
        uint8_t h[12];
        r_.read(pos, h, 8);
        const uint64_t size = std::min<uint64_t>(le32(h + 4), end - pos - 8);
        const bool cut = le32(h + 4) > end - pos - 8;
        if (is(h, "LIST") && end - pos >= 12 && r_.read(pos + 8, h + 8, 4) && is(h + 8, "movi") && size < 4) {
            // A recording that was not finished: its list sizes never written.
            if (!headers_) r_.lost(pos + 12, "LIST movi before the stream headers (LIST hdrl): they are missing or damaged");
            add_problem(index_, pos, 0,
                        r_.what("LIST movi: size " + std::to_string(le32(h + 4)) +
                                " written wrong (a recording not finished?); read to the end of the RIFF"));
            walk_movi(pos + 12, end, 0);
            return;
        }
        if (is(h, "LIST") && size >= 4) {
            r_.read(pos + 8, h + 8, 4);
            if (is(h + 8, "hdrl") && !headers_) {
                parse_hdrl(pos + 12, pos + 8 + size);
                headers_ = true;
            } else if (is(h + 8, "movi")) {
                if (!headers_) {
                    // The media: this list, and the RIFFs of OpenDML after it (not the index after it).
                    const uint64_t after = pos + 8 + size + (size & 1);
                    uint8_t next[4];
                    const bool more = r_.available(after, 4) == 4 && r_.read(after, next, 4) && is(next, "RIFF");
                    r_.lost(pos + 12, "LIST movi before the stream headers (LIST hdrl): they are missing or damaged",
                            more ? r_.size() : pos + 8 + size);
                }
                if (!indexed_movi(pos, size, end) && !walk_movi(pos + 12, pos + 8 + size, 0)) return;
            }
        } else if (headers_ && stream_of(h) >= 0) {
            // Stream chunks outside LIST movi: its size was written too small.
            add_problem(index_, pos, 0, r_.what("chunks after the end of LIST movi (its size written wrong)"));
            walk_movi(pos, end, 0);
            return;
        }
        if (cut) return;
        pos += 8 + size + (size & 1);
    }
}

void AviReader::parse_hdrl(uint64_t begin, uint64_t end) {
    for (uint64_t pos = begin; pos < end && end - pos >= 8;) {
        uint8_t h[12];
        r_.read(pos, h, 8);
        const uint64_t size = std::min<uint64_t>(le32(h + 4), end - pos - 8);
        if (is(h, "LIST") && size >= 4 && r_.read(pos + 8, h + 8, 4) && is(h + 8, "strl")) {
            if (streams_.size() >= kMaxStreams) r_.fail(pos, "more than " + std::to_string(kMaxStreams) + " streams");
            streams_.emplace_back();
            parse_strl(pos + 12, pos + 8 + size);
        }
        pos += 8 + size + (size & 1);
    }
}

void AviReader::parse_strl(uint64_t begin, uint64_t end) {
    Stream &s = streams_.back();
    uint64_t strf = 0, strf_size = 0;
    for (uint64_t pos = begin; pos < end && end - pos >= 8;) {
        uint8_t h[8];
        r_.read(pos, h, 8);
        const uint64_t size = std::min<uint64_t>(le32(h + 4), end - pos - 8);
        if (is(h, "strh") && size >= 32) {
            uint8_t b[32];
            r_.read(pos + 8, b, 32);
            std::memcpy(s.type, b, 4);
            std::memcpy(s.handler, b + 4, 4);
            s.scale = le32(b + 20);
            s.rate = le32(b + 24);
            s.start = le32(b + 28);
        } else if (is(h, "strf")) {
            strf = pos + 8;
            strf_size = size;
        }
        pos += 8 + size + (size & 1);
    }
    if (s.scale && s.rate) s.fps = double(s.rate) / s.scale;
    parse_strf(s, strf, strf_size);
}

void AviReader::parse_strf(Stream &s, uint64_t at, uint64_t size) {
    if (is(s.type, "iavs")) {
        s.dv = true;
    } else if (is(s.type, "vids")) {
        if (size >= 20) r_.read(at + 16, s.compression, 4);
        s.dv = is_dv_fourcc(s.handler) || is_dv_fourcc(s.compression);
        s.unsure = !s.dv;
    } else if (is(s.type, "auds") && size >= 16) {
        uint8_t w[40] = {};
        r_.read(at, w, size_t(std::min<uint64_t>(size, 40)));
        uint16_t tag = le16(w);
        if (tag == 0xFFFE && size >= 40) tag = le16(w + 24);  // the sub-format of WAVEFORMATEXTENSIBLE
        const uint16_t channels = le16(w + 2), bits = le16(w + 14);
        const bool is_float = tag == 3;
        if ((tag == 1 || tag == 3) && pcm_supported(bits, channels, is_float)) {
            const uint32_t number = uint32_t(streams_.size() - 1);
            PcmTrack t{"stream " + std::to_string(number), le32(w + 4), channels, bits, false, is_float,
                       false, {}, 0.0, number};
            if (s.scale && s.rate) t.start_time = double(s.start) * s.scale / s.rate;
            s.pcm = int(index_.pcm.size());
            index_.pcm.push_back(std::move(t));
        }
    }
    if (s.dv && dv_ < 0) dv_ = int(streams_.size() - 1);
}

int AviReader::stream_of(const uint8_t *id) const {
    if (!digit(id[0]) || !digit(id[1])) return -1;
    const size_t n = size_t((id[0] - '0') * 10 + (id[1] - '0'));
    return n < streams_.size() ? int(n) : -1;
}

// A chunk header at `at` that fits before `end` and names a stream or a
// list, index or padding chunk.
bool AviReader::plausible(uint64_t at, uint64_t end) {
    uint8_t h[12];
    if (at > end || end - at < 8 || !r_.read(at, h, 8)) return false;
    if (le32(h + 4) > end - at - 8) return false;
    if (!is(h, "LIST")) return stream_of(h) >= 0 || structure(h);
    return le32(h + 4) >= 4 && r_.read(at + 8, h + 8, 4) && is(h + 8, "rec ");
}

uint64_t AviReader::resync(uint64_t from, uint64_t end) {
    // Stream chunks start with two digits; LIST, JUNK, idx1 and ixNN.
    static const Reader::FirstBytes first =
        first_bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'L', 'J', 'i'});
    return r_.search(from + 1, end, first, [&](uint64_t at) { return plausible(at, end); });
}

bool AviReader::walk_movi(uint64_t begin, uint64_t end, int depth) {
    uint64_t pos = begin;
    while (pos < end && end - pos >= 8) {
        uint8_t h[12];
        r_.read(pos, h, 8);
        const uint64_t size = le32(h + 4);
        const int stream = stream_of(h);
        const bool fits = size <= end - pos - 8;
        if (!fits && stream >= 0 && end == r_.size() && (streams_[size_t(stream)].dv ? size <= kMaxFrameBytes : true)) {
            // The file ends inside this chunk: a recording cut short.
            const uint64_t have = end - pos - 8;
            chunk(stream, h, pos + 8, uint32_t(std::min<uint64_t>(size, UINT32_MAX)), true);
            add_problem(index_, pos, have,
                        r_.what("chunk " + fourcc_text(h) + " of " + std::to_string(size) +
                                " bytes cut short by the end of the file after " + std::to_string(have)));
            return false;
        }
        if (!fits || (stream < 0 && !structure(h))) {
            const uint64_t next = resync(pos, end);
            add_problem(index_, pos, next - pos,
                        r_.what(std::to_string(next - pos) + " bytes that hold no chunk (a chunk header damaged "
                                "or a size written wrong)"));
            pos = next;
            continue;
        }
        if (is(h, "LIST") && size >= 4 && r_.read(pos + 8, h + 8, 4) && is(h + 8, "rec ") && depth < kMaxRecDepth) {
            if (!walk_movi(pos + 12, pos + 8 + size, depth + 1)) return false;
        } else if (stream >= 0) {
            chunk(stream, h, pos + 8, uint32_t(size), false);
        }
        pos += 8 + size;
        // An odd size is padded to even; some writers leave the pad out.
        if ((size & 1) && pos < end && (pos + 1 == end || plausible(pos + 1, end) || !plausible(pos, end))) ++pos;
    }
    return true;
}

bool AviReader::indexed_movi(uint64_t list, uint64_t size, uint64_t riff_end) {
    constexpr uint64_t kEntry = 16;
    const uint64_t begin = list + 12, end = list + 8 + size, after = end + (size & 1);
    uint8_t h[8];
    if (size < 4 || after > riff_end || riff_end - after < 8 || !r_.read(after, h, 8) || !is(h, "idx1")) return false;
    const uint64_t bytes = le32(h + 4);
    // No more entries than chunk headers fit in the list.
    if (bytes == 0 || bytes % kEntry || bytes > riff_end - after - 8 || bytes / kEntry > (end - begin) / 8) return false;
    std::vector<uint8_t> table(static_cast<size_t>(bytes));
    if (!r_.read_direct(after + 8, table.data(), table.size())) return false;
    // Padding and OpenDML's index chunks, which the idx1 leaves out, are
    // passed over: a read each.
    auto pass_unlisted = [&](uint64_t &at, uint64_t until) {
        while (at < until && at < end && end - at >= 8) {
            uint8_t c[8];
            if (!r_.read(at, c, 8) || !(is(c, "JUNK") || (c[0] == 'i' && c[1] == 'x' && digit(c[2]) && digit(c[3]))) ||
                le32(c + 4) > end - at - 8)
                return;
            at += 8 + le32(c + 4) + (le32(c + 4) & 1);
        }
    };
    // True when the entries, their offsets from `base`, fill the list.
    auto fills = [&](uint64_t base) {
        uint64_t at = begin;
        for (size_t i = 0; i < table.size(); i += kEntry) {
            const uint8_t *e = &table[i];
            const uint64_t offset = base + le32(e + 8), size_i = le32(e + 12);
            if (offset > at) pass_unlisted(at, offset);
            if (stream_of(e) < 0 || offset != at || at > end || end - at < 8 || size_i > end - at - 8) return false;
            at += 8 + size_i + (size_i & 1);
        }
        pass_unlisted(at, end);
        return at == end || at == end + 1;  // else chunks the idx1 does not list
    };
    // Offsets from the list's 'movi', or from the start of the file.
    uint64_t base = list + 8;
    if (!fills(base) && !fills(base = 0)) return false;
    for (size_t i = 0; i < table.size(); i += kEntry) {
        const uint8_t *e = &table[i];
        chunk(stream_of(e), e, base + le32(e + 8) + 8, le32(e + 12), false);
    }
    return true;
}

void AviReader::chunk(int stream, const uint8_t *id, uint64_t data, uint32_t size, bool cut) {
    Stream &s = streams_[size_t(stream)];
    if ((id[2] == 'i' && id[3] == 'x') || (id[2] == 'p' && id[3] == 'c')) return;
    if (s.unsure) {
        // A video stream of a FOURCC not known as DV: DV if its first chunk
        // starts with a DIF header.
        s.unsure = false;
        uint8_t b[8];
        s.dv = size >= 8 && r_.read(data, b, 8) && is_dif_header(b, 8);
        if (s.dv && dv_ < 0) dv_ = stream;
    }
    if (s.dv && stream == dv_) {
        if (s.fps <= 0) {
            uint8_t b[8];
            s.fps = size >= 8 && r_.read(data, b, 8) && is_dif_header(b, 8) ? dif_frame_rate(b) : 25.0;
        }
        const double time = double(uint64_t(s.start) + s.chunks) / s.fps;
        ++s.chunks;
        if (size == 0 || size > kMaxFrameBytes) {
            add_problem(index_, data - 8, size,
                        r_.what(size ? "chunk " + fourcc_text(id) + " of " + std::to_string(size) +
                                           " bytes: too large for a DV frame"
                                     : "empty chunk " + fourcc_text(id) + ": a frame the recording dropped"));
            index_.frames.push_back({data, 0, time, true});
            return;
        }
        index_.frames.push_back({data, size, time, false});
    } else if (s.pcm >= 0 && id[2] == 'w' && id[3] == 'b') {
        add_extent(index_.pcm[size_t(s.pcm)].chunks, data, cut ? r_.available(data, size) : size);
    }
}

void AviReader::describe() {
    const bool type1 = is(streams_[size_t(dv_)].type, "iavs");
    index_.description.format = type1 ? "AVI (type 1)" : "AVI (type 2)";
    for (const Stream &s : streams_) {
        const uint8_t *code = is_dv_fourcc(s.handler) || !s.compression[0] ? s.handler : s.compression;
        if (s.dv) {
            const std::string rate = frame_rate_details(s.fps);
            index_.description.tracks.push_back(
                {"DV video", fourcc_text(code), type1 ? rate + (rate.empty() ? "" : ", ") + "audio inside the DV" : rate});
        } else if (s.pcm >= 0) {
            index_.description.tracks.push_back(pcm_description(index_.pcm[size_t(s.pcm)], "PCM"));
        } else {
            index_.description.tracks.push_back({"other", fourcc_text(s.type) + " " + fourcc_text(code), ""});
        }
    }
}

}  // namespace

ContainerIndex read_avi(ByteSource &in) { return AviReader(in).run(); }

}  // namespace dvaudio
