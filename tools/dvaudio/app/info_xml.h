// `dvaudio info --xml`: the characterisation of each input as XML, the
// same fields as `info --json` (app/info.h's InfoReport):
//   <dvaudio_info version="1.0.0"><input>...</input>...</dvaudio_info>
// Each JSON field becomes an element of its name; a list becomes an
// element holding one element per entry (named by the singular of the
// list's name, or "item"); a map whose keys are not names ("samples per
// frame") holds <entry key="1602">72</entry>; unknown (null) values are
// left out. Text that is not UTF-8 or that XML cannot hold (control
// characters) is written with replacement characters.
#ifndef DVAUDIO_REPORT_INFO_XML_H
#define DVAUDIO_REPORT_INFO_XML_H

#include <memory>
#include <ostream>
#include <string>

#include "app/info.h"

namespace dvaudio {

class XmlWriter;

class InfoXml {
public:
    InfoXml(std::ostream &out, const std::string &version);
    ~InfoXml();
    void add(const InfoReport &report);
    // Closes the document; throws when the stream failed.
    void finish();

private:
    std::unique_ptr<XmlWriter> xml_;
};

}  // namespace dvaudio

#endif
