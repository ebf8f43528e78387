// Builds the user-defined parsers of the manifest's "parser" sections once per
// run, and hands each "filelog" section its parser wrapped in a ParseExecutor.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/parsers/BaseParser.h"

// Runs one configured field parser on an entry's text and turns its fields
// into event attributes.
class ParseExecutor
{
public:
    explicit ParseExecutor(BaseParser::Ptr parser) : _parser(std::move(parser)) {}

    // Never throws because of the entry: parser failures give what was
    // gathered so far. The map has room for "room" more attributes.
    Event::AttributeMap Execute(const UTF8String& text, size_t room = 0) const;
    // The same, joined with base: a parsed field replaces a base attribute of
    // its name.
    Event::AttributeMap Execute(const UTF8String& text, Event::AttributeMap&& base, size_t room) const;

    const BaseParser::Ptr& GetParser() const { return _parser; }

private:
    BaseParser::Ptr _parser;
};

class ParserManager
{
public:
    using Tree = boost::property_tree::wptree;
    using NameSet = std::set<std::wstring>;

    // Option access for one "parser" section while it is configured.
    class Configurator : public BaseParser::Configurator
    {
    public:
        Configurator(ParserManager& manager, const Tree& parserSections, const std::wstring& parserName,
                     const std::wstring& context, NameSet& inProgress);

        bool GetOption(const std::wstring& key, std::wstring& value) override;
        // Resolved in this parser's context with the same in-progress set.
        BaseParser::Ptr GetParser(const std::wstring& name) override;
        // Joins the warnings of the configuration pass.
        void Warn(const std::wstring& text) override;

        // The context, "." and the name; the name alone without context.
        std::wstring GetFullName() const;
        // The section of the full name; throws std::runtime_error "Unknown parser ...".
        const Tree& GetSection() const;
        // Keys of the section never read, as 'a', 'b'.
        std::wstring ListUnusedOptions() const;

    private:
        ParserManager& _manager;
        const Tree& _parserSections;
        std::wstring _parserName;
        std::wstring _context;
        NameSet& _inProgress;
        std::set<std::wstring> _usedOptions;
    };

    // Longest chain of user parsers (linked by base_parser, next_parser or a
    // decoder, the parser itself included) that one parser may lead to; a
    // longer chain is a configuration error of the parser where it is found.
    static constexpr size_t kMaxChainLength = 100;

    ParserManager() = default;
    ParserManager(const ParserManager&) = delete;
    ParserManager& operator=(const ParserManager&) = delete;

    // The process-wide manager.
    static ParserManager& Instance();

    // Configures every "parser" section of the manifest (the tree's root; a
    // Config is such a tree); failures are logged and disable the failing
    // chain. Returns the warnings for the console (a definition that cannot
    // be used, options not read, a debug value not understood), in the order
    // they arose; the log has its own records.
    ConfigWarnings ReadConfiguration(const Tree& manifest);

    // The executor of a section's parser, or null (with a record) when the
    // parser is missing, disabled, incomplete or not a field parser. The
    // scope is the section name's part before its last ".".
    std::unique_ptr<ParseExecutor> CreateParseExecutor(const std::wstring& parserName, const std::wstring& scope);

    // Resolves one name, configuring it first when needed; throws on failure.
    // Called with the manager's mutex held.
    BaseParser::Ptr GetParser(const Tree& parserSections, const std::wstring& name, const std::wstring& context,
                              NameSet& inProgress);

    // Full names of the parsers configured so far (built-ins included).
    std::vector<std::wstring> GetParserNames() const;
    NameSet GetDisabledParsers() const;

private:
    void DisableChain(const NameSet& chain);
    // Records a parser's chain length in the parser being configured above it.
    void NoteChainLength(size_t length);

    // Chain length of every configured user parser; while parsers are being
    // configured, the longest chain found below each of them so far.
    std::map<std::wstring, size_t> _chainLengths;
    std::vector<size_t> _chainsBelow;
    // What ReadConfiguration returns, gathered while it runs.
    ConfigWarnings _warnings;

    mutable std::mutex _mutex;
    std::map<std::wstring, BaseParser::Ptr> _parsers;
    NameSet _disabledParsers;
};
