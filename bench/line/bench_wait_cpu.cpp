// Processor use of a waiting writer (fwriter13), from /proc over a window of several seconds:
// at the menu, at an ESC wait, during the request without ACK check, and during an ACK wait
// whose target never answers (the tick runs).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/pty_peer.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;
constexpr auto kWindow = 6s;

struct Use {
    double percent = 0;        // of one core
    double wakeups_per_s = 0;  // the writer's threads switched in, a second
};

Use measure(PtySession& session)
{
    std::this_thread::sleep_for(500ms);  // settle into the wait
    const double before = process_cpu_seconds(session.pid());
    const uint64_t wakeups_before = process_wakeups(session.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const double used = process_cpu_seconds(session.pid()) - before;
    const uint64_t wakeups = process_wakeups(session.pid()) - wakeups_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {100.0 * used / wall, static_cast<double>(wakeups) / wall};
}

void run(const char* what, const char* keys, const char* wait_text)
{
    PtyPeer line;  // the far end takes everything and never answers
    line.record();
    TempDir dir;
    dir.write("WM.DAT", "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n30:10\r\n50:600000\r\n70:C:\\NONE\\IMAGE.BIN\r\n");
    PtySession session;
    session.start({bin_path("fwriter13"), "WM.DAT"}, {{"FWRITER_COM1", line.path()}}, dir.path());
    if (!session.wait_for("Select Number")) {
        std::printf("%-44s: the menu did not come\n", what);
        return;
    }
    const size_t from = session.mark();
    if (*keys)
        session.send(keys);
    if (*wait_text && !session.wait_for(wait_text, 10s, from)) {
        std::printf("%-44s: '%s' did not come\n", what, wait_text);
        return;
    }
    const Use use = measure(session);
    std::printf("%-46s: %5.2f %% of one core over %lld s, %5.0f wake-ups a second\n", what, use.percent,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()),
                use.wakeups_per_s);
}

}  // namespace

int main(int argc, char** argv)
{
    struct Case {
        const char* name;
        const char* what;
        const char* keys;
        const char* wait_text;
    };
    const Case cases[] = {
        {"menu", "at the menu", "", ""},
        {"esc", "at an ESC wait (item 5 without sources)", "5\r", "(Return to Menu with ESC key.)"},
        {"item1", "item 1, request until ESC (tick running)", "1\r", "Sending Write-Mode request"},
        {"ack", "item 3, ACK wait, target silent (tick running)", "3\r", "Sending Write-Mode request"},
    };
    // With an argument (menu, esc, item1, ack) only that case runs.
    for (const Case& c : cases)
        if (argc < 2 || std::string(argv[1]) == c.name)
            run(c.what, c.keys, c.wait_text);
    return 0;
}
