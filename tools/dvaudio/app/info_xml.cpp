/*
 * Turns the JSON form of each report into XML, so both formats carry the same facts. A recursive
 * writer makes an element of each object key and repeats one element for the entries of an array.
 * The constructor opens the root; add() may then be called once per input, and finish() must come
 * last.
 */
#include "app/info_xml.h"

#include "report/xml_writer.h"

namespace dvaudio {

namespace {

// An XML name of ASCII letters, digits and '_' that starts with a letter
// or '_' (every key info_json writes, but the numbers of a count map).
bool is_name(const std::string &s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // The XML standard reserves names that begin with "xml".
    return s.rfind("xml", 0) != 0;
}

// "systems" gives "system"; "damaged", with no final "s", gives "item".
std::string singular(const std::string &list) {
    if (list.size() > 1 && list.back() == 's' && is_name(list.substr(0, list.size() - 1)))
        return list.substr(0, list.size() - 1);
    return "item";
}

std::string scalar(const nlohmann::json &v) {
    // Strings are written bare, since dump() would add JSON quotes.
    return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write(XmlWriter &xml, const std::string &name, const nlohmann::json &v, const std::string *key = nullptr) {
    // A null value produces no element at all.
    if (v.is_null()) return;
    xml.start(name);
    if (key) xml.attribute("key", *key);
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_name(it.key()))
                write(xml, it.key(), it.value());
            else
                write(xml, "entry", it.value(), &it.key());
        }
    } else if (v.is_array()) {
        const std::string entry = singular(name);
        for (const nlohmann::json &e : v) write(xml, entry, e);
    } else {
        xml.text(scalar(v));
    }
    xml.end();
}

}  // namespace

InfoXml::InfoXml(std::ostream &out, const std::string &version) : xml_(std::make_unique<XmlWriter>(out)) {
    xml_->root("dvaudio_info", "");
    xml_->attribute("version", version);
}

InfoXml::~InfoXml() = default;

void InfoXml::add(const InfoReport &report) { write(*xml_, "input", info_json(report)); }

void InfoXml::finish() { xml_->finish(); }

}  // namespace dvaudio
