// The about box's text and its list of installed components.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "about_text.h"
#include "kelvane_test/isolated_environment.h"
#include "tray_texts.h"

namespace kelvane_monitor {
namespace {

using kelvane_test::makeTempFolder;
using kelvane_test::writeFile;

// Fixed values for every about field let the expected texts be spelled out; installerVersion
// carries the component list that the templates place first.
AboutValues sample(const std::string& components) {
    AboutValues values;
    values.kelvaneName = "MZTKelvane";
    values.serverVersion = "1.0.23";
    values.monitorVersion = "1.0.24";
    values.publisher = "MZT";
    values.thisYear = "2031";
    values.installerVersion = components;
    return values;
}

TEST(AboutText, TemplatesAreFilled) {
    EXPECT_EQ(fillAboutText(trayText(kLanguageEnglish, TextSlot::AboutDebug),
                            sample("Signer Version:2.1 \n")),
              "Signer Version:2.1 \nMZTKelvane program version: 1.0.23 \n"
              "Monitor version: 1.0.24 \nCopyright (C) 2031 MZT");
    EXPECT_EQ(fillAboutText(trayText(kLanguageEnglish, TextSlot::AboutNormal), sample("")),
              "Copyright (C) 2031 MZT");
    // A marker inside a component's own text stays as it is.
    EXPECT_EQ(fillAboutText("=InstallerVersion=|=Publisher=", sample("=Publisher= ")),
              "=Publisher= |MZT");
    // Every marker of the Japanese debug template is replaced, so no '=' is left in the filled
    // text.
    const std::string filled =
        fillAboutText(trayText(kLanguageJapanese, TextSlot::AboutDebug), sample(""));
    EXPECT_EQ(filled.find('='), std::string::npos) << filled;
}

TEST(AboutText, ComponentsAreListedFromTheDataFolder) {
    const std::string data = makeTempFolder("about-data");
    // b-signer is created before a-reader, yet Card reader is listed first, so entries come out
    // sorted rather than in creation order.
    ASSERT_EQ(mkdir((data + "/b-signer").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((data + "/a-reader").c_str(), 0700), 0);
    // A display name one level down, in a-reader/inner, is still found, while a-reader's own
    // Version.txt without a DisplayName.txt adds no entry.
    ASSERT_EQ(mkdir((data + "/a-reader/inner").c_str(), 0700), 0);
    writeFile(data + "/b-signer/DisplayName.txt", "Signer\n");
    // The surrounding whitespace and line endings are trimmed: " 2.1\r\n" is listed as "2.1".
    writeFile(data + "/b-signer/Version.txt", " 2.1\r\n");
    writeFile(data + "/a-reader/inner/DisplayName.txt", "Card reader");
    writeFile(data + "/a-reader/inner/Version.txt", "0.9");
    // Folders without a display name and linked folders add nothing.
    writeFile(data + "/a-reader/Version.txt", "7");
    const std::string outside = makeTempFolder("about-outside");
    writeFile(outside + "/DisplayName.txt", "Outside");
    ASSERT_EQ(symlink(outside.c_str(), (data + "/c-link").c_str()), 0);
    ASSERT_EQ(
        symlink((outside + "/DisplayName.txt").c_str(), (data + "/b-signer/inner-link").c_str()),
        0);

    // Each entry reads "<display name> <label><version> \n"; neither the linked folder c-link nor
    // the linked DisplayName file inside b-signer contributes an entry.
    EXPECT_EQ(listComponents(data, "Version:"), "Card reader Version:0.9 \nSigner Version:2.1 \n");
    // A folder that does not exist and an empty path both give an empty list, not an error.
    EXPECT_EQ(listComponents(data + "/missing", "Version:"), "");
    EXPECT_EQ(listComponents("", "Version:"), "");
}

TEST(AboutText, ThisBuildNamesItsVersionsAndYear) {
    // The argument passes straight into installerVersion; the other fields come from the build, so
    // only their presence and the four-digit year are checked.
    const AboutValues values = aboutValuesOfThisBuild("list");
    EXPECT_EQ(values.kelvaneName, "MZTKelvane");
    EXPECT_FALSE(values.serverVersion.empty());
    EXPECT_FALSE(values.publisher.empty());
    EXPECT_EQ(values.thisYear.size(), 4u);
    EXPECT_EQ(values.installerVersion, "list");
}

} // namespace
} // namespace kelvane_monitor
