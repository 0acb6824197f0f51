// A bench with a real writer: fwriter13 in a pseudo-terminal, run by its operator as a station
// would (item 3, item 4, item 6, again for the next unit), against fwtarget swapping in three
// units by --swap-after. Each unit gets a write-data file of its own, and each unit's flash file
// must hold just that one.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

using namespace fwtest;
using namespace std::chrono_literals;

constexpr int kUnits = 3;
constexpr size_t kRange = 0x800;
constexpr uint32_t kExpected = 0x12345678;  // line 72; item 6 shows it beside the unit's sum

// What a unit's flash holds after item 4 with `image`: the erased block at 0 with the image at
// its start; everything else was erased when the unit came.
std::string unit_flash(const std::string& image)
{
    std::string flash(kFlashSize, '\xFF');
    flash.replace(0, image.size(), image);
    return flash;
}

}  // namespace

TEST(BenchWithWriter, ThreeUnitsEachWrittenOnceAndKeptApart)
{
    // Short time-outs: line 50 ends item 3 without a unit quickly; the others are never reached.
    WriterSetup setup;
    setup.parameters = {"50:300",  "51:3000", "52:3000",  "53:3000",          "54:3000",
                        "60:PROG", "62:0 1",  "63:0 800", "70:C:\\IMAGE.BIN", "72:12345678"};
    setup.target_options = {"--swap-after", "300", "--units", std::to_string(kUnits), "--new-unit", "erased"};
    WriterRun run(setup);
    ASSERT_TRUE(run.start()) << run.failure();

    std::vector<std::string> images;
    for (int unit = 1; unit <= kUnits; ++unit) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        images.push_back(random_bytes(static_cast<uint32_t>(unit), kRange));
        run.dir().write(kImageFile, images.back());
        // The operator waits for the new unit before item 3: a written unit on the slot stays in
        // write mode and would not answer the request.
        ASSERT_TRUE(run.wait_log("unit " + std::to_string(unit) + " on\n")) << run.target_log();
        ASSERT_TRUE(run.write_mode()) << run.failure();

        auto written = run.run_item(4);
        ASSERT_TRUE(written) << run.failure();
        EXPECT_EQ(*written, message_text("fwriter13", 3, kImageDosName) + kEscWait + "\n");
        ASSERT_TRUE(run.back_to_menu()) << run.failure();

        auto compared = run.run_item(6);
        ASSERT_TRUE(compared) << run.failure();
        EXPECT_EQ(*compared,
                  message_text("fwriter13", 52, "", kExpected, byte_sum(unit_flash(images.back()))) + kEscWait + "\n");
        ASSERT_TRUE(run.back_to_menu()) << run.failure();
    }

    // The supply has ended: no unit answers the write-mode request.
    ASSERT_TRUE(run.wait_log("no more units\n")) << run.target_log();
    const auto refused = run.outcome(run.choose(3));
    ASSERT_TRUE(refused) << run.failure();
    EXPECT_NE(refused->find(message_text("fwriter13", 18)), std::string::npos) << *refused;
    ASSERT_TRUE(run.back_to_menu()) << run.failure();
    ASSERT_TRUE(run.finish()) << run.failure();
    run.stop_target();

    for (int unit = 1; unit <= kUnits; ++unit) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        const std::string file = "flash." + std::to_string(unit) + ".bin";
        ASSERT_TRUE(run.dir().exists(file));
        EXPECT_TRUE(run.dir().read(file) == unit_flash(images[static_cast<size_t>(unit - 1)]))
            << "the unit's flash is not its own write-data file";
    }
    EXPECT_FALSE(run.dir().exists("flash.bin")) << "the flash file given is read only";
}
