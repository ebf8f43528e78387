// What a damage is, and what becomes of it: said (its log record, its
// console line and one skipped file), only logged, or kept by a layer whose
// end is not known yet until that layer's read loop settles it. A file's data
// may come through layers stacked one on another (a tar member in a gzip's
// content in a file on disk): a damage met above them is said only where all
// of them ended sound, so one damage is said once, by the layer where it is,
// and no line blames a sound one. Whether it is said at all is judged from
// what may read the file (IsJudged): damage is hidden only where nothing a
// section may take is lost with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "sbimporter/OwnPathFirst.h"

// One damage. Its text names what it concerns, file, member or entry:
// "\"<path>\": <what failed>". The log record ("error") is the text, the
// console line "Error: " and the text.
struct Damage
{
    std::wstring text;

    // "\"<name>\": <what>", the name's bytes that are not UTF-8 shown as U+FFFD.
    static Damage Of(const boost::filesystem::path& name, const std::wstring& what);
    std::wstring ConsoleLine() const { return L"Error: " + text; }
};

// How a layer's own data ended: the one answer its read loop settles it by.
struct OwnEnd
{
    enum class How
    {
        Sound,   // read to its end, which checked out; or it cannot end early
        Damaged, // ended at damage
        Cut,     // a nested allowance ended it
        Unknown  // not read to its end yet
    };
    How how = How::Sound;
    // What it says of its end where it ended early; none where its bytes
    // are its archive's, whose damage the archive says.
    boost::optional<Damage> saying;
    // Its data is its archive's bytes (a tar member's).
    bool archivesBytes = false;

    bool EndedEarly() const { return how == How::Damaged || how == How::Cut; }
};

// Everything that decides whether a damage of a file is judged: said on the
// console, rather than only logged with the file counted as taken by no
// section. Each fact can only add a reason to say it.
struct JudgingFacts
{
    // The file named by --source, or its own layer (a gzip source's content).
    bool source = false;
    // A section may read it under a name it may bear: take it, or enter it
    // as the archive the name says it is.
    bool named = false;
    // The walk entered it as an archive of members, whatever its name, and
    // a section may read inside it at its path.
    bool enteredInside = false;
    // A section took it, one of its members or a line of it.
    bool reached = false;
    // Its damage is its archive's to judge (a compressed file's content; a
    // zip entry whose directory name nothing confirms): that archive is.
    bool archiveJudged = false;
};

// The one predicate: whether a damage of the file the facts describe is said.
bool IsJudged(const JudgingFacts& facts);

// A file as damage sees it: a layer whose data may lie on the layer beneath.
class DamageLayer
{
public:
    virtual ~DamageLayer();

    // How its own data ended; `readOn` reads the rest of it (dropped) where
    // that is not known yet. A file on disk ends where it ends: Sound.
    virtual OwnEnd EndOfOwnData(bool readOn);
    // The names a section may read it under that its own damage cannot have
    // made: the name the walk met it under (on disk, as a tar member), or
    // those its kind gives (a confirmed zip entry's, the content name a
    // compressed file's suffix gives, a gzip header's stored name).
    virtual std::vector<boost::filesystem::path> JudgedNames() const { return {_name}; }
    // Its damage is its archive's to judge as well.
    virtual bool JudgedAsItsArchive() const { return false; }

    // The layer whose bytes its archive reads; null for a file on disk or a
    // member of the archive named as the source.
    DamageLayer* LayerBeneath() const { return _beneath; }
    // The name the walk met it under.
    const boost::filesystem::path& LayerName() const { return _name; }

    // The walk hands it out under `name`, met as `met`; `paths` (borrowed,
    // outliving the file) tells what sections may read. Never called:
    // judged, always.
    void JoinWalk(OwnPathFirst* paths, const OwnPathFirst::Met& met, const boost::filesystem::path& name);
    // It is the file named by --source.
    void MarkSource() { _source = true; }
    // Its archive is the file named by --source.
    void MarkArchiveIsSource() { _archiveIsSource = true; }
    // The walk enters it as an archive of members (not compressed data,
    // whose content judges itself).
    void MarkEntered() { _entered = true; }
    // A section takes it: it and every layer beneath are reached.
    void MarkReached();

    // Whether a damage of it is said (IsJudged over its facts).
    bool Judged() const;
    // Its data, or the bytes beneath it, ended early at damage or an
    // allowance's end that their own layer says.
    bool EndedAtDamage();
    // Its archive's read loop is done with it. Where a damage met above
    // waits on it, its data is read on to its end. Then its own end, where
    // it ended early, is judged; and each damage that waited is only logged
    // where its data ended early (its own line is that damage), else said or
    // kept further beneath. An allowance that cut what was read on only to
    // learn the end is only logged: nothing was to read that rest.
    void Settle();

    // Said where `of` is judged (Say), else logged ("... (not judged: no
    // section may read it)"). True where it was judged.
    static bool Judge(DamageLayer& of, DamageLayer* through, Damage damage);
    // The same, judged as given: `of` may be null (the archive named as the
    // source, which nothing else reaches).
    static bool Judge(bool judged, DamageLayer* of, DamageLayer* through, Damage damage);
    // A damage of `of`, met reading data that came through `through` (null:
    // nothing beneath): said where that data and all beneath it is sound,
    // once whatever paths reach `of`; only logged where some of it ended at
    // damage, which its own layer says; kept by the nearest of them whose
    // end is not known yet until it is. Once the run has ended it is only
    // logged: a read may have broken off for that alone.
    static void Say(DamageLayer* of, DamageLayer* through, Damage damage);

protected:
    DamageLayer() = default;
    void SetLayerBeneath(DamageLayer* beneath) { _beneath = beneath; }

private:
    // Whose a damage is: the walk's record of what was said, and how the
    // walk met the file (nothing where it did not).
    struct Owner
    {
        OwnPathFirst* paths = nullptr;
        OwnPathFirst::Met met;
    };
    // A damage met above, waiting for this layer's end.
    struct Awaiting
    {
        Owner owner;
        Damage damage;
    };
    Owner OwnerKey() const { return Owner{_paths, _met}; }
    // Sends the damage on from `through` down, as Say says.
    static void Route(const Owner& owner, DamageLayer* through, Damage damage);

    DamageLayer* _beneath = nullptr;
    OwnPathFirst* _paths = nullptr;
    OwnPathFirst::Met _met;
    boost::filesystem::path _name;
    std::vector<Awaiting> _awaiting;
    bool _source = false;
    bool _archiveIsSource = false;
    bool _entered = false;
    bool _reached = false;
};
