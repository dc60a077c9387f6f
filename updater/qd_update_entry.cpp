#include "qd_update_entry.h"

#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"

namespace {

using qd::cf::Dictionary;

TFLUpdateEntry::CommandMaker &command_maker() {
    static TFLUpdateEntry::CommandMaker maker;
    return maker;
}

std::optional<std::string> string_at(std::string_view path, const Dictionary &dictionary) {
    auto s = TFLUtilities::findKeyAs<std::string>(path, dictionary, false);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// A file is written below the download folder at its server-relative path, so a path that
// is absolute, empty or climbs out with ".." could put a file anywhere.
bool is_safe_relative_path(const std::string &path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = std::string_view(path).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..")
            return false;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

} // namespace

void TFLUpdateEntry::setCommandMaker(CommandMaker maker) {
    command_maker() = std::move(maker);
}

TFLUpdateEntry::TFLUpdateEntry() = default;
TFLUpdateEntry::~TFLUpdateEntry() = default;

std::unique_ptr<TFLUpdateEntry>
TFLUpdateEntry::updateEntryFromDictionary(const Dictionary &dictionary) {
    auto entry = std::make_unique<TFLUpdateEntry>();
    const auto label = string_at("Info/Label", dictionary);
    if (!label) {
        TVXInfo("Update entry missing label");
        return nullptr;
    }
    entry->label_ = *label;
    entry->description_ = string_at("Info/Description", dictionary);
    entry->readme_ = string_at("Info/Readme", dictionary);
    entry->stopIfValid_ = TFLUtilities::findFlag("Info/Stop", dictionary).value_or(false);
    entry->needsAuthentication_ =
        TFLUtilities::findFlag("Info/Authenticate", dictionary).value_or(false);

    if (const auto *checks = TFLUtilities::findKeyAs<qd::cf::Array>("Checks", dictionary, false)) {
        auto tests = TFLUpdateTestAND::testArrayFromArray(*checks, 0);
        if (!tests) {
            TVXInfo("Update entry cannot make test array");
            return nullptr;
        }
        entry->checks_ = std::make_unique<TFLUpdateTestAND>(std::move(*tests));
    }

    if (const auto *files = TFLUtilities::findKeyAs<qd::cf::Array>("Files", dictionary, false)) {
        std::vector<std::string> paths;
        for (const qd::cf::Value &file : *files) {
            const auto path = file.as<std::string>();
            if (!path || !is_safe_relative_path(*path)) {
                TVXInfo("Update entry has a file that is not a path below the update folder: %@",
                        file);
                return nullptr;
            }
            paths.push_back(*path);
        }
        entry->files_ = std::move(paths);
    }

    if (const auto *install =
            TFLUtilities::findKeyAs<qd::cf::Array>("Install", dictionary, false)) {
        auto commands = cmdArrayFromArray(*install, entry.get());
        if (!commands) {
            TVXInfo("Update entry cannot make command array");
            return nullptr;
        }
        entry->commands_ = std::move(*commands);
        entry->hasCommands_ = true;
    }
    TVXInfo("New Update Entry with label: %@", entry->label_);
    return entry;
}

TFLUpdateTestPtr TFLUpdateEntry::testFromDictionary(const Dictionary &dictionary, int depth) {
    if (auto t = TFLUpdateTestIsInstall::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestInstallerIdentifier::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestInstallerVersion::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestBundleIdentifier::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestBundleVersion::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestPlistVersion::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestFileOrFolder::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestStringValue::testFromDictionary(dictionary))
        return t;
    if (auto t = TFLUpdateTestAND::testFromDictionary(dictionary, depth))
        return t;
    if (auto t = TFLUpdateTestOR::testFromDictionary(dictionary, depth))
        return t;
    if (auto t = TFLUpdateTestNAND::testFromDictionary(dictionary, depth))
        return t;
    TVXInfo("Unknown Test dictionary: %@", qd::cf::Value(dictionary));
    return nullptr;
}

TFLUpdateCmd *TFLUpdateEntry::cmdFromDictionary(const Dictionary &dictionary, QObject *parent) {
    return command_maker() ? command_maker()(dictionary, parent) : nullptr;
}

std::optional<QList<TFLUpdateCmd *>> TFLUpdateEntry::cmdArrayFromArray(const qd::cf::Array &array,
                                                                       QObject *parent) {
    // Made under a holder of their own, so that a refusal midway deletes what was made.
    auto holder = std::make_unique<QObject>();
    QList<TFLUpdateCmd *> commands;
    for (const qd::cf::Value &element : array) {
        const Dictionary *dictionary = element.as<Dictionary>();
        TFLUpdateCmd *command = dictionary ? cmdFromDictionary(*dictionary, holder.get()) : nullptr;
        if (command == nullptr)
            return std::nullopt;
        commands.push_back(command);
    }
    for (QObject *child : holder->children())
        child->setParent(parent);
    return commands;
}

bool TFLUpdateEntry::evaluateTest() const {
    return checks_ ? checks_->evaluateTest() : true;
}
