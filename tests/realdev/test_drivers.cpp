// The writers on real Linux serial drivers: in a guest machine whose kernel drives an emulated
// FTDI USB serial adapter (ftdi_sio) and a 16550A port (8250), each wired to a target simulator
// on the host. What a pseudo-terminal cannot show is read from what the drivers programmed (QEMU's
// trace of the adapter's requests and the UART's registers): the rate each driver makes of the
// writer's, the modem lines, the exclusive hold, the drain at the end, and the adapter pulled out
// and plugged back in the middle of a write.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "realdev/guest_machine.h"
#include "support/files.h"
#include "support/screen_text.h"
#include "support/wait.h"
#include "support/writer_run.h"
#include "support/writer_texts.h"

namespace {

using namespace realdev;
using fwtest::byte_sum;
using fwtest::hex8;
using fwtest::message_text;
using fwtest::parameter_text;
using fwtest::random_bytes;

constexpr Port kPorts[] = {Port::usb, Port::uart};

// The screen a writer left, without control sequences.
std::string screen(const GuestMachine& guest, const std::string& name)
{
    return fwtest::strip_control_sequences(guest.file(name + ".screen"));
}

// The guest's shell steps of one operator run on a port: the writer in the folder `name` (its
// drive C), the menu items in order, each answered as the screen asks, item 8 at the end.
std::string operator_run(const std::string& name, const std::string& program, Port port, const std::vector<int>& items)
{
    std::string s =
        "tell " + name + ":start\nstart_writer " + name + " " + program + " " + device_of(port) + " W.DAT\n";
    s += "wait_menu " + name + " 1 || return 1\n";
    for (int item : items)
        s += "tell " + name + ":item" + std::to_string(item) + "\nrun_item " + name + " " + std::to_string(item) +
             " || return 1\n";
    s += "tell " + name + ":item8\nkeys " + name + " '8\\n'\nend_writer " + name + "\ntell " + name + ":end\n";
    // The checksum file, where an item wrote one.
    s += "if [ -e " + name + "/W.SUM ]; then cp " + name + "/W.SUM out/" + name + ".sum; fi\n";
    return s;
}

// The folder's files put into the guest: `name/file`.
void put(GuestSetup& setup, const std::string& name, const std::string& file, const std::string& contents)
{
    setup.files.emplace_back(name + "/" + file, contents);
}

// A unit's folder: the parameter file (the line at `rate`, program PROG1, the range 0 to the
// image's end, line 70's file, and `lines`) and the image.
void put_unit(GuestSetup& setup, const std::string& name, unsigned rate, const std::string& image,
              std::vector<std::string> lines)
{
    char range[16];
    std::snprintf(range, sizeof range, "63:0 %zX", image.size());
    lines.insert(lines.end(), {"60:PROG1", range, "70:C:\\IMAGE.BIN"});
    put(setup, name, "W.DAT", parameter_text(lines, rate));
    put(setup, name, "IMAGE.BIN", image);
}

// The scenario that runs one block of steps per port side by side, each in its own shell; it
// fails when a block fails (a bounded wait that ran out, a step that returned 1).
std::string side_by_side(const std::vector<std::string>& blocks)
{
    std::string script;
    for (size_t i = 0; i < blocks.size(); ++i)
        script += "(\n" + blocks[i] + ") &\nblock" + std::to_string(i) + "=$!\n";
    script += "failed=0\n";
    for (size_t i = 0; i < blocks.size(); ++i)
        script += "wait $block" + std::to_string(i) + " || failed=1\n";
    return script + "exit $failed\n";
}

// The entries of a trace reading that fall between two host times.
template <typename Entry>
std::vector<Entry> programmed_in(const std::vector<Entry>& entries, double from, double to)
{
    std::vector<Entry> in;
    for (const Entry& e : entries)
        if (e.at >= from && e.at <= to)
            in.push_back(e);
    return in;
}

// ---------------------------------------------------------------------------------------------
// Items 3, 4 and 7 of each writer on both drivers: the flash as the file, the checksum file, and
// the line the driver programmed as the parameter file asks.

struct WriterCase {
    const char* program;
    unsigned rate;
};
constexpr WriterCase kWriters[] = {
    {"fwriter13", 115200}, {"fwriter12", 115200}, {"fwriterk", 38400}, {"hhwriter", 38400}};

struct Written {
    std::string name;
    std::string image;  // the range 0 to 10000
    uint32_t flash_sum;
};

TEST(RealDrivers, ItemsThreeFourAndSevenWriteTheFlashOnBothDrivers)
{
    GuestSetup setup;
    std::vector<Written> written;
    std::vector<std::string> blocks;
    for (Port port : kPorts) {
        // The two ports run side by side, each writer in turn on its port.
        std::string steps;
        for (const WriterCase& w : kWriters) {
            const std::string name = std::string(name_of(port)) + "-" + w.program;
            const std::string image = random_bytes(static_cast<uint32_t>(written.size() + 1), 0x10000);
            const uint32_t flash_sum = byte_sum(image) + 0xFFu * (0x100000 - 0x10000);
            put_unit(setup, name, w.rate, image,
                     {"51:5000", "52:5000", "53:5000", "54:5000", "61:4", "62:0 10", "72:" + hex8(flash_sum)});
            written.push_back({name, image, flash_sum});
            steps += operator_run(name, w.program, port, {3, 4, 7});
            // The host keeps the flash this writer left and resets the unit before the next one.
            steps += "tell flashed:" + name + "\nawait saved:" + name + " || return 1\n";
        }
        blocks.push_back(steps);
    }
    setup.script = side_by_side(blocks);

    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    std::map<std::string, std::string> flashes;
    for (size_t i = 0; i < written.size(); ++i) {
        const auto event = guest.next_event("flashed:", 240s);
        if (!event) {
            guest.finish(60s);
            FAIL() << "writer " << i << " did not end\n" << guest.failure();
        }
        const std::string name = event->substr(8);
        const Port port = name.rfind("ftdi", 0) == 0 ? Port::usb : Port::uart;
        const std::string path = guest.dir().file(std::string(name_of(port)) + ".flash");
        std::remove(path.c_str());
        kill(guest.target(port).pid(), SIGUSR2);
        // The simulator writes the file under another name and renames it when it is whole.
        ASSERT_TRUE(fwtest::wait_until([&] { return fwtest::file_exists(path); }, 10s)) << name;
        flashes[name] = fwtest::read_file(path);
        // The unit is switched off and on before the next writer, which starts with item 3: a
        // target in write mode ignores the request.
        kill(guest.target(port).pid(), SIGUSR1);
        guest.go("saved:" + name);
    }
    ASSERT_EQ(guest.finish(120s).value_or(-1), 0) << guest.failure();

    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        const std::string program = w.name.substr(w.name.find('-') + 1);
        const std::string shown = screen(guest, w.name);
        EXPECT_NE(shown.find(message_text(program, 3, "C:\\IMAGE.BIN")), std::string::npos) << shown;
        EXPECT_NE(shown.find(message_text(program, 27, "", w.flash_sum)), std::string::npos) << shown;
        EXPECT_EQ(guest.file(w.name + ".status"), "0\n");
        EXPECT_EQ(guest.file(w.name + ".sum"), "00000000-00010000:" + hex8(byte_sum(w.image)) + "\r\n" +
                                                   "FULL:" + hex8(w.flash_sum) + std::string(1, '\0'));
        const std::string& flash = flashes[w.name];
        ASSERT_EQ(flash.size(), 0x100000u);
        EXPECT_TRUE(flash.compare(0, 0x10000, w.image) == 0) << "the flash differs from the write-data file";
    }

