// Bundles: a folder "X.ext/Contents/{Info.plist, MacOS/, Resources/}", or a flat folder (with
// or without an Info.plist at its top) whose resources sit beside it.
#pragma once

#include "qd_plist.h"
#include "qd_result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::cf {

class StringsTable;

class Bundle {
public:
    // Opens the bundle at a folder. Fails only when the folder does not exist; a missing or
    // broken Info.plist leaves the info dictionary empty (info_plist_error() says why).
    static Result<Bundle> open(const std::string &path);
    // The bundle of the running program, from /proc/self/exe.
    static Result<Bundle> main();
    // The bundle an executable or plug-in library lives in: ".../X/Contents/MacOS/file" gives
    // X; a file elsewhere gives the folder that holds it.
    static Result<Bundle> containing(const std::string &executable_path);
    // The bundle of the executable or shared library that holds `address` (a plug-in's own
    // bundle, where main() would give its host's).
    static Result<Bundle> containing_address(const void *address);

    // The bundle folder, absolute and normalised.
    const std::string &path() const;
    // "<path>/Contents" for a packaged bundle, else the bundle folder.
    std::string contents_path() const;
    // "<contents>/Resources" for a packaged bundle, else the bundle folder.
    std::string resources_path() const;
    // "<contents>/MacOS" for a packaged bundle, else the bundle folder.
    std::string executable_folder() const;
    // The bundle's program or library: CFBundleExecutable in the executable folder, or the
    // bundle's name without its extension when the Info.plist names none. Nothing for a name
    // that is empty or has a '/' (it would leave the folder).
    std::optional<std::string> executable_path() const;

    const Dictionary &info_dictionary() const;
    const Value *info_value(std::string_view key) const;
    // CFBundleIdentifier, or "" when there is none.
    std::string identifier() const;
    // "" when the Info.plist was read (or there is none), else what went wrong.
    const std::string &info_plist_error() const;

    // The localization folders ("English", "de", ...; without ".lproj") searched for
    // resources and strings, in order: the user's languages (LANGUAGE, LC_ALL, LC_MESSAGES,
    // LANG), the development region, then English; only those the bundle has.
    std::vector<std::string> search_localizations() const;

    // The resource "<name>.<type>" (type empty: the name as it is) in subfolder of the
    // resources, looked up first among the global resources, then in the localization
    // folders in search order; files and folders alike. Nothing when it is not there or a
    // part of the name tries to leave the bundle ("..").
    std::optional<std::string> resource_path(std::string_view name, std::string_view type = {},
                                             std::string_view subfolder = {}) const;
    // Every resource of a type (all when type is empty) in subfolder: the global ones sorted
    // by name, then those only the first localization that has the subfolder provides.
    std::vector<std::string> resource_paths(std::string_view type,
                                            std::string_view subfolder = {}) const;

    // The localized string for key from "<table>.strings", looked up in the localization
    // folders in search order and then among the global resources. A missing key (or table)
    // returns the key itself.
    std::string localized_string(std::string_view key,
                                 std::string_view table = "Localizable") const;
    // The same, but nothing when the key is missing.
    std::optional<std::string> find_localized_string(std::string_view key,
                                                     std::string_view table = "Localizable") const;
    // Reads "<table>.strings" of every localization searched, and the global one, into the
    // lookup cache now, so that a program can refuse a broken table before it needs a string:
    // what went wrong with the first file that does not read or parse (with its path), nothing
    // when every file there was read. A table read here is not read again by the lookups.
    std::optional<Error> load_strings_table(std::string_view table) const;

private:
    struct State;
    explicit Bundle(std::shared_ptr<State> state);
    // One localization's table ("" for the global one), read on first use and kept; an absent
    // or broken one is kept empty. What went wrong goes to error, or to standard error.
    // Called with the state's mutex held.
    const StringsTable &strings_table(const std::string &place, std::string_view table,
                                      std::optional<Error> *error) const;
    std::shared_ptr<State> state_;
};

// The loaded code of a plug-in bundle (its executable opened with dlopen, symbols kept local);
// destroying it unloads the code.
class BundleCode {
public:
    // Fails with not_found when the bundle has no executable file, with io (and the loader's
    // message) when the file does not load.
    static Result<BundleCode> load(const Bundle &bundle);
    ~BundleCode();
    BundleCode(BundleCode &&other) noexcept;
    BundleCode &operator=(BundleCode &&other) noexcept;
    BundleCode(const BundleCode &) = delete;
    BundleCode &operator=(const BundleCode &) = delete;

    // The exported function of that name, or null.
    void *function_pointer(const char *name) const;
    template <class F> F function(const char *name) const {
        return reinterpret_cast<F>(function_pointer(name));
    }

private:
    explicit BundleCode(void *module) : module_(module) {}
    void *module_ = nullptr;
};

} // namespace qd::cf
