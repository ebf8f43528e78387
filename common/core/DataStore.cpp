/*
 * Encodes and decodes single Value items in a compact binary form: each item is a tag byte (low 5
 * bits the type, high 3 bits a length class) followed by as few little-endian payload bytes as the
 * value needs. Zero numbers, empty strings and binaries, and not-a-date-time take class 0 and no
 * payload at all. Reading takes two steps: ReadType consumes a tag and marks it pending, then the
 * typed reader for that type checks it through ExpectType, consumes the payload and clears the
 * pending flag. Value::Deserialize runs both steps and picks the typed reader from the tag.
 */
#include "common/core/DataStore.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <ostream>

namespace
{
const char* const kTruncated = "Binary deserialize error: unexpected end of data";

// Number of bytes that hold the value once leading zero bytes are dropped: 0 gives 0, 0xFF gives
// 1, 0x1234 gives 2.
unsigned BytesForUnsigned(uint64_t value)
{
    unsigned n = 0;
    while (value != 0) {
        ++n;
        value >>= 8;
    }
    return n;
}

// Treats the low bytes of raw as a signed number of that width. With raw 0xFF and bytes 1, the
// shift is 56 and the result is -1.
int64_t SignExtend(uint64_t raw, unsigned bytes)
{
    const unsigned shift = 64 - 8 * bytes;
    return static_cast<int64_t>(raw << shift) >> shift;
}

// Number of bytes needed to store a length: 255 takes 1 byte, 256 takes 2, anything from 0x1000000
// up takes 4.
unsigned LengthClass(size_t size)
{
    if (size < 0x100)
        return 1;
    if (size < 0x10000)
        return 2;
    if (size < 0x1000000)
        return 3;
    return 4;
}
} // namespace

// Only 3 bits carry the class, so the class must stay at or below 7 and the type at or below 31.
void DataStoreWriter::WriteTag(unsigned type, unsigned lengthClass)
{
    _os.put(static_cast<char>((lengthClass << 5) | type));
}

