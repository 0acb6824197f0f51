/*
 * Makes a temporary folder for each TempDir and moves whole files between disk and strings. The
 * class turns a name into a path under its folder and passes it to the free functions. Reading and
 * writing throw on failure, while the existence check answers false.
 */
#include "support/files.h"

#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fwtest {

TempDir::TempDir()
{
    // The system's temporary folder: TMPDIR when it is set.
    std::string pattern = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so pattern is the real folder name only after this
    // call.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const
{
    return path_ + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& content) const
{
    std::string full = file(name);
    // For "a/b.txt" folder a must exist first, since ofstream creates no folders.
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    write_file(full, content);
    return full;
}

std::string TempDir::read(const std::string& name) const
{
    return read_file(file(name));
}

bool TempDir::exists(const std::string& name) const
{
    return file_exists(file(name));
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot create " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed here because an error met while the stream is being destroyed would go unreported.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool file_exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace fwtest
