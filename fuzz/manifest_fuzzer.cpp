// A manifest end to end, as the importer reads it before any file: the INI
// text and its warnings, the bundle tag, every "parser" section, and for every
// "filelog" section its tags, settings (masks and their warnings, directory,
// character set, event marker), its assembler with parser, filters, tags and
// excluded fields, and a few entries assembled into events and written as JSON.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "FuzzSupport.h"
#include "common/core/EventAssembler.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/flatlog/FLogEvent.h"
#include "common/flatlog/DirectoryPattern.h"
#include "common/flatlog/FLogConfig.h"
#include "common/flatlog/FileMaskFilter.h"
#include "sbimporter/ConfigHelper.h"

namespace
{
const wchar_t* const kEntries[] = {
    L"2024-05-06 07:08:09 level=INFO user=bob status=200 msg=\"started ok\"",
    L"May  6 07:08:09 host app[12]: key=value other= x=\"q\\\"t\"",
    L"{\"a\":1,\"b\":[1,2],\"c\":{\"d\":\"e\"}}",
    L"plain text line without fields \u00e9\u4e2d",
    L"",
};
const wchar_t* const kNames[] = {L"app.log", L"app.log.1", L"notes.txt", L"a-b-c.log", L"x.zip", L""};
const wchar_t* const kFolders[] = {L"/bundle", L"/bundle/logs", L"/bundle/logs/sub/deeper", L""};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Read as the importer reads a manifest file, with its warnings.
    Config manifest;
    ParseManifestText(fuzz::Text(data, size), manifest, L"manifest.ini");
    StripCommentedKeys(manifest);
    ConfigHelper::ApplyTags(L"{ \"bundle\" : \"bundle\" }", manifest);
    ParserManager::Instance().ReadConfiguration(manifest);

    auto filelog = manifest.get_child_optional(L"filelog");
    if (!filelog)
        return 0;
    EventAssemblerFactory factory;
    const boost::posix_time::ptime fileTime(boost::gregorian::date(2024, 5, 6));
    for (const auto& child : *filelog) {
        const std::wstring sectionKey = L"filelog|" + child.first;
        Config::Tree section = child.second;
        const std::wstring tags = section.get<std::wstring>(L"tags", std::wstring());
        try {
            ConfigHelper::ValidateTags(tags);
            ConfigHelper::TagList list;
            ConfigHelper::AddTags(list, tags, L"section tags", true);
            section.put(L"tags", ConfigHelper::WriteTags(list));
        } catch (const std::exception&) {
        }

        FLogConfig config;
        config.ReadSettings(child.first, section);
        config.MaskWarnings(sectionKey);
        config.ApplyDefaults();
        try {
            config.Validate();
        } catch (const std::exception&) {
            continue;
        }
        const FileMaskFilter masks(config._include, config._exclude);
        for (const wchar_t* name : kNames)
            masks.Matches(name);
        const DirectoryPattern directory(config._directory);
        for (const wchar_t* folder : kFolders)
            directory.Matches(folder);

        std::unique_ptr<EventAssembler> assembler;
        ConfigWarnings warnings;
        factory.Create(assembler, section, sectionKey, warnings);
        if (!assembler)
            continue;
        for (const wchar_t* entry : kEntries) {
            Event::Ptr event;
            CreateFileLogEvent(event, entry, "logs/app.log", "host", fileTime, *assembler);
            if (event) {
                std::string json;
                event->AppendJson(json);
            }
        }
    }
    return 0;
}
