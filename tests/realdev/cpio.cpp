/*
 * Builds a newc archive in memory by appending to one string; add_file() puts in missing parent
 * folders through add_entry(), and finish() appends the trailer, so it is called once, after the
 * last file.
 */
#include "realdev/cpio.h"

#include <sys/stat.h>

#include <cstdio>

namespace realdev {

void CpioWriter::add_entry(const std::string& name, unsigned mode, const std::string& data)
{
    // Padding counts from the archive's start: a 110-byte header plus "lib" and its NUL make 114
    // bytes, so two zeros follow.
    auto pad = [this] { out_.append((4 - out_.size() % 4) % 4, '\0'); };
    const unsigned fields[13] = {next_inode_++,
                                 mode,
                                 0,
                                 0,
                                 1,
                                 0,
                                 static_cast<unsigned>(data.size()),
                                 0,
                                 0,
                                 0,
                                 0,
                                 static_cast<unsigned>(name.size() + 1),
                                 0};
    out_ += "070701";
    for (unsigned field : fields) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", field);
        out_ += hex;
    }
    out_ += name;
    out_.push_back('\0');
    pad();
    out_ += data;
    pad();
}

void CpioWriter::add_file(const std::string& name, const std::string& data, unsigned permissions)
{
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string folder = name.substr(0, slash);
        // The set keeps a folder shared by several files to one entry; for a/b/c, a goes in before
        // a/b.
        if (folders_.insert(folder).second)
            add_entry(folder, S_IFDIR | 0755, {});
    }
    add_entry(name, S_IFREG | permissions, data);
}

std::string CpioWriter::finish()
{
    add_entry("TRAILER!!!", 0, {});
    return out_;
}

}  // namespace realdev
