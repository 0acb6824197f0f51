/*
 * Answers a command line that asks only for information, before the console, the result file or
 * COM1 is touched. main calls it first: true makes main return 0 at once, and false passes the
 * unchanged arguments on to fwriter_main. Both answers take the program name from VARIANT, and the
 * build must supply the version or compilation stops.
 */
#include "app/info_options.h"

#include <cstdio>
#include <cstring>

#include "variant.h"

#ifndef FWRITER_VERSION
#error "FWRITER_VERSION is set by the build"
#endif

namespace {

// DOS file names cannot start with "--", so these two words never name a parameter file.
constexpr const char* kHelpWord = "--help";
constexpr const char* kVersionWord = "--version";

void print_usage()
{
    // The whole text is one printf format with three %s, filled in order by the two usage lines
    // and the manual page line. Another %s needs another argument at the end, and a literal
    // percent sign must be written as %%. The text also states behaviour implemented elsewhere,
    // such as exit status 1 for a bad parameter file, so it has to change along with that code.
    std::printf("Usage: %s PARFILE\n"
                "       %s --help | --version\n"
                "Writes the flash memory of a target unit over the serial line COM1, from a menu:\n"
                "puts the target into write mode, erases and programs its flash from a 1-Mbyte\n"
                "write-data file, builds that file from Intel HEX sources, and reads or compares the\n"
                "target's full checksum.\n"
                "\n"
                "PARFILE names the parameter file (at most 12 characters): its name up to the first \".\"\n"
                "is opened with the extension DAT, so LINE1.PRM opens LINE1.DAT; the checksum file\n"
                "written after a flash write is LINE1.SUM.\n"
                "\n"
                "The machine is wired in the environment:\n"
                "  FWRITER_COM1        the host serial device that is COM1 (default /dev/ttyS0)\n"
                "  FWRITER_COM1_PACED  0: a pseudo-terminal as COM1 takes bytes as fast as it can\n"
                "                      (tests, benchmarks); otherwise every device, pseudo-terminals\n"
                "                      too, keeps the line's pace\n"
                "  FWRITER_DRIVE_A ... FWRITER_DRIVE_Z\n"
                "                      the host folder that is the root of that DOS drive\n"
                "                      (default: the current folder)\n"
                "  FWRITER_APPEND      a host folder where a file named without a drive letter is\n"
                "                      read from when the current folder has none (default: none)\n"
                "  FWRITER_TRACE       a file that receives a time-stamped hex trace of every byte\n"
                "                      on COM1, both ways (default: none)\n"
                "  FWRITER_RESULT      a file that receives one JSON line for each finished item 2\n"
                "                      to 7 and the progress of the writes, appended (default: none)\n"
                "\n"
                "When standard input is not a terminal, the menu and the prompts read it as a script.\n"
                "\n"
                "  --help     show this text and exit\n"
                "  --version  show the program's name and version and exit\n"
                "\n"
                "Exit status: 0 after menu item 8 or at the end of a script; 1 when the parameter file\n"
                "is missing or wrong, or COM1 cannot be opened.\n"
                "The manual page %s(1) describes the parameter file and the menu.\n",
                VARIANT.NAME, VARIANT.NAME, VARIANT.NAME);
}

}  // namespace

bool answer_info_option(int argc, char** argv)
{
    // argc counts the program name too, so 2 means exactly one argument, and argv[1] is read only
    // then. With "--help --version" argc is 3, the result is false, and the program starts with an
    // empty PARFILE.
    if (argc != 2)
        return false;
    // The whole word must match, case included: "--HELP" or "--help2" falls through to false and
    // is taken as a parameter file name.
    if (std::strcmp(argv[1], kHelpWord) == 0)
        print_usage();
    else if (std::strcmp(argv[1], kVersionWord) == 0)
        std::printf("%s %s\n", VARIANT.NAME, FWRITER_VERSION);
    else
        return false;
    // Pushes the text out of the stdio buffer before true is reported.
    std::fflush(stdout);
    return true;
}
