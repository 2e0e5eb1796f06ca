/*
 * Turns calls for elements, attributes and text into indented UTF-8 XML on a std::ostream, by way
 * of libxml2's text writer. The writer's bytes go through an output buffer to write_to, so a
 * failed stream comes back as a negative return code, which check turns into an exception,
 * possibly on a later call than the one that wrote the text. Values pass through xml_chars first;
 * names and the namespace do not, so callers must give valid ones.
 */
#include "report/xml_writer.h"

#include <cstdint>
#include <stdexcept>

namespace dvaudio {

namespace {

// The pointer is into `s`: a temporary from xml_chars lives just long enough, until the end of the
// libxml2 call it is passed to.
const xmlChar *x(const std::string &s) { return reinterpret_cast<const xmlChar *>(s.c_str()); }

int write_to(void *context, const char *buffer, int length) {
    auto *out = static_cast<std::ostream *>(context);
    out->write(buffer, length);
    return *out ? length : -1;
}

// The stream belongs to the caller, so closing the buffer leaves it alone.
int close_nothing(void *) { return 0; }

const char replacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Valid UTF-8 of characters XML 1.0 can hold; anything else becomes U+FFFD.
std::string xml_chars(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto b = uint8_t(s[i]);
        // 0 for a byte that cannot lead a character: a stray continuation byte, or 0xF8 and above.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t c = n == 1 ? b : n == 2 ? b & 0x1Fu : n == 3 ? b & 0x0Fu : b & 0x07u;
        bool whole = n != 0 && i + n <= s.size();  // a lead byte and its continuation bytes
        for (size_t k = 1; whole && k < n; ++k) {
            const auto t = uint8_t(s[i + k]);
            whole = (t & 0xC0) == 0x80;
            // E2 82 AC: 0x2, then 0x82, then 0x20AC.
            c = c << 6 | (t & 0x3Fu);
        }
        // Skips one byte only, so that a good character after a broken one survives: C3 41 gives
        // U+FFFD and "A".
        if (!whole) {
            out += replacement;
            ++i;
            continue;
        }
        // The smallest code point that needs n bytes; C0 80 decodes to 0 with n = 2, below 0x80,
        // and is refused as overlong.
        static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool allowed = c >= least[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && c != 0xFFFE &&
                             c != 0xFFFF && (c >= 0x20 || c == 0x09 || c == 0x0A || c == 0x0D);
        if (allowed)
            out.append(s, i, n);
        else
            out += replacement;
        i += n;
    }
    return out;
}

}  // namespace

XmlWriter::XmlWriter(std::ostream &out) : out_(out) {
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(write_to, close_nothing, &out_, nullptr);
    if (!buffer) throw std::runtime_error("XML: cannot make an output buffer");
    writer_ = xmlNewTextWriter(buffer);  // owns the buffer from here on
    if (!writer_) {
        xmlOutputBufferClose(buffer);
        throw std::runtime_error("XML: cannot make a writer");
    }
    check(xmlTextWriterSetIndent(writer_, 1), "indent");
    check(xmlTextWriterSetIndentString(writer_, BAD_CAST "  "), "indent");
    check(xmlTextWriterStartDocument(writer_, "1.0", "UTF-8", nullptr), "document");
}

XmlWriter::~XmlWriter() {
    // Freeing the writer closes its buffer, which may still write pending bytes, so the stream
    // must outlive this object.
    if (writer_) xmlFreeTextWriter(writer_);
}

void XmlWriter::check(int rc, const char *what) {
    if (rc < 0) throw std::runtime_error(std::string("XML: cannot write ") + what);
}

void XmlWriter::root(const std::string &name, const std::string &ns) {
    check(xmlTextWriterStartElementNS(writer_, nullptr, x(name), ns.empty() ? nullptr : x(ns)), "element");
}

void XmlWriter::start(const std::string &name) { check(xmlTextWriterStartElement(writer_, x(name)), "element"); }

void XmlWriter::attribute(const std::string &name, const std::string &value) {
    check(xmlTextWriterWriteAttribute(writer_, x(name), x(xml_chars(value))), "attribute");
}

void XmlWriter::text(const std::string &value) { check(xmlTextWriterWriteString(writer_, x(xml_chars(value))), "text"); }

void XmlWriter::end() { check(xmlTextWriterEndElement(writer_), "element end"); }

void XmlWriter::element(const std::string &name, const std::string &value) {
    check(xmlTextWriterWriteElement(writer_, x(name), x(xml_chars(value))), "element");
}

void XmlWriter::finish() {
    if (finished_) return;
    // Set before the work: after a finish that threw, a second call returns at once.
    finished_ = true;
    check(xmlTextWriterEndDocument(writer_), "document end");
    // Moves libxml2's buffered bytes into the stream; only then can flushing and testing the
    // stream tell whether all was written.
    check(xmlTextWriterFlush(writer_), "flush");
    out_.flush();
    if (!out_) throw std::runtime_error("XML: the output failed");
}

}  // namespace dvaudio
