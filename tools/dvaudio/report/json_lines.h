// JSON Lines for batches (`--json-lines`): one JSON object per input on a
// line of its own, printed whole as each input finishes, whichever thread
// finishes it. Text that is not UTF-8 (a file name) is printed with
// replacement characters rather than failing.
#ifndef DVAUDIO_REPORT_JSON_LINES_H
#define DVAUDIO_REPORT_JSON_LINES_H

#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

namespace dvaudio {

class JsonLines {
public:
    explicit JsonLines(std::ostream &out) : out_(out) {}
    template <class Json>
    void print(const Json &object) {
        const std::string line =
            object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::lock_guard<std::mutex> lock(mutex_);
        out_ << line;
        out_.flush();
    }

private:
    std::ostream &out_;
    std::mutex mutex_;
};

}  // namespace dvaudio

#endif
