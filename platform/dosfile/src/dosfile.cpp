// DOS files and paths on the host: drive letters, case-blind names, text mode and a small
// handle table, as the DOS file services behave for the program.
#include "platform/dosfile.h"

#include "platform/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
constexpr unsigned char kEndOfText = 0x1A;  // Ctrl-Z: the end of a DOS text file

// The host directory that is the root of a drive, as FWRITER_DRIVE_<letter> names it; empty for
// the current directory.
std::string drive_root(char letter)
{
    char name[] = "FWRITER_DRIVE_?";
    name[sizeof name - 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    const char* value = std::getenv(name);
    std::string root = value ? value : "";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// DOS gives a program 20 handles, five of them taken by the standard devices.
constexpr int kMaxHandles = 15;
constexpr size_t kReadBuffer = 64 * 1024;
// Writes are gathered into one contiguous run of written bytes and written back as a whole.
// Only bytes the program wrote are in a run, so the write-back never puts back a stale byte.
constexpr size_t kWriteRun = 1024 * 1024;

struct DosHandle {
    bool in_use = false;
    int fd = -1;
    bool can_read = false;
    bool can_write = false;
    bool text = false;
    dev_t dev = 0;  // which file: handles on the same file are kept coherent
    ino_t ino = 0;
    bool shares_file = false;  // another open handle is on the same file
    off_t pos = 0;             // the file position as the program sees it

    std::unique_ptr<unsigned char[]> rbuf;  // bytes of the file from rbuf_start
    off_t rbuf_start = 0;
    size_t rbuf_len = 0;
    size_t rbuf_ctrlz = 0;  // index of the first Ctrl-Z in the buffer (rbuf_len when none)

    // The read window: bytes of rbuf that one-byte reads take straight away (in text mode up to
    // the next CR or Ctrl-Z). While it is open, the position is where `fast` points.
    const unsigned char* fast = nullptr;
    const unsigned char* fast_end = nullptr;

    std::unique_ptr<unsigned char[]> wbuf;  // the bytes written at run_start and after
    off_t run_start = 0;
    size_t run_len = 0;
    bool write_failed = false;  // a write-back failed; the next write or the close reports it
};

DosHandle handles[kMaxHandles];

bool same_file(const DosHandle& a, const DosHandle& b)
{
    return &a != &b && a.in_use && b.in_use && a.dev == b.dev && a.ino == b.ino;
}

// Closes the read window, bringing the position up to date.
void close_window(DosHandle& h)
{
    if (h.fast == nullptr)
        return;
    h.pos = h.rbuf_start + (h.fast - h.rbuf.get());
    h.fast = h.fast_end = nullptr;
}

// After an open or a close: which handles share their file with another.
void note_shared_files()
{
    for (DosHandle& a : handles) {
        a.shares_file = false;
        for (const DosHandle& b : handles)
            a.shares_file = a.shares_file || same_file(a, b);
    }
}

bool write_all_at(int fd, const unsigned char* data, size_t n, off_t offset)
{
    while (n > 0) {
        ssize_t done = ::pwrite(fd, data, n, offset);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (done == 0)
            return false;
        data += done;
        n -= static_cast<size_t>(done);
        offset += done;
    }
    return true;
}

// The file behind one handle changed: what other handles on the same file hold in their read
// buffers may be old.
void forget_reads_of_others(const DosHandle& writer)
{
    if (!writer.shares_file)
        return;
    for (DosHandle& h : handles)
        if (same_file(h, writer)) {
            close_window(h);
            h.rbuf_len = 0;
        }
}

// Writes the gathered run back to the file. Returns false when the write-back failed.
bool flush_run(DosHandle& h)
{
    if (h.run_len == 0)
        return !h.write_failed;
    // The run is emptied only once it is written, so that the write-back at a fatal signal
    // (write_back_at_exit) never misses it; writing it twice puts the same bytes in place again.
    const bool ok = write_all_at(h.fd, h.wbuf.get(), h.run_len, h.run_start);
    h.run_len = 0;
    if (!ok)
        h.write_failed = true;
    forget_reads_of_others(h);
    return !h.write_failed;
}

// Keeps the handles coherent with one another: before one handle is used, the run another
// handle on the same file has gathered reaches the file, so the second handle sees every byte
// in the order the program wrote it, as with unbuffered writes.
// With no handle given: every run reaches the file.
void flush_others(const DosHandle* except)
{
    if (except != nullptr && !except->shares_file)
        return;
    for (DosHandle& h : handles)
        if (h.in_use && h.run_len > 0 && (except == nullptr || same_file(h, *except)))
            flush_run(h);
}

// True when a handle may use its read buffer without a look at the others.
bool coherent(const DosHandle& h)
{
    if (!h.shares_file)
        return true;
    for (const DosHandle& o : handles)
        if (o.run_len > 0 && same_file(o, h))
            return false;
    return true;
}

// On every way out of the program (its end, restore_exit, a fatal signal such as a hang-up) the
// gathered runs reach their files, as unbuffered writes would have. Async-signal-safe: pwrite
// only, and nothing is changed, so it may run more than once.
void write_back_at_exit()
{
    const int saved_errno = errno;
    for (const DosHandle& h : handles)
        if (h.in_use && h.run_len > 0)
            write_all_at(h.fd, h.wbuf.get(), h.run_len, h.run_start);
    errno = saved_errno;
}

DosHandle* handle_of(int handle)
{
    if (handle < 0 || handle >= kMaxHandles || !handles[handle].in_use)
        return nullptr;
    return &handles[handle];
}

// The bytes of the file at h.pos, from the read buffer (filled when it does not hold h.pos).
// Returns the number of bytes available at h.pos, 0 at the end of the file, -1 on an error.
ssize_t buffered_at_pos(DosHandle& h)
{
    if (h.pos >= h.rbuf_start && h.pos < h.rbuf_start + static_cast<off_t>(h.rbuf_len))
        return static_cast<ssize_t>(h.rbuf_start + static_cast<off_t>(h.rbuf_len) - h.pos);
    h.rbuf_len = 0;
    h.rbuf_start = h.pos;
    for (;;) {
        ssize_t got = ::pread(h.fd, h.rbuf.get(), kReadBuffer, h.pos);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        h.rbuf_len = static_cast<size_t>(got);
        const void* z = std::memchr(h.rbuf.get(), kEndOfText, h.rbuf_len);
        h.rbuf_ctrlz = z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - h.rbuf.get()) : h.rbuf_len;
        return got;
    }
}

// Appends bytes at h.pos to the gathered run, or starts a new run.
bool put_bytes(DosHandle& h, const unsigned char* data, size_t n)
{
    if (n == 0)
        return true;
    forget_reads_of_others(h);
    // The read buffer may hold the old bytes of this range.
    if (h.rbuf_len > 0 && h.pos < h.rbuf_start + static_cast<off_t>(h.rbuf_len) &&
        h.pos + static_cast<off_t>(n) > h.rbuf_start)
        h.rbuf_len = 0;
    off_t run_end = h.run_start + static_cast<off_t>(h.run_len);
    bool joins = h.run_len > 0 && h.pos >= h.run_start && h.pos <= run_end &&
                 h.pos + static_cast<off_t>(n) <= h.run_start + static_cast<off_t>(kWriteRun);
    if (!joins) {
        if (!flush_run(h))
            return false;
        if (n >= kWriteRun) {
            bool ok = write_all_at(h.fd, data, n, h.pos);
            forget_reads_of_others(h);
            if (!ok) {
                h.write_failed = true;
                return false;
            }
            h.pos += static_cast<off_t>(n);
            return true;
        }
        h.run_start = h.pos;
    }
    size_t at = static_cast<size_t>(h.pos - h.run_start);
    std::memcpy(h.wbuf.get() + at, data, n);
    h.run_len = std::max(h.run_len, at + n);
    h.pos += static_cast<off_t>(n);
    return true;
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The name in directory dir that equals name when case is ignored; the exact name first,
// then the smallest of the case-blind matches so that the choice does not depend on the
// order of the directory.
bool find_case_blind(const std::string& dir, const std::string& name, std::string& found)
{
    std::string exact = dir.empty() ? name : dir + "/" + name;
    if (exists(exact)) {
        found = name;
        return true;
    }
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return false;
    bool any = false;
    while (struct dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, name.c_str()) != 0)
            continue;
        if (!any || std::strcmp(e->d_name, found.c_str()) < 0)
            found = e->d_name;
        any = true;
    }
    ::closedir(d);
    return any;
}

}  // namespace

