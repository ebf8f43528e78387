// The log extractor tests' toolbox: a byte-backed wide stream buffer that
// answers byte positions like the readers' text streams, the collected
// hand-overs, and runs of the extractor as the collector makes them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <locale>
#include <map>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/core/CodeCvt.h"
#include "common/core/LogExtractor.h"
#include "common/utils/TextUtils.h"
#include "tests/support/Sanitizer.h"

namespace extractortest
{
// A wide stream buffer over bytes, decoded through the locale's facet, that
// answers positions in bytes like the readers' text streams. It can report the
// end of input once or more at given byte offsets (data not there yet) and
// fail at a byte offset (a broken device).
class ByteTextBuf : public std::wstreambuf
{
public:
    using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;

    ByteTextBuf(std::string bytes, const std::locale& loc)
        : _bytes(std::move(bytes)), _locale(loc), _facet(&std::use_facet<Facet>(_locale))
    {
    }

    void FailAt(size_t offset) { _failAt = offset; }
    void GapAt(size_t offset, int times) { _gaps[offset] = times; }

    std::atomic<int> underflows{0};
    std::atomic<bool> gapHit{false};

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ++underflows;
        auto gap = _gaps.find(_pos);
        if (gap != _gaps.end() && gap->second > 0) {
            --gap->second;
            gapHit = true;
            return traits_type::eof();
        }
        if (_pos >= _failAt)
            throw std::runtime_error("device failure");
        size_t limit = std::min(_bytes.size(), _failAt);
        auto next = _gaps.upper_bound(_pos);
        if (next != _gaps.end())
            limit = std::min(limit, next->first);
        _chars.clear();
        _ends.clear();
        _chunkStart = _pos;
        while (_chars.size() < 4096 && _pos < limit) {
            wchar_t c;
            const char* fromNext;
            wchar_t* toNext;
            _facet->in(_state, _bytes.data() + _pos, _bytes.data() + limit, fromNext, &c, &c + 1, toNext);
            const size_t consumed = static_cast<size_t>(fromNext - (_bytes.data() + _pos));
            _pos += consumed;
            if (toNext == &c) {
                if (consumed == 0)
                    break;
                continue;
            }
            _chars.push_back(c);
            _ends.push_back(_pos);
        }
        if (_chars.empty())
            return traits_type::eof();
        setg(_chars.data(), _chars.data(), _chars.data() + _chars.size());
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        if (off != 0 || way != std::ios_base::cur)
            return pos_type(off_type(-1));
        if (gptr() == nullptr || gptr() == egptr())
            return pos_type(off_type(_pos));
        if (gptr() == eback())
            return pos_type(off_type(_chunkStart));
        return pos_type(off_type(_ends[static_cast<size_t>(gptr() - eback()) - 1]));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        _pos = static_cast<size_t>(off_type(pos));
        _state = std::mbstate_t();
        setg(nullptr, nullptr, nullptr);
        return pos;
    }

private:
    std::string _bytes;
    std::locale _locale;
    const Facet* _facet;
    std::mbstate_t _state{};
    size_t _pos = 0;
    size_t _chunkStart = 0;
    size_t _failAt = std::string::npos;
    std::map<size_t, int> _gaps;
    std::vector<wchar_t> _chars;
    std::vector<size_t> _ends;
};

struct Collected
{
    std::vector<std::vector<std::wstring>> lists;
    std::vector<std::wstring> All() const
    {
        std::vector<std::wstring> all;
        for (const auto& l : lists)
            all.insert(all.end(), l.begin(), l.end());
        return all;
    }
    std::vector<size_t> Sizes() const
    {
        std::vector<size_t> sizes;
        for (const auto& l : lists)
            sizes.push_back(l.size());
        return sizes;
    }
};

inline LogExtractor::EntryHandlerFn CollectInto(Collected& c)
{
    return [&c](std::list<std::wstring>& entries) { c.lists.emplace_back(entries.begin(), entries.end()); };
}

inline int64_t FrozenClock()
{
    return 0;
}

// Runs the extractor over UTF-8 text with retry count 0, as the collector does.
inline Collected Extract(const std::wstring& marker, const std::string& utf8)
{
    Collected c;
    LogExtractor ex(marker, CollectInto(c));
    ex.SetRetryCount(0);
    ex.SetClock(&FrozenClock);
    ByteTextBuf buf(utf8, MakeCharsetLocale(L"UTF-8"));
    std::wistream in(&buf);
    in.imbue(MakeCharsetLocale(L"UTF-8"));
    in.exceptions(std::ios::badbit);
    ex.Run(in);
    return c;
}

inline std::string Utf8(const std::wstring& w)
{
    return misc::WideToUtf8(w);
}

// Runs fn on its own thread; false when it does not end within the bound
// (grown under a sanitizer).
inline bool FinishesWithin(std::chrono::seconds bound, std::function<void()> fn)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    std::thread t([fn, done] {
        fn();
        done->set_value();
    });
    if (f.wait_for(bound * testsupport::kSanitizerSlowdown) != std::future_status::ready) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}
} // namespace extractortest
