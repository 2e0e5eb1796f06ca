// QuickTime movies and their ISO relatives (MOV, MP4): the movie atom,
// before or after the media data, gives the DV track's samples through its
// sample tables (chunk offsets, samples per chunk, sample sizes, durations),
// and the edit list places them in the movie's time. Sound tracks of
// uncompressed PCM become PCM tracks. Reference movies (media in other files)
// and fragmented movies are refused.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "source/container_io.h"

namespace dvaudio {

using namespace container;

namespace {

// Bounds the edits vector. A list with more entries than this is dropped as a whole by parse_elst,
// not shortened, because half an edit list would place media at wrong times.
constexpr size_t kMaxEdits = 4096;
// Data references past this count are not read; referenced() then takes a track that points at one
// of them as having its media in this file.
constexpr size_t kMaxDrefs = 64;
// Empty edits give at most this many gap frames (beyond the track's own
// frame count): one hour at 25 frames/s.
constexpr uint64_t kMaxGapFrames = 90000;

// Compares exactly four bytes, so p needs four readable bytes and trailing spaces count: "raw "
// matches only with its space.
bool is(const uint8_t *p, const char *four) { return std::memcmp(p, four, 4) == 0; }

std::string seconds_text(double seconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// Offsets are absolute file positions. atom() fills this so that offset < body <= end holds even
// for a clipped atom, which is why size() cannot wrap below zero.
struct Atom {
    uint64_t offset = 0;  // of the header
    uint64_t body = 0;    // of the payload
    uint64_t end = 0;     // one past the last byte (clipped to the parent)
    uint8_t type[4] = {};
    bool cut = false;     // the size runs past the parent's end
    uint64_t size() const { return end - body; }
};

// Any negative media_time is handled as an empty edit, not just -1. The two fields use different
// clocks, so they have to be converted through their own timescales before they are compared.
struct Edit {
    uint64_t duration;  // movie timescale
    int64_t media_time;  // media timescale; -1: empty
};

// The offset is that of the first entry, past the atom's own fields. The flag tells a table with
// no entries from one that was not found; samples() gives nothing unless the chunk, run and size
// tables are all present.
struct Table {
    uint64_t offset = 0, count = 0;
    bool present = false;
};

// What the atoms of one trak say, gathered by the parse functions in the order the file has them.
// Zero stands for a value that was not given or not usable, and the readers test for it before
// they divide by it.
struct Track {
    uint32_t id = 0;
    bool enabled = true;
    uint8_t handler[4] = {};
    uint32_t timescale = 0;
    // The first sample description.
    uint8_t format[4] = {};
    // Counts from 1 in the file; referenced() treats 0 as the first entry.
    uint16_t dref_index = 0;
    uint16_t sound_version = 0, channels = 0, sample_bits = 0;
    // Whole sample frames per second. When it is 0, read_sound falls back to the track's
    // timescale.
    uint32_t rate = 0;
    uint32_t bytes_per_frame = 0;  // sound description version 1
    uint32_t lpcm_flags = 0;       // version 2
    bool little_endian = false;    // an 'enda' atom says so
    bool v2 = false;
    // Sample tables.
    Table stts, stsc, stsz, stco;
    uint32_t sample_size = 0;  // stsz: constant size, 0 when per sample
    uint64_t stsz_at = 0;      // the stsz (or stz2) atom
    uint8_t stz2_bits = 0;     // compact sizes: 4, 8 or 16 bits
    bool co64 = false;
    bool has_edits = false;
    uint64_t elst = 0;  // offset of the edit list
    std::vector<Edit> edits;
    std::vector<bool> self_contained;  // per data reference
};

// One DV sample of the media, before the edits are applied. The dts and duration are in the
// track's timescale, and offset plus size may pass the end of the file for the last sample of a
// cut recording.
struct Sample {
    uint64_t offset;
    uint32_t size;
    uint64_t dts;
    uint32_t duration;
};

// Good for a single run(): the result is built up in index_ and moved out at the end, and tracks_,
// dv_bytes_ and the mdat range are not reset.
class QtReader {
public:
    explicit QtReader(ByteSource &in) : r_(in, "QuickTime") {}
    ContainerIndex run();

private:
    // Reads the header of the atom at pos inside [pos, end); false when no
    // atom header fits or its size is impossible.
    bool atom(uint64_t pos, uint64_t end, Atom &a);
    template <class F>
    void children(uint64_t begin, uint64_t end, F &&f);
    void parse_moov(const Atom &moov);
    void parse_trak(const Atom &trak);
    void parse_stbl(const Atom &stbl, Track &t);
    void parse_stsd(const Atom &stsd, Track &t);
    void parse_sound(const Atom &entry, Track &t);
    void parse_elst(const Atom &elst, Track &t);
    void parse_dref(const Atom &dref, Track &t);
    bool referenced(const Track &t) const;
    // Walks the sample tables in decoding order: f(offset, size, count,
    // dts, duration) for each sample (count 1), or with whole_chunks for
    // each chunk of samples of one size (count of them, no times); f
    // returns false to stop.
    template <class F>
    void samples(const Track &t, bool whole_chunks, F &&f);
    void read_dv(const Track &t);
    void read_sound(const Track &t);
    std::string details(const Track &t) const;

    Reader r_;
    ContainerIndex index_;
    // Filled by parse_moov and not grown afterwards, so run() may hold a pointer to the chosen DV
    // track while it reads the others.
    std::vector<Track> tracks_;
    // Written by read_dv and consulted by read_sound to reject sound chunks that claim the same
    // bytes; empty until read_dv has run.
    Spans dv_bytes_;          // the DV samples' bytes
    std::string dv_details_;  // the DV track's description details
    uint32_t movie_timescale_ = 0;
    bool found_moov_ = false;
    uint64_t mdat_ = 0, mdat_end_ = UINT64_MAX;  // the first media data's payload; 0: none seen
};

// The size in the file covers the header too. Size 1 means that a 64-bit size follows the type,
// which makes the header 16 bytes; size 0 means the atom reaches to the end of its parent.
bool QtReader::atom(uint64_t pos, uint64_t end, Atom &a) {
    if (pos >= end || end - pos < 8) return false;
    uint8_t h[16];
    if (!r_.read(pos, h, 8)) return false;
    a.offset = pos;
    std::memcpy(a.type, h + 4, 4);
    uint64_t size = be32(h);
    uint64_t header = 8;
    if (size == 1) {
        if (end - pos < 16 || !r_.read(pos + 8, h + 8, 8)) return false;
        size = be64(h + 8);
        header = 16;
    } else if (size == 0) {
        size = end - pos;  // to the end of the file (or the parent)
    }
    // A size smaller than its own header would put the body past the end and could stop a walk
    // from advancing, so it counts as no atom.
    if (size < header) return false;
    a.body = pos + header;
    // Compared as a length, since pos + size could overflow with a 64-bit size. With pos 100, end
    // 150 and size 80, 80 exceeds 50: the atom is cut and its end becomes 150.
    a.cut = size > end - pos;
    a.end = a.cut ? end : pos + size;
    return true;
}

// Calls f for each atom in the range until a header fails to parse; the bytes after that are
// passed over silently. One Atom is reused for all of them, so f must copy what it keeps. The walk
// ends because an accepted atom always has its end past its start.
template <class F>
void QtReader::children(uint64_t begin, uint64_t end, F &&f) {
    Atom a;
    for (uint64_t pos = begin; atom(pos, end, a); pos = a.end) f(a);
}

// First walks the whole top level, then parses the movie atom, chooses the DV track, and reads
// that track before any sound. The movie atom is only remembered during the walk, so a moof or a
// second look at the media range after it still counts.
ContainerIndex QtReader::run() {
    Atom moov;
    Atom a;
    uint64_t pos = 0;
    for (; atom(pos, r_.size(), a); pos = a.end) {
        // Only the first mdat is remembered. Zero can mean "none seen" because a payload starts at
        // least 8 bytes into the file.
        if (is(a.type, "mdat") && !mdat_) {
            mdat_ = a.body;
            mdat_end_ = a.end;
        }
        if (is(a.type, "moov")) {
            if (a.cut)
                r_.lost(mdat_, "the movie atom (moov) is cut short by the end of the file: the movie's index is lost",
                        a.offset);
            // With several movie atoms the first one is used and the later ones are ignored.
            if (!found_moov_) moov = a;
            found_moov_ = true;
        } else if (is(a.type, "moof")) {
            r_.fail(a.offset, "moof: a fragmented movie, which dvaudio does not read");
        } else if (a.cut && is(a.type, "mdat")) {
            // Reported where a sample runs past the end.
        } else if (a.cut) {
            add_problem(index_, a.offset, 0, r_.what("atom '" + fourcc_text(a.type) + "': size runs past the end of the file"));
        }
    }
    // The walk stopped before the end of the file at a header that makes no sense. A tail of fewer
    // than 8 bytes cannot hold a header and is not reported.
    if (pos < r_.size() && r_.size() - pos >= 8)
        add_problem(index_, pos, r_.size() - pos,
                    r_.what(std::to_string(r_.size() - pos) + " bytes that hold no atom (a size written wrong)"));
    if (!found_moov_) r_.lost(mdat_, "no movie atom (moov): the movie's index is missing (a recording cut short?)", mdat_end_);
    parse_moov(moov);
    const Track *dv = nullptr;
    for (const Track &t : tracks_)
        if (is(t.handler, "vide") && is_dv_fourcc(t.format) && (!dv || (t.enabled && !dv->enabled))) dv = &t;
    // The loop above takes the first DV video track, but lets an enabled track replace a disabled
    // one. With tracks disabled, enabled, enabled, the second is chosen; if all are disabled, the
    // first.
    if (!dv) r_.refuse("no DV video track");
    if (referenced(*dv))
        r_.refuse("a reference movie: the DV track's media is in another file (open the file that holds it)");
    index_.description.format = "QuickTime";
    // The DV track first: the sound tracks' chunks must not be its bytes.
    read_dv(*dv);
    // Gap entries have no bytes behind them, so an index made up of gaps alone counts as giving no
    // frame, just like an empty one.
    const bool none = std::none_of(index_.frames.begin(), index_.frames.end(), [](const FrameEntry &f) { return !f.gap; });
    if (none && mdat_)
        r_.lost(mdat_, "the DV track's sample tables give no frame in the file: the movie's index is damaged", mdat_end_);
    // The descriptions are listed in the file's track order, although the DV track was read first.
    for (const Track &t : tracks_) {
        if (&t == dv) {
            index_.description.tracks.push_back({"DV video", fourcc_text(t.format), dv_details_});
        } else if (is(t.handler, "soun") && !referenced(t)) {
            read_sound(t);
        } else {
            index_.description.tracks.push_back({"other", fourcc_text(t.handler) + " " + fourcc_text(t.format), ""});
        }
    }
    // The move is written out because index_ is a member, which a plain return would copy.
    return std::move(index_);
}

void QtReader::parse_moov(const Atom &moov) {
    children(moov.body, moov.end, [&](const Atom &a) {
        if (is(a.type, "mvhd") && a.size() >= 20) {
            uint8_t b[24];
            r_.read(a.body, b, size_t(std::min<uint64_t>(a.size(), 24)));
            // Version 1 widens the two time fields before the timescale from 4 to 8 bytes: it sits
            // at 4 + 4 + 4 = 12 in version 0 and at 4 + 8 + 8 = 20 in version 1. A version 1 atom
            // too short for that gives 0, and with a movie timescale of 0 the edit lists are not
            // applied.
            movie_timescale_ = b[0] == 1 ? (a.size() >= 24 ? be32(b + 20) : 0) : be32(b + 12);
        } else if (is(a.type, "trak")) {
            parse_trak(a);
        } else if (is(a.type, "mvex")) {
            r_.fail(a.offset, "mvex: a fragmented movie, which dvaudio does not read");
        } else if (is(a.type, "rmra")) {
            r_.fail(a.offset, "rmra: a reference movie (its media is in other files), which dvaudio does not read");
        }
    });
}

// The track is added before its atoms are read, so a damaged trak still leaves an entry with
// default values. The reference t stays good because nothing below adds to tracks_.
void QtReader::parse_trak(const Atom &trak) {
    tracks_.emplace_back();
    Track &t = tracks_.back();
    children(trak.body, trak.end, [&](const Atom &a) {
        if (is(a.type, "tkhd") && a.size() >= 16) {
            uint8_t b[24];
            r_.read(a.body, b, size_t(std::min<uint64_t>(a.size(), 24)));
            // The lowest of the 24 flag bits, in the last byte after the version, says that the
            // track is enabled.
            t.enabled = (b[3] & 1) != 0;
            t.id = b[0] == 1 ? (a.size() >= 24 ? be32(b + 20) : 0) : be32(b + 12);
        } else if (is(a.type, "edts")) {
            children(a.body, a.end, [&](const Atom &e) {
                if (is(e.type, "elst")) parse_elst(e, t);
            });
        } else if (is(a.type, "mdia")) {
            children(a.body, a.end, [&](const Atom &m) {
                if (is(m.type, "mdhd") && m.size() >= 16) {
                    uint8_t b[24];
                    r_.read(m.body, b, size_t(std::min<uint64_t>(m.size(), 24)));
                    t.timescale = b[0] == 1 ? (m.size() >= 24 ? be32(b + 20) : 0) : be32(b + 12);
                } else if (is(m.type, "hdlr") && m.size() >= 12) {
                    // Skips version, flags and the component type to reach the subtype, such as
                    // vide or soun. Only the hdlr directly in mdia is used; QuickTime puts another
                    // one, for the data handler, inside minf.
                    r_.read(m.body + 8, t.handler, 4);
                } else if (is(m.type, "minf")) {
                    children(m.body, m.end, [&](const Atom &i) {
                        if (is(i.type, "stbl")) parse_stbl(i, t);
                        if (is(i.type, "dinf"))
                            children(i.body, i.end, [&](const Atom &d) {
                                if (is(d.type, "dref")) parse_dref(d, t);
                            });
                    });
                }
            });
        }
    });
}

// Stores the edits as written; the conversion to frames waits for read_dv and read_sound, since
// the mvhd and mdhd timescales may not have been read yet.
void QtReader::parse_elst(const Atom &elst, Track &t) {
    uint8_t b[20];
    if (elst.size() < 8 || !r_.read(elst.body, b, 8)) return;
    const bool v1 = b[0] == 1;
    const uint32_t entry = v1 ? 20 : 12;
    const uint64_t count = be32(b + 4);
    // Dividing the room by the entry size avoids a product. When the list is rejected, has_edits
    // stays false and the media is placed at its own times.
    if (count > (elst.size() - 8) / entry || count > kMaxEdits) {
        add_problem(index_, elst.offset, 0, r_.what("elst: " + std::to_string(count) + " edits do not fit; edits ignored"));
        return;
    }
    // Set for a list of zero edits too. read_dv then finds that nothing was placed, reports it and
    // uses the media as it stands.
    t.has_edits = true;
    t.elst = elst.offset;
    for (uint64_t i = 0; i < count; ++i) {
        r_.read(elst.body + 8 + i * entry, b, entry);
        // Version 0 has a 32-bit signed media time, which must be sign-extended: 0xFFFFFFFF has to
        // become -1, an empty edit, and not 4294967295. The rate that ends each entry is not used.
        if (v1)
            t.edits.push_back({be64(b), int64_t(be64(b + 8))});
        else
            t.edits.push_back({be32(b), int64_t(int32_t(be32(b + 4)))});
    }
}

// The entries are atoms themselves, so they are walked with atom(). Flag bit 0 says that the data
// is in this same file; an entry too short to hold its flags reads as zeros, which means another
// file.
void QtReader::parse_dref(const Atom &dref, Track &t) {
    uint8_t b[8];
    if (dref.size() < 8 || !r_.read(dref.body, b, 8)) return;
    const uint64_t count = std::min<uint64_t>(be32(b + 4), kMaxDrefs);
    Atom e;
    uint64_t pos = dref.body + 8;
    for (uint64_t i = 0; i < count && atom(pos, dref.end, e); ++i, pos = e.end) {
        uint8_t f[4] = {};
        r_.read(e.body, f, size_t(std::min<uint64_t>(e.size(), 4)));
        t.self_contained.push_back((f[3] & 1) != 0);
    }
}

// True when the track's first sample description takes its data from
// another file.
bool QtReader::referenced(const Track &t) const {
    // The index is turned from counting from 1 to counting from 0. An index past the list, or a
    // track without a dref, counts as media in this file.
    const size_t i = t.dref_index ? size_t(t.dref_index - 1) : 0;
    return i < t.self_contained.size() && !t.self_contained[i];
}

// Records where the sample tables lie and how many entries they hold without loading them;
// samples() streams them later. The counts of tables with entries are clipped to their atoms here,
// so later reads stay inside.
void QtReader::parse_stbl(const Atom &stbl, Track &t) {
    children(stbl.body, stbl.end, [&](const Atom &a) {
        uint8_t b[12];
        if (a.size() < 8 || !r_.read(a.body, b, std::min<size_t>(12, size_t(a.size())))) return;
        const uint64_t count = be32(b + 4);
        // A table whose entries do not fit in its atom is read as far as it goes.
        auto table = [&](Table &tab, uint64_t skip, uint32_t entry) {
            // With a body of 40 bytes, 8 to skip and entries of 12, the room is 32 / 12 = 2: a
            // written count of 5 is reported and 2 entries are read.
            const uint64_t room = a.size() >= skip ? (a.size() - skip) / entry : 0;
            if (count > room)
                add_problem(index_, a.offset, 0,
                            r_.what(fourcc_text(a.type) + ": " + std::to_string(count) + " entries written, " +
                                    std::to_string(room) + " fit"));
            tab = {a.body + skip, std::min(count, room), true};
        };
        if (is(a.type, "stsd")) {
            parse_stsd(a, t);
        } else if (is(a.type, "stts")) {
            table(t.stts, 8, 8);
        } else if (is(a.type, "stsc")) {
            table(t.stsc, 8, 12);
        } else if (is(a.type, "stsz") && a.size() >= 12) {
            t.stsz_at = a.offset;
            t.sample_size = be32(b + 4);
            const uint64_t n = be32(b + 8);
            if (t.sample_size) {
                // One size for all samples means no entries in the file, so the count cannot be
                // checked against the atom. samples() is held back by the chunk table instead, and
                // read_sound checks the count against the file's size.
                t.stsz = {0, n, true};
            } else {
                const uint64_t room = (a.size() - 12) / 4;
                t.stsz = {a.body + 12, std::min(n, room), true};
            }
        } else if (is(a.type, "stz2") && a.size() >= 12) {
            t.stsz_at = a.offset;
            t.stz2_bits = b[7];
            const uint64_t n = be32(b + 8);
            // Another field size leaves the table not present, so samples() gives nothing from it.
            if (t.stz2_bits != 4 && t.stz2_bits != 8 && t.stz2_bits != 16) return;
            // Room in samples, not bytes: 3 bytes of 4-bit sizes hold 24 / 4 = 6 of them.
            const uint64_t room = (a.size() - 12) * 8 / t.stz2_bits;
            t.stsz = {a.body + 12, std::min(n, room), true};
        } else if (is(a.type, "stco")) {
            table(t.stco, 8, 4);
        } else if (is(a.type, "co64")) {
            // Both kinds of chunk offset table fill the same Table; the flag tells samples()
            // whether its entries take 8 bytes or 4.
            table(t.stco, 8, 8);
            t.co64 = true;
        }
    });
}

// Skips version, flags and the entry count, then reads the first description alone. A description
// is laid out like an atom whose type is the media format, with six reserved bytes before the data
// reference index.
void QtReader::parse_stsd(const Atom &stsd, Track &t) {
    Atom e;
    if (!atom(stsd.body + 8, stsd.end, e) || e.size() < 8) return;
    uint8_t b[8];
    r_.read(e.body, b, 8);
    std::memcpy(t.format, e.type, 4);
    t.dref_index = be16(b + 6);
    // Needs the handler from hdlr to have been read already; otherwise the sound fields keep their
    // zeros.
    if (is(t.handler, "soun")) parse_sound(e, t);
}

// The fixed part grows with the version: 28 bytes, 44 for version 1, 64 for version 2. The
// extension atoms begin right after it, so a wrong length here would make the walk below read
// fields as atoms.
void QtReader::parse_sound(const Atom &entry, Track &t) {
    uint8_t b[64] = {};
    if (entry.size() < 28) return;
    const size_t n = size_t(std::min<uint64_t>(entry.size(), 64));
    r_.read(entry.body, b, n);
    t.sound_version = be16(b + 8);
    t.channels = be16(b + 16);
    t.sample_bits = be16(b + 18);
    // A 16.16 fixed-point number, of which the whole part is kept: 0xBB800000 gives 48000.
    t.rate = be32(b + 24) >> 16;
    uint64_t ext = entry.body + 28;
    if (t.sound_version == 1 && n >= 44) {
        t.bytes_per_frame = be32(b + 36);
        ext = entry.body + 44;
    } else if (t.sound_version == 2 && n >= 64) {
        double rate;
        const uint64_t bits = be64(b + 32);
        // The rate is a 64-bit float stored big-endian; copying the bits reads it without breaking
        // the aliasing rules.
        std::memcpy(&rate, &bits, 8);
        // The range test comes before the rounding, since lround of a huge value has no defined
        // result. A NaN fails the comparison as well and gives 0.
        t.rate = rate > 0 && rate < 1e7 ? uint32_t(std::lround(rate)) : 0;
        // Clamped and not just narrowed: 65537 channels would otherwise turn into a plausible 1.
        t.channels = uint16_t(std::min<uint32_t>(be32(b + 40), 0xFFFF));
        t.sample_bits = uint16_t(std::min<uint32_t>(be32(b + 48), 0xFFFF));
        t.lpcm_flags = be32(b + 52);
        t.bytes_per_frame = be32(b + 56);
        t.v2 = true;
        ext = entry.body + 64;
    }
    // Extensions: 'enda' says little-endian, directly or inside 'wave'.
    auto enda = [&](const Atom &x) {
        uint8_t v[2] = {};
        if (is(x.type, "enda") && x.size() >= 2 && r_.read(x.body, v, 2)) t.little_endian = be16(v) != 0;
    };
    children(ext, entry.end, [&](const Atom &x) {
        enda(x);
        if (is(x.type, "wave")) children(x.body, x.end, enda);
    });
}

// Streams the tables side by side, one cursor each: the chunk table drives the outer loop, the run
// table says how many samples a chunk holds, and sizes and durations advance by sample. Samples
// lie back to back in a chunk, so their offsets are the running sum of sizes. The walk ends when
// the samples, chunks or sizes run out, or f returns false.
template <class F>
void QtReader::samples(const Track &t, bool whole_chunks, F &&f) {
    // The durations are not required: without an stts, the samples come with dts 0 and duration 0.
    if (!t.stco.present || !t.stsc.present || !t.stsz.present) return;
    TableCursor chunks(t.stco.offset, t.stco.count, t.co64 ? 8 : 4);
    TableCursor runs(t.stsc.offset, t.stsc.count, 12);
    // Rounds up to whole bytes for packed 4-bit sizes: 5 samples take 20 bits, so (20 + 7) / 8 = 3
    // bytes.
    const uint64_t size_bytes = t.stz2_bits ? (t.stsz.count * t.stz2_bits + 7) / 8 : t.stsz.count;
    TableCursor sizes(t.stsz.offset, t.sample_size ? 0 : size_bytes, t.stz2_bits ? 1 : 4);
    TableCursor times(t.stts.offset, t.stts.count, 8);
    uint64_t left = t.stsz.count;  // samples
    uint64_t run_samples = 0, next_first = 0;
    const uint8_t *run = runs.next(r_);
    if (run) next_first = be32(run);
    uint64_t dts = 0, time_left = 0;
    uint32_t duration = 0;
    uint8_t nibble = 0;
    bool odd = false;
    for (uint64_t chunk = 1; left > 0; ++chunk) {
        const uint8_t *c = chunks.next(r_);
        if (!c) break;
        // A run holds until the first chunk of the next one, and the last run goes on to the end.
        // Runs (1, 10) and (5, 4) give 10 samples to chunks 1 to 4 and 4 from chunk 5 on. The loop
        // passes several entries at once if their first chunks do not increase.
        while (run && next_first <= chunk) {
            run_samples = be32(run + 4);
            run = runs.next(r_);
            next_first = run ? be32(run) : 0;
        }
        uint64_t offset = t.co64 ? be64(c) : be32(c);
        if (whole_chunks && t.sample_size) {
            // A chunk of samples of one size at once.
            const uint64_t n = std::min(run_samples, left);
            if (n && !f(offset, t.sample_size, n, 0, 0)) return;
            left -= n;
            continue;
        }
        for (uint64_t k = 0; k < run_samples && left > 0; ++k, --left) {
            uint32_t size = t.sample_size;
            if (!size) {
                if (t.stz2_bits == 4) {
                    if (!odd) {
                        const uint8_t *p = sizes.next(r_);
                        if (!p) return;
                        nibble = *p;
                    }
                    // The high half comes first: a byte 0x5A gives sizes 5 and then 10. The odd
                    // flag lives outside the chunk loop because the packing goes on across chunks.
                    size = odd ? nibble & 15u : nibble >> 4;
                    odd = !odd;
                } else {
                    const uint8_t *p = sizes.next(r_);
                    if (!p) return;
                    size = t.stz2_bits == 8 ? p[0] : t.stz2_bits == 16 ? be16(p) : be32(p);
                }
            }
            // A loop, so that entries with a count of zero are passed over. An entry (3, 100)
            // gives three samples of duration 100, at dts 0, 100 and 200 when it is the first.
            while (time_left == 0) {
                const uint8_t *e = times.next(r_);
                if (!e) {
                    time_left = UINT64_MAX;  // the durations ran out: the last one goes on
                    break;
                }
                time_left = be32(e);
                duration = be32(e + 4);
            }
            // UINT64_MAX marks the last duration as lasting forever, so it must not be counted
            // down.
            if (time_left != UINT64_MAX) --time_left;
            if (!f(offset, size, 1, dts, duration)) return;
            dts += duration;
            // Stops before the offset wraps round to the start of the file, where it would look
            // valid again.
            if (offset > UINT64_MAX - size) return;
            offset += size;
        }
    }
}

// Works in two steps: the tables become a list of samples in media time, checked against the file,
// and then the edit list turns that list into frames in movie time. A sample of impossible size or
// past the end of the file ends the list, and what came before it is kept.
void QtReader::read_dv(const Track &t) {
    if (t.timescale == 0) r_.refuse("the DV track's media header (mdhd) gives a timescale of 0");
    std::vector<Sample> media;
    // Samples that point at bytes an earlier sample holds: read once.
    uint64_t repeats = 0, first_repeat = 0, sample = 0;
    samples(t, false, [&](uint64_t offset, uint32_t size, uint64_t, uint64_t dts, uint32_t duration) {
        const std::string what = "DV sample " + std::to_string(sample++) + " of " + std::to_string(size) + " bytes";
        if (size < kMinFrameBytes || size > kMaxFrameBytes) {
            add_problem(index_, offset, 0, r_.what(what + ": no DV frame is that size; the track ends here"));
            return false;
        }
        if (offset >= r_.size()) {
            add_problem(index_, offset, 0, r_.what(what + " and those after it lie past the end of the file"));
            return false;
        }
        // Tested before the sample's own bytes are added, or it would overlap itself. A repeat is
        // skipped without ending the walk, and later samples keep their times because dts is
        // counted in samples().
        if (dv_bytes_.overlaps(offset, size)) {
            if (repeats++ == 0) first_repeat = offset;
            return true;
        }
        dv_bytes_.add(offset, size);
        // A sample cut by the end of the file is still kept, with its full size, and is the last
        // one taken.
        media.push_back({offset, size, dts, duration});
        if (size <= r_.size() - offset) return true;
        add_problem(index_, offset, r_.size() - offset,
                    r_.what(what + " cut short by the end of the file (a recording cut short?)"));
        return false;
    });
    if (repeats)
        add_problem(index_, first_repeat, 0,
                    r_.what(std::to_string(repeats) + (repeats == 1 ? " DV sample" : " DV samples") +
                            " of the track's tables point at bytes an earlier sample holds (a table that repeats, from offset " + std::to_string(first_repeat) +
                            "); each frame is read once"));
    const double ts = t.timescale;
    // Taken from the first sample alone: a timescale of 30000 and a duration of 1001 give 29.97.
    // Zero means unknown, and the gap frames below then use 25.
    const double fps = !media.empty() && media[0].duration ? ts / media[0].duration : 0;
    dv_details_ = frame_rate_details(fps);
    auto entry = [&](const Sample &s, double time) { return FrameEntry{s.offset, s.size, time, false}; };
    auto &frames = index_.frames;
    const size_t problems_at = index_.problems.size();
    if (!t.has_edits || movie_timescale_ == 0) {
        for (const Sample &s : media) frames.push_back(entry(s, double(s.dts) / ts));
    } else {
        // Edits may show the same media again, so the output is bounded by the size of the media:
        // 1000 samples allow 4000 + 90000 frames.
        const uint64_t max_frames = 4 * uint64_t(media.size()) + kMaxGapFrames;
        uint64_t gaps = 0;
        uint64_t movie_time = 0;
        for (const Edit &e : t.edits) {
            const double start = double(movie_time) / movie_timescale_;
            const double seconds = double(e.duration) / movie_timescale_;
            if (e.media_time < 0) {
                // An empty edit of 2 s at 25 frames/s becomes 50 gap frames. The cap at 1e12 keeps
                // the rounding and the sum below within range.
                const uint64_t n = uint64_t(std::llround(std::min(seconds * (fps > 0 ? fps : 25.0), 1e12)));
                if (gaps + n > uint64_t(media.size()) + kMaxGapFrames) {
                    // Left out: the media after it is still placed (at its time).
                    add_problem(index_, t.elst, 0,
                                r_.what("elst: an empty edit of " + seconds_text(seconds) +
                                        " is longer than the silence filled in; left out"));
                } else {
                    gaps += n;
                    // A gap has no bytes, but its entry still needs an offset: that of the frame
                    // before it, or of the first sample when it leads.
                    const uint64_t at = frames.empty() ? (media.empty() ? 0 : media[0].offset) : frames.back().offset;
                    for (uint64_t k = 0; k < n; ++k)
                        frames.push_back({at, 0, start + double(k) / (fps > 0 ? fps : 25.0), true});
                }
            } else {
                const uint64_t from = uint64_t(e.media_time);
                // The edit's length is in movie time and is converted to media time. With a
                // timescale of 2500, samples of 100, media time 250 and 1 s, the range is 250 to
                // 2750 and takes the samples with dts 200 to 2700.
                const double until = double(from) + seconds * ts;
                // Finds the first sample that ends after the edit's start, so one that straddles
                // it is included. The binary search relies on media being in rising time order,
                // which samples() gives by summing durations.
                auto it = std::partition_point(media.begin(), media.end(),
                                               [&](const Sample &s) { return s.dts + s.duration <= from; });
                for (; it != media.end() && double(it->dts) < until; ++it) {
                    if (frames.size() >= max_frames) break;
                    const double time = start + (double(it->dts) - double(from)) / ts;
                    // A straddling first sample would begin before its edit: in the case of dts
                    // 200 and start 250, 0.02 s before. It is moved to the edit's start so that it
                    // does not reach back into the previous one.
                    frames.push_back(entry(*it, std::max(time, start)));
                }
            }
            if (frames.size() >= max_frames) {
                add_problem(index_, t.elst, 0, r_.what("elst: the edits repeat the media too often; they end here"));
                break;
            }
            if (movie_time > UINT64_MAX - e.duration) break;
            movie_time += e.duration;
        }
        if (!media.empty() && std::none_of(frames.begin(), frames.end(), [](const FrameEntry &f) { return !f.gap; })) {
            // Edits that place none of the media (it lies outside them all) are damage: the media as it stands.
            add_problem(index_, t.elst, 0,
                        r_.what("elst: the edits place none of the track's " + std::to_string(media.size()) +
                                " frames; they are not applied"));
            frames.clear();
            for (const Sample &s : media) frames.push_back(entry(s, double(s.dts) / ts));
        }
    }
    // Problems found while reading the table come after the frames before them.
    for (size_t i = problems_at; i < index_.problems.size(); ++i) index_.problems[i].before_frame = frames.size();
    // Problems from before the edits were applied keep their place, limited to the number of
    // frames that came out.
    for (size_t i = 0; i < problems_at; ++i)
        index_.problems[i].before_frame = std::min<uint64_t>(index_.problems[i].before_frame, frames.size());
}

// Settles the sample layout from the format code and sound description, checks the tables against
// the file, then builds the track's extents and applies the edits. A track that fails a step is
// still listed in the description, but as "other", and gives no PCM track.
void QtReader::read_sound(const Track &t) {
    const std::string codec = fourcc_text(t.format);
    PcmTrack p{"track " + std::to_string(t.id), t.rate ? t.rate : t.timescale, t.channels, t.sample_bits, true, false,
               false, {}, 0.0, t.id};
    const uint8_t *f = t.format;
    if (is(f, "sowt")) {
        p.big_endian = false;
        p.signed8 = true;
    } else if (is(f, "twos")) {
        p.signed8 = true;
    } else if (is(f, "raw ")) {
        p.bits = 8;
    } else if (is(f, "in24") || is(f, "in32") || is(f, "fl32")) {
        // For these formats the code itself gives the sample width, whatever the description's
        // size field says; the byte order comes from the enda atom.
        p.bits = is(f, "in24") ? 24 : 32;
        p.is_float = is(f, "fl32");
        p.big_endian = !t.little_endian;
    } else if (is(f, "lpcm") && t.v2) {
        // Version 2 flags: 1 is float, 2 is big-endian, 4 is signed integer. They are read from a
        // version 2 description alone, hence the v2 test.
        p.is_float = (t.lpcm_flags & 1) != 0;
        p.big_endian = (t.lpcm_flags & 2) != 0;
        p.signed8 = (t.lpcm_flags & 4) != 0;
    } else {
        index_.description.tracks.push_back({"other", "soun " + codec, ""});
        return;
    }
    // Version 1 gives the bytes of a sample frame: its sample size field
    // may say 16 whatever the samples are.
    if (t.sound_version == 1 && p.channels && t.bytes_per_frame && t.bytes_per_frame % p.channels == 0 &&
        !is(f, "in24") && !is(f, "in32") && !is(f, "fl32"))
        p.bits = uint16_t(t.bytes_per_frame / p.channels * 8);
    // Tested after the width has its final value, since the format and the version 1 fields may
    // both have changed it.
    if (!pcm_supported(p.bits, p.channels, p.is_float) || p.rate == 0) {
        index_.description.tracks.push_back({"other", "soun " + codec, "a sample layout dvaudio does not read"});
        return;
    }
    const uint64_t frame = pcm_frame_bytes(p);
    // The media, in extents. In these tracks a sample is one sample frame
    // (its stsz size says 1 in old movies); where it is not, the chunks are
    // read whole and the edits are not applied.
    std::vector<Extent> media;
    // Stays true while a table sample is exactly one sample frame. The edits are counted in sample
    // frames, so they can be applied only then.
    bool uniform = true;
    // The tables are checked against the file before they are trusted: the
    // samples must fit in it, a chunk must not hold the DV frames' bytes,
    // and one that repeats an earlier chunk's bytes is read once.
    const std::string track = "sound track " + std::to_string(t.id);
    auto refuse_track = [&](uint64_t offset, const std::string &why) {
        add_problem(index_, offset, 0, r_.what(track + ": " + why + "; the track is not read"));
        index_.description.tracks.push_back({"other", "soun " + codec, why});
    };
    // The fewest bytes a sample can take. A size of 1 is read as one whole sample frame; a size of
    // 0 means sizes vary, so 1 byte is the floor. The count is then compared by division, which
    // cannot overflow.
    const uint64_t least = t.sample_size > 1 ? t.sample_size : t.sample_size == 1 ? frame : 1;  // bytes a sample
    if (t.stsz.count > r_.size() / least)
        return refuse_track(t.stsz_at, "its sample table gives " + std::to_string(t.stsz.count) +
                                               " samples, more than the file's " + std::to_string(r_.size()) +
                                               " bytes hold");
    Spans chunks;
    uint64_t repeats = 0, first_repeat = 0, overlap = UINT64_MAX;
    samples(t, true, [&](uint64_t offset, uint32_t size, uint64_t count, uint64_t, uint32_t) {
        if (offset >= r_.size()) return false;
        const uint64_t each = size <= 1 ? frame : size;
        uniform = uniform && each == frame;
        // Limits a huge count before multiplying, yet lets a chunk that passes the end of the file
        // still do so by at most one sample. With 10 bytes left, 4 a sample and a count of 1000,
        // it is min(1000, 3) * 4 = 12 bytes.
        const uint64_t bytes = std::min(count, (r_.size() - offset) / each + 1) * each;
        // A single shared byte rejects the whole track, because offsets that land in the picture
        // data mean that the other chunks cannot be relied on either.
        if (dv_bytes_.overlaps(offset, std::min(bytes, r_.size() - offset))) {
            overlap = offset;
            return false;
        }
        if (chunks.overlaps(offset, bytes)) {
            if (repeats++ == 0) first_repeat = offset;
            return true;
        }
        chunks.add(offset, bytes);
        add_extent(media, offset, bytes);
        return true;
    });
    if (overlap != UINT64_MAX)
        return refuse_track(overlap, "its chunk at offset " + std::to_string(overlap) +
                                         " holds bytes of the DV frames (its tables do not fit the file)");
    if (repeats)
        add_problem(index_, first_repeat, 0,
                    r_.what(track + ": " + std::to_string(repeats) + (repeats == 1 ? " chunk points" : " chunks point") +
                            " at bytes an earlier chunk holds "
                            "(a table that repeats, from offset " + std::to_string(first_repeat) + "); each is read once"));
    if (!uniform || !t.has_edits || movie_timescale_ == 0) {
        p.chunks = std::move(media);
    } else {
        // The edits, in sample frames of the track.
        bool leading = true;
        // One budget shared by all the empty edits after the first media, so that a long or
        // repeated one cannot grow the output without bound: 172800000 at 48000 Hz.
        uint64_t silence = uint64_t(p.rate) * 3600;  // sample frames of empty edits left
        for (const Edit &e : t.edits) {
            const double seconds = double(e.duration) / movie_timescale_;
            const uint64_t n = uint64_t(std::llround(std::min(seconds * p.rate, 1e15)));
            if (e.media_time < 0) {
                // Empty edits before any media move the track's start and add no silence, so the
                // budget does not apply to them.
                if (leading) p.start_time += seconds;
                else {
                    const uint64_t take = std::min(n, silence);
                    add_extent(p.chunks, kSilenceOffset, take * frame);
                    silence -= take;
                }
                continue;
            }
            leading = false;
            // From the track's timescale to sample frames: a media time of 300 at timescale 600
            // and 48000 Hz is 24000.
            const double media_frames = t.timescale ? double(e.media_time) * p.rate / t.timescale : 0;
            uint64_t from = uint64_t(std::min(media_frames, 1e15)), left = n, first = 0;
            // Here first is the sample frame at which extent c begins. With extents of 100 and 50
            // frames, from 80 and left 40, the edit takes 20 frames at the end of the first and 20
            // at the start of the second. If the media runs out, the edit just comes out shorter.
            for (const Extent &c : media) {
                const uint64_t frames = c.size / frame;
                if (left == 0) break;
                if (from < first + frames) {
                    const uint64_t skip = from > first ? from - first : 0;
                    const uint64_t take = std::min(left, frames - skip);
                    add_extent(p.chunks, c.offset + skip * frame, take * frame);
                    left -= take;
                    from += take;
                }
                first += frames;
            }
        }
    }
    // The description has to be made before p is moved into the index.
    index_.description.tracks.push_back(pcm_description(p, codec));
    index_.pcm.push_back(std::move(p));
}

}  // namespace

// A fresh reader for each call, since a QtReader keeps its state after a run.
ContainerIndex read_quicktime(ByteSource &in) { return QtReader(in).run(); }

}  // namespace dvaudio
