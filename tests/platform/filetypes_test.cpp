// File association and login item on real folders, with the real database tools and gio where they
// are installed.
#include "platform/filetypes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Returns the first PATH entry holding an executable of that name. Empty PATH entries are skipped
// rather than taken as the current folder, and the result is nullopt when PATH is unset or nothing
// matches. Tests use it to skip checks whose tools are absent.
std::optional<std::string> findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (auto dir : util::split(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reads an Exec value back the way a launcher does: the key file's string escapes first, then the
// quoting into arguments, then the %% field-code escape. Field codes such as %f stay as they are.
std::vector<std::string> parseExec(const std::string& value) {
  // First pass: undoes the key-file escapes into a plain string. A backslash at the very end has
  // no next character and is copied unchanged.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      // Launchers refuse a value with any other escape.
      static const std::map<char, char> kEscapes = {
          {'s', ' '}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'\\', '\\'}};
      auto e = kEscapes.find(value[++i]);
      // The message comes back as a one-element vector, so any comparison with the expected
      // arguments fails and prints it.
      if (e == kEscapes.end()) return {"invalid escape \\" + std::string(1, value[i])};
      unescaped += e->second;
    } else {
      unescaped += value[i];
    }
  }
  // Second pass: splits on spaces, with double quotes grouping an argument that may contain
  // spaces.
  std::vector<std::string> args;
  size_t i = 0;
  while (i < unescaped.size()) {
    if (unescaped[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (unescaped[i] == '"') {
      for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
        // Inside quotes a backslash takes the next character literally; for example, \" yields "
        // and does not end the argument.
        if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
        arg += unescaped[i];
      }
      // Steps past the closing quote. An unterminated quote simply runs to the end of the string.
      ++i;
    } else {
      for (; i < unescaped.size() && unescaped[i] != ' '; ++i) arg += unescaped[i];
    }
    std::string expanded;
    for (size_t k = 0; k < arg.size(); ++k) {
      expanded += arg[k];
      // Collapses each "%%" to a single "%", so "100%%" becomes "100%", while "%f" passes through
      // untouched.
      if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
    }
    args.push_back(expanded);
  }
  return args;
}

// Returns the rest of the first line starting with "key="; for example, "Exec=a b" gives "a b".
// Groups are ignored, so the first match anywhere in the entry wins.
std::optional<std::string> keyValue(const std::string& entry, const std::string& key) {
  for (auto line : util::split(entry, '\n'))
    if (util::startsWith(line, key + "=")) return std::string(line.substr(key.size() + 1));
  return std::nullopt;
}

// A file's identity and content state; the defaulted equality compares all three fields, so any
// rewrite or replacement shows up.
struct FileStamp {
  ino_t ino;
  int64_t mtimeNs;
  off_t size;
  bool operator==(const FileStamp&) const = default;
};

// Every file below `root` with its inode and modification time: a rewrite or a database rebuild
// changes one of them.
std::map<std::string, FileStamp> stamps(const std::string& root) {
  std::map<std::string, FileStamp> out;
  std::error_code ec;
  // If root cannot be opened, ec is set and the iterator equals the end iterator, so the result is
  // an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // lstat stamps links themselves, and folders are skipped because their times change whenever
    // entries are added.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Nanoseconds since the epoch: for example, 2 s and 5 ns gives 2000000005.
    out[it->path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size};
  }
  return out;
}

// Collects every path under root, folders included, whose last name contains part as a substring.
std::vector<std::string> filesNamed(const std::string& root, const std::string& part) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().find(part) != std::string::npos) found.push_back(it->path().string());
  return found;
}

class FileTypes : public ::testing::Test {
 protected:
  TempDir tmp;
  // tmp is declared first, so it already exists when paths is initialised from it; both folders
  // live in the temporary tree, never the user's real ones.
  platform::XdgPaths paths{tmp.sub("data"), tmp.sub("config")};

