#include "fwbench/station.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "fwbench/final_record.h"
#include "fwbench/iso_time.h"
#include "fwbench/slot_cycle.h"
#include "fwbench/station_db.h"
#include "fwbench/station_table.h"
#include "record/result_record_keys.h"

namespace fwbench {

namespace {

constexpr int kFailsToFlag = 3;
constexpr double kRetrySeconds = 2.0;     // a slot whose writer could not start tries again
constexpr int kRedrawMs = 500;
constexpr int64_t kCountersEverySeconds = 60;  // "the last hour" slides on

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int64_t unix_now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// A record line of a writer as the cycle reads it; false for a progress line or no record.
bool item_result(const nlohmann::json& line, ItemResult& out, std::vector<RangeSum>& ranges)
{
    namespace key = result_record::key;
    namespace range_key = result_record::range_key;
    const auto integer = [&](const char* name) -> std::optional<int64_t> {
        const auto it = line.find(name);
        if (it == line.end() || !it->is_number_integer())
            return std::nullopt;
        return it->get<int64_t>();
    };
    const auto item = integer(key::item), code = integer(key::code);
    if (!item || !code)
        return false;
    out = {};
    out.item = static_cast<int>(*item);
    out.code = static_cast<int>(*code);
    if (const auto m = line.find(key::message); m != line.end() && m->is_string())
        out.message = on_one_line(m->get<std::string>());
    if (const auto sum = integer(key::fullsum); sum && *sum >= 0 && *sum <= 0xFFFFFFFF)
        out.fullsum = static_cast<uint32_t>(*sum);
    if (const auto sum = integer(key::expected); sum && *sum >= 0 && *sum <= 0xFFFFFFFF)
        out.expected = static_cast<uint32_t>(*sum);
    if (const auto lost = line.find(key::device_lost); lost != line.end() && lost->is_boolean())
        out.device_lost = lost->get<bool>();
    if (const auto r = line.find(key::ranges); r != line.end() && r->is_array()) {
        ranges.clear();
        for (const auto& range : *r) {
            if (!range.is_object())
                continue;
            RangeSum sum;
            sum.start = range.value(range_key::start, 0);
            sum.end = range.value(range_key::end, 0);
            sum.sum = range.value(range_key::sum, 0u);
            sum.bytes = range.value(range_key::bytes, int64_t{0});
            ranges.push_back(sum);
        }
    }
    return true;
}

struct Slot {
    int number = 0;
    SlotDevice device;
    Unit writer;                      // the writer of the unit on the slot, or of the wait for one
    bool running = false;
    int attempt = 0;                  // writers started on this slot
    std::optional<SlotCycle> cycle;
    std::vector<RangeSum> ranges;     // of the last write record
    int unit = 0;                     // the unit's number, once it answered
    std::string unit_started;         // its local time
    double phase_since = 0;
    CyclePhase shown_phase = CyclePhase::waiting;
    int percent = -1;
    double retry_at = 0;              // a writer that could not start: its next try
    std::string note;
    int fails_in_row = 0;
    SlotView last;                    // the last verdict shown
    bool has_last = false;
    std::optional<SerialValue> serial;  // the value the slot's writer holds for its unit
    bool write_recorded = false;      // the record of the write (item 4 or 2) came
    bool used_up = false;             // no value is left for the slot's next unit

    std::string name() const { return device.label.empty() ? device.path : device.label; }
};

class Station {
public:
    Station(const StationSettings& settings, std::unique_ptr<StationDb> db)
        : settings_(settings), db_(std::move(db)), table_(stdout), serial_(settings.serial)
    {
        run_ = std::filesystem::path(settings.run_folder).filename();
        for (size_t i = 0; i < settings.slots.size(); ++i) {
            Slot slot;
            slot.number = static_cast<int>(i + 1);
            slot.device = settings.slots[i];
            slots_.push_back(std::move(slot));
        }
    }

