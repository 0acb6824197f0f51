#pragma once
// One run of a deliverable as an operator drives it, COM1 wired to the target simulator: the run
// folder (the writer's current folder and drive C), the parameter file, the simulator with its
// flash file and frame log, the writer in a pseudo-terminal, and the menu steps.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/target_sim.h"
#include "support/writer_texts.h"

namespace fwtest {

struct WriterSetup {
    std::string deliverable = "fwriter13";
    // Parameter lines after the line settings 20 to 23 ("63:0 800", "52:300", ...).
    std::vector<std::string> parameters = {};
    // fwtarget options besides --pty, --quiet, --flash and --log (faults, timing).
    std::vector<std::string> target_options = {};
    bool trace = false;     // FWRITER_TRACE into trace_path()
    EnvAdditions env = {};  // further variables for the writer (FWRITER_RESULT)
    unsigned rate = 38400;  // line 20; parity even, one stop bit, 8 data bits
};

// The parameter file's name as typed on the command line; the checksum file is kSumFile.
inline constexpr const char* kParameterFile = "W.DAT";
inline constexpr const char* kSumFile = "W.SUM";
// The write-data file as line 70 names it, and where that is on the host (in the run folder).
inline constexpr const char* kImageDosName = "C:\\IMAGE.BIN";
inline constexpr const char* kImageFile = "IMAGE.BIN";
inline constexpr uint32_t kFlashSize = 0x100000;

class WriterRun {
public:
    explicit WriterRun(WriterSetup setup);
    ~WriterRun();
    WriterRun(const WriterRun&) = delete;
    WriterRun& operator=(const WriterRun&) = delete;

    const WriterSetup& setup() const { return setup_; }
    TempDir& dir() { return dir_; }
    PtySession& session() { return session_; }
    std::string flash_path() const { return dir_.file("flash.bin"); }
    std::string log_path() const { return dir_.file("target.log"); }
    std::string trace_path() const { return dir_.file("com1.trace"); }

    // Writes the parameter file, starts the simulator and the writer, waits for the menu.
    // False (with failure() saying why) when something did not come.
    bool start();

    // Types a menu choice; returns the screen offset from before it.
    size_t choose(int item);
    // Item 3 until the menu is back without code 18 or 37.
    bool write_mode();
    // Chooses `item`; for item 4 (and 5) waits for the name prompt and types `name_keys` there.
    // Returns the screen offset from which the item's outcome is to be awaited.
    std::optional<size_t> begin_item(int item, const std::string& name_keys = "\r");
    // Waits for the ESC wait or the END / Return prompt after `from`; the outcome's screen (the
    // output after the last clear screen), or nothing when neither came.
    std::optional<std::string> outcome(size_t from, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // begin_item and outcome together.
    std::optional<std::string> run_item(int item, const std::string& name_keys = "\r");
    // ESC at the ESC wait (or 2 at the END / Return prompt), then the menu.
    bool back_to_menu();
    // Item 8: the program ends with status 0.
    bool finish();

    // The simulator's frame log so far, and a wait for a text to appear in it.
    std::string target_log() const;
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Stops the simulator (which then writes its flash file); the writer's line hangs up.
    void stop_target();
    // stop_target(), and the flash it left.
    std::string stop_target_and_read_flash();

    // What went wrong in the last step that returned false or nothing, with the screen.
    std::string failure() const { return failure_ + "\n--- screen:\n" + session_.screen(); }

private:
    bool fail(const std::string& why);

    WriterSetup setup_;
    TempDir dir_;
    std::unique_ptr<TargetSim> target_;
    PtySession session_;
    std::string failure_;
};

// The parameter file: the line settings 20 to 23 (`rate`, 8E1), then `lines`, CR LF line ends.
std::string parameter_text(const std::vector<std::string>& lines, unsigned rate = 38400);

// A flat image of `size` bytes: `fill` everywhere but [from, to), which holds `data` repeated.
std::string image_with(size_t size, uint8_t fill, uint32_t from, const std::string& data);

// 32-bit wrapping sum of the bytes [from, to) of `bytes`.
uint32_t byte_sum(const std::string& bytes, size_t from = 0, size_t to = std::string::npos);

// Eight upper-case hexadecimal digits, as sums stand in the parameter and checksum files.
std::string hex8(uint32_t value);

// `n` bytes of a repeatable random sequence: from `rng`, which goes on, or from a fresh one.
std::string random_bytes(std::mt19937& rng, size_t n);
std::string random_bytes(uint32_t seed, size_t n);

// The COM1 trace of FWRITER_TRACE: the bytes of each line of it, their direction, and the time
// of the line (seconds from the start of the trace). A byte received is noted before the
// program sees it, a byte sent once the device has taken it.
struct TraceLine {
    bool from_pc;
    double at;
    std::vector<uint8_t> bytes;
};
std::vector<TraceLine> read_com_trace(const std::string& path);

}  // namespace fwtest