  std::string desktopFile() const { return paths.dataHome + "/applications/ferncast.desktop"; }
  std::string mimeXml() const { return paths.dataHome + "/mime/packages/ferncast-ferncast.xml"; }
  std::string globs2() const { return paths.dataHome + "/mime/globs2"; }
  std::string mimeApps() const { return paths.configHome + "/mimeapps.list"; }
  std::string autostart() const { return paths.configHome + "/autostart/ferncast.desktop"; }

  // A real program (gio ignores entries whose program is missing) that records its arguments in the
  // file named by $FERNCAST_TEST_ARGS.
  std::string makeExe(const std::string& dirName) {
    std::string dir = tmp.sub(dirName);
    testsupport::makeDirs(dir);
    // The space in the name makes every Exec line need quoting.
    std::string exe = dir + "/fern cast";
    // The script writes its argument count and then one argument per line to a .tmp file. It
    // renames that file into place so a poller never reads a half-written file. With the variable
    // unset it does nothing.
    writeFile(exe,
              "#!/bin/sh\n"
              "[ -n \"$FERNCAST_TEST_ARGS\" ] || exit 0\n"
              "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$FERNCAST_TEST_ARGS.tmp\"\n"
              "mv \"$FERNCAST_TEST_ARGS.tmp\" \"$FERNCAST_TEST_ARGS\"\n");
    ::chmod(exe.c_str(), 0755);
    return exe;
  }

  bool globsHaveOurs() const {
    // globs2 is only produced by rebuilding the MIME database, so this checks the rebuild and not
    // just the package file.
    return readFile(globs2()).find("application/x-ferncast:*.ferncast") != std::string::npos;
  }
};

TEST_F(FileTypes, ExecLinesReadBackAsTheProgramPath) {
  auto validate = findTool("desktop-file-validate");
  // Each name carries a character that Exec quoting or escaping must handle: space, double quote,
  // dollar, percent, backslash with backtick, and tab.
  const std::string names[] = {
      "/opt/Fern Cast/bin/ferncast",
      "/opt/a\"b/ferncast",
      "/opt/$HOME/ferncast",
      "/opt/100%/ferncast",
      "/opt/back\\slash/`tick`/ferncast",
      "/opt/tab\there/ferncast",
  };
  for (const auto& exe : names) {
    SCOPED_TRACE(exe);
    // Each name registers over the previous one, so both entries are rewritten on every pass.
    ASSERT_TRUE(platform::registerFileTypes(paths, exe));
    ASSERT_TRUE(platform::SetLoginItem(paths, true, exe));

    auto app = readFile(desktopFile());
    auto exec = keyValue(app, "Exec");
    ASSERT_TRUE(exec);
    // Read back as a launcher would, the Exec line must give exactly the program path and the %f
    // field code.
    EXPECT_EQ(parseExec(*exec), (std::vector<std::string>{exe, "%f"}));
    auto login = keyValue(readFile(autostart()), "Exec");
    ASSERT_TRUE(login);
    EXPECT_EQ(parseExec(*login), std::vector<std::string>{exe});

    // desktop-file-validate is optional; when present, both written entries must pass it.
    if (validate) {
      for (const auto& file : {desktopFile(), autostart()}) {
        auto r = testsupport::runProcess({*validate, file});
        EXPECT_EQ(r.exitCode, 0) << file << ":\n" << r.out << r.err;
      }
    }
  }
}

