// Boost.Iostreams input-seekable device over an object that reads and seeks
// on its own: `Read(buffer, n)` gives the count read (0 at the end of the
// data), `Seek(offset, way)` the new position. The device holds the object
// through `Pointer` (raw or shared, never owning alone what others share), so
// every stream opened on one object shares its one position.
#pragma once

#include <ios>
#include <utility>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

template <class Object, class Pointer = Object*, auto Read = &Object::Read, auto Seek = &Object::Seek>
class SeekableSource
{
public:
    typedef char char_type;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
    {
    };

    explicit SeekableSource(Pointer object) : _object(std::move(object)) {}

    // -1 at the end of the data.
    std::streamsize read(char* s, std::streamsize n)
    {
        const auto got = ((*_object).*Read)(s, n);
        return got == 0 && n > 0 ? -1 : static_cast<std::streamsize>(got);
    }

    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way)
    {
        return std::streampos(static_cast<std::streamoff>(((*_object).*Seek)(off, way)));
    }

private:
    Pointer _object;
};
