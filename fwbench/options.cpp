/*
 * Turns the command line into an Options value and holds the help text. The parser runs in two
 * passes: a getopt_long loop that stores each option and checks its number on the spot, then
 * checks on combinations of options, which need the whole scan done first. The words left over
 * become the parameter file and the devices. Nothing is printed or opened here: the caller gets a
 * ParseOutcome, with one line in `error` when that outcome is `error`. The scan uses getopt's
 * global state, so two parses must not run at the same time.
 */
#include "fwbench/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace fwbench {

namespace {

// One string joined from adjacent literals. The default writer name, database file and key script
// are written out here by hand, so a change to Options, kDefaultDbFile or kDefaultKeys needs the
// same change in this text. The doubled backslashes make the key script appear with its escapes
// readable instead of sending a real ESC to the terminal.
const char kHelp[] =
    "Usage: fwbench [OPTION]... PARAMFILE [LABEL=]DEVICE...\n"
    "       fwbench --station [--count N] [--db FILE] [--serial ADDRESS:FORMAT [--serial-start N]\n"
    "               [--serial-step N] [--serial-list FILE] [--no-compare]] [OPTION]... PARAMFILE [LABEL=]DEVICE...\n"
    "       fwbench report [--db FILE] [--since TIME] [--until TIME] [--html FILE | --csv FILE]\n"
    "                      (the shift from the station database: fwbench report --help)\n"
    "Writes the job of one parameter file to several target units at once, one serial device each:\n"
    "every DEVICE gets a writer of its own (FWRITER_COM1=DEVICE) in a fresh unit folder that holds a\n"
    "copy of the parameter file, so that each unit's checksum file is its own. The drives that are not\n"
    "wired already (FWRITER_DRIVE_A to FWRITER_DRIVE_Z) are the current folder, where the write-data\n"
    "and HEX files are read. Each writer's result records (FWRITER_RESULT) come to fwbench, which\n"
    "shows every unit's state, progress and message, and a summary at the end.\n"
    "\n"
    "PARAMFILE is named as the writer takes it: the name up to a \".\" within its first 9 characters,\n"
    "plus DAT, found whatever its case (LINE1.PRM reads LINE1.DAT); a folder before the name is\n"
    "fwbench's, a drive letter or a backslash is refused. Each device is given once (a symlink to\n"
    "another counts as the same). LABEL=DEVICE names the unit LABEL on the table and in the summary;\n"
    "an argument that is itself an existing path, or has a \"/\" before its first \"=\", is a device.\n"
    "\n"
    "  --deliverable NAME   the writer to run (default fwriter13): the one beside fwbench first,\n"
    "                       otherwise NAME on PATH; a NAME with a \"/\" as it is (made absolute)\n"
    "  --keys SCRIPT        the key script every writer reads on its standard input, a file or a pipe\n"
    "                       of at most 1 Mbyte (default write mode, item 4 with line 70's file, ESC,\n"
    "                       end: \"3\\n4\\n\\n \\0338\\n\")\n"
    "  --result FILE        append every result record of every writer to FILE, one JSON line each\n"
    "  --station            run a station: every slot (DEVICE) writes one unit after another until\n"
    "                       stopped: it waits for a unit (the write-mode request until a unit being\n"
    "                       switched on answers), writes it (item 4, or the keys of --keys), checks it\n"
    "                       (item 6 with line 72, item 7 without) and shows PASS or FAIL; each unit's\n"
    "                       final record goes into the station database\n"
    "  --count N            (station) stop after N units passed\n"
    "  --db FILE            (station) the station database (default fwbench.db in the current folder)\n"
    "  --serial ADDRESS:FORMAT\n"
    "                       (station) every unit its own value at ADDRESS (hex, inside one write range\n"
    "                       of line 63) of line 70's image: FORMAT u32le, u32be, u64le, ascii:N (N decimal\n"
    "                       digits, zero-padded) or hex:N (N bytes, from a list); each unit's writer\n"
    "                       writes the unit's own image from its folder and compares its own full\n"
    "                       checksum (line 72, which must be the image's byte sum, adjusted by the value)\n"
    "  --serial-start N     the first value (default 1); --serial-step N: the step (default 1)\n"
    "  --serial-list FILE   the values one per line instead (a decimal number, or N bytes in hex)\n"
    "  --no-compare         with --serial: read each unit's full checksum instead of comparing it\n"
    "  --help               show this text and exit\n"
    "  --version            show the program's name and version and exit\n"
    "\n"
    "On a terminal the table fits the terminal: a header, a row per unit (its number, its label or\n"
    "device, a long name shortened to its end, state, time, progress or message) and a status line\n"
    "with the counts and the run's time, redrawn twice a second; units that find no row are counted\n"
    "on the status line. Otherwise a line comes for each change of a unit.\n"
    "The unit folders are fwbench-units/DATE-TIME/1 ... N in the current folder, in the order of the\n"
    "devices; each holds the parameter file, its checksum file, the writer's screen (screen.txt) and\n"
    "its error output (stderr.txt).\n"
    "SIGINT (Ctrl-C), SIGTERM and SIGHUP end every writer with SIGTERM, and the table says that a\n"
    "second one ends them at once (SIGKILL); the summary follows.\n"
    "Exit status: 0 when every unit ended its write (item 4 or 2) with code 3, 2 when a unit could not\n"
    "start (its device missing or held) or on a bad command line, 1 otherwise.\n";

// The values start at 256, above every character code, so that an option can't be mistaken for the
// '?' or ':' that getopt_long returns for a bad word. A new option needs an entry here, a row in
// kLongOptions, a case in parse_options and its help text; with no case it would be reported as
// unknown.
enum OptionId {
    kDeliverable = 256, kKeys, kResult, kStation, kCount, kDb, kSerial, kSerialStart, kSerialStep, kSerialList,
    kNoCompare, kHelpId, kVersionId
};

// A null third field makes getopt_long return the fourth, the OptionId, instead of storing it
// somewhere. The row of zeros ends the table; without it the search would run past the array.
const option kLongOptions[] = {
    {"deliverable", required_argument, nullptr, kDeliverable},
    {"keys", required_argument, nullptr, kKeys},
    {"result", required_argument, nullptr, kResult},
    {"station", no_argument, nullptr, kStation},
    {"count", required_argument, nullptr, kCount},
    {"db", required_argument, nullptr, kDb},
    {"serial", required_argument, nullptr, kSerial},
    {"serial-start", required_argument, nullptr, kSerialStart},
    {"serial-step", required_argument, nullptr, kSerialStep},
    {"serial-list", required_argument, nullptr, kSerialList},
    {"no-compare", no_argument, nullptr, kNoCompare},
    {"help", no_argument, nullptr, kHelpId},
    {"version", no_argument, nullptr, kVersionId},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from `least` up.
bool number_option(const char* name, const char* text, uint64_t least, uint64_t& out, std::string& error)
{
    char* end = nullptr;
    // strtoull sets errno only on failure, so a value left by an earlier call would look like an
    // overflow.
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // An empty text leaves `end` at `text`, and "12x" leaves it at the 'x'. The minus sign needs
    // its own test because strtoull accepts it and wraps: "-1" would come back as
    // 18446744073709551615. On failure `out` keeps its old value.
    if (errno != 0 || end == text || *end != '\0' || *text == '-' || n < least) {
        error = std::string(name) + " needs a whole number, " + std::to_string(least) + " or more: " + text;
        return false;
    }
    out = n;
    return true;
}

}  // namespace

const char* help_text()
{
    return kHelp;
}

// Options are stored as they are met, so a repeated one keeps its last value and an error leaves
// the earlier ones set in `options`. Fields that no option names keep what the caller passed in,
// so a fresh Options is needed for the defaults to hold.
ParseOutcome parse_options(int argc, char** argv, Options& options, std::string& error)
{
    optind = 0;  // a fresh scan, also when called again
    // Silences getopt's own messages on stderr; the text in `error` takes their place.
    opterr = 0;
    for (;;) {
        // The index of the word about to be read, kept because getopt_long moves optind past it
        // before returning. The zero set above counts as 1, the first word after the program name.
        // For "fwbench --station --bogus" the second round keeps 2, and the error names "--bogus".
        const int previous = optind ? optind : 1;
        // The '+' stops the scan at the first word that is not an option, so options must come
        // before PARAMFILE and whatever follows it is taken as a device. The ':' makes a missing
        // value return ':' instead of '?', which lets the two errors be told apart. There are no
        // short options.
        const int id = getopt_long(argc, argv, "+:", kLongOptions, nullptr);
        if (id == -1)
            break;
        switch (id) {
        case kDeliverable: options.deliverable = optarg; break;
        case kKeys: options.keys_file = optarg; break;
        case kResult: options.result_file = optarg; break;
        case kStation: options.station = true; break;
        case kCount: {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(optarg, &end, 10);
            // Zero is refused because a count of 0 in Options means no limit.
            if (errno != 0 || end == optarg || *end != '\0' || n < 1) {
                error = std::string("--count needs a number of units, 1 or more: ") + optarg;
                return ParseOutcome::error;
            }
            options.count = n;
            break;
        }
        case kDb: options.db_file = optarg; break;
        case kSerial: options.serial.field = optarg; break;
        case kSerialStart:
        case kSerialStep: {
            uint64_t n = 0;
            // The comparison doubles as the least value: 0 for the start, 1 for the step. A step
            // of 0 would give every unit the same value.
            if (!number_option(id == kSerialStart ? "--serial-start" : "--serial-step", optarg, id == kSerialStep, n,
                               error))
                return ParseOutcome::error;
            (id == kSerialStart ? options.serial.start : options.serial.step) = n;
            break;
        }
        case kSerialList: options.serial.list_file = optarg; break;
        case kNoCompare: options.serial.no_compare = true; break;
        // Help and version end the parse at once: later words are not looked at and the
        // combination checks are skipped, but a bad option before them is still reported.
        case kHelpId: return ParseOutcome::help;
        case kVersionId: return ParseOutcome::version;
        default: {
            const char* word = previous < argc ? argv[previous] : "";
            error = id == ':' ? std::string("option needs a value: ") + word : std::string("unknown option: ") + word;
            return ParseOutcome::error;
        }
        }
    }
    // A count above 0 means that --count was given, since the parser accepts nothing lower. The
    // checks from here on stop at the first that fails, so one mistake is reported per run.
    if ((options.count > 0 || !options.db_file.empty()) && !options.station) {
        error = "--count and --db are options of a station (--station)";
        return ParseOutcome::error;
    }
    const SerialOptions& serial = options.serial;
    // Comes before the check for --station, so a lone --serial-start is told about --serial first.
    if (serial.field.empty() && (serial.start || serial.step || !serial.list_file.empty() || serial.no_compare)) {
        error = "--serial-start, --serial-step, --serial-list and --no-compare go with --serial";
        return ParseOutcome::error;
    }
    if (!serial.field.empty() && !options.station) {
        error = "--serial is an option of a station (--station)";
        return ParseOutcome::error;
    }
    if (!serial.field.empty() && !options.keys_file.empty()) {
        error = "--serial writes each unit's own image as line 70's file, with the station's own keys: --keys "
                "cannot be given with it";
        return ParseOutcome::error;
    }
    // Options starts with a default name, so this is reached only when an empty one was given, as
    // in "--deliverable=".
    if (options.deliverable.empty()) {
        error = "--deliverable needs a program name";
        return ParseOutcome::error;
    }
    // optind now stands at the first word that is not an option. For "fwbench --station LINE1.DAT"
    // argc is 3 and optind 2, which leaves one word: a parameter file without a device.
    if (argc - optind < 2) {
        error = argc - optind < 1 ? "no parameter file and no device given" : "no device given";
        return ParseOutcome::error;
    }
    options.parameter_file = argv[optind++];
    // Takes every remaining word as given, with any LABEL= still in front, in command-line order,
    // which is also the order of the slots. It replaces the devices of an earlier parse rather
    // than adding to them.
    options.devices.assign(argv + optind, argv + argc);
    return ParseOutcome::run;
}

}  // namespace fwbench
