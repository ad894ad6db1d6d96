#pragma once

#include "vorda/PropertyValue.h"
#include "vorda/SystemLog.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {
/// Lets GoogleTest show property values in failures.
void PrintTo(const PropertyValue& value, std::ostream* os);
} // namespace vorda

namespace vorda::test {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }
    std::filesystem::path file(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// The system log as the tests see it: every line, in order.
class CapturingSystemLog : public SystemLog
{
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

void writeFile(const std::filesystem::path& path, std::string_view bytes);
/// std::nullopt when the file cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

struct ProcessResult
{
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// Runs a program (no shell) with extra environment entries, collecting its output.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment = {});

/// A binary property list put together object by object, for lists that libplist's writer
/// cannot make: nested 200,000 deep, objects shared or referring to themselves. References
/// and offsets are four bytes wide.
class BinaryPlistBuilder
{
public:
    /// Adds an object given as its bytes; returns its index.
    std::uint32_t add(std::string object);
    std::uint32_t ascii(std::string_view text); // under 15 bytes
    std::uint32_t array(const std::vector<std::uint32_t>& items);
    std::uint32_t dictionary(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries);
    /// The whole list with `root` as its top object.
    std::string bytes(std::uint32_t root) const;

private:
    std::vector<std::string> m_objects;
};

/// A settings file whose "global" holds `depth` lists nested in each other, as XML or binary.
std::string nestedXml(int depth);
std::string nestedBinary(int depth);

/// The ids of "nobody" and "nogroup", or std::nullopt where they do not exist.
struct Unprivileged
{
    unsigned uid;
    unsigned gid;
};
std::optional<Unprivileged> unprivilegedUser();

} // namespace vorda::test
