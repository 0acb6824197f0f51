#pragma once
// An archive in the "new ASCII" cpio format (newc), as the kernel unpacks an initramfs: each
// entry a 110-byte header of hexadecimal fields, the name, the data, each padded to 4 bytes;
// the archive ends with the entry TRAILER!!!. Folders a file's name passes through are added
// before it.
#include <set>
#include <string>

namespace realdev {

class CpioWriter {
public:
    void add_file(const std::string& name, const std::string& data, unsigned permissions);
    std::string finish();  // the archive, trailer included

private:
    void add_entry(const std::string& name, unsigned mode, const std::string& data);

    std::string out_;
    std::set<std::string> folders_;
    unsigned next_inode_ = 1;
};

}  // namespace realdev