TEST_F(FileTypes, UnregisterUndoesRegisterExactly) {
  // nullopt means no mimeapps.list exists. The second list already gives our type to another
  // program and includes comments and other programs' lines. The third list has no trailing
  // newline.
  const std::optional<std::string> lists[] = {
      std::nullopt,
      // A user who opens .ferncast files with another program, with comments and other programs' entries.
      "# my defaults\n"
      "[Default Applications]\n"
      "application/x-ferncast=vim.desktop;\n"
      "text/html=firefox.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "text/html=firefox.desktop;chromium.desktop;\n",
      "[Added Associations]\n"
      "image/png=gimp.desktop",
  };
  bool haveMimeTool = findTool("update-mime-database").has_value();
  for (const auto& before : lists) {
    SCOPED_TRACE(before.value_or("(no mimeapps.list)"));
    TempDir dir;
    // Each case gets fresh folders, and because the helper paths read paths, they follow the
    // reassignment.
    paths = {dir.path() + "/data", dir.path() + "/config"};
    testsupport::makeDirs(paths.configHome);
    if (before) writeFile(mimeApps(), *before);

    ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/fern/ferncast"));
    auto app = readFile(desktopFile());
    EXPECT_NE(app.find("\nMimeType=application/x-ferncast;text/html;\n"), std::string::npos) << app;
    // The marker line is what lets unregister recognise the entry as its own.
    EXPECT_NE(app.find("\nX-Ferncast-Managed=true\n"), std::string::npos) << app;
    EXPECT_NE(readFile(mimeXml()).find("<glob pattern=\"*.ferncast\"/>"), std::string::npos);
    if (haveMimeTool) {
      EXPECT_TRUE(globsHaveOurs());
    }
    auto list = readFile(mimeApps());
    // In these files the defaults come first: our text/html line may only be an added association.
    auto htmlLine = list.find("text/html=ferncast");
    // Our text/html line, if any, must come after the Added Associations header, never under the
    // defaults.
    EXPECT_TRUE(htmlLine == std::string::npos || htmlLine > list.find("[Added Associations]")) << list;
    // An existing default for our type is kept; only when there is none is our default written
    // under a Default Applications header.
    std::string wantDefault = before && before->find("vim.desktop") != std::string::npos
                                  ? "application/x-ferncast=vim.desktop;\n"
                                  : "[Default Applications]\napplication/x-ferncast=ferncast.desktop;";
    EXPECT_NE(list.find(wantDefault), std::string::npos) << list;

    ASSERT_TRUE(platform::unregisterFileTypes(paths));
    EXPECT_FALSE(fs::exists(desktopFile()));
    EXPECT_FALSE(fs::exists(mimeXml()));
    if (haveMimeTool) {
      EXPECT_FALSE(globsHaveOurs());
    }
    if (before) {
      // Unregister restores the user's list byte for byte, or removes the list if registering
      // created it.
      EXPECT_EQ(readFile(mimeApps()), *before);
    } else {
      EXPECT_FALSE(fs::exists(mimeApps()));
    }
    // Nothing with our name may be left anywhere under the temporary folder.
    EXPECT_TRUE(filesNamed(dir.path(), "ferncast").empty());
  }
}

TEST_F(FileTypes, RepeatRegisterChangesNothingAndAMovedProgramOnlyRewritesItsEntry) {
  auto desktopDb = findTool("update-desktop-database");
  testsupport::makeDirs(paths.dataHome + "/applications");
  // Once someone has built mimeinfo.cache, it has to follow our entry.
  writeFile(paths.dataHome + "/applications/mimeinfo.cache", "[MIME Cache]\n");

  ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/one/ferncast"));
  if (desktopDb) {
    EXPECT_NE(readFile(paths.dataHome + "/applications/mimeinfo.cache")
                  .find("application/x-ferncast=ferncast.desktop;"),
              std::string::npos);
  }
  auto data = stamps(paths.dataHome);
  auto config = stamps(paths.configHome);

  ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/one/ferncast"));
  // Registering the same path again must change no inode, time or size anywhere.
  EXPECT_EQ(stamps(paths.dataHome), data);
  EXPECT_EQ(stamps(paths.configHome), config);

  ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/two/ferncast"));
  EXPECT_EQ(parseExec(keyValue(readFile(desktopFile()), "Exec").value_or("")),
            (std::vector<std::string>{"/opt/two/ferncast", "%f"}));
  auto moved = stamps(paths.dataHome);
  // Moving the program rewrites only the desktop entry; the MIME package, the globs and the
  // configuration stay untouched.
  EXPECT_NE(moved[desktopFile()], data[desktopFile()]);
  EXPECT_EQ(moved[mimeXml()], data[mimeXml()]);
  // globs2 exists only if a database rebuild ran during the first register.
  if (data.count(globs2())) {
    EXPECT_EQ(moved[globs2()], data[globs2()]) << "no MIME database rebuild";
  }
  EXPECT_EQ(stamps(paths.configHome), config);
}

