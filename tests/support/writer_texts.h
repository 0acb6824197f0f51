#pragma once
// What the four deliverables show for the outcomes of the programming items, for the write-mode
// request and for a wrong parameter value, written down here from the message catalogue on its
// own (not taken from the program), so that a wrong text in the program is caught.
#include <cstdint>
#include <string>

namespace fwtest {

// The whole message of `code` as `deliverable` prints it, lines ending in "\n", with "%s" and
// "%lx" where it shows a value, and "@ADDR\n" where the address line of the transfer failures
// stands. Throws std::out_of_range for a code or deliverable it does not know.
std::string message_format(const std::string& deliverable, int code);

// The part of the message before its first value or address line: what a test can look for
// whatever the values are.
std::string message_fixed_part(const std::string& deliverable, int code);

// The message with its values filled in: `name` for "%s", `first` and `second` for the "%lx"
// values in order, `address` for the address line.
std::string message_text(const std::string& deliverable, int code, const std::string& name = {}, uint32_t first = 0,
                         uint32_t second = 0, uint32_t address = 0);

// In the last line of the file-name prompts (codes 49 and 50) of every wording; the typed name
// follows that line.
inline constexpr const char* kNamePromptLabel = "Full-pass)";

// The ESC wait that follows every outcome of items 2, 4, 5, 6 and 7.
inline constexpr const char* kEscWait = "(Return to Menu with ESC key.)";
// The END / Return prompt that follows codes 18 and 37.
inline constexpr const char* kEndReturn = "2. Return to Start screen";
// The last line of the menu.
inline constexpr const char* kMenuEnd = "Select Number";

}  // namespace fwtest
