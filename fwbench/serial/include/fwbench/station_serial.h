#pragma once
// A station's units' own values (--serial): what is checked at the start, and each unit's files.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "fwbench/serial_values.h"
#include "fwbench/unit_image.h"

namespace fwbench {

struct SerialOptions {
    std::string field;  // ADDRESS:FORMAT
    std::optional<uint64_t> start, step;
    std::string list_file;
    bool no_compare = false;  // units checked by their ranges' sums, no full-checksum comparison
};

struct StationSerial {
    SerialSource source;
    WriteLayout layout;
    SerialPlace place;
    std::string parameter_text;  // the parameter file as it is
    std::string base_path;       // line 70's file, from fwbench's folder
    std::string base;            // its bytes at the start
    uint32_t base_sum = 0;
    bool compare = false;        // each unit's full checksum compared against line 72 adjusted
    std::string image_name;      // the unit's image in its folder
    struct stat base_seen {};    // the base file when last read
};

// Reads the parameter file, the base image and the list; false with a one-line `error` for
// anything that cannot give every unit its own value. `said` is what the station says at start.
bool prepare_station_serial(const SerialOptions& options, const std::string& parameter_file, StationSerial& serial,
                            std::string& said, std::string& error);

// Whether the base image is still the one of the start. Only a changed file is read again
// (`always`: it is read anyway); `why` says what changed.
bool base_unchanged(StationSerial& serial, bool always, std::string& why);

// A unit's files: its copy of the parameter file and its image, and its expected full checksum.
struct UnitSerialFiles {
    std::string parameter_text;
    std::string image;
    std::optional<uint32_t> fullsum;
};
UnitSerialFiles unit_serial_files(const StationSerial& serial, const SerialValue& value);

}  // namespace fwbench
