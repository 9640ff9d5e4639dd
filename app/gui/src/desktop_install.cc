/*
 * Writes the desktop integration files below a data folder the caller chooses. The entry, the MIME
 * XML and the icons are built in memory as strings, and `Put` then writes each one atomically,
 * making its folder first. `InstallDesktopIntegration` stops at the first file that fails, so
 * files written before it stay in place. The MIME cache is refreshed last, and only when the
 * updater can be found.
 */
#include "gui/desktop_install.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include "platform/file.h"
#include "platform/path.h"

namespace ovalin {
namespace {

// Quoted the way desktop files require for an argument of their Exec key.
std::string QuoteExec(const std::string& path) {
  // The whole path goes in one pair of double quotes, so a path with spaces stays a single
  // argument.
  std::string out = "\"";
  for (char c : path) {
    // The four characters the Exec quoting escapes each get two backslashes, because the desktop
    // file's string escaping then turns them into one. For example, /a$b becomes "/a\\$b" in the
    // file.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    out += c;
  }
  return out + "\"";
}

std::string DesktopEntry(const std::string& executable) {
  // The document types carry an icon only: what opening one should do is not settled, so the
  // entry does not claim them.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ovalin Folder\n"
         "GenericName=Information image folder\n"
         "Comment=Keeps web information images in tabs and keeps them up to date\n"
         "Exec=" + QuoteExec(executable) + "\n"
         "Icon=ovalin\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "StartupNotify=true\n";
}

// One XML file declares both document types. The icon names match the PNG file names written under
// mimetypes/, and the globs tie .qbf and .qbs to the two types.
std::string MimeXml() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"") + kTabMimeType + "\">\n"
         "    <comment>Ovalin Folder tab</comment>\n"
         "    <icon name=\"application-x-ovalin-tab\"/>\n"
         "    <glob pattern=\"*.qbf\"/>\n"
         "  </mime-type>\n"
         "  <mime-type type=\"" + kSkinMimeType + "\">\n"
         "    <comment>Ovalin Folder skin script</comment>\n"
         "    <icon name=\"application-x-ovalin-skin\"/>\n"
         "    <glob pattern=\"*.qbs\"/>\n"
         "  </mime-type>\n"
         "</mime-info>\n";
}

// A plain oval badge with a letter: the art comes with the skins.
std::string IconPng(int size, QColor colour, QChar letter) {
  // The image starts transparent, so only the badge shows. A plain RGB image would give the icon a
  // square background.
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(colour);
  painter.setPen(QPen(colour.darker(160), size / 16.0));
  // The ellipse is drawn from fractions of the size. At 48 pixels it sits at x 2.88, y 8.64 and
  // measures 42.24 by 30.72, with a 3-pixel outline. That makes it wider than tall and centred in
  // the square.
  painter.drawEllipse(QRectF(size * 0.06, size * 0.18, size * 0.88, size * 0.64));
  QFont font = painter.font();
  // The letter is half the icon's height: 24 pixels at size 48, and 8 at size 16.
  font.setPixelSize(size / 2);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString(letter));
  // The painter must end before the image is encoded, so every stroke is in the saved PNG.
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// `*error` is set only on failure. The message names the path but not whether the folder or the
// file could not be made.
bool Put(const std::string& path, const std::string& contents, std::string* error) {
  if (platform::CreateDirectories(platform::FolderOf(path)) &&
      platform::WriteFileAtomically(path, contents)) {
    return true;
  }
  *error = "cannot write " + path;
  return false;
}

}  // namespace

std::string DesktopDataHome() {
  const QString data = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is ignored and the home-folder default is used in its place.
  if (QDir::isAbsolutePath(data)) return data.toStdString();
  const QString home = QDir::homePath();
  return home.isEmpty() ? std::string() : (home + QStringLiteral("/.local/share")).toStdString();
}

bool InstallDesktopIntegration(const std::string& data_home, const std::string& executable,
                               std::string* error) {
  // Cleared first, so a caller that gets true finds an empty error.
  error->clear();
  const std::string root = data_home + "/";
  if (!Put(root + "applications/ovalin.desktop", DesktopEntry(executable), error) ||
      !Put(root + "mime/packages/ovalin.xml", MimeXml(), error)) {
    return false;
  }
  // Each size gets its own hicolor folder, for example icons/hicolor/48x48/, holding the program
  // icon under apps/ and the two document icons under mimetypes/.
  for (int size : {16, 32, 48, 128}) {
    const std::string folder =
        root + "icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) + "/";
    if (!Put(folder + "apps/ovalin.png", IconPng(size, QColor(0x2e, 0x7d, 0x9a), u'O'), error) ||
        !Put(folder + "mimetypes/application-x-ovalin-tab.png",
             IconPng(size, QColor(0xd0, 0x8a, 0x1c), u'T'), error) ||
        !Put(folder + "mimetypes/application-x-ovalin-skin.png",
             IconPng(size, QColor(0x6a, 0x4c, 0x9c), u'S'), error)) {
      return false;
    }
  }
  const QString updater = QStandardPaths::findExecutable(QStringLiteral("update-mime-database"));
  if (!updater.isEmpty()) {
    // Blocks until the updater ends. Its exit status is not checked, so a failed refresh still
    // returns true.
    QProcess::execute(updater, {QString::fromStdString(root + "mime")});
  }
  return true;
}

}  // namespace ovalin
