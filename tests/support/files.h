#pragma once
// Temporary folders and whole-file reading and writing for tests.
#include <string>

namespace fwtest {

// A fresh folder in the system's temporary folder, removed with everything in it on destruction.
// Every test and benchmark makes its temporary files in one of these.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;  // path()/name, nothing created
    // Writes a file (sub-folders are created); returns its full path.
    std::string write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);  // throws on failure
std::string read_file(const std::string& path);                        // throws on failure
bool file_exists(const std::string& path);

}  // namespace fwtest
