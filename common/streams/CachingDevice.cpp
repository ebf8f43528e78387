/*
 * A CacheBlock keeps a stretch of the stream in a ring buffer, and CachingDevice keeps its blocks
 * in order of start. Read uses the block holding the position, reads a short forward gap through
 * the block before it, or drops a block and caches a new one around the position. ReadFromBlocks
 * then copies from blocks, reads what no block holds from the stream, and appends bytes read right
 * behind a block to that block. Each block's capacity is taken from the shared CacheBudget and
 * given back when the block is dropped.
 */
#include "common/streams/CachingDevice.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/streams/DeviceErrorText.h"

bool FailedBeforeEnd(const std::istream& stream)
{
    return (stream.fail() || stream.bad()) && !stream.eof();
}

CacheBlock::CacheBlock(uint64_t start, uint64_t capacity)
    : _start(start), _end(start), _capacity(capacity), _data(new char[capacity])
{
}

CacheBlock::CacheBlock(uint64_t start, const char* bytes, uint64_t len, uint64_t capacity)
    : CacheBlock(start, std::unique_ptr<char[]>(), len, capacity)
{
    _data.reset(new char[capacity]);
    if (len > 0)
        std::memcpy(_data.get(), bytes, len);
}

CacheBlock::CacheBlock(uint64_t start, std::unique_ptr<char[]> buffer, uint64_t len, uint64_t capacity)
    : _start(start), _end(start + len), _capacity(capacity), _data(std::move(buffer))
{
    if (len > capacity || capacity == 0)
        throw std::runtime_error("Given buffer is outside of cache boundaries.");
    // A full block (len == capacity) gets write offset 0, which is where its oldest byte lies and
    // where the next byte goes.
    _writeOffset = len % capacity;
}

void CacheBlock::Append(const char* bytes, uint64_t len)
{
    if (len == 0)
        return;
    _end += len;
    if (_end - _start > _capacity)
        _start = _end - _capacity;
    if (len >= _capacity)
    {
        std::memcpy(_data.get(), bytes + (len - _capacity), _capacity);
        _writeOffset = 0;
        return;
    }
    uint64_t first = std::min(len, _capacity - _writeOffset);
    std::memcpy(_data.get() + _writeOffset, bytes, first);
    if (first < len)
        std::memcpy(_data.get(), bytes + first, len - first);
    // Example: capacity 8, write offset 6 and 4 bytes. Two bytes go to indices 6 and 7, two to 0
    // and 1, and the offset becomes 2; start moves up so that at most 8 bytes are held.
    _writeOffset = (_writeOffset + len) % _capacity;
}

void CacheBlock::CopyOut(char* destination, uint64_t from, uint64_t len) const
{
    if (from < _start || from + len > _end)
        throw std::runtime_error("Given buffer is outside of cache boundaries.");
    if (len == 0)
        return;
    // The byte at from lies end - from places behind the write offset. With capacity 8, write
    // offset 2, end 20 and from 15, the index is (2 + 8 - 5) % 8 = 5.
    uint64_t index = (_writeOffset + _capacity - (_end - from) % _capacity) % _capacity;
    uint64_t first = std::min(len, _capacity - index);
    std::memcpy(destination, _data.get() + index, first);
    if (first < len)
        std::memcpy(destination + first, _data.get(), len - first);
}

uint64_t CacheBlock::Fill(std::istream& stream, uint64_t len)
{
    // Reads at the stream's current position into the buffer's start, so the stream must stand at
    // the block's start.
    len = std::min(len, _capacity);
    stream.read(_data.get(), static_cast<std::streamsize>(len));
    const uint64_t got = static_cast<uint64_t>(stream.gcount());
    _end = _start + got;
    _writeOffset = got % _capacity;
    return got;
}

CachingDevice::CachingDevice(std::istream& stream, CacheBudget& budget) : _stream(stream), _budget(budget)
{
}

void CachingDevice::ReturnToBudget::operator()(CacheBlock* block) const
{
    // The full capacity was taken from the budget however much the block held, so the full
    // capacity goes back.
    if (block)
        budget->Give(block->Capacity());
    delete block;
}

uint64_t CachingDevice::HeldCapacity() const
{
    uint64_t capacity = 0;
    for (const auto& block : _blocks)
        capacity += block->Capacity();
    return capacity;
}

CachingDevice::~CachingDevice() = default;

std::vector<std::pair<uint64_t, uint64_t>> CachingDevice::Blocks() const
{
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& block : _blocks)
        ranges.emplace_back(block->Start(), block->End());
    return ranges;
}

