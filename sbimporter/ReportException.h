// How a worker thread (the collector, the transport's control thread) hands
// the error that ended it to the run orchestrator.
#pragma once

#include <exception>

#include <boost/function.hpp>

using ReportExceptionFunctionType = boost::function<void(std::exception_ptr)>;
