/*
 * Writes one text line per event: received, sent and note choose a tag and hand it to line, which
 * adds the bytes in hexadecimal. Without a file from open, the calls do nothing.
 */
#include "sim/frame_log.h"

#include <cerrno>
#include <cstring>

namespace fwsim {

FrameLog::~FrameLog()
{
    if (file_)
        std::fclose(file_);
}

std::string FrameLog::open(const std::string& path)
{
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
        return "cannot create " + path + ": " + std::strerror(errno);
    // Whole lines as they happen, so that a test can read the log while the target runs.
    std::setvbuf(file_, nullptr, _IOLBF, 1 << 16);
    return {};
}

void FrameLog::received(RxFate fate, std::span<const std::uint8_t> bytes)
{
    switch (fate) {
    case RxFate::frame: line("rx", bytes); break;
    case RxFate::ignored: line("rx-ignored", bytes); break;
    case RxFate::incomplete: line("rx-incomplete", bytes); break;
    }
}

void FrameLog::sent(const Outgoing& out)
{
    line(out.noise ? "tx-noise" : "tx", out.bytes);
}

void FrameLog::note(std::string_view text)
{
    line(text, {});
}

void FrameLog::line(std::string_view tag, std::span<const std::uint8_t> bytes)
{
    if (!file_)
        return;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(tag);
    // Three characters a byte (space and two digits) and the newline: "rx" with 82 03 takes 2 + 6
    // + 1 = 9.
    text.reserve(tag.size() + bytes.size() * 3 + 1);
    for (std::uint8_t b : bytes) {
        text += ' ';
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += '\n';
    // One call for the whole line, newline included, suits the line buffering set in open.
    std::fwrite(text.data(), 1, text.size(), file_);
}

}  // namespace fwsim
