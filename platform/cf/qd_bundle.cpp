/*
 * Opens a folder as a bundle, finds its resources and localized strings, and loads its code.
 * Opening settles the path, the layout and the Info.plist once; copies of a Bundle share that
 * state through a shared pointer. Lookups turn the language variables into an ordered list of
 * existing ".lproj" folders, then try those folders along with the unlocalized resources. The
 * language order and the string tables are cached behind one mutex, which is not recursive, so the
 * order is fetched before a string lookup takes the lock. Loaded code is held by a separate
 * move-only owner.
 */
#include "qd_bundle.h"

#include "qd_plist_file.h"
#include "qd_strings.h"
#include "qd_url.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace qd::cf {

// Shared by all copies of a Bundle. The path, layout, info and its error are written while opening
// and only read afterwards, so they need no lock.
struct Bundle::State {
    std::string path;
    bool packaged = false;
    Dictionary info;
    std::string info_error;
    // Whether "<name>.lproj" is a folder of the resources, for each name a search has asked
    // about (a search asks about a handful; listing the resources costs more).
    std::map<std::string, bool, std::less<>> localizations;

    // Guards the localizations above as well as the tables, the search order and its environment
    // below.
    std::mutex mutex;
    // Loaded tables by "<localization>/<table>" ("/<table>" for the global one); an absent or
    // broken table is cached as empty so it is read (and reported) once.
    std::map<std::string, StringsTable, std::less<>> tables;
    // The last search order worked out, and the language variables it was worked out from.
    std::optional<std::vector<std::string>> search_order;
    // The four values, each followed by a null character; it belongs to search_order and is
    // replaced along with it.
    std::string search_environment;
};

namespace {

// ISO codes and the old English names the localization folders may carry.
constexpr std::pair<std::string_view, std::string_view> kLanguageNames[] = {
    {"en", "English"}, {"de", "German"},    {"fr", "French"},  {"ja", "Japanese"},
    {"es", "Spanish"}, {"it", "Italian"},   {"nl", "Dutch"},   {"sv", "Swedish"},
    {"da", "Danish"},  {"no", "Norwegian"}, {"fi", "Finnish"}, {"pt", "Portuguese"},
};

void add_language_forms(std::vector<std::string> &out, std::string lang) {
    // "de_DE.UTF-8@euro" → "de_DE", "de", "German".
    lang = lang.substr(0, lang.find_first_of(".@"));
    if (lang.empty() || lang == "C" || lang == "POSIX")
        return;
    // Folder names are looked for with underscores: "pt-BR" gives "pt_BR", "pt" and "Portuguese".
    std::replace(lang.begin(), lang.end(), '-', '_');
    out.push_back(lang);
    // Without a region the base equals the whole name and goes in twice; search_localizations
    // drops repeats.
    const std::string base = lang.substr(0, lang.find('_'));
    out.push_back(base);
    for (auto [iso, name] : kLanguageNames) {
        if (base == iso)
            out.emplace_back(name);
        // Works the other way too: a development region of "German" also finds "de.lproj".
        if (base == name)
            out.emplace_back(iso);
    }
}

// Whether a relative name given by a caller starts at the root or climbs out with "..". Every
// lookup checks its names, so this looks at them in place.
bool leaves_folder(std::string_view part) {
    if (!part.empty() && part.front() == '/')
        return true;
    // Compares whole components, so "a/../b" is refused while "..a" passes. The last component
    // ends at the string's size, which puts start one past it and ends the loop; an empty name
    // passes as a single empty component.
    for (std::size_t start = 0; start <= part.size();) {
        const std::size_t end = std::min(part.find('/', start), part.size());
        if (part.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::string join(std::string_view a, std::string_view b) {
    return b.empty() ? std::string(a) : appending_path_component(a, b);
}

// Plain stat: every lookup asks, and std::filesystem would first take the path apart.
bool exists(const std::string &path) {
    // stat follows links, so a link to nothing counts as absent, and a folder counts as existing.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool is_folder(const std::string &path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// LANGUAGE, LC_ALL, LC_MESSAGES and LANG, as getenv gives them (null: not set). Every lookup
// reads them, so they are found in one pass over the environment rather than one each.
using LanguageVariables = std::array<const char *, 4>;
LanguageVariables language_variables() {
    // The order fixes the indexes search_localizations uses. The "=" belongs to each name, so
    // "LANG=" cannot match the LANGUAGE entry.
    static constexpr std::string_view kNames[] = {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="};
    LanguageVariables values{};
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if ((*entry)[0] != 'L') // all of them
            continue;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] == nullptr &&
                std::strncmp(*entry, kNames[i].data(), kNames[i].size()) == 0)
                values[i] = *entry + kNames[i].size();
    }
    return values;
}

} // namespace

Bundle::Bundle(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Fails only when the folder is not there. A broken Info.plist still gives a bundle, with an empty
// dictionary and the reason kept for info_plist_error.
Result<Bundle> Bundle::open(const std::string &path) {
    std::error_code ec;
    // Made absolute at once, so a later change of the working directory does not move the bundle.
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || !is_folder(absolute.string()))
        return Error{ErrorCode::not_found, path + ": no such bundle folder"};

    auto state = std::make_shared<State>();
    state->path = standardizing_path(absolute.string());
    state->packaged = is_folder(state->path + "/Contents");
    // A temporary Bundle over the same state lends its contents_path; path and packaged must be
    // set before this.
    const std::string info_path = join(Bundle(state).contents_path(), "Info.plist");
    if (auto info = read_plist_dictionary(info_path))
        state->info = std::move(*info);
    else if (info.error().code != ErrorCode::not_found) // a bundle without one is a bundle
        state->info_error = info.error().message;
    return Bundle(std::move(state));
}

// Climbs from "/opt/Foo.app/Contents/MacOS/Foo" to "/opt/Foo.app"; any other layout takes the
// program's own folder as a flat bundle. Links are resolved first, so a program started through a
// link finds its real bundle.
Result<Bundle> Bundle::containing(const std::string &executable_path) {
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(executable_path, ec);
    if (ec)
        exe = executable_path;
    const fs::path folder = exe.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return open(folder.parent_path().parent_path().string());
    return open(folder.string());
}

Result<Bundle> Bundle::main() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return Error{ErrorCode::not_found, "cannot find the running program: " + ec.message()};
    return containing(exe.string());
}

Result<Bundle> Bundle::containing_address(const void *address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname || !*info.dli_fname)
        return Error{ErrorCode::not_found, "no loaded file holds that address"};
    const std::string file = info.dli_fname;
    // The main program reports the name it was started by; its real path is more reliable.
    if (file.find('/') == std::string::npos)
        return main();
    return containing(file);
}

