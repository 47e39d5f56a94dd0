/*
 * Tests the settings document in four parts. config_text turns a Config into a two-line TOML text,
 * choosing a quoting form for each location. Config::save writes that text through a temporary
 * file and Config::load reads it back. keep_beside copies an existing file aside, and
 * config_file_path finds the file's place from environment variables. The save tests check that a
 * failed write leaves the old file whole, that symbolic links are kept and written through, and
 * that no temporary file remains. The load tests list accepted and refused documents with the
 * error variant and message each produces.
 */
#include "workspace/config.hpp"

#include "holdkit/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace mediahold::workspace {
namespace {

namespace fs = std::filesystem;
using holdkit::testing::TempDir;

// Locations keep the given order, duplicates included.
Config config_of(std::vector<std::string> locations) {
    Config config;
    for (auto& location : locations) config.workspaces.locations.emplace_back(std::move(location));
    return config;
}

// Binary mode keeps carriage returns and a leading byte order mark visible, as the save checks
// need.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Sets an environment variable for the life of the object, then restores it.
class EnvVar {
public:
    // The previous value is remembered, if there was one, before it is changed; a nullopt value
    // unsets the variable for the object's life.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the remembered value, or unsets the variable when it had none before.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Holds the caller's pointer, not a copy, so the name must outlive the object, as the string
    // literals passed here do.
    const char* name_;
    std::optional<std::string> old_;
};

struct QuotingCase {
    std::vector<std::string> locations;
    std::string line;  // the second line, without its line feed
};

TEST(ConfigText, WritesTheTwoLinesWithEachStringInItsQuotingForm) {
    // The cases show how the form is chosen. Text that basic double quotes can hold without
    // escapes stays in double quotes, as with "Shows" or "it's". Text that needs a backslash or
    // double-quote escape goes in single quotes if a literal string can hold it. It goes in triple
    // single quotes if it also has a single quote, as with a path containing a backslash and an
    // apostrophe. Otherwise it uses double quotes with escapes, as for a trailing single quote,
    // three quotes, a line feed or control characters.
    const std::vector<QuotingCase> cases = {
        {{}, "locations = []"},
        {{R"(\\?\C:\Shows\Easter)", R"(\\?\D:\Media)"}, R"(locations = ['\\?\C:\Shows\Easter', '\\?\D:\Media'])"},
        {{R"(C:\Bob's Show)"}, R"(locations = ['''C:\Bob's Show'''])"},
        {{R"(C:\Show')"}, R"(locations = ["C:\\Show'"])"},
        {{"Shows"}, R"(locations = ["Shows"])"},
        {{"/home/ada/Shows/Easter"}, R"(locations = ["/home/ada/Shows/Easter"])"},
        {{R"(say "hi")"}, R"(locations = ['say "hi"'])"},
        {{"tab\there\\"}, "locations = ['tab\there\\']"},
        {{"bell\x01\\"}, R"(locations = ["bell\u0001\\"])"},
        {{"del\x7f"}, R"(locations = ["del\u007F"])"},
        {{R"(three'''\quotes)"}, R"(locations = ["three'''\\quotes"])"},
        {{"line\nfeed\\"}, R"(locations = ["line\nfeed\\"])"},
        {{"\b\f\r\t"}, R"(locations = ["\b\f\r\t"])"},
        {{"it's"}, R"(locations = ["it's"])"},
        {{"a", "a", "b"}, R"(locations = ["a", "a", "b"])"},
        {{"caf\xc3\xa9/\xe2\x82\xac"}, "locations = [\"caf\xc3\xa9/\xe2\x82\xac\"]"},
    };
    for (const QuotingCase& c : cases) {
        auto text = config_text(config_of(c.locations));
        ASSERT_TRUE(text) << c.line;
        // The text is the table header and one locations line, each ended by a single line feed.
        EXPECT_EQ(*text, "[workspaces]\n" + c.line + "\n");
    }
}

TEST(ConfigText, RefusesALocationThatIsNotUnicode) {
    // One invalid UTF-8 location fails the whole text, even though the other location is fine.
    auto text = config_text(config_of({"ok", "bad\xff"}));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "Can't write toml file: path contains invalid UTF-8 characters");
    EXPECT_EQ(text.error().debug(), R"(Serialization("path contains invalid UTF-8 characters"))");
}

TEST(Config, SavedListsReadBackUnchangedThroughTheTomlReader) {
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    const std::vector<std::vector<std::string>> lists = {
        {},
        {R"(\\?\C:\Shows\Easter)", R"(\\?\D:\Media)"},
        {R"(C:\Bob's Show)", R"(C:\Show')", "Shows", R"(say "hi")", "tab\there\\", "bell\x01\\", "del\x7f"},
        {R"(three'''\quotes)", "line\nfeed\\", "\b\f\r\t", "it's", "'lead\\", "''two\\", "x", "x", ""},
        {"/home/ada/Shows", "caf\xc3\xa9", "\xf0\x9f\x8e\xac film", "back\\slash", "quote\"", "dq\"\\'"},
    };
    // Each list goes through save and load and must come back equal. The stored bytes must equal
    // config_text exactly, with line feeds only and no byte order mark. The lists include an empty
    // string, duplicates and leading single quotes.
    for (const auto& list : lists) {
        const Config config = config_of(list);
        ASSERT_TRUE(Config::save(file, config));
        auto loaded = Config::load(file);
        ASSERT_TRUE(loaded) << loaded.error().display() << "\n" << read_file(file);
        EXPECT_EQ(loaded->workspaces.locations, config.workspaces.locations) << read_file(file);
        const std::string bytes = read_file(file);
        EXPECT_EQ(bytes, *config_text(config));
        EXPECT_EQ(bytes.find('\r'), std::string::npos);
        EXPECT_FALSE(bytes.starts_with("\xef\xbb\xbf"));
    }
}

TEST(Config, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    TempDir dir;
    // The parent folders do not exist yet, so save has to create them.
    const fs::path file = dir.path() / "Halcyforge/Quorvane" / "media-manager.toml";
    ASSERT_TRUE(Config::save(file, config_of({"/a"})));
    ASSERT_TRUE(Config::save(file, config_of({"/b", "/c"})));
    EXPECT_EQ(read_file(file), "[workspaces]\nlocations = [\"/b\", \"/c\"]\n");
    // After two saves the folder holds only the settings file, so no temporary file from either
    // write remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Config, SaveThatFailsHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    const Config old = config_of({"/srv/shows/one", "/srv/shows/two"});
    ASSERT_TRUE(Config::save(file, old));
    const std::string old_text = read_file(file);

    // A file-size limit cuts the new file's write short, as a full disk would.
    Config bigger = old;
    for (int i = 0; i < 20; ++i) bigger.workspaces.locations.emplace_back("/srv/shows/extra-" + std::to_string(i));
    // Without ignoring SIGXFSZ, going over the limit would end the process instead of making the
    // write fail with EFBIG, error 27.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // The limit only affects writes made after it is set. The old file was saved beforehand, and
    // the list with twenty extra locations is far over 64 bytes.
    limited.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto saved = Config::save(file, bigger);
    // Limit and handler are restored right after the save, before any check that could end the
    // test early.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(saved);
    ASSERT_NE(saved.error().get_if<ConfigError::IO>(), nullptr) << saved.error().debug();
    EXPECT_EQ(saved.error().display(), "IO error: File too large (os error 27)");
    // The failed write must not have touched the existing file, which still loads as the old list.
    EXPECT_EQ(read_file(file), old_text);
    auto loaded = Config::load(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->workspaces.locations, old.workspaces.locations);
    // Only the settings file remains, so the partly written temporary file was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Config, SaveWritesThroughASymbolicLinkAndKeepsIt) {
    TempDir dir;
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    const fs::path settings = dir.path() / "settings";
    fs::create_directories(settings);
    const fs::path file = settings / "media-manager.toml";
    // Absolute and relative targets, a chain of links, and a target that does not exist yet.
    const std::vector<std::pair<fs::path, fs::path>> links = {
        {shared / "absolute.toml", shared / "absolute.toml"},
        {"../shared/relative.toml", shared / "relative.toml"},
        {"chain", shared / "chained.toml"},
    };
    // Each case recreates both links, and chain always points at chained.toml, so the third case
    // goes through two links to its target.
    for (const auto& [link_text, target] : links) {
        fs::remove(file);
        fs::remove(settings / "chain");
        fs::create_symlink(link_text, file);
        fs::create_symlink("../shared/chained.toml", settings / "chain");
        ASSERT_TRUE(Config::save(file, config_of({"/a"}))) << link_text;
        ASSERT_TRUE(Config::save(file, config_of({"/b"}))) << link_text;
        EXPECT_TRUE(fs::is_symlink(file)) << link_text;
        // The link's text is unchanged, so save wrote through to the target instead of putting a
        // regular file in the link's place.
        EXPECT_EQ(fs::read_symlink(file), link_text);
        EXPECT_EQ(read_file(target), "[workspaces]\nlocations = [\"/b\"]\n") << link_text;
    }
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings), fs::directory_iterator()), 2);
    // shared holds just the three targets, and settings holds only the two links.
    EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 3);
}

