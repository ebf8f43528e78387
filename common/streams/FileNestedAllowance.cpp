#include "common/streams/FileNestedAllowance.h"

#include "common/streams/NestedLayerMeter.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

constexpr uint64_t FileNestedAllowance::kPerOuterByte;

FileNestedAllowance::FileNestedAllowance(const std::string& path, FileNestedAllowance*& current)
    : _path(path), _current(current), _replaced(current)
{
    _current = this;
}

FileNestedAllowance::~FileNestedAllowance()
{
    _current = _replaced;
    if (_outer == 0 && _spent == 0)
        return;
    LOG_TRACE << L"Nested compressed layers of \"" << misc::Utf8ToWide(_path, misc::InvalidUtf8::Drop)
              << L"\": " << _spent << L" bytes of " << Allowance() << L" for " << _outer
              << L" bytes of its outermost compressed layers.";
}

uint64_t FileNestedAllowance::Allowance() const
{
    if (_outer > UINT64_MAX / kPerOuterByte)
        return UINT64_MAX;
    return _outer * kPerOuterByte;
}

uint64_t FileNestedAllowance::Remaining() const
{
    const uint64_t allowance = Allowance();
    return _spent < allowance ? allowance - _spent : 0;
}

std::string FileNestedAllowance::ExceededText() const
{
    return NestedLayerMeter::kExceeded + std::to_string(_spent) +
           " bytes counted inside other compressed layers of the file for " + std::to_string(_outer) +
           " bytes its outermost compressed layers decompressed.";
}
