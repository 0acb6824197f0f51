/*
 * Runs one writer process in a folder of its own and works out from its output what became of the
 * unit. start_unit prepares the folder and forks, read_lines splits what arrives in the FIFO into
 * lines, take_line turns each into state, percentage and message, and end_unit settles the
 * outcome. end_unit comes last, after the FIFO has been drained, because it judges by the
 * had_record, write_code and message that take_line left in the Unit.
 */
#include "fwbench/unit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fwbench {

namespace {

constexpr const char kFifoName[] = "result.fifo";
constexpr const char kKeysName[] = "keys";
constexpr const char kScreenName[] = "screen.txt";
constexpr const char kStderrName[] = "stderr.txt";

// Reads errno, so it has to be called before another library call can change it.
std::string why(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

bool write_file(const std::string& path, const std::string& bytes, std::string& error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, since buffered bytes may reach the disk only then. A failed open shows
    // here too, as the stream keeps its error state.
    if (!out) {
        error = why("cannot write", path);
        return false;
    }
    return true;
}

// A missing or empty file gives an empty string, which end_unit takes as no explanation.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The writer's process: a group of its own, so that a Ctrl-C at the terminal reaches fwbench
// only, which then ends every writer with SIGTERM.
[[noreturn]] void exec_writer(const Unit& unit, const WriterJob& job, const std::string& parameter_name, int keys,
                              int screen, int errors)
{
    ::setpgid(0, 0);
    // The writer runs in the unit folder: a device named from fwbench's folder is named whole.
    std::error_code ec;
    // Has to come before chdir, because a relative path is resolved against the current folder.
    const std::string device = std::filesystem::absolute(unit.device, ec);
    // A signal mask survives both fork and exec. Without the reset, signals that fwbench blocks
    // would stay blocked in the writer, SIGTERM perhaps among them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(keys, 0);
    ::dup2(screen, 1);
    ::dup2(errors, 2);
    // From here stderr is the unit's stderr.txt, so the text printed on a failure is what end_unit
    // later reads as its first line.
    if (::chdir(unit.folder.c_str()) != 0) {
        std::fprintf(stderr, "cannot enter the unit folder %s: %s\n", unit.folder.c_str(), std::strerror(errno));
        ::_exit(127);
    }
    ::setenv("FWRITER_COM1", ec ? unit.device.c_str() : device.c_str(), 1);
    ::setenv("FWRITER_RESULT", kFifoName, 1);
    const char* name = job.program.c_str();
    // The bare file name is enough, as the current folder is now the unit folder with the
    // parameter file's copy.
    char* const argv[] = {const_cast<char*>(name), const_cast<char*>(parameter_name.c_str()), nullptr};
    ::execv(name, argv);
    // Reached only when execv fails. _exit ends the child without flushing the stdio buffers it
    // inherited, which would put the parent's pending output out twice.
    std::fprintf(stderr, "cannot run %s: %s\n", name, std::strerror(errno));
    ::_exit(127);
}

// Line ends at the back are removed and those inside become spaces, one for each character:
// "a\r\nb\n" gives "a", two spaces and "b".
std::string on_one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

}  // namespace

const char* state_name(UnitState state)
{
    switch (state) {
    case UnitState::starting: return "starting";
    case UnitState::writing: return "writing";
    case UnitState::written: return "written";
    case UnitState::failed: return "failed";
    case UnitState::could_not_start: return "could not start";
    }
    return "?";
}

// The time runs on until end_unit sets `ended` and then stands still. The steady clock keeps it
// free of changes to the system time.
double Unit::elapsed_seconds() const
{
    const auto until = ended ? finished : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(until - started).count();
}

bool start_unit(Unit& unit, const WriterJob& job, std::string& error)
{
    std::error_code ec;
    // For a folder that exists already the call returns false without an error code, hence the two
    // texts. A folder with another run's files is thus not used again.
    if (!std::filesystem::create_directory(unit.folder, ec)) {
        error = "cannot make the unit folder " + unit.folder + ": " + (ec ? ec.message() : "it is there already");
        return false;
    }
    const std::string parameter_name = std::filesystem::path(job.parameter_file).filename();
    if (!std::filesystem::copy_file(job.parameter_file, unit.folder + "/" + parameter_name, ec)) {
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
    // Stays -1 if the pipe cannot be made, so the common check below catches that as well.
    // O_CLOEXEC keeps these descriptors out of writers started later for other units.
    int keys = -1;
    if (!job.keys_from_pipe) {
        keys = ::open(keys_path.c_str(), O_RDONLY | O_CLOEXEC);
    } else if (int ends[2]; ::pipe2(ends, O_CLOEXEC) == 0) {
        // The writer's end blocks as a terminal would; ours never does (a writer that has
        // stopped reading must not hold the station up).
        keys = ends[0];
        unit.keys = ends[1];
        ::fcntl(unit.keys, F_SETFL, O_NONBLOCK);
    }
    const std::string screen_path = unit.folder + "/" + kScreenName, errors_path = unit.folder + "/" + kStderrName;
    const int screen = ::open(screen_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errors = ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool opened = unit.fifo >= 0 && keys >= 0 && screen >= 0 && errors >= 0;
    if (!opened)
        error = why("cannot open the files of the unit folder", unit.folder);
    else {
        // Set before the fork, so the time to start the process counts as well.
        unit.started = std::chrono::steady_clock::now();
        unit.pid = ::fork();
        // Does not return, so everything below runs in the parent alone.
        if (unit.pid == 0)
            exec_writer(unit, job, parameter_name, keys, screen, errors);
        if (unit.pid < 0) {
            error = why("cannot start the writer for", unit.device);
            opened = false;
        }
    }
    // The child has its own copies, so the parent drops these whether the start succeeded or not.
    for (int fd : {keys, screen, errors})
        if (fd >= 0)
            ::close(fd);
    // After a failed start the descriptors go back to -1, so read_lines returns at once and
    // nothing closes them a second time.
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
    while (unit.fifo >= 0) {
        // The descriptor does not block: EAGAIN means that the writer still holds the FIFO open
        // but has sent nothing more, so the loop ends and the unit stays open for the next call.
        const ssize_t got = ::read(unit.fifo, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            break;
        // A read gives 0 while no process has the write end open, before the writer's first open
        // as well as after its close. The call therefore belongs after the descriptor has reported
        // something to read or a hang-up.
        if (got <= 0) {
            ::close(unit.fifo);
            unit.fifo = -1;
            unit.pending.clear();
            break;
        }
        // A chunk may end inside a line. With "ab" pending and "c\nde" read, "abc" goes out and
        // "de" waits for the next read.
        unit.pending.append(buffer, static_cast<size_t>(got));
        size_t from = 0;
        for (size_t end; (end = unit.pending.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(unit.pending.substr(from, end - from));
        unit.pending.erase(0, from);
    }
    return lines;
}

void take_line(Unit& unit, const std::string& line)
{
    // With exceptions off, a parse error yields a discarded value, which is no object and so ends
    // at the next check.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return;
    // A missing key, a string or a fraction gives nullopt, so callers need no type checks of their
    // own.
    const auto number = [&](const nlohmann::json& object, const char* key) -> std::optional<int64_t> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<int64_t>();
    };
    if (const auto progress = record.find("progress"); progress != record.end()) {
        if (!progress->is_object())
            return;
        const auto bytes = number(*progress, "bytes"), of = number(*progress, "of");
        // 300 of 400 gives 75. The min holds the result at 100 when more bytes are reported than
        // the range has, and `of` above 0 rules out a division by zero.
        if (bytes && of && *of > 0 && *bytes >= 0)
            unit.percent = static_cast<int>(std::min<int64_t>(*bytes, *of) * 100 / *of);
        // Only a starting unit moves on, so a late progress line does not undo a verdict.
        if (unit.state == UnitState::starting)
            unit.state = UnitState::writing;
        return;
    }
    const auto item = number(record, "item"), code = number(record, "code");
    if (!item || !code)
        return;
    // Tells end_unit that the writer got as far as reporting, which rules out could_not_start.
    unit.had_record = true;
    if (const auto message = record.find("message"); message != record.end() && message->is_string())
        unit.message = on_one_line(message->get<std::string>());
    if (*item == 2 || *item == 4) {
        unit.write_code = static_cast<int>(*code);
        unit.state = *code == 3 ? UnitState::written : UnitState::failed;
    } else if (*item == 3) {
        // Write mode: the write follows; without the target's ACK it cannot.
        unit.state = *code == 0 ? UnitState::writing : UnitState::failed;
        // A new write follows, so the percentage of an earlier one must not stay on show.
        if (*code == 0)
            unit.percent = -1;
    }
}

void end_unit(Unit& unit, int wait_status)
{
    unit.ended = true;
    unit.finished = std::chrono::steady_clock::now();
    // Once the process has been waited for, the system may give its id to another one.
    unit.pid = -1;
    ::unlink((unit.folder + "/" + kFifoName).c_str());
    const bool status_1 = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1;
    const std::string errors = first_line(unit.folder + "/" + kStderrName);
    // exec_writer's own failures end with 127. The same status after a record is judged as an
    // ordinary failure further down.
    if (!unit.had_record && (status_1 || (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 127))) {
        // The device is missing or held, or the writer could not be run: it said why.
        unit.state = UnitState::could_not_start;
        unit.message =
            errors.empty() ? "the writer ended with status " + std::to_string(WEXITSTATUS(wait_status)) : errors;
        return;
    }
    // A write reported as done stands, whatever status the writer ended with.
    if (unit.state == UnitState::written && unit.write_code == 3)
        return;
    unit.state = UnitState::failed;
    // The record's message comes first, then the first line of stderr.txt, then the signal or exit
    // status.
    if (!unit.message.empty())
        return;
    if (!errors.empty())
        unit.message = errors;
    else if (WIFSIGNALED(wait_status))
        unit.message = std::string("the writer ended by signal ") + ::strsignal(WTERMSIG(wait_status));
    else
        unit.message = "the writer ended with status " + std::to_string(WEXITSTATUS(wait_status)) +
                       (unit.write_code ? "" : " before the write");
}

}  // namespace fwbench
