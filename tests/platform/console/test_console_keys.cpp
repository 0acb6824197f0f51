// Decoding what a terminal sends into PC key codes, and code page 932 text into UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "platform/cp932.h"

#include "keys.h"

namespace {

// The length goes along with the bytes, so a sequence cut short is judged by its size and not by a
// terminator.
keys::Decoded decode(const std::string& s)
{
    return keys::decode_escape(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(KeyDecoding, EveryExtendedKeyInXtermAndLinuxConsoleForms)
{
    struct Case {
        const char* name;
        std::string seq;
        // The scan code names the key alone. Modifiers do not change it: "ctrl-up" expects the
        // same 72 as "up", and "shift-F1" the same 59 as "F1".
        int scan;
    } cases[] = {
        {"up", "\x1b[A", 72},         {"up SS3", "\x1bOA", 72},
        {"down", "\x1b[B", 80},       {"down SS3", "\x1bOB", 80},
        {"right", "\x1b[C", 77},      {"right SS3", "\x1bOC", 77},
        {"left", "\x1b[D", 75},       {"left SS3", "\x1bOD", 75},
        {"ctrl-up", "\x1b[1;5A", 72}, {"home", "\x1b[H", 71},
        {"home SS3", "\x1bOH", 71},   {"home vt", "\x1b[1~", 71},
        {"home rxvt", "\x1b[7~", 71}, {"end", "\x1b[F", 79},
        {"end SS3", "\x1bOF", 79},    {"end vt", "\x1b[4~", 79},
        {"end rxvt", "\x1b[8~", 79},  {"insert", "\x1b[2~", 82},
        {"delete", "\x1b[3~", 83},    {"page up", "\x1b[5~", 73},
        {"page down", "\x1b[6~", 81}, {"shift-delete", "\x1b[3;2~", 83},
        {"F1", "\x1bOP", 59},         {"F2", "\x1bOQ", 60},
        {"F3", "\x1bOR", 61},         {"F4", "\x1bOS", 62},
        {"F1 vt", "\x1b[11~", 59},    {"F4 vt", "\x1b[14~", 62},
        {"F5", "\x1b[15~", 63},       {"F6", "\x1b[17~", 64},
        {"F7", "\x1b[18~", 65},       {"F8", "\x1b[19~", 66},
        {"F9", "\x1b[20~", 67},       {"F10", "\x1b[21~", 68},
        {"F1 linux", "\x1b[[A", 59},  {"F2 linux", "\x1b[[B", 60},
        {"F3 linux", "\x1b[[C", 61},  {"F4 linux", "\x1b[[D", 62},
        {"F5 linux", "\x1b[[E", 63},  {"shift-F1", "\x1b[1;2P", 59},
    };
    for (const auto& c : cases) {
        keys::Decoded d = decode(c.seq);
        EXPECT_EQ(d.kind, keys::Seq::key) << c.name;
        EXPECT_EQ(d.scan, c.scan) << c.name;
        // The whole sequence has to be counted: if ctrl-up, six bytes long, reported fewer, its
        // tail would be left in the input and read as typed characters.
        EXPECT_EQ(d.used, c.seq.size()) << c.name;
        // Every shorter prefix asks for more bytes rather than guessing.
        for (size_t n = 1; n < c.seq.size(); ++n)
            EXPECT_EQ(keys::decode_escape(reinterpret_cast<const unsigned char*>(c.seq.data()), n).kind,
                      keys::Seq::incomplete)
                << c.name << " prefix " << n;
    }
}

// Two outcomes are kept apart. When ESC starts no sequence, it alone is used and the next byte
// stays a key of its own; a well-formed sequence without a PC code is swallowed whole, so that its
// letters and digits do not turn up as typing.
TEST(KeyDecoding, LoneEscUnknownAndBrokenSequences)
{
    struct Case {
        const char* name;
        std::string seq;
        keys::Seq kind;
        // The broken cases fix where decoding resumes. In "control byte inside", three of four
        // bytes are used and the CR is still read. "too long" gives up at 2 + 14 = 16 bytes, since
        // endless digits would otherwise stay incomplete. The eleven digits of "huge number" do
        // not fit a 32-bit int, yet all 14 bytes are used.
        size_t used;
    } cases[] = {
        {"ESC then a letter", "\x1bx", keys::Seq::not_sequence, 1},
        {"ESC ESC", "\x1b\x1b", keys::Seq::not_sequence, 1},
        {"F11 has no PC code here", "\x1b[23~", keys::Seq::unknown, 5},
        {"F16", "\x1b[29~", keys::Seq::unknown, 5},
        {"keypad 5", "\x1b[E", keys::Seq::unknown, 3},
        {"focus report", "\x1b[I", keys::Seq::unknown, 3},
        {"SS3 keypad enter", "\x1bOM", keys::Seq::unknown, 3},
        {"linux F6 form", "\x1b[[F", keys::Seq::unknown, 4},
        {"control byte inside", "\x1b[1\r", keys::Seq::unknown, 3},
        {"too long", "\x1b[" + std::string(14, '1'), keys::Seq::unknown, 16},
        {"huge number", "\x1b[99999999999~", keys::Seq::unknown, 14},
    };
    for (const auto& c : cases) {
        keys::Decoded d = decode(c.seq);
        EXPECT_EQ(d.kind, c.kind) << c.name;
        EXPECT_EQ(d.used, c.used) << c.name;
    }
    // The Esc key sends the same single byte that starts a sequence, so the bytes alone cannot
    // settle which it is.
    EXPECT_EQ(decode("\x1b").kind, keys::Seq::incomplete);
}

std::string to_utf8(const std::string& cp932)
{
    // One decoder serves the whole string because it holds a lead byte between calls; a new one
    // per string keeps a leftover lead out of the next case. Nothing is flushed at the end, so a
    // final lead byte adds no output.
    Cp932Decoder decoder;
    std::string out;
    for (unsigned char b : cp932) {
        char buf[cp932_max_out];
        // The returned count, which may be 0, sets how much of the buffer is valid. One input byte
        // can release two characters: in "\x81 x" the space yields the replacement for the lead
        // and then itself, four bytes.
        out.append(buf, cp932_to_utf8(decoder, b, buf));
    }
    return out;
}

TEST(Cp932, TextIsShownAsUtf8)
{
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"ASCII unchanged", "MENU 1.\\~\r\n\a", "MENU 1.\\~\r\n\a"},
        {"banner dots", "now \xa5\xa5\xa5\n", "now \xef\xbd\xa5\xef\xbd\xa5\xef\xbd\xa5\n"},
        {"half-width katakana ends", "\xa1\xdf", "\xef\xbd\xa1\xef\xbe\x9f"},
        {"double-byte", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},  // two kanji
        {"double-byte with trail 0x5C", "\x95\x5c", "\xe8\xa1\xa8"},
        {"lead without trail", "\x81 x", "\xef\xbf\xbd x"},
        {"lead at the end of a pair of bad bytes", "\x81\x7f", "\xef\xbf\xbd\x7f"},
        {"bytes with no character", "\x80\xa0\xfd\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"lead then a byte of the upper half", "\x81\xa5", "\xe2\x96\xbc"},  // 0x81A5 is one pair
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_utf8(c.in), c.out) << c.name;
}

TEST(Cp932, PairSplitAcrossWritesStaysWhole)
{
    Cp932Decoder decoder;
    char buf[cp932_max_out];
    // The same decoder must see both halves: 0x93 is remembered here, and 0xFA then completes the
    // pair into one three-byte character.
    EXPECT_EQ(cp932_to_utf8(decoder, 0x93, buf), 0u);  // waits for its second byte
    size_t n = cp932_to_utf8(decoder, 0xfa, buf);
    EXPECT_EQ(std::string(buf, n), "\xe6\x97\xa5");
}

}  // namespace
