// Tags as JSON text: the "--tags" option's checks and merge into a manifest,
// a section's "tags" key as the assembler factory reads it and the values a
// file's events carry from it, and the bounded JSON reader with its compact
// writer.
#include "FuzzSupport.h"
#include "common/core/JsonHelpers.h"
#include "common/core/EventAssemblerFactory.h"
#include "sbimporter/ConfigHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);
    const std::wstring tags = misc::Utf8ToWide(text, misc::InvalidUtf8::Replace);

    rapidjson::Document doc;
    if (!JsonParse(doc, text).IsError())
        JsonToString(doc);

    try {
        ConfigHelper::ValidateTags(tags);
    } catch (const ConfigHelper::TagsError& e) {
        if (e.Where().empty())
            __builtin_trap(); // every refusal says where
    }
    ConfigHelper::TagList list;
    ConfigHelper::AddTags(list, tags, L"command line", true);
    ConfigHelper::WriteTags(list);

    Config manifest(std::string("[filelog|a]\ndirectory=\ntags={\"team\":\"core\",\"env\":null}\n"
                                "[filelog|b]\ndirectory=logs\n"));
    ConfigHelper::ApplyTags(L"{ \"bundle\" : \"" + ConfigHelper::EscapeTagValue(tags) + L"\" }", manifest);
    ConfigHelper::ApplyTags(tags, manifest);

    EventAssemblerFactory factory;
    EventAssembler::ExtraFields read = factory.ReadTags(tags, L"filelog|x");
    // The tags as a file's events carry them.
    EventAssembler assembler(std::move(read), EventAssembler::FieldNames(), nullptr,
                             EventAssembler::CollectorFieldIndex(), nullptr, nullptr);
    Event::Ptr event;
    CreateFileLogEvent(event, L"line", "logs/app.log", "host", boost::posix_time::ptime(), assembler);
    if (event)
        event->GetAllAttributes();
    return 0;
}
