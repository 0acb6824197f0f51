// Processor use of a waiting writer (fwriter13), from /proc over a window of several seconds:
// at the menu, at an ESC wait, during the request without ACK check, during an ACK wait whose
// target never answers (the tick runs), and during that wait on a device that takes no bytes.
//
// `bench_wait_cpu floor [--busy] [rounds [case]]` states a writer's use as a ratio to the floor program
// (bench/floor) doing the least the same job needs, running beside it and measured over the same
// windows (median of the rounds' ratios, default 3): a paced send (item 4 against fwtarget
// --pace, against 16 bytes every 16 character times) and an unanswered item 3 with line 30 at
// 10 and at 1 (against 3 bytes every tick), for fwriter13 at 115200 bit/s 8E1 and fwriterk at
// 38400. --busy: with a busy loop on every other core; a case name (send13, item3-13-10,
// item3-13-1, sendk, item3-k-10, item3-k-1) runs that case alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_use.h"
#include "bench/median.h"
#include "support/harness.h"
#include "support/pty_peer.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;
constexpr auto kWindow = 6s;

// The writer's use over the window, after it has settled into its wait: every thread's time run,
// in nanoseconds (the clock ticks of /proc/PID/stat are too coarse for a tenth of a per cent).
void report(const char* what, pid_t pid)
{
    const bench::Use use = bench::measure_process(pid, kWindow, 500ms);
    std::printf("%-46s: %5.2f %% of one core over %lld s, %s\n", what, 100 * use.share,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()),
                bench::describe_wakeups(use).c_str());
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
    report(what, session.pid());
}

// An unanswered item 3 with line 30 at 1 on a device that takes no bytes (the far end is open and
// never reads): measured once the trace says that the device takes nothing, when every request
// it refuses is dropped.
void run_stalled()
{
    const char* what = "item 3, line 30 at 1, a device taking no bytes";
    PtyPeer line;  // never read
    TempDir dir;
    dir.write("WM.DAT", "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n30:1\r\n50:600000\r\n70:C:\\NONE\\IMAGE.BIN\r\n");
    const std::string trace = dir.path() + "/com1.trace";
    PtySession session;
    session.start({bin_path("fwriter13"), "WM.DAT"}, {{"FWRITER_COM1", line.path()}, {"FWRITER_TRACE", trace}},
                  dir.path());
    if (!session.wait_for("Select Number")) {
        std::printf("%-46s: the menu did not come\n", what);
        return;
    }
    session.send("3\r");
    // The pseudo-terminal fills at a byte a tick, then the device is given 2 s.
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (read_file(trace).find("the device takes no bytes") == std::string::npos) {
        if (std::chrono::steady_clock::now() > give_up) {
            std::printf("%-46s: the device never stalled\n", what);
            return;
        }
        std::this_thread::sleep_for(500ms);
    }
    report(what, session.pid());
}

}  // namespace

constexpr auto kFloorWindow = 3s;

struct Compared {
    std::vector<double> ratios;
    bench::Use writer, floor;  // of the last round
};

void print(const char* what, const Compared& c, double goal)
{
    const double r = bench::median(c.ratios);
    std::printf("%-44s ratio %.2f", what, r);
    if (c.ratios.size() > 1)
        std::printf(" (rounds %.2f to %.2f)", *std::min_element(c.ratios.begin(), c.ratios.end()),
                    *std::max_element(c.ratios.begin(), c.ratios.end()));
    if (goal > 0)
        std::printf(" (goal <= %.1f: %s)", goal, r <= goal ? "met" : "MISSED");
    std::printf("\n    writer %s\n    floor  %s\n", bench::describe(c.writer).c_str(),
                bench::describe(c.floor).c_str());
}

