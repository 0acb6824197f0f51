/*
 * Drives the writer program through its menu in a PtySession, with a TargetSim at the other end of
 * its line. start() must succeed before items are run; run_item() then begins an item and waits
 * for its outcome, and back_to_menu() readies the next. Steps note an offset into the screen text
 * before typing and search from there, so text left by earlier items is not taken for an answer. A
 * failed step leaves its reason in failure_ and returns false or nullopt. The free functions build
 * parameter files and images and read traces.
 */
#include "support/writer_run.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace fwtest {

using namespace std::chrono_literals;

WriterRun::WriterRun(WriterSetup setup) : setup_(std::move(setup)) {}

WriterRun::~WriterRun() = default;

// Returns false so that a step can end with `return fail(...)`; a later failure replaces the
// reason.
bool WriterRun::fail(const std::string& why)
{
    failure_ = why;
    return false;
}

bool WriterRun::start()
{
    dir_.write(kParameterFile, parameter_text(setup_.parameters, setup_.rate));
    std::vector<std::string> options{"--quiet", "--flash", flash_path(), "--log", log_path()};
    options.insert(options.end(), setup_.target_options.begin(), setup_.target_options.end());
    try {
        // The target comes before the program, which needs the pseudo-terminal path as
        // FWRITER_COM1.
        target_ = std::make_unique<TargetSim>(options);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    EnvAdditions env{{"FWRITER_COM1", target_->pty_path()}, {"FWRITER_DRIVE_C", dir_.path()}};
    if (setup_.trace)
        env.emplace_back("FWRITER_TRACE", trace_path());
    env.insert(env.end(), setup_.env.begin(), setup_.env.end());
    session_.start({bin_path(setup_.deliverable), kParameterFile}, env, dir_.path());
    if (!session_.wait_for(kMenuEnd, 10s))
        return fail("no menu after the start");
    return true;
}

size_t WriterRun::choose(int item)
{
    // Taken before the keys are sent; taken after, it could lie beyond a quick answer.
    const size_t from = session_.mark();
    session_.send(std::to_string(item) + "\r");
    return from;
}

bool WriterRun::write_mode()
{
    const size_t from = choose(3);
    if (!session_.wait_for(kMenuEnd, 10s, from))
        return fail("item 3 did not come back to the menu");
    // The menu comes back either way, so the END / Return text on the way to it is what tells a
    // missing ACK.
    if (session_.screen().find(kEndReturn, from) != std::string::npos)
        return fail("item 3 got no write-mode ACK");
    return true;
}

std::optional<size_t> WriterRun::begin_item(int item, const std::string& name_keys)
{
    const size_t from = choose(item);
    // Only items 4 and 5 are given a file name; for the others name_keys is not used.
    if (item != 4 && item != 5)
        return from;
    if (!session_.wait_for(kNamePromptLabel, 10s, from)) {
        fail("no file-name prompt for item " + std::to_string(item));
        return std::nullopt;
    }
    // Lies after the prompt and before the name, so the outcome is searched for in what follows
    // the typing.
    const size_t typed = session_.mark();
    session_.send(name_keys);
    return typed;
}

std::optional<std::string> WriterRun::outcome(size_t from, std::chrono::milliseconds timeout)
{
    // Searches the whole screen text from the offset, so a marker is found even if the screen has
    // been cleared since.
    const bool ended = wait_until(
        [&] {
            const std::string s = session_.screen();
            return s.find(kEscWait, from) != std::string::npos || s.find(kEndReturn, from) != std::string::npos;
        },
        timeout);
    if (!ended) {
        fail("the item did not end with the ESC wait or the END / Return prompt");
        return std::nullopt;
    }
    return session_.last_screen();
}

std::optional<std::string> WriterRun::run_item(int item, const std::string& name_keys)
{
    const auto from = begin_item(item, name_keys);
    if (!from)
        return std::nullopt;
    return outcome(*from);
}

bool WriterRun::back_to_menu()
{
    // The prompt is looked for after the last clear screen, so one from an earlier screen does not
    // decide the key. END / Return is answered with item 2, the ESC wait with ESC.
    const bool end_return = session_.last_screen().find(kEndReturn) != std::string::npos;
    const size_t from = session_.mark();
    session_.send(end_return ? "2\r" : "\x1b");
    if (!session_.wait_for(kMenuEnd, 10s, from))
        return fail("the menu did not come back");
    return true;
}

bool WriterRun::finish()
{
    session_.send("8\r");
    const auto status = session_.wait_exit(10s);
    if (!status)
        return fail("the program did not end after item 8");
    if (!status->exited_with(0))
        return fail("the program ended with " + status->describe());
    return true;
}

std::string WriterRun::target_log() const
{
    // Read anew on each call, so lines added since show up; a file that cannot be opened gives "".
    std::ifstream in(log_path(), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool WriterRun::wait_log(const std::string& text, std::chrono::milliseconds timeout) const
{
    return wait_until([&] { return target_log().find(text) != std::string::npos; }, timeout);
}

void WriterRun::stop_target()
{
    if (target_)
        target_->stop();
}

std::string WriterRun::stop_target_and_read_flash()
{
    // Ended first, so the simulator is no longer writing the file when it is read.
    stop_target();
    return read_file(flash_path());
}

std::string parameter_text(const std::vector<std::string>& lines, unsigned rate)
{
    // Rate 9600 and the line "30:1" give "20:9600", "21:2", "22:1", "23:8" and "30:1", each ended
    // by CR LF.
    std::string text = "20:" + std::to_string(rate) + "\r\n21:2\r\n22:1\r\n23:8\r\n";
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// Size 6, fill 0xff, from 2 and data "AB" give ff ff 41 42 ff ff; data running past the size is
// cut off.
std::string image_with(size_t size, uint8_t fill, uint32_t from, const std::string& data)
{
    std::string image(size, static_cast<char>(fill));
    for (size_t i = 0; !data.empty() && from + i < size && i < data.size(); ++i)
        image[from + i] = data[i];
    return image;
}

// Sums the bytes from `from` up to but not including `to`, or to the end of the string if that
// comes first; the sum wraps at 32 bits.
uint32_t byte_sum(const std::string& bytes, size_t from, size_t to)
{
    uint32_t sum = 0;
    // Without the cast a byte of 0xff would count as -1 where char is signed.
    for (size_t i = from; i < bytes.size() && i < to; ++i)
        sum += static_cast<uint8_t>(bytes[i]);
    return sum;
}

std::string hex8(uint32_t value)
{
    // Eight digits and the closing NUL: 0x1a2b gives "00001A2B".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string random_bytes(std::mt19937& rng, size_t n)
{
    std::string bytes(n, '\0');
    // Keeps the low 8 bits of one draw per byte. The caller's generator moves on, so the next call
    // gives different bytes.
    for (char& b : bytes)
        b = static_cast<char>(rng());
    return bytes;
}

std::string random_bytes(uint32_t seed, size_t n)
{
    // A fresh generator for each call: the same seed and length give the same bytes.
    std::mt19937 rng(seed);
    return random_bytes(rng, n);
}

std::vector<TraceLine> read_com_trace(const std::string& path)
{
    // A line: the time stamp, a space, "TX" or "RX" and up to 16 groups " xx" in a fixed-width
    // column, then the bytes as characters; other lines are the line settings and notes.
    std::vector<TraceLine> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        double at = 0;
        int consumed = 0;
        // %n is not counted in sscanf's result, so 1 means that the time was read, and `consumed`
        // is then where the direction starts.
        if (std::sscanf(line.c_str(), "%lf %n", &at, &consumed) != 1 || consumed == 0)
            continue;
        const std::string rest = line.substr(static_cast<size_t>(consumed));
        if (rest.compare(0, 2, "TX") != 0 && rest.compare(0, 2, "RX") != 0)
            continue;
        lines.push_back({rest[0] == 'T', at, {}});
        // "0.125 TX 1b 41", padding and characters give bytes 1b and 41: the groups start at 2 and
        // 5, and at 8 a space follows a space, which ends the loop before the character column.
        for (size_t pos = 2;
             pos + 2 < rest.size() && rest[pos] == ' ' && std::isxdigit(static_cast<unsigned char>(rest[pos + 1])) &&
             std::isxdigit(static_cast<unsigned char>(rest[pos + 2]));
             pos += 3)
            lines.back().bytes.push_back(static_cast<uint8_t>(std::stoi(rest.substr(pos + 1, 2), nullptr, 16)));
    }
    return lines;
}

}  // namespace fwtest
