#pragma once
// The application shell: messages, prompts, the parameter file reader and the menu.
#include <cstdint>

void crt(int codeno);        // shows message codeno on a fresh screen, then its closing step
int16_t fnamein(char* f);    // file-name entry into a 66-byte field: 0 Enter, -1 ESC
void contin2();              // END / Return prompt: FILEREAD 1 or 2
void contin3();              // the menu screen: FILEREAD 1..8
void contin4();              // ESC wait: FILEREAD 0
int paramtext();             // reads the parameter file: 0, or -1 with ERR 16, 17, 23 or 36
int fwriter_main(int argc, char** argv);
