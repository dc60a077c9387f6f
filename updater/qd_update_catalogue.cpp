#include "qd_update_catalogue.h"

#include "qd_tvx_cocoa_diag.h"

namespace qd::updater {

std::optional<std::vector<std::unique_ptr<TFLUpdateEntry>>>
select_applicable_entries(const qd::cf::Dictionary &root) {
    const qd::cf::Array *updates = root.find_as<qd::cf::Array>("Updates");
    if (updates == nullptr)
        return std::nullopt;
    std::vector<std::unique_ptr<TFLUpdateEntry>> applicable;
    for (const qd::cf::Value &element : *updates) {
        const qd::cf::Dictionary *dictionary = element.as<qd::cf::Dictionary>();
        if (dictionary == nullptr)
            continue;
        auto entry = TFLUpdateEntry::updateEntryFromDictionary(*dictionary);
        if (!entry || !entry->evaluateTest())
            continue;
        const bool stop = entry->stopIfValid();
        applicable.push_back(std::move(entry));
        if (stop)
            break;
    }
    return applicable;
}

CatalogueScan scan_update_information(const std::string &path, const std::string &signature_path) {
    CatalogueScan scan;
    auto verified = VerifiedCatalogue::verify_files(path, signature_path, trusted_public_key());
    if (auto *error = std::get_if<CatalogueError>(&verified)) {
        if (error->reason == CatalogueRefusal::unreadable) {
            TVXError("Unable to read UIF at path: %@", path);
            scan.status = -1;
        } else {
            scan.status = kTFLNoTrustworthyUpdateInfo;
        }
        TVXError("%@", error->message);
        scan.refusal = std::move(*error);
        return scan;
    }
    scan.catalogue = std::move(std::get<VerifiedCatalogue>(verified));
    if (auto rollback = accept_serial(*scan.catalogue)) {
        TVXError("%@", rollback->message);
        scan.status = kTFLNoTrustworthyUpdateInfo;
        scan.refusal = std::move(*rollback);
        scan.catalogue.reset();
        return scan;
    }
    auto applicable = select_applicable_entries(scan.catalogue->root());
    if (!applicable) {
        TVXError("Unable to update array in UIF at path: %@", path);
        scan.status = -1;
        return scan;
    }
    scan.applicable = std::move(*applicable);
    return scan;
}

} // namespace qd::updater
