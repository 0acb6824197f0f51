#include "sim/options.h"

#include <getopt.h>

#include <cstdlib>
#include <string_view>

namespace fwsim {

namespace {

const char kHelp[] = "Usage: fwtarget --pty [OPTION]...\n"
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

enum OptionId {
    kPty = 256,
    kDevice,
    kRate,
    kParity,
    kData,
    kStop,
    kPace,
    kFlash,
    kFlashSize,
    kEraseBlock,
    kEraseTime,
    kProgramTime,
    kReplyDelay,
    kFrameTimeout,
    kSilent,
    kDelay,
    kGap,
    kWrongHead,
    kTruncate,
    kStatus,
    kWrongEcho,
    kTrailing,
    kNoiseBeforeAck,
    kNoiseRate,
    kOffAfter,
    kSeed,
    kLog,
    kQuiet,
    kRxNoise,
    kTxNoise,
    kReplyJitter,
    kRandomFaults,
    kSwapAfter,
    kUnits,
    kNewUnit,
    kHelpId,
    kVersionId,
};

const option kLongOptions[] = {
    {"pty", no_argument, nullptr, kPty},
    {"device", required_argument, nullptr, kDevice},
    {"rate", required_argument, nullptr, kRate},
    {"parity", required_argument, nullptr, kParity},
    {"data", required_argument, nullptr, kData},
    {"stop", required_argument, nullptr, kStop},
    {"pace", no_argument, nullptr, kPace},
    {"flash", required_argument, nullptr, kFlash},
    {"flash-size", required_argument, nullptr, kFlashSize},
    {"erase-block", required_argument, nullptr, kEraseBlock},
    {"erase-time", required_argument, nullptr, kEraseTime},
    {"program-time", required_argument, nullptr, kProgramTime},
    {"reply-delay", required_argument, nullptr, kReplyDelay},
    {"frame-timeout", required_argument, nullptr, kFrameTimeout},
    {"silent", required_argument, nullptr, kSilent},
    {"delay", required_argument, nullptr, kDelay},
    {"gap", required_argument, nullptr, kGap},
    {"wrong-head", required_argument, nullptr, kWrongHead},
    {"truncate", required_argument, nullptr, kTruncate},
    {"status", required_argument, nullptr, kStatus},
    {"wrong-echo", required_argument, nullptr, kWrongEcho},
    {"trailing", required_argument, nullptr, kTrailing},
    {"noise-before-ack", required_argument, nullptr, kNoiseBeforeAck},
    {"noise-rate", required_argument, nullptr, kNoiseRate},
    {"off-after", required_argument, nullptr, kOffAfter},
    {"seed", required_argument, nullptr, kSeed},
    {"rx-noise", required_argument, nullptr, kRxNoise},
    {"tx-noise", required_argument, nullptr, kTxNoise},
    {"reply-jitter", required_argument, nullptr, kReplyJitter},
    {"random-faults", required_argument, nullptr, kRandomFaults},
    {"swap-after", required_argument, nullptr, kSwapAfter},
    {"units", required_argument, nullptr, kUnits},
    {"new-unit", required_argument, nullptr, kNewUnit},
    {"log", required_argument, nullptr, kLog},
    {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, kHelpId},
    {"version", no_argument, nullptr, kVersionId},
    {nullptr, 0, nullptr, 0},
};

constexpr std::uint64_t kMaxMillis = 3'600'000;

// A size in bytes, or with a K or M suffix.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    std::uint64_t unit = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k'))
        unit = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm'))
        unit = 1024 * 1024;
    if (unit != 1)
        text.remove_suffix(1);
    auto value = parse_number(text, std::uint64_t{1} << 32);
    if (!value)
        return std::nullopt;
    return *value * unit;
}

bool fault_type_of(int id, FaultType& type)
{
    switch (id) {
    case kSilent: type = FaultType::silent; return true;
    case kDelay: type = FaultType::delay; return true;
    case kGap: type = FaultType::gap; return true;
    case kWrongHead: type = FaultType::wrong_head; return true;
    case kTruncate: type = FaultType::truncate; return true;
    case kStatus: type = FaultType::status; return true;
    case kWrongEcho: type = FaultType::wrong_echo; return true;
    case kTrailing: type = FaultType::trailing; return true;
    default: return false;
    }
}

// Applies one option; returns an error text, empty on success.
std::string apply(int id, const char* name, std::string_view arg, Options& o)
{
    auto bad = [&](const std::string& why) { return "--" + std::string(name) + " " + std::string(arg) + ": " + why; };
    auto number = [&](std::uint64_t max, std::uint64_t& out) {
        auto v = parse_number(arg, max);
        if (!v)
            return false;
        out = *v;
        return true;
    };
    std::uint64_t v = 0;
    FaultType fault_type;
    if (fault_type_of(id, fault_type)) {
        std::string why;
        auto rule = parse_fault(fault_type, arg, why);
        if (!rule)
            return bad(why);
        o.faults.rules.push_back(*rule);
        return {};
    }
    switch (id) {
    case kPty: o.pty = true; return {};
    case kPace: o.line.pace = true; return {};
    case kQuiet: o.quiet = true; return {};
    case kDevice:
        if (arg.empty())
            return bad("empty device name");
        o.device = arg;
        return {};
    case kFlash:
        if (arg.empty())
            return bad("empty file name");
        o.flash_file = arg;
        return {};
    case kLog:
        if (arg.empty())
            return bad("empty file name");
        o.log_file = arg;
        return {};
    case kRate:
        if (!number(4'000'000, v) || v < 50)
            return bad("a rate of 50 to 4000000 bit/s is needed");
        o.line.rate = static_cast<unsigned>(v);
        return {};
    case kParity:
        if (arg == "none" || arg == "n" || arg == "N")
            o.line.parity = 'N';
        else if (arg == "odd" || arg == "o" || arg == "O")
            o.line.parity = 'O';
        else if (arg == "even" || arg == "e" || arg == "E")
            o.line.parity = 'E';
        else
            return bad("none, odd or even is needed");
        return {};
    case kData:
        if (!number(8, v) || v < 5)
            return bad("5 to 8 data bits are needed");
        o.line.data_bits = static_cast<int>(v);
        return {};
    case kStop:
        if (!number(2, v) || v < 1)
            return bad("1 or 2 stop bits are needed");
        o.line.stop_bits = static_cast<int>(v);
        return {};
    case kFlashSize: {
        auto size = parse_size(arg);
        if (!size || *size < (64u << 10) || *size > (16u << 20))
            return bad("a size of 64K to 16M is needed");
        o.flash_size = static_cast<std::size_t>(*size);
        return {};
    }
    case kEraseBlock: {
        auto size = parse_size(arg);
        if (!size || *size < 256 || (*size & (*size - 1)) != 0 || *size > (16u << 20))
            return bad("a power of two from 256 is needed");
        o.erase_block = static_cast<std::size_t>(*size);
        return {};
    }
    case kEraseTime:
    case kProgramTime:
    case kReplyDelay:
    case kFrameTimeout: {
        if (!number(kMaxMillis, v))
            return bad("a time of 0 to 3600000 ms is needed");
        const Millis ms{static_cast<Millis::rep>(v)};
        if (id == kEraseTime)
            o.timing.erase_per_block = ms;
        if (id == kProgramTime)
            o.timing.program = ms;
        if (id == kReplyDelay)
            o.timing.reply = ms;
        if (id == kFrameTimeout)
            o.timing.frame_timeout = ms;
        return {};
    }
    case kSwapAfter:
        if (!number(kMaxMillis, v))
            return bad("a time of 0 to 3600000 ms is needed");
        o.supply.numbered = true;
        o.supply.swap_after = Millis{static_cast<Millis::rep>(v)};
        return {};
    case kUnits:
        if (!number(0xFFFFFFFFu, v) || v == 0)
            return bad("a count of 1 or more is needed");
        o.supply.numbered = true;
        o.supply.units = static_cast<std::uint32_t>(v);
        return {};
    case kNewUnit:
        if (arg != "erased" && arg != "as-start")
            return bad("erased or as-start is needed");
        o.supply.numbered = true;
        o.supply.new_erased = arg == "erased";
        return {};
    case kNoiseBeforeAck:
        if (!number(65536, v))
            return bad("a count of 0 to 65536 is needed");
        o.faults.noise_before_ack = static_cast<std::uint32_t>(v);
        return {};
    case kNoiseRate: {
        std::string text(arg);
        char* end = nullptr;
        const double rate = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(rate >= 0.0 && rate <= 100000.0))
            return bad("a rate of 0 to 100000 bytes a second is needed");
        o.faults.noise_rate = rate;
        return {};
    }
    case kOffAfter:
        if (!number(UINT64_MAX, v) || v == 0)
            return bad("a byte count of 1 or more is needed");
        o.faults.off_after = v;
        return {};
    case kSeed:
        if (!number(0xFFFFFFFFu, v))
            return bad("a number of 0 to 4294967295 is needed");
        o.faults.seed = static_cast<std::uint32_t>(v);
        return {};
    case kRxNoise:
    case kTxNoise: {
        std::string why;
        auto rates = parse_noise_rates(arg, why);
        if (!rates)
            return bad(why);
        (id == kRxNoise ? o.received_noise : o.sent_noise) = *rates;
        return {};
    }
    case kReplyJitter:
        if (!number(kMaxMillis, v))
            return bad("a time of 0 to 3600000 ms is needed");
        o.faults.reply_jitter_ms = static_cast<std::uint32_t>(v);
        return {};
    case kRandomFaults: {
        const std::size_t colon = arg.find(':');
        const std::string chance_text(arg.substr(0, colon));
        char* end = nullptr;
        const double chance = std::strtod(chance_text.c_str(), &end);
        if (chance_text.empty() || *end != '\0' || !(chance >= 0.0 && chance <= 1.0))
            return bad("a chance of 0 to 1 is needed");
        if (colon != std::string_view::npos) {
            auto ms = parse_number(arg.substr(colon + 1), kMaxMillis);
            if (!ms)
                return bad("a time of 0 to 3600000 ms is needed after ':'");
            o.faults.random_fault_ms = static_cast<std::uint32_t>(*ms);
        }
        o.faults.random_fault_chance = chance;
        return {};
    }
    default: return "unknown option";
    }
}

