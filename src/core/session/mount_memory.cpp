/*
 * Saves and restores which image each drive slot holds, in two forms: a pair of stored settings
 * per drive, and a text state file with one line per drive giving its number, rw or ro, and an
 * escaped path. formatStateFile and parseStateFile undo each other, so a path holding a backslash,
 * line feed or carriage return survives the round trip. Reading stops at the first bad line and
 * returns its message with no mounts. Writing goes to a temporary file that is renamed over the
 * old one only after it is written and flushed, so a failed write leaves the old file in place.
 */
#include "core/session/mount_memory.h"

#include <charconv>
#include <set>
#include <system_error>

#include "core/display/quoted_text.h"
#include "core/images/image_file.h"

namespace corvid {

namespace {

// Written as the first line of every state file; the parser skips it like any line starting with
// '#'.
constexpr std::string_view kStateHeader =
    "# corvid-server drives: number, rw or ro, path (\\\\ \\n \\r escaped)\n";
// Far beyond sixteen lines of the longest paths: anything larger is not a state file.
constexpr std::uint64_t kMostStateBytes = 1 << 20;

// Copies the path's UTF-8 bytes into a plain string for messages and the file's text.
std::string utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Example: a path a\b is written as a\\b and a line feed in it as backslash n, so no path can
// split its line.
void appendEscaped(std::string& out, std::string_view path) {
    for (const char c : path) {
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                out.push_back(c);
        }
    }
}

// Undoes appendEscaped; false for a backslash not followed by one of its three letters.
bool unescape(std::string_view text, std::string& path) {
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            path.push_back(text[i]);
            continue;
        }
        // A backslash as the last character has nothing to pair with, so the line is rejected.
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
            case '\\':
                path.push_back('\\');
                break;
            case 'n':
                path.push_back('\n');
                break;
            case 'r':
                path.push_back('\r');
                break;
            default:
                return false;
        }
    }
    return true;
}

// One line without its line end; an empty text when it is good.
std::string parseStateLine(std::string_view line, RememberedMount& mount) {
    // The line is split on its first two spaces only; everything after the second is the path,
    // which may itself hold spaces.
    const std::size_t firstBlank = line.find(' ');
    if (firstBlank == std::string_view::npos) {
        return "expected a drive number, rw or ro, and a path";
    }
    const std::string_view number = line.substr(0, firstBlank);
    std::int32_t drive = -1;
    // from_chars must take the whole field: "3x" stops early and an empty field or a sign fails,
    // and "16" parses but is past the slot range, so each of them is refused.
    const auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), drive);
    if (number.empty() || ec != std::errc() || stop != number.data() + number.size() || drive < 0 ||
        drive >= kDriveSlots) {
        return quotedText(number) + " is not a drive number from 0 to 15";
    }
    const std::string_view rest = line.substr(firstBlank + 1);
    const std::size_t secondBlank = rest.find(' ');
    // With no second space the flag takes the rest of the line, so "3 rw" passes the flag test and
    // is then refused for having no path.
    const std::string_view flag = rest.substr(0, secondBlank);
    if (flag != "rw" && flag != "ro") {
        return "expected rw or ro after the drive number";
    }
    if (secondBlank == std::string_view::npos || secondBlank + 1 == rest.size()) {
        return "no path after " + std::string(flag);
    }
    // Drive and flag are set before the path is checked, so a failed line can leave them filled;
    // parseStateFile discards the mount in that case.
    mount.drive = drive;
    mount.writeProtected = flag == "ro";
    if (!unescape(rest.substr(secondBlank + 1), mount.path)) {
        return "a backslash in the path must be followed by \\, n or r";
    }
    return {};
}

}  // namespace

std::vector<RememberedMount> readRememberedDrives(
    const std::function<StoredSetting(std::string_view name)>& stored) {
    std::vector<RememberedMount> mounts;
    // Each drive's path and protection live in two settings with matching indexes; a drive whose
    // path is missing, not text or empty is left out, and protection counts only when its setting
    // is the text 1.
    for (std::size_t drive = 0; drive < kDrivePathSettings.size(); ++drive) {
        const StoredSetting path = stored(kDrivePathSettings[drive]);
        if (path.kind != StoredSetting::Kind::Text || path.text.empty()) {
            continue;
        }
        const StoredSetting flag = stored(kDriveProtectedSettings[drive]);
        mounts.push_back({static_cast<std::int32_t>(drive),
                          flag.kind == StoredSetting::Kind::Text && flag.text == "1", path.text});
    }
    return mounts;
}