void CachingDevice::LearnSizeAtEnd()
{
    // Cleared first because tellg reports -1 while failbit is set.
    _stream.clear();
    if (_sizeKnown)
        return;
    std::streamoff end = _stream.tellg();
    if (end < 0)
        throw std::runtime_error("Failed to read a block in stream.");
    _size = static_cast<uint64_t>(end);
    _sizeKnown = true;
}

void CachingDevice::Cache(uint64_t from, uint64_t to, uint64_t limit)
{
    if (_sizeKnown)
    {
        if (from >= _size)
            return;
        to = std::min(to, _size);
    }
    uint64_t capacity = std::min(limit, kMaxBlock);
    // Nothing past the end is ever held.
    if (_sizeKnown)
        capacity = std::min(capacity, _size - from);
    capacity = _budget.Grantable(capacity);
    const uint64_t wanted = std::min(to, from + capacity);
    uint64_t until = wanted;
    size_t insertAt = _blocks.size();
    // Blocks are in order of start. Those beginning at or before from push from past their end, or
    // end the call when one reaches wanted; the first one beginning later cuts the new block off
    // at its start. Example: with blocks [0,100) and [200,300), from 50 and wanted 250, from
    // becomes 100, until becomes 200, and [100,200) goes in at index 1.
    for (size_t i = 0; i < _blocks.size(); ++i)
    {
        const CacheBlock& block = *_blocks[i];
        if (block.Start() <= from)
        {
            if (block.End() >= wanted)
                return;
            if (block.End() > from)
                from = block.End();
            continue;
        }
        until = std::min(wanted, block.Start());
        insertAt = i;
        break;
    }
    // A block holds data only: nothing is added where nothing would be read.
    if (until <= from)
        return;

    const uint64_t granted = _budget.Take(capacity);
    // From here on the deleter gives the grant back on every throw or early return, such as a fill
    // that got nothing; only a failed allocation needs the explicit Give.
    BlockPtr block(nullptr, ReturnToBudget{&_budget});
    try
    {
        block.reset(new CacheBlock(from, granted));
    }
    catch (...)
    {
        _budget.Give(granted);
        throw;
    }
    // A read refused before (a layer that would decompress past the
    // structure budget) leaves no mark on the stream.
    _stream.clear();
    std::streamoff current = _stream.tellg();
    _stream.seekg(static_cast<std::streamoff>(from) - current, std::ios_base::cur);
    if (current < 0 || FailedBeforeEnd(_stream))
        throw std::runtime_error("Failed to seek to cache start in stream.");
    const uint64_t got = block->Fill(_stream, until - from);
    // Meeting the end is not an error: it fixes the size for all later calls.
    if (_stream.eof())
        LearnSizeAtEnd();
    else if (_stream.fail() || _stream.bad())
        throw std::runtime_error("Failed to read cache from stream.");
    if (got == 0)
        return;
    _blocks.insert(_blocks.begin() + insertAt, std::move(block));
}

uint64_t CachingDevice::Read(char* buffer, uint64_t count)
{
    const uint64_t p = _position;
    uint64_t leading = 0;
    // With five blocks held, the first is dropped. The new block starts up to 32 KiB behind the
    // position: position 100 KiB and count 4 KiB cache [68 KiB, 104 KiB) in a block of up to 1
    // MiB, which later reads extend.
    if (_blocks.empty() || p < _blocks.front()->Start())
    {
        if (_blocks.size() >= kMaxBlocks)
            _blocks.erase(_blocks.begin());
        Cache(p > kLookBehind ? p - kLookBehind : 0, p + count, kReadBlock);
        return ReadFromBlocks(0, buffer, count, leading);
    }
    size_t gapAfter = 0;
    for (size_t k = 0; k < _blocks.size(); ++k)
    {
        const CacheBlock& block = *_blocks[k];
        // A position at a block's end counts as inside, so a sequential reader keeps using that
        // block and slides it forward.
        if (block.Start() <= p && p <= block.End())
            return ReadFromBlocks(k, buffer, count, leading);
        // Because the blocks are in order, gapAfter ends as the last block that ends before the
        // position.
        if (block.End() < p)
            gapAfter = k;
    }
    const uint64_t gap = p - _blocks[gapAfter]->End();
    // Example: a block ends at 1000 and a read asks for 1200. The 200 bytes are read through that
    // block, which appends them and then ends at 1200, where the real read goes on.
    if (gap <= kLookBehind)
    {
        // Reading the gap through is cheaper than a seek of the stream.
        _position = _blocks[gapAfter]->End();
        std::unique_ptr<char[]> scratch(new char[gap]);
        if (ReadFromBlocks(gapAfter, scratch.get(), gap, leading) < gap)
            return 0;
        return ReadFromBlocks(gapAfter, buffer, count, leading);
    }
    // A gap above 32 KiB means p is above 32 KiB, so p - kLookBehind cannot wrap around.
    _blocks.erase(_blocks.begin() + gapAfter);
    Cache(p - kLookBehind, p + count + kLookBehind, kReadBlock);
    return ReadFromBlocks(0, buffer, count, leading);
}

