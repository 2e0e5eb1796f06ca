// libxml2's text writer over a std::ostream, for the tool's XML outputs:
// each call checked, a failure thrown as std::runtime_error. Text and
// attribute values that are not UTF-8, or hold characters XML cannot (control
// characters), are written with U+FFFD in their place.
#ifndef DVAUDIO_REPORT_XML_WRITER_H
#define DVAUDIO_REPORT_XML_WRITER_H

#include <ostream>
#include <string>

#include <libxml/xmlwriter.h>

namespace dvaudio {

class XmlWriter {
public:
    // Starts the document (UTF-8, indented).
    explicit XmlWriter(std::ostream &out);
    ~XmlWriter();
    XmlWriter(const XmlWriter &) = delete;
    XmlWriter &operator=(const XmlWriter &) = delete;

    // The root element, in namespace `ns` when it is not empty.
    void root(const std::string &name, const std::string &ns);
    void start(const std::string &name);
    void attribute(const std::string &name, const std::string &value);
    void text(const std::string &value);
    void end();
    // An element holding only text.
    void element(const std::string &name, const std::string &value);
    // Closes every open element and the document, and flushes; throws when
    // the stream failed.
    void finish();

private:
    void check(int rc, const char *what);
    std::ostream &out_;
    xmlTextWriterPtr writer_ = nullptr;
    bool finished_ = false;
};

}  // namespace dvaudio

#endif
