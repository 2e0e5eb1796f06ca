/*
 * Writes concealed runs as the rows of a CSV file, and holds runs in a temporary file instead of
 * in memory. ConcealMapWriter puts the header out when it is made, a line per add, and closes the
 * file in finish. RunSpill appends fixed-size records, and each plays them back in the order they
 * were added.
 */
#include "sink/conceal_map.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"

namespace dvaudio {

namespace {

constexpr const char *kHeader = "file,channel,first_sample,sample_count,frame,dif_sequence,method\n";

std::string line(const ConcealMapRow &r) {
    return fmt::format("{},{},{},{},{},{},{}\n", csv_field(r.file), r.channel, r.first_sample, r.samples, r.frame,
                       r.dif_sequence ? std::to_string(*r.dif_sequence) : std::string(), r.method);
}

// One run as the spill keeps it.
struct Record {
    // Written and read back as raw memory by the same process, so byte order does not matter.
    uint64_t first_sample, samples, frame;
    uint32_t channel;
    int32_t dif_sequence;  // -1: not known
    uint32_t method;
    // Fills the record to 40 bytes, a multiple of 8, so that no uninitialized padding is written.
    uint32_t unused;
};

[[noreturn]] void spill_failed() {
    throw OutputError("the concealed runs' temporary file: " + errno_text());
}

}  // namespace

ConcealMapWriter::ConcealMapWriter(OutputSet &outputs, const std::string &path, const std::vector<std::string> &inputs)
    : file_(outputs.open_text(path, inputs), path) {
    file_.stream() << kHeader;
}

void ConcealMapWriter::add(const ConcealMapRow &row) { file_.stream() << line(row); }

void ConcealMapWriter::finish() { file_.close(); }

RunSpill::RunSpill() : file_(std::tmpfile()) {
    if (!file_) spill_failed();
}

// A file from tmpfile is deleted when it is closed.
RunSpill::~RunSpill() { std::fclose(file_); }

void RunSpill::add(const ConcealedRun &run) {
    const Record r{run.first_sample, run.samples, run.frame, run.channel,
                   run.dif_sequence ? int32_t(*run.dif_sequence) : -1, uint32_t(run.method), 0};
    if (std::fwrite(&r, sizeof r, 1, file_) != 1) spill_failed();
}

void RunSpill::each(const std::function<void(const ConcealedRun &)> &f) {
    // C requires a flush or a seek between writing and reading one stream. `f` must not call add,
    // which would move the shared file position.
    if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) spill_failed();
    Record r;
    while (std::fread(&r, sizeof r, 1, file_) == 1) {
        ConcealedRun run;
        run.channel = r.channel;
        run.first_sample = r.first_sample;
        run.samples = r.samples;
        run.frame = r.frame;
        if (r.dif_sequence >= 0) run.dif_sequence = uint32_t(r.dif_sequence);
        run.method = ConcealMethod(r.method);
        f(run);
    }
    // fread stops alike at the end and on an error, so the two are told apart here. Going back to
    // the end lets add continue afterwards.
    if (std::ferror(file_) || std::fseek(file_, 0, SEEK_END) != 0) spill_failed();
}

}  // namespace dvaudio
