/*
 * Supplies what the configuration tests share: printing of property values, throw-away folders,
 * file access, a log that keeps its lines, a runner for other programs and makers of settings
 * nested to a chosen depth. The builder of binary lists keeps objects in the order they were
 * added, and that position is the number by which other objects refer to them, so a child is
 * normally added before its parent. Offsets and the trailer are worked out only when the whole
 * list is asked for.
 */
#include "ConfigTestSupport.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorda {

void PrintTo(const PropertyValue& value, std::ostream* os)
{
    struct Printer
    {
        std::ostream* os;
        void operator()(const std::string& text) const { *os << '"' << text << '"'; }
        void operator()(std::int64_t number) const { *os << number; }
        // The suffix keeps a real apart from an integer in a failure message: the real 1.0 prints
        // as 1r, the integer 1 as 1.
        void operator()(double number) const { *os << number << 'r'; }
        void operator()(bool flag) const { *os << (flag ? "true" : "false"); }
        void operator()(const PropertyData& data) const
        {
            *os << "<" << data.bytes.size() << " bytes>";
        }
        void operator()(const PropertyDate& date) const
        {
            *os << "date(" << date.seconds << "," << date.microseconds << ")";
        }
        void operator()(const PropertyUid& uid) const { *os << "uid(" << uid.value << ")"; }
        void operator()(const PropertyArray& array) const
        {
            *os << "(";
            for (const PropertyValue& item : array) {
                PrintTo(item, os);
                *os << ",";
            }
            *os << ")";
        }
        void operator()(const PropertyDictionary& dictionary) const
        {
            *os << "{";
            for (const auto& [key, item] : dictionary) {
                *os << key << "=";
                PrintTo(item, os);
                *os << ";";
            }
            *os << "}";
        }
    };
    // std::visit throws std::bad_variant_access on a variant left without a value, which would
    // hide the failure being printed.
    if (value.variant().valueless_by_exception()) {
        *os << "(valueless)";
        return;
    }
    std::visit(Printer{os}, value.variant());
}

} // namespace vorda

namespace vorda::test {

TempDir::TempDir()
{
    // mkdtemp overwrites the six X characters in place, so it needs a writable string of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorda-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is reported there and not thrown; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void CapturingSystemLog::write(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    m_lines.emplace_back(line);
}

std::vector<std::string> CapturingSystemLog::lines() const
{
    std::lock_guard lock(m_mutex);
    // The copy is made under the lock, so a test can go through it while another thread writes.
    return m_lines;
}

void CapturingSystemLog::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

void writeFile(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment)
{
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the original pipe ends out of the new program; the copies that dup2 makes on
    // descriptors 1 and 2 lack that flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry); // earlier entries win with getenv
    }
    // Pointers are taken only once all strings are in place, since growth of the vector could move
    // them.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> rawArgs;
    for (std::string& arg : args) {
        rawArgs.push_back(arg.data());
    }
    rawArgs.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not search PATH, so argv must not be
    // empty and argv[0] must be a path.
    const int spawned =
        ::posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ProcessResult result;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Ends when both pipes are at end of file, which can only happen because the parent closed its
    // own write ends above. Both are read as data comes: draining one first could block for good
    // once the child had filled the other.
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll ignores negative descriptors, so a finished pipe can stay in its slot. A
            // hang-up also sets revents; read then gives the remaining bytes and at last 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<Unprivileged> unprivilegedUser()
{
    const passwd* user = ::getpwnam("nobody");
    const group* grp = ::getgrnam("nogroup");
    if (user == nullptr || grp == nullptr) {
        return std::nullopt;
    }
    // The ids are copied out at once, as both records lie in storage that the C library may reuse.
    return Unprivileged{user->pw_uid, grp->gr_gid};
}

namespace {

// Most significant byte first: value 0x0102 with width 4 gives 00 00 01 02. Bytes above the width
// are dropped, and the width must not exceed 8, the size of the value.
std::string bigEndian(std::uint64_t value, int width)
{
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

/// A marker with its count: in the low four bits, or as a four-byte integer after 0x?F.
std::string marker(unsigned kind, std::size_t count)
{
    // 15 in the low bits says that the count follows, so it cannot be a count itself. Kind 0xA
    // with 3 items gives A3; with 20 items it gives AF 12 00 00 00 14, where 12 announces a
    // four-byte integer.
    if (count < 15) {
        return std::string(1, static_cast<char>((kind << 4) | count));
    }
    return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + '\x12' + bigEndian(count, 4);
}

} // namespace

std::uint32_t BinaryPlistBuilder::add(std::string object)
{
    m_objects.push_back(std::move(object));
    return static_cast<std::uint32_t>(m_objects.size() - 1);
}

std::uint32_t BinaryPlistBuilder::ascii(std::string_view text)
{
    return add(marker(0x5, text.size()) + std::string(text));
}

std::uint32_t BinaryPlistBuilder::array(const std::vector<std::uint32_t>& items)
{
    std::string object = marker(0xA, items.size());
    for (std::uint32_t item : items) {
        object += bigEndian(item, 4);
    }
    return add(std::move(object));
}

std::uint32_t
BinaryPlistBuilder::dictionary(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries)
{
    // The format wants all key references before all value references: entries (1,2) and (3,4)
    // become D2 followed by 1, 3, 2, 4.
    std::string object = marker(0xD, entries.size());
    for (const auto& entry : entries) {
        object += bigEndian(entry.first, 4);
    }
    for (const auto& entry : entries) {
        object += bigEndian(entry.second, 4);
    }
    return add(std::move(object));
}

std::string BinaryPlistBuilder::bytes(std::uint32_t root) const
{
    std::string out = "bplist00";
    std::string offsets;
    for (const std::string& object : m_objects) {
        // Offsets count from the start of the file, so the first object is at 8, just after the
        // header.
        offsets += bigEndian(out.size(), 4);
        out += object;
    }
    const std::size_t table = out.size();
    out += offsets;
    // The trailer is 32 bytes: these six, two widths, then object count, root index and table
    // position in eight bytes each. A reader finds it from the end of the data, so nothing may
    // follow it.
    out += std::string(6, '\0');
    out += '\x04'; // offset width
    out += '\x04'; // reference width
    out += bigEndian(m_objects.size(), 8) + bigEndian(root, 8) + bigEndian(table, 8);
    return out;
}

std::string nestedXml(int depth)
{
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<array>";
        close += "</array>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>global</key>" +
           open + close + "</dict></plist>";
}

std::string nestedBinary(int depth)
{
    BinaryPlistBuilder list;
    // Built from the inside out. For depth 3 the lists are objects 0, 1 and 2, the key is 3 and
    // the dictionary, used as the root, is 4.
    std::uint32_t inner = list.array({});
    for (int i = 1; i < depth; ++i) {
        inner = list.array({inner});
    }
    const std::uint32_t key = list.ascii("global");
    return list.bytes(list.dictionary({{key, inner}}));
}

} // namespace vorda::test
