/*
 * Supplies the expected wording of the writer's messages, looked up by deliverable name and
 * message code. The three wordings form a chain: the current one is a full map, and each older one
 * starts as a copy of the wording before it and overwrites the codes that differ. Every public
 * function goes through message_format, which picks the map, fetches the code and converts the
 * text to UTF-8. From there one function cuts the text at its first placeholder and another fills
 * the placeholders in. The maps are built on first use and stay constant, so no call order is
 * needed.
 */
#include "support/writer_texts.h"

#include <cstdio>
#include <map>
#include <stdexcept>

namespace fwtest {

namespace {

using Catalogue = std::map<int, std::string>;

// fwriter13 and fwriter12 (word for word the same).
const Catalogue& current_wording()
{
    // Spelling, spacing and line breaks count here, because tests look for these strings in what
    // the program prints. A change also reaches the older wordings for the codes they don't
    // overwrite, such as 2, 11 and 29.
    static const Catalogue texts{
        {2, "Writing to Flash Memory.[%s]\n\n"},
        {3, "Flash Memory was written successfully.[%s]\n"},
        {6, "Data to be written not found.\nMake data to be written.\n"},
        {7, "Error occured at start of transfer.\n"},
        {8, "Error occured during data transfer (ROM writing)\n@ADDR\n"},
        {9, "Error occured during data transfer (ROM erasing)\n@ADDR\n"},
        {10, "Accessed prohibited territory during data transfer.\n@ADDR\n"},
        {11, "Checksum error occured.\n@ADDR\n"},
        {12, "Cannot write data to ROM.\n@ADDR\n"},
        {13, "Error occured during data transfer.\n"},
        {14, "Error occured at end of transfer.\n"},
        {15, "Receive data error occured at T/U side.\n@ADDR\n"},
        {17, "Wrong description with parameter(s) or value range(s).\nRewrite correctly.\n"},
        {18, "Cannot receive Write-Mode ACK.\n"},
        {19, "Cannot receive Write-Completion.\n"},
        {20, "Error occured during data receiving.\n"},
        {21, "Sending Write-Mode request. Please turn T/U's Power ON.\n\n"},
        {22, "Verify error occurred.\n@ADDR\n"},
        {25, "Sector error occurred at T/U side.\n@ADDR\n"},
        {26, "Calculating Full Check-Sum.\n\n"},
        {27, "Full Check-Sum calculation finished successfuly.\nFull Check-Sum = %lx H\n"},
        {28, "Error occured in sector size.\n"},
        {29, "WSM BUSY occurred.\n@ADDR\n"},
        {30, "Vpp Low Detect occurred.\n@ADDR\n"},
        {31, "Error In Byte Program occurred.\n@ADDR\n"},
        {32, "Cannot receive Sector-Size designation ACK.\n"},
        {33, "Cannot receive Erase-Completion.\n"},
        {34, "Error occurred while saving Check-Sum file.\n"},
        {35, "Cannot receive Full Check-Sum indication.\n"},
        {37, "Transaction discontinued during Write-Mode request.\n"},
        {38, "Transaction discontinued while writing.\n"},
        {39, "Transaction discontinued while calculating Check-Sum.\n"},
        {42, "No description of Erase / Write in parameter file.\nRewrite correctly.\n"},
        {45, "Making Write-Data finished successfully.[%s]\n"},
        {47, "Error occurred in Block Erasure.\n@ADDR\n"},
        {48, "Gang Writing now ...[%s]\n"},
        {51, "Requesting Full Check-Sum comparison.\n"},
        {52, "Full Check-Sum comparison finished.\nFull Check-Sum of Parameter-File:%lx H\n"
             "Calculated value of T/U         :%lx H\n"},
        {53, "Full Check-Sum not described in Parameter-File.\n"},
        {54, "Transaction discontinued while comparing Full Check-Sum.\n"},
        {56, "Flash-Memory writing. Transaction discontinued while inputting File name.\n"},
    };
    return texts;
}

// fwriterk: the older wording, the target still called T/U.
const Catalogue& tu_wording()
{
    // The lambda runs once, on the first call, so the map can be edited while it is built and
    // still be const afterwards.
    static const Catalogue texts = [] {
        // This is a copy, so the assignments below leave the current map alone. Operator [] adds a
        // code that isn't there yet, so a mistyped number would create a new entry without any
        // error and leave the intended one with the current text.
        Catalogue t = current_wording();
        t[6] = "Data to be written not be found.\nMake data to be written.\n";
        t[7] = "Error occured at beginning of transfer.\n";
        t[8] = "Error occured while data transfer(while writing)\n@ADDR\n";
        t[9] = "Error occured while data transfer(while erasing)\n@ADDR\n";
        t[10] = "Accessed prohibited territory while transferring data.\n@ADDR\n";
        t[12] = "Cannot write data to rom.\n@ADDR\n";
        t[13] = "Error occured while transferring data.\n";
        t[15] = "Receive data error on the side of a T/U occurred.\n@ADDR\n";
        t[17] = "Designation of a format or a numerical value range of a parameter file wrong.\nRewrite it "
                "correctly.\n";
        t[18] = "Cannot receive a write-mode-ACK.\n";
        t[19] = "Cannot receive a write-completion.\n";
        t[20] = "Error occured for a receive data.\n";
        t[21] = "Write mode request Command will be sent. Please turn T/U's Power ON.\n\n";
        t[25] = "Sector error on the side of a T/U occurred.\n@ADDR\n";
        t[26] = "Transacting Full-check sum calculation now.\n\n";
        t[27] = "Full-check sum managing was finished successfuly.\nFull-check sum = %lx H\n";
        t[28] = "Error occured for designation of sector size.\n";
        t[30] = "Vpp low Detect occurred.\n@ADDR\n";
        t[31] = "Error in Byte program occurred.\n@ADDR\n";
        t[32] = "Cannot Receive a sector size designation ACK.\n";
        t[33] = "Cannot Receive a elimination completion.\n";
        t[34] = "Error occurred while preserring a checksum file.\n";
        t[35] = "Cannot receive Full-check sum indication.\n";
        t[37] = "Transaction was discontinued while sending Write-Mode-request.\n";
        t[38] = "Transaction was discontinued while writing.\n";
        t[39] = "Transaction was discontinued while calculating check sum.\n";
        t[42] = "No designation for erase and write in a parameter file.\nPlease rewrite it correctly.\n";
        t[45] = "Transaction to make write-data was finished successfully.[%s]\n";
        t[47] = "Error in Block Erasure occurred.\n@ADDR\n";
        // A hex escape takes in as many hex digits as follow it. Each one here ends at the next
        // backslash or at the bracket; a letter from A to F straight after the last would be read
        // as part of it.
        t[48] = "Gang writing now \xA5\xA5\xA5[%s]\n";
        t[51] = "Requesting a full check sum comparison.\n";
        // The parameter file's sum comes first and the calculated one second. message_text fills
        // the values by position, so each wording must keep this order.
        t[52] = "Full-check sum comparison was finished.\nFull-check sum of a Parameter File:%lx H\n"
                "Calculation value of T/U          :%lx H\n";
        t[53] = "Full-check sum is not described in a parameter file.\n";
        t[54] = "Transaction was discontinued while comparing Full-check sum.\n";
        t[56] = "Flash memory writing. Transaction was discontinued while inputting File name.\n";
        return t;
    }();
    return texts;
}

// hhwriter: the older wording with the target called H/H (and a "set"), where it is not
// fwriterk's word for word.
const Catalogue& hh_wording()
{
    static const Catalogue texts = [] {
        Catalogue t = tu_wording();
        // The copy brings the previous wording's text for code 6, so the current one has to be put
        // back explicitly.
        t[6] = current_wording().at(6);
        t[8] = "Error occured while data transfer(when writting)\n@ADDR\n";
        t[9] = "Error occured while data transfer(when erasing)\n@ADDR\n";
        t[10] = "Accessed prohibition territory while transferring data.\n@ADDR\n";
        t[12] = "Cannot write data to Rom.\n@ADDR\n";
        t[13] = "Error occured while transfering data.\n";
        t[15] = "Receive data error on the side of a set occurred.\n@ADDR\n";
        t[17] = "Designation of a format or a numerical value range of a parameter file is wrong.\nPlease "
                "rewrite it correctly.\n";
        t[21] = "Write mode request Command will be sent.So please turn on H/H's Power Switch.\n\n";
        t[25] = "Sector error on the side of a set occurred.\n@ADDR\n";
        t[27] = "Full-check sum wanaging was finished successfuly.\nFull-check sum = %lx H\n";
        t[34] = "Error occurred when preserring a checksum file.\n";
        t[42] = "No designation for erase and writein a parameter file.\nPlease rewrite it correctly.\n";
        t[52] = "Full-check sum comparition was finished.\nFull-check sum of a Parameter File:%lx H\n"
                "Calculation value of H/H          :%lx H\n";
        t[56] = "Flash memory writing.Transaction was discontinued while inputting File name.\n";
        return t;
    }();
    return texts;
}

// The catalogue of a deliverable; the older wordings drop the " --- " of the address line.
const Catalogue& wording_of(const std::string& deliverable)
{
    if (deliverable == "fwriter13" || deliverable == "fwriter12")
        return current_wording();
    if (deliverable == "fwriterk")
        return tu_wording();
    if (deliverable == "hhwriter")
        return hh_wording();
    // An unknown name throws instead of falling back to some wording, so a new deliverable needs
    // its own branch above.
    throw std::out_of_range("no wording known for " + deliverable);
}

bool older_wording(const std::string& deliverable)
{
    // Comparing addresses is enough, since each wording function returns a reference to its one
    // static map. A copy returned by value would break this test.
    return &wording_of(deliverable) != &current_wording();
}

// The screen shows the PC's 8-bit text in UTF-8: the byte 0xA5 is the half-width middle dot.
std::string as_shown(const std::string& text)
{
    std::string out;
    for (char c : text) {
        // Where char is signed, 0xA5 is held as -91 and would never equal 165 without the cast.
        if (static_cast<unsigned char>(c) == 0xA5)
            out += "\xEF\xBD\xA5";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string message_format(const std::string& deliverable, int code)
{
    // at() throws for a code that isn't in the map, where [] could not be used on a const map at
    // all.
    return as_shown(wording_of(deliverable).at(code));
}

std::string message_fixed_part(const std::string& deliverable, int code)
{
    const std::string format = message_format(deliverable, code);
    // Cuts at whichever of the two characters comes first. Code 11 gives "Checksum error
    // occured.\n" and code 2 gives "Writing to Flash Memory.[". With no placeholder, find_first_of
    // returns npos and substr returns the whole message.
    return format.substr(0, format.find_first_of("%@"));
}

std::string message_text(const std::string& deliverable, int code, const std::string& name, uint32_t first,
                         uint32_t second, uint32_t address)
{
    const std::string format = message_format(deliverable, code);
    std::string out;
    int values = 0;
    // Only the format is scanned, never the output, so a name that contains "%lx" or "@ADDR" is
    // copied as it is. Each branch moves i to the last character of its placeholder, and the
    // loop's own step then passes it.
    for (size_t i = 0; i < format.size(); ++i) {
        char piece[96];
        if (format.compare(i, 2, "%s") == 0) {
            out += name;
            ++i;
        } else if (format.compare(i, 3, "%lx") == 0) {
            // The first value met takes `first` and any later one `second`. With 0x1F and 0xA0,
            // code 52 shows 1f and then a0: lower case, without leading zeros, unlike the eight
            // digits of hex8. The cast is there because %lx expects an unsigned long, which
            // uint32_t need not be.
            std::snprintf(piece, sizeof piece, "%lx", static_cast<unsigned long>(values++ == 0 ? first : second));
            out += piece;
            i += 2;
        } else if (format.compare(i, 5, "@ADDR") == 0) {
            // The line break after the address comes from the format, not from here. In the
            // current wording, address 0x1F000 gives " --- transfering sector address = 1f000 H".
            // With eight digits the text is 44 characters long, well within the buffer.
            std::snprintf(piece, sizeof piece, "%stransfering sector address = %lx H",
                          older_wording(deliverable) ? "" : " --- ", static_cast<unsigned long>(address));
            out += piece;
            i += 4;
        } else {
            out += format[i];
        }
    }
    return out;
}

}  // namespace fwtest
