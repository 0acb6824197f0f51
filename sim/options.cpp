/*
 * Turns the command line into an Options value and rejects what cannot work together. One table,
 * kOptions, drives it: a row holds a name, whether a value follows, and a function that checks and
 * stores that value. long_options derives getopt's table from it, and a static_assert ties it to
 * the help text. parse_options scans with getopt_long, calls the row's function, then takes the
 * remaining word as the device and checks the settings that depend on each other. It stops at the
 * first error and describes it in a text.
 */
#include "sim/options.h"

#include <getopt.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace fwsim {

namespace {

// shown_in_help searches this text while compiling: an option's entry must start with two spaces,
// "--", its name and a space. The limits quoted here are plain text that the compiler does not
// compare with the checks in kOptions, so change both together.
constexpr char kHelp[] =
    "Usage: fwtarget --pty [OPTION]...\n"
    "       fwtarget [OPTION]... DEVICE\n"
    "Plays a flash target on a serial line: it answers the writer's write-mode request,\n"
    "sector-size designations, erases, block transfers, end-of-data frames and full-checksum\n"
    "requests, programs its flash as real flash does, and fails on demand.\n"
    "\n"
    "Line:\n"
    "  --pty                make a pseudo-terminal pair; the first line of standard output is\n"
    "                       the path the writer opens (the target keeps serving when the\n"
    "                       writer closes and reopens it)\n"
    "  --device PATH        serve a real serial device (same as giving DEVICE); its path is\n"
    "                       printed as the first line of standard output too\n"
    "  --rate BPS           line rate, 50 to 4000000 (default 9600)\n"
    "  --parity P           none, odd or even (default even)\n"
    "  --data N             data bits, 5 to 8 (default 8)\n"
    "  --stop N             stop bits, 1 or 2 (default 1)\n"
    "  --pace               take and send bytes no faster than the line carries them\n"
    "                       (start, data, parity and stop bits a character: 11 at 8E1)\n"
    "\n"
    "Flash:\n"
    "  --flash FILE         keep the flash in FILE: read at start when it exists, written back\n"
    "                       when the target stops (also on SIGTERM, SIGINT and SIGHUP)\n"
    "  --flash-size SIZE    flash size, 64K to 16M, a multiple of the erase block (default 1M;\n"
    "                       2M for the larger part)\n"
    "  --erase-block SIZE   erase block size, 256 to the flash size, a power of two\n"
    "                       (default 64K). SIZE is bytes, or a number with K or M\n"
    "\n"
    "A bench (any of these three makes the simulator play one: units numbered from 1 come\n"
    "and go on its slot, unit 1 on at the start; SIGUSR2 then takes the unit off, writes\n"
    "its flash file, and puts the next one on, switched on and out of write mode):\n"
    "  --swap-after MS      play an operator: a unit that has answered a full-checksum read\n"
    "                       or comparison and then hears no frame for MS is taken off and\n"
    "                       the next one put on (bytes it ignores, such as a repeated\n"
    "                       write-mode request, do not count)\n"
    "  --units N            the supply ends once N units have been taken off: no unit is on\n"
    "                       the slot, nothing answers, and the status line says so\n"
    "  --new-unit FLASH     a new unit's flash: as-start (default: as the --flash file was at\n"
    "                       the start, else erased) or erased\n"
    "                       With --flash FILE each unit's flash goes to its own file, the unit\n"
    "                       number before the extension (flash.bin: flash.1.bin, flash.2.bin;\n"
    "                       flash: flash.1), written when the unit is taken off and, for the\n"
    "                       unit on the slot, when the target stops; FILE itself is read only\n"
    "\n"
    "Timing (MS in milliseconds, default 0):\n"
    "  --erase-time MS      erase time of each erase block\n"
    "  --program-time MS    time from a good end-of-data frame to the write completion\n"
    "  --reply-delay MS     wait before every answer\n"
    "  --frame-timeout MS   drop a frame left unfinished this long (default 1000; 0 never),\n"
    "                       so that the target finds the next frame after line trouble\n"
    "\n"
    "Faults (each may be given more than once; KIND is wmode, sect, erase, block, end, fchk\n"
    "or fcmp; @N limits the fault to the N-th command of that kind, counted from the start,\n"
    "otherwise it hits every one; a rule that ends in #U hits unit U of a bench alone, its\n"
    "@N counted on that unit (erase:0x20@1#3: the first erase of unit 3); numbers are\n"
    "decimal or 0x hexadecimal):\n"
    "  --silent KIND[@N]            no answer (an unanswered write-mode request leaves the\n"
    "                               target out of write mode)\n"
    "  --delay KIND:MS[@N]          answer MS later\n"
    "  --gap KIND:MS[@N]            send the head of the answer, the rest MS later\n"
    "  --wrong-head KIND[:BYTE][@N] answer with another head byte (default 0x82, for end\n"
    "                               0x85); for block, a stray byte after the block\n"
    "  --truncate KIND[:LEN][@N]    send only the first LEN bytes of the answer (default all\n"
    "                               but the last: 0x84 alone, 0x86 and three bytes, an error\n"
    "                               head without its status)\n"
    "  --status KIND:S[@N]          answer erase with 0x88 S, or block or end with 0x83 S,\n"
    "                               instead of doing the work; block reports after the block\n"
    "  --wrong-echo BYTE[@N]        echo BYTE to a designation\n"
    "  --trailing KIND:BYTE[@N]     send BYTE right after the answer, a stale byte that the\n"
    "                               writer finds on the line at its next exchange\n"
    "  --noise-before-ack N         send N random bytes (never 0x81) before the write-mode ACK\n"
    "  --noise-rate R               send random bytes at random times, R a second on average\n"
    "  --off-after N                switch off after N received bytes: nothing more is taken\n"
    "                               or sent until SIGUSR1\n"
    "  --seed N                     seed of every random choice (default 1)\n"
    "\n"
    "A noisy line (CHANCE is 0 to 1, per byte or per command; all drawn from --seed):\n"
    "  --rx-noise KINDS     noise on the bytes the target receives; KINDS is a comma list of\n"
    "                       drop=CHANCE, flip=CHANCE (one bit), dup=CHANCE (the byte twice)\n"
    "                       and insert=CHANCE (a random byte after it)\n"
    "  --tx-noise KINDS     the same on the bytes the target sends (the log shows them as\n"
    "                       they were sent, before the noise)\n"
    "  --reply-jitter MS    every answer later by a random 0 to MS ms\n"
    "  --random-faults CHANCE[:MS]  each command meets, by CHANCE, one fault of the kinds above\n"
    "                       that fit it, picked at random with a random value; delays and\n"
    "                       gaps up to MS ms (default 1000)\n"
    "\n"
    "Output:\n"
    "  --log FILE           one line per received frame and per answer, e.g. \"rx 82 03\",\n"
    "                       \"tx 84 03\"; \"rx-ignored d6\" for bytes that start no frame,\n"
    "                       \"rx-incomplete ...\" for a dropped frame, \"tx-noise ...\" for noise\n"
    "  --quiet              no status line (otherwise shown on standard error when that is\n"
    "                       a terminal: write mode, designation, erase, bytes programmed of\n"
    "                       the range with a progress bar, full checksum)\n"
    "  --help               show this text and exit\n"
    "  --version            show the program's name and version and exit\n"
    "\n"
    "Signals: SIGTERM, SIGINT and SIGHUP stop the target (exit status 0); SIGUSR1 switches it\n"
    "off and on again (out of write mode, flash kept); SIGUSR2 writes the flash file now and\n"
    "prints \"flash saved\" on standard output, or on a bench takes a new unit. A bench prints\n"
    "\"unit N on\", \"unit N off\" (with \", flash saved in FILE\" or \", flash not saved: WHY\")\n"
    "and \"no more units\" on standard output, and the same lines in the --log file.\n"
    "Exit status: 0 when stopped by a signal and after --help or --version, 1 on a run-time\n"
    "error, 2 on a bad command line.\n";

// One hour: 60 * 60 * 1000 ms. kTimeNeeded and the text for --random-faults spell the number out
// and must follow a change here.
constexpr std::uint64_t kMaxMillis = 3'600'000;
constexpr const char* kTimeNeeded = "a time of 0 to 3600000 ms is needed";

// A size in bytes, or with a K or M suffix.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    // Stays 1 for plain bytes. "64K" gives 64 * 1024 = 65536, and "1M" gives 1048576.
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k'))
        unit = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm'))
        unit = 1024 * 1024;
    if (unit != 1)
        text.remove_suffix(1);
    // The number is capped at 2^32 before the suffix is applied, so the product is at most 2^52
    // and cannot overflow 64 bits. The real size limits are checked by the callers.
    auto value = parse_number(text, std::uint64_t{1} << 32);
    if (!value)
        return std::nullopt;
    return *value * unit;
}

