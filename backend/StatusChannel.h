#pragma once

#include <string_view>

namespace vorda::backend {

/// The backend's status lines to the CUPS scheduler (standard error): "INFO:" sets the
/// message users see for the job and printer, "ERROR:" also goes to CUPS's error log,
/// "STATE:" adds or removes printer-state-reasons keywords, "DEBUG:" tells the job's story in
/// CUPS's error log at debug level. Never give it a password.
class StatusChannel
{
public:
    virtual ~StatusChannel() = default;
    virtual void info(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
    /// "+keyword" or "-keyword".
    virtual void state(std::string_view change) = 0;
    virtual void debug(std::string_view message) = 0;
};

/// Writes the lines to standard error, one write per line, line breaks replaced by blanks.
class StandardErrorStatus : public StatusChannel
{
public:
    void info(std::string_view message) override;
    void error(std::string_view message) override;
    void state(std::string_view change) override;
    void debug(std::string_view message) override;
};

} // namespace vorda::backend
