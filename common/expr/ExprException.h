// Error of the filter-expression language: reading, compiling or evaluating.
#pragma once

#include <stdexcept>
#include <string>

class ExprException : public std::runtime_error
{
public:
    explicit ExprException(const std::string& message) : std::runtime_error(message) {}
};