// What an option does with its value: stores it, or says why not ("" when stored).
using Store = std::string (*)(std::string_view value, Options& o);

// A number from `low` to `high` into `field`; `needed` is said otherwise.
template <typename T>
std::string store_number(std::string_view value, std::uint64_t low, std::uint64_t high, T& field, const char* needed)
{
    // parse_number gets the upper bound, so only the lower one is left to check here. The cast
    // below keeps the value as long as the caller's `high` fits in T.
    const auto v = parse_number(value, high);
    if (!v || *v < low)
        return needed;
    field = static_cast<T>(*v);
    return {};
}

// Into a Millis, or an optional one.
template <typename Field>
std::string store_millis(std::string_view value, Field& field)
{
    // Holds the count until the range check has passed. One assignment then fits both a Millis and
    // an optional one, and a refused value leaves the field as it was.
    Millis::rep ms = 0;
    std::string why = store_number(value, 0, kMaxMillis, ms, kTimeNeeded);
    if (why.empty())
        field = Millis{ms};
    return why;
}

std::string store_name(std::string_view value, std::string& field, const char* empty)
{
    // An empty name has to be refused, because main and parse_options take an empty string to mean
    // that the option was not given.
    if (value.empty())
        return empty;
    field = value;
    return {};
}

// A number from 0 to `high` as strtod reads it, with nothing after it.
std::string store_fraction(std::string_view value, double high, double& field, const char* needed)
{
    const std::string text(value);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod turns "" into 0 with nothing left over, so the empty text needs its own test. *end
    // catches trailing text: "0.5x" stops at 'x'. The range test is a negated "inside" so that
    // NaN, which strtod accepts and which fails both comparisons, is refused as well.
    if (text.empty() || *end != '\0' || !(v >= 0.0 && v <= high))
        return needed;
    field = v;
    return {};
}

