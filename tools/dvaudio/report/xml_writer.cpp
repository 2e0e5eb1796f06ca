#include "report/xml_writer.h"

#include <stdexcept>

namespace dvaudio {

namespace {

const xmlChar *x(const std::string &s) { return reinterpret_cast<const xmlChar *>(s.c_str()); }

int write_to(void *context, const char *buffer, int length) {
    auto *out = static_cast<std::ostream *>(context);
    out->write(buffer, length);
    return *out ? length : -1;
}

int close_nothing(void *) { return 0; }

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
    check(xmlTextWriterWriteAttribute(writer_, x(name), x(value)), "attribute");
}

void XmlWriter::text(const std::string &value) { check(xmlTextWriterWriteString(writer_, x(value)), "text"); }

void XmlWriter::end() { check(xmlTextWriterEndElement(writer_), "element end"); }

void XmlWriter::element(const std::string &name, const std::string &value) {
    check(xmlTextWriterWriteElement(writer_, x(name), x(value)), "element");
}

void XmlWriter::finish() {
    if (finished_) return;
    finished_ = true;
    check(xmlTextWriterEndDocument(writer_), "document end");
    check(xmlTextWriterFlush(writer_), "flush");
    out_.flush();
    if (!out_) throw std::runtime_error("XML: the output failed");
}

}  // namespace dvaudio
