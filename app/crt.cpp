#include "app/catalogue.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "variant.h"

namespace {

// Colour 128 is the blink bit with colour 0; the console shows it as blinking text in the
// terminal's normal colour rather than black on black.
void print_line(const MessageLine& line)
{
    switch (line.value) {
    case Value::none: con_puts(line.text); break;
    case Value::filename: con_printf(line.text, FILENAME); break;
    case Value::editfile: con_printf(line.text, EDITFILE); break;
    case Value::fullchk: con_printf(line.text, static_cast<unsigned long>(static_cast<uint32_t>(FULLCHK))); break;
    case Value::fullchksum: con_printf(line.text, static_cast<unsigned long>(FULLCHKSUM)); break;
    case Value::address_line: {
        const char* format = VARIANT.WORDING == Wording::current ? kAddressLineCurrent : kAddressLineOlder;
        con_printf(format, static_cast<unsigned long>(static_cast<uint32_t>(txaddr)));
        break;
    }
    }
}

}  // namespace

void crt(int codeno)
{
    con_hide_cursor();
    if (creaf == 1)
        con_clear_screen();
    creaf = 1;
    if (codeno == 1) {
        contin3();
        return;
    }
    if (codeno < 0 || codeno >= kCodes)
        return;
    const Message& message = catalogue_for(VARIANT.WORDING)[codeno];
    if (message.line_count == 0)
        return;
    if (message.set_colour)
        con_set_colour(VARIANT.STATUS_COLOUR);
    for (int i = 0; i < message.line_count; ++i)
        print_line(message.lines[i]);
    switch (message.closing) {
    case Closing::esc_wait: contin4(); break;
    case Closing::end_return: contin2(); break;
    case Closing::none: con_flush(); break;
    }
}
