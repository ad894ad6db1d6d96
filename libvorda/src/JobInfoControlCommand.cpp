#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/LoggingFacility.h"

#include <string>
#include <string_view>

namespace vorda {

bool JobInfo::isControlCommand() const
{
    // A fresh store per call, so the answer follows the settings as stored right now.
    BackendConfiguration configuration;
    configuration.load();
    return isControlCommand(configuration, LoggingFacility::process());
}

bool JobInfo::isControlCommand(const BackendConfiguration& configuration,
                               LoggingFacility& facility) const
{
    facility.info("Received file with name: " + (m_title ? *m_title : std::string("(null)")));
    if (!m_title) {
        return false;
    }
    for (const std::string& command : configuration.controlCommands()) {
        if (!command.empty() && std::string_view(*m_title).starts_with(command)) {
            return true;
        }
    }
    return false;
}

} // namespace vorda
