// ComTavrenholmQDDirtHandler: the device database inside the pane bundle, and the loading of
// a device's button-layout nib.
#include "qd_prefs_pane.h"

#include "qd_plist_file.h"

#include <QFileInfo>

#include <cstdio>

namespace {
// Finds device descriptions among the property lists of a nested bundle and loads the button
// layout that a description names. The parsed lists sit in dirtPlists_, filled on first use and
// replaced by loadDirtPlists, and the lookups hand out pointers into that cache. A unique ID leads
// to a device dictionary, and from there to a key's value, a display name or a layout file. A
// loaded layout ends up in deviceNib_, with the loader's message in deviceNibError_ when loading
// fails.
constexpr char kDatabaseVersion[] = "2.0.0";
}

std::optional<qd::cf::Bundle> ComTavrenholmQDPrefsPane::getDirtBundle() const {
    const auto path = bundle().resource_path("QDDevices", "qddev", "Support");
    if (!path)
        return std::nullopt;
    auto dirt = qd::cf::Bundle::open(*path);
    if (!dirt)
        return std::nullopt;
    return std::move(*dirt);
}

// A missing bundle gives an empty list, and an unreadable file costs just its own entry, so one
// bad device file does not hide the others.
std::vector<qd::cf::Dictionary> ComTavrenholmQDPrefsPane::readDirtPlists() const {
    std::vector<qd::cf::Dictionary> plists;
    const auto dirt = getDirtBundle();
    if (!dirt)
        return plists;
    for (const std::string &path : dirt->resource_paths("plist")) {
        // Hidden files can carry the plist extension too, as with "._Name.plist"; they are skipped
        // before parsing so that they cause no error message.
        if (QFileInfo(QString::fromStdString(path)).fileName().startsWith('.'))
            continue;
        auto dictionary = qd::cf::read_plist_dictionary(path);
        if (!dictionary) {
            std::fprintf(stderr,
                         "Quilldeck Preferences: Invalid device property list in file - %s\n",
                         path.c_str());
            continue;
        }
        const auto version = dictionary->find_as<std::string>("Version");
        // The match is exact: "2.0" or "2.0.1" is passed over without a message, as is a file with
        // no Version string.
        if (!version || *version != kDatabaseVersion)
            continue;
        // getDirtDeviceNameInDictionary takes the first key as the device key, so Version must not
        // be left to stand in that place.
        dictionary->remove("Version");
        plists.push_back(std::move(*dictionary));
    }
    return plists;
}

void ComTavrenholmQDPrefsPane::loadDirtPlists() {
    // This replaces the whole vector, so pointers obtained earlier from findDirtDevice or
    // findDirtKey must not be used afterwards.
    dirtPlists_ = readDirtPlists();
}

const std::vector<qd::cf::Dictionary> &ComTavrenholmQDPrefsPane::dirtPlists() const {
    // An empty result counts as read: a database without usable files is not scanned again until
    // loadDirtPlists is called.
    if (!dirtPlists_)
        dirtPlists_ = readDirtPlists();
    return *dirtPlists_;
}

const qd::cf::Value *ComTavrenholmQDPrefsPane::findDirtKey(const QString &key,
                                                           const qd::cf::Dictionary &dictionary) {
    const std::string k = key.toStdString();
    if (const qd::cf::Value *own = dictionary.find(k))
        return own;
    // The search goes depth first into nested dictionaries, not arrays. With {"A": {"UniqueID":
    // 5}}, the top level has no UniqueID, so the call for A returns the value 5.
    for (const auto &entry : dictionary) {
        if (const auto *sub = entry.value.as<qd::cf::Dictionary>()) {
            if (const qd::cf::Value *found = findDirtKey(key, *sub))
                return found;
        }
    }
    return nullptr;
}

const qd::cf::Dictionary *ComTavrenholmQDPrefsPane::findDirtDevice(std::int32_t uniqueID) const {
    for (const qd::cf::Dictionary &device : dirtPlists()) {
        const qd::cf::Value *id = findDirtKey("UniqueID", device);
        const auto *number = id ? id->as<qd::cf::Number>() : nullptr;
        // Devices whose UniqueID is absent or not a number are passed over; if two share an ID,
        // the first one read wins.
        if (number != nullptr && number->get<std::int32_t>() == uniqueID)
            return &device;
    }
    return nullptr;
}