    int run(int signal_fd)
    {
        std::string error;
        if (!close_units_left_behind(error) || !db_->settle_left_behind(local_iso(unix_now()), error) ||
            !db_->last_unit_number(last_unit_, error) ||
            !db_->day_start(unix_now(), day_start_, error))
            return say_error(error);
        refresh_counters();
        const double now = seconds_now();
        for (Slot& slot : slots_)
            start_writer(slot, now);
        while (std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.running; }) ||
               (!stopping_ && waiting_to_retry())) {
            std::vector<pollfd> fds{{signal_fd, POLLIN, 0}};
            std::vector<Slot*> which;
            for (Slot& slot : slots_)
                if (slot.running && slot.writer.fifo >= 0) {
                    fds.push_back({slot.writer.fifo, POLLIN, 0});
                    which.push_back(&slot);
                }
            if (::poll(fds.data(), fds.size(), kRedrawMs) < 0 && errno != EINTR)
                return say_error(std::string("cannot wait for the writers: ") + std::strerror(errno));
            for (size_t k = 1; k < fds.size(); ++k)
                if (fds[k].revents != 0)
                    take_lines(*which[k - 1]);
            if (fds[0].revents != 0)
                take_signals(signal_fd);
            retry_due();
            watch_base_image();
            if (unix_now() - counters_at_ >= kCountersEverySeconds)
                refresh_counters();
            draw();
        }
        draw();
        std::fputs(("\n" + summary()).c_str(), stdout);
        if (lost_records_ > 0 || base_changed_)
            return 1;
        return failed_ > 0 || stopped_ > 0 ? 1 : 0;
    }

private:
    int say_error(const std::string& why)
    {
        std::fprintf(stderr, "fwbench: %s\n", why.c_str());
        for (Slot& slot : slots_)
            if (slot.running && slot.writer.pid > 0)
                ::kill(slot.writer.pid, SIGTERM);
        return 1;
    }

    // A station that died (killed, or its machine down) left the units it was writing: each gets
    // its final record now, as stopped.
    bool close_units_left_behind(std::string& error)
    {
        std::vector<FinalRecord> left;
        if (!db_->units_under_way(left, error))
            return false;
        for (FinalRecord& r : left) {
            r.ended = local_iso(unix_now());
            r.outcome = Outcome::stopped;
            r.message = "the station ended while the unit was being written: switch it off and on to write it again";
            if (r.serial) {
                r.serial_state = "void";
                r.message += "; its value " + *r.serial + " is void";
            }
            std::fprintf(stderr, "fwbench: unit %d on slot %d was left by a station that ended: recorded as stopped\n",
                         r.unit, r.slot);
            store(r);
        }
        return true;
    }