namespace {

bool has_drive(const char* dos_path)
{
    return std::isalpha(static_cast<unsigned char>(dos_path[0])) && dos_path[1] == ':';
}

// The host path of `rest` (a DOS path without its drive) below `root` (empty: the current
// directory).
std::string host_path_below(std::string root, const char* rest)
{
    // Each drive's current directory is its root, so a rooted and an unrooted path name the
    // same place; ".." stops at the root as it does on DOS.
    struct Part {
        std::string name;
        bool exists;
    };
    std::vector<Part> parts;
    auto path_of = [&](size_t n) {
        std::string p = root;
        for (size_t i = 0; i < n; ++i) {
            if (!p.empty() && p.back() != '/')
                p += '/';
            p += parts[i].name;
        }
        return p;
    };
    const char* s = rest;
    while (*s != '\0') {
        const char* e = s;
        while (*e != '\0' && *e != '\\' && *e != '/')
            ++e;
        std::string name(s, static_cast<size_t>(e - s));
        s = (*e == '\0') ? e : e + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        bool parent_exists = parts.empty() || parts.back().exists;
        std::string found;
        if (parent_exists && find_case_blind(path_of(parts.size()), name, found))
            parts.push_back({found, true});
        else
            parts.push_back({name, false});
    }
    std::string host = path_of(parts.size());
    return host.empty() ? std::string(".") : host;
}

// FWRITER_APPEND: where a file named without a drive letter is looked for when the current
// directory does not have it; empty for none.
std::string append_root()
{
    const char* value = std::getenv("FWRITER_APPEND");
    std::string root = value ? value : "";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

}  // namespace

std::string dos_host_path(const char* dos_path)
{
    if (dos_path == nullptr)
        dos_path = "";
    if (has_drive(dos_path))
        return host_path_below(drive_root(dos_path[0]), dos_path + 2);
    return host_path_below("", dos_path);
}

int dos_open(const char* dos_path, DosOpen mode)
{
    flush_others(nullptr);
    int slot = -1;
    for (int i = 0; i < kMaxHandles; ++i)
        if (!handles[i].in_use) {
            slot = i;
            break;
        }
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }

