/*
 * Tests the "kvp" key-value parser by cloning the registry prototype, configuring the clone from
 * option pairs and comparing each parsed field, rendered by Describe, against expected strings.
 * The cases cover the default delimiters, blanks around "=", quoted values, listed keys and the
 * delimiter option's forms. They also cover cloning, errors that ParserManager reports while
 * reading a manifest, debug warnings, and the common exclusion and rename options. LogCapture
 * records the logger's output whenever a test checks messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/KVParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"

namespace KVParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;
using Options = std::initializer_list<std::pair<std::wstring, std::wstring>>;

namespace
{
// "name:'text'@offset+length" for a slice-only field, "name:\"value\"" for a
// string (with "@offset+length" when it keeps a slice of the input); a slice
// that is not tied to the input shows no position.
std::string Describe(const ParsedField& field, string_ref input)
{
    // The position is shown only when the slice's pointer lies within [begin, end] of the input;
    // std::less_equal gives a total order on pointers, which plain <= does not promise across
    // unrelated buffers. The end itself counts, so a zero-length slice just past the text still
    // gets "@size+0". Example: in "a=1 b=2", b's slice starts 6 bytes in with length 1, giving
    // "@6+1".
    std::string where;
    const char* p = field.raw.data();
    std::less_equal<const char*> le;
    if (p != nullptr && le(input.data(), p) && le(p, input.data() + input.size()))
        where = "@" + std::to_string(p - input.data()) + "+" + std::to_string(field.raw.size());
    else if (p != nullptr)
        where = "@elsewhere";
    // An empty Value means the field carries only its slice, so the raw text is printed in single
    // quotes; string values use double quotes and other types go through ValueToUtf8String.
    if (field.value.IsEmpty())
        return field.name + ":'" + field.raw.to_string() + "'" + where;
    if (field.value.GetType() == Value::String)
        return field.name + ":\"" + field.value.GetString() + "\"" + where;
    return field.name + ":" + ValueToUtf8String(field.value) + where;
}

// Every field is rendered in list order, so the comparisons also check order, repeats and the
// absence of extra fields.
Strings DescribeAll(const ParsedFieldList& fields, string_ref input)
{
    Strings out;
    for (const ParsedField& field : fields)
        out.push_back(Describe(field, input));
    return out;
}

// A user parser based on "kvp", configured from the options.
std::shared_ptr<KVParser> MakeParser(Options options)
{
    // Cloning leaves the shared prototype unconfigured, which PrototypeTakesNoKeyUntilConfigured
    // depends on. SetName runs before Configure so configuration messages name parser 'kv', as
    // ConfiguredNamesAreRepaired expects. CheckRequiredOptions throws ConfigError when "fields" is
    // missing.
    auto parser = std::dynamic_pointer_cast<KVParser>(GetParserRegistry().at(L"kvp")->Clone());
    parser->SetName(L"kv");
    TestConfigurator configurator(options);
    parser->Configure(configurator);
    parser->CheckRequiredOptions();
    return parser;
}

// One input line and the Describe strings expected from it, in order.
struct Case
{
    const char* input;
    Strings fields;
};

void RunCases(const KVParser& parser, const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->input);
        // The same std::string is passed to Parse and to DescribeAll, so slice positions are
        // measured against the buffer the parser actually read rather than showing "@elsewhere".
        const std::string input = c->input;
        EXPECT_EQ(DescribeAll(parser.Parse(input, std::string()), input), c->fields);
    }
}

TEST(KVParser, AllKeysWithDefaultDelimiters)
{
    // Offsets count bytes from the start of the input. Example: in "Host = example", "=" is at 5
    // with one blank on each side, so the value starts at 7 with length 7. In "logname= uid=0",
    // the empty value is a zero-length slice at 9, the start of "uid".
    const Case cases[] = {
        {"a=1 b=2", {"a:'1'@2+1", "b:'2'@6+1"}},
        {"a=1,,b=2;c=3", {"a:'1'@2+1", "b:'2'@7+1", "c:'3'@11+1"}},
        {" a=1", {"a:'1'@3+1"}},
        {"a=1\r\n", {"a:'1'@2+1"}},
        {"a=1\tb=2", {"a:'1'@2+1", "b:'2'@6+1"}},
        // One blank on each side of "=" belongs to the pair; two do not.
        {"Host = example", {"host:'example'@7+7"}},
        {"k\t=v", {"k:'v'@3+1"}},
        {"k  =v", {}},
        {"k=", {"k:''"}},
        {"k= ", {"k:''"}},
        // "=", a blank and another "name=": the key's value is empty, and the
        // next pair is not swallowed as its value.
        {"logname= uid=0 euid=0", {"logname:''@9+0", "uid:'0'@13+1", "euid:'0'@20+1"}},
        {"ruser= rhost=1.2.3.4", {"ruser:''@7+0", "rhost:'1.2.3.4'@13+7"}},
        {"k = x=1", {"k:''@4+0", "x:'1'@6+1"}},
        {"text= uid=0", {"uid:'0'@10+1"}},
        {"k= v x=1", {"k:'v'@3+1", "x:'1'@7+1"}},
        {"k= =v x=1", {"k:'=v'@3+2", "x:'1'@8+1"}},
        {"=v x=1", {"x:'1'@5+1"}},
        {"a=b=c d=1", {"a:'b=c'@2+3", "d:'1'@8+1"}},
        // Repeated keys stay repeated, in input order.
        {"a=1 a=2", {"a:'1'@2+1", "a:'2'@6+1"}},
        // Names are lower-cased; names CheckFieldName refuses are skipped with
        // their values.
        {"A=1", {"a:'1'@2+1"}},
        {"text=abc 9x=1 A=1", {"a:'1'@16+1"}},
        {"hostname=h user-agent=x \xC3\xA9=1 ok=2", {"ok:'2'@32+1"}},
        {"text=\"a b=1\" c=2", {"c:'2'@15+1"}},
        // Quoted values: delimiters and "=" inside, escapes, an empty value.
        {"msg=\"hello world\" x=1", {"msg:'hello world'@5+11", "x:'1'@20+1"}},
        {"msg=\"a\\\"b\" x=1", {"msg:\"a\"b\"@5+4", "x:'1'@13+1"}},
        {"p=\"a\\\\b\"", {"p:\"a\\b\"@3+4"}},
        {"e=\"\" x=1", {"e:''@3+0", "x:'1'@7+1"}},
        {"m=\" hi \"", {"m:'hi'@4+2"}},
        // A closing quote after a backslash ends the value when no other
        // quote follows; other backslashes stay as written.
        {"path=\"C:\\logs\\\" x=1", {"path:'C:\\logs\\'@6+8", "x:'1'@18+1"}},
        {"dir=\"C:\\Program Files\\App\\\"", {"dir:'C:\\Program Files\\App\\'@5+21"}},
        // An unterminated quote ends the parse; earlier pairs stay.
        {"a=1 b=\"open x=2", {"a:'1'@2+1"}},
        {"", {}},
        {" ,;\t", {}},
        {"no pairs here", {}},
    };
    // The value "*" takes every key the parser finds.
    RunCases(*MakeParser({{L"fields", L"*"}}), std::begin(cases), std::end(cases));
}

TEST(KVParser, ListedKeysOnly)
{
    // The listed names match without regard to case or the blank after the comma. An unlisted
    // key's quoted value is not treated as one value: "status=5\"" inside it yields the value 5
    // together with the closing quote, starting 16 bytes in with length 2.
    const Case cases[] = {
        {"STATUS=200 User=bob other=x", {"status:'200'@7+3", "user:'bob'@16+3"}},
        // Values of unlisted keys are searched for further pairs.
        {"other=\"a status=5\" status=1", {"status:'5\"'@16+2", "status:'1'@26+1"}},
        {"x=1", {}},
    };
    RunCases(*MakeParser({{L"fields", L"Status, user"}}), std::begin(cases), std::end(cases));
}

TEST(KVParser, ConfiguredNamesAreRepaired)
{
    // The capture must exist before MakeParser, because the rename is logged during Configure.
    LogCapture log;
    auto parser = MakeParser({{L"fields", L"resp-code"}});
    EXPECT_EQ(log.Texts(Logger::trace),
              Texts{L"Field name 'resp-code' specified in configuration option 'fields' of parser 'kv' contains invalid "
                    L"characters. Renamed it to 'resp_code'."});
    const std::string input = "Resp-Code=500 x=1";
    // "Resp-Code" is lower-cased and repaired to the configured "resp_code"; its value follows the
    // 9-byte key and "=", so it starts at 10.
    EXPECT_EQ(DescribeAll(parser->Parse(input, std::string()), input), Strings{"resp_code:'500'@10+3"});
}

TEST(KVParser, DelimiterOptionForms)
{
    struct DelimiterCase
    {
        const wchar_t* delimiter;
        const char* input;
        Strings fields;
    };
    // Each case needs its own parser because the delimiter is read only at Configure time. With
    // "|" or a quote as the only delimiter, a blank stays inside a value, giving "2 c". With
    // "\\s," the ";" no longer splits, so b's value is "2;c=3".
    const DelimiterCase cases[] = {
        {L"|", "a =1|b=2 c", {"a:'1'@3+1", "b:'2 c'@7+3"}},
        {L"\"\\\"\"", "a=1\"b=2 c", {"a:'1'@2+1", "b:'2 c'@6+3"}},
        // Between double quotes the blanks at the ends are kept.
        {L"\" |\"", "a=1 b=2|c=3", {"a:'1'@2+1", "b:'2'@6+1", "c:'3'@10+1"}},
        {L"  \\t  ", "a=1\tb=2 c", {"a:'1'@2+1", "b:'2 c'@6+3"}},
        {L"\\s,", "a=1,b=2;c=3", {"a:'1'@2+1", "b:'2;c=3'@6+5"}},
    };
    for (const DelimiterCase& c : cases) {
        SCOPED_TRACE(c.input);
        auto parser = MakeParser({{L"fields", L"*"}, {L"delimiter", c.delimiter}});
        const std::string input = c.input;
        EXPECT_EQ(DescribeAll(parser->Parse(input, std::string()), input), c.fields);
    }
}

TEST(KVParser, CloneKeepsSettings)
{
    // A non-default delimiter and a listed key, so the clone must carry both settings over.
    auto parser = MakeParser({{L"fields", L"user"}, {L"delimiter", L"|"}});
    auto clone = std::dynamic_pointer_cast<KVParser>(parser->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetDelimiters(), "|");
    EXPECT_FALSE(clone->IsAllFields());
    const std::string input = "user=a b|x=1";
    // Only "|" splits, so "a b" stays one value and the unlisted x is dropped.
    EXPECT_EQ(DescribeAll(clone->Parse(input, std::string()), input), Strings{"user:'a b'@5+3"});
}

TEST(KVParser, PrototypeTakesNoKeyUntilConfigured)
{
    // The registry's own prototype: without configuration it throws on the required-options check
    // and parses nothing.
    const BaseParser::Ptr& prototype = GetParserRegistry().at(L"kvp");
    EXPECT_THROW(prototype->CheckRequiredOptions(), BaseParser::ConfigError);
    const std::string input = "a=1";
    EXPECT_TRUE(prototype->Parse(input, std::string()).empty());
}

// Configuration errors as the parser manager reports them.
TEST(KVParser, ConfigurationErrors)
{
    struct ErrorCase
    {
        const char* options;
        const wchar_t* error;
    };
    // Each options text follows a section header with base_parser=kvp. Exactly one error is
    // expected per case, and the parser is then listed as disabled.
    const ErrorCase cases[] = {
        {"fields=\n",
         L"Error in configuration option 'fields' in section [parser|kv]: Empty fields are defined for 'kvp' parser. "
         L"Nothing will be parsed."},
        {"fields=, ,\n", L"Error in configuration option 'fields' in section [parser|kv]: Invalid fields definition."},
        {"delimiter=|\n", L"Missing required configuration option 'fields' in section [parser|kv]"},
        {"fields=text\n",
         L"Error in configuration option 'fields' in section [parser|kv]: Invalid field name is specified in the "
         L"configuration. 'text' is not allowed to use as field name."},
        {"fields=*\ndelimiter=\"\n",
         L"Error in configuration option 'delimiter' in section [parser|kv]: Invalid delimiter definition. To define \" "
         L"as delimiter enclose it in quotes: \"\\\"\""},
        {"fields=*\ndelimiter=\"|\n",
         L"Error in configuration option 'delimiter' in section [parser|kv]: Invalid delimiter definition. To define \" "
         L"as delimiter enclose it in quotes: \"\\\"\""},
        {"fields=*\ndelimiter=\"\"\n",
         L"Error in configuration option 'delimiter' in section [parser|kv]: Invalid configuration. No delimiters are "
         L"listed in double quotes"},
        {"fields=*\ndelimiter=\\x\n",
         L"Invalid escape character observed after backslash character. configuration option 'delimiter' in section "
         L"[parser|kv]"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.options);
        Config manifest{std::string("[parser|kv]\nbase_parser=kvp\n") + c.options};
        // Created before ReadConfiguration so the error logged while reading is recorded.
        LogCapture log;
        ParserManager manager;
        manager.ReadConfiguration(manifest);
        EXPECT_EQ(log.Texts(Logger::error), Texts{c.error});
        EXPECT_EQ(manager.GetDisabledParsers().count(L"kv"), 1u);
    }
}

TEST(KVParser, BlankDelimiterIsRefused)
{
    // Configure is called directly rather than through MakeParser because it is expected to throw
    // here.
    auto parser = std::dynamic_pointer_cast<KVParser>(GetParserRegistry().at(L"kvp")->Clone());
    TestConfigurator configurator{{L"fields", L"*"}, {L"delimiter", L"  "}};
    try {
        parser->Configure(configurator);
        // Reached only when Configure returns without throwing.
        FAIL() << "no error";
    } catch (const BaseParser::ConfigError& e) {
        EXPECT_EQ(e._option, L"delimiter");
        EXPECT_STREQ(e.what(), "Invalid configuration. No delimiters are listed.");
    }
}

TEST(KVParser, DebugWarningsOnlyWithDebug)
{
    // "text" is a refused name and the quote after "b=" never closes, so both warnings fire and no
    // field results.
    const std::string input = "text=1 b=\"open";
    {
        // Scoped so this capture is removed before the debug parser is built; without "debug", no
        // warning is logged.
        LogCapture log;
        MakeParser({{L"fields", L"*"}})->Parse(input, std::string());
        EXPECT_TRUE(log.Texts(Logger::warng).empty());
    }
    LogCapture log;
    auto parser = MakeParser({{L"fields", L"*"}, {L"debug", L"yes"}});
    EXPECT_TRUE(parser->Parse(input, std::string()).empty());
    EXPECT_EQ(log.Texts(Logger::warng),
              (Texts{L"'text' is not allowed to use as field name. Will ignore the field and its value.",
                     L"Could not find closing \" character."}));
}

// Exclusions and renames of the common options apply to the fields.
TEST(KVParser, CommonOptionsApply)
{
    // "b" is excluded and "c" is renamed to "see"; c's value is 10 bytes into "a=1 b=2 c=3".
    auto parser = MakeParser({{L"fields", L"*"}, {L"exclude_fields", L"b"}, {L"field_rename", L"{\"c\":\"see\"}"}});
    const std::string input = "a=1 b=2 c=3";
    EXPECT_EQ(DescribeAll(parser->Parse(input, std::string()), input), (Strings{"a:'1'@2+1", "see:'3'@10+1"}));
}
} // namespace
} // namespace KVParserTestFile
