// The dvrescue XML of `dvaudio report --xml` (NAME.dvrescue.xml, schema
// version 1.2.1, namespace https://mediaarea.net/dvrescue): the media, a
// `frames` group per run of one configuration, and in each group a `frame`
// element for its first and last frame and for every frame with an event
// (recording start or end, timecode or recording date jump, no audio) or an
// audio error.
//
// Audio errors count audio DIF blocks, not samples:
//   - t 1: a block that holds error-coded samples;
//   - t 2: a block whose samples are, in every channel it carries, a
//     constant block by the report's rule (report/report.h); `v` holds the
//     repeated value(s) as signed decimal sample values.
// Each is given per frame (`n` blocks, `n_even` of them in even DIF
// sequences) and per DIF sequence (`dseq`, `n` = the DIF sequence number
// within its DIF channel; the DIF channels of a frame add up). A frame
// whose every audio block is error-coded says so with full_conceal_aud
// alone. What the schema has no place for (bit depth, locking, samples per
// frame, concealment) is in the JSON report only.
#ifndef DVAUDIO_REPORT_XML_H
#define DVAUDIO_REPORT_XML_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "report/report.h"
#include "source/frame_source.h"

namespace dvaudio {

// The audio blocks of one frame that hold errors.
struct DifBlockAudio {
    uint32_t blocks = 0;  // audio blocks the frame's sub-channels occupy
    // Blocks holding error-coded samples, per DIF sequence number.
    std::array<uint32_t, 12> error{};
    struct Constant {
        uint8_t sequence;
        std::string value;  // "0", or "-5 17" for the two channels of a 12-bit block
    };
    std::vector<Constant> constant;  // in block order
    uint32_t error_blocks() const;
};

// Classifies the audio blocks of one frame's interleaved PCM as the library
// delivers it (places[k]: where output channel k comes from).
DifBlockAudio dif_block_audio(const int16_t *pcm, uint32_t count, unsigned channels, int16_t error_code,
                              const std::vector<SubchannelPlace> &places, uint8_t dsf);

// What the dvrescue XML needs of a frame beyond its ReportFrame.
struct XmlFrameFacts {
    std::optional<uint8_t> dsf;  // none when not even the header could be read
    uint32_t difchannels = 0;
    bool no_pack_aud = false;  // no pack in the audio blocks, some in subcode or VAUX
    DifBlockAudio audio;
};

// From the frame as read and as decoded (with its error codes unconcealed
// or, with DecodeOptions::conceal, damaged blocks as error codes).
XmlFrameFacts xml_frame_facts(const Frame &frame, const DecodedFrame &decoded);

struct XmlMedia {
    std::string ref;     // the input's path
    std::string format;  // the frame source's description ("raw DIF stream", "AVI (type 2)", ...)
    uint64_t size = 0;
};

// "DV", "AVI", "QuickTime", "Matroska", "MXF": the format as the XML names it.
std::string dvrescue_format(const std::string &description);
// "00:01:02.500000".
std::string dvrescue_pts(double seconds);

// Streams frames into the XML. Keeps only the frame elements of the
// current group, and of those only the notable frames.
class DvrescueXml {
public:
    DvrescueXml(std::ostream &out, const XmlMedia &media, const std::string &version);
    ~DvrescueXml();
    DvrescueXml(const DvrescueXml &) = delete;
    DvrescueXml &operator=(const DvrescueXml &) = delete;
    // At the start of each configuration run, as for ReportBuilder.
    void add_config(const ReportConfig &config);
    void add_frame(const ReportFrame &frame, const XmlFrameFacts &facts);
    // Writes the last group and closes the document; throws when the
    // stream failed.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dvaudio

#endif