TEST_F(FileTypes, LeavesWhatIsNotOursAndReportsFailuresAfterEveryStep) {
  // Nothing registered: removal succeeds and creates nothing.
  ASSERT_TRUE(platform::unregisterFileTypes(paths));
  // Removing nothing must not create the data or configuration folders.
  EXPECT_FALSE(fs::exists(paths.dataHome));
  EXPECT_FALSE(fs::exists(paths.configHome));

  // A desktop entry without our marker is someone else's.
  testsupport::makeDirs(paths.dataHome + "/applications");
  const std::string users = "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine %f\n";
  writeFile(desktopFile(), users);
  ASSERT_TRUE(platform::unregisterFileTypes(paths));
  // An entry without the marker is left exactly as the user wrote it.
  EXPECT_EQ(readFile(desktopFile()), users);

  // The configuration folder is a file: the mimeapps.list step fails, the others still run.
  writeFile(paths.configHome, "not a folder");
  auto st = platform::registerFileTypes(paths, "/opt/fern/ferncast");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find(mimeApps()), std::string::npos) << st.error().text();
  EXPECT_NE(readFile(desktopFile()).find("X-Ferncast-Managed=true"), std::string::npos);
  EXPECT_TRUE(fs::exists(mimeXml()));

  st = platform::unregisterFileTypes(paths);
  // Unregister still reports the mimeapps.list failure but removes the data-side files.
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(desktopFile()));
  EXPECT_FALSE(fs::exists(mimeXml()));

  // A relative program path is refused before anything is written; the entry was just removed, so
  // its absence proves it.
  EXPECT_FALSE(platform::registerFileTypes(paths, "relative/ferncast"));
  EXPECT_FALSE(fs::exists(desktopFile()));
}

TEST_F(FileTypes, AFailedDatabaseToolIsReportedAndRetriedNextTime) {
  if (!findTool("update-mime-database")) GTEST_SKIP() << "update-mime-database is not installed";
  testsupport::makeDirs(tmp.sub("fakebin"));
  // A fake tool that exits with status 3, put first on PATH.
  writeFile(tmp.sub("fakebin/update-mime-database"), "#!/bin/sh\nexit 3\n");
  ::chmod(tmp.sub("fakebin/update-mime-database").c_str(), 0755);
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (tmp.sub("fakebin") + ":" + oldPath).c_str(), 1);
  auto st = platform::registerFileTypes(paths, "/opt/fern/ferncast");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "could not update the MIME database: update-mime-database exited with status 3");
  // The failure is reported, but the steps after the database update still ran.
  EXPECT_TRUE(fs::exists(mimeApps())) << "later steps still ran";

  // The package is unchanged now, but the database still lacks it.
  ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/fern/ferncast"));
  EXPECT_TRUE(globsHaveOurs());
}

