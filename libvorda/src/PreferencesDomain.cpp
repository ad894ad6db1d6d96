#include "vorda/PreferencesDomain.h"

#include "vorda/PropertyList.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorda {

namespace {

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    /// Closes and reports whether close succeeded (it can report a failed write-back).
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

std::string errorText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

enum class ReadResult
{
    Read,
    Missing,
    Failed,
};

/// Reads the whole file; `error` is errno on failure, EFBIG for a file larger than `limit`
/// (which is not read).
ReadResult readFile(const std::string& path, std::size_t limit, std::string& content, int& error)
{
    content.clear();
    // O_NONBLOCK: a FIFO planted at the path must not hang a reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        error = errno;
        return error == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    }
    struct stat st
    {};
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return ReadResult::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return ReadResult::Read; // nothing that parses
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = EFBIG;
        return ReadResult::Failed;
    }
    // One byte more than the size, so that a short read ends the usual case in one call; a
    // file that grows meanwhile is read up to one byte over the limit.
    content.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == content.size()) {
            if (done > limit) {
                content.clear();
                error = EFBIG;
                return ReadResult::Failed;
            }
            content.resize(std::min(content.size() * 2, limit + 1));
        }
        const std::size_t wanted = content.size() - done;
        const ssize_t n = ::read(fd.get(), content.data() + done, wanted);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            content.clear();
            return ReadResult::Failed;
        }
        done += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < wanted) {
            break; // a short read of a regular file is its end
        }
    }
    content.resize(done);
    return ReadResult::Read;
}

/// The top-level dictionary of the bytes, or nullopt when they are not one; `refused` when
/// PropertyList would not read them at all.
std::optional<PropertyDictionary> parseDictionary(std::string_view bytes, bool& refused)
{
    PropertyList::Reading reading = PropertyList::read(bytes);
    refused = reading.refused;
    if (!reading.value) {
        return std::nullopt;
    }
    if (PropertyDictionary* dictionary = reading.value->get<PropertyDictionary>()) {
        return std::move(*dictionary);
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// Replaces the file at `path` with `content` so that a reader sees either the old file or
/// the whole new one, also after a crash: a temporary file beside it, written and synced,
/// renamed over it, then the folder synced. The new file gets `mode` whatever the umask.
/// On failure the old file is untouched, no temporary file is left and `error` says why.
bool replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                           std::string& error)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "/." + base + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        error = errorText(folder, errno);
        return false;
    }
    temporary.assign(name.data());
    auto fail = [&](const std::string& what) {
        error = errorText(what, errno);
        fd.reset();
        ::unlink(temporary.c_str());
        return false;
    };
    if (::fchmod(fd.get(), mode) != 0) {
        return fail(temporary);
    }
    if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
        return fail(temporary);
    }
    if (!fd.close()) {
        return fail(temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(path);
    }
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 ||
        (::fsync(directory.get()) != 0 && errno != EINVAL && errno != EROFS)) {
        error = errorText(folder, errno);
        return false;
    }
    return true;
}

} // namespace

std::string PreferencesDomain::defaultDirectory()
{
    const char* value = std::getenv(kDirectoryVariable);
    if (value != nullptr && *value != '\0') {
        return value;
    }
    return std::string(kDefaultDirectory);
}

PreferencesDomain::PreferencesDomain(std::string name, std::optional<std::string> directory)
    : m_name(std::move(name)), m_directory(directory ? std::move(*directory) : defaultDirectory()),
      m_path(m_directory + "/" + m_name + ".plist")
{}

void PreferencesDomain::reload()
{
    std::string content;
    int error = 0;
    bool refused = false;
    m_values.clear();
    if (readFile(m_path, kMaxFileSize, content, error) == ReadResult::Read) {
        if (std::optional<PropertyDictionary> dictionary = parseDictionary(content, refused)) {
            m_values = std::move(*dictionary);
        }
    }
}

