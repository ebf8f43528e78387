// Deliberately does not include the built-in parsers' headers: the registry
// alone must bring them into a statically linked program.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/parsers/ParserRegistry.h"
#include "TestParsers.h"
#include "TimeTestHelpers.h"

namespace ParserRegistryTestFile
{

namespace
{
// Registers the prototype and returns the text of the runtime_error the registration throws, or an
// empty string when it succeeds, so a table of cases can compare messages directly; a successful
// call leaves the parser in the process-wide registry.
std::string RegisterError(const wchar_t* name, BaseParser::Ptr prototype)
{
    try {
        RegisterParser(name, std::move(prototype));
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ParserRegistryTest, BuiltinsAreRegisteredUnderTheirNames)
{
    const ParserRegistry& registry = GetParserRegistry();
    std::vector<std::wstring> names;
    for (const auto& entry : registry) {
        names.push_back(entry.first);
        ASSERT_TRUE(entry.second);
        EXPECT_EQ(entry.second->GetName(), entry.first);
    }
    // Iterating the registry yields the names in this sorted order, so a new built-in has to be
    // added at its alphabetical place in this list.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"auto", L"clf", L"csv", L"json", L"kvp", L"ltsv", L"regex",
                                                 L"syslog", L"timestamp"}));
    // Every built-in except "timestamp" must be a FieldParser; "timestamp" is checked as a
    // ValueParser further down.
    for (const wchar_t* name : {L"auto", L"clf", L"csv", L"json", L"kvp", L"ltsv", L"regex", L"syslog"})
        EXPECT_NE(dynamic_cast<const FieldParser*>(registry.at(name).get()), nullptr) << misc::WideToUtf8(name);
    // "auto" takes every key; "kvp" takes none until "fields" is set.
    EXPECT_EQ(registry.at(L"auto")->Parse("a=1", "").size(), 1u);
    EXPECT_TRUE(registry.at(L"kvp")->Parse("a=1", "").empty());

    auto it = registry.find(L"timestamp");
    ASSERT_NE(it, registry.end());
    ASSERT_TRUE(it->second);
    EXPECT_EQ(it->second->GetName(), L"timestamp");
    EXPECT_NE(dynamic_cast<const ValueParser*>(it->second.get()), nullptr);

    // The prototype is the real parser.
    ParsedFieldList out = it->second->Parse("2015-03-07T04:05:06Z", "time");
    // A value parser yields one field, named by the second argument to Parse rather than by the
    // parser.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().name, "time");
    EXPECT_EQ(ValueToUtf8String(out.front().value), "2015-03-07T04:05:06Z");
}

TEST(ParserRegistryTest, RegistrationErrors)
{
    struct Case
    {
        const wchar_t* name;
        bool withPrototype;
        const char* error;
    };
    // A null prototype is reported before the name is looked at, even when the name is null too; a
    // null or empty name with a prototype gives the unnamed error; reusing a built-in's name gives
    // the duplicate error.
    const Case cases[] = {
        {L"x", false, "Cannot register NULL parser"},
        {nullptr, false, "Cannot register NULL parser"},
        {nullptr, true, "Cannot register unnamed parser"},
        {L"", true, "Cannot register unnamed parser"},
        {L"timestamp", true, "Duplicate built in parser registration"},
    };
    for (const Case& c : cases) {
        BaseParser::Ptr prototype = c.withPrototype ? std::make_shared<TokenFieldParser>() : nullptr;
        EXPECT_EQ(RegisterError(c.name, prototype), c.error);
    }
    // None of the failed registrations may leave an entry behind, including under the empty name.
    EXPECT_EQ(GetParserRegistry().count(L"x"), 0u);
    EXPECT_EQ(GetParserRegistry().count(L""), 0u);
}

TEST(ParserRegistryTest, RegistrarNamesThePrototype)
{
    // Each temporary registrar acts only in its constructor: with false it registers nothing, with
    // true it stores the prototype under the name and gives the prototype that name.
    ParserRegistrar<TokenFieldParser>(L"registrar_test", false);
    EXPECT_EQ(GetParserRegistry().count(L"registrar_test"), 0u);
    ParserRegistrar<TokenFieldParser>(L"registrar_test", true);
    BaseParser::Ptr prototype = GetParserRegistry().at(L"registrar_test");
    EXPECT_EQ(prototype->GetName(), L"registrar_test");
    EXPECT_EQ(RegisterError(L"registrar_test", std::make_shared<TokenFieldParser>()),
              "Duplicate built in parser registration");
    // Removed so the shared registry holds only the built-ins for the other tests.
    GetParserRegistry().erase(L"registrar_test");
}

TEST(ParserRegistryTest, ClonesAreConfiguredWithoutTouchingThePrototype)
{
    // The zone is pinned so the "-0700" offset converts to a fixed UTC time: 13:55:36 at -0700 is
    // 20:55:36Z.
    PinTimeZone("UTC0");
    BaseParser::Ptr prototype = GetParserRegistry().at(L"timestamp");
    // A clone starts unnamed and separate from the prototype; it is named, configured and then
    // checked for required options before it is used.
    BaseParser::Ptr clone = prototype->Clone();
    ASSERT_NE(clone, prototype);
    EXPECT_TRUE(clone->GetName().empty());
    clone->SetName(L"ts");
    TestConfigurator configurator({{L"format", L"%d/%b/%Y:%H:%M:%S %z"}});
    clone->Configure(configurator);
    clone->CheckRequiredOptions();

    const char* input = "10/Oct/2000:13:55:36 -0700";
    EXPECT_EQ(ValueToUtf8String(clone->Parse(input, "t").front().value), "2000-10-10T20:55:36Z");
    // The clone reads only its format; the prototype keeps recognising free text.
    EXPECT_TRUE(clone->Parse("2015-03-07 04:05:06", "t").empty());
    EXPECT_EQ(ValueToUtf8String(prototype->Parse("2015-03-07 04:05:06", "t").front().value), "2015-03-07T04:05:06Z");
    EXPECT_EQ(prototype->GetName(), L"timestamp");
}
} // namespace
} // namespace ParserRegistryTestFile
