/*
 * Shows numbered messages on the console and passes their text to the result record. A code
 * selects its entry in the variant's catalogue, whose lines are formatted from the global state,
 * printed and gathered, then recorded before the closing step. The menu code instead goes straight
 * to the wait for a choice. Both paths first prepare the screen, using the shared flag creaf.
 */
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "app/catalogue.h"
#include "app/message_codes.h"
#include "app/result_record.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "variant.h"

namespace {

// A message's lines as shown, one after the other: every line fits, so nothing is cut.
struct Shown {
    // Holds 4 x 256 = 1024 bytes, and a line adds at most 255. No NUL is stored, so size alone
    // marks the end.
    char text[std::extent_v<decltype(Message::lines)> * kMessageLineSize];
    size_t size = 0;
};

// Shows the line and adds it to `shown`.
void print_line(const MessageLine& line, Shown& shown)
{
    char text[kMessageLineSize];
    format_message_line(line, text);
    con_puts(text);
    const size_t n = std::strlen(text);
    std::memcpy(shown.text + shown.size, text, n);
    shown.size += n;
}

// The cursor hidden and the screen cleared, except before the program's first message.
void fresh_screen()
{
    con_hide_cursor();
    if (creaf == 1)
        con_clear_screen();
    creaf = 1;
}

}  // namespace

void format_message_line(const MessageLine& line, char (&out)[kMessageLineSize])
{
    switch (line.value) {
    case Value::none: std::snprintf(out, sizeof out, "%s", line.text); break;
    case Value::filename: std::snprintf(out, sizeof out, line.text, FILENAME); break;
    case Value::editfile: std::snprintf(out, sizeof out, line.text, EDITFILE); break;
    case Value::fullchk:
        // Going through uint32_t first prevents sign extension where long has 64 bits: -1 becomes
        // 0xFFFFFFFF.
        std::snprintf(out, sizeof out, line.text, static_cast<unsigned long>(static_cast<uint32_t>(FULLCHK)));
        break;
    case Value::fullchksum: std::snprintf(out, sizeof out, line.text, static_cast<unsigned long>(FULLCHKSUM)); break;
    case Value::address_line: {
        const char* format = VARIANT.WORDING == Wording::current ? kAddressLineCurrent : kAddressLineOlder;
        std::snprintf(out, sizeof out, format, static_cast<unsigned long>(static_cast<uint32_t>(txaddr)));
        break;
    }
    }
}

int16_t menu_choice()
{
    fresh_screen();
    return contin3();
}

void crt(int codeno)
{
    if (codeno == code_number(MessageCode::menu)) {
        menu_choice();
        return;
    }
    // Comes before the range check, so an out-of-range or unused code still hides the cursor and
    // may clear the screen.
    fresh_screen();
    if (codeno < 0 || codeno >= kCodes)
        return;
    const Message& message = catalogue_for(VARIANT.WORDING)[codeno];
    if (message.line_count == 0)
        return;
    if (message.set_colour)
        con_set_colour(VARIANT.STATUS_COLOUR);
    Shown shown;
    for (int i = 0; i < message.line_count; ++i)
        print_line(message.lines[i], shown);
    // Must precede the closing step: input that ends at its prompt can end the program there.
    record_message(static_cast<MessageCode>(codeno), std::string_view(shown.text, shown.size),
                   message.closing != Closing::none);
    switch (message.closing) {
    case Closing::esc_wait: contin4(); break;
    case Closing::end_return: contin2(); break;
    case Closing::none: con_flush(); break;
    }
}
