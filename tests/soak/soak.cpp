#include "soak/soak.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "app/catalogue.h"
#include "support/harness.h"
#include "support/wait.h"

namespace fwsoak {

namespace {

using namespace fwtest;
using Clock = std::chrono::steady_clock;

// One tick of the writer's timer: 1229 periods of the 1.193182 MHz clock.
constexpr double kTickMs = 1229.0 * 1000.0 / 1193182.0;

// The time-outs of the parameter file (lines 50 to 54), in ticks.
constexpr int kAckTime = 300;
constexpr int kEndTime = 300;
constexpr int kSectTime = 200;
constexpr int kClearTime = 300;
constexpr int kCheckTime = 300;
constexpr int kLineRate = 38400;
constexpr int kBitsPerChar = 11;  // 8 data bits, even parity, a start and a stop bit

// The write range, written in 128-byte blocks (designation code 1) over one erase block of the
// target; the rest of the target's flash is programmed to 0 at the start of a session. A block
// that lands at a wrong address then programs over data, which the target reports as a verify
// error, instead of landing on erased flash unseen.
constexpr uint32_t kRangeEnd = 0x1000;
constexpr int kBlockSize = 128;
constexpr int kBlocks = kRangeEnd / kBlockSize;
constexpr uint32_t kFlashSize = 0x10000;

// The noise. What the target receives carries the writer's blocks, whose only check is the plain
// sum of their data bytes: a byte lost or doubled shifts the block and the sum always shows it,
// as long as no byte of a block repeats and none is a command head (below). Flipped bits come
// rarely there, since two flips of one bit in opposite directions cancel in a sum; an inserted
// byte equal to the one it pushes out of the block goes unseen, so none are inserted on that way.
// What the target sends is short: all four kinds, often.
const char* const kReceivedNoise = "drop=0.00005,dup=0.00003,flip=0.000005";
const char* const kSentNoise = "drop=0.01,flip=0.002,dup=0.01,insert=0.01";
const char* const kReplyJitterMs = "40";
const char* const kRandomFaults = "0.01:600";  // per command, delays and gaps up to 600 ms
constexpr double kEscChance = 0.08;            // runs in which the operator presses ESC

constexpr const char* kEscWait = "(Return to Menu with ESC key.)\n";
constexpr const char* kEndReturn = "2. Return to Start screen\n";
constexpr const char* kMenuEnd = "Select Number\n";
constexpr const char* kClearScreen = "\x1b[2J";

// The codes each item can end with (0: none, the menu comes back without a message).
const std::set<int>& item_codes(int item)
{
    static const std::set<int> walk_failures = {7,  8,  9,  10, 11, 12, 13, 14, 15, 19, 20,
                                                22, 25, 28, 29, 30, 31, 32, 33, 38, 47};
    static const std::map<int, std::set<int>> table = [] {
        std::map<int, std::set<int>> t;
        t[3] = {0, 18, 37};
        // Item 2 also ends with 52 when the target's full checksum is not the expected one: the
        // writer then shows both checksums rather than a success.
        t[2] = {3, 6, 42, 20, 35, 52, 53, 54};
        t[4] = {56, 3, 6, 42, 20, 34, 35, 39};
        t[2].insert(walk_failures.begin(), walk_failures.end());
        t[4].insert(walk_failures.begin(), walk_failures.end());
        t[6] = {52, 20, 35, 53, 54};
        t[7] = {27, 20, 35, 39};
        return t;
    }();
    return table.at(item);
}

// The longest an item may take: the time-outs of its exchanges, the time the line needs for its
// bytes, and a second.
std::chrono::milliseconds item_bound(int item)
{
    double ticks = 0, bytes = 8;
    switch (item) {
    case 3: ticks = kAckTime; break;
    case 6:
    case 7: ticks = kCheckTime; break;
    default:
        ticks = 2 * kSectTime + kClearTime + 2 * kEndTime + kCheckTime;
        bytes = 2 + 2 + 6 + kBlocks * (4 + kBlockSize) + 5 + 5;
        break;
    }
    const double ms = ticks * kTickMs + bytes * kBitsPerChar * 1000.0 / kLineRate + 1000.0;
    return std::chrono::milliseconds(static_cast<long>(ms));
}

Wording wording_of(const std::string& deliverable)
{
    if (deliverable == "fwriterk")
        return Wording::older_tu;
    if (deliverable == "hhwriter")
        return Wording::older_hh;
    return Wording::current;
}

// The code whose message the screen shows: its first line against the first line of every
// message of the catalogue, a value in it taken as anything. -1 when none fits.
int code_shown(const std::string& screen, Wording wording)
{
    const std::string line = screen.substr(0, screen.find('\n') + 1);
    const Message* catalogue = catalogue_for(wording);
    for (int code = 2; code < kCodes; ++code) {
        const Message& m = catalogue[code];
        if (m.line_count == 0 || m.lines[0].text == nullptr)
            continue;
        const std::string format = m.lines[0].text;
        const size_t value = format.find('%');
        if (value == std::string::npos) {
            if (line == format)
                return code;
            continue;
        }
        const std::string prefix = format.substr(0, value);
        const std::string suffix = format.substr(format.find_first_of("sx", value) + 1);
        if (line.size() >= prefix.size() + suffix.size() && line.compare(0, prefix.size(), prefix) == 0 &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return code;
    }
    return -1;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The screens written after a point of the output, each starting at a clear screen.
std::vector<std::string> screens_of(const std::string& raw)
{
    std::vector<std::string> screens;
    for (size_t at = raw.find(kClearScreen); at != std::string::npos;) {
        const size_t next = raw.find(kClearScreen, at + 1);
        screens.push_back(strip_control_sequences(raw.substr(at, next == std::string::npos ? next : next - at)));
        at = next;
    }
    return screens;
}

struct Outcome {
    bool seen = false;
    int code = -1;            // 0: the menu came back without a message
    bool end_return = false;  // the END / Return prompt (else the ESC wait or the menu)
    bool menu_after = false;  // the menu is already back behind it
    std::string screen;
};

Outcome outcome_of(const std::string& raw_tail, int item, Wording wording)
{
    Outcome o;
    for (const std::string& screen : screens_of(raw_tail)) {
        if (o.seen) {
            o.menu_after = o.menu_after || ends_with(screen, kMenuEnd);
            continue;
        }
        if (ends_with(screen, kEscWait) || ends_with(screen, kEndReturn)) {
            o = {true, code_shown(screen, wording), ends_with(screen, kEndReturn), false, screen};
        } else if (ends_with(screen, kMenuEnd)) {
            // Only item 3 comes back to the menu without a message; for the others it is wrong.
            o = {true, item == 3 ? 0 : -1, false, true, screen};
        }
    }
    return o;
}

// The two write-data files, alternating from walk to walk so that a range that was not erased
// shows. In every block each byte differs from the others and none is a command head.
std::string write_data(int variant)
{
    std::vector<uint8_t> values;
    for (int v = 1; v < 0xFF; ++v)
        if (!(v >= 0x81 && v <= 0x89) && v != 0xD6)
            values.push_back(static_cast<uint8_t>(v));
    std::string data(kRangeEnd, '\0');
    for (int block = 0; block < kBlocks; ++block)
        for (int i = 0; i < kBlockSize; ++i)
            data[block * kBlockSize + i] = static_cast<char>(values[(i + 13 * block + 100 * variant) % values.size()]);
    return data;
}

uint32_t byte_sum(const std::string& bytes)
{
    uint32_t sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return sum;
}

const std::string& image_a()
{
    static const std::string data = write_data(0);
    return data;
}

const std::string& image_b()
{
    static const std::string data = write_data(1);
    return data;
}

std::string parameter_file()
{
    std::string text = "20:" + std::to_string(kLineRate) + "\r\n21:2\r\n22:1\r\n23:8\r\n30:10\r\n";
    text += "50:" + std::to_string(kAckTime) + "\r\n51:" + std::to_string(kEndTime) + "\r\n";
    text += "52:" + std::to_string(kSectTime) + "\r\n53:" + std::to_string(kClearTime) + "\r\n";
    text += "54:" + std::to_string(kCheckTime) + "\r\n";
    // The target's flash after a walk of A: A over the range, 0 elsewhere.
    text += "60:PROG1\r\n61:1\r\n62:0 1\r\n63:0 1000\r\n70:C:\\A.BIN\r\n72:" + hex8(byte_sum(image_a())) + "\r\n";
    return text;
}

// A writer at its menu with COM1 wired to a noisy target.
class Session {
public:
    Session(const std::string& deliverable, uint32_t seed) : deliverable_(deliverable)
    {
        dir_.write("W.DAT", parameter_file());
        dir_.write("A.BIN", image_a());
        dir_.write("B.BIN", image_b());
        dir_.write("flash.bin", std::string(kFlashSize, '\0'));
        target_ = std::make_unique<TargetSim>(std::vector<std::string>{
            "--quiet", "--flash", dir_.file("flash.bin"), "--flash-size", "64K", "--erase-block", "4K", "--seed",
            std::to_string(seed), "--rx-noise", kReceivedNoise, "--tx-noise", kSentNoise, "--reply-jitter",
            kReplyJitterMs, "--random-faults", kRandomFaults});
        writer_.start({bin_path(deliverable), "W.DAT"},
                      {{"FWRITER_COM1", target_->pty_path()}, {"FWRITER_DRIVE_C", dir_.path()}}, dir_.path());
        ready_ = writer_.wait_for(kMenuEnd, std::chrono::seconds(10));
    }

    bool ready() const { return ready_; }
    // The operator switches the target off and on again: it leaves write mode, keeps its flash.
    void power_cycle_target() { kill(target_->pid(), SIGUSR1); }
    const std::string& deliverable() const { return deliverable_; }
    PtySession& writer() { return writer_; }
    const TempDir& dir() const { return dir_; }

    // The target's flash as it is now: written to its file on request.
    std::string flash()
    {
        auto saved = [this] {
            const std::string out = target_->output();
            int n = 0;
            for (size_t at = out.find("flash saved"); at != std::string::npos; at = out.find("flash saved", at + 1))
                ++n;
            return n;
        };
        const int before = saved();
        kill(target_->pid(), SIGUSR2);
        if (!wait_until([&] { return saved() > before; }, std::chrono::seconds(5)))
            return {};
        return dir_.read("flash.bin");
    }

private:
    std::string deliverable_;
    TempDir dir_;
    std::unique_ptr<TargetSim> target_;
    PtySession writer_;
    bool ready_ = false;
};

struct Run {
    int item;
    Outcome outcome;
    bool hung = false;
    bool writer_ended = false;
    double seconds = 0;
    double bound_seconds = 0;
};

// One item from the menu to its outcome, and back to the menu.
Run run_item(Session& s, int item, std::mt19937& random)
{
    Run run{item, {}};
    PtySession& w = s.writer();
    const Wording wording = wording_of(s.deliverable());
    const size_t from = w.raw().size();
    if (item == 3)
        s.power_cycle_target();  // as the message asks, while the requests go out
    w.send(std::to_string(item) + "\r");
    if (item == 4) {
        const std::string prompt = catalogue_for(wording)[50].lines[3].text;
        const bool asked =
            wait_until([&] { return strip_control_sequences(w.raw().substr(from)).find(prompt) != std::string::npos; },
                       std::chrono::seconds(5));
        if (!asked) {
            run.hung = true;
            return run;
        }
        w.send("C:\\B.BIN\r");
    }
    const auto bound = item_bound(item);
    run.bound_seconds = std::chrono::duration<double>(bound).count();
    const auto start = Clock::now();
    // Now and then the operator presses ESC while the item runs.
    bool esc_due = std::bernoulli_distribution(kEscChance)(random);
    const Clock::time_point esc_at =
        start + std::chrono::milliseconds(std::uniform_int_distribution<long>(0, bound.count() / 3)(random));
    while (!run.outcome.seen) {
        const auto now = Clock::now();
        run.outcome = outcome_of(w.raw().substr(from), item, wording);
        if (run.outcome.seen)
            break;
        if (!w.running()) {
            run.writer_ended = true;
            return run;
        }
        if (now - start > bound) {
            run.hung = true;
            return run;
        }
        if (esc_due && now >= esc_at) {
            w.send("\x1b");
            esc_due = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!run.outcome.menu_after) {
        const size_t back_from = w.raw().size();
        w.send(run.outcome.end_return ? "2\r" : "\x1b");
        const bool back = wait_until(
            [&] {
                const std::string tail = w.raw().substr(back_from);
                return tail.find(kClearScreen) != std::string::npos &&
                       ends_with(strip_control_sequences(after_last_clear(tail)), kMenuEnd);
            },
            std::chrono::seconds(5));
        if (!back)
            run.hung = true;
    }
    return run;
}

std::string describe(const Session& s, const Run& run)
{
    char head[160];
    std::snprintf(head, sizeof head, "%s item %d: code %d after %.2f s (bound %.2f s)", s.deliverable().c_str(),
                  run.item, run.outcome.code, run.seconds, run.bound_seconds);
    return head;
}

}  // namespace

bool SoakFigures::clean() const
{
    return runs > 0 && !stopped && unexpected_codes == 0 && hangs == 0 && writer_ended == 0 && flash_mismatches == 0 &&
           wrong_success == 0;
}

void SoakFigures::print(std::ostream& out) const
{
    out << "soak: " << runs << " runs" << (stopped ? ", stopped by a signal" : "") << "\n";
    for (const auto& [item, seen] : codes) {
        int n = 0;
        for (const auto& [code, count] : seen)
            n += count;
        out << "  item " << item << ": " << n << " runs, codes";
        for (const auto& [code, count] : seen)
            out << " " << (code == 0 ? std::string("none") : std::to_string(code)) << "x" << count;
        out << "\n";
    }
    char slowest[32];
    std::snprintf(slowest, sizeof slowest, "%.0f %%", slowest_share * 100);
    out << "  hangs " << hangs << ", writer ended by itself " << writer_ended << ", codes the item cannot end with "
        << unexpected_codes << "\n  flash compared after code 3: " << flash_checks << ", flash mismatches "
        << flash_mismatches << ", success shown with a wrong flash " << wrong_success << "\n  slowest run: " << slowest
        << " of its bound\n";
    for (const std::string& p : problems)
        out << "  problem: " << p << "\n";
}

SoakFigures run_soak(const SoakOptions& options)
{
    SoakFigures f;
    std::mt19937 random(options.seed);
    static const int kItems[] = {3, 4, 2, 6, 7};
    std::unique_ptr<Session> session;
    int session_runs = 0, sessions = 0;
    for (int n = 0; n < options.runs; ++n) {
        if (options.stop && *options.stop) {
            f.stopped = true;
            break;
        }
        if (!session || session_runs == options.runs_per_session) {
            session.reset();
            const std::string& deliverable = options.deliverables[sessions % options.deliverables.size()];
            session = std::make_unique<Session>(deliverable, options.seed + static_cast<uint32_t>(sessions));
            ++sessions;
            session_runs = 0;
            if (!session->ready()) {
                f.problems.push_back(deliverable + ": no menu at the start:\n" + session->writer().screen());
                ++f.hangs;
                session.reset();
                continue;
            }
        }
        const int item = kItems[session_runs % 5];
        ++session_runs;
        const Run run = run_item(*session, item, random);
        ++f.runs;
        const std::string what = describe(*session, run);
        if (options.progress)
            *options.progress << "run " << f.runs << " " << what << (run.hung ? " HANG" : "") << "\n" << std::flush;
        if (run.hung || run.writer_ended) {
            ++(run.hung ? f.hangs : f.writer_ended);
            const std::string screen = session->writer().screen();
            f.problems.push_back(what + (run.hung ? ": no outcome in time" : ": the writer ended") +
                                 "; the screen ends:\n" + screen.substr(screen.size() > 600 ? screen.size() - 600 : 0));
            session.reset();
            continue;
        }
        ++f.codes[item][run.outcome.code];
        f.slowest_share = std::max(f.slowest_share, run.seconds / run.bound_seconds);
        if (!item_codes(item).count(run.outcome.code)) {
            ++f.unexpected_codes;
            f.problems.push_back(what + ": not a code of the item; its screen:\n" + run.outcome.screen);
        }
        if (run.outcome.code == 3) {
            ++f.flash_checks;
            const std::string& written = item == 4 ? image_b() : image_a();
            const std::string flash = session->flash();
            const bool flash_right = flash.size() >= kRangeEnd && flash.compare(0, kRangeEnd, written) == 0;
            bool record_right = true;
            if (item == 4) {
                const std::string record = "00000000-" + hex8(kRangeEnd) + ":" + hex8(byte_sum(written)) + "\r\n";
                record_right = session->dir().exists("W.SUM") &&
                               session->dir().read("W.SUM").compare(0, record.size(), record) == 0;
            }
            if (!flash_right)
                ++f.flash_mismatches;
            if (!flash_right || !record_right) {
                ++f.wrong_success;
                f.problems.push_back(what + (flash_right ? ": the checksum file's record is wrong"
                                                         : ": the flash differs from the write-data file"));
            }
        }
    }
    return f;
}

}  // namespace fwsoak
