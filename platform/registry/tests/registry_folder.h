// A fresh folder of hives for each test, named to the layer through VORN_REGISTRY.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Gives each test its own new folder, points the registry layer at it through environment
// variables, and removes both folder and event log afterwards. The path helpers build on folder_,
// so they are of use only once SetUp has run, and a derived fixture that overrides SetUp or
// TearDown has to call these. The environment belongs to the whole process, so two such tests
// cannot run side by side in one.
class RegistryFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-registry-XXXXXX";
        // mkdtemp replaces the X characters in the buffer itself, so folder_ is taken from pattern
        // only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ASSERT_EQ(setenv("VORN_REGISTRY", folder_.c_str(), 1), 0);
        ASSERT_EQ(setenv("VORN_EVENTLOG_FILE", event_log().c_str(), 1), 0);
    }
    void TearDown() override {
        unsetenv("VORN_REGISTRY");
        unsetenv("VORN_EVENTLOG_FILE");
        std::filesystem::remove_all(folder_);
        std::filesystem::remove(event_log());
    }

    // Beside the hives' folder, so that folder holds only what the layer writes.
    std::string event_log() const { return folder_ + ".events"; }
    std::vector<std::string> event_lines() const {
        std::vector<std::string> lines;
        std::ifstream in(event_log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string path(const std::string& file) const { return folder_ + "/" + file; }
    std::string machine_file() const { return path("HKEY_LOCAL_MACHINE.reg"); }
    std::string user_file() const { return path("HKEY_CURRENT_USER.reg"); }

    void write_file(const std::string& file, const std::string& bytes) const {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good());
    }
    static std::string read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder_;
};
