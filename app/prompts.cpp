// The keyboard prompts: the menu screen's choice, the file-name entry, the END / Return prompt
// and the ESC wait.
#include "app/keytest.h"
#include "app/shell.h"
#include "app/state.h"
#include "platform/console.h"
#include "variant.h"

namespace {

constexpr int kEnter = 13;
constexpr int kBackspace = 8;
constexpr int16_t kNameMax = kPathField - 1;  // characters a name may hold; the NUL follows

}  // namespace

// The caller's field is FILENAME, 66 bytes: the entry stops storing at 65 characters and
// rings the bell for further keys; Enter is always taken (it becomes the NUL).
int16_t fnamein(char* f)
{
    int16_t i = 0;
    int16_t c = 0;
    while (c != kEnter) {
        // Waiting in the key read rather than polling the key test: the same for the operator,
        // and an ended standard input ends the program instead of polling for ever.
        c = static_cast<int16_t>(con_read_key());
        if (c == kEsc || c < 0)
            return -1;
        if (c == kBackspace) {
            if (i > 0) {
                --i;
                con_puts("\b \b");
            }
            continue;
        }
        if (c != kEnter && i >= kNameMax) {
            con_bell();
            continue;
        }
        f[i++] = static_cast<char>(c);
        con_putc(c);
    }
    f[i - 1] = '\0';
    con_flush();
    return 0;
}

void contin2()
{
    con_puts("(Please choose a number)\n");
    con_puts("1. END\n");
    con_puts("2. Return to Start screen\n");
    for (;;) {
        const int c = con_read_char();
        if (c < 0) {  // no answer can come any more: the same as "1. END"
            FILEREAD = 1;
            return;
        }
        if (c == '1' || c == '2') {
            FILEREAD = static_cast<int16_t>(c - '0');
            return;
        }
    }
}

void contin4()
{
    con_puts("(Return to Menu with ESC key.)\n");
    for (int c = 0; c != kEsc && c >= 0;)
        c = con_read_key();
    FILEREAD = 0;
}

int16_t contin3()
{
    con_puts(VARIANT.MENU_TITLE);
    con_puts("1. Send Mode-request(without ACK check)\n");
    con_printf("2. Gang Writer[%s][%s]\n", PARFILE, EDITFILE);
    con_puts("----------------------------------------------------------\n");
    con_puts("3. Send Mode-request(with ACK check)\n");
    con_printf("4. Flash Memory Writer[%s]\n", PARFILE);
    if constexpr (VARIANT.MENU_LINES == MenuLines::current) {
        con_puts("5. Make a write-data for 1Mbyte\n");
        con_puts("6. Verify Full-check sum modified by T.N.\n");
    } else {
        con_puts("5. Make a write-data\n");
        con_puts("6. Verify Full-check sum\n");
    }
    con_puts("7. Read Full-check sum\n");
    con_puts("8. END\n");
    con_puts("Select Number\n");
    for (;;) {
        const int c = con_read_char();
        if (c < 0) {  // no further choice can come: end as after item 8
            FILEREAD = kEndItem;
            return FILEREAD;
        }
        if (c >= '1' && c <= '8') {
            FILEREAD = static_cast<int16_t>(c - '0');
            return FILEREAD;
        }
    }
}
