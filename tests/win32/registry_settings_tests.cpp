/*
 * Tests RegistrySettings against a scratch key under HKEY_CURRENT_USER: defaults when nothing is
 * stored, a round trip of settingsToWrite through write and read, how read classifies values of
 * other shapes, and the report given when the key cannot be created. SetUp picks a random key name
 * for each test, and TearDown deletes that key with everything under it. Reads yield a
 * StoredSetting whose kind (Missing, Text or OtherType) the rule helpers readTextSetting and
 * readIntegerSetting turn into a value or a refusal.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/session/settings_rules.h"
#include "platform/win32/registry_settings.h"

namespace corvid {
namespace {

// A scratch key under HKEY_CURRENT_USER, deleted with its values when the test ends.
class RegistrySettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        // A random suffix per test keeps one test from reading another test's values or a key left
        // over from an aborted run.
        keyPath = L"Software\\Tarnwell\\CorvidTest" + std::to_wstring(seed());
    }
    // Deletes the whole tree, including an Inner subkey if one was made; the result is ignored, so
    // a key that was never created causes no failure.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, keyPath.c_str()); }
    // Writes bytes exactly as given, bypassing RegistrySettings, so tests can plant shapes the
    // store itself never writes.
    void storeRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    DWORD typeOf(const wchar_t* name) {
        DWORD type = REG_NONE;
        // Only the type is requested, since the data and size pointers are null; the result code
        // is not checked.
        RegGetValueW(HKEY_CURRENT_USER, keyPath.c_str(), name, RRF_RT_ANY, &type, nullptr, nullptr);
        return type;
    }

    std::wstring keyPath;
};

TEST_F(RegistrySettingsTest, TheProgramsKeyIsTheUsersTarnwellKey) {
    EXPECT_EQ(RegistrySettings().location(),
              "HKEY_CURRENT_USER\\Software\\Tarnwell\\Corvid_Server");
}

TEST_F(RegistrySettingsTest, NothingStoredGivesTheDefaults) {
    // The key does not exist yet, so every read reports Missing and the helpers fall back to the
    // defaults passed in.
    const RegistrySettings store(HKEY_CURRENT_USER, keyPath);
    const StoredSetting port = store.read(kComNameSetting);
    EXPECT_EQ(port.kind, StoredSetting::Kind::Missing) << "no key at all";
    EXPECT_EQ(readTextSetting(port, "COM1").value, "COM1");
    EXPECT_EQ(readIntegerSetting(store.read(kFormTopSetting), kDefaultFormPosition).value,
              kDefaultFormPosition);
}

TEST_F(RegistrySettingsTest, WrittenSettingsReadBackAsText) {
    const RegistrySettings store(HKEY_CURRENT_USER, keyPath);
    // The port name includes bytes outside ASCII, so the round trip is checked on more than plain
    // ASCII text.
    const auto writes = settingsToWrite("COM12 \xC3\xBC", 1, -30, 640);
    // write returns nullopt on success and otherwise returns the error text, as the last test
    // shows.
    ASSERT_EQ(store.write(writes), std::nullopt);

    for (const SettingWrite& each : writes) {
        const StoredSetting stored = store.read(each.name);
        EXPECT_EQ(stored.kind, StoredSetting::Kind::Text) << each.name;
        EXPECT_EQ(stored.text, each.text) << each.name;
    }
    // Checks the raw value type, so a number written as REG_DWORD would fail here even if it read
    // back correctly.
    EXPECT_EQ(typeOf(L"BaudIndex"), static_cast<DWORD>(REG_SZ)) << "numbers are stored as text";
    // The third argument, -30, is the form top, so a negative number survives being stored as
    // text.
    EXPECT_EQ(readIntegerSetting(store.read(kFormTopSetting), 200).value, -30);
}

TEST_F(RegistrySettingsTest, StoredValuesOfEachShape) {
    const DWORD number = 3;
    const wchar_t empty[] = L"";
    // No terminating null: sizeof gives 8 bytes, 4 wchar_t, and read must stop at the data's
    // length.
    const wchar_t unterminated[] = {L'C', L'O', L'M', L'7'};
    const wchar_t expandable[] = L"%PORT%";
    storeRaw(L"BaudIndex", REG_DWORD, &number, sizeof number);
    // sizeof L"" is one wchar_t, the terminator alone, so the stored text is empty.
    storeRaw(L"ComName", REG_SZ, empty, sizeof empty);
    storeRaw(L"FormTop", REG_SZ, unterminated, sizeof unterminated);
    storeRaw(L"FormLeft", REG_EXPAND_SZ, expandable, sizeof expandable);
    const RegistrySettings store(HKEY_CURRENT_USER, keyPath);

    struct Row {
        std::string_view name;
        StoredSetting::Kind kind;
        std::string text;
        const char* why;
    };
    const Row rows[] = {
        {kBaudIndexSetting, StoredSetting::Kind::OtherType, "", "a REG_DWORD is another type"},
        {kComNameSetting, StoredSetting::Kind::Text, "", "an empty text is still text"},
        {kFormTopSetting, StoredSetting::Kind::Text, "COM7", "a text stored without its end"},
        {kFormLeftSetting, StoredSetting::Kind::Text, "%PORT%", "REG_EXPAND_SZ, unexpanded"},
    };
    for (const Row& row : rows) {
        const StoredSetting stored = store.read(row.name);
        EXPECT_EQ(stored.kind, row.kind) << row.why;
        EXPECT_EQ(stored.text, row.text) << row.why;
    }
    // The REG_DWORD holding 3 reads as OtherType, and the integer rule refuses it rather than
    // taking the number.
    EXPECT_FALSE(readIntegerSetting(store.read(kBaudIndexSetting), 0).accepted)
        << "start-up refuses it and reports " << invalidDataTypeMessage(kBaudIndexSetting);
    // An empty stored name is accepted as it is; the default "COM1" is not substituted.
    EXPECT_EQ(readTextSetting(store.read(kComNameSetting), "COM1").value, "")
        << "an empty port name stays empty";
}

TEST_F(RegistrySettingsTest, AKeyThatCannotBeMadeIsReportedWithTheSystemsReason) {
    // A lasting key cannot go under a volatile one: a refusal that holds for every user,
    // administrators included.
    HKEY volatileKey = nullptr;
    // Making this key volatile causes the later creation of a non-volatile subkey beneath it to
    // fail.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &volatileKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(volatileKey);
    const RegistrySettings store(HKEY_CURRENT_USER, keyPath + L"\\Inner");
    // write has to create keyPath\Inner, which cannot exist under a volatile key, so the save
    // fails.
    const auto report = store.write(settingsToWrite("COM2", 0, 1, 2));

    ASSERT_TRUE(report.has_value()) << "a failed save is never reported as done";
    const std::string prefix = "Cannot save the settings in \"" + store.location() + "\". ";
    EXPECT_TRUE(report->starts_with(prefix)) << *report;
    // The report must carry the system's reason after the fixed prefix, not just the prefix.
    EXPECT_GT(report->size(), prefix.size()) << "with the system's text: " << *report;
    // The failed save leaves nothing behind: the Inner key was never created.
    EXPECT_EQ(store.read(kComNameSetting).kind, StoredSetting::Kind::Missing);
}

}  // namespace
}  // namespace corvid
