#pragma once

#include "vorda/PropertyValue.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// A preferences domain shared by every process on the machine: one property-list file,
/// <directory>/<name>.plist, holding a dictionary of values per key.
///
/// Reading takes no lock: writers replace the file by rename, so a reader always sees a
/// whole file. Writing (synchronize) takes an exclusive flock on <directory>/<name>.plist.lock,
/// re-reads the file under it, applies the staged values over it, and replaces the file with
/// a new XML plist (temporary file in the same directory, fsync, rename, fsync of the
/// directory), mode 0644. Keys it did not stage keep the value the file holds at that
/// moment, so concurrent writers of different keys never lose each other's keys.
///
/// A file that exists but is no dictionary plist is not thrown away by a write: it is kept
/// beside the new one as <name>.plist.corrupt.
///
/// One object is used by one thread at a time.
class PreferencesDomain
{
public:
    static constexpr std::string_view kDefaultDirectory = "/etc/norvik";
    static constexpr const char* kDirectoryVariable = "VORDA_PREFERENCES_DIR";

    /// VORDA_PREFERENCES_DIR when it is set and not empty, otherwise /etc/norvik.
    static std::string defaultDirectory();

    /// Reads nothing yet. Without a directory, defaultDirectory() at construction.
    explicit PreferencesDomain(std::string name,
                               std::optional<std::string> directory = std::nullopt);

    const std::string& name() const { return m_name; }
    const std::string& directory() const { return m_directory; }
    /// <directory>/<name>.plist
    const std::string& path() const { return m_path; }

    /// Re-reads the file. A missing, unreadable or unparsable file, or one whose top level
    /// is not a dictionary, gives no values. Staged values stay staged.
    void appSynchronize();

    /// The staged value of the key, otherwise the value read at the last synchronisation;
    /// std::nullopt when there is none (or a removal is staged).
    std::optional<PropertyValue> copyValue(std::string_view key) const;

    /// As copyValue, but a value read at the last synchronisation is moved out instead of
    /// copied: the key then reads as absent until the next appSynchronize().
    std::optional<PropertyValue> takeValue(std::string_view key);

    /// Stages a value for the key; std::nullopt stages its removal. Nothing reaches the file
    /// before synchronize().
    void setValue(const std::string& key, std::optional<PropertyValue> value);

    /// Writes the staged values (see the class comment) and re-reads. True when the file
    /// on storage now holds them, or nothing was staged. False when the write did not reach
    /// storage (no right to write, no such directory, disk full, unreadable old file); the
    /// file is then untouched, the staged values are dropped and the domain shows what the
    /// file still holds. lastError() says why.
    bool synchronize();

    /// Why the last synchronize() failed ("" after a success).
    const std::string& lastError() const { return m_lastError; }

private:
    bool writeStaged(); // under the lock; sets m_lastError on failure
    void clearAndReload();

    std::string m_name;
    std::string m_directory;
    std::string m_path;
    PropertyDictionary m_values;
    std::map<std::string, std::optional<PropertyValue>, std::less<>> m_staged;
    std::string m_lastError;
};

} // namespace vorda