const std::string &Bundle::path() const {
    return state_->path;
}

std::string Bundle::contents_path() const {
    return state_->packaged ? state_->path + "/Contents" : state_->path;
}

std::string Bundle::resources_path() const {
    return state_->packaged ? state_->path + "/Contents/Resources" : state_->path;
}

std::string Bundle::executable_folder() const {
    return state_->packaged ? state_->path + "/Contents/MacOS" : state_->path;
}

// Without CFBundleExecutable the folder's name serves, less its extension: "Foo.app" gives "Foo".
// A name with a slash is refused, as it would point elsewhere than the executable folder. Whether
// the file exists is left to the caller.
std::optional<std::string> Bundle::executable_path() const {
    const auto named = state_->info.find_as<std::string>("CFBundleExecutable");
    const std::string name =
        named ? *named : fs::path(state_->path).filename().replace_extension().string();
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    return executable_folder() + "/" + name;
}

const Dictionary &Bundle::info_dictionary() const {
    return state_->info;
}

const Value *Bundle::info_value(std::string_view key) const {
    return state_->info.find(key);
}

std::string Bundle::identifier() const {
    const auto id = state_->info.find_as<std::string>("CFBundleIdentifier");
    return id ? *id : std::string();
}

const std::string &Bundle::info_plist_error() const {
    return state_->info_error;
}