TEST_F(FileTypes, LinkedMimeAppsListStaysALink) {
  testsupport::makeDirs(paths.configHome);
  testsupport::makeDirs(tmp.sub("dotfiles"));
  const std::string before = "[Default Applications]\ntext/plain=gedit.desktop;\n";
  writeFile(tmp.sub("dotfiles/mimeapps.list"), before);
  // mimeapps.list is a link into another folder.
  ASSERT_EQ(::symlink(tmp.sub("dotfiles/mimeapps.list").c_str(), mimeApps().c_str()), 0);

  ASSERT_TRUE(platform::registerFileTypes(paths, "/opt/fern/ferncast"));
  // The list is edited through the link: the link stays and its target receives the changes.
  EXPECT_TRUE(fs::is_symlink(mimeApps()));
  EXPECT_NE(readFile(tmp.sub("dotfiles/mimeapps.list")).find("text/html=ferncast.desktop;"),
            std::string::npos);

  ASSERT_TRUE(platform::unregisterFileTypes(paths));
  EXPECT_TRUE(fs::is_symlink(mimeApps()));
  EXPECT_EQ(readFile(tmp.sub("dotfiles/mimeapps.list")), before);
}

TEST_F(FileTypes, LoginItemOnOffAndAbsent) {
  const std::string exe = "/opt/Fern Cast/ferncast";
  ASSERT_TRUE(platform::SetLoginItem(paths, true, exe));
  auto entry = readFile(autostart());
  EXPECT_EQ(keyValue(entry, "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(keyValue(entry, "X-Ferncast-Managed"), "true");
  EXPECT_EQ(parseExec(keyValue(entry, "Exec").value_or("")), std::vector<std::string>{exe});

  auto first = stamps(paths.configHome);
  ASSERT_TRUE(platform::SetLoginItem(paths, true, exe));
  // Enabling twice must leave the configuration tree unchanged.
  EXPECT_EQ(stamps(paths.configHome), first);

  ASSERT_TRUE(platform::SetLoginItem(paths, false, ""));
  EXPECT_FALSE(fs::exists(autostart()));
  // Disabling when nothing is enabled also succeeds.
  ASSERT_TRUE(platform::SetLoginItem(paths, false, ""));

  // The user's own entry under our name is left alone.
  const std::string users = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/bin/ferncast\n";
  writeFile(autostart(), users);
  ASSERT_TRUE(platform::SetLoginItem(paths, false, ""));
  EXPECT_EQ(readFile(autostart()), users);

  // Enabling with an empty program path is refused.
  EXPECT_FALSE(platform::SetLoginItem(paths, true, ""));
}

TEST(XdgPaths, EnvironmentOrHomeFallback) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // The three variables are saved so they can be restored after the cases overwrite them.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct Case {
    const char* data;  // nullptr: unset
    const char* config;
    std::string wantData;
    std::string wantConfig;
  };
  // Cases: a trailing slash is trimmed; unset or empty values fall back under HOME; a relative
  // value is ignored like an unset one.
  const Case cases[] = {
      {"/x/data", "/x/conf/", "/x/data", "/x/conf"},
      {nullptr, nullptr, "/home/u/.local/share", "/home/u/.config"},
      {"", "", "/home/u/.local/share", "/home/u/.config"},
      {"rel/data", "/x/conf", "/home/u/.local/share", "/x/conf"},
  };
  ::setenv("HOME", "/home/u", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data ? c.data : "(unset)") + " " + (c.config ? c.config : "(unset)"));
    c.data ? ::setenv("XDG_DATA_HOME", c.data, 1) : ::unsetenv("XDG_DATA_HOME");
    c.config ? ::setenv("XDG_CONFIG_HOME", c.config, 1) : ::unsetenv("XDG_CONFIG_HOME");
    auto p = platform::xdgPaths();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dataHome, c.wantData);
    EXPECT_EQ(p->configHome, c.wantConfig);
  }
  // Puts each variable back, or unsets it if it was unset before.
  for (const auto& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
}

