// The operating-system file operations of the answer cache: its private
// temporary directory, reading a file without blocking, replacing a file in
// one step through a temporary name, listing a directory, dating and deleting
// files.
//
// Every function raises EFileError (platform/Exceptions.h) whose message
// names the file and the operating system's reason, unless it says that it
// reports failure by its result. Names are 8-bit strings: on POSIX systems
// passed to the operating system as they are, on Windows UTF-8, which the
// system gets as UTF-16 through its wide functions (so that any folder name
// works, whatever the ANSI code page can spell). All functions are re-entrant and keep no
// state; the directory they work in is shared with other processes without
// locking. Internal to the library (not exported).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlx::fs {

// The directory of the current user alone that holds temporary files, ending
// in the platform's path separator ("/" or "\"): "vlxmlrpc-<uid>" in $TMPDIR
// or /tmp, "vlxmlrpc-<the user's SID>" in the user's temporary folder on
// Windows. Created (closed to other users) when missing. Raises EFileError naming the directory
// when it cannot be created, or when it is not a real directory of the current user closed to every
// other user (a name another user could have taken over first).
std::string UserTempDir();

// A name of this interface in the 8-bit code page of the toolkit's exported
// functions (Windows: the ANSI code page, exactly, else the name's short 8.3
// form when that is exact; raises EFileError when neither is), and back
// (never lossy). Elsewhere both give the name unchanged.
std::string NameToCodePage(const std::string& name);
std::string NameFromCodePage(const std::string& name);

// True when an entry of that name exists, of any kind (a file, a directory, a
// pipe); false when there is none. Raises EFileError for any other failure
// (for example, a directory on the way that cannot be searched).
bool Exists(const std::string& fileName);

// The time from the file's last modification to now, in milliseconds,
// negative for a file dated in the future and saturated at the range of
// int64_t. Opens the entry only to date it, without waiting (a pipe with no
// writer does not block). Raises EFileError when it cannot be opened or dated
// (a missing file included).
int64_t AgeMilliseconds(const std::string& fileName);

// The whole content of the file. Never waits for a writer: a pipe reads as
// what is in it at the moment (usually nothing). Raises EFileError when the
// file cannot be opened or read (a directory included).
std::string ReadAll(const std::string& fileName);

// Reads a file of the answer cache without following a link and without
// waiting: true with its whole content and its age (as AgeMilliseconds gives
// it, from the same open file) when fileName is a regular file with exactly
// one name; false when there is no entry of that name, and when the entry is
// no such file (a symbolic link or, on Windows, any reparse point, a file
// with further hard links, a pipe or a device), whose content is then never
// read. Raises EFileError when the entry cannot be opened or read for another
// reason (a directory included).
bool ReadCacheFile(const std::string& fileName, std::string& content, int64_t& ageMilliseconds);

// Replaces the file's content in one step: writes content under a new
// temporary name in the same directory, fileName + "." + six letters or
// digits chosen to be unique (IsTempNameOf matches it), and renames it over
// fileName, so readers see the old file or the new one, never a part. While
// it is being written the temporary file is marked as in use, so that
// RemoveUnusedTemp leaves it alone. On failure the temporary file is removed
// and EFileError raised.
void ReplaceAtomically(const std::string& fileName, std::string_view content);

// True when name (without a directory) has the form of a temporary file that
// ReplaceAtomically makes for a file whose name ends in suffix: at least one
// character, the suffix, ".", then exactly six ASCII letters or digits
// ("A1B2.csh.Xy09Qz" for the suffix ".csh"; "A1B2.csh.bak" is not one).
inline bool IsTempNameOf(std::string_view name, std::string_view suffix) {
    constexpr size_t kTail = 7;  // "." and six characters
    if (name.size() < 1 + suffix.size() + kTail) return false;
    const size_t dot = name.size() - kTail;
    if (name[dot] != '.' || name.substr(dot - suffix.size(), suffix.size()) != suffix) return false;
    for (const char c : name.substr(dot + 1))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// One entry of a directory.
struct TDirEntry {
    std::string Name;          // without the directory
    bool IsDirectory = false;  // a directory itself (a link to one is not)
};

// The entries of the directory (its name may or may not end in a separator),
// every kind and attribute included (hidden, system, read-only), without "."
// and "..", in no particular order. Raises EFileError when it cannot be
// listed.
std::vector<TDirEntry> ListDirectory(const std::string& dir);

// Deletes the file (read-only ones too, where the platform allows). Reports
// failure by returning false, never raises.
bool RemoveFile(const std::string& fileName) noexcept;

// Deletes a temporary file of ReplaceAtomically unless a writer still has it
// in use. Reports by its result: true when it was deleted, false when it is
// in use, already gone or cannot be deleted. Never raises.
bool RemoveUnusedTemp(const std::string& fileName) noexcept;

}  // namespace vlx::fs