// Writes the low bytes of the value, least significant first; bytes may be at most 8.
void DataStoreWriter::WriteLittleEndian(uint64_t value, unsigned bytes)
{
    char buf[8];
    for (unsigned i = 0; i < bytes; ++i)
        buf[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    _os.write(buf, bytes);
}

void DataStoreWriter::WriteEmpty()
{
    WriteTag(Value::Empty, 0);
}

void DataStoreWriter::WriteDouble(double value)
{
    // Negative zero compares equal to 0.0, so it also takes class 0 and reads back as +0.0.
    if (value == 0.0) {
        WriteTag(Value::Double, 0);
        return;
    }
    uint64_t raw;
    std::memcpy(&raw, &value, sizeof(raw));
    WriteTag(Value::Double, 1);
    WriteLittleEndian(raw, 8);
}

// The width is the smallest n whose sign extension gives the value back. For -1 that is one byte
// (0xFF); for 200 it is two bytes, because 0xC8 alone would read back as -56.
void DataStoreWriter::WriteInt64(int64_t value)
{
    unsigned n = 1;
    while (n < 8 && SignExtend(static_cast<uint64_t>(value), n) != value)
        ++n;
    if (value == 0)
        n = 0;
    // A class fits in 3 bits, so 7- and 8-byte values share class 7, which always carries all 8
    // bytes.
    if (n > 6)
        n = 7;
    WriteTag(Value::Int64, n);
    WriteLittleEndian(static_cast<uint64_t>(value), n == 7 ? 8 : n);
}

// Class 0 means the value is zero, since BytesForUnsigned returns 0 only for 0; widths of 7 or 8
// bytes become class 7 with 8 bytes, as in WriteInt64.
void DataStoreWriter::WriteUint64(uint64_t value)
{
    unsigned n = BytesForUnsigned(value);
    if (n > 6)
        n = 7;
    WriteTag(Value::UInt64, n);
    WriteLittleEndian(value, n == 7 ? 8 : n);
}

void DataStoreWriter::WriteBytes(unsigned type, const char* data, size_t size)
{
    if (size == 0) {
        WriteTag(type, 0);
        return;
    }
    // Lengths are 32-bit: refuse rather than write a record that reads back wrong.
    if (size > 0xFFFFFFFFu)
        throw SerializerError("Binary serialize error: data longer than 4294967295 bytes");
    // The class is the width of the length field. A 300-byte string gets class 2, the length bytes
    // 0x2C 0x01, and then the 300 data bytes.
    const unsigned k = LengthClass(size);
    WriteTag(type, k);
    WriteLittleEndian(size, k);
    _os.write(data, static_cast<std::streamsize>(size));
}

void DataStoreWriter::WriteString(const std::string& value)
{
    WriteBytes(Value::String, value.data(), value.size());
}

void DataStoreWriter::WriteBinary(const std::vector<char>& value)
{
    WriteBytes(Value::Binary, value.data(), value.size());
}

void DataStoreWriter::WriteTime(const boost::posix_time::ptime& value)
{
    // Class 0 stands for not-a-date-time; class 1 carries the time as 8 bytes of ticks, which
    // ReadTime turns back into a time.
    if (value.is_not_a_date_time()) {
        WriteTag(Value::Time, 0);
        return;
    }
    WriteTag(Value::Time, 1);
    WriteLittleEndian(static_cast<uint64_t>(TimeToTicks(value)), 8);
}

void DataStoreWriter::WriteValue(const Value& value)
{
    const Value::Storage& v = value.GetStorage();
    switch (value.GetType()) {
    case Value::Empty:
        WriteEmpty();
        break;
    case Value::Double:
        WriteDouble(boost::get<double>(v));
        break;
    case Value::Int64:
        WriteInt64(boost::get<int64_t>(v));
        break;
    case Value::UInt64:
        WriteUint64(boost::get<uint64_t>(v));
        break;
    case Value::String:
        WriteString(boost::get<UTF8String>(v));
        break;
    case Value::Time:
        WriteTime(boost::get<boost::posix_time::ptime>(v));
        break;
    case Value::Binary:
        WriteBinary(boost::get<Value::BinaryData>(v));
        break;
    }
}

void DataStoreReader::ReadRaw(char* data, size_t size)
{
    if (size == 0)
        return;
    _is.read(data, static_cast<std::streamsize>(size));
    if (static_cast<size_t>(_is.gcount()) != size)
        throw SerializerError(kTruncated);
}

uint64_t DataStoreReader::ReadLittleEndian(unsigned bytes)
{
    unsigned char buf[8];
    ReadRaw(reinterpret_cast<char*>(buf), bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(buf[i]) << (8 * i);
    return value;
}

void DataStoreReader::InvalidClass() const
{
    throw SerializerError("Invalid data store type.");
}

unsigned DataStoreReader::ReadType()
{
    // Only a pending tag with a payload blocks the next read; a class-0 tag has no payload bytes,
    // so leaving it unread keeps the stream aligned.
    if (_pending && _class != 0)
        throw SerializerError("Previous data not deserialized.");
    const auto c = _is.get();
    if (c == std::char_traits<char>::eof())
        throw SerializerError(kTruncated);
    _type = static_cast<unsigned>(c) & 0x1F;
    _class = (static_cast<unsigned>(c) >> 5) & 0x07;
    _pending = true;
    return _type;
}

void DataStoreReader::ExpectType(unsigned type)
{
    // Every typed reader needs ReadType to have been called first.
    if (!_pending)
        throw SerializerError("Data type must be read first.");
    if (_type != type)
        throw SerializerError("Data type mismatch.");
}

double DataStoreReader::ReadDouble()
{
    ExpectType(Value::Double);
    double value = 0.0;
    // Class 0 gives 0.0 with no payload; class 1 gives 8 raw bytes; any other class throws.
    if (_class == 1) {
        const uint64_t raw = ReadLittleEndian(8);
        std::memcpy(&value, &raw, sizeof(value));
    } else if (_class != 0) {
        InvalidClass();
    }
    _pending = false;
    return value;
}

int64_t DataStoreReader::ReadInt64()
{
    ExpectType(Value::Int64);
    int64_t value = 0;
    // Class 7 carries all 8 bytes, so no sign extension is needed; classes 1 to 6 are
    // sign-extended from their width, and class 0 leaves 0.
    if (_class == 7)
        value = static_cast<int64_t>(ReadLittleEndian(8));
    else if (_class != 0)
        value = SignExtend(ReadLittleEndian(_class), _class);
    _pending = false;
    return value;
}

uint64_t DataStoreReader::ReadUint64()
{
    ExpectType(Value::UInt64);
    uint64_t value = 0;
    if (_class != 0)
        value = ReadLittleEndian(_class == 7 ? 8 : _class);
    _pending = false;
    return value;
}

template <typename Container>
Container DataStoreReader::ReadSized()
{
    Container data;
    // The length field is at most 4 bytes wide, matching LengthClass on the writer side.
    if (_class > 4)
        InvalidClass();
    if (_class != 0) {
        const uint64_t size = ReadLittleEndian(_class);
        // Grow with the data that actually arrives, so a corrupt length
        // cannot make us reserve gigabytes up front.
        const size_t chunk = 64 * 1024;
        while (data.size() < size) {
            const size_t offset = data.size();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, size - offset));
            data.resize(offset + n);
            ReadRaw(&data[offset], n);
        }
    }
    // The pending flag is cleared only after the whole payload has been read; a throw part-way
    // leaves the tag pending.
    _pending = false;
    return data;
}

std::string DataStoreReader::ReadString()
{
    ExpectType(Value::String);
    return ReadSized<std::string>();
}

std::vector<char> DataStoreReader::ReadBinary()
{
    ExpectType(Value::Binary);
    return ReadSized<std::vector<char>>();
}

boost::posix_time::ptime DataStoreReader::ReadTime()
{
    ExpectType(Value::Time);
    boost::posix_time::ptime value;
    if (_class == 1) {
        const int64_t ticks = static_cast<int64_t>(ReadLittleEndian(8));
        try {
            // A tick count outside the range TicksToTime accepts is reported as a SerializerError,
            // like every other decoding problem here.
            value = TicksToTime(ticks);
        } catch (const std::out_of_range&) {
            throw SerializerError("Binary deserialize error: invalid time value");
        }
    } else if (_class != 0) {
        InvalidClass();
    }
    _pending = false;
    return value;
}

uint64_t DataStoreReader::ReadRequiredUint64()
{
    // Unlike the typed readers, this reads its own tag and checks the type before reading the
    // payload.
    if (ReadType() != Value::UInt64)
        throw SerializerError("Binary deserialize error: uint64_t type expected");
    return ReadUint64();
}

Value Value::Deserialize(DataStoreReader& reader)
{
    switch (reader.ReadType()) {
    case Empty:
        return Value();
    case Double:
        return Value(reader.ReadDouble());
    case Int64:
        return Value(reader.ReadInt64());
    case UInt64:
        return Value(reader.ReadUint64());
    case String:
        return Value(reader.ReadString());
    case Time:
        return Value(reader.ReadTime());
    case Binary:
        return Value(reader.ReadBinary());
    // Type codes that no Value type uses are rejected here.
    default:
        throw BadDeserializer();
    }
}
