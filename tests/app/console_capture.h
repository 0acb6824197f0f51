#pragma once
// Runs a piece of the shell with its keyboard fed from a pipe and its screen captured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/console.h"
#include "support/files.h"
#include "support/screen_text.h"

class ConsoleCapture {
public:
    ConsoleCapture()
    {
        // One pipe for the whole run: the console may read ahead, and never sees an end of input.
        if (keys_in_ < 0) {
            int fds[2];
            if (pipe(fds) == 0) {
                dup2(fds[0], 0);
                close(fds[0]);
                keys_in_ = fds[1];
            }
        }
    }
    // Types `input`, runs `body` and returns what it showed, raw.
    std::string run_raw(const std::string& input, const std::function<void()>& body)
    {
        if (!input.empty() && write(keys_in_, input.data(), input.size()) < 0)
            return "(pipe write failed)";
        const fwtest::TempDir scratch;
        const int out = ::open(scratch.file("screen").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        fflush(stdout);
        const int saved = dup(1);
        dup2(out, 1);
        body();
        con_flush();
        dup2(saved, 1);
        close(saved);
        std::string text;
        lseek(out, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        close(out);
        return text;
    }
    std::string run(const std::string& input, const std::function<void()>& body)
    {
        return fwtest::strip_control_sequences(run_raw(input, body));
    }

private:
    static inline int keys_in_ = -1;
};
