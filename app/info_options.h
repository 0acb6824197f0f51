#pragma once
// The two informational command lines: "--help" or "--version" as the only argument.

// Prints the usage or the name and version to standard output and returns true when the command
// line is one of them; returns false for every other command line (a parameter file's name,
// none, or several), which then runs the program as usual.
bool answer_info_option(int argc, char** argv);
