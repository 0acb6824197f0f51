#pragma once
// The door of app/, the application module crtv (state, menu, messages, prompts, parameter file,
// write-data maker, protocol): main.cpp and the tests come in here. It uses line/, platform/ and
// its deliverable's variant.h; nothing below it uses app/.
// Errors: an operation returns 0, or -1 with the message code in ERR (the write-data maker 1 on
// the operator's ESC); crt shows that code. Nothing throws, nothing is allocated.
#include <cstdint>

#include "app/message_codes.h"

// Shows a message on a fresh screen, then its closing step: by its name, or by its number as ERR
// holds it.
void crt(int codeno);
inline void crt(MessageCode code)
{
    crt(code_number(code));
}
// The menu on a fresh screen, as crt shows code 1: the operator's choice 1..8.
int16_t menu_choice();
// The menu's last choice, "8. END".
inline constexpr int16_t kEndItem = 8;
int16_t fnamein(char* f);  // file-name entry into a 66-byte field: 0 Enter, -1 ESC
void contin2();            // END / Return prompt: FILEREAD 1 or 2
int16_t contin3();         // the menu screen: the choice 1..8, also left in FILEREAD
void contin4();            // ESC wait: FILEREAD 0
int paramtext();           // reads the parameter file: 0, or -1 with ERR 16, 17, 23 or 36
int fwriter_main(int argc, char** argv);