std::optional<PropertyValue> PreferencesDomain::copyValue(std::string_view key) const
{
    std::optional<PropertyValue> value;
    if (auto stored = m_values.find(key); stored != m_values.end()) {
        value = stored->second;
    }
    if (auto staged = m_staged.find(key); staged != m_staged.end()) {
        return staged->second(std::move(value));
    }
    return value;
}

std::optional<PropertyValue> PreferencesDomain::takeValue(std::string_view key)
{
    if (m_staged.contains(key)) {
        return copyValue(key);
    }
    if (auto stored = m_values.find(key); stored != m_values.end()) {
        std::optional<PropertyValue> value(std::move(stored->second));
        m_values.erase(stored);
        return value;
    }
    return std::nullopt;
}

void PreferencesDomain::setValue(const std::string& key, std::optional<PropertyValue> value)
{
    m_staged.insert_or_assign(
        key, [value = std::move(value)](std::optional<PropertyValue>) { return value; });
}

void PreferencesDomain::updateValue(const std::string& key, Update update)
{
    auto [it, inserted] = m_staged.try_emplace(key, update);
    if (!inserted) {
        it->second = [first = std::move(it->second),
                      then = std::move(update)](std::optional<PropertyValue> stored) {
            return then(first(std::move(stored)));
        };
    }
}

bool PreferencesDomain::writeStaged()
{
    m_lastError.clear();
    if (m_staged.empty()) {
        reload();
        return true;
    }

    const std::string lockPath = m_path + ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                               S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH));
    int openError = errno;
    if (lock.get() < 0 && openError == EACCES) {
        // flock needs no write access; someone else may have created the lock file.
        lock.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    if (lock.get() < 0) {
        m_lastError = errorText(lockPath, openError);
        clearAndReload();
        return false;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            m_lastError = errorText(lockPath, errno);
            clearAndReload();
            return false;
        }
    }

    const bool written = mergeAndReplace();
    clearAndReload();
    return written; // the lock goes with its descriptor
}

bool PreferencesDomain::mergeAndReplace()
{
    std::string content;
    int error = 0;
    PropertyDictionary merged;
    bool refused = false;
    switch (readFile(m_path, kMaxFileSize, content, error)) {
    case ReadResult::Failed:
        // Writing now would drop keys we cannot see.
        m_lastError = errorText(m_path, error);
        return false;
    case ReadResult::Missing:
        break;
    case ReadResult::Read:
        if (std::optional<PropertyDictionary> dictionary = parseDictionary(content, refused)) {
            merged = std::move(*dictionary);
        } else if (refused) {
            // Not read, so not known to be broken: left for an administrator to look at.
            m_lastError = m_path + ": nests deeper than " +
                          std::to_string(PropertyList::kMaxDepth) +
                          " levels or holds too many values; left as it is";
            return false;
        } else if (!content.empty()) {
            // Keep what cannot be read instead of replacing it silently.
            const std::string keep = m_path + ".corrupt";
            if (::unlink(keep.c_str()) != 0 && errno != ENOENT) {
                m_lastError = errorText(keep, errno);
                return false;
            }
            if (::link(m_path.c_str(), keep.c_str()) != 0) {
                m_lastError = errorText(keep, errno);
                return false;
            }
        }
        break;
    }
    for (auto& [key, update] : m_staged) {
        std::optional<PropertyValue> stored;
        if (auto it = merged.find(key); it != merged.end()) {
            stored = std::move(it->second);
            merged.erase(it);
        }
        if (std::optional<PropertyValue> value = update(std::move(stored))) {
            merged.insert_or_assign(key, std::move(*value));
        }
    }
    // Every process on the machine reads the settings.
    return replaceFileAtomically(m_path, PropertyList::toXml(PropertyValue(std::move(merged))),
                                 S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, m_lastError);
}

void PreferencesDomain::clearAndReload()
{
    m_staged.clear();
    reload();
}

} // namespace vorda
