// The package as a user gets it: CPack makes the Debian package from this build, dpkg -x unpacks
// it into a scratch root, and there the six programs answer and their manual pages render
// without a warning.
//
// One test case does it all: CPack installs from the build tree (after checking, with the build
// tool, that the tree is up to date), and a second case in its own process would run that
// alongside the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

using namespace fwtest;

const char* const kWriters[] = {"fwriter13", "fwriter12", "fwriterk", "hhwriter"};

bool on_path(const std::string& tool)
{
    return !find_on_path(tool).empty();
}

ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {}, const EnvAdditions& env = {},
                  const std::string& cwd = "/")
{
    return run_piped(argv, input, env, cwd, 60s);
}

std::string describe(const ProcessResult& r)
{
    return r.status.describe() + (r.timed_out ? " (timed out)" : "") + "\nout:\n" + r.out + "\nerr:\n" + r.err;
}

// Builds the package into `folder` and returns its path.
std::string build_package(const std::string& folder)
{
    const ProcessResult built = run({FW_CPACK, "--config", FW_CPACK_CONFIG, "-B", folder}, {}, {}, folder);
    EXPECT_TRUE(built.status.exited_with(0)) << describe(built);
    std::vector<std::string> debs;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".deb")
            debs.push_back(entry.path());
    EXPECT_EQ(debs.size(), 1u) << built.out;
    return debs.empty() ? std::string() : debs.front();
}

// Every option and every wiring variable that a program's --help names stands in its page
// (options written as troff writes them: \-\-flash\-size).
void expect_page_covers_help(const std::string& page_text, const std::string& help)
{
    static const std::regex word(R"(--[a-z][a-z-]*|FWRITER_[A-Z0-9_]+)");
    std::set<std::string> words;
    for (auto it = std::sregex_iterator(help.begin(), help.end(), word); it != std::sregex_iterator(); ++it)
        words.insert(it->str());
    EXPECT_FALSE(words.empty()) << help;
    for (const std::string& w : words) {
        std::string troff;
        for (char c : w)
            troff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page_text.find(troff), std::string::npos) << w << " is not in the page";
    }
}

// A page documents what --help names and renders without a warning through groff, and through
// man -l when man-db is here; lexgrog finds the program's name in the NAME section (for a linked
// page too).
void expect_page_renders(const std::string& page, const std::string& program, const std::string& help, bool have_man_db)
{
    const ProcessResult text = run({"zcat", page});
    ASSERT_TRUE(text.status.exited_with(0)) << describe(text);
    ASSERT_NE(text.out.find(".TH "), std::string::npos);
    expect_page_covers_help(text.out, help);
    const ProcessResult groff = run({"groff", "-man", "-ww", "-z"}, text.out);
    EXPECT_TRUE(groff.status.exited_with(0)) << describe(groff);
    EXPECT_EQ(groff.err, "");
    if (!have_man_db)
        return;
    const ProcessResult man = run({"man", "--warnings=w", "-l", page}, {}, {{"MANWIDTH", "80"}});
    EXPECT_TRUE(man.status.exited_with(0)) << describe(man);
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("SYNOPSIS"), std::string::npos) << man.out;
    const ProcessResult names = run({"lexgrog", page});
    EXPECT_TRUE(names.status.exited_with(0)) << describe(names);
    EXPECT_NE(names.out.find("\"" + program + " - "), std::string::npos) << names.out;
}

TEST(Package, HoldsTheSixProgramsAndTheirManualPages)
{
    if (!on_path("dpkg-deb"))
        GTEST_SKIP() << "no dpkg-deb on this machine: the Debian package cannot be made";
    ASSERT_TRUE(on_path("groff")) << "groff is needed (tools/run-tests installs groff-base)";
    const bool have_man_db = on_path("man") && on_path("lexgrog");
    if (!have_man_db)
        std::cout << "man-db is not installed: man -l and lexgrog are not run\n";

    TempDir scratch;
    const std::string deb = build_package(scratch.path());
    ASSERT_FALSE(deb.empty());

    const ProcessResult depends = run({"dpkg-deb", "-f", deb, "Depends"});
    ASSERT_TRUE(depends.status.exited_with(0)) << describe(depends);
    for (const char* library : {"libc6", "libstdc++6"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << depends.out;

    const std::string root = scratch.file("root");
    const ProcessResult unpacked = run({"dpkg", "-x", deb, root});
    ASSERT_TRUE(unpacked.status.exited_with(0)) << describe(unpacked);

    std::vector<std::string> programs(std::begin(kWriters), std::end(kWriters));
    programs.push_back("fwtarget");
    programs.push_back("fwbench");
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const std::string bin = root + "/usr/bin/" + program;
        ASSERT_EQ(::access(bin.c_str(), X_OK), 0) << bin;
        // The installed file is that program: its usage and its version name it.
        const ProcessResult help = run({bin, "--help"});
        EXPECT_TRUE(help.status.exited_with(0)) << describe(help);
        EXPECT_EQ(help.out.rfind("Usage: " + program + " ", 0), 0u) << help.out;
        const ProcessResult version = run({bin, "--version"});
        EXPECT_TRUE(version.status.exited_with(0)) << describe(version);
        EXPECT_EQ(version.out, program + " " + FW_VERSION + "\n");

        const std::string page = root + "/usr/share/man/man1/" + program + ".1.gz";
        ASSERT_TRUE(file_exists(page)) << page;
        expect_page_renders(page, program, help.out, have_man_db);
    }
}

}  // namespace
