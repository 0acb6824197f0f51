#pragma once
// The write-data maker's benchmark input: 1 Mbyte of random data in 16-byte records (65,536
// records, about 2.9 Mbyte of Intel HEX with CR LF lines) over 8 source files, each file two
// 64-Kbyte segment windows set by type 02 records, and the parameter file BENCH.DAT that names
// them (write-data file C:\OUT\IMAGE.BIN).
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/intel_hex.h"

namespace bench {

struct MakerSources {
    std::string drive_c;      // the folder that is drive C
    std::string all_records;  // every record in one Intel HEX text, for a converter
    size_t hex_bytes = 0;     // of the 8 source files
    int records = 0;
};

// Writes the sources under dir/c/HEX and BENCH.DAT in dir; dir/c/OUT receives the image.
inline MakerSources write_maker_sources(const std::string& dir)
{
    constexpr int kSources = 8;
    constexpr int kRecordBytes = 16;
    MakerSources out;
    out.drive_c = dir + "/c";
    mkdir(out.drive_c.c_str(), 0777);
    mkdir((out.drive_c + "/HEX").c_str(), 0777);
    mkdir((out.drive_c + "/OUT").c_str(), 0777);
    // File f holds the addresses f x 128 Kbyte up to the next file.
    std::mt19937 rng(2024);
    std::string parameters = "20:9600\r\n21:0\r\n22:1\r\n23:8\r\n";
    for (int f = 0; f < kSources; ++f) {
        std::string text;
        for (int window = 0; window < 2; ++window) {
            const unsigned segment = static_cast<unsigned>((2 * f + window) * 0x1000);
            text += fwtest::segment_record(segment) + "\r\n";
            for (unsigned offset = 0; offset < 0x10000; offset += kRecordBytes) {
                std::vector<uint8_t> data(kRecordBytes);
                for (uint8_t& b : data)
                    b = static_cast<uint8_t>(rng());
                text += fwtest::hex_record(0, offset, data) + "\r\n";
                ++out.records;
            }
        }
        out.all_records += text;
        text += fwtest::end_record() + "\r\n";
        out.hex_bytes += text.size();
        const std::string name = "PROG" + std::to_string(f + 1);
        fwtest::write_file(out.drive_c + "/HEX/" + name + ".HEX", text);
        parameters += "60:" + name + "\r\n";
    }
    out.all_records += fwtest::end_record() + "\r\n";
    parameters += "70:C:\\OUT\\IMAGE.BIN\r\n71:C:\\HEX\r\n";
    fwtest::write_file(dir + "/BENCH.DAT", parameters);
    return out;
}

}  // namespace bench
