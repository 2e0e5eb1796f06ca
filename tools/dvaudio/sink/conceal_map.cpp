#include "sink/conceal_map.h"

#include <fstream>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/text.h"

namespace dvaudio {

std::string conceal_map_csv(const std::vector<ConcealMapRow> &rows) {
    std::string out = "file,channel,first_sample,sample_count,frame,dif_sequence,method\n";
    for (const ConcealMapRow &r : rows)
        out += fmt::format("{},{},{},{},{},{},{}\n", csv_field(r.file), r.channel, r.first_sample, r.samples, r.frame,
                           r.dif_sequence ? std::to_string(*r.dif_sequence) : std::string(), r.method);
    return out;
}

void write_conceal_map(OutputSet &outputs, const std::string &path, const std::vector<std::string> &inputs,
                       const std::vector<ConcealMapRow> &rows) {
    const std::string temp = outputs.open_text(path, inputs);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    const std::string text = conceal_map_csv(rows);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) throw OutputError(path + ": cannot write");
}

}  // namespace dvaudio
