// Items of the binary form: a tag byte (low 5 bits the type, high 3 bits the
// length class) followed by as few little-endian payload bytes as needed.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/core/Value.h"

class SerializerError : public std::runtime_error
{
public:
    explicit SerializerError(const std::string& message) : std::runtime_error(message) {}
};

class DataStoreWriter
{
public:
    explicit DataStoreWriter(std::ostream& os) : _os(os) {}

    void WriteEmpty();
    void WriteDouble(double value);
    void WriteInt64(int64_t value);
    void WriteUint64(uint64_t value);
    void WriteString(const std::string& value);
    void WriteTime(const boost::posix_time::ptime& value);
    void WriteBinary(const std::vector<char>& value);
    // The item of the value's type.
    void WriteValue(const Value& value);

private:
    void WriteTag(unsigned type, unsigned lengthClass);
    void WriteLittleEndian(uint64_t value, unsigned bytes);
    void WriteBytes(unsigned type, const char* data, size_t size);

    std::ostream& _os;
};

class DataStoreReader
{
public:
    explicit DataStoreReader(std::istream& is) : _is(is) {}

    // Reads the next tag and returns its type (0..31).
    unsigned ReadType();
    // Each reads the payload of the pending tag, which must be of its type.
    double ReadDouble();
    int64_t ReadInt64();
    uint64_t ReadUint64();
    std::string ReadString();
    boost::posix_time::ptime ReadTime();
    std::vector<char> ReadBinary();
    // A tag that must be of type uint64, and its value.
    uint64_t ReadRequiredUint64();
    // Throws unless a tag of the given type is pending.
    void ExpectType(unsigned type);

private:
    void ReadRaw(char* data, size_t size);
    uint64_t ReadLittleEndian(unsigned bytes);
    template <typename Container>
    Container ReadSized();
    [[noreturn]] void InvalidClass() const;

    std::istream& _is;
    unsigned _type = 0;
    unsigned _class = 0;
    bool _pending = false;
};
