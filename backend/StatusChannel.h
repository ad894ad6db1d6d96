#pragma once

#include <string_view>

namespace vorda::backend {

/// The backend's status lines to the CUPS scheduler (standard error): "INFO:" sets the
/// message users see for the job and printer while the backend runs (CUPS clears it at the
/// end), "WARNING:" stays the job's message after the run, "ERROR:" also stays the printer's
/// message and goes to CUPS's error log,
/// "STATE:" adds or removes printer-state-reasons keywords, "DEBUG:" tells the job's story in
/// CUPS's error log at debug level. Never give it a password.
class StatusChannel
{
public:
    virtual ~StatusChannel() = default;
    virtual void info(std::string_view message) = 0;
    virtual void warning(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
    /// "+keyword" or "-keyword".
    virtual void state(std::string_view change) = 0;
    /// A job-state-reasons keyword for the job itself ("JOBSTATE:").
    virtual void jobState(std::string_view keyword) = 0;
    virtual void debug(std::string_view message) = 0;
};

/// Writes the lines to standard error, one write per line, line breaks replaced by blanks.
class StandardErrorStatus : public StatusChannel
{
public:
    void info(std::string_view message) override;
    void warning(std::string_view message) override;
    void error(std::string_view message) override;
    void state(std::string_view change) override;
    void jobState(std::string_view keyword) override;
    void debug(std::string_view message) override;
};

} // namespace vorda::backend
