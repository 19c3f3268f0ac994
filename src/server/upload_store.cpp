/*
 * Works out the folder beside a document that holds its uploads, and turns an uploaded file's name
 * into a stem and an extension. It then writes the content under a name that carries a prefix of
 * the content's SHA-256 hex digest. storeUpload tries longer prefixes in turn until it either
 * creates a new file exclusively or finds one that already holds the same bytes, so uploading the
 * same bytes twice gives one stored file.
 */
#include "server/upload_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace server {

namespace {

// Only the text from the last dot on is taken, with the dot: "a.tar.gz" gives ".gz", and a name
// with no dot gives an empty view.
std::string_view lastExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot);
}

bool isDocumentExtension(std::string_view ext) {
  std::string e = util::asciiLower(ext);
  return e == ".ferncast" || e == ".html" || e == ".htm" || e == ".xhtml";
}

}  // namespace

AssetsDir assetsDirFor(const std::string& documentPath) {
  std::string base = util::baseName(documentPath);
  std::string_view ext = lastExtension(base);
  // "Notes.HTML" gives the stem "Notes" and the folder "assets-Notes", while "data.csv" keeps its
  // extension and gives "assets-data.csv".
  std::string stem = isDocumentExtension(ext) ? base.substr(0, base.size() - ext.size()) : base;
  std::string name = "assets-" + stem;
  return AssetsDir{util::joinPath(util::dirName(documentPath), name), name};
}

UploadName splitUploadName(std::string_view fileName) {
  // Both separators are honoured, so "..\\.logo.png" becomes ".logo.png", then "logo.png" once its
  // leading dots go; a name of only dots becomes "file".
  auto slash = fileName.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
  std::erase(name, '\0');
  auto firstNonDot = name.find_first_not_of('.');
  name = firstNonDot == std::string::npos ? "" : name.substr(firstNonDot);
  if (name.empty()) name = "file";
  UploadName out;
  auto dot = name.rfind('.');
  if (dot == std::string::npos) {
    out.stem = name;
  } else {
    out.stem = name.substr(0, dot);
    out.ext = name.substr(dot);
  }
  if (out.stem.empty()) out.stem = "file";
  return out;
}

bool refusedUploadExtension(std::string_view ext) {
  static const std::string_view kRefused[] = {".html", ".htm", ".xhtml", ".ferncast", ".js", ".mjs",
                                              ".cjs",  ".xml", ".xht",   ".xsl",      ".xslt"};
  std::string e = util::asciiLower(ext);
  for (auto r : kRefused)
    if (e == r) return true;
  return false;
}

util::Result<std::string> storeUpload(const std::string& folder, const std::string& stem, const std::string& ext,
                                      std::string_view content) {
  std::string h = util::sha256Hex(content);
  // The prefix grows from 6 to 32 hex digits in steps of two, so at most 14 names are tried before
  // giving up.
  for (size_t n = 6; n <= 32; n += 2) {
    std::string name = stem + "-" + h.substr(0, n) + ext;
    std::string path = util::joinPath(folder, name);
    // O_EXCL makes the open fail with EEXIST instead of overwriting, and O_NOFOLLOW refuses a
    // symbolic link at the final element.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      util::UniqueFd f(fd);
      if (auto st = util::writeAll(f.get(), content); !st) {
        ::unlink(path.c_str());
        return util::fail(st.error());
      }
      if (::close(f.release()) != 0) return util::failErrno("close", path, errno);
      return name;
    }
    if (errno != EEXIST) return util::failErrno("open", path, errno);
    // A taken name holding identical bytes means the content was stored before, so that name is
    // reused; otherwise the next, longer prefix is tried.
    auto existing = util::readFile(path, content.size() + 1);
    if (existing && *existing == content) return name;
  }
  return util::fail("no free name for that file");
}

}  // namespace server
