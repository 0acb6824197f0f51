/*
 * Reads a flash image from a host file and writes it back. load_flash hands the bytes to the flash
 * only once the whole file has been read, so a failed load leaves the flash as it was. save_flash
 * fills a temporary file through write_all and renames it over the target. Errors travel as text,
 * and an empty string means success.
 */
#include "sim/flash_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fwsim {

namespace {
std::string failure(const std::string& what, const std::string& path)
{
    // Reads errno, so it has to run before close, unlink or anything else that may change it.
    return what + " " + path + ": " + std::strerror(errno);
}
}  // namespace

std::string load_flash(Flash& flash, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        return failure("cannot open", path);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path + ": not a regular file";
    }
    if (static_cast<unsigned long long>(st.st_size) > flash.size()) {
        ::close(fd);
        return path + ": " + std::to_string(st.st_size) + " bytes, larger than the flash (" +
               std::to_string(flash.size()) + " bytes)";
    }
    std::vector<std::uint8_t> image(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 before image.size() bytes means the file shrank after fstat; errno says
        // nothing then, so that text is fixed.
        if (n <= 0) {
            std::string why = n < 0 ? failure("cannot read", path) : path + ": shorter than it was";
            ::close(fd);
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    flash.load(image);
    return {};
}

namespace {

// Writes every byte to fd and closes it. Returns an error text, empty on success.
std::string write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& name)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::string why = failure("cannot write", name);
            ::close(fd);
            return why;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0)
        return failure("cannot write", name);
    return {};
}

}  // namespace

std::string save_flash(const Flash& flash, const std::string& path)
{
    // The process number keeps two targets that save to the same path from sharing a temporary
    // file.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        // A folder we may not create files in, but a file we may write: write it in place.
        const int direct = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (direct < 0)
            return failure("cannot create", path);
        return write_all(direct, flash.bytes(), path);
    }
    if (std::string why = write_all(fd, flash.bytes(), temporary); !why.empty()) {
        ::unlink(temporary.c_str());
        return why;
    }
    // rename swaps the name in one step: a reader opens either the old file or the complete new
    // one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string why = failure("cannot replace", path);
        ::unlink(temporary.c_str());
        return why;
    }
    return {};
}

std::string unit_flash_path(const std::string& path, std::uint32_t unit)
{
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    // A dot counts only inside the last name and not as its first character: for "a.d/flash" name
    // is 4 and dot is 1, so the number goes at the end.
    if (dot == std::string::npos || dot <= name)
        dot = path.size();
    return path.substr(0, dot) + "." + std::to_string(unit) + path.substr(dot);
}

}  // namespace fwsim
