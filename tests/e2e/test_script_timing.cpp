// A writer driven by a script on a pipe: while it waits (for its target, for the operator's ESC)
// the keys that wait in the pipe do not keep it busy, and a wait that only a key can end ends,
// as after item 8, when the script has ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/pty_peer.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

// Line 50: some 4 s for the write-mode ACK, longer than the test looks.
const std::vector<std::string> kWaitLines = {"50:4000", "70:C:\\IMAGE.BIN"};

// Item 3 waits for an ACK that never comes (the line's far end reads and never answers), with
// the keys of what follows already in the pipe: the processor time of the waiting writer.
double cpu_share_while_item_three_waits(const std::string& script, double seconds)
{
    TempDir dir;
    dir.write(kParameterFile, parameter_text(kWaitLines));
    PtyPeer line;
    int in[2];
    if (pipe(in) != 0)
        throw std::runtime_error("no pipe");
    detail::ChildSetup setup;
    setup.in = in[0];
    setup.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setup.err = setup.out;
    const pid_t pid = detail::spawn({bin_path("fwriter13"), kParameterFile},
                                    {{"FWRITER_COM1", line.path()}, {"FWRITER_COM1_PACED", "1"}}, dir.path(), setup);
    close(in[0]);
    close(setup.out);
    detail::ignore_sigpipe();
    const ssize_t wrote = write(in[1], script.data(), script.size());
    close(in[1]);  // as from printf: the script ends after its last byte
    // The writer reads its parameter file and starts the request; then it only waits.
    std::this_thread::sleep_for(700ms);
    const double before = process_cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double used = process_cpu_seconds(pid) - before;
    kill(pid, SIGTERM);
    const auto status = detail::wait_pid(pid, 10s);
    if (!status)
        kill(pid, SIGKILL);
    EXPECT_EQ(wrote, static_cast<ssize_t>(script.size()));
    EXPECT_TRUE(status.has_value());
    EXPECT_GE(before, 0.0);
    return used / seconds;
}

struct WaitCase {
    const char* name;
    std::string script;
};

// Only "3\n": nothing waits behind the choice; with the rest of a session behind it, the next
// key is one that only the prompts after the wait take.
const WaitCase kWaitCases[] = {
    {"NothingBehind", "3\n"},
    {"KeysBehind", "3\n4\n\n \x1b"
                   "8\n"},
    {"LineEndsBehind", "3\n\n\n\n"},
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ScriptedWait : public ::testing::TestWithParam<WaitCase> {};

// Spinning takes a whole core; the idle between looks takes about 1 %. Processor time comes in
// ticks of 10 ms, and the machine may be loaded: the bound is generous.
TEST_P(ScriptedWait, KeysWaitingInThePipeLetTheWriterIdle)
{
    const double share = cpu_share_while_item_three_waits(GetParam().script, 2.0);
    RecordProperty("cpu_percent", std::to_string(100.0 * share));
    EXPECT_LE(share, 0.10) << 100.0 * share << " % of a core while item 3 waits";
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptedWait, ::testing::ValuesIn(kWaitCases),
                         [](const auto& test) { return std::string(test.param.name); });

// An ESC behind the choice still ends the wait at once.
TEST(ScriptedWait, AnEscBehindTheChoiceEndsTheWaitAtOnce)
{
    TempDir dir;
    dir.write(kParameterFile, parameter_text(kWaitLines));
    PtyPeer line;
    const auto begun = std::chrono::steady_clock::now();
    const ProcessResult r = run_piped({bin_path("fwriter13"), kParameterFile},
                                      "3\n\x1b"
                                      "2\n8\n",
                                      {{"FWRITER_COM1", line.path()}}, dir.path(), 20s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_NE(r.out.find(message_text("fwriter13", 37).substr(0, 10)), std::string::npos) << r.out;
    EXPECT_LT(took, 3.5) << "the ESC waited for the ACK time-out";
}

// Item 1 repeats its request until ESC: a script that ends without one ends the writer there, as
// after item 8.
TEST(ScriptedWait, ItemOneEndsAtTheEndOfTheScript)
{
    const char* const scripts[] = {"1\n", "1",
                                   "3\n\x1b"
                                   "2\n1\n"};
    for (const char* script : scripts) {
        SCOPED_TRACE(testing::PrintToString(std::string(script)));
        TempDir dir;
        dir.write(kParameterFile, parameter_text(kWaitLines));
        PtyPeer line;
        const ProcessResult r = run_piped({bin_path("fwriter13"), kParameterFile}, script,
                                          {{"FWRITER_COM1", line.path()}}, dir.path(), 10s);
        ASSERT_FALSE(r.timed_out) << "item 1 went on after the end of its script";
        EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
