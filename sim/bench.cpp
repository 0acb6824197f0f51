#include "sim/bench.h"

#include <cstdio>

#include "sim/flash_file.h"

namespace fwsim {

Bench::Bench(Target& target, const Flash& flash, std::string flash_file, FrameLog& log)
    : target_(target), flash_(flash), flash_file_(std::move(flash_file)), log_(log)
{
}

void Bench::tell(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    log_.note(text);
}

bool Bench::save_unit(std::string& text)
{
    if (flash_file_.empty())
        return true;
    const std::string path = unit_flash_path(flash_file_, target_.unit());
    const std::string why = save_flash(flash_, path);
    text += why.empty() ? ", flash saved in " + path : ", flash not saved: " + why;
    if (!why.empty())
        ++lost_;
    return why.empty();
}

void Bench::start()
{
    tell("unit " + std::to_string(target_.unit()) + " on");
}

void Bench::swap(Clock::time_point now)
{
    if (target_.slot_empty()) {
        tell("no more units");
        return;
    }
    std::string text = "unit " + std::to_string(target_.unit()) + " off";
    target_.take_off();
    save_unit(text);
    tell(text);
    tell(target_.put_on(now) ? "unit " + std::to_string(target_.unit()) + " on" : "no more units");
}

std::uint32_t Bench::stop()
{
    if (!target_.slot_empty()) {
        std::string text = "unit " + std::to_string(target_.unit()) + " at the stop";
        if (!save_unit(text))
            std::fprintf(stderr, "fwtarget: %s\n", text.c_str());
    }
    return lost_;
}

}  // namespace fwsim