uint64_t CachingDevice::ReadFromBlocks(size_t k, char* buffer, uint64_t count, uint64_t& leadingFromStream)
{
    // leadingFromStream counts the bytes at the front of the result that came from the stream; the
    // caller appends them to its block, which ends where they begin.
    leadingFromStream = 0;
    if (count == 0 || (_sizeKnown && _position >= _size))
        return 0;
    while (k < _blocks.size() &&
           (_blocks[k]->Start() >= _position + count || _blocks[k]->End() < _position))
        ++k;
    if (k == _blocks.size())
    {
        uint64_t got = ReadFromStream(buffer, count);
        leadingFromStream = got;
        return got;
    }

    uint64_t delivered = 0;
    if (_position < _blocks[k]->Start())
    {
        uint64_t lead = 0;
        delivered = ReadFromBlocks(k + 1, buffer, _blocks[k]->Start() - _position, lead);
        leadingFromStream = lead;
        if (_position < _blocks[k]->Start())
            throw std::runtime_error("CachingDevice internal error: After reading data preceding cache block read "
                                     "head was not moved to current block start.");
    }
    CacheBlock& block = *_blocks[k];
    uint64_t copy = std::min(block.End() - _position, count - delivered);
    block.CopyOut(buffer + delivered, _position, copy);
    _position += copy;
    delivered += copy;
    if (_position < block.End() || delivered == count)
        return count;

    uint64_t lead = 0;
    uint64_t got = ReadFromBlocks(k + 1, buffer + delivered, count - delivered, lead);
    // Bytes read from the stream right behind the block slide it forward.
    block.Append(buffer + delivered, lead);
    return delivered + got;
}

uint64_t CachingDevice::ReadFromStream(char* buffer, uint64_t count)
{
    if (_sizeKnown && _position >= _size)
        return 0;
    _stream.clear();
    std::streamoff current = _stream.tellg();
    // Sequential reads find the stream already at the position and skip the seek.
    if (current != static_cast<std::streamoff>(_position))
    {
        _stream.seekg(static_cast<std::streamoff>(_position) - current, std::ios_base::cur);
        if (current < 0 || FailedBeforeEnd(_stream))
            throw std::runtime_error("Failed to seek to read block start in stream.");
    }
    _stream.read(buffer, static_cast<std::streamsize>(count));
    uint64_t got = static_cast<uint64_t>(_stream.gcount());
    if (_stream.eof())
        LearnSizeAtEnd();
    else if (_stream.fail() || _stream.bad())
        throw std::runtime_error("Failed to read a block in stream.");
    _position += got;
    return got;
}

uint64_t CachingDevice::Seek(int64_t offset, std::ios_base::seekdir way)
{
    int64_t base = 0;
    if (way == std::ios_base::end)
    {
        // The stream is left at its end; ReadFromStream seeks back because it compares tellg with
        // the position.
        if (!_sizeKnown)
        {
            _stream.clear();
            _stream.seekg(0, std::ios_base::end);
            std::streamoff end = _stream.tellg();
            _stream.clear();
            if (end < 0)
                throw std::runtime_error("Failed to seek to read block start in stream.");
            _size = static_cast<uint64_t>(end);
            _sizeKnown = true;
        }
        base = static_cast<int64_t>(_size);
    }
    else if (way == std::ios_base::cur)
        base = static_cast<int64_t>(_position);
    int64_t target = base + offset;
    // Only a known size bounds a seek forward.
    if (target < 0 || (_sizeKnown && static_cast<uint64_t>(target) > _size))
    {
        throw std::runtime_error(misc::SeekOutsideText(offset, way) + " Position is outside of file boundaries.).");
    }
    _position = static_cast<uint64_t>(target);
    return _position;
}
