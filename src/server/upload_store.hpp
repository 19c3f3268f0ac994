// Where uploads are stored beside a document, and how their names are formed: the sanitised file
// name plus a short content hash, so one content is stored once and different files never collide.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace server {

struct AssetsDir {
  std::string path;  // the folder beside the document
  std::string name;  // "assets-" + the document's name without a document extension
};
AssetsDir assetsDirFor(const std::string& documentPath);

struct UploadName {
  std::string stem;
  std::string ext;  // with its dot, letter case kept; empty when none
};
// The last element of the part's file name (after "/" or "\"), without NUL bytes and leading dots.
UploadName splitUploadName(std::string_view fileName);

// True for extensions that must not be uploaded (pages and scripts), compared in lower case.
bool refusedUploadExtension(std::string_view ext);

// Stores `content` as stem-<first n hex digits of its SHA-256>ext (n = 6, 8, ..., 32) in `folder`,
// created exclusively; an existing file with the same content is reused. Returns the stored name.
util::Result<std::string> storeUpload(const std::string& folder, const std::string& stem, const std::string& ext,
                                      std::string_view content);

}  // namespace server
