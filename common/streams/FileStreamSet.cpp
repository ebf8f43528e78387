/*
 * Owns one file's byte stream and the decoding text stream stacked on it. The text layers refer to
 * the byte stream, so they are torn down before the byte stream is replaced or released, including
 * in the destructor.
 */
#include "common/streams/FileStreamSet.h"

#include "common/core/CodeCvt.h"

FileStreamSet::~FileStreamSet()
{
    Release();
}

void FileStreamSet::ReleaseText()
{
    // The wistream reads from the buffer, and the buffer reads from the converter, so each is
    // released before the one it uses.
    _text.reset();
    _buffer.reset();
    _converter.reset();
}

void FileStreamSet::Release()
{
    ReleaseText();
    _bytes.reset();
}

std::istream* FileStreamSet::SetByteStream(std::unique_ptr<std::istream> bytes)
{
    Release();
    _bytes = std::move(bytes);
    return _bytes.get();
}

std::wistream* FileStreamSet::MakeTextStream(const std::wstring& charset)
{
    ReleaseText();
    if (!_bytes)
        return nullptr;
    std::locale locale = MakeCharsetLocale(charset);
    _converter.reset(new SeekableCodeConverter(*_bytes, locale));
    _buffer.reset(new TextStreamBuffer(*_converter));
    _text.reset(new std::wistream(_buffer.get()));
    _text->imbue(_converter->GetLocale());
    _text->exceptions(std::ios::badbit);
    return _text.get();
}
