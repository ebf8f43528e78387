/*
 * Implements the service base: the constructor takes the default folders and the program's name,
 * Start lets the command line replace the folders, creates them, runs the subclass's Prepare and
 * only then starts the process-wide log, which the destructor shuts down.
 */
#include "common/service/posix/Daemon.h"

#include <exception>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/utils/CommandLineOptions.h"
#include "common/utils/Logger.h"
#include "common/utils/ProcessUtils.h"

Daemon::Daemon(const std::string& dataFolder, const std::string& logFolder)
    : _logFolder(logFolder), _dataFolder(dataFolder), _name(misc::GetExecutableName())
{
}

Daemon::~Daemon()
{
    Logger::Shutdown();
}

void Daemon::Start(int argc, const char* const* argv)
{
    try
    {
        CommandLineOptions::Parse(argc, argv);
        if (CommandLineOptions::IsSet("datadir"))
            _dataFolder = CommandLineOptions::GetValue("datadir", 0);
        if (CommandLineOptions::IsSet("logdir"))
            _logFolder = CommandLineOptions::GetValue("logdir", 0);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("Invalid start parameters: ") + e.what());
    }
    // The folders are made only after parsing, so those named on the command line are the ones
    // created; errors here are not wrapped and reach the caller as file-system exceptions.
    boost::filesystem::create_directories(_dataFolder);
    boost::filesystem::create_directories(_logFolder);
    try
    {
        Prepare();
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("Preparing failed during daemon initialization: ") + e.what());
    }
    Logger::Init(_logFolder, _name);
}
