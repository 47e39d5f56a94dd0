#include <gtest/gtest.h>

#include <string>

#include "holdkit/path_rules.hpp"

namespace {

namespace win = holdkit::path_rules::windows;
namespace posix = holdkit::path_rules::posix;

// One equality row; equal is the expected result for both (a, b) and (b, a).
struct EqualCase {
    std::string a;
    std::string b;
    bool equal;
};

TEST(WindowsPathEquality, ComparesComponents) {
    const EqualCase cases[] = {
        {R"(C:\Show\Media\clip.mov)", R"(C:\Show\Media\clip.mov)", true},
        {R"(C:\Show\Media\clip.mov)", R"(c:\Show\Media\clip.mov)", true},    // drive letter case
        {R"(C:\Show\Media\clip.mov)", R"(C:\show\Media\clip.mov)", false},   // other letter case
        {R"(C:\Show\Media\clip.mov)", R"(C:/Show/Media/clip.mov)", true},    // either separator
        {R"(C:\Show\Media\)", R"(C:\Show\Media)", true},                     // trailing separator
        {R"(C:\Show\\Media)", R"(C:\Show\Media)", true},                     // empty component
        {R"(C:\Show\.\Media)", R"(C:\Show\Media)", true},                    // inner "."
        {R"(C:\Show\..\Media)", R"(C:\Media)", false},                       // ".." stays
        {R"(.\Media)", R"(Media)", false},                                   // leading "." counts
        {R"(Show\.\Media)", R"(Show\Media)", true},
        {R"(C:\Show)", R"(C:Show)", false},                                  // root matters
        {R"(\\?\C:\Show\Media)", R"(C:\Show\Media)", false},                 // verbatim drive differs
        {R"(\\?\C:\Show\Media)", R"(\\?\c:\Show\Media)", true},
        {R"(\\?\C:\Show\Media)", R"(\\?\C:\Show\Media\)", true},
        {R"(\\?\C:\Show/Media)", R"(\\?\C:\Show\Media)", false},             // "/" is no separator there
        {R"(\\?\C:\Show\.\Media)", R"(\\?\C:\Show\Media)", false},           // "." counts there
        {R"(\\server\share\clip.mov)", R"(//server/share/clip.mov)", true},
        {R"(\\server\share\clip.mov)", R"(\\Server\share\clip.mov)", false},
        {R"(\\server\share)", R"(\\server\share\)", true},
        {R"(\\?\UNC\server\share\a)", R"(\\server\share\a)", false},
        {R"(\\?\UNC\server\share\a)", R"(\\?\UNC\server\share\a\)", true},
        {R"(\\.\COM1)", R"(\\.\COM1\)", true},
        {"", "", true},
        {"a", "", false},
    };
    // Each row runs twice with swapped arguments, and the streamed text names the pair that
    // failed.
    for (const auto& c : cases) {
        EXPECT_EQ(win::paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(win::paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(WindowsVerbatimPrefix, RemovedOnlyWhereThePathStaysValid) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::string fits(253, 'a');      // 260 units with the prefix
    const std::string too_long(254, 'a');  // 261
    // The 261 breaks down as 7 prefix units, 120, a separator, 120, a separator and 12. That is
    // one past the 260 that fits allows, so the prefix must stay although no single component is
    // long.
    const std::string deep = R"(\\?\C:\)" + std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\" +
                             std::string(12, 'c');  // 261 units
    // The prefix is dropped only from a drive path that has a root. It stays for device names such
    // as con or lpt9 (also as CON.txt or "Con .txt"), names ending in a dot or space, "." or ".."
    // components, "/", ":", "*" or a control byte, an empty component, or more than 260 units.
    // console, con.tar.gz and .con do lose it.
    const Case cases[] = {
        {R"(\\?\C:\Users\me\AppData\Roaming\Database)", R"(C:\Users\me\AppData\Roaming\Database)"},
        {R"(\\?\d:\Show Folder\caf)" "\xc3\xa9", R"(d:\Show Folder\caf)" "\xc3\xa9"},
        {R"(\\?\C:\)", R"(C:\)"},
        {R"(\\?\C:\Show\con)", R"(\\?\C:\Show\con)"},
        {R"(\\?\C:\Show\CON.txt)", R"(\\?\C:\Show\CON.txt)"},
        {R"(\\?\C:\Show\Con .txt)", R"(\\?\C:\Show\Con .txt)"},
        {R"(\\?\C:\Show\lpt9)", R"(\\?\C:\Show\lpt9)"},
        {R"(\\?\C:\Show\console)", R"(C:\Show\console)"},
        {R"(\\?\C:\Show\con.tar.gz)", R"(C:\Show\con.tar.gz)"},
        {R"(\\?\C:\Show\.con)", R"(C:\Show\.con)"},
        {R"(\\?\C:\Show\dot.)", R"(\\?\C:\Show\dot.)"},
        {R"(\\?\C:\Show\blank )", R"(\\?\C:\Show\blank )"},
        {R"(\\?\C:\Show\.\x)", R"(\\?\C:\Show\.\x)"},
        {R"(\\?\C:\Show\..\x)", R"(\\?\C:\Show\..\x)"},
        {R"(\\?\C:\Show\a/b)", R"(\\?\C:\Show\a/b)"},
        {R"(\\?\C:\Show\a:b)", R"(\\?\C:\Show\a:b)"},
        {R"(\\?\C:\Show\a*b)", R"(\\?\C:\Show\a*b)"},
        {"\\\\?\\C:\\Show\\a\x01", "\\\\?\\C:\\Show\\a\x01"},
        {R"(\\?\C:\Show\\x)", R"(\\?\C:\Show\\x)"},
        {R"(\\?\C:\)" + fits, R"(C:\)" + fits},
        {R"(\\?\C:\)" + too_long, R"(\\?\C:\)" + too_long},
        {R"(\\?\C:\x\)" + std::string(256, 'b'), R"(\\?\C:\x\)" + std::string(256, 'b')},
        {deep, deep},
        {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
        {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
        {R"(\\?\C:)", R"(\\?\C:)"},
        {R"(C:\Show)", R"(C:\Show)"},
        {R"(\\server\share\x)", R"(\\server\share\x)"},
    };
    for (const auto& c : cases) EXPECT_EQ(win::remove_verbatim_prefix(c.path), c.expected) << c.path;
}

TEST(PosixPathEquality, ComparesComponents) {
    // The POSIX rows expect case to matter throughout and only "/" to separate. Empty and inner
    // "." components vanish, while ".." and a leading "." are kept, and a leading "//" compares
    // equal to "/".
    const EqualCase cases[] = {
        {"/show/Media/clip.mov", "/show/Media/clip.mov", true},
        {"/show/Media/clip.mov", "/Show/Media/clip.mov", false},
        {"/show/Media/", "/show/Media", true},
        {"/show//Media", "/show/Media", true},
        {"/show/./Media", "/show/Media", true},
        {"/show/../Media", "/Media", false},
        {"./Media", "Media", false},
        {"show/./Media", "show/Media", true},
        {"/show", "show", false},
        {"/show\\Media", "/show/Media", false},  // a backslash is an ordinary character
        {"//show", "/show", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(posix::paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(posix::paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(PosixVerbatimPrefix, PathsComeBackUnchanged) {
    EXPECT_EQ(posix::remove_verbatim_prefix("/home/me/.local/share/Database"), "/home/me/.local/share/Database");
    // A Windows verbatim path has no special meaning under the POSIX rules and comes back as
    // given.
    EXPECT_EQ(posix::remove_verbatim_prefix(R"(\\?\C:\x)"), R"(\\?\C:\x)");
    // The unqualified names are tried only with inputs that both rule sets treat alike, so these
    // checks hold whichever set they resolve to.
    EXPECT_EQ(holdkit::path_rules::remove_verbatim_prefix("/a/b"), "/a/b");
    EXPECT_TRUE(holdkit::path_rules::paths_equal("/a/b/", "/a//b"));
}

}  // namespace
