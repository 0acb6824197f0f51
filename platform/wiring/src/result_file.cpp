#include "platform/result_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/restore.h"
#include "platform/wiring.h"

namespace {

int g_result_fd = -1;
bool g_regular = false;    // a file that a torn line can be cut from; a FIFO or a device cannot
bool g_loss_said = false;  // the loss is said once, until a record is written whole again

void say_loss(int error)
{
    if (g_loss_said)
        return;
    g_loss_said = true;
    // Standard output is the writer's screen: the loss goes to standard error, one line.
    std::fprintf(stderr, "%s: a result record was lost: %s\n", program_invocation_short_name, std::strerror(error));
    std::fflush(stderr);
}

[[noreturn]] void refuse(const std::string& path, int error)
{
    restore_run_all();
    std::fprintf(stderr, "cannot open the result file %s: %s\n", path.c_str(), std::strerror(error));
    restore_exit(1);
}

ssize_t write_retrying(const char* bytes, size_t n)
{
    for (;;) {
        const ssize_t wrote = write(g_result_fd, bytes, n);
        if (wrote >= 0 || errno != EINTR)
            return wrote;
    }
}

}  // namespace

void result_file_open()
{
    if (g_result_fd >= 0)
        return;
    const std::string path = result_file_path();
    if (path.empty())
        return;
    // A reader that goes away makes a write fail with EPIPE, which is a lost record, not the end
    // of the writer in the middle of an item.
    signal(SIGPIPE, SIG_IGN);
    // Without O_NONBLOCK a FIFO nobody reads would hold the start here, deaf to Ctrl-C; with it
    // such a FIFO is refused at once (ENXIO).
    g_result_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (g_result_fd < 0)
        refuse(path, errno);
    struct stat st {};
    const int flags = fcntl(g_result_fd, F_GETFL);
    if (fstat(g_result_fd, &st) != 0 || flags < 0 || fcntl(g_result_fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(g_result_fd);
        g_result_fd = -1;
        refuse(path, error);
    }
    g_regular = S_ISREG(st.st_mode);
}

bool result_file_active()
{
    return g_result_fd >= 0;
}

void result_file_append(std::string_view line)
{
    if (g_result_fd < 0)
        return;
    // O_APPEND places the whole line at the file's end in one write, so that writers sharing the
    // file never mix their lines.
    const ssize_t wrote = write_retrying(line.data(), line.size());
    if (wrote == static_cast<ssize_t>(line.size())) {
        g_loss_said = false;
        return;
    }
    int error = wrote < 0 ? errno : ENOSPC;
    if (wrote > 0 && g_regular) {
        // A full disk took part of the line: the file is cut back to where the line began (the
        // offset after an appending write is its end), so that no torn line is left.
        const off_t end = lseek(g_result_fd, 0, SEEK_CUR);
        if (end >= wrote && ftruncate(g_result_fd, end - wrote) == 0) {
            say_loss(error);
            return;
        }
        error = errno;
    } else if (wrote > 0) {
        // A pipe's reader has the beginning already: the rest follows, so that it reads one line.
        size_t done = static_cast<size_t>(wrote);
        while (done < line.size()) {
            const ssize_t more = write_retrying(line.data() + done, line.size() - done);
            if (more <= 0) {
                error = more < 0 ? errno : EIO;
                break;
            }
            done += static_cast<size_t>(more);
        }
        if (done == line.size()) {
            g_loss_said = false;
            return;
        }
    }
    say_loss(error);
}
