// The menu, the prompts and the message output, driven through the console as a script would.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/console_capture.h"
#include "app/shell.h"
#include "app/state.h"
#include "support/screen_text.h"
#include "variant.h"

namespace {

// Starts each test from the entry defaults and feeds the keys through a captured console. Choices
// come back in the global FILEREAD, not as return values.
class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_entry_defaults();
        std::strcpy(PARFILE, "LINE1.PRM");
    }
    ConsoleCapture screen;
};

TEST_F(Shell, MenuTakesTheFirstDigitOneToEightAndLeavesTheRest)
{
    // Each case gives its keys once and lists the choices of successive menu calls. "45" must
    // serve two menus: 4 for the first, 5 for the second. The ESC literal is split, as a 7 right
    // behind \x1b would be read as part of the escape.
    struct {
        const char* input;
        std::vector<int> choices;
    } cases[] = {
        {"x5\n", {5}},
        {"45\n", {4, 5}},
        {"\x1b"
         "7\n",
         {7}},
        {"9\n0\nab\n3\n", {3}},
        {"12\n8\n", {1, 2, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::string input = c.input;
        for (int choice : c.choices) {
            const std::string shown = screen.run(input, [] { crt(1); });
            // Only the first call gets keys. The later ones run on what the earlier ones left
            // unread, so a menu that threw away the rest of the line would fail here.
            input.clear();
            EXPECT_EQ(FILEREAD, choice);
            // The menu text has to appear on each call, even when the next digit is already
            // waiting.
            EXPECT_NE(shown.find("Select Number\n"), std::string::npos);
        }
    }
}

TEST_F(Shell, EndReturnPromptTakesOneOrTwoAndLeavesTheRestForTheMenu)
{
    // The x is skipped without an answer on the screen, so the expected text holds the prompt
    // alone.
    std::string shown = screen.run("x2\n", [] { contin2(); });
    EXPECT_EQ(FILEREAD, 2);
    EXPECT_EQ(shown, "(Please choose a number)\n1. END\n2. Return to Start screen\n");
    // The 1 is taken and the 2 stays unread. The next prompt gets no keys of its own and must find
    // that 2, so these two runs belong together in this order.
    screen.run("12\n", [] { contin2(); });
    EXPECT_EQ(FILEREAD, 1);
    screen.run("", [] { contin3(); });
    EXPECT_EQ(FILEREAD, 2);
}

TEST_F(Shell, EscWaitIgnoresEveryOtherKeyAndShowsNothingTyped)
{
    // A value other than 0 is set first, so that the 0 below can only come from the wait itself.
    FILEREAD = 5;
    // The line end is among the ignored keys too: only ESC ends the wait.
    const std::string shown = screen.run("abc\n\x1b", [] { contin4(); });
    EXPECT_EQ(shown, "(Return to Menu with ESC key.)\n");
    EXPECT_EQ(FILEREAD, 0);
}

TEST_F(Shell, FileNameEntryEditsAndStopsAtTheFieldSize)
{
    struct {
        std::string keys;
        // Enter gives 0 and ESC gives -1, so a caller can tell an empty name from a cancelled
        // entry.
        int result;
        std::optional<std::string> name;  // the field after an Enter; an ESC leaves it unfinished
        // A backspace is echoed as back, blank, back to wipe the character, and shows nothing when
        // the field is empty. Past 65 characters each key only rings the bell: 70 keys give 65
        // letters and 5 bells. Left empty, the echo is not compared.
        std::optional<std::string> echo;
    } cases[] = {
        {"\n", 0, "", "\r"},
        {"abc\bX\n", 0, "abX", "abc\b \bX\r"},
        {"\b\bq\n", 0, "q", "q\r"},
        {"a\tb\n", 0, "a\tb", "a\tb\r"},
        {"C:\\X\x1b", -1, std::nullopt, "C:\\X"},
        {std::string(70, 'n') + "\n", 0, std::string(65, 'n'), std::string(65, 'n') + "\a\a\a\a\a\r"},
        {std::string(65, 'm') + "\b" + "z\n", 0, std::string(64, 'm') + "z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // The eight extra bytes and the '#' filling make a write past the field visible at its
        // first byte beyond the end.
        char field[kPathField + 8];
        std::memset(field, '#', sizeof field);
        int result = 99;
        // The raw form is needed here, as the echo itself consists partly of control characters.
        const std::string shown = screen.run_raw(c.keys, [&] { result = fnamein(field); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(field[kPathField], '#') << "written past the field";
        if (c.name) {
            EXPECT_EQ(std::string(field), *c.name);
        }
        if (c.echo) {
            EXPECT_EQ(shown, *c.echo);
        }
    }
}

// Expected texts in this deliverable's wording.
struct Wordings {
    const char* current;
    const char* older_tu;
    const char* older_hh;
};

const char* in_this_wording(const Wordings& w)
{
    // All three wordings are listed and there is no default, so a compiler can warn when a new one
    // is added without its text here.
    switch (VARIANT.WORDING) {
    case Wording::older_tu: return w.older_tu;
    case Wording::older_hh: return w.older_hh;
    case Wording::current: break;
    }
    return w.current;
}

TEST_F(Shell, MessagesShowTheirValuesAndClosingSteps)
{
    // The messages take their values from these globals, so they are set before the table runs and
    // show up in its texts.
    std::strcpy(FILENAME, "A:\\OUT.BIN");
    std::strcpy(EDITFILE, "C:\\FLASH\\IMAGE.BIN");
    txaddr = 0x1000;
    // The top bit is set, so the stored number is negative. The text must still show it as the
    // eight hex digits fedcba98.
    FULLCHK = static_cast<int32_t>(0xFEDCBA98);
    // Shown as 12a3f0: lower case, and without leading zeros.
    FULLCHKSUM = 0x12A3F0;
    constexpr int kUntouched = 9;  // FILEREAD before each message: a message without a prompt keeps it
    struct {
        int code;
        // The keys feed the closing step: ESC for the wait, where an x before it is ignored, or a
        // digit for the END prompt. An empty string marks a message that must return without
        // reading a key.
        const char* keys;
        // The ESC wait leaves 0 and the END prompt leaves the choice. Code 50 prints the ESC line
        // as well but does not wait, so FILEREAD keeps its value.
        int fileread;  // after the message's closing step
        // Each code has its text in all three wordings. The codes with empty texts still have to
        // clear the screen.
        Wordings text;
    } cases[] = {
        {8,
         "x\x1b",
         0,
         {"Error occured during data transfer (ROM writing)\n --- transfering sector address = 1000 H\n"
          "(Return to Menu with ESC key.)\n",
          "Error occured while data transfer(while writing)\ntransfering sector address = 1000 H\n"
          "(Return to Menu with ESC key.)\n",
          "Error occured while data transfer(when writting)\ntransfering sector address = 1000 H\n"
          "(Return to Menu with ESC key.)\n"}},
        {3,
         "\x1b",
         0,
         {"Flash Memory was written successfully.[A:\\OUT.BIN]\n(Return to Menu with ESC key.)\n",
          "Flash Memory was written successfully.[A:\\OUT.BIN]\n(Return to Menu with ESC key.)\n",
          "Flash Memory was written successfully.[A:\\OUT.BIN]\n(Return to Menu with ESC key.)\n"}},
        {52,
         "\x1b",
         0,
         {"Full Check-Sum comparison finished.\nFull Check-Sum of Parameter-File:12a3f0 H\n"
          "Calculated value of T/U         :fedcba98 H\n(Return to Menu with ESC key.)\n",
          "Full-check sum comparison was finished.\nFull-check sum of a Parameter File:12a3f0 H\n"
          "Calculation value of T/U          :fedcba98 H\n(Return to Menu with ESC key.)\n",
          "Full-check sum comparition was finished.\nFull-check sum of a Parameter File:12a3f0 H\n"
          "Calculation value of H/H          :fedcba98 H\n(Return to Menu with ESC key.)\n"}},
        {18,
         "2\n",
         2,
         {"Cannot receive Write-Mode ACK.\n(Please choose a number)\n1. END\n2. Return to Start screen\n",
          "Cannot receive a write-mode-ACK.\n(Please choose a number)\n1. END\n2. Return to Start screen\n",
          "Cannot receive a write-mode-ACK.\n(Please choose a number)\n1. END\n2. Return to Start screen\n"}},
        {50,
         "",
         kUntouched,
         {"Write Flash-Memory. Input File name\n(Return to Menu with ESC key.)\n"
          "File-name described in Parameter-File:[C:\\FLASH\\IMAGE.BIN]\nWrite File-name (Drive#,Full-pass)   :",
          "Flash Memory writing. Input File name\n(Return to Menu with ESC key.)\n"
          "File-name pointed by Parameter-File:[C:\\FLASH\\IMAGE.BIN]\nWrite File-name(Drive#,Full-pass):",
          "Flash Memory writing.Input File name\n(Return to Mene with ESC key.)\n"
          "File-name pointed by Parameter-File:[C:\\FLASH\\IMAGE.BIN]\nWrite File-name(Drive#,Full-pass):"}},
        {48,
         "",
         kUntouched,
         {"Gang Writing now ...[A:\\OUT.BIN]\n", "Gang writing now \uff65\uff65\uff65[A:\\OUT.BIN]\n",
          "Gang writing now \uff65\uff65\uff65[A:\\OUT.BIN]\n"}},
        {16,
         "",
         kUntouched,
         {"Parameter file not found.\nMake a parameter file.\n",
          "Parameter file not be found.\nMake a parameter file.\n",
          "Parameter file not found.\nPlease make a parameter file.\n"}},
        {40, "", kUntouched, {"", "", ""}},
        {0, "", kUntouched, {"", "", ""}},
        {57, "", kUntouched, {"", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        FILEREAD = kUntouched;
        const std::string raw = screen.run_raw(c.keys, [&] { crt(c.code); });
        EXPECT_TRUE(fwtest::has_clear_screen(raw));
        // Only what follows the last clearing of the screen counts, and the control sequences are
        // taken out, so colours don't disturb the comparison.
        EXPECT_EQ(fwtest::strip_control_sequences(fwtest::after_last_clear(raw)), in_this_wording(c.text));
        EXPECT_EQ(FILEREAD, c.fileread);
    }
}

TEST_F(Shell, FirstMessageOfTheRunIsNotPrintedOnAClearedScreen)
{
    // creaf tells whether a message has been shown in this run. The first one finds 0, leaves the
    // screen as it is and sets 1, and from then on each message clears first.
    creaf = 0;
    const std::string first = screen.run_raw("", [] { crt(44); });
    EXPECT_FALSE(fwtest::has_clear_screen(first));
    EXPECT_EQ(creaf, 1);
    const std::string second = screen.run_raw("", [] { crt(44); });
    EXPECT_TRUE(fwtest::has_clear_screen(second));
}

}  // namespace

namespace {

// The status colour of the deliverable, as the terminal gets it: 15 bright white, 2 green,
// 128 blinking text in the terminal's normal colour (never black on black).
const char* status_colour_sequence()
{
    // The leading 0 in each sequence drops earlier attributes before the new one is set.
    switch (VARIANT.STATUS_COLOUR) {
    case 15: return "\x1b[0;97m";
    case 2: return "\x1b[0;32m";
    case 128: return "\x1b[0;5m";
    }
    // A colour without a case above matches no sequence, so a deliverable with a new colour needs
    // its entry here.
    return "?";
}

TEST_F(Shell, StatusMessagesSetTheColourOfTheDeliverable)
{
    // These are the codes shown in the status colour.
    for (int code : {2, 21, 24, 26, 44}) {
        SCOPED_TRACE(code);
        const std::string raw = screen.run_raw("", [code] { crt(code); });
        EXPECT_NE(raw.find(status_colour_sequence()), std::string::npos);
    }
    // Ordinary messages must not change the colour. Code 48 belongs here too, although it reports
    // work in progress.
    for (int code : {16, 48, 51}) {
        SCOPED_TRACE(code);
        const std::string raw = screen.run_raw("", [code] { crt(code); });
        // All three status sequences start with these characters, so one search rules out every
        // one of them.
        EXPECT_EQ(raw.find("\x1b[0;"), std::string::npos);
    }
}

}  // namespace