std::vector<SettingWrite> rememberedDrivesToWrite(const std::vector<RememberedMount>& mounts) {
    std::vector<SettingWrite> writes;
    for (std::size_t drive = 0; drive < kDrivePathSettings.size(); ++drive) {
        const RememberedMount* found = nullptr;
        // If a drive appears more than once in mounts, the last entry wins.
        for (const RememberedMount& m : mounts) {
            if (m.drive == static_cast<std::int32_t>(drive)) {
                found = &m;
            }
        }
        // Every drive gets both settings, an empty path and 0 for one not mounted, so settings of
        // a drive no longer mounted are cleared.
        writes.push_back({kDrivePathSettings[drive], found ? found->path : std::string()});
        writes.push_back(
            {kDriveProtectedSettings[drive], found && found->writeProtected ? "1" : "0"});
    }
    return writes;
}

std::string formatStateFile(const std::vector<RememberedMount>& mounts) {
    std::string text(kStateHeader);
    for (const RememberedMount& m : mounts) {
        text.append(std::to_string(m.drive));
        text.append(m.writeProtected ? " ro " : " rw ");
        appendEscaped(text, m.path);
        text.push_back('\n');
    }
    return text;
}

StateFileRead parseStateFile(std::string_view text, std::string_view shownName) {
    StateFileRead result;
    std::set<std::int32_t> seen;
    int lineNumber = 0;
    // lineNumber counts every line, comments and blank ones included, so the message points at the
    // line as an editor shows it.
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no line end: with no '\n' the rest of the text is taken as one line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // written on Windows or edited there
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        RememberedMount mount;
        std::string why = parseStateLine(line, mount);
        // A drive number given on an earlier line makes this line an error, like a malformed one.
        if (why.empty() && !seen.insert(mount.drive).second) {
            why = "drive " + std::to_string(mount.drive) + " is given twice";
        }
        if (!why.empty()) {
            // One bad line discards every mount read so far: the result is the whole file or an
            // error.
            result.mounts.clear();
            result.error = "\"" + std::string(shownName) + "\" line " + std::to_string(lineNumber) +
                           ": " + why;
            return result;
        }
        result.mounts.push_back(std::move(mount));
    }
    return result;
}

StateFileRead readStateFile(const std::filesystem::path& path) {
    const std::string shown = utf8Of(path);
    std::error_code ec;
    // A file that is not there gives an empty result with no error, meaning nothing is remembered;
    // when exists itself fails, the open below reports why.
    if (!std::filesystem::exists(path, ec) && !ec) {
        return {};
    }
    std::string systemText;
    ImageFile file = ImageFile::open(path, systemText);
    StateFileRead result;
    if (!file.isOpen()) {
        result.error = "cannot read \"" + shown + "\": " + systemText;
        return result;
    }
    const std::uint64_t size = file.size();
    // Checked before the buffer is allocated, so an oversized file is refused without being read.
    if (size > kMostStateBytes) {
        result.error = "\"" + shown + "\" is too large to be a state file";
        return result;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // A read of fewer bytes than the size is reported as an error rather than parsed.
    if (file.readAt(0, bytes) != bytes.size()) {
        result.error = "cannot read \"" + shown + "\": " + lastSystemErrorText();
        return result;
    }
    return parseStateFile(text, shown);
}

std::string writeStateFile(const std::filesystem::path& path,
                           const std::vector<RememberedMount>& mounts) {
    const std::string shown = utf8Of(path);
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::error_code ec;
    std::filesystem::remove(temporary, ec);  // left by a run that stopped part way

    std::string systemText;
    ImageFile file = ImageFile::createNew(temporary, systemText);
    if (!file.isOpen()) {
        return "cannot write \"" + utf8Of(temporary) + "\": " + systemText;
    }
    const std::string text = formatStateFile(mounts);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A short write and a failed flush both count as failure; either removes the temporary,
    // leaving path as it was.
    const bool written = file.writeAt(0, bytes) == bytes.size() && file.flush();
    if (!written) {
        // The system's error text is taken first, before close and remove run.
        const std::string why = lastSystemErrorText();
        file.close();
        std::filesystem::remove(temporary, ec);
        return "cannot write \"" + utf8Of(temporary) + "\": " + why;
    }
    file.close();
    // On failure the temporary is removed and the existing file at path is left as it was.
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return "cannot replace \"" + shown + "\": " + ec.message();
    }
    // An empty string means the file was written and renamed into place.
    return {};
}

}  // namespace corvid
