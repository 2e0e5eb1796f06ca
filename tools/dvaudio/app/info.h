// `dvaudio info`: what an input holds, as a typed report that the text and
// the JSON printers both render.
#ifndef DVAUDIO_APP_INFO_H
#define DVAUDIO_APP_INFO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/console.h"
#include "app/pool.h"
#include "decode/decode.h"
#include "source/frame_source.h"
#include "timeline/damage.h"

namespace dvaudio {

struct InfoReport {
    std::string file;
    int exit = 0;
    std::string error;  // why the input could not be read to its end
    InputDescription input;
    std::vector<std::string> systems;  // in the order they occur
    std::vector<uint32_t> dif_channels;
    uint64_t frames = 0;
    double duration_seconds = 0;
    struct Configuration {
        uint64_t first_frame = 0, last_frame = 0;
        Config config;
        uint32_t dif_channels = 0;
        bool locked = false, unlocked = false;
        std::map<uint32_t, uint64_t> samples_per_frame;
        std::vector<uint32_t> cadence;  // counts of the first frames
    };
    std::vector<Configuration> configurations;
    std::vector<DamageRun> damaged;
    std::vector<Skipped> skipped;
    uint64_t error_coded_samples = 0;
    uint64_t damaged_block_samples = 0;
    uint64_t damaged_blocks = 0;
    uint64_t frames_with_damaged_blocks = 0;
};

InfoReport run_info(const std::string &path, Pool &pool, Console &console);

std::vector<std::string> info_text(const InfoReport &report);
nlohmann::json info_json(const InfoReport &report);

}  // namespace dvaudio

#endif