std::string store_noise(std::string_view value, NoiseRates& field)
{
    std::string why;
    // A refused text leaves field alone, and the reason in why comes from parse_noise_rates.
    if (auto rates = parse_noise_rates(value, why))
        field = *rates;
    return why;
}

// The fault type is a template argument, so each instance is an ordinary function that fits the
// Store pointer in kOptions. Rules pile up in the order given, whereas a repeated --rate
// overwrites the earlier one.
template <FaultType type>
std::string store_fault(std::string_view value, Options& o)
{
    std::string why;
    auto rule = parse_fault(type, value, why);
    if (!rule)
        return why;
    o.faults.rules.push_back(*rule);
    return {};
}

// One row of kOptions. parse_options either returns `ends`, when that is not `run`, or calls
// `store`; a row with a null store therefore needs an `ends` of its own.
struct OptionRule {
    const char* name;
    bool takes_value;
    Store store;                            // nullptr for --help and --version
    ParseOutcome ends = ParseOutcome::run;  // --help and --version end the scan with theirs
};

// Every option of the command line.
constexpr OptionRule kOptions[] = {
    {"pty", false,
     [](std::string_view, Options& o) -> std::string {
         // That --pty and a device exclude each other is checked after the scan, when both are
         // known.
         o.pty = true;
         return {};
     }},
    {"device", true, [](std::string_view v, Options& o) { return store_name(v, o.device, "empty device name"); }},
    {"rate", true,
     [](std::string_view v, Options& o) {
         return store_number(v, 50, 4'000'000, o.line.rate, "a rate of 50 to 4000000 bit/s is needed");
     }},
    {"parity", true,
     [](std::string_view v, Options& o) -> std::string {
         // The accepted spellings end as one capital letter, the form kept in the line settings.
         if (v == "none" || v == "n" || v == "N")
             o.line.parity = 'N';
         else if (v == "odd" || v == "o" || v == "O")
             o.line.parity = 'O';
         else if (v == "even" || v == "e" || v == "E")
             o.line.parity = 'E';
         else
             return "none, odd or even is needed";
         return {};
     }},
    {"data", true,
     [](std::string_view v, Options& o) {
         return store_number(v, 5, 8, o.line.data_bits, "5 to 8 data bits are needed");
     }},
    {"stop", true,
     [](std::string_view v, Options& o) {
         return store_number(v, 1, 2, o.line.stop_bits, "1 or 2 stop bits are needed");
     }},
    {"pace", false,
     [](std::string_view, Options& o) -> std::string {
         o.line.pace = true;
         return {};
     }},
    {"flash", true, [](std::string_view v, Options& o) { return store_name(v, o.flash_file, "empty file name"); }},
    {"flash-size", true,
     [](std::string_view v, Options& o) -> std::string {
         const auto size = parse_size(v);
         // 64u << 10 is 65536 and 16u << 20 is 16777216. Whether the size is a multiple of the
         // erase block is checked at the end of parse_options, since --erase-block may still
         // follow.
         if (!size || *size < (64u << 10) || *size > (16u << 20))
             return "a size of 64K to 16M is needed";
         o.flash_size = static_cast<std::size_t>(*size);
         return {};
     }},
    {"erase-block", true,
     [](std::string_view v, Options& o) -> std::string {
         const auto size = parse_size(v);
         // A power of two has a single bit set, so size & (size - 1) is 0: 65536 & 65535 is 0, but
         // 98304 (96K) & 98303 is 65536. The upper limit here is the largest flash allowed; the
         // chosen flash size is compared later.
         if (!size || *size < 256 || (*size & (*size - 1)) != 0 || *size > (16u << 20))
             return "a power of two from 256 is needed";
         o.erase_block = static_cast<std::size_t>(*size);
         return {};
     }},
    {"erase-time", true, [](std::string_view v, Options& o) { return store_millis(v, o.timing.erase_per_block); }},
    {"program-time", true, [](std::string_view v, Options& o) { return store_millis(v, o.timing.program); }},
    {"reply-delay", true, [](std::string_view v, Options& o) { return store_millis(v, o.timing.reply); }},
    {"frame-timeout", true, [](std::string_view v, Options& o) { return store_millis(v, o.timing.frame_timeout); }},
    {"silent", true, store_fault<FaultType::silent>},
    {"delay", true, store_fault<FaultType::delay>},
    {"gap", true, store_fault<FaultType::gap>},
    {"wrong-head", true, store_fault<FaultType::wrong_head>},
    {"truncate", true, store_fault<FaultType::truncate>},
    {"status", true, store_fault<FaultType::status>},
    {"wrong-echo", true, store_fault<FaultType::wrong_echo>},
    {"trailing", true, store_fault<FaultType::trailing>},
    {"noise-before-ack", true,
     [](std::string_view v, Options& o) {
         return store_number(v, 0, 65536, o.faults.noise_before_ack, "a count of 0 to 65536 is needed");
     }},
    {"noise-rate", true,
     [](std::string_view v, Options& o) {
         return store_fraction(v, 100000.0, o.faults.noise_rate, "a rate of 0 to 100000 bytes a second is needed");
     }},
    {"off-after", true,
     [](std::string_view v, Options& o) {
         // The count starts at 1, so --off-after 0 is an error; upwards only the 64-bit type
         // limits it.
         return store_number(v, 1, UINT64_MAX, o.faults.off_after, "a byte count of 1 or more is needed");
     }},
    {"seed", true,
     [](std::string_view v, Options& o) {
         // main also passes this seed to noisy_line, so it governs the line noise as well as the
         // target's own faults.
         return store_number(v, 0, 0xFFFFFFFFu, o.faults.seed, "a number of 0 to 4294967295 is needed");
     }},
    {"rx-noise", true, [](std::string_view v, Options& o) { return store_noise(v, o.received_noise); }},
    {"tx-noise", true, [](std::string_view v, Options& o) { return store_noise(v, o.sent_noise); }},
    {"reply-jitter", true,
     [](std::string_view v, Options& o) {
         // The field is a bare count of milliseconds, hence store_number with the limit and text
         // that store_millis uses.
         return store_number(v, 0, kMaxMillis, o.faults.reply_jitter_ms, kTimeNeeded);
     }},
    {"random-faults", true,
     [](std::string_view v, Options& o) -> std::string {
         // The part from ':' on is optional. "0.1:250" gives a chance of 0.1 and 250 ms; "0.1" has
         // no colon, so substr(0, npos) takes all of it and random_fault_ms keeps its value.
         const std::size_t colon = v.find(':');
         double chance = 0;
         std::string why = store_fraction(v.substr(0, colon), 1.0, chance, "a chance of 0 to 1 is needed");
         if (why.empty() && colon != std::string_view::npos)
             why = store_number(v.substr(colon + 1), 0, kMaxMillis, o.faults.random_fault_ms,
                                "a time of 0 to 3600000 ms is needed after ':'");
         // The chance is stored last, once both parts have passed.
         if (why.empty())
             o.faults.random_fault_chance = chance;
         return why;
     }},
    {"swap-after", true,
     [](std::string_view v, Options& o) {
         // `numbered` makes main create a Bench. --units and --new-unit set it too, so any one of
         // the three is enough; a refused value leaves it unset.
         std::string why = store_millis(v, o.supply.swap_after);
         if (why.empty())
             o.supply.numbered = true;
         return why;
     }},
    {"units", true,
     [](std::string_view v, Options& o) {
         std::string why = store_number(v, 1, 0xFFFFFFFFu, o.supply.units, "a count of 1 or more is needed");
         if (why.empty())
             o.supply.numbered = true;
         return why;
     }},
    {"new-unit", true,
     [](std::string_view v, Options& o) -> std::string {
         if (v != "erased" && v != "as-start")
             return "erased or as-start is needed";
         // Both words set `numbered`, so even the default as-start turns the bench on when it is
         // given explicitly.
         o.supply.numbered = true;
         o.supply.new_erased = v == "erased";
         return {};
     }},
    {"log", true, [](std::string_view v, Options& o) { return store_name(v, o.log_file, "empty file name"); }},
    {"quiet", false,
     [](std::string_view, Options& o) -> std::string {
         o.quiet = true;
         return {};
     }},
    {"help", false, nullptr, ParseOutcome::help},
    {"version", false, nullptr, ParseOutcome::version},
};
// Sizes getopt's table and bounds the ids in parse_options, so a new row in kOptions needs no
// other edit than its help entry.
constexpr std::size_t kOptionCount = std::size(kOptions);