    // What the drivers programmed once each writer had opened its line (before its item 3): 8
    // data bits, even parity, one stop bit at the writer's rate, the FTDI's within its divisor's
    // rounding, the 16550's divisor exact.
    const auto trace = guest.trace();
    for (size_t i = 0; i < written.size(); ++i) {
        const Written& w = written[i];
        SCOPED_TRACE(w.name);
        const unsigned rate = kWriters[i % std::size(kWriters)].rate;
        const auto from = guest.wait_event(w.name + ":start", 0s), to = guest.wait_event(w.name + ":item3", 0s);
        ASSERT_TRUE(from && to);
        if (w.name.rfind("ftdi", 0) == 0) {
            const auto rates = programmed_in(ftdi_rates(trace), *from, *to);
            ASSERT_FALSE(rates.empty()) << "the FTDI driver set no rate";
            EXPECT_NEAR(rates.back().value, rate, rate * 0.01);
            const auto framing = programmed_in(ftdi_framing(trace), *from, *to);
            ASSERT_FALSE(framing.empty());
            EXPECT_EQ(framing.back().value, "parity E, data bits 8, stop bits 1");
        } else {
            const auto parameters = programmed_in(uart_parameters(trace), *from, *to);
            ASSERT_FALSE(parameters.empty()) << "the 8250 driver programmed nothing";
            EXPECT_EQ(parameters.back().value, "baudrate=" + std::to_string(rate) + " parity='E' data=8 stop=1");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Every rate of fwriter13's rate table on both drivers: what the driver programmed against the
// rate the line runs at, within 2 %. Both drivers report back the rate asked, so the writer's
// trace notes no gap; the one gap the drivers leave unsaid (the FTDI below its slowest rate) is
// printed with the table.

struct RateCase {
    unsigned line20;   // as the parameter file gives it
    unsigned runs_at;  // 115200 / (115200 / line20, rounded down)
};
constexpr RateCase kRates[] = {
    {75, 75},       {110, 110},     {150, 150},     {300, 300},     {600, 600},     {1200, 1200},     {2400, 2400},
    {4800, 4800},   {9600, 9600},   {19200, 19200}, {38400, 38400}, {57600, 57600}, {115200, 115200}, {12800, 12800},
    {16457, 16457}, {10000, 10472}, {20000, 23040}, {51200, 57600}, {56000, 57600}, {76800, 115200},  {100000, 115200}};

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// 3 MHz over the FTDI's largest divisor, 16383.875.
constexpr unsigned kFtdiSlowest = 184;

double gap_percent(double programmed, double asked)
{
    return std::abs(programmed - asked) * 100.0 / asked;
}

TEST(RealDrivers, EveryRateOfTheTableAsEachDriverProgramsIt)
{
    GuestSetup setup;
    std::vector<std::string> blocks;
    for (Port port : kPorts) {
        std::string steps;
        for (const RateCase& r : kRates) {
            const std::string name = std::string(name_of(port)) + "-" + std::to_string(r.line20);
            put(setup, name, "W.DAT", parameter_text({"60:PROG1", "63:0 100"}, r.line20));
            steps += operator_run(name, "fwriter13", port, {});
        }
        blocks.push_back(steps);
    }
    setup.script = side_by_side(blocks);
    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    ASSERT_EQ(guest.finish(240s).value_or(-1), 0) << guest.failure();

    const auto trace = guest.trace();
    std::string table = "line 20 | runs at | FTDI programmed | 16550 programmed\n";
    for (const RateCase& r : kRates) {
        SCOPED_TRACE(r.line20);
        std::string row = std::to_string(r.line20) + " | " + std::to_string(r.runs_at);
        for (Port port : kPorts) {
            const std::string name = std::string(name_of(port)) + "-" + std::to_string(r.line20);
            const auto from = guest.wait_event(name + ":start", 0s), to = guest.wait_event(name + ":item8", 0s);
            ASSERT_TRUE(from && to) << guest.failure();
            EXPECT_EQ(guest.file(name + ".status"), "0\n") << guest.file(name + ".err");
            double programmed = 0;
            if (port == Port::usb) {
                const auto rates = programmed_in(ftdi_rates(trace), *from, *to);
                ASSERT_FALSE(rates.empty());
                programmed = rates.back().value;
            } else {
                const auto parameters = programmed_in(uart_parameters(trace), *from, *to);
                ASSERT_FALSE(parameters.empty());
                programmed = std::atof(parameters.back().value.c_str() + std::strlen("baudrate="));
            }
            const double gap = gap_percent(programmed, r.runs_at);
            char cell[64];
            std::snprintf(cell, sizeof cell, " | %.0f (%.2f %%)", programmed, gap);
            row += cell;
            // The writer asks for the line's rate and notes a gap only when the device says it
            // runs another; neither driver says so for a rate it can make.
            const std::string writer_trace = guest.file(name + ".trace");
            EXPECT_NE(writer_trace.find("line " + std::to_string(r.runs_at) + " 8E1"), std::string::npos)
                << writer_trace;
            EXPECT_EQ(writer_trace.find("the device runs at"), std::string::npos) << writer_trace;
            if (port == Port::usb && r.runs_at < kFtdiSlowest) {
                // The adapter's divisor has 14 bits and eighths: a slower rate's divisor does not
                // fit, and the driver sends it anyway. The README tells users to keep to 300.
                EXPECT_GT(gap, 2.0) << "the FTDI driver makes " << r.runs_at << " now: the README says otherwise";
                std::printf("NOTE: the %s driver programmed %.0f bit/s for %u (%.1f %% off)\n", name_of(port),
                            programmed, r.runs_at, gap);
            } else {
                EXPECT_LE(gap, 2.0) << programmed;
            }
        }
        table += row + "\n";
    }
    std::printf("%s", table.c_str());
}

// ---------------------------------------------------------------------------------------------
// DTR and RTS over a whole run: raised once when the line opens, dropped once at the end, no
// edge in between, as each driver programmed the adapter's modem control or the UART's MCR.

TEST(RealDrivers, DtrAndRtsRiseAtTheOpenAndFallAtTheEndOnly)
{
    GuestSetup setup;
    const std::string image = random_bytes(7, 0x4000);
    std::vector<std::string> blocks;
    for (Port port : kPorts) {
        const std::string name = std::string(name_of(port)) + "-modem";
        put_unit(setup, name, 115200, image, {"51:5000", "53:5000", "61:4", "62:0 1"});
        blocks.push_back(operator_run(name, "fwriter13", port, {3, 4}));
    }
    setup.script = side_by_side(blocks);
    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    ASSERT_EQ(guest.finish(120s).value_or(-1), 0) << guest.failure();

    const auto trace = guest.trace();
    for (Port port : kPorts) {
        const std::string name = std::string(name_of(port)) + "-modem";
        SCOPED_TRACE(name);
        const auto start = guest.wait_event(name + ":start", 0s), item3 = guest.wait_event(name + ":item3", 0s),
                   item8 = guest.wait_event(name + ":item8", 0s), end = guest.wait_event(name + ":end", 0s);
        ASSERT_TRUE(start && item3 && item8 && end) << guest.failure();
        EXPECT_NE(screen(guest, name).find("Flash Memory was written successfully."), std::string::npos);
        std::vector<ModemEdge> edges;
        for (const ModemEdge& e : modem_edges(trace, port))
            if (e.at >= *start)
                edges.push_back(e);
        std::string seen;
        for (const ModemEdge& e : edges)
            seen += "DTR=" + std::to_string(e.dtr) + " RTS=" + std::to_string(e.rts) +
                    (e.at < *item3   ? " at the start\n"
                     : e.at < *item8 ? " during the items\n"
                     : e.at <= *end  ? " at the end\n"
                                     : " after\n");
        EXPECT_EQ(seen, "DTR=1 RTS=1 at the start\nDTR=0 RTS=0 at the end\n");
        // The program's own modem-control writes, from its trace: the same two.
        const std::string writer_trace = guest.file(name + ".trace");
        EXPECT_NE(writer_trace.find("DTR=1 RTS=1"), std::string::npos) << writer_trace;
        EXPECT_NE(writer_trace.rfind("DTR=0 RTS=0"), std::string::npos) << writer_trace;
    }
}

// ---------------------------------------------------------------------------------------------
// The adapter pulled out in the middle of item 4 and plugged back: the loss and the return in the
// trace, item 4 ending with its time-out, no descriptor of the gone device left open (so the
// returning adapter gets the same name), the device's settings put back at the end, and items 3
// and 4 writing the flash again without a new start once the unit has been switched off and on.

TEST(RealDrivers, AdapterPulledOutAndPluggedBackInTheMiddleOfItemFour)
{
    GuestSetup setup;
    const std::string image = random_bytes(11, 0x20000);
    put_unit(setup, "unplug", 115200, image, {"51:2000", "53:5000", "61:4", "62:0 2"});
    setup.script = R"(
stty -F /dev/ttyUSB0 -g > out/settings.before
start_writer unplug fwriter13 /dev/ttyUSB0 W.DAT
wait_menu unplug 1 || exit 1
run_item unplug 3 || exit 1
keys unplug '4\n'
wait_text out/unplug.screen 'Full-pass)' || exit 1
keys unplug '\n'
tell writing
wait_text out/unplug.trace 'the device is gone' 1 30 || exit 1
ls -l /proc/$(writer_pid unplug)/fd > out/fds.gone
tell gone
# What is left of the range and the end of the range go nowhere: item 4 runs into line 51.
wait_text out/unplug.screen '(Return to Menu with ESC key.)' 2 120 || exit 1
cp out/unplug.screen out/item4.screen
tell item4-ended
await replugged || exit 1
wait_text out/unplug.trace 'the device is back' 1 30 || exit 1
ls /dev/ttyUSB* > out/devices.back
tell back
keys unplug '\033'
wait_menu unplug 3 || exit 1
# The unit switched off and on by the host, as an operator would.
await reset || exit 1
run_item unplug 3 || exit 1
run_item unplug 4 || exit 1
keys unplug '8\n'
end_writer unplug
stty -F /dev/ttyUSB0 -g > out/settings.after
)";
    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    ASSERT_TRUE(guest.wait_event("writing")) << guest.failure();
    // Pulled out once a few blocks have reached the unit.
    ASSERT_TRUE(fwtest::wait_until([&] { return count_of(guest.target_log(Port::usb), "rx 83") >= 16; }, 60s))
        << guest.target_log(Port::usb) << guest.failure();
    const std::string unplugged = guest.monitor("device_del ftdi");
    ASSERT_TRUE(guest.wait_event("gone", 30s)) << unplugged << guest.failure();
    ASSERT_TRUE(guest.wait_event("item4-ended", 120s)) << guest.failure();
    const std::string replugged = guest.monitor("device_add usb-serial,chardev=usb,id=ftdi");
    guest.go("replugged");
    ASSERT_TRUE(guest.wait_event("back", 30s)) << replugged << guest.failure();
    kill(guest.target(Port::usb).pid(), SIGUSR1);
    guest.go("reset");
    const auto status = guest.finish(120s);
    ASSERT_TRUE(status) << guest.failure();
    EXPECT_EQ(*status, 0) << guest.failure();

    const std::string writer_trace = guest.file("unplug.trace");
    EXPECT_NE(writer_trace.find("the device is gone"), std::string::npos) << writer_trace;
    EXPECT_NE(writer_trace.find("the device is back"), std::string::npos) << writer_trace;
    EXPECT_EQ(guest.file("fds.gone").find("ttyUSB"), std::string::npos) << guest.file("fds.gone");
    EXPECT_EQ(guest.file("devices.back"), "/dev/ttyUSB0\n");
    const std::string item4 = fwtest::strip_control_sequences(guest.file("item4.screen"));
    EXPECT_NE(item4.find(message_text("fwriter13", 19)), std::string::npos) << item4.substr(item4.size() - 600);
    EXPECT_NE(screen(guest, "unplug").rfind(message_text("fwriter13", 3, "C:\\IMAGE.BIN")), std::string::npos);
    EXPECT_EQ(guest.file("unplug.status"), "0\n");
    EXPECT_EQ(guest.file("settings.after"), guest.file("settings.before"));
    const std::string flash = guest.stop_target_and_read_flash(Port::usb);
    ASSERT_EQ(flash.size(), 0x100000u);
    EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "the second item 4 did not write the range";
    // For doc/serial-line.md: the notes as the writer traced them.
    for (const char* note : {"the device is gone", "the device is back"}) {
        const size_t at = writer_trace.find(note);
        if (at != std::string::npos)
            std::printf("unplug: %s\n", writer_trace.substr(at, writer_trace.find('\n', at) - at).c_str());
    }
}

// ---------------------------------------------------------------------------------------------
// A second writer on the device the first holds: one line naming the device, status 1; the
// first carries on.

TEST(RealDrivers, ASecondWriterOnAHeldDeviceEndsWithOneLine)
{
    GuestSetup setup;
    std::vector<std::string> blocks;
    for (Port port : kPorts) {
        const std::string port_name = name_of(port);
        for (const char* writer : {"-first", "-second"})
            put(setup, port_name + writer, "W.DAT", parameter_text({"60:PROG1", "63:0 100"}, 38400));
        blocks.push_back("first=" + port_name + "-first second=" + port_name + "-second port=" + device_of(port) + R"(
start_writer $first fwriter13 $port W.DAT
wait_menu $first 1 || exit 1
start_writer $second fwriterk $port W.DAT
end_writer $second
run_item $first 3 || exit 1
keys $first '8\n'
end_writer $first
)");
    }
    setup.script = side_by_side(blocks);
    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    ASSERT_EQ(guest.finish(120s).value_or(-1), 0) << guest.failure();
    for (Port port : kPorts) {
        const std::string name = name_of(port);
        SCOPED_TRACE(name);
        EXPECT_EQ(guest.file(name + "-second.err"),
                  "cannot open COM1 device " + std::string(device_of(port)) + ": it is in use by another program\n");
        EXPECT_EQ(guest.file(name + "-second.status"), "1\n");
        EXPECT_EQ(guest.file(name + "-first.status"), "0\n");
        EXPECT_EQ(guest.file(name + "-first.err"), "");
    }
}

// ---------------------------------------------------------------------------------------------
// The end of a run while a frame is still on its way: item 4 at 2400 bit/s in blocks of 128
// bytes, ESC while it writes, then at once ESC at the outcome and item 8. The block under way is
// finished (ESC is looked at between blocks) and the writer ends with its tail still to go out:
// every block it sent reaches the unit whole before the device's settings are put back.

TEST(RealDrivers, TheLastBlockGoesOutWholeBeforeTheSettingsArePutBack)
{
    GuestSetup setup;
    const std::string image = random_bytes(13, 0x1000);
    std::vector<std::string> blocks;
    for (Port port : kPorts) {
        const std::string name = std::string(name_of(port)) + "-drain";
        put_unit(setup, name, 2400, image, {"51:5000", "53:5000", "61:1", "62:0 1"});
        blocks.push_back("unit=" + name + " port=" + device_of(port) + R"(
stty -F $port -g > out/$unit.before
start_writer $unit fwriter13 $port W.DAT
wait_menu $unit 1 || exit 1
run_item $unit 3 || exit 1
keys $unit '4\n'
wait_text out/$unit.screen 'Full-pass)' || exit 1
keys $unit '\n'
await esc:$unit || exit 1
tell $unit:item8
keys $unit '\033\0338\n'
end_writer $unit
tell $unit:end
stty -F $port -g > out/$unit.after
)");
    }
    setup.script = side_by_side(blocks);
    GuestMachine guest(setup);
    ASSERT_TRUE(guest.boot()) << guest.failure();
    for (Port port : kPorts) {
        ASSERT_TRUE(fwtest::wait_until([&] { return count_of(guest.target_log(port), "rx 83") >= 2; }, 60s))
            << guest.failure();
        guest.go(std::string("esc:") + name_of(port) + "-drain");
    }
    ASSERT_EQ(guest.finish(120s).value_or(-1), 0) << guest.failure();

    const auto trace = guest.trace();
    for (Port port : kPorts) {
        const std::string name = std::string(name_of(port)) + "-drain";
        SCOPED_TRACE(name);
        EXPECT_EQ(guest.file(name + ".status"), "0\n");
        EXPECT_NE(screen(guest, name).find(message_text("fwriter13", 38)), std::string::npos) << screen(guest, name);
        EXPECT_EQ(guest.file(name + ".after"), guest.file(name + ".before"));
        // The blocks in the writer's trace: the bytes it sent from the first block's head on.
        std::string sent;
        for (const fwtest::TraceLine& line :
             fwtest::read_com_trace(guest.dir().write(name + ".trace", guest.file(name + ".trace"))))
            if (line.from_pc)
                sent.append(line.bytes.begin(), line.bytes.end());
        const size_t first_block = sent.find(std::string("\x83\0\0\0", 4));
        ASSERT_NE(first_block, std::string::npos);
        constexpr size_t kFrame = 4 + 128;
        const size_t blocks_sent = (sent.size() - first_block) / kFrame;
        EXPECT_EQ((sent.size() - first_block) % kFrame, 0u) << "the writer ended inside a block";
        EXPECT_GE(blocks_sent, 3u);
        EXPECT_LT(blocks_sent, 32u) << "ESC did not stop the writing";
        EXPECT_EQ(count_of(guest.target_log(port), "rx 83"), blocks_sent) << guest.target_log(port);
        const std::string flash = guest.stop_target_and_read_flash(port);
        ASSERT_EQ(flash.size(), 0x100000u);
        EXPECT_TRUE(flash.compare(0, blocks_sent * 128, image, 0, blocks_sent * 128) == 0);
        if (port == Port::uart) {
            // The 16550's last transmitted byte before its rate went back to the settings found.
            double last_byte = 0, put_back = 0;
            bool divisor_latch = false;  // register 0 is the divisor's low byte while LCR bit 7 is set
            const auto end = guest.wait_event(name + ":item8", 0s);
            ASSERT_TRUE(end);
            for (const UartWrite& w : uart_writes(trace)) {
                if (w.address == 3)
                    divisor_latch = (w.value & 0x80) != 0;
                else if (w.address == 0 && !divisor_latch)
                    last_byte = w.at;
            }
            for (const auto& p : uart_parameters(trace))
                if (p.at > *end && p.value.rfind("baudrate=2400 ", 0) != 0) {
                    put_back = p.at;
                    break;
                }
            EXPECT_GT(put_back, 0) << "the settings were not put back";
            EXPECT_LT(last_byte, put_back) << "a byte went out after the settings were put back";
        }
    }
}

}  // namespace