    int flags = O_CLOEXEC;
    bool can_read = false, can_write = false, text = false;
    switch (mode) {
    case DosOpen::read_text:
        flags |= O_RDONLY;
        can_read = text = true;
        break;
    case DosOpen::read_binary:
        flags |= O_RDONLY;
        can_read = true;
        break;
    case DosOpen::read_write_binary:
        flags |= O_RDWR;
        can_read = can_write = true;
        break;
    case DosOpen::write_create:
        flags |= O_WRONLY | O_CREAT;
        can_write = true;
        break;
    case DosOpen::create_text:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        can_write = text = true;
        break;
    }

    const auto open_host = [flags](const std::string& host) {
        int fd;
        do {
            fd = ::open(host.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = open_host(dos_host_path(dos_path));
    // An existing file named without a drive letter is looked for in FWRITER_APPEND next; a
    // file is only ever made in the current directory.
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT) == 0 && dos_path != nullptr && !has_drive(dos_path)) {
        const std::string root = append_root();
        if (!root.empty()) {
            fd = open_host(host_path_below(root, dos_path));
            if (fd < 0)
                errno = ENOENT;
        }
    }
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }

    DosHandle& h = handles[slot];
    h = DosHandle{};
    if (can_read)
        h.rbuf.reset(new (std::nothrow) unsigned char[kReadBuffer]);
    if (can_write)
        h.wbuf.reset(new (std::nothrow) unsigned char[kWriteRun]);
    if ((can_read && !h.rbuf) || (can_write && !h.wbuf)) {
        ::close(fd);
        h = DosHandle{};
        errno = ENOMEM;
        return -1;
    }
    if (can_write)
        restore_register(write_back_at_exit);
    h.in_use = true;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.fd = fd;
    h.can_read = can_read;
    h.can_write = can_write;
    h.text = text;
    note_shared_files();
    return slot;
}

namespace {

// Opens the read window at the position when the buffer holds it and no other handle on the
// same file has bytes on the way.
void open_window(DosHandle& h)
{
    if (h.pos < h.rbuf_start || h.pos >= h.rbuf_start + static_cast<off_t>(h.rbuf_len) || !coherent(h))
        return;
    const unsigned char* from = h.rbuf.get() + (h.pos - h.rbuf_start);
    const unsigned char* to = h.rbuf.get() + h.rbuf_len;
    if (h.text) {
        to = h.rbuf.get() + h.rbuf_ctrlz;
        if (from >= to)
            return;
        if (const void* cr = std::memchr(from, kCR, static_cast<size_t>(to - from)))
            to = static_cast<const unsigned char*>(cr);
    }
    if (from < to) {
        h.fast = from;
        h.fast_end = to;
    }
}

int read_slow(DosHandle& h, unsigned char* out, size_t n);

// Everything but a byte from the read window, kept out of line so that the one-byte read
// stays a few instructions.
[[gnu::noinline]] int read_outside_window(int handle, unsigned char* out, size_t n)
{
    DosHandle* hp = handle_of(handle);
    if (hp == nullptr || !hp->can_read) {
        errno = EBADF;
        return -1;
    }
    close_window(*hp);
    const int got = read_slow(*hp, out, std::min<size_t>(n, 0x7FFFFFFF));
    open_window(*hp);
    return got;
}

}  // namespace

