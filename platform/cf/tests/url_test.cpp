#include "qd_url.h"

#include "qd_test_env.h"

#include <gtest/gtest.h>

using namespace qd::cf;

TEST(Paths, Components) {
    struct Case {
        const char *path, *last, *parent;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b"},
        {"/a/b/", "b", "/a"},
        {"/a", "a", "/"},
        {"/", "/", "/"},
        {"c", "c", ""},
        {"", "", ""},
        {"a/b", "b", "a"},
        {"//a//b//", "b", "//a"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
        EXPECT_EQ(deleting_last_path_component(c.path), c.parent) << c.path;
    }
    EXPECT_EQ(appending_path_component("/a/", "b"), "/a/b");
    EXPECT_EQ(appending_path_component("/", "b"), "/b");
    EXPECT_EQ(appending_path_component("", "b"), "b");
    EXPECT_EQ(appending_path_component("/a", "/b"), "/a/b");
    EXPECT_EQ(path_extension("/x/Quilldeck_Default.plist"), "plist");
    EXPECT_EQ(path_extension("/x/a.tar.gz"), "gz");
    EXPECT_EQ(path_extension("/x/.profile"), "");
    EXPECT_EQ(path_extension("/x.app/y"), "");
    EXPECT_EQ(deleting_path_extension("/x/QDDevices.qddev"), "/x/QDDevices");
    EXPECT_EQ(path_components("/a//b/"), (std::vector<std::string>{"/", "a", "b"}));
    EXPECT_EQ(path_components("Info/Label"), (std::vector<std::string>{"Info", "Label"}));
}

TEST(Paths, TildeAndStandardising) {
    qd::test::ScratchRoot scratch;
    EXPECT_EQ(expanding_tilde("~"), scratch.home());
    EXPECT_EQ(expanding_tilde("~/Library"), scratch.home() + "/Library");
    EXPECT_EQ(expanding_tilde("~root/x").substr(0, 1), "/");
    EXPECT_EQ(expanding_tilde("~no-such-user-here/x"), "~no-such-user-here/x");
    EXPECT_EQ(expanding_tilde("/a/~"), "/a/~");
    EXPECT_EQ(standardizing_path("~/a/./b/../c/"), scratch.home() + "/a/c");
    EXPECT_EQ(standardizing_path("/../a//b/.."), "/a");
    EXPECT_EQ(standardizing_path("a/../../b"), "../b");
    EXPECT_EQ(standardizing_path("/"), "/");
}

TEST(FileUrls, RoundTrip) {
    EXPECT_EQ(file_url_from_path("/Applications/Tavrenholm Freshline.app", true),
              "file:///Applications/Tavrenholm%20Freshline.app/");
    EXPECT_EQ(file_url_from_path("/a/Café#1"), "file:///a/Caf%C3%A9%231");
    EXPECT_EQ(path_from_file_url("file:///a/Caf%C3%A9%231"), "/a/Café#1");
    EXPECT_EQ(path_from_file_url("file://localhost/x/y/"), "/x/y");
    EXPECT_EQ(path_from_file_url("FILE:///x?query"), "/x");
    EXPECT_FALSE(path_from_file_url("http://host/x"));
    EXPECT_FALSE(path_from_file_url("file://otherhost/x"));
    EXPECT_FALSE(path_from_file_url("file:///a%00b"));
    EXPECT_EQ(file_url_from_path("rel").substr(0, 8), "file:///");
}