    bool waiting_to_retry() const
    {
        return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.running && s.retry_at > 0; });
    }

    void start_writer(Slot& slot, double now)
    {
        slot.retry_at = 0;
        ++slot.attempt;
        const std::string folder = settings_.run_folder + "/slot" + std::to_string(slot.number);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        slot.writer = Unit{};
        slot.writer.device = slot.device.path;
        char name[16];
        std::snprintf(name, sizeof name, "%04d", slot.attempt);
        slot.writer.folder = folder + "/" + name;
        WriterJob job = settings_.job;
        job.keys_from_pipe = true;
        std::string error;
        slot.write_recorded = false;
        if (serial_ && !give_value(slot, job))
            return;
        if (!start_unit(slot.writer, job, error)) {
            slot.note = error;
            slot.retry_at = now + kRetrySeconds;
            release_value(slot);
            return;
        }
        slot.running = true;
        slot.cycle.emplace(CycleSettings{settings_.job.keys, serial_ ? serial_->compare : settings_.compare});
        slot.ranges.clear();
        slot.unit = 0;
        slot.percent = -1;
        slot.phase_since = now;
        slot.shown_phase = CyclePhase::waiting;
        send_keys(slot, slot.cycle->begin(now));
    }

    void send_keys(Slot& slot, const std::string& keys)
    {
        if (keys.empty() || slot.writer.keys < 0)
            return;
        // A pipe takes a few keys at once; a writer that stopped reading ends by its own time-outs.
        if (::write(slot.writer.keys, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
            slot.note = std::string("the writer does not take its keys: ") + std::strerror(errno);
    }

    void take_lines(Slot& slot)
    {
        for (const std::string& text : read_lines(slot.writer)) {
            // Every line of every writer goes to the result file, as in a batch run.
            if (settings_.append_result && !settings_.append_result(text))
                ++lost_records_;
            const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object())
                continue;
            namespace key = result_record::key;
            namespace progress_key = result_record::progress_key;
            if (const auto progress = line.find(key::progress); progress != line.end() && progress->is_object()) {
                const int64_t bytes = progress->value(progress_key::bytes, int64_t{0}),
                              of = progress->value(progress_key::of, int64_t{0});
                if (of > 0 && bytes >= 0)
                    slot.percent = static_cast<int>(std::min(bytes, of) * 100 / of);
                if (line.value(key::device_lost, false))
                    slot.note = "device gone";
                continue;
            }
            ItemResult result;
            if (!item_result(line, result, slot.ranges) || !slot.cycle)
                continue;
            const double now = seconds_now();
            const bool had_unit = slot.cycle->has_unit();
            if (result.item == result_record::item::flash_write || result.item == result_record::item::gang_write)
                slot.write_recorded = true;
            const std::string keys = slot.cycle->take(result, now);
            // The unit is in the ledger with its value before its write begins.
            if (!had_unit && slot.cycle->has_unit())
                unit_came(slot);
            send_keys(slot, keys);
            if (slot.cycle->phase() != slot.shown_phase) {
                slot.shown_phase = slot.cycle->phase();
                slot.phase_since = now;
                slot.percent = -1;
                if (!settings_.terminal && slot.shown_phase != CyclePhase::ending)
                    std::printf("%s: unit %d %s\n", printable(slot.name()).c_str(), slot.unit,
                                cycle_phase_name(slot.shown_phase));
            }
        }
    }

    void unit_came(Slot& slot)
    {
        slot.unit = ++last_unit_;
        slot.unit_started = local_iso(unix_now());
        slot.note.clear();
        std::string error;
        if (!db_->begin_unit(record_of(slot), error))
            std::fprintf(stderr, "fwbench: %s\n", error.c_str());
    }

    // What is known of the unit on a slot before its end.
    FinalRecord record_of(const Slot& slot) const
    {
        FinalRecord r;
        r.run = run_;
        r.unit = slot.unit;
        r.slot = slot.number;
        r.label = slot.device.label;
        r.device = slot.device.path;
        r.folder = slot.writer.folder;
        r.deliverable = std::filesystem::path(settings_.job.program).filename();
        r.paramfile = std::filesystem::path(settings_.job.parameter_file).filename();
        r.started = slot.unit_started;
        if (slot.serial)
            r.serial = slot.serial->text;
        return r;
    }

    // The slot's writer gets the next value of the ledger and the unit's files that hold it.
    bool give_value(Slot& slot, WriterJob& job)
    {
        std::string error, why;
        if (!base_unchanged(*serial_, true, why)) {
            base_changed(why);
            return false;
        }
        std::optional<SerialValue> value;
        if (!db_->hold_serial(serial_->source, serial_cursor_, run_, slot.number, local_iso(unix_now()), value, error)) {
            slot.note = error;
            slot.retry_at = seconds_now() + kRetrySeconds;
            return false;
        }
        if (!value) {
            slot.used_up = true;
            slot.note = serial_->source.used_up();
            if (!settings_.terminal)
                std::printf("%s: %s\n", printable(slot.name()).c_str(), slot.note.c_str());
            return false;
        }
        slot.serial = value;
        const UnitSerialFiles files = unit_serial_files(*serial_, *value);
        job.parameter_bytes = files.parameter_text;
        job.image_name = serial_->image_name;
        job.image = files.image;
        return true;
    }

    // A value that reached no unit goes back to the ledger.
    void release_value(Slot& slot)
    {
        if (!slot.serial)
            return;
        std::string error;
        if (!db_->release_serial(slot.serial->text, run_, slot.number, local_iso(unix_now()), error))
            std::fprintf(stderr, "fwbench: %s\n", error.c_str());
        slot.serial.reset();
    }

    // What becomes of a unit's value: spent on a pass; back to the ledger when no byte of the
    // block that holds it reached the unit, by the write's own record; void otherwise.
    std::string value_fate(const Slot& slot, Outcome outcome) const
    {
        if (outcome == Outcome::written)
            return "spent";
        if (slot.write_recorded && !serial_block_sent(serial_->place, serial_->layout, slot.ranges))
            return "returned";
        return "void";
    }

    void watch_base_image()
    {
        std::string why;
        if (serial_ && !stopping_ && !base_unchanged(*serial_, false, why))
            base_changed(why);
    }

    void base_changed(const std::string& why)
    {
        base_changed_ = true;
        std::fprintf(stderr, "fwbench: %s\n", why.c_str());
        stop_gently("stopping: " + why + ": no new unit on any slot; the units being written finish");
    }

    void take_signals(int signal_fd)
    {
        signalfd_siginfo info{};
        while (::read(signal_fd, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGCHLD)
                continue;
            ++interrupts_;
            if (interrupts_ == 1)
                stop_gently("stopping: the units being written finish; a second Ctrl-C stops them at once");
            else
                for (Slot& slot : slots_)
                    if (slot.running && slot.writer.pid > 0)
                        ::kill(slot.writer.pid, interrupts_ == 2 ? SIGTERM : SIGKILL);
        }
        int status = 0;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
            for (Slot& slot : slots_)
                if (slot.running && slot.writer.pid == pid)
                    writer_ended(slot, status);
    }

    // No new unit: the slots that wait for one end their writers; the units on the slots finish.
    void stop_gently(const std::string& why)
    {
        if (stopping_)
            return;
        stopping_ = true;
        status_ = why;
        if (!settings_.terminal)
            std::printf("%s\n", why.c_str());
        for (Slot& slot : slots_)
            if (slot.running && slot.writer.pid > 0 && slot.cycle && !slot.cycle->has_unit())
                ::kill(slot.writer.pid, SIGTERM);
    }

    void writer_ended(Slot& slot, int wait_status)
    {
        take_lines(slot);  // the writer has closed its end: all its lines are there
        if (slot.writer.fifo >= 0) {
            ::close(slot.writer.fifo);
            slot.writer.fifo = -1;
        }
        if (slot.writer.keys >= 0) {
            ::close(slot.writer.keys);
            slot.writer.keys = -1;
        }
        end_unit(slot.writer, wait_status);
        slot.running = false;
        const double now = seconds_now();
        if (slot.cycle && slot.cycle->has_unit()) {
            finish_unit(slot, wait_status, now);
        } else {
            // No unit came while this writer waited: nothing to record of it.
            const bool could_not_start = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0;
            if (could_not_start && !stopping_) {
                const std::string why = first_line(slot.writer.folder + "/stderr.txt");
                slot.note = why.empty() ? "the writer ended with status " + std::to_string(WEXITSTATUS(wait_status))
                                        : why;
            }
            std::error_code ec;
            std::filesystem::remove_all(slot.writer.folder, ec);
            release_value(slot);
            if (could_not_start && !stopping_) {
                slot.retry_at = now + kRetrySeconds;
                return;
            }
        }
        slot.cycle.reset();
        slot.serial.reset();
        if (!stopping_)
            start_writer(slot, now);
    }

    void finish_unit(Slot& slot, int wait_status, double now)
    {
        const SlotCycle& cycle = *slot.cycle;
        FinalRecord r = record_of(slot);
        r.ended = local_iso(unix_now());
        // The cycle: from the start of the wait that found the unit to its verdict.
        r.seconds = now - cycle.waiting_since();
        r.ranges = slot.ranges;
        r.fullsum = cycle.fullsum();
        r.expected_fullsum = cycle.expected();
        r.device_lost = cycle.device_lost() || slot.note == "device gone";
        if (cycle.phase() == CyclePhase::ending) {
            r.outcome = cycle.outcome();
            r.code = cycle.code();
            r.message = cycle.message();
        } else if (interrupts_ >= 2) {
            r.outcome = Outcome::stopped;
            r.message = std::string("stopped while ") + cycle_phase_name(cycle.phase());
        } else {
            r.outcome = Outcome::failed;
            r.message = slot.writer.message.empty() ? std::string("the writer ended while ") +
                                                          cycle_phase_name(cycle.phase())
                                                    : slot.writer.message;
            (void)wait_status;
        }
        if (r.device_lost && r.outcome == Outcome::written)
            r.outcome = Outcome::failed;
        if (r.device_lost && r.outcome == Outcome::failed && r.message.find("device gone") == std::string::npos)
            r.message = "device gone: " + r.message;
        if (r.serial)
            r.serial_state = value_fate(slot, r.outcome);
        store(r);
        if (serial_) {
            // The image is the base with the value, which the record names; the folder keeps the rest.
            std::error_code ec;
            std::filesystem::remove(slot.writer.folder + "/" + serial_->image_name, ec);
        }
        slot.note.clear();
        slot.fails_in_row = r.outcome == Outcome::written ? 0 : slot.fails_in_row + 1;
        slot.has_last = true;
        slot.last.last = r.outcome;
        slot.last.last_code = r.code;
        slot.last.last_fullsum = r.fullsum;
        slot.last.last_cycle_seconds = r.seconds;
        slot.last.last_serial = r.serial.value_or("");
        slot.last.unit = r.unit;
        slot.last.name = printable(slot.name());
        slot.last.last_message = r.message;
        slot.last.flagged = slot.fails_in_row >= kFailsToFlag;
        if (r.outcome == Outcome::written)
            ++passed_;
        else if (r.outcome == Outcome::stopped)
            ++stopped_;
        else
            ++failed_;
        if (!settings_.terminal)
            std::printf("%s\n", verdict_line(slot.last).c_str());
        else if (r.outcome != Outcome::written)
            std::fputs("\a", stdout);
        refresh_counters();
        if (settings_.count && passed_ >= *settings_.count)
            stop_gently("stopping: " + std::to_string(passed_) + " units passed");
    }

    void store(const FinalRecord& r)
    {
        std::string error;
        if (!db_->record(r, error)) {
            ++lost_records_;
            std::fprintf(stderr, "fwbench: the record of unit %d is lost: %s\n", r.unit, error.c_str());
        }
        if (settings_.append_result && !settings_.append_result(final_record_line(r)))
            ++lost_records_;
    }

    void retry_due()
    {
        const double now = seconds_now();
        for (Slot& slot : slots_)
            if (!slot.running && slot.retry_at > 0 && now >= slot.retry_at && !stopping_ && !slot.used_up)
                start_writer(slot, now);
    }

    void refresh_counters()
    {
        counters_at_ = unix_now();
        std::string error;
        StationCounters counters;
        if (db_->counters(day_start_, counters_at_, counters, error))
            counters_ = counters;
    }

    std::vector<SlotView> views() const
    {
        const double now = seconds_now();
        std::vector<SlotView> views;
        for (const Slot& slot : slots_) {
            SlotView view = slot.has_last ? slot.last : SlotView{};
            // The summary shows names and notes as they are here.
            view.name = printable(slot.name());
            view.phase = slot.running && slot.cycle ? cycle_phase_name(slot.cycle->phase())
                                                    : (stopping_ ? "stopped" : "not running");
            view.phase_seconds = now - slot.phase_since;
            view.percent = slot.percent;
            view.unit = slot.running ? slot.unit : 0;
            view.serial = slot.running && slot.serial ? slot.serial->text : "";
            view.note = printable(slot.note);
            if (const auto it = counters_.slots.find(slot.number); it != counters_.slots.end())
                view.counters = it->second;
            views.push_back(view);
        }
        return views;
    }

    void draw()
    {
        std::fflush(stdout);
        if (settings_.terminal)
            table_.draw(views(), counters_.station, status_.empty() ? "Ctrl-C: no new unit; the units being written finish" : status_);
    }

    std::string summary() const
    {
        std::string text = "station: " + std::to_string(passed_) + " passed, " + std::to_string(failed_) + " failed";
        if (stopped_ > 0)
            text += ", " + std::to_string(stopped_) + " stopped";
        if (lost_records_ > 0)
            text += ", " + std::to_string(lost_records_) + " records lost";
        // The failures by code on a line of their own, so that a terminal's line holds the rest.
        Counters today = counters_.station;
        today.failures_by_code.clear();
        const size_t width = output_width(stdout, 200);
        text += "\n  today: " + counters_line(today, width) + "\n";
        if (const std::string failures = failures_text(counters_.station); !failures.empty())
            text += "  " + failures + "\n";
        for (const SlotView& view : views()) {
            text += "  " + view.name + ": " + std::to_string(view.counters.passed) + " passed, " +
                    std::to_string(view.counters.failed) + " failed";
            if (const std::string failures = failures_text(view.counters); !failures.empty())
                text += ", " + failures;
            if (view.flagged)
                text += " (flagged: 3 failed in a row)";
            if (!view.note.empty())
                text += " (" + view.note + ")";
            text += "\n";
        }
        text += "database: " + db_->path() + "\nunit folders: " + settings_.run_folder + "\n";
        return text;
    }

    const StationSettings& settings_;
    std::unique_ptr<StationDb> db_;
    StationTable table_;
    std::string run_;
    std::vector<Slot> slots_;
    int last_unit_ = 0;
    int64_t day_start_ = 0;
    int64_t counters_at_ = 0;
    StationCounters counters_;
    bool stopping_ = false;
    int interrupts_ = 0;
    std::string status_;
    long passed_ = 0, failed_ = 0, stopped_ = 0, lost_records_ = 0;
    std::optional<StationSerial> serial_;
    uint64_t serial_cursor_ = 0;
    bool base_changed_ = false;  // the source's positions below it are in the ledger
};

}  // namespace

bool has_line_72(const std::string& text)
{
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        if (text.compare(from, 3, "72:") == 0)
            return true;
        from = end + 1;
    }
    return false;
}

int run_station(const StationSettings& settings, int signal_fd)
{
    // One station to a database: a second one would take the first one's units under way for
    // units left behind.
    const std::string lock_path = settings.db_path + ".station";
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "fwbench: %s\n",
                     (errno == EWOULDBLOCK ? "the station database " + settings.db_path + " is in use by another station"
                                           : "cannot lock " + lock_path + ": " + std::strerror(errno))
                         .c_str());
        return 2;
    }
    std::string error;
    std::unique_ptr<StationDb> db = StationDb::open(settings.db_path, StationDb::Access::write, error);
    if (!db) {
        std::fprintf(stderr, "fwbench: %s\n", error.c_str());
        return 2;
    }
    Station station(settings, std::move(db));
    return station.run(signal_fd);
}

}  // namespace fwbench
