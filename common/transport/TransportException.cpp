/*
 * Builds CurlException messages: a libcurl code takes its text from curl_easy_strerror, optionally
 * followed by a detail, and counts as a transport error; other failures carry code 0 and the flag
 * they are given.
 */
#include "common/transport/TransportException.h"

#include <curl/curl.h>

CurlException::CurlException(const std::string& message, int transportError)
    : std::runtime_error(message), _code(0), _transportError(transportError)
{
}

CurlException::CurlException(int curlCode)
    : std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(curlCode))), _code(curlCode), _transportError(1)
{
}

CurlException::CurlException(int curlCode, const std::string& detail)
    : std::runtime_error(std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) + ": " + detail),
      _code(curlCode), _transportError(1)
{
}