const char* name_of(int id)
{
    for (const option& opt : kLongOptions)
        if (opt.val == id)
            return opt.name;
    return "?";
}

}  // namespace

const char* help_text()
{
    return kHelp;
}

ParseOutcome parse_options(int argc, char** argv, Options& options, std::string& error)
{
    optind = 0;  // a fresh scan, also when called more than once
    opterr = 0;
    for (;;) {
        const int previous = optind ? optind : 1;
        const int id = getopt_long(argc, argv, "+:", kLongOptions, nullptr);
        if (id == -1)
            break;
        if (id == kHelpId)
            return ParseOutcome::help;
        if (id == kVersionId)
            return ParseOutcome::version;
        if (id == '?' || id == ':') {
            const char* word = previous < argc ? argv[previous] : "";
            error = id == ':' ? std::string("option needs a value: ") + word : std::string("unknown option: ") + word;
            return ParseOutcome::error;
        }
        std::string why = apply(id, name_of(id), optarg ? optarg : "", options);
        if (!why.empty()) {
            error = why;
            return ParseOutcome::error;
        }
    }
    for (int i = optind; i < argc; ++i) {
        if (!options.device.empty()) {
            error = std::string("more than one device given: ") + argv[i];
            return ParseOutcome::error;
        }
        options.device = argv[i];
    }
    if (options.pty == !options.device.empty()) {
        error = options.pty ? "give either --pty or a device, not both"
                            : "no line given: use --pty or name a serial device";
        return ParseOutcome::error;
    }
    for (const FaultRule& rule : options.faults.rules)
        if (rule.unit != 0 && !options.supply.numbered) {
            error = "a fault for one unit (#U) needs a bench: --swap-after, --units or --new-unit";
            return ParseOutcome::error;
        }
    if (options.erase_block > options.flash_size || options.flash_size % options.erase_block != 0) {
        error = "the flash size must be a whole number of erase blocks";
        return ParseOutcome::error;
    }
    return ParseOutcome::run;
}

}  // namespace fwsim