// Item 3 whose target never answers, on a paced pseudo-terminal, line 30 at `txtime`.
Compared unanswered_item3(const std::string& deliverable, int txtime, int rounds)
{
    Compared c;
    PtyPeer line;
    line.record();
    TempDir dir;
    const unsigned rate = program_test::limits_of(deliverable).rate;
    dir.write("WM.DAT", "20:" + std::to_string(rate) + "\r\n21:2\r\n22:1\r\n23:8\r\n30:" + std::to_string(txtime) +
                            "\r\n50:600000\r\n70:C:\\NONE\\IMAGE.BIN\r\n");
    PtySession session;
    session.start({bin_path(deliverable), "WM.DAT"}, {{"FWRITER_COM1", line.path()}}, dir.path());
    if (!session.wait_for("Select Number")) {
        std::printf("%s: no menu\n%s\n", deliverable.c_str(), session.screen().c_str());
        return c;
    }
    const size_t from = session.mark();
    session.send("3\r");
    const std::string code21 = message_text(deliverable, 21);
    if (!session.wait_for(code21.substr(0, code21.find('\n')), 10s, from)) {
        std::printf("%s: item 3 did not start\n%s\n", deliverable.c_str(), session.screen().c_str());
        return c;
    }
    bench::FloorRun floor({"tick"}, std::chrono::seconds(10 + rounds * 4));
    for (int r = 0; r < rounds; ++r) {
        const bench::SideBySide m = bench::measure_side_by_side(session.pid(), floor.pid(), kFloorWindow);
        c.writer = m.writer;
        c.floor = m.floor;
        c.ratios.push_back(m.ratio());
    }
    if (!floor.stop())
        c.ratios.clear();  // the floor program did not run its course
    return c;
}

// Item 4 on fwtarget --pace, a range of about five seconds of line; measured from a second in.
Compared paced_send(const std::string& deliverable, int rounds)
{
    Compared c;
    const unsigned rate = program_test::limits_of(deliverable).rate;
    const size_t bytes = (static_cast<size_t>(rate / 11 * 5) / 8192 + 1) * 8192;
    const auto data = program_test::make_data(bytes);
    for (int r = 0; r < rounds; ++r) {
        bench::FloorRun floor({"paced", std::to_string(rate)}, 60s);
        bench::SideBySide m;
        const auto run = program_test::program_once(deliverable, data, true, 60s, [&](pid_t pid) {
            m = bench::measure_side_by_side(pid, floor.pid(), kFloorWindow, 1000ms);
        });
        if (!run.error.empty()) {
            std::printf("%s item 4: %s\n", deliverable.c_str(), run.error.c_str());
            return c;
        }
        if (!floor.stop())
            return c;
        c.writer = m.writer;
        c.floor = m.floor;
        c.ratios.push_back(m.ratio());
    }
    return c;
}

int floor_comparison(bool busy, int rounds, const std::string& only)
{
    struct Case {
        const char* name;
        const char* what;
        const char* deliverable;
        int txtime;  // line 30 of an unanswered item 3; 0: a paced send
        double goal;
    };
    const Case cases[] = {
        {"send13", "fwriter13 paced send, 115200 bit/s 8E1", "fwriter13", 0, 1.3},
        {"item3-13-10", "fwriter13 unanswered item 3, line 30 at 10", "fwriter13", 10, 1.2},
        {"item3-13-1", "fwriter13 unanswered item 3, line 30 at 1", "fwriter13", 1, 1.5},
        {"sendk", "fwriterk paced send, 38400 bit/s 8E1", "fwriterk", 0, 0},
        {"item3-k-10", "fwriterk unanswered item 3, line 30 at 10", "fwriterk", 10, 0},
        {"item3-k-1", "fwriterk unanswered item 3, line 30 at 1", "fwriterk", 1, 0},
    };
    bench::BusyOtherCores load(busy);
    std::printf("against the floor, %s, median of %d rounds of %lld s:\n",
                busy ? "a busy loop on every other core" : "quiet", rounds,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kFloorWindow).count()));
    for (const Case& c : cases)
        if (only.empty() || only == c.name)
            print(c.what, c.txtime ? unanswered_item3(c.deliverable, c.txtime, rounds) : paced_send(c.deliverable, rounds),
                  c.goal);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "floor") {
        const bool busy = argc >= 3 && std::string(argv[2]) == "--busy";
        const int at = busy ? 3 : 2;
        return floor_comparison(busy, argc > at ? std::max(1, std::atoi(argv[at])) : 3,
                                argc > at + 1 ? argv[at + 1] : "");
    }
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
    // With an argument (menu, esc, item1, ack, stalled) only that case runs.
    for (const Case& c : cases)
        if (argc < 2 || std::string(argv[1]) == c.name)
            run(c.what, c.keys, c.wait_text);
    if (argc < 2 || std::string(argv[1]) == "stalled")
        run_stalled();
    return 0;
}
