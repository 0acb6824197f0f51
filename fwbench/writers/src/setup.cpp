/*
 * Turns the command line's names into paths, key bytes and devices by asking the file system, and
 * makes the folder of the run. The functions share no state and can be called in any order; only
 * take_devices leans on others here, on parse_device_argument to split an argument and on identity
 * to tell two names of one device apart. Results leave through reference parameters, and a false
 * return has `error` set. On such a return a result may be changed already, as with the devices
 * taken before a duplicate or the last folder name tried, so callers must not use it.
 */
#include "fwbench/setup.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

namespace fwbench {

namespace fs = std::filesystem;

namespace {

// access() grants X_OK on a folder that may be entered, so a folder of the writer's name has to be
// ruled out separately.
bool executable(const fs::path& path)
{
    std::error_code ec;
    return ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path, ec);
}

// The same file for every name of it: its device and inode, or, for a path that is not there,
// the path made whole.
std::string identity(const std::string& path)
{
    // stat() follows symlinks, so a link and its target give the same key. The words "inode" and
    // "path" keep the two kinds of key from ever being equal.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // For a missing path the part that exists is resolved and the rest is tidied as text, so "x"
    // and "./x" still count as one device. If that fails too, the argument's own text is the key.
    std::error_code ec;
    const fs::path whole = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return "path " + (ec ? path : whole.string());
}

}  // namespace

bool find_writer(const std::string& name, std::string& program, std::string& error)
{
    std::error_code ec;
    fs::path found;
    if (name.find('/') != std::string::npos) {
        if (executable(name))
            found = name;
    } else {
        // The link names the running program itself, whatever the current folder or the name it
        // was called by.
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        if (!ec && executable(self.parent_path() / name))
            found = self.parent_path() / name;
        const char* path = std::getenv("PATH");
        std::istringstream folders(path ? path : "");
        // The loop does not run at all when the writer was found beside fwbench, and stops at the
        // first hit. An empty entry means the current folder: "/usr/bin::/opt" tries /usr/bin,
        // then ".", then /opt.
        for (std::string folder; found.empty() && std::getline(folders, folder, ':');)
            if (executable(fs::path(folder.empty() ? "." : folder) / name))
                found = fs::path(folder.empty() ? "." : folder) / name;
    }
    // absolute() sets `ec` anew, so a failure to read the link above does not count against a
    // writer found on PATH.
    if (!found.empty())
        program = fs::absolute(found, ec);
    if (found.empty() || ec) {
        error = "cannot find the writer " + name + " beside fwbench or on PATH";
        return false;
    }
    return true;
}

bool find_parameter_file(const std::string& argument, std::string& path, std::string& error)
{
    const fs::path given(argument);
    const std::string name = given.filename();
    if (name.find_first_of("\\:") != std::string::npos) {
        error = "the parameter file " + argument + " is named with a drive or a DOS folder: give it as a path with /";
        return false;
    }
    // The dot may stand at index 0 to 8, so at most 8 characters come before it. "ABCDEFGH.X"
    // passes with its dot at 8; "ABCDEFGHI.X" has it at 9, outside the part searched, and is
    // refused.
    const size_t dot = name.substr(0, 9).find('.');
    if (dot == std::string::npos) {
        error = "the writer takes a parameter file's name up to a \".\" within its first 9 characters: " + argument +
                " has none";
        return false;
    }
    // What follows the first dot is dropped: "LINE1.V2.PRM" gives "LINE1.DAT".
    const std::string wanted = name.substr(0, dot) + ".DAT";
    const fs::path folder = given.parent_path();
    // The exact spelling wins; the folder is searched only when it is missing. Among several names
    // that differ in case alone, the first one the folder lists is taken.
    fs::path found = folder / wanted;
    std::error_code ec;
    if (!fs::exists(found, ec)) {
        // The writer finds the file whatever the case of its name.
        for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end; it.increment(ec))
            if (::strcasecmp(it->path().filename().c_str(), wanted.c_str()) == 0) {
                // Joined to `folder` and not taken from the iterator, which for an empty folder
                // would put "./" in front of the name.
                found = folder / it->path().filename();
                break;
            }
    }
    const std::string shown = found.string() == argument ? argument : found.string() + " (for " + argument + ")";
    // Opening the file proves that it can be read, not merely that it exists. O_NONBLOCK keeps a
    // FIFO of that name from holding the open up, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    const int fd = ::open(found.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    // If the open failed, fstat is not called, so errno still tells why. The message is built
    // before the close, which could change errno.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot read the parameter file " + shown + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read the parameter file " + shown + ": it is not a file";
        return false;
    }
    path = found;
    return true;
}