int dos_read(int handle, void* buffer, size_t n)
{
    // One byte from the read window: the text file reader's usual call.
    if (n == 1 && static_cast<unsigned>(handle) < static_cast<unsigned>(kMaxHandles)) {
        DosHandle& h = handles[handle];
        if (h.fast != h.fast_end) {
            *static_cast<unsigned char*>(buffer) = *h.fast++;
            return 1;
        }
    }
    return read_outside_window(handle, static_cast<unsigned char*>(buffer), n);
}

namespace {

int read_slow(DosHandle& h, unsigned char* out, size_t n)
{
    flush_others(&h);
    flush_run(h);  // a failed write-back is reported by the next write or the close
    size_t done = 0;
    while (done < n) {
        // A failed read is an error, whatever came before it in this call: as with the DOS
        // read service, a short count means the end of the file and nothing else.
        ssize_t avail = buffered_at_pos(h);
        if (avail < 0)
            return -1;
        if (avail == 0)
            break;
        const unsigned char* src = h.rbuf.get() + (h.pos - h.rbuf_start);
        if (!h.text) {
            size_t take = std::min(static_cast<size_t>(avail), n - done);
            std::memcpy(out + done, src, take);
            done += take;
            h.pos += static_cast<off_t>(take);
            continue;
        }
        // Text: CR is dropped, and a Ctrl-Z ends the file where it stands (it is not taken,
        // so every later read ends there too).
        size_t i = 0;
        bool at_end = false;
        while (i < static_cast<size_t>(avail) && done < n) {
            unsigned char c = src[i];
            if (c == kEndOfText) {
                at_end = true;
                break;
            }
            ++i;
            if (c != kCR)
                out[done++] = c;
        }
        h.pos += static_cast<off_t>(i);
        if (at_end)
            break;
    }
    return static_cast<int>(done);
}

}  // namespace

int dos_write(int handle, const void* data, size_t n)
{
    DosHandle* hp = handle_of(handle);
    if (hp == nullptr || !hp->can_write) {
        errno = EBADF;
        return -1;
    }
    DosHandle& h = *hp;
    close_window(h);
    if (h.write_failed)
        return -1;
    n = std::min<size_t>(n, 0x7FFFFFFF);
    flush_others(&h);
    const unsigned char* src = static_cast<const unsigned char*>(data);
    if (!h.text)
        return put_bytes(h, src, n) ? static_cast<int>(n) : -1;
    // Text: every LF goes to the file as CR LF.
    static const unsigned char crlf[2] = {kCR, kLF};
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        if (src[i] != kLF)
            continue;
        if (!put_bytes(h, src + from, i - from) || !put_bytes(h, crlf, 2))
            return -1;
        from = i + 1;
    }
    return put_bytes(h, src + from, n - from) ? static_cast<int>(n) : -1;
}

long dos_seek(int handle, long offset)
{
    DosHandle* hp = handle_of(handle);
    if (hp == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    close_window(*hp);
    hp->pos = static_cast<off_t>(offset);
    return offset;
}

long dos_size(int handle)
{
    DosHandle* hp = handle_of(handle);
    if (hp == nullptr) {
        errno = EBADF;
        return -1;
    }
    flush_others(hp);
    struct stat st;
    if (::fstat(hp->fd, &st) != 0)
        return -1;
    // Bytes written through this handle and not yet written back count as the file's.
    const off_t run_end = hp->run_len > 0 ? hp->run_start + static_cast<off_t>(hp->run_len) : 0;
    return static_cast<long>(std::max<off_t>(st.st_size, run_end));
}

int dos_close(int handle)
{
    DosHandle* hp = handle_of(handle);
    if (hp == nullptr) {
        errno = EBADF;
        return -1;
    }
    DosHandle& h = *hp;
    close_window(h);
    flush_others(&h);
    bool ok = !h.can_write || flush_run(h);
    if (::close(h.fd) != 0 && errno != EINTR)
        ok = false;
    h = DosHandle{};
    note_shared_files();
    return ok ? 0 : -1;
}