// The help text has a line for the option, "  --NAME" and a space.
constexpr bool shown_in_help(std::string_view name)
{
    const std::string_view help(kHelp);
    for (std::size_t at = help.find("  --"); at != std::string_view::npos; at = help.find("  --", at + 1)) {
        const std::string_view rest = help.substr(at + 4);
        // The space after the name tells --flash from --flash-size: for "flash", the rest
        // "flash-size SIZE" has '-' at index 5 and the search goes on. The size test keeps that
        // index inside rest.
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == ' ')
            return true;
    }
    return false;
}

// Every option has its line in the help text and one name of its own. (Whether it stores its
// value or ends the scan is not held here: a sanitizer build does not compare a function's
// address in a constant expression; the option tests run every option.)
constexpr bool every_option_sound()
{
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        const OptionRule& rule = kOptions[i];
        if (!shown_in_help(rule.name))
            return false;
        // Compares a row with those before it, which covers each pair once. With a name used
        // twice, the word on the command line would no longer point to one row.
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(kOptions[j].name) == rule.name)
                return false;
    }
    return true;
}
// Stops the build when an option is added without a help entry or under a name already in use.
static_assert(every_option_sound());

// getopt's table of the options: option i comes back as kFirstValue + i, clear of the
// characters getopt itself returns.
constexpr int kFirstValue = 256;
constexpr std::array<option, kOptionCount + 1> long_options()
{
    std::array<option, kOptionCount + 1> table{};  // the last entry all zero ends it
    // The null flag pointer makes getopt_long return the fourth field: row 0, --pty, comes back as
    // 256 and row 3, --parity, as 259.
    for (std::size_t i = 0; i < kOptionCount; ++i)
        table[i] = {kOptions[i].name, kOptions[i].takes_value ? required_argument : no_argument, nullptr,
                    kFirstValue + static_cast<int>(i)};
    return table;
}
constexpr std::array<option, kOptionCount + 1> kLongOptions = long_options();

}  // namespace

