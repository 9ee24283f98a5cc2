#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "host/device_identity.h"

namespace rd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DeviceIdFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("device-id-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        path_ = dir_ / "RemoteDesktop" / "device-id.txt";
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(std::string_view text) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }
    fs::path dir_, path_;
    const system_clock::time_point t1_ = system_clock::time_point(nanoseconds(1'700'000'000'123'456'789));
    const system_clock::time_point t2_ = t1_ + nanoseconds(1);
};

TEST_F(DeviceIdFile, MissingFileIsCreatedAndKeptForTheNextStart) {
    const std::string id = load_or_create_device_id(path_, t1_);
    EXPECT_EQ(id, device_id_from_time(t1_));
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(read_file(path_), id);  // bare text, no line break
    EXPECT_EQ(load_or_create_device_id(path_, t2_), id);
}

TEST_F(DeviceIdFile, StoredIdIsTrimmedAndTheFileLeftAlone) {
    const std::string stored = " \t 987654321 \r\n\xE3\x80\x80";  // ends with U+3000
    write(stored);
    EXPECT_EQ(load_or_create_device_id(path_, t1_), "987654321");
    EXPECT_EQ(read_file(path_), stored);
    write("  not digits  ");  // not checked to be digits
    EXPECT_EQ(load_or_create_device_id(path_, t1_), "not digits");
}

TEST_F(DeviceIdFile, UnusableContentIsReplacedByANewId) {
    const char* contents[] = {"", " \n\t ", "\xC2\xA0\xE2\x80\xA8", "\xFF\xFE"};
    for (const char* text : contents) {
        write(text);
        const std::string id = load_or_create_device_id(path_, t1_);
        EXPECT_EQ(id, device_id_from_time(t1_)) << text;
        EXPECT_EQ(read_file(path_), id) << text;
    }
}

TEST_F(DeviceIdFile, UnwritableLocationStillGivesAnId) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "plain-file") << "x";
    const fs::path impossible = dir_ / "plain-file" / "RemoteDesktop" / "device-id.txt";
    EXPECT_EQ(load_or_create_device_id(impossible, t1_), device_id_from_time(t1_));
    EXPECT_FALSE(fs::exists(impossible));
}

TEST(DeviceId, FromTime) {
    struct Case {
        std::int64_t ns;
        const char* id;
    };
    const Case cases[] = {
        {0, "100000000"},
        {899'999'999, "999999999"},
        {900'000'000, "100000000"},
        {1'700'000'000'123'456'789, "123456789"},  // 1700000000123456789 mod 9e8 = 23456789
        {-1, "100000000"},                          // a clock before 1970
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_id_from_time(system_clock::time_point(duration_cast<system_clock::duration>(
                      nanoseconds(c.ns)))),
                  c.id)
            << c.ns;
    }
}

TEST(DeviceId, PathRules) {
    const fs::path leaf = fs::path("RemoteDesktop") / "device-id.txt";
    struct Case {
        IdentityRules rules;
        std::map<std::string, std::string> env;
        fs::path expected;
    };
    const Case cases[] = {
        {IdentityRules::Windows, {{"APPDATA", "C:/Users/u/AppData/Roaming"}},
         fs::path("C:/Users/u/AppData/Roaming") / leaf},
        {IdentityRules::Windows, {}, leaf},
        {IdentityRules::Windows, {{"APPDATA", ""}, {"HOME", "/home/u"}}, leaf},
        {IdentityRules::Linux, {{"APPDATA", "/srv/appdata"}, {"HOME", "/home/u"}},
         fs::path("/srv/appdata") / leaf},
        {IdentityRules::Linux, {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, fs::path("/cfg") / leaf},
        {IdentityRules::Linux, {{"HOME", "/home/u"}}, fs::path("/home/u/.config") / leaf},
        {IdentityRules::Linux, {}, leaf},
    };
    for (const auto& c : cases) EXPECT_EQ(device_id_path(c.rules, env_of(c.env)), c.expected);
}

TEST(DeviceInfoTest, NameFallbacks) {
    auto sys = [](std::optional<std::string> v) { return [v] { return v; }; };
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> system_name;
        const char* expected;
    };
    const Case cases[] = {
        {{{"COMPUTERNAME", "OFFICE-PC"}, {"HOSTNAME", "h"}}, "s", "OFFICE-PC"},
        {{{"HOSTNAME", "h"}}, "s", "h"},
        {{{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "s", ""},
        {{}, "buildbox", "buildbox"},
        {{}, std::nullopt, "ПК"},
    };
    for (const auto& c : cases) {
        DeviceInfo info = device_info(env_of(c.env), sys(c.system_name), "linux x86_64");
        EXPECT_EQ(info.name, c.expected);
        EXPECT_EQ(info.os, "linux x86_64");
        EXPECT_EQ(info.version, "0.2.0");
    }
}

}  // namespace
}  // namespace rd
