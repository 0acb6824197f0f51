#pragma once
// The message codes: the number of each message of the catalogue, which is what the operator
// sees of a failure, what ERR holds after one and what the result record stores. The numbers
// are fixed; 40, 41 and 43 have no message.
#include <cstdint>

enum class MessageCode : int16_t {
    none = 0,                             // no message: an operation that ended well
    menu = 1,                             // the menu screen, shown by crt as code 1
    writing_flash = 2,                    // "Writing to Flash Memory.[file]"
    flash_written = 3,                    // items 2 and 4: the table walk ended well
    source_file_not_found = 4,            // no source file named (line 60), or one does not open
    write_data_not_made = 5,              // the write-data file could not be built
    write_data_not_found = 6,             // items 2 and 4: no write-data file to send
    transfer_start_error = 7,             // the write-data file does not open for a block transfer
    rom_writing_error = 8,                // target status 1
    rom_erasing_error = 9,                // target status 2
    prohibited_territory = 10,            // target status 4
    checksum_error = 11,                  // target status 3 after a block
    cannot_write_rom = 12,                // target status 5
    transfer_error = 13,                  // a block of the write-data file cannot be read
    transfer_end_error = 14,              // the write-data file does not close after a transfer
    target_receive_error = 15,            // target status 6
    parameter_file_not_found = 16,        // PARFILE has no ".", or its ".DAT" file does not open
    parameter_line_wrong = 17,            // a line's form or value is refused
    no_write_mode_ack = 18,               // ACKTIME ran out during the write-mode request
    no_write_completion = 19,             // ENDTIME ran out after the end-of-data frame
    receive_error = 20,                   // an unexpected reply byte, or no status between blocks
    sending_write_mode_request = 21,      // the write-mode request goes out: switch the target on
    verify_error = 22,                    // target status 7
    parameter_file_data_wrong = 23,       // a line too often, a line 20 to 23 missing, no line end
    editing_data = 24,                    // item 5 builds the write-data file
    target_sector_error = 25,             // target status 8
    calculating_full_checksum = 26,       // item 7 asks for the target's full checksum
    full_checksum_read = 27,              // item 7 ended well: the full checksum shown
    sector_size_error = 28,               // the designation echo is not the code sent
    wsm_busy = 29,                        // target status 9
    vpp_low = 30,                         // target status 10
    byte_program_error = 31,              // target status 11 after a block
    no_sector_size_ack = 32,              // SECTTIME ran out during a designation
    no_erase_completion = 33,             // CLRTIME ran out during an erase
    checksum_file_not_saved = 34,         // the ".SUM" file could not be written whole
    no_full_checksum_indication = 35,     // CHKTIME ran out during a full-checksum read
    esc_at_program_start = 36,            // ESC while the parameter file is read
    esc_during_write_mode_request = 37,   // ESC during the write-mode request with ACK check
    esc_while_writing = 38,               // ESC during a designation, an erase or a transfer
    esc_while_calculating_checksum = 39,  // ESC during the full-checksum read
    no_erase_or_write = 42,               // no line 60, or neither a line 62 nor a line 63
    starting_program = 44,                // the first screen, while the parameter file is read
    write_data_made = 45,                 // item 5 ended well
    esc_while_making_write_data = 46,     // ESC while item 5 builds the file
    block_erase_error = 47,               // target status 11 after an erase
    gang_writing = 48,                    // item 2 runs: "Gang Writing now ...[file]"
    write_data_name_entry = 49,           // item 5 asks for the write-data file's name
    write_file_name_entry = 50,           // item 4 asks for the write-data file's name
    comparing_full_checksum = 51,         // item 6 runs
    full_checksum_compared = 52,          // both full checksums: item 6, or item 2 when they differ
    no_full_checksum_line = 53,           // item 6 without line 72 in the parameter file
    esc_while_comparing_checksum = 54,    // ESC during the full-checksum comparison
    esc_at_write_data_name = 55,          // ESC at item 5's name entry
    esc_at_write_file_name = 56,          // ESC at item 4's name entry
};

// The number of a code, as ERR and the result record hold it.
constexpr int16_t code_number(MessageCode code)
{
    return static_cast<int16_t>(code);
}
