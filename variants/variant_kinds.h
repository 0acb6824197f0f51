#pragma once
// The build settings of a deliverable: one record, one constant of it per deliverable
// (variants/<name>/variant.h, named VARIANT). Nothing here is read at run time. Each setting is
// read at the one place that behaves differently, with `if constexpr` where it picks code.
// Included by the variant.h of each deliverable, which app/ includes as "variant.h" (the build
// points at the deliverable's folder). The one setting the build itself needs, the line driver
// whose line library it links, is restated in the deliverable's variant.cmake beside it, and
// app/main.cpp does not compile unless the two agree. It includes nothing.

enum class LineDriver { own_uart, comm_kit };
enum class Wording { current, older_tu, older_hh };
enum class MenuLines { current, older };

// The default of every setting: it cannot be evaluated at compile time, so a variant.h that
// leaves a setting out fails to compile, with this function named in the message.
template <typename T>
constexpr T setting_left_out_of_variant_h(bool left_out = true)
{
    if (left_out)
        throw "every build setting must be given in variant.h";
    return T{};
}

struct Variant {
    // The program's name, in its usage and version lines (info_options.cpp).
    const char* NAME = setting_left_out_of_variant_h<const char*>();
    // The line driver, the program's own UART driver or the comm kit: the build links
    // line/rsintv.cpp or line/rsintv_commkit.cpp (FWRITER_LINE_DRIVER in variant.cmake).
    LineDriver LINE_DRIVER = setting_left_out_of_variant_h<LineDriver>();
    // The message texts, current or older with the target as "T/U" or "H/H" (crt.cpp).
    Wording WORDING = setting_left_out_of_variant_h<Wording>();
    // The first line of the menu (menu.cpp).
    const char* MENU_TITLE = setting_left_out_of_variant_h<const char*>();
    // Menu lines 7 and 8, current or older (menu.cpp).
    MenuLines MENU_LINES = setting_left_out_of_variant_h<MenuLines>();
    // The text colour of codes 2, 21, 24, 26 and 44 (crt.cpp).
    int STATUS_COLOUR = setting_left_out_of_variant_h<int>();
    // The interrupt signal is ignored for the whole run (menu.cpp).
    bool IGNORE_SIGINT = setting_left_out_of_variant_h<bool>();
    // The highest rate parameter 20 accepts (paramfile.cpp).
    long MAX_BAUD = setting_left_out_of_variant_h<long>();
    // The highest address parameters 62 and 63 accept (paramfile.cpp).
    long MAX_ADDR = setting_left_out_of_variant_h<long>();
    // The line keeps BITLENGTH as data bits minus 5, as the own UART's line control register
    // takes it; otherwise as the number of data bits, as the comm kit takes them. It follows from
    // LINE_DRIVER, and paramfile.cpp, which hands the line its settings, does not compile otherwise.
    bool BITLENGTH_CODED = setting_left_out_of_variant_h<bool>();
    // The foreground write-mode request with ACK check sends 0xD6, 0x55, 0xFF instead of 0xD6
    // alone (wmode.cpp).
    bool WMODE_TRIPLE = setting_left_out_of_variant_h<bool>();
    // The bell rings when a write-mode request starts (wmode.cpp).
    bool BELL = setting_left_out_of_variant_h<bool>();
    // The full-checksum comparison sends C_FCMP with FULLCHKSUM; otherwise C_FCHK alone
    // (fullsum.cpp).
    bool FCMP_FRAME = setting_left_out_of_variant_h<bool>();
    // The block transfer shows "Now programming flash :-" and a line per block (block.cpp).
    bool BLOCK_PROGRESS = setting_left_out_of_variant_h<bool>();
};
