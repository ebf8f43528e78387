// The exception of the HTTP request engine and of the certificate set-up.
#pragma once

#include <stdexcept>
#include <string>

class CurlException : public std::runtime_error
{
public:
    // A failure that is not libcurl's own: code 0. transportError is 1 for a
    // failed or timed-out transfer or a set-up failure, 0 for an aborted one.
    CurlException(const std::string& message, int transportError);

    // A libcurl result code: its text from curl_easy_strerror, flag 1.
    explicit CurlException(int curlCode);
    // The same with the cause after the code's text: "<text>: <detail>".
    CurlException(int curlCode, const std::string& detail);

    int GetCode() const { return _code; }
    int GetTransportError() const { return _transportError; }
    bool IsTransportError() const { return _transportError != 0; }

private:
    int _code;
    int _transportError;
};
