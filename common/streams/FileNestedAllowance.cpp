/*
 * Keeps one file's nested allowance, its size on disk times kPerByteOnDisk, and counts what nested
 * layers spend against it. Spending is never bounded here, so Remaining stops at 0 once the
 * allowance is passed. The destructor logs the figures only for a file whose layers spent
 * something.
 */
#include "common/streams/FileNestedAllowance.h"

#include "common/streams/NestedLayerMeter.h"
#include "common/utils/Logger.h"
#include "common/utils/SaturatingSum.h"
#include "common/utils/TextUtils.h"

constexpr uint64_t FileNestedAllowance::kPerByteOnDisk;

FileNestedAllowance::FileNestedAllowance(const std::string& path, uint64_t sizeOnDisk) : _path(path), _size(sizeOnDisk)
{
}

FileNestedAllowance::~FileNestedAllowance()
{
    if (_spent == 0)
        return;
    LOG_TRACE << L"Nested compressed layers of \"" << misc::Utf8ToWide(_path, misc::InvalidUtf8::Drop)
              << L"\": " << _spent << L" bytes of " << Allowance() << L" for its " << _size << L" bytes on disk.";
}

uint64_t FileNestedAllowance::Allowance() const
{
    // The product would wrap past UINT64_MAX for a size above UINT64_MAX / 65536, so the allowance
    // saturates instead.
    if (_size > UINT64_MAX / kPerByteOnDisk)
        return UINT64_MAX;
    return _size * kPerByteOnDisk;
}

uint64_t FileNestedAllowance::Remaining() const
{
    const uint64_t allowance = Allowance();
    // Spend adds without a bound, so spent can pass the allowance; 0 is returned then, not a
    // wrapped difference.
    return _spent < allowance ? allowance - _spent : 0;
}

std::string FileNestedAllowance::ExceededText(uint64_t over) const
{
    const uint64_t counted = misc::SaturatingSum(_spent, over);
    return std::string(NestedLayerMeter::kExceededFile) + std::to_string(counted) +
           " bytes counted inside other compressed layers of \"" + _path + "\", past " +
           std::to_string(kPerByteOnDisk) + " for each of its " + std::to_string(_size) + " bytes on disk." +
           NestedLayerMeter::kRestNotRead;
}