// With LANGUAGE "fr:de" and LANG "sv_SE.UTF-8" the wanted names are fr, French, de, German, sv_SE,
// sv, Swedish, then the development region, en, English and Base. Those without a folder in the
// resources are left out.
std::vector<std::string> Bundle::search_localizations() const {
    // Every string lookup asks; the answer changes only with the environment.
    const LanguageVariables variables = language_variables();
    std::string environment;
    for (const char *v : variables) {
        if (v != nullptr)
            environment += v;
        // The separator keeps values from running together: "a" then "b" must differ from "ab"
        // then nothing. An unset variable and an empty one look the same here, and are treated the
        // same below.
        environment += '\0';
    }
    {
        // The lock is let go while the wanted names are gathered. Two threads may both do that
        // work; each returns its own result, and the later one is kept.
        std::lock_guard lock(state_->mutex);
        if (state_->search_order && state_->search_environment == environment)
            return *state_->search_order;
    }
    std::vector<std::string> wanted;
    if (const char *list = variables[0]; list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add_language_forms(wanted, std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // The first of these that is set and not empty decides; the rest are ignored. Unlike LANGUAGE,
    // it holds a single locale and not a list.
    for (const char *v : {variables[1], variables[2], variables[3]}) {
        if (v && *v) {
            add_language_forms(wanted, v);
            break;
        }
    }
    if (const auto region = state_->info.find_as<std::string>("CFBundleDevelopmentRegion"))
        add_language_forms(wanted, *region);
    add_language_forms(wanted, "en");
    wanted.emplace_back("Base");

    std::vector<std::string> out;
    std::lock_guard lock(state_->mutex);
    for (const auto &name : wanted) {
        if (std::find(out.begin(), out.end(), name) != out.end())
            continue;
        // The disk is asked once per name and the answer kept for the life of the state, so a
        // folder added later is not noticed.
        auto [known, added] = state_->localizations.try_emplace(name, false);
        if (added) // a name from the environment stays a folder name
            known->second = name.find('/') == std::string::npos &&
                            is_folder(resources_path() + "/" + name + ".lproj");
        if (known->second)
            out.push_back(name);
    }
    state_->search_environment = std::move(environment);
    state_->search_order = out;
    return out;
}

// The unlocalized folder comes first, then the localizations in search order, and the first
// existing path wins. Type "png" and ".png" both turn "Icon" into "Icon.png". The name may hold
// subfolders, but the type may not hold a slash.
std::optional<std::string> Bundle::resource_path(std::string_view name, std::string_view type,
                                                 std::string_view subfolder) const {
    if (!type.empty() && type.front() == '.')
        type.remove_prefix(1);
    if (name.empty() || leaves_folder(name) || leaves_folder(subfolder) ||
        type.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string file(name);
    if (!type.empty())
        file += "." + std::string(type);
    const std::string resources = resources_path();
    std::vector<std::string> folders{join(resources, subfolder)};
    for (const auto &l : search_localizations())
        folders.push_back(join(resources + "/" + l + ".lproj", subfolder));
    for (const auto &folder : folders)
        if (std::string candidate = folder + "/" + file; exists(candidate))
            return candidate;
    return std::nullopt;
}

// Lists the unlocalized files and then those of the first localization folder that can be read. A
// file name found in both is returned once, from the unlocalized folder.
std::vector<std::string> Bundle::resource_paths(std::string_view type,
                                                std::string_view subfolder) const {
    if (!type.empty() && type.front() == '.')
        type.remove_prefix(1);
    std::vector<std::string> out;
    if (leaves_folder(subfolder))
        return out;
    std::set<std::string> seen;
    auto collect = [&](const std::string &folder, bool bundle_top) {
        std::error_code ec;
        std::vector<std::string> names;
        // With an error code given, a folder that cannot be opened yields no entries instead of
        // throwing.
        for (const auto &entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            // A flat bundle keeps its Info.plist among the resources; it is not one.
            if (bundle_top && !state_->packaged && name == "Info.plist")
                continue;
            if (!type.empty() && path_extension(name) != type)
                continue;
            if (!seen.count(name))
                names.push_back(name);
        }
        // The system lists a folder in no set order; sorting makes the result repeatable within
        // each folder.
        std::sort(names.begin(), names.end());
        for (auto &n : names) {
            seen.insert(n);
            out.push_back(folder + "/" + n);
        }
        // True when the folder could be listed, even if nothing in it matched.
        return !ec;
    };
    const std::string resources = resources_path();
    collect(join(resources, subfolder), subfolder.empty());
    // A readable folder ends the search even when it adds nothing, so files from two languages are
    // never mixed.
    for (const auto &l : search_localizations())
        if (collect(join(resources + "/" + l + ".lproj", subfolder), false))
            break;
    return out;
}

// The caller must hold the state's mutex, as both callers do. The returned reference stays good
// while more tables are loaded, because a std::map does not move its entries.
const StringsTable &Bundle::strings_table(const std::string &place, std::string_view table,
                                          std::optional<Error> *error) const {
    const std::string cache_key = place + "/" + std::string(table);
    // A cached table returns without touching error, so a broken file is reported just to the call
    // that reads it.
    auto it = state_->tables.find(cache_key);
    if (it != state_->tables.end())
        return it->second;
    const std::string file = resources_path() + (place.empty() ? "" : "/" + place + ".lproj") +
                             "/" + std::string(table) + ".strings";
    StringsTable loaded;
    // No such file is no table there, and nothing wrong.
    if (auto bytes = read_file_bytes(file); bytes || bytes.error().code != ErrorCode::not_found) {
        // A failed read is turned into a failed parse, so both are reported by the same branch
        // below.
        auto parsed =
            bytes ? StringsTable::read(std::move(*bytes)) : Result<StringsTable>(bytes.error());
        if (parsed)
            loaded = std::move(*parsed);
        else if (error != nullptr)
            *error = Error{parsed.error().code, file + ": " + parsed.error().message};
        else
            std::fprintf(stderr, "%s: %s\n", file.c_str(), parsed.error().message.c_str());
    }
    return state_->tables.emplace(cache_key, std::move(loaded)).first->second;
}

// Reads the table for each search localization and then the global one, and stops at the first
// that is broken. An absent table is no error.
std::optional<Error> Bundle::load_strings_table(std::string_view table) const {
    if (leaves_folder(table))
        return Error{ErrorCode::invalid_argument, std::string(table) + ": not a table name"};
    // Must come before the lock: search_localizations takes the same mutex, and locking it twice
    // would hang.
    std::vector<std::string> places = search_localizations();
    places.emplace_back();
    std::lock_guard lock(state_->mutex);
    std::optional<Error> error;
    for (const auto &place : places) {
        strings_table(place, table, &error);
        if (error)
            return error;
    }
    return std::nullopt;
}

std::optional<std::string> Bundle::find_localized_string(std::string_view key,
                                                         std::string_view table) const {
    if (table.empty())
        table = "Localizable";
    if (leaves_folder(table))
        return std::nullopt;
    std::vector<std::string> places = search_localizations();
    places.emplace_back(); // the global table last
    std::lock_guard lock(state_->mutex);
    // The fallback is per key: one missing from the "de" table is still looked for in "en" and
    // then in the global table.
    for (const auto &place : places) {
        if (auto s = strings_table(place, table, nullptr).find(key))
            return s;
    }
    return std::nullopt;
}

// A key with no translation comes back as its own text, so callers always have something to show.
std::string Bundle::localized_string(std::string_view key, std::string_view table) const {
    return find_localized_string(key, table).value_or(std::string(key));
}

Result<BundleCode> BundleCode::load(const Bundle &bundle) {
    const std::optional<std::string> file = bundle.executable_path();
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec))
        return Error{ErrorCode::not_found, bundle.path() + ": the bundle has no executable"};
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // the bundle's symbols from serving libraries loaded afterwards.
    void *module = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // dlerror clears its message when read, so the one result is kept and tested.
        const char *why = ::dlerror();
        return Error{ErrorCode::io, why ? why : *file + ": cannot be loaded"};
    }
    return BundleCode(module);
}

// Pointers obtained from function_pointer must not be used after this, since the code may be
// unmapped.
BundleCode::~BundleCode() {
    if (module_ != nullptr)
        ::dlclose(module_);
}

// The source is left null, so the handle is closed once, by its last owner.
BundleCode::BundleCode(BundleCode &&other) noexcept
    : module_(std::exchange(other.module_, nullptr)) {}

BundleCode &BundleCode::operator=(BundleCode &&other) noexcept {
    // Without this check a move onto itself would close the handle and then keep it.
    if (this != &other) {
        if (module_ != nullptr)
            ::dlclose(module_);
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}

// Gives null for a moved-from object as well as for a name the module does not define.
void *BundleCode::function_pointer(const char *name) const {
    return module_ != nullptr ? ::dlsym(module_, name) : nullptr;
}

} // namespace qd::cf
