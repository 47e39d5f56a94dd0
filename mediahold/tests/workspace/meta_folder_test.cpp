#include "workspace/meta_folder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mediahold::workspace {
namespace {

TEST(MetaFolderName, WindowsFormGivesTheDocumentedNames) {
    EXPECT_EQ(meta_folder_name(R"(\\?\C:\Shows\Demo)", PathForm::Windows), "Demo-6948460896174350421");
    EXPECT_EQ(meta_folder_name(R"(\\?\C:\Demo)", PathForm::Windows), "Demo-12689091014066584534");
    EXPECT_EQ(meta_folder_name(R"(\\?\UNC\server\share\Shows\Demo)", PathForm::Windows),
              "Demo-11629460018303761738");
}

TEST(MetaFolderHash, WindowsFormIgnoresOnlyTheDriveLetterCase) {
    EXPECT_EQ(meta_folder_hash_windows(R"(\\?\c:\Shows\Demo)"), meta_folder_hash_windows(R"(\\?\C:\Shows\Demo)"));
    EXPECT_NE(meta_folder_hash_windows(R"(\\?\C:\shows\Demo)"), meta_folder_hash_windows(R"(\\?\C:\Shows\Demo)"));
    EXPECT_NE(meta_folder_hash_windows(R"(\\?\C:\Shows\demo)"), meta_folder_hash_windows(R"(\\?\C:\Shows\Demo)"));
    // Separators and empty components are not hashed, component lengths are.
    EXPECT_EQ(meta_folder_hash_windows(R"(\\?\C:\Shows\\Demo\)"), meta_folder_hash_windows(R"(\\?\C:\Shows\Demo)"));
    EXPECT_NE(meta_folder_hash_windows(R"(\\?\C:\a\bc)"), meta_folder_hash_windows(R"(\\?\C:\ab\c)"));
    // Outside the verbatim kinds "/" separates and "." components drop out.
    EXPECT_EQ(meta_folder_hash_windows(R"(C:\Shows/./Demo)"), meta_folder_hash_windows(R"(C:\Shows\Demo)"));
    EXPECT_NE(meta_folder_hash_windows(R"(C:\Shows\Demo)"), meta_folder_hash_windows(R"(\\?\C:\Shows\Demo)"));
}

TEST(MetaFolderName, RootsHaveNoName) {
    EXPECT_EQ(meta_folder_name(R"(\\?\C:\)", PathForm::Windows), std::nullopt);
    EXPECT_EQ(meta_folder_name(R"(\\?\UNC\server\share)", PathForm::Windows), std::nullopt);
    EXPECT_EQ(meta_folder_name("/"), std::nullopt);
    EXPECT_EQ(meta_folder_name(""), std::nullopt);
}

struct PosixCase {
    std::string a;
    std::string b;
    bool same;
};

TEST(MetaFolderHash, PosixFormTable) {
    const std::vector<PosixCase> cases = {
        {"/home/ada/Shows/Demo", "/home/ada/Shows/Demo", true},
        {"/home/ada/Shows/Demo", "/home//ada/Shows/Demo/", true},
        {"/home/ada/Shows/Demo", "/home/ada/./Shows/Demo/.", true},
        {"/a/bc", "/ab/c", false},
        // "\" is an ordinary byte of a POSIX name.
        {"/a\\b", "/a/b", false},
        {"/Shows/Demo", "/Shows/demo", false},
        // No drive letters on POSIX: case counts everywhere.
        {"/c:/x", "/C:/x", false},
        {"/Shows/Demo", "/Shows/Demo2", false},
    };
    for (const PosixCase& c : cases) {
        EXPECT_EQ(meta_folder_hash_posix(c.a) == meta_folder_hash_posix(c.b), c.same) << c.a << " vs " << c.b;
    }
    // The POSIX form of a path that has no Windows prefix and no "\" is the Windows form's "none" kind
    // with "/" separators, so both forms agree on it.
    EXPECT_EQ(meta_folder_hash_posix("/home/ada/Shows/Demo"), meta_folder_hash_windows("/home/ada/Shows/Demo"));
    EXPECT_EQ(meta_folder_hash("/x/y"), meta_folder_hash_posix("/x/y"));
}

TEST(MetaFolderName, PosixNameIsTheLastComponentAndTheDecimalHash) {
    const std::string path = "/home/ada/Shows/Demo";
    EXPECT_EQ(meta_folder_name(path), "Demo-" + std::to_string(meta_folder_hash_posix(path)));
    EXPECT_EQ(meta_folder_name("/srv/back\\slash"), "back\\slash-" + std::to_string(meta_folder_hash_posix("/srv/back\\slash")));
    // A name that is not UTF-8 shows U+FFFD in its place.
    EXPECT_EQ(meta_folder_name("/srv/caf\xe9"), "caf\xef\xbf\xbd-" + std::to_string(meta_folder_hash_posix("/srv/caf\xe9")));
}

}  // namespace
}  // namespace mediahold::workspace
