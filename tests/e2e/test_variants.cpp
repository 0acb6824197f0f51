// The four deliverables side by side on the points where their build settings differ: the
// highest rate, the data bits on the host device, the frame of the full-checksum comparison, and
// what sets fwriter12 apart from fwriter13.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/pty_peer.h"

namespace {

using namespace fwtest;

class Variant : public ::testing::TestWithParam<Deliverable> {
protected:
    void start(const std::string& parameters, const EnvAdditions& env)
    {
        dir.write("V.DAT", parameters);
        session.start({bin_path(GetParam().name), "V.DAT"}, env, dir.path());
    }
    void end_with_item8()
    {
        session.send("8\r");
        auto status = session.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << session.screen();
        EXPECT_TRUE(status->exited_with(0)) << status->describe();
    }
    TempDir dir;
    PtySession session;
};

TEST_P(Variant, Rate57600IsAcceptedOnlyWhereTheHighestRateIs115200)
{
    TargetSim target({"--quiet"});
    start("20:57600\r\n21:2\r\n22:1\r\n23:8\r\n", {{"FWRITER_COM1", target.pty_path()}});
    if (GetParam().highest_rate_115200) {
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
        end_with_item8();
        return;
    }
    auto status = session.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << session.screen();
    EXPECT_FALSE(status->signalled) << status->describe();
    EXPECT_NE(session.screen().find(message_text(GetParam().name, 17)), std::string::npos) << session.screen();
    EXPECT_EQ(session.screen().find(kMenuEnd), std::string::npos);
}

// 23:8 is eight data bits in every deliverable, whether stored as a code or as the number.
// Parity and stop bits are the file's on the own UART and even, one on the comm kit. A
// pseudo-terminal keeps the rate and the stop bits but forces 8 data bits without parity, so
// the data bits and the parity are read from what the line asked for, in the COM1 trace.
TEST_P(Variant, EightDataBitsOnTheHostDeviceParityAndStopBitsByLineDriver)
{
    PtyPeer far_end;
    const std::string com1 = far_end.path();
    const std::string trace = dir.file("com1.trace");
    start("20:19200\r\n21:1\r\n22:2\r\n23:8\r\n", {{"FWRITER_COM1", com1}, {"FWRITER_TRACE", trace}});
    ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    termios line{};
    ASSERT_EQ(tcgetattr(far_end.slave_fd(), &line), 0);
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((line.c_cflag & CSTOPB) != 0, GetParam().own_uart);
    end_with_item8();
    const std::string asked = GetParam().own_uart ? "line 19200 8O2 DTR=1 RTS=1" : "line 19200 8E1 DTR=1 RTS=1";
    EXPECT_NE(read_file(trace).find(asked), std::string::npos) << read_file(trace);
}

TEST_P(Variant, Item6SendsTheComparisonFrameOrTheRequestAloneAndShowsBothChecksums)
{
    const std::string log = dir.file("target.log");
    TargetSim target({"--quiet", "--log", log});
    start("20:9600\r\n21:2\r\n22:1\r\n23:8\r\n72:12345678\r\n", {{"FWRITER_COM1", target.pty_path()}});
    ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    size_t from = session.mark();
    session.send("3\r");  // the target answers in write mode only
    ASSERT_TRUE(session.wait_for(kMenuEnd, 10s, from + 1)) << session.screen();
    from = session.mark();
    session.send("6\r");
    // The erased 1-Mbyte flash: 0x100000 bytes of 0xFF.
    ASSERT_TRUE(session.wait_for(message_text(GetParam().name, 52, "", 0x12345678, 0xff00000), 10s, from))
        << session.screen();
    session.send(key::esc);
    ASSERT_TRUE(session.wait_for(kMenuEnd, 5s, from + 1)) << session.screen();
    end_with_item8();
    target.stop();
    const std::string frames = read_file(log);
    EXPECT_NE(frames.find(comparison_frame_logged(GetParam(), 0x12345678) + "\n"), std::string::npos) << frames;
    EXPECT_EQ(frames.find(GetParam().comparison_frame ? "rx 86" : "rx 89"), std::string::npos) << frames;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Variant, ::testing::ValuesIn(all_deliverables()),
                         [](const auto& test) { return std::string(test.param.name); });

// The same keys through items 3, 7, 6 and 8 in fwriter13 and fwriter12: everything they write is
// the same, but for the menu's first line and the colour of the status messages (15, bright
// white, against 128, blinking).
TEST(Fwriter12AndFwriter13, DifferOnlyInTheMenuTitleAndTheStatusColour)
{
    struct Step {
        const char* keys;
        const char* then;
    };
    const Step steps[] = {
        {"3\r", kMenuEnd},  {"7\r", "(Return to Menu with ESC key.)"},
        {"\x1b", kMenuEnd}, {"6\r", "(Return to Menu with ESC key.)"},
        {"\x1b", kMenuEnd},
    };
    std::string raw[2];
    const char* const names[2] = {"fwriter13", "fwriter12"};
    for (int i = 0; i < 2; ++i) {
        TargetSim target({"--quiet"});
        TempDir dir;
        PtySession session;
        dir.write("V.DAT", "20:9600\r\n21:2\r\n22:1\r\n23:8\r\n72:12345678\r\n");
        session.start({bin_path(names[i]), "V.DAT"}, {{"FWRITER_COM1", target.pty_path()}}, dir.path());
        ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
        for (const Step& step : steps) {
            const size_t from = session.mark();
            session.send(step.keys);
            ASSERT_TRUE(session.wait_for(step.then, 10s, from + 1)) << names[i] << ": " << session.screen();
        }
        session.send("8\r");
        ASSERT_TRUE(session.wait_exit(10s).has_value());
        raw[i] = session.raw();
    }
    const auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string title12 = "MENU Version 1.2 1997/Oct/2", title13 = "MENU Version 1.3 1998/Feb/10";
    const std::string blink = "\x1b[0;5m", bright_white = "\x1b[0;97m";
    EXPECT_NE(raw[1].find(title12), std::string::npos);
    EXPECT_NE(raw[1].find(blink), std::string::npos);
    EXPECT_NE(raw[0].find(bright_white), std::string::npos);
    EXPECT_EQ(replace_all(replace_all(raw[1], title12, title13), blink, bright_white), raw[0]);
}

// fwriterk's block transfers show their progress: one "Now programming flash :-" line, then each
// block's number rewritten in place. Its gang form closes with the full-checksum request alone.
TEST(FwriterkProgramming, BlockProgressLinesAndTheGangFormClosesWithTheRequestAlone)
{
    TempDir dir;
    const std::string log = dir.file("target.log");
    const std::string flash = dir.file("target.flash");
    TargetSim target({"--quiet", "--log", log, "--flash", flash});
    std::string image(0x1000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 13 + i / 256);
    dir.write("IMAGE.BIN", image);
    // Designation 2 (256-byte blocks), erase of the block at 0, write of 0 to 0x800: 8 blocks.
    dir.write("V.DAT", "20:38400\r\n21:2\r\n22:1\r\n23:8\r\n60:PROG1\r\n61:2\r\n62:0 10\r\n63:0 800\r\n"
                       "70:IMAGE.BIN\r\n72:12345678\r\n");
    PtySession session;
    session.start({bin_path("fwriterk"), "V.DAT"}, {{"FWRITER_COM1", target.pty_path()}}, dir.path());
    ASSERT_TRUE(session.wait_for(kMenuEnd)) << session.screen();
    const struct {
        const char* keys;
        const char* then;
    } steps[] = {
        {"3\r", kMenuEnd},
        {"4\r", ":"},
        {"\r", "Flash Memory was written successfully.[IMAGE.BIN]"},
        {"\x1b", kMenuEnd},
        {"2\r", "(Return to Menu with ESC key.)"},
        {"\x1b", kMenuEnd},
    };
    size_t raw_from = 0;
    for (const auto& step : steps) {
        const size_t from = session.mark();
        if (step.keys[0] == '2')
            raw_from = session.raw().size();
        session.send(step.keys);
        ASSERT_TRUE(session.wait_for(step.then, 10s, from + 1)) << session.screen();
    }
    const std::string progress = block_progress_lines(8);
    const std::string raw = session.raw();
    const size_t first = raw.find(progress);
    EXPECT_NE(first, std::string::npos) << raw;
    EXPECT_EQ(raw.find("Block 8"), std::string::npos);
    EXPECT_NE(raw.find(progress, raw_from), std::string::npos) << "the gang form shows it too";
    session.send("8\r");
    ASSERT_TRUE(session.wait_exit(10s).has_value());
    target.stop();

    EXPECT_EQ(read_file(flash).substr(0, 0x800), image.substr(0, 0x800));
    const std::string frames = read_file(log);
    EXPECT_EQ(frames.find("rx 89"), std::string::npos) << frames;
    // Each walk ends with the full-checksum request: item 4's read, item 2's comparison.
    size_t requests = 0;
    for (size_t at = 0; (at = frames.find("rx 86\n", at)) != std::string::npos; ++at)
        ++requests;
    EXPECT_EQ(requests, 2u) << frames;
}

}  // namespace
