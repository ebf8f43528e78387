// The streams one file hands out: its byte stream and the wide text stream
// (converter, stream buffer, std::wistream) stacked on it. Both streams have
// exceptions(badbit) set, so a device error reaches whoever reads them.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "common/streams/SeekableCodeConverter.h"
#include "common/streams/TextStreamBuffer.h"

class FileStreamSet
{
public:
    FileStreamSet() = default;
    ~FileStreamSet();
    FileStreamSet(const FileStreamSet&) = delete;
    FileStreamSet& operator=(const FileStreamSet&) = delete;

    // Takes a new byte stream; every stream held before is released first
    // (a text stream never outlives the byte stream beneath it).
    std::istream* SetByteStream(std::unique_ptr<std::istream> bytes);
    // Builds the text stream over the current byte stream, decoding the named
    // character set (MakeCharsetLocale; a UTF-16 byte-order mark at the start
    // overrides UTF-8, see SeekableCodeConverter); replaces an earlier text stream.
    // Null when there is no byte stream.
    std::wistream* MakeTextStream(const std::wstring& charset);
    // Releases text stream, stream buffer, converter and byte stream, in this order.
    void Release();

    std::istream* GetByteStream() const { return _bytes.get(); }
    std::wistream* GetTextStream() const { return _text.get(); }

private:
    void ReleaseText();

    std::unique_ptr<std::istream> _bytes;
    std::unique_ptr<SeekableCodeConverter> _converter;
    std::unique_ptr<TextStreamBuffer> _buffer;
    std::unique_ptr<std::wistream> _text;
};
