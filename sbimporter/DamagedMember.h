// A member whose data cannot be read at all (a zip entry whose local header
// is damaged): handed out holding no byte, its own end that damage, so that
// the walk counts it and its archive's read loop judges it as any other.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sbimporter/SourceReaderInterface.h"

class DamagedMember : public SourceReaderInterface::FileInterface
{
public:
    // `nameConfirmed`: its archive confirms its name, under which it is
    // judged; else it is judged as its archive is.
    DamagedMember(const boost::filesystem::path& name, uint64_t place, Damage damage, bool nameConfirmed)
        : _name(name), _place(place), _damage(std::move(damage)), _nameConfirmed(nameConfirmed)
    {
    }
    boost::filesystem::path GetName() const override { return _name; }
    std::vector<boost::filesystem::path> JudgedNames() const override
    {
        return _nameConfirmed ? std::vector<boost::filesystem::path>{_name} : std::vector<boost::filesystem::path>();
    }
    bool JudgedAsItsArchive() const override { return !_nameConfirmed; }
    bool IsEmpty() override { return true; }
    uint64_t Place() const override { return _place; }
    OwnEnd EndOfOwnData(bool) override { return OwnEnd{OwnEnd::How::Damaged, _damage, false}; }

private:
    boost::filesystem::path _name;
    uint64_t _place;
    Damage _damage;
    bool _nameConfirmed;
};
