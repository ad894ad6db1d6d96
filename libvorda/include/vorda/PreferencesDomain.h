#pragma once

#include "vorda/PropertyValue.h"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// A preferences domain shared by every process on the machine: one property-list file,
/// <directory>/<name>.plist, holding a dictionary of values per key.
///
/// Reading takes no lock: writers replace the file by rename, so a reader always sees a
/// whole file. Writing (writeStaged) takes an exclusive flock on <directory>/<name>.plist.lock,
/// re-reads the file under it, applies the staged changes to it, and replaces the file with
/// a new XML plist (temporary file in the same directory, fsync, rename, fsync of the
/// directory), mode 0644. Keys it did not stage keep the value the file holds at that
/// moment, so concurrent writers of different keys never lose each other's keys; a staged
/// update (updateValue) does the same for the entries inside one value.
///
/// A file larger than kMaxFileSize, or one that PropertyList refuses (nested too deep, too
/// many values), is not read: it gives no values, and a write fails and leaves it as it is.
/// A file that exists but is no dictionary plist is not thrown away by a write: it is kept
/// beside the new one as <name>.plist.corrupt.
///
/// One object is used by one thread at a time.
class PreferencesDomain
{
public:
    static constexpr std::string_view kDefaultDirectory = "/etc/norvik";
    static constexpr const char* kDirectoryVariable = "VORDA_PREFERENCES_DIR";
    /// Settings files are a few hundred bytes; anything over this is refused unread.
    static constexpr std::size_t kMaxFileSize = 1024 * 1024;

    /// Gets the value the file holds for a key (std::nullopt: none) and gives the value to
    /// store (std::nullopt: remove the key).
    using Update = std::function<std::optional<PropertyValue>(std::optional<PropertyValue>)>;

    /// VORDA_PREFERENCES_DIR when it is set and not empty, otherwise /etc/norvik.
    static std::string defaultDirectory();

    /// Reads nothing yet. Without a directory, defaultDirectory() at construction.
    explicit PreferencesDomain(std::string name,
                               std::optional<std::string> directory = std::nullopt);

    const std::string& name() const { return m_name; }
    const std::string& directory() const { return m_directory; }
    /// <directory>/<name>.plist
    const std::string& path() const { return m_path; }

    /// Re-reads the file. A missing, unreadable, refused or unparsable file, or one whose top
    /// level is not a dictionary, gives no values. Staged changes stay staged.
    void reload();

    /// The key's value as the staged changes make it of the value read at the last reload;
    /// std::nullopt when there is none (or a removal is staged).
    std::optional<PropertyValue> copyValue(std::string_view key) const;

    /// As copyValue, but a value read at the last reload with nothing staged for it is moved
    /// out instead of copied: the key then reads as absent until the next reload().
    std::optional<PropertyValue> takeValue(std::string_view key);

    /// Stages a value for the key; std::nullopt stages its removal. Nothing reaches the file
    /// before writeStaged().
    void setValue(const std::string& key, std::optional<PropertyValue> value);

    /// Stages an update of the key's value: writeStaged() calls it under the lock with the
    /// value the file holds at that moment. Runs after what is already staged for the key.
    void updateValue(const std::string& key, Update update);

    /// Writes the staged changes (see the class comment) and re-reads. True when the file
    /// on storage now holds them, or nothing was staged. False when the write did not reach
    /// storage (no right to write, no such directory, disk full, unreadable or refused old
    /// file); the file is then untouched, the staged changes are dropped and the domain shows
    /// what the file still holds. lastError() says why.
    bool writeStaged();

    /// Why the last writeStaged() failed ("" after a success).
    const std::string& lastError() const { return m_lastError; }

private:
    bool mergeAndReplace(); // under the lock; sets m_lastError on failure
    void clearAndReload();

    std::string m_name;
    std::string m_directory;
    std::string m_path;
    PropertyDictionary m_values;
    std::map<std::string, Update, std::less<>> m_staged;
    std::string m_lastError;
};

} // namespace vorda
