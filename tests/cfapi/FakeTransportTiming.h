// A virtual clock for the transport's waits, shared by the transport tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

#include "common/cfapi/CFApiTransportBase.h"

namespace transport_test
{
// A virtual clock: sleeps and waits advance it at once (with a tiny real
// pause so other threads get their turn).
class FakeTiming : public TransportTiming
{
public:
    int64_t NowMs() override { return _nowNs.load() / 1000000; }
    int64_t NowNs() override { return _nowNs.load(); }
    void Seed() override {}
    int Rand() override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_randValues.empty())
            return 0;
        int v = _randValues[_randIndex % _randValues.size()];
        ++_randIndex;
        return v;
    }
    void SleepMs(int64_t ms) override
    {
        boost::this_thread::interruption_point();
        ++_sleeps;
        Advance(ms);
        if (onSleep)
            onSleep(_sleeps.load());
    }
    bool WaitMs(boost::condition_variable& condition, boost::unique_lock<boost::mutex>& lock, int64_t ms) override
    {
        {
            std::lock_guard<std::mutex> l(_mutex);
            _waits.push_back(ms);
        }
        condition.wait_for(lock, boost::chrono::milliseconds(1));
        Advance(ms);
        if (onWait)
            onWait();
        return true;
    }
    void Advance(int64_t ms) { _nowNs += ms * 1000000; }
    void SetRandValues(std::vector<int> values)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _randValues = std::move(values);
        _randIndex = 0;
    }
    std::vector<int64_t> Waits()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _waits;
    }
    int Sleeps() const { return _sleeps.load(); }

    // Called after each sleep with the number of sleeps so far.
    std::function<void(int)> onSleep;
    // Called on the waiting thread after each wait. Set before the transport
    // starts.
    std::function<void()> onWait;

private:
    std::atomic<int64_t> _nowNs{1000000000000LL};
    std::atomic<int> _sleeps{0};
    std::mutex _mutex;
    std::vector<int> _randValues;
    size_t _randIndex = 0;
    std::vector<int64_t> _waits;
};

} // namespace transport_test
