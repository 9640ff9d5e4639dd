/*
 * Installs the desktop entry, icons and document types into a temporary data home. It then checks
 * the entry text, the icon files, the verdict of desktop-file-validate and the MIME types Qt
 * resolves by extension.
 */
#include "gui/desktop_install.h"

#include <gtest/gtest.h>

#include <QMimeDatabase>
#include <QStandardPaths>
#include <filesystem>

#include "test_support/child_process.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace ovalin {
namespace {

namespace fs = std::filesystem;

TEST(DesktopInstallTest, InstallsAValidEntryAndTheDocumentTypes) {
  test_support::TempFolder temp("desktop-install");
  const std::string data = temp.Child("data home");  // a blank in the path on purpose
  // Pointing XDG_DATA_HOME at the same folder lets QMimeDatabase below find the installed types.
  test_support::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  std::string error;
  ASSERT_TRUE(InstallDesktopIntegration(data, "/opt/ovalin folder/ovalin", &error)) << error;

  const std::string entry = test_support::ReadTextFile(data + "/applications/ovalin.desktop");
  // The blank in the program path requires the Exec value in quotes.
  EXPECT_NE(entry.find("Exec=\"/opt/ovalin folder/ovalin\"\n"), std::string::npos) << entry;
  for (const char* icon : {"apps/ovalin.png", "mimetypes/application-x-ovalin-tab.png",
                           "mimetypes/application-x-ovalin-skin.png"}) {
    // More than 100 bytes shows that each icon file holds image data, not just that it exists.
    EXPECT_GT(fs::file_size(data + "/icons/hicolor/48x48/" + icon), 100u) << icon;
  }

  const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
  ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate (desktop-file-utils) is missing";
  test_support::ChildProcess validate;
  ASSERT_TRUE(validate.Start(validator.toStdString().c_str(), {data + "/applications/ovalin.desktop"}));
  std::string complaints;
  // Every line the validator prints is collected until ChildProcess reports no more output; any
  // line fails the test even when the exit code is 0.
  for (std::string line; (line = validate.ReadLine()) != test_support::kNoAnswer;) complaints += line + "\n";
  EXPECT_EQ(validate.Finish(), 0) << complaints;
  EXPECT_EQ(complaints, "");

  QMimeDatabase mime;
  EXPECT_EQ(mime.mimeTypeForFile(QStringLiteral("news.qbf"), QMimeDatabase::MatchExtension).name(),
            QString::fromLatin1(kTabMimeType));
  EXPECT_EQ(mime.mimeTypeForFile(QStringLiteral("skin.qbs"), QMimeDatabase::MatchExtension).name(),
            QString::fromLatin1(kSkinMimeType));
}

}  // namespace
}  // namespace ovalin
