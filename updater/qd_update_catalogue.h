// Reading the update information file that has arrived: its signature first, then its
// entries, and which of them apply to this machine.
#pragma once

#include "qd_signed_catalogue.h"
#include "qd_update_entry.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::updater {

struct CatalogueScan {
    // 0: read (applicable may still be empty: up to date); kTFLNoTrustworthyUpdateInfo: the
    // file was refused (refusal says why); -1: not a readable update information file.
    std::int32_t status = 0;
    std::optional<CatalogueError> refusal;
    std::optional<VerifiedCatalogue> catalogue;
    // The entries that apply, in file order, up to the first applying one that stops the scan.
    std::vector<std::unique_ptr<TFLUpdateEntry>> applicable;
};

// Verifies the file and its signature ("<path>.sig" when signature_path is empty) with the
// trusted key, refuses an older serial, and selects the applicable entries.
CatalogueScan scan_update_information(const std::string &path,
                                      const std::string &signature_path = {});

// The selection alone, over an already verified root dictionary: each dictionary element of
// "Updates" that makes an entry and whose tests hold, until one that applies stops the scan.
// Nothing when "Updates" is not an array.
std::optional<std::vector<std::unique_ptr<TFLUpdateEntry>>>
select_applicable_entries(const qd::cf::Dictionary &root);

} // namespace qd::updater
