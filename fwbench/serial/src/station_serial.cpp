#include "fwbench/station_serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/dosfile.h"

namespace fwbench {

namespace {

constexpr size_t kFileLimit = size_t{64} << 20;  // far above any flash: a wrong name is not read whole

// A regular file's bytes; false with `error` (the reason of the system) otherwise.
bool read_whole(const std::string& path, const std::string& what, std::string& bytes, struct stat& seen,
                std::string& error)
{
    const std::string cannot = "cannot read " + what + " " + path + ": ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = cannot + std::strerror(errno);
        return false;
    }
    bool ok = ::fstat(fd, &seen) == 0;
    if (!ok)
        error = cannot + std::strerror(errno);
    else if (!S_ISREG(seen.st_mode)) {
        error = cannot + (S_ISDIR(seen.st_mode) ? "it is a folder" : "it is not a file");
        ok = false;
    } else if (static_cast<size_t>(seen.st_size) > kFileLimit) {
        error = cannot + "it is longer than " + std::to_string(kFileLimit) + " bytes";
        ok = false;
    }
    bytes.clear();
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = cannot + std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (bytes.size() + static_cast<size_t>(got) > kFileLimit) {
            error = cannot + "it is longer than " + std::to_string(kFileLimit) + " bytes";
            ok = false;
        } else {
            bytes.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return ok;
}

std::string hex8(uint32_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

bool same_file_state(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool prepare_station_serial(const SerialOptions& options, const std::string& parameter_file, StationSerial& serial,
                            std::string& said, std::string& error)
{
    SerialField field;
    if (!parse_serial_field(options.field, field, error))
        return false;
    struct stat seen {};
    if (!options.list_file.empty()) {
        if (options.start || options.step) {
            error = "--serial-list hands out the list's values: --serial-start and --serial-step cannot be given with it";
            return false;
        }
        std::string text;
        if (!read_whole(options.list_file, "the list of values", text, seen, error) ||
            !SerialSource::list(field, text, options.list_file, serial.source, error))
            return false;
    } else if (field.format == SerialFormat::hex) {
        error = "--serial " + field.text() + ": hex values come from a list (--serial-list FILE)";
        return false;
    } else {
        const uint64_t start = options.start.value_or(1);
        if (!serial_from_number(field, start)) {
            error = "--serial-start " + std::to_string(start) + " does not fit " + field.text();
            return false;
        }
        serial.source = SerialSource::counter(field, start, options.step.value_or(1));
    }
    if (!read_whole(parameter_file, "the parameter file", serial.parameter_text, seen, error))
        return false;
    serial.layout = read_write_layout(serial.parameter_text);
    // The base image is found as the writer run alone in fwbench's folder finds it.
    serial.base_path = dos_host_path(serial.layout.data_file.c_str());
    if (!read_whole(serial.base_path, "the write-data file (line 70)", serial.base, serial.base_seen, error) ||
        !place_serial(serial.layout, field, serial.base.size(), serial.place, error))
        return false;
    serial.base_sum = byte_sum(serial.base);
    serial.image_name = unit_image_name(serial.layout);
    const std::string file = serial.layout.data_file;
    if (!serial.layout.line72) {
        said = "the parameter file has no line 72: each unit's full checksum is read, not compared";
    } else if (options.no_compare) {
        said = "--no-compare: each unit's full checksum is read, not compared; its ranges' sums check its bytes";
    } else if (*serial.layout.line72 != serial.base_sum) {
        error = "--serial cannot compare each unit's full checksum: line 72 (" + hex8(*serial.layout.line72) +
                ") is not the byte sum of the write-data file " + file + " (" + hex8(serial.base_sum) +
                "), so a unit's own checksum cannot be known from it; mend line 72, or give --no-compare to check "
                "the units by their ranges' sums only";
        return false;
    } else {
        serial.compare = true;
        said = "line 72 (" + hex8(*serial.layout.line72) + ") is the byte sum of the write-data file " + file +
               ": each unit's full checksum is compared against it adjusted by the unit's own value";
    }
    return true;
}

bool base_unchanged(StationSerial& serial, bool always, std::string& why)
{
    struct stat now {};
    if (!always && ::stat(serial.base_path.c_str(), &now) == 0 && same_file_state(now, serial.base_seen))
        return true;
    std::string bytes, error;
    if (!read_whole(serial.base_path, "the write-data file", bytes, now, error)) {
        why = error;
        return false;
    }
    serial.base_seen = now;
    const uint32_t sum = byte_sum(bytes);
    if (sum == serial.base_sum && bytes.size() == serial.base.size())
        return true;
    why = "the write-data file " + serial.layout.data_file + " changed since the station started (its byte sum is " +
          hex8(sum) + ", was " + hex8(serial.base_sum) + ")";
    return false;
}

UnitSerialFiles unit_serial_files(const StationSerial& serial, const SerialValue& value)
{
    UnitSerialFiles files;
    const SerialField& field = serial.source.field();
    files.image = unit_image(serial.base, field, value);
    if (serial.compare)
        files.fullsum = unit_fullsum(*serial.layout.line72, serial.base, field, value);
    files.parameter_text = unit_parameter_text(serial.parameter_text, serial.image_name, files.fullsum);
    return files;
}

}  // namespace fwbench
