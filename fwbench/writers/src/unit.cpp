/*
 * Runs one writer process in a folder of its own and turns what it reports into the unit's state.
 * start_unit() prepares the folder and forks; the caller then passes what read_lines() takes from
 * the FIFO to take_line(), one line at a time. Once the process has been waited for and the FIFO
 * is drained, end_unit() settles the state from the records, the exit status and stderr.txt, and
 * final_record() copies the result out. Everything is kept in the Unit: `reason` holds the bare
 * text, and show() makes the table's `message` from it.
 */
#include "fwbench/unit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "record/result_record_keys.h"

namespace fwbench {

namespace {

// Names inside the unit folder. fwbench puts the folder in front of them; the writer gets the
// FIFO's bare name, as it runs in that folder.
constexpr const char kFifoName[] = "result.fifo";
constexpr const char kKeysName[] = "keys";
constexpr const char kScreenName[] = "screen.txt";
constexpr const char kStderrName[] = "stderr.txt";

// Reads errno, so it has to be called before anything else can change it.
std::string why(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool write_file(const std::string& path, const std::string& bytes, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, because buffered bytes may reach the disk only now and a full disk
    // shows up here. A failed open or write leaves the stream bad as well.
    out.close();
    if (!out) {
        error = why("cannot write", path);
        return false;
    }
    return true;
}

// The writer's process: a group of its own, so that a Ctrl-C at the terminal reaches fwbench
// only, which then ends every writer with SIGTERM.
[[noreturn]] void exec_writer(const Unit& unit, const WriterJob& job, const std::string& parameter_name, int keys,
                              int screen, int errors)
{
    ::setpgid(0, 0);
    // The writer runs in the unit folder: a device named from fwbench's folder is named whole.
    std::error_code ec;
    const std::string device = std::filesystem::absolute(unit.device, ec);
    // The signal mask outlives exec: a signal blocked in fwbench would stay blocked in the writer,
    // SIGTERM included.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(keys, 0);
    ::dup2(screen, 1);
    ::dup2(errors, 2);
    // Stderr is already the unit's stderr.txt, so this text lands where end_unit() looks for the
    // reason of status 127. _exit leaves without running fwbench's exit handlers or flushing its
    // copied buffers a second time.
    if (::chdir(unit.folder.c_str()) != 0) {
        std::fprintf(stderr, "cannot enter the unit folder %s: %s\n", unit.folder.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::setenv("FWRITER_COM1", ec ? unit.device.c_str() : device.c_str(), 1);
    ::setenv("FWRITER_RESULT", kFifoName, 1);
    // Each unit's COM1 trace in its own folder, under the name's last part: one file for every
    // writer would be truncated by each and get their lines mixed.
    if (const char* trace = std::getenv("FWRITER_TRACE"); trace != nullptr && *trace != '\0') {
        // "/tmp/com1.log" becomes com1.log in the unit folder; "/tmp/" has no last part and
        // becomes trace.txt.
        const std::string name = std::filesystem::path(trace).filename();
        ::setenv("FWRITER_TRACE", name.empty() ? "trace.txt" : name.c_str(), 1);
    }
    // The parameter file is passed by its bare name, since the current folder is now the unit's,
    // where its copy lies.
    const char* name = job.program.c_str();
    char* const argv[] = {const_cast<char*>(name), const_cast<char*>(parameter_name.c_str()), nullptr};
    ::execv(name, argv);
    // Reached only when execv failed, as it does not return otherwise.
    std::fprintf(stderr, "cannot run %s: %s\n", name, std::strerror(errno));
    ::_exit(127);
}

}  // namespace

std::string first_line(const std::string& path)
{
    // A missing or empty file needs no check: getline then leaves the line empty.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string on_one_line(std::string text)
{
    // The line ends at the end go first, so they leave no trailing spaces. Inside the text each
    // character becomes a space of its own: "a\r\nb\n" gives "a", two spaces and "b".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

const char* state_name(UnitState state)
{
    // Without a default the compiler can warn about a state that has no name here; "?" is for a
    // value outside the enum.
    switch (state) {
    case UnitState::starting: return "starting";
    case UnitState::writing: return "writing";
    case UnitState::device_gone: return "device gone";
    case UnitState::written: return "written";
    case UnitState::failed: return "failed";
    case UnitState::no_answer: return "no answer";
    case UnitState::could_not_start: return "could not start";
    case UnitState::stopped: return "stopped";
    }
    return "?";
}

double Unit::elapsed_seconds() const
{
    // Runs on until end_unit() or not_started() fixes the finish. The steady clock keeps a change
    // of the wall clock out of the result.
    const auto until = ended ? finished : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(until - started).count();
}

bool start_unit(Unit& unit, const WriterJob& job, std::string& error)
{
    std::error_code ec;
    // create_directory returns false without an error when the folder exists. That is refused too,
    // so files of an earlier writer never mix with this one's.
    if (!std::filesystem::create_directory(unit.folder, ec)) {
        error = "cannot make the unit folder " + unit.folder + ": " + (ec ? ec.message() : "it is there already");
        return false;
    }
    const std::string parameter_name = std::filesystem::path(job.parameter_file).filename();
    // A unit with its own values gets the parameter file written from the bytes, under the same
    // name, together with the image. Otherwise the user's file is copied as it is.
    if (job.parameter_bytes) {
        if (!write_file(unit.folder + "/" + parameter_name, *job.parameter_bytes, error) ||
            !write_file(unit.folder + "/" + job.image_name, job.image, error))
            return false;
    } else if (!std::filesystem::copy_file(job.parameter_file, unit.folder + "/" + parameter_name, ec)) {
        error = "cannot copy the parameter file " + job.parameter_file + ": " + ec.message();
        return false;
    }
    const std::string keys_path = unit.folder + "/" + kKeysName;
    if (!job.keys_from_pipe && !write_file(keys_path, job.keys, error))
        return false;
    const std::string fifo_path = unit.folder + "/" + kFifoName;
    if (::mkfifo(fifo_path.c_str(), 0600) != 0) {
        error = why("cannot make the FIFO", fifo_path);
        return false;
    }
    // With a reader there, the writer's open for writing succeeds at once.
    unit.fifo = ::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Stays -1 if the key file cannot be opened or the pipe cannot be made, which the check of
    // `opened` below catches for both ways.
    int keys = -1;
    if (!job.keys_from_pipe) {
        keys = ::open(keys_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
        // The writer's end blocks as a terminal would; ours never does (a writer that has
        // stopped reading must not hold the station up).
        keys = ends[0];
        // Non-blocking is set on this end alone; the read end is a separate open file and keeps
        // blocking.
        unit.keys = ends[1];
        ::fcntl(unit.keys, F_SETFL, O_NONBLOCK);
    }
    const std::string screen_path = unit.folder + "/" + kScreenName, errors_path = unit.folder + "/" + kStderrName;
    // The descriptors here are opened close-on-exec, so the writers of other units do not inherit
    // them. The writer's own three survive because dup2 makes copies without that flag.
    const int screen = ::open(screen_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool opened = unit.fifo >= 0 && keys >= 0 && screen >= 0 && errors >= 0;
    if (!opened)
        error = why("cannot open the files of the unit folder", unit.folder);
    else {
        // Taken before the fork, so that the child has them in its copy as well and the process's
        // whole run is counted.
        unit.started = std::chrono::steady_clock::now();
        unit.started_at = std::time(nullptr);
        unit.pid = ::fork();
        // The child never comes back from this call; what follows runs in fwbench only.
        if (unit.pid == 0)
            exec_writer(unit, job, parameter_name, keys, screen, errors);
        if (unit.pid < 0) {
            error = why("cannot start the writer for", unit.device);
            opened = false;
        }
    }
    // The child has its own copies. If fwbench kept the read end of the key pipe, a write to it
    // would not fail after the writer has ended.
    for (int fd : {keys, screen, errors})
        if (fd >= 0)
            ::close(fd);
    // After a failure no descriptor stays open and both fields are -1 again, so the caller has
    // nothing to close. The folder and its files remain.
    if (!opened && unit.fifo >= 0) {
        ::close(unit.fifo);
        unit.fifo = -1;
    }
    if (!opened && unit.keys >= 0) {
        ::close(unit.keys);
        unit.keys = -1;
    }
    return opened;
}

std::vector<std::string> read_lines(Unit& unit)
{
    std::vector<std::string> lines;
    char buffer[65536];
    // Reads until the FIFO is empty for now or at its end, so one call may return many lines or
    // none.
    while (unit.fifo >= 0) {
        const ssize_t got = ::read(unit.fifo, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // Empty for now while the writer still has it open: the unfinished line stays in `pending`
        // for the next call.
        if (got < 0 && errno == EAGAIN)
            break;
        // A read error other than these two is treated like the end of the file.
        if (got <= 0) {
            ::close(unit.fifo);
            unit.fifo = -1;
            unit.pending.clear();
            break;
        }
        unit.pending.append(buffer, static_cast<size_t>(got));
        // Bytes come in any portions. If `pending` holds one whole line and the start of a second,
        // the first is returned and the start is kept until the rest arrives.
        size_t from = 0;
        for (size_t end; (end = unit.pending.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(unit.pending.substr(from, end - from));
        unit.pending.erase(0, from);
    }
    return lines;
}

namespace {

// The shown message: the reason, and the writer's code when the unit did not end written.
void show(Unit& unit)
{
    // Built anew from `reason` on every call, so the additions do not pile up. "bad sum" with code
    // 7 on a failed unit shows as "bad sum (code 7)"; an empty reason leaves just "(code 7)".
    unit.message = unit.reason;
    if (unit.code && unit.state != UnitState::written && unit.state != UnitState::writing &&
        unit.state != UnitState::starting)
        unit.message += (unit.message.empty() ? "" : " ") + std::string("(code ") + std::to_string(*unit.code) + ")";
    // A unit that a stopped run left in write mode ignores the request until it is switched off.
    if (unit.state == UnitState::no_answer)
        unit.message += "; switch the unit off and on (a unit left in write mode by a run before answers no more)";
}

bool is_true(const nlohmann::json& record, const char* key)
{
    // A missing key or a value of another type counts as false; get<bool>() would throw on it.
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void take_line(Unit& unit, const std::string& line)
{
    namespace key = result_record::key;
    namespace range_key = result_record::range_key;
    namespace item = result_record::item;
    namespace code = result_record::code;
    // With exceptions off, text that is not JSON gives a discarded value, which is no object.
    // Valid JSON of another kind, such as a list or a number, is dropped by the same test.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return;
    // Empty for a missing key and for a value that is not a whole number, so a record with odd
    // types is passed over instead of throwing.
    const auto number = [](const nlohmann::json& object, const char* key) -> std::optional<int64_t> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<int64_t>();
    };
    // The device went away while the writer worked: the table says so at once, whatever the
    // writer does next.
    const bool lost = is_true(record, key::device_lost);
    // Once set it stays set, whatever later lines say.
    unit.device_lost = unit.device_lost || lost;
    // A progress line ends here: it does not touch the code, the reason or had_record, which
    // end_unit() uses to see whether the writer got as far as a record.
    if (const auto progress = record.find(key::progress); progress != record.end()) {
        if (!progress->is_object())
            return;
        const auto bytes = number(*progress, result_record::progress_key::bytes),
                   of = number(*progress, result_record::progress_key::of);
        // Capped at the total and rounded down: 1 of 3 gives 33, 300 of 200 gives 100. A total of
        // 0 is skipped, as it would divide by zero.
        if (bytes && of && *of > 0 && *bytes >= 0)
            unit.percent = static_cast<int>(std::min<int64_t>(*bytes, *of) * 100 / *of);
        // A late progress line must not undo an outcome, nor turn "device gone" back into
        // "writing".
        if (unit.state == UnitState::starting || unit.state == UnitState::writing)
            unit.state = lost ? UnitState::device_gone : UnitState::writing;
        return;
    }
    const auto item_number = number(record, key::item), code_number = number(record, key::code);
    // The range is checked on the 64-bit value, before the cast to int could change it.
    if (!item_number || !code_number || *code_number < INT32_MIN || *code_number > INT32_MAX)
        return;
    const int64_t got_item = *item_number;
    const int got_code = static_cast<int>(*code_number);
    unit.had_record = true;
    if (got_item != item::write_mode || got_code != code::no_message)  // write mode reached is no outcome
        unit.code = got_code;
    // The newest message wins; a record without one leaves the earlier reason in place.
    if (const auto message = record.find(key::message); message != record.end() && message->is_string())
        unit.reason = on_one_line(message->get<std::string>());
    if (const auto deliverable = record.find(key::deliverable); deliverable != record.end() && deliverable->is_string())
        unit.deliverable = deliverable->get<std::string>();
    if (got_item == item::start_failure) {
        // The writer could not reach its menu (the parameter file).
        unit.state = UnitState::could_not_start;
    } else if (got_item == item::gang_write || got_item == item::flash_write) {
        unit.write_code = got_code;
        unit.state = got_code == code::written ? UnitState::written : UnitState::failed;
        // A second write in the same run replaces the ranges of the first instead of adding to
        // them.
        unit.ranges.clear();
        if (const auto ranges = record.find(key::ranges); ranges != record.end() && ranges->is_array())
            for (const nlohmann::json& range : *ranges) {
                if (!range.is_object())
                    continue;
                const auto start = number(range, range_key::start), end = number(range, range_key::end),
                           sum = number(range, range_key::sum), bytes = number(range, range_key::bytes);
                // A range that lacks one of the four numbers is left out; the others are still
                // kept.
                if (start && end && sum && bytes)
                    unit.ranges.push_back({static_cast<int32_t>(*start), static_cast<int32_t>(*end),
                                           static_cast<uint32_t>(*sum), *bytes});
            }
    } else if (got_item == item::write_mode) {
        // Write mode: the write follows; without the target's ACK it cannot.
        unit.state = got_code == code::no_message          ? UnitState::writing
                     : got_code == code::no_write_mode_ack ? UnitState::no_answer
                                                           : UnitState::failed;
        // A new write begins, so the percentage of an earlier one must not be shown for it.
        if (got_code == code::no_message)
            unit.percent = -1;
    }
    // Sums are taken from a record of any item. A value that does not fit 32 bits is ignored and
    // the earlier one stays.
    if (const auto fullsum = number(record, key::fullsum); fullsum && *fullsum >= 0 && *fullsum <= UINT32_MAX)
        unit.fullsum = static_cast<uint32_t>(*fullsum);
    if (const auto expected = number(record, key::expected); expected && *expected >= 0 && *expected <= UINT32_MAX)
        unit.expected_fullsum = static_cast<uint32_t>(*expected);
    // Comes after the states set above, so that a loss overrides them; only a finished write
    // stands, since the unit already has its data.
    if (unit.device_lost && unit.state != UnitState::written)
        unit.state = UnitState::device_gone;
    show(unit);
}

void end_unit(Unit& unit, int wait_status, bool stopped)
{
    unit.ended = true;
    unit.finished = std::chrono::steady_clock::now();
    unit.finished_at = std::time(nullptr);
    // The process has been waited for, and the system may give its number to another one.
    unit.pid = -1;
    ::unlink((unit.folder + "/" + kFifoName).c_str());
    const bool status_1 = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1;
    const std::string errors = first_line(unit.folder + "/" + kStderrName);
    // The checks go from the surest evidence to the weakest. A write that a record confirmed
    // stands, whatever the exit status and even if fwbench was asked to stop meanwhile.
    if (unit.state == UnitState::written && unit.write_code == 3) {
        show(unit);
        return;
    }
    if (unit.state == UnitState::could_not_start) {
        show(unit);  // the writer's record said why
        return;
    }
    // Only without any record of an item do these two statuses mean that the writer never got
    // going; after a record they are handled as an ordinary end below.
    if (!unit.had_record && (status_1 || (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127))) {
        // The device is missing or held, or the writer could not be run: it said why.
        unit.state = UnitState::could_not_start;
        unit.reason =
            errors.empty() ? "the writer ended with status " + std::to_string(WEXITSTATUS(wait_status)) : errors;
        show(unit);
        return;
    }
    // A stop replaces only states without an outcome, so a unit that had failed or not answered
    // keeps that. A writer that ended by itself while starting or writing counts as failed.
    if (stopped && (unit.state == UnitState::starting || unit.state == UnitState::writing ||
                    unit.state == UnitState::device_gone))
        unit.state = UnitState::stopped;
    else if (unit.device_lost)
        unit.state = UnitState::device_gone;
    else if (unit.state != UnitState::no_answer)
        unit.state = UnitState::failed;
    // The writer's own message comes first, then the first line of stderr.txt, then how the
    // process ended. Status 2 with no write record gives "the writer ended with status 2 before
    // the write".
    if (unit.reason.empty()) {
        if (!errors.empty())
            unit.reason = errors;
        else if (WIFSIGNALED(wait_status))
            unit.reason = std::string("the writer ended by signal ") + ::strsignal(WTERMSIG(wait_status));
        else
            unit.reason = "the writer ended with status " + std::to_string(WEXITSTATUS(wait_status)) +
                          (unit.write_code ? "" : " before the write");
    }
    show(unit);
}

void not_started(Unit& unit, const std::string& reason)
{
    unit.ended = true;
    // Start and finish are the same moment, so the elapsed time is 0 and not counted from an unset
    // clock.
    unit.started = unit.finished = std::chrono::steady_clock::now();
    unit.started_at = unit.finished_at = std::time(nullptr);
    unit.state = UnitState::could_not_start;
    unit.reason = reason;
    show(unit);
}

FinalRecord final_record(const Unit& unit, const std::string& run, const std::string& paramfile)
{
    // The unit must have ended: before that the finish time is unset and the seconds are still
    // running.
    FinalRecord r;
    r.run = run;
    r.unit = r.slot = unit.number;
    r.device = unit.device;
    r.folder = unit.folder;
    r.deliverable = unit.deliverable;
    r.paramfile = paramfile;
    r.started = local_time_text(unit.started_at);
    r.ended = local_time_text(unit.finished_at);
    r.seconds = unit.elapsed_seconds();
    switch (unit.state) {
    case UnitState::written: r.outcome = Outcome::written; break;
    case UnitState::no_answer: r.outcome = Outcome::no_answer; break;
    case UnitState::could_not_start: r.outcome = Outcome::could_not_start; break;
    case UnitState::stopped: r.outcome = Outcome::stopped; break;
    // Takes in "device gone", which has no outcome of its own here; device_lost in the record
    // tells it from other failures.
    default: r.outcome = Outcome::failed; break;
    }
    r.code = unit.code;
    // The bare reason and not `message`, because the code has a field of its own and the advice is
    // meant for the table.
    r.message = unit.reason;
    r.ranges = unit.ranges;
    r.fullsum = unit.fullsum;
    r.expected_fullsum = unit.expected_fullsum;
    r.device_lost = unit.device_lost;
    return r;
}

}  // namespace fwbench
