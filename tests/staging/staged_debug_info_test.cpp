// Every program and library of the staged tree ships without its debug info, and its debug
// link names a file in ".debug/" beside it that holds that info and carries the checksum the
// link records (a debugger ignores a debug file whose checksum differs).
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The checksum of a GNU debug link: CRC-32 (IEEE, reflected), as zlib computes it.
std::uint32_t crc32(std::string_view data) {
    // The table is built on the first call and kept. Each entry is the result of feeding one byte
    // through eight shifts, low bit first. Entry 128 shows it: seven shifts bring it down to 1,
    // and the eighth drops that bit and leaves 0xEDB88320.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end are both part of the checksum. For empty
    // data the loop does not run and the two cancel out to 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// The contents are a view into the string given to sections_of(), so that string must outlive the
// sections. They stay empty for a section that takes no room in the file.
struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::string_view contents;
};

// The sections of a 64-bit ELF file, or nothing when the data is not one.
std::optional<std::vector<Section>> sections_of(const std::string &data) {
    // The size is tested first, so that reading the magic and the class byte stays within the
    // data.
    if (data.size() < sizeof(Elf64_Ehdr) || std::memcmp(data.data(), ELFMAG, SELFMAG) != 0 ||
        data[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    Elf64_Ehdr header;
    // Headers are copied out because the string's bytes need not be aligned for these structs.
    std::memcpy(&header, data.data(), sizeof header);
    // Gives nothing when the entries have another size or the entry would end past the data. With
    // a table at 1000, entry 2 of 64 bytes begins at 1128 and needs a file of at least 1192 bytes.
    const auto header_at = [&](std::size_t index) -> std::optional<Elf64_Shdr> {
        const std::size_t at = header.e_shoff + index * sizeof(Elf64_Shdr);
        if (header.e_shentsize != sizeof(Elf64_Shdr) || at + sizeof(Elf64_Shdr) > data.size())
            return std::nullopt;
        Elf64_Shdr section;
        std::memcpy(&section, data.data() + at, sizeof section);
        return section;
    };
    // Section headers hold only offsets into this string table, so it has to be found before any
    // section can be named.
    const auto names = header_at(header.e_shstrndx);
    if (!names || names->sh_offset + names->sh_size > data.size())
        return std::nullopt;
    const std::string_view name_table(data.data() + names->sh_offset, names->sh_size);
    std::vector<Section> sections;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const auto section = header_at(i);
        // One bad entry rejects the whole file rather than giving a partial list.
        if (!section || section->sh_name >= name_table.size())
            return std::nullopt;
        Section s;
        s.name = std::string(name_table.substr(section->sh_name)
                                 .substr(0, name_table.substr(section->sh_name).find('\0')));
        s.type = section->sh_type;
        // A NOBITS section states a size but has no bytes in the file, so its range must not be
        // checked against the data. Debug files keep their code sections in this form.
        if (section->sh_type != SHT_NOBITS) {
            if (section->sh_offset + section->sh_size > data.size())
                return std::nullopt;
            s.contents = std::string_view(data.data() + section->sh_offset, section->sh_size);
        }
        sections.push_back(std::move(s));
    }
    return sections;
}

// The pointer is into the caller's vector and is valid only as long as that is. The first match
// wins, and no match gives null.
const Section *find_section(const std::vector<Section> &sections, std::string_view name) {
    for (const Section &s : sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

TEST(StagedBinaries, ShipWithoutDebugInfoAndLinkToIt) {
    const fs::path stage = qd::test::stage_dir();
    std::set<std::string> checked;
    for (auto it = fs::recursive_directory_iterator(stage);
         it != fs::recursive_directory_iterator(); ++it) {
        // The debug files do hold ".debug_" sections and would fail the check below, so their
        // folders are not entered. They are read through the links instead.
        if (it->path().filename() == ".debug") {
            it.disable_recursion_pending();
            continue;
        }
        // A link to a library would only repeat the check of the file it points to.
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        const std::string data = qd::test::read_file(it->path().string());
        const auto sections = sections_of(data);
        if (!sections)
            continue;
        const std::string relative = fs::relative(it->path(), stage).string();
        SCOPED_TRACE(relative);
        // Recorded so that the list after the loop can tell whether the walk met the expected
        // binaries. Otherwise an empty stage would pass.
        checked.insert(relative);
        for (const Section &s : *sections)
            EXPECT_FALSE(s.name.starts_with(".debug_")) << s.name << " is still in the file";

        const Section *link = find_section(*sections, ".gnu_debuglink");
        ASSERT_NE(link, nullptr) << "no debug link";
        const std::size_t end = link->contents.find('\0');
        ASSERT_NE(end, std::string_view::npos);
        const std::string name(link->contents.substr(0, end));
        // The section is the name, its NUL, padding to a multiple of four, then four bytes of
        // checksum. A name of 17 characters has its NUL at 17, so the checksum is at 21 rounded
        // down, 20, and the section is 24 bytes long.
        const std::size_t crc_at = (end + 4) & ~std::size_t{3};
        ASSERT_EQ(link->contents.size(), crc_at + 4);
        std::uint32_t recorded;
        std::memcpy(&recorded, link->contents.data() + crc_at, sizeof recorded);

        const fs::path debug_file = it->path().parent_path() / ".debug" / name;
        ASSERT_TRUE(fs::is_regular_file(debug_file)) << debug_file;
        const std::string debug = qd::test::read_file(debug_file.string());
        // The checksum covers the whole debug file, not just its debug sections.
        EXPECT_EQ(crc32(debug), recorded) << debug_file << " is not the file the link names";
        const auto debug_sections = sections_of(debug);
        ASSERT_TRUE(debug_sections) << debug_file;
        const Section *info = find_section(*debug_sections, ".debug_info");
        ASSERT_NE(info, nullptr) << debug_file;
        EXPECT_FALSE(info->contents.empty()) << debug_file;
    }
    // The pane's library and its host, a program, a daemon and a plug-in bundle at least.
    for (const char *expected :
         {"Library/PreferencePanes/Quilldeck.prefPane/Contents/MacOS/Quilldeck",
          "Applications/System Preferences.app/Contents/MacOS/System Preferences",
          "usr/local/bin/qddriverctl", "usr/local/bin/qdsessiond",
          "System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/MacOS/"
          "TavrenholmMouseDriver"})
        EXPECT_TRUE(checked.count(expected)) << expected << " was not checked";
}

TEST(StagedBinaries, DebugLinkChecksumIsZlibsCrc32) {
    // Known values of CRC-32, so that a wrong table cannot pass the test above by accident.
    EXPECT_EQ(crc32(""), 0u);
    // Unlike the empty string, these nine digits go through the table.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

} // namespace
