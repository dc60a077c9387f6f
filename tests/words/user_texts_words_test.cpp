// Every text the pane, the agent and the status item show comes from a strings table, an
// interface file, the agent's nib or the help book. A Linux user reads Ctrl, Alt, Super and
// Shift, and "the system tray" or "the panel": none of those texts may name the keys or the
// menu bar as another desktop does. (The preference file's own grammar is not a text shown.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = QD_SOURCE_DIR;

// The folders whose resources the programs show.
const char *const kResourceRoots[] = {"pane/resources", "agent/resources", "menuextra/resources",
                                      "resources/Strings"};

// Words no shown text may use, as whole words.
const char *const kForeignWords[] = {"Option",   "Command",  "Cmd",    "Control",
                                     "menu bar", "menu-bar", "menubar"};

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values of a strings table (`"key" = "value";`), comments left out.
std::vector<std::string> strings_values(const std::string &text) {
    std::vector<std::string> values;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", at + 2);
            at = end == std::string::npos ? text.size() : end + 2;
            continue;
        }
        if (text[at] != '"') {
            ++at;
            continue;
        }
        std::string quoted;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size())
                ++at;
            quoted += text[at];
        }
        ++at;
        // The second string of a pair is the value.
        std::size_t next = at;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t'))
            ++next;
        if (next < text.size() && text[next] == ';')
            values.push_back(quoted);
    }
    return values;
}

// The contents of every <string> element (interface files, nibs).
std::vector<std::string> xml_strings(const std::string &text) {
    std::vector<std::string> values;
    const std::string open = "<string>", close = "</string>";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const std::size_t end = text.find(close, at);
        if (end == std::string::npos)
            break;
        values.push_back(text.substr(at, end - at));
        at = end;
    }
    return values;
}

bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first foreign word `text` uses as a whole word, or "".
std::string foreign_word_in(std::string_view text) {
    for (const char *word : kForeignWords) {
        const std::string_view w(word);
        for (std::size_t at = text.find(w); at != std::string_view::npos;
             at = text.find(w, at + 1)) {
            const bool starts = at == 0 || !is_word_char(text[at - 1]);
            const bool ends = at + w.size() == text.size() || !is_word_char(text[at + w.size()]);
            if (starts && ends)
                return std::string(w);
        }
    }
    return {};
}

std::vector<std::string> shown_texts(const fs::path &path) {
    const std::string ext = path.extension().string();
    const std::string text = read_all(path);
    if (ext == ".strings")
        return strings_values(text);
    if (ext == ".ui" || ext == ".nib")
        return xml_strings(text);
    if (ext == ".html")
        return {text};
    return {};
}

TEST(UserTextsWords, FinderSeesWholeWordsOnly) {
    const struct {
        const char *text;
        const char *found;
    } cases[] = {
        {"Option-Click", "Option"}, {"Cmd+Q", "Cmd"},   {"Show it in the menu bar", "menu bar"},
        {"Alt+Click", ""},          {"Controls", ""},   {"Commander", ""},
        {"the system tray", ""},    {"Ctrl+Shift", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(foreign_word_in(c.text), c.found) << c.text;
    EXPECT_EQ(strings_values("/* \"Option\" */\n\"keyA\" = \"Alt+\";\n\"keyB\" = \"a \\\"q\\\"\";"),
              (std::vector<std::string>{"Alt+", "a \"q\""}));
}

TEST(UserTextsWords, NoShownTextNamesAnotherDesktopsKeysOrMenuBar) {
    int files = 0;
    for (const char *root : kResourceRoots) {
        ASSERT_TRUE(fs::is_directory(kSource / root)) << root;
        for (const auto &entry : fs::recursive_directory_iterator(kSource / root)) {
            if (!entry.is_regular_file())
                continue;
            const std::vector<std::string> texts = shown_texts(entry.path());
            if (!texts.empty())
                ++files;
            for (const std::string &text : texts) {
                EXPECT_EQ(foreign_word_in(text), "")
                    << fs::relative(entry.path(), kSource).string() << ": \"" << text << "\"";
            }
        }
    }
    // The pane's strings table, its interface files, the help book and the agent's nib at least.
    EXPECT_GT(files, 10);
}

} // namespace