const qd::cf::Value *ComTavrenholmQDPrefsPane::findDirtKey(const QString &key,
                                                           std::int32_t uniqueID) const {
    const qd::cf::Dictionary *device = findDirtDevice(uniqueID);
    return device ? findDirtKey(key, *device) : nullptr;
}

const qd::cf::Value *ComTavrenholmQDPrefsPane::findDirtKey(const QString &key) const {
    // No active device (not looked for yet, or none attached) has no keys; the database is not
    // read for it. IDs with the top bit set are devices too, though negative here.
    if (activeDevice_ == 0 || activeDevice_ == kActiveDeviceNotLookedFor)
        return nullptr;
    return findDirtKey(key, activeDevice_);
}

QString
ComTavrenholmQDPrefsPane::getDirtDeviceNameInDictionary(const qd::cf::Dictionary &device) const {
    const auto dirt = getDirtBundle();
    if (!dirt || device.empty())
        return {};
    // The device key names an "InfoPlist" string; its text before the first "@" is looked up
    // again for the name shown. A key the table lacks stands for itself, as a missing
    // localized string does.
    const auto localized = [&dirt](const std::string &key) {
        return dirt->find_localized_string(key, "InfoPlist").value_or(key);
    };
    const std::string first = localized(device.key_at(0));
    return QString::fromStdString(localized(first.substr(0, first.find('@'))));
}

QString ComTavrenholmQDPrefsPane::getDirtDeviceNameWithUniqueID(std::int32_t uniqueID) const {
    const qd::cf::Dictionary *device = findDirtDevice(uniqueID);
    return device ? getDirtDeviceNameInDictionary(*device) : QString();
}

QString ComTavrenholmQDPrefsPane::getDirtDeviceName() const {
    return getDirtDeviceNameWithUniqueID(activeDevice_);
}

void ComTavrenholmQDPrefsPane::loadDirtNib(const QString &nibName) {
    // The old layout goes first, so a failed load leaves deviceNib_ null instead of showing
    // another device's buttons.
    deviceNib_.reset();
    deviceNibError_.clear();
    auto owner = std::make_unique<ComTavrenholmQDDeviceNib>();
    const auto dirt = getDirtBundle();
    if (!dirt)
        return;
    const auto path = dirt->resource_path(nibName.toStdString(), "ui");
    // If the lookup finds nothing, the expected path is built anyway, so that the loader's error
    // can name the file.
    const std::string shown =
        path ? *path : dirt->resources_path() + "/" + nibName.toStdString() + ".ui";
    qd::appkit::NibContext context;
    context.owner = owner.get();
    auto nib = qd::appkit::NibLoader::load(shown, context);
    if (!nib) {
        std::fprintf(stderr, "Quilldeck Preferences: cannot load the button layout: %s\n",
                     nib.error().message.c_str());
        deviceNibError_ = QString::fromStdString(nib.error().message);
        return;
    }
    if (!nib->warning().empty())
        std::fprintf(stderr, "Quilldeck Preferences: %s\n", nib->warning().c_str());
    owner->adoptRoot(nib->root());
    // The owner is stored only after the nib has loaded and its root is adopted; on the error
    // return it is simply destroyed.
    deviceNib_ = std::move(owner);
}

void ComTavrenholmQDPrefsPane::loadDirtNibWithDictionary(const qd::cf::Dictionary &device) {
    const qd::cf::Value *name = findDirtKey("ButtonLayoutNib", device);
    const auto text = name ? name->as<std::string>() : std::nullopt;
    // Without a layout name loadDirtNib is not called, so the layout already loaded stays.
    if (text)
        loadDirtNib(QString::fromStdString(*text));
}

void ComTavrenholmQDPrefsPane::loadDirtNibWithUniqueID(std::int32_t uniqueID) {
    if (const qd::cf::Dictionary *device = findDirtDevice(uniqueID))
        loadDirtNibWithDictionary(*device);
}
