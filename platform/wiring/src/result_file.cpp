#include "platform/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/restore.h"
#include "platform/wiring.h"

namespace {

int g_result_fd = -1;

}  // namespace

void result_file_open()
{
    if (g_result_fd >= 0)
        return;
    const std::string path = result_file_path();
    if (path.empty())
        return;
    g_result_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (g_result_fd >= 0)
        return;
    const int error = errno;
    restore_run_all();
    std::fprintf(stderr, "cannot open the result file %s: %s\n", path.c_str(), std::strerror(error));
    machine_exit(1);
}

bool result_file_active()
{
    return g_result_fd >= 0;
}

void result_file_append(std::string_view line)
{
    if (g_result_fd < 0)
        return;
    // O_APPEND places the whole line at the file's end; a second write would let another
    // writer's line in between, so a short write is not continued.
    while (write(g_result_fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}
