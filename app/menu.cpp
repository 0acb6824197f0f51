// Program entry and the menu loop.
#include <cstring>

#include "app/exchanges.h"
#include "app/message_codes.h"
#include "app/result_record.h"
#include "app/shell.h"
#include "app/state.h"
#include "app/wdata.h"
#include "app/wmode.h"
#include "line/rsintv.h"
#include "platform/console.h"
#include "platform/restore.h"
#include "platform/result_file.h"
#include "platform/wiring.h"
#include "variant.h"

namespace {

bool line_open = false;

// Step 9 of the program: close the line when it was opened and let COM1 go, normal cursor.
void end_program()
{
    if (line_open) {
        line_open = false;
        pc_v_rsstop();
        com1_close();
    }
    con_normal_cursor();
    con_flush();
}

// Standard input has ended: no choice can come any more, so the program ends as after item 8.
void end_of_input()
{
    // At a prompt of an item's closing message (code 18's END / Return): the item has ended.
    record_item_end();
    end_program();
    restore_exit(0);
}

// What the menu loop does after an item.
enum class Next { menu, start_screen, end };

Next run_item(int choice)
{
    switch (choice) {
    case 1:  // write-mode request without ACK check, until ESC
        crt(MessageCode::sending_write_mode_request);
        demand2();
        return Next::start_screen;
    case 3:  // write-mode request with ACK check
        crt(MessageCode::sending_write_mode_request);
        if (demand() != 0) {
            crt(ERR);  // 18 or 37, then the END / Return prompt
            if (FILEREAD == 1)
                return Next::start_screen;
        }
        return Next::menu;
    case 2:  // gang writer: the table walk, closed by the full-checksum comparison
        // The message shows the name FILENAME held until now.
        crt(MessageCode::gang_writing);
        std::strcpy(FILENAME, EDITFILE);
        write_flash(WalkForm::gang);
        break;
    case 4:  // flash memory writer: the table walk, closed by the checksum file
        crt(MessageCode::write_file_name_entry);
        if (fnamein(FILENAME) == -1) {
            crt(MessageCode::esc_at_write_file_name);
            return Next::start_screen;
        }
        if (FILENAME[0] == '\0')
            std::strcpy(FILENAME, EDITFILE);
        crt(MessageCode::writing_flash);
        write_flash(WalkForm::writing);
        break;
    case 5: {  // make the write-data file
        const int made = edit();
        if (made == 0)
            crt(MessageCode::write_data_made);
        else if (made == -1)
            crt(ERR);
        return Next::menu;
    }
    case 6:  // full-checksum comparison: both checksums shown
        crt(MessageCode::comparing_full_checksum);
        FULLCHK = 0;
        if (chkcmpr() == 0)
            crt(MessageCode::full_checksum_compared);
        else
            crt(ERR);
        break;
    case 7:  // full-checksum read
        crt(MessageCode::calculating_full_checksum);
        FULLCHK = 0;
        if (chkreq() == 0)
            crt(MessageCode::full_checksum_read);
        else
            crt(ERR);
        break;
    case kEndItem: return Next::end;
    }
    return Next::menu;
}

}  // namespace

int fwriter_main(int argc, char** argv)
{
    restore_install_signal_handlers(VARIANT.IGNORE_SIGINT);
    result_file_open();
    con_open();
    con_set_input_end_handler(end_of_input);

    std::memset(PARFILE, 0, sizeof PARFILE);
    if (argc == 2)
        std::strncpy(PARFILE, argv[1], kParFileField - 1);

    crt(MessageCode::starting_program);
    set_entry_defaults();
    if (paramtext() != 0) {
        crt(ERR);
        record_start_failure(static_cast<MessageCode>(ERR));
        end_program();
        return 1;
    }

    // The machine's COM1 is wired to its host device before the line driver opens the line.
    com1_open();
    pc_v_rsinit();
    line_open = true;

    for (bool ended = false; !ended;) {
        crt(MessageCode::sending_write_mode_request);
        for (;;) {
            const int16_t choice = menu_choice();
            record_item_begin(choice);
            const Next next = run_item(choice);
            record_item_end();
            if (next == Next::menu)
                continue;
            ended = next == Next::end;
            break;
        }
    }
    end_program();
    return 0;
}