// What the desktop sees, asked through gio with the temporary folders as the user's and a system
// folder where a browser is text/html's default.
TEST_F(FileTypes, GioOpensFerncastFilesWithUsAndKeepsTheBrowserForHtml) {
  auto gio = findTool("gio");
  if (!gio) GTEST_SKIP() << "gio is not installed";
  std::string sys = tmp.sub("sys");
  testsupport::makeDirs(sys + "/share/applications");
  testsupport::makeDirs(sys + "/etc/xdg");
  // A system data folder and config folder make a browser entry the default for text/html.
  writeFile(sys + "/share/applications/fakebrowser.desktop",
            "[Desktop Entry]\nType=Application\nName=Browser\nExec=/bin/true %u\nMimeType=text/html;\n");
  writeFile(sys + "/etc/xdg/mimeapps.list", "[Default Applications]\ntext/html=fakebrowser.desktop;\n");

  // The folder name holds a space, a literal $HOME and quotes, so the Exec line must carry all of
  // them.
  std::string exe = makeExe("bin $HOME \"quoted\"");
  ASSERT_TRUE(platform::registerFileTypes(paths, exe));

  testsupport::ProcessOptions opt;
  // Points gio at the temporary user and system folders only, with local file access and a fixed
  // locale so its message text is predictable.
  opt.setEnv = {{"HOME", tmp.path()},
                {"XDG_DATA_HOME", paths.dataHome},
                {"XDG_CONFIG_HOME", paths.configHome},
                {"XDG_DATA_DIRS", sys + "/share:/usr/share"},
                {"XDG_CONFIG_DIRS", sys + "/etc/xdg"},
                {"GIO_USE_VFS", "local"},
                {"LC_ALL", "C.UTF-8"},
                {"FERNCAST_TEST_ARGS", tmp.sub("args")}};
  // Clears the desktop and session variables so gio runs without a bus or display and with no
  // desktop-specific settings.
  opt.unsetEnv = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                  "WAYLAND_DISPLAY"};

  auto ours = testsupport::runProcess({*gio, "mime", "application/x-ferncast"}, opt);
  ASSERT_EQ(ours.exitCode, 0) << ours.err;
  // Our entry must be the default application for our type.
  EXPECT_NE(ours.out.find("Default application for \xe2\x80\x9c"
                          "application/x-ferncast\xe2\x80\x9d: ferncast.desktop"),
            std::string::npos)
      << ours.out;

  auto html = testsupport::runProcess({*gio, "mime", "text/html"}, opt);
  ASSERT_EQ(html.exitCode, 0) << html.err;
  // The browser stays text/html's default, while our entry appears in the tab-indented list of
  // registered applications.
  EXPECT_NE(html.out.find(": fakebrowser.desktop\n"), std::string::npos) << html.out;
  EXPECT_NE(html.out.find("\tferncast.desktop\n"), std::string::npos) << html.out;

  // The file-name lookup below needs the rebuilt MIME database.
  if (findTool("update-mime-database")) {
    std::string doc = tmp.sub("my doc.ferncast");
    writeFile(doc, "<!doctype html><title>x</title>\n");
    auto info = testsupport::runProcess({*gio, "info", "-a", "standard::content-type", doc}, opt);
    // The content is HTML, but the .ferncast name must still give our type.
    EXPECT_NE(info.out.find("standard::content-type: application/x-ferncast"), std::string::npos) << info.out;

    auto open = testsupport::runProcess({*gio, "open", doc}, opt);
    ASSERT_EQ(open.exitCode, 0) << open.err;
    ASSERT_TRUE(
        testsupport::eventually([&] { return fs::exists(tmp.sub("args")); }, std::chrono::seconds(10)));
    // Exactly one argument: the document path, with its space kept inside that single argument.
    EXPECT_EQ(readFile(tmp.sub("args")), "1\n" + doc + "\n");
  }

  ASSERT_TRUE(platform::unregisterFileTypes(paths));
  ours = testsupport::runProcess({*gio, "mime", "application/x-ferncast"}, opt);
  // After unregistering, gio must no longer list our entry for our type.
  EXPECT_EQ(ours.out.find("ferncast.desktop"), std::string::npos) << ours.out;
}

}  // namespace