bool read_key_script(const std::string& path, std::string& keys, std::string& error)
{
    const std::string what = "cannot read the key script " + path + ": ";
    // Without O_NONBLOCK the open of a FIFO would wait for its writer before the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = what + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        error = what + std::strerror(errno);
    else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        error = what + (S_ISDIR(st.st_mode) ? "it is a folder" : "it is neither a file nor a pipe");
        ok = false;
    }
    // Back to blocking reads, so that a pipe whose writer is slow is waited for instead of failing
    // with EAGAIN.
    if (ok)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    keys.clear();
    char buffer[65536];
    // The limit is checked before the bytes are added, so `keys` never grows beyond it: 1048576
    // bytes pass, one more fails. After a failure `keys` may hold the part read so far.
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = what + std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (keys.size() + static_cast<size_t>(got) > kKeyScriptLimit) {
            error = what + "it is longer than " + std::to_string(kKeyScriptLimit) + " bytes";
            ok = false;
        } else {
            keys.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return ok;
}

DeviceArgument parse_device_argument(const std::string& argument)
{
    // Only the first "=" splits. "A=/dev/ttyS0" has it at 1 and its first "/" at 2, which gives
    // label A; "/dev/x=y" has a "/" before the "=" and is a device as a whole. Without any "/",
    // find gives npos, which is never below `equals`. "=x" and "x=" stay whole as well.
    // symlink_status does not follow the link, so a dangling symlink also counts as an existing
    // path.
    const size_t equals = argument.find('=');
    std::error_code ec;
    if (equals == std::string::npos || equals == 0 || equals + 1 == argument.size() || argument.find('/') < equals ||
        fs::exists(fs::symlink_status(argument, ec)))
        return {"", argument};
    return {argument.substr(0, equals), argument.substr(equals + 1)};
}

bool take_devices(const std::vector<std::string>& arguments, std::vector<DeviceArgument>& devices, std::string& error)
{
    // Both maps hold the argument that first brought the key; for devices it is quoted in the
    // message about a duplicate.
    std::map<std::string, std::string> devices_seen, labels_seen;
    devices.clear();
    for (const std::string& argument : arguments) {
        const DeviceArgument device = parse_device_argument(argument);
        // emplace leaves an existing entry alone, so on a duplicate `where` points to the earlier
        // argument. The message quotes both arguments only if their texts differ, as with a device
        // and a symlink to it.
        const auto [where, fresh] = devices_seen.emplace(identity(device.device), argument);
        if (!fresh) {
            error = "the device " + device.device + " is given twice" +
                    (where->second == argument ? "" : " (" + where->second + " and " + argument + ")");
            return false;
        }
        // Devices without a label are not compared here; otherwise the second one would be refused
        // as a duplicate.
        if (!device.label.empty() && !labels_seen.emplace(device.label, argument).second) {
            error = "the label " + device.label + " is given twice";
            return false;
        }
        devices.push_back(device);
    }
    return true;
}

bool make_run_folder(std::string& folder, std::string& error)
{
    const std::string units = "fwbench-units";
    // EEXIST is also the answer when a plain file has this name; the mkdir further down then fails
    // with ENOTDIR and reports it.
    if (::mkdir(units.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot make the folder " + units + ": " + std::strerror(errno);
        return false;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    int reason = 0;
    // mkdir both tests for the name and claims it in one step, so two runs started in the same
    // second cannot get the same folder. Only EEXIST leads to the next number, up to -999; another
    // error would just repeat.
    for (int n = 1; n < 1000; ++n) {
        folder = units + "/" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        if (::mkdir(folder.c_str(), 0755) == 0)
            return true;
        reason = errno;
        if (reason != EEXIST)
            break;
    }
    error = "cannot make a run folder in " + units + ": " + std::strerror(reason);
    return false;
}

}  // namespace fwbench
