/*
 * Decides, for each damage met while reading stacked layers, whether it becomes an error line on
 * the console, only a trace record, or waits on a layer beneath. Say hands a damage to Route,
 * which walks down the layers. A layer that ended early swallows the damage, and the nearest layer
 * with an unknown end keeps it in _awaiting. Otherwise the damage is said once per walk record.
 * Settle releases what a layer kept once its archive's read loop is done with it; anything still
 * waiting when the layer is destroyed is only traced.
 */
#include "sbimporter/Damage.h"

#include <exception>
#include <utility>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

Damage Damage::Of(const boost::filesystem::path& name, const std::wstring& what)
{
    // Example: the name a/b.gz with the what "bad CRC" gives "\"a/b.gz\": bad CRC".
    return Damage{L"\"" + misc::Utf8ToWide(name.string(), misc::InvalidUtf8::Replace) + L"\": " + what};
}

bool IsJudged(const JudgingFacts& facts)
{
    return facts.source || facts.named || facts.enteredInside || facts.reached || facts.archiveJudged;
}

DamageLayer::~DamageLayer()
{
    // A layer whose end was never learnt (the walk stopped early, the run
    // ended while it was read on) blames nothing: what waits goes to the log.
    for (const Awaiting& waiting : _awaiting)
    {
        try
        {
            // Logging is wrapped so that no exception ever leaves the destructor.
            LOG_TRACE << waiting.damage.text << L" (not said: the end of what it read was not learnt)";
        }
        catch (...)
        {
        }
    }
}

OwnEnd DamageLayer::EndOfOwnData(bool)
{
    // The base layer stands for a file on disk, whose end is always Sound; readOn makes no
    // difference.
    return OwnEnd();
}

void DamageLayer::JoinWalk(OwnPathFirst* paths, const OwnPathFirst::Met& met, const boost::filesystem::path& name)
{
    _paths = paths;
    _met = met;
    _name = name;
}

void DamageLayer::MarkReached()
{
    // Every layer down to the bottom gets the mark, so a taken tar member also marks the gzip
    // content and the file carrying it.
    for (DamageLayer* layer = this; layer; layer = layer->LayerBeneath())
        layer->_reached = true;
}

bool DamageLayer::Judged() const
{
    // A layer the walk never joined counts as judged, so its damage is always said.
    if (!_paths)
        return true;
    JudgingFacts facts;
    facts.source = _source;
    facts.reached = _reached;
    for (const boost::filesystem::path& name : JudgedNames())
    {
        // One readable name is enough, and the remaining names are not checked.
        if (_paths->MayRead(name))
        {
            facts.named = true;
            break;
        }
    }
    facts.enteredInside = _entered && !_paths->SectionsAt(LayerName(), true).empty();
    if (JudgedAsItsArchive())
    {
        const DamageLayer* beneath = LayerBeneath();
        // The archive's answer comes from being the archive named as the source or, recursively,
        // from the Judged() of the layer beneath.
        facts.archiveJudged = _archiveIsSource || (beneath && beneath->Judged());
    }
    return IsJudged(facts);
}

bool DamageLayer::EndedAtDamage()
{
    for (DamageLayer* layer = this; layer; layer = layer->LayerBeneath())
    {
        // Passing false only asks how the layer ended; no data is read here.
        if (layer->EndOfOwnData(false).EndedEarly())
            return true;
    }
    return false;
}

void DamageLayer::Settle()
{
    OwnEnd end = EndOfOwnData(false);
    const OwnEnd::How before = end.how;
    // The layer is read on to its end only when some damage waits on it and its end is still
    // unknown; a layer nobody waits on is not read further.
    if (!_awaiting.empty() && before == OwnEnd::How::Unknown)
    {
        try
        {
            end = EndOfOwnData(true);
        }
        catch (const boost::thread_interrupted&)
        {
            // Interruption is rethrown so the run can stop. Any other failure leaves end at its
            // earlier value, so the damage that waits is routed on beneath.
            throw;
        }
        catch (const std::exception& e)
        {
            // Its end cannot be learnt: what waits on it is said.
            LOG_TRACE << L"Reading \"" << misc::Utf8ToWide(LayerName().string(), misc::InvalidUtf8::Replace)
                      << L"\" on to its end failed: " << misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
        }
    }
    // Example: when the end was Unknown before and reading on ends Cut, the cut's saying is only
    // traced and ended stays false, so the waiting damage is routed beneath and can still be said.
    const bool cutReadingOn = before == OwnEnd::How::Unknown && end.how == OwnEnd::How::Cut;
    const bool ended = end.how == OwnEnd::How::Damaged || (end.how == OwnEnd::How::Cut && !cutReadingOn);
    if (end.saying)
    {
        if (cutReadingOn)
            LOG_TRACE << end.saying->text << L" (met only reading on to learn its end)";
        else
            Judge(*this, LayerBeneath(), std::move(*end.saying));
    }
    std::vector<Awaiting> awaiting;
    // Swapping first empties _awaiting, so the destructor does not trace these damages again.
    awaiting.swap(_awaiting);
    for (Awaiting& waiting : awaiting)
    {
        if (ended)
            LOG_TRACE << waiting.damage.text << L" (what it read ends at damage said below it)";
        else
            Route(waiting.owner, LayerBeneath(), std::move(waiting.damage));
    }
}

bool DamageLayer::Judge(DamageLayer& of, DamageLayer* through, Damage damage)
{
    return Judge(of.Judged(), &of, through, std::move(damage));
}

bool DamageLayer::Judge(bool judged, DamageLayer* of, DamageLayer* through, Damage damage)
{
    if (judged)
        Say(of, through, std::move(damage));
    else
        LOG_TRACE << damage.text << L" (not judged: no section may read it)";
    return judged;
}

void DamageLayer::Say(DamageLayer* of, DamageLayer* through, Damage damage)
{
    // A null `of` gives an Owner with no walk record, so Route skips the said-once check.
    Route(of ? of->OwnerKey() : Owner(), through, std::move(damage));
}

void DamageLayer::Route(const Owner& owner, DamageLayer* through, Damage damage)
{
    // The nearest layer beneath whose end is not known keeps it; a layer
    // that ended early says its own damage, which this one is what it did.
    DamageLayer* awaitOn = nullptr;
    // The loop goes on past the first Unknown layer, so damage at any deeper layer still silences
    // this one.
    for (DamageLayer* layer = through; layer; layer = layer->LayerBeneath())
    {
        const OwnEnd::How how = layer->EndOfOwnData(false).how;
        if (how == OwnEnd::How::Damaged || how == OwnEnd::How::Cut)
        {
            LOG_TRACE << damage.text << L" (what it read ends at damage said below it)";
            return;
        }
        if (how == OwnEnd::How::Unknown && !awaitOn)
            awaitOn = layer;
    }
    if (awaitOn)
    {
        awaitOn->_awaiting.push_back(Awaiting{owner, std::move(damage)});
        return;
    }
    // Once the run has ended, a read may have broken off for that alone.
    if (boost::this_thread::interruption_requested())
    {
        LOG_TRACE << damage.text << L" (met as the run ended)";
        return;
    }
    // One damage is said once, whatever paths reach what it concerns.
    if (owner.paths && !owner.paths->MarkDamageSaid(owner.met))
    {
        LOG_TRACE << damage.text << L" (said under another path)";
        return;
    }
    LOG_ERROR << damage.text;
    ConsoleWriteLine(damage.ConsoleLine());
    // A damage that is said also counts its file as skipped.
    CountSkippedFile();
}