const char* help_text()
{
    return kHelp;
}

// Fills options as it goes, so after an error they may hold part of the command line. --help and
// --version return at once, before later words are looked at: "--help --bogus" shows the help,
// while "--bogus --help" is an error.
ParseOutcome parse_options(int argc, char** argv, Options& options, std::string& error)
{
    // In glibc, 0 also resets the scanner's internal state, where 1 would only move the index
    // back.
    optind = 0;  // a fresh scan, also when called more than once
    // Keeps getopt from printing messages of its own; the texts are made below.
    opterr = 0;
    for (;;) {
        // Index of the word getopt is about to read, noted now because the call moves optind past
        // it. optind is 0 before the first call, which stands for argv[1].
        const int previous = optind ? optind : 1;
        // The '+' stops the scan at the first word that is not an option, so options must come
        // before the device. The ':' makes a missing value come back as ':' and not as '?'. The
        // string names no short options, so "-q" is unknown.
        const int id = getopt_long(argc, argv, "+:", kLongOptions.data(), nullptr);
        if (id == -1)
            break;
        if (id < kFirstValue || id >= kFirstValue + static_cast<int>(kOptionCount)) {  // '?' or ':'
            // With "--rate" as the last word, id is ':' and the message names --rate. An ambiguous
            // abbreviation comes back as '?' and is reported as unknown.
            const char* word = previous < argc ? argv[previous] : "";
            error = id == ':' ? std::string("option needs a value: ") + word : std::string("unknown option: ") + word;
            return ParseOutcome::error;
        }
        // Undoes the numbering of long_options: 259 - 256 is row 3. getopt_long also accepts
        // unambiguous prefixes, so the error text below takes the full name from the row and not
        // the word as typed.
        const OptionRule& rule = kOptions[id - kFirstValue];
        if (rule.ends != ParseOutcome::run)
            return rule.ends;
        // optarg is null for an option without a value, and a string_view must not be built from a
        // null pointer.
        const std::string_view value = optarg ? optarg : "";
        // The rows with a null store, --help and --version, have returned above.
        if (const std::string why = rule.store(value, options); !why.empty()) {
            // "--data 9" gives "--data 9: 5 to 8 data bits are needed".
            error = "--" + std::string(rule.name) + " " + std::string(value) + ": " + why;
            return ParseOutcome::error;
        }
    }
    // The scan stops at the device, so an option after it lands here: "/dev/ttyS0 --quiet" fails
    // with "more than one device given: --quiet". A device named with --device counts as the first
    // one.
    for (int i = optind; i < argc; ++i) {
        if (!options.device.empty()) {
            error = std::string("more than one device given: ") + argv[i];
            return ParseOutcome::error;
        }
        options.device = argv[i];
    }
    // True in the two bad cases: both given (true == true) and neither given (false == false).
    if (options.pty == !options.device.empty()) {
        error = options.pty ? "give either --pty or a device, not both"
                            : "no line given: use --pty or name a serial device";
        return ParseOutcome::error;
    }
    // A unit of 0 means the rule is not tied to one unit. This waits until after the scan because
    // the option that turns the bench on may follow the fault on the command line.
    for (const FaultRule& rule : options.faults.rules)
        if (rule.unit != 0 && !options.supply.numbered) {
            error = "a fault for one unit (#U) needs a bench: --swap-after, --units or --new-unit";
            return ParseOutcome::error;
        }
    // Needs the final values of both options. 96K of flash with 64K blocks leaves a remainder of
    // 32K and is refused; 128K with 64K blocks passes.
    if (options.erase_block > options.flash_size || options.flash_size % options.erase_block != 0) {
        error = "the flash size must be a whole number of erase blocks";
        return ParseOutcome::error;
    }
    return ParseOutcome::run;
}

}  // namespace fwsim