TEST(Config, SaveSkipsTemporaryNamesAnEarlierProcessLeft) {
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    // Leftovers of a run that had this process's pid, as happens in containers.
    std::vector<fs::path> stale;
    // Leaves 1000 leftover files named with this process's pid and suffixes 0 to 999.
    for (int i = 0; i < 1000; ++i) {
        fs::path temp = file;
        temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i);
        write_file(temp, "stale");
        stale.push_back(temp);
    }
    ASSERT_TRUE(Config::save(file, config_of({"/a"})));
    EXPECT_EQ(read_file(file), "[workspaces]\nlocations = [\"/a\"]\n");
    // Save picked a name outside the leftovers and did not overwrite or remove any of them.
    for (const fs::path& temp : stale) ASSERT_EQ(read_file(temp), "stale") << temp;
}

TEST(Config, KeepBesideCopiesTheFileAsItStands) {
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    const fs::path kept = dir.path() / "media-manager.toml.unreadable";
    const std::string unreadable = "[workspaces\nlocations = ['caf\xe9']\n";
    write_file(file, unreadable);
    write_file(kept, "an older copy");
    // The copy goes to the name with .unreadable appended, replacing the older copy there, and the
    // bytes are copied as stored, even though they are neither valid TOML nor UTF-8.
    auto copied = keep_beside(file);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, kept);
    EXPECT_EQ(read_file(kept), unreadable);
    EXPECT_EQ(read_file(file), unreadable);

    // A missing source is reported as an IO error rather than producing an empty copy.
    auto missing = keep_beside(dir.path() / "absent.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

struct Accepted {
    std::string document;
    std::vector<std::string> locations;
};

TEST(Config, ReadsEveryAcceptedFormOfTheDocument) {
    // The table may be a header section or an inline table. It may also be an array whose first
    // element is read as the locations list, with the remaining elements ignored. Other keys and
    // tables are skipped, and order, duplicates and paths such as ./y/../z are kept unnormalized.
    // A trailing comma and a leading byte order mark are allowed.
    const std::vector<Accepted> cases = {
        {"[workspaces]\nlocations = []\n", {}},
        {"[workspaces]\nlocations = ['C:\\A', \"rel\"]\n", {"C:\\A", "rel"}},
        {"workspaces = { locations = ['C:\\A'] }\n", {"C:\\A"}},
        {"workspaces = [['/a', '/b'], 'ignored', 3]\n", {"/a", "/b"}},
        {"title = 'x'\n[workspaces]\nlocations = ['b', 'a', 'b']\nextra = 1\n[other]\nk = 2\n", {"b", "a", "b"}},
        {"[workspaces]\nlocations = [\n  '/x',\n  './y/../z',\n]\n", {"/x", "./y/../z"}},
        // Non-ASCII text in comments, quoted keys and every string form.
        {"# caf\xc3\xa9\n\"k\xc3\xa9\" = \"\\\"\xc3\xa9\"\nm = \"\"\"\xc3\xa9\"\"\"\"\"\n"
         "[workspaces] # \xe3\x80\x81\nlocations = ['\xef\xbb\x9f', '''x\xc3\xa9''']\n",
         {"\xef\xbb\x9f", "x\xc3\xa9"}},
        {"\xef\xbb\xbf[workspaces]\nlocations = []\n", {}},
        // Kept as written; opening such a location is refused where paths are made canonical.
        {"[workspaces]\nlocations = [\"/show\\u0000/junk\"]\n", {std::string("/show\0/junk", 11)}},
    };
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    for (const Accepted& c : cases) {
        write_file(file, c.document);
        auto loaded = Config::load(file);
        ASSERT_TRUE(loaded) << c.document << loaded.error().display();
        // Expected strings become paths because loaded locations are fs::path values.
        std::vector<fs::path> expected(c.locations.begin(), c.locations.end());
        EXPECT_EQ(loaded->workspaces.locations, expected) << c.document;
    }
}

struct Refused {
    std::string document;
    std::string text;  // part of the reader's text
};

TEST(Config, RefusesDocumentsThatAreNotSettings) {
    // Type errors name where they occur, as workspaces.locations[1] for the integer in the list.
    // Syntax errors give a line and column. A non-ASCII character outside strings is reported at
    // the character itself, column 19 in the café case, not where the stray text begins at column
    // 16.
    const std::vector<Refused> cases = {
        {"", "missing field `workspaces`"},
        {"[workspaces]\n", "missing field `locations`"},
        {"[other]\nlocations = []\n", "missing field `workspaces`"},
        {"workspaces = 1\n", "invalid type: integer"},
        {"workspaces = []\n", "invalid length 0"},
        {"workspaces = [1]\n", "invalid type: integer"},
        {"[workspaces]\nlocations = '/a'\n", "invalid type: string, expected a sequence"},
        {"[workspaces]\nlocations = ['/a', 2]\n", "workspaces.locations[1]"},
        {"[workspaces]\nlocations = [['/a']]\n", "invalid type: array"},
        {"[workspaces\nlocations = []\n", "line 1"},
        {"[workspaces]\nlocations = ['/a'\n", "line 2"},
        {std::string("[\0eeo", 5), "line 1"},
        {"[[[workspaces]]\nlocations = []\n", "line 1"},
        {"\xef\xbb\x9f[", "line 1, column 1"},
        {"[workspaces]\nlocations = [] caf\xc3\xa9\n", "line 2, column 19: unexpected character outside a string"},
        {"\xc3\xa9 = 1\n[workspaces]\nlocations = []\n", "line 1, column 1"},
        {std::string("[workspaces]\nlocations = ['/a\0']\n", 32), "line 2"},
        // An escaped line feed inside a string still ends a line.
        {"a = \"\"\"x\\\ny\"\"\"\n\xc3\xa9 = 1\n", "line 3, column 1"},
        {"a = \"\"\"\\\n\\\n\"\"\"\n\xc3\xa9 = 1\n", "line 4, column 1"},
    };
    TempDir dir;
    const fs::path file = dir.path() / "media-manager.toml";
    for (const Refused& c : cases) {
        write_file(file, c.document);
        auto loaded = Config::load(file);
        ASSERT_FALSE(loaded) << c.document;
        const auto* refused = loaded.error().get_if<ConfigError::Deserealizarion>();
        ASSERT_NE(refused, nullptr) << loaded.error().debug();
        // Only part of the message is matched; display must be the fixed prefix followed by the
        // whole message.
        EXPECT_NE(refused->message.find(c.text), std::string::npos) << c.document << " -> " << refused->message;
        EXPECT_EQ(loaded.error().display(), "Can't read toml file: " + refused->message);
        EXPECT_TRUE(loaded.error().debug().starts_with("Deserealizarion(\"")) << loaded.error().debug();
    }
}

// A missing file is an IO error carrying the OS code, 2 here.
TEST(Config, AMissingOrNonUnicodeFileIsAnIoError) {
    TempDir dir;
    auto missing = Config::load(dir.path() / "absent.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().debug(),
              R"(IO(Os { code: 2, kind: NotFound, message: "No such file or directory" }))");

    const fs::path file = dir.path() / "latin1.toml";
    write_file(file, "[workspaces]\nlocations = ['caf\xe9']\n");
    auto latin1 = Config::load(file);
    ASSERT_FALSE(latin1);
    EXPECT_NE(latin1.error().get_if<ConfigError::IO>(), nullptr);
    // Invalid UTF-8 in the file is an IO error raised before parsing, unlike a NUL or a syntax
    // error, which are refused as Deserealizarion.
    EXPECT_EQ(latin1.error().display(), "IO error: stream did not contain valid UTF-8");
}

// The path is XDG_DATA_HOME with a fixed folder and file name appended. With neither XDG_DATA_HOME
// nor HOME set, no folder can be found and the ConfigFolder error results.
TEST(ConfigFilePath, LiesBelowTheRoamingFolderOrIsConfigFolder) {
    {
        EnvVar data("XDG_DATA_HOME", "/data/home");
        auto path = config_file_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->native(), "/data/home/Halcyforge/Quorvane/media-manager.toml");
    }
    {
        // Each block scopes its EnvVar objects, so the variables are restored before the next
        // block or test.
        EnvVar data("XDG_DATA_HOME", std::nullopt);
        EnvVar home("HOME", std::nullopt);
        auto path = config_file_path();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().display(), "Can't determine config folder location");
        EXPECT_EQ(path.error().debug(), "ConfigFolder");
    }
}

}  // namespace
}  // namespace mediahold::workspace
