// Uploads through a real server: stored names and URLs, one file per content, the assets folder as a
// read root, the size cap (declared and chunked) and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/fixture.hpp"
#include "server/history_files.hpp"
#include "util/crypto.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The boundary must not occur inside any part's content, or the server would end that part early;
// every test content here is a short plain string or a run of one letter.
const std::string kBoundary = "fcBoundary7MA4YWxk";

// One multipart part; leaving filename empty drops the filename attribute from
// Content-Disposition, which turns the part into a plain form field or into a file part the server
// must refuse.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// Each part opens with "--" plus the boundary, then its headers, a blank line, its content and
// CRLF; the body closes with the boundary followed by "--". Every part claims
// application/octet-stream, so whatever the server decides cannot rest on the part's declared
// type.
std::string form(const std::vector<FormPart>& parts) {
  std::string s;
  for (auto& p : parts) {
    s += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) s += "; filename=\"" + *p.filename + "\"";
    s += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return s + "--" + kBoundary + "--\r\n";
}

// Headers for a well-formed form post; the cap test copies this and adds Content-Length or
// Transfer-Encoding.
const Headers kFormType = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};

// Stored names carry the first hex characters of the content's SHA-256; six is the length expected
// first, and longer prefixes appear only when that name is already taken.
std::string hashPrefix(const std::string& content, size_t n = 6) {
  return util::sha256Hex(content).substr(0, n);
}

// Compared byte for byte, so the key order (bytes, name, url inside the upload; msg, msgType, ok,
// uploads outside) and the trailing newline must match exactly.
std::string uploadedJSON(size_t bytes, const std::string& name, const std::string& url) {
  return "{\"msg\":\"Uploaded\",\"msgType\":\"success\",\"ok\":true,\"uploads\":[{\"bytes\":" +
         std::to_string(bytes) + ",\"name\":\"" + name + "\",\"url\":\"" + url + "\"}]}\n";
}

// Refusal bodies list their keys alphabetically and end with a newline, the same as the server's
// answer.
std::string uploadErrorJSON(const std::string& code, const std::string& msg) {
  return "{\"code\":\"" + code + "\",\"msg\":\"" + msg + "\",\"msgType\":\"error\",\"ok\":false}\n";
}

class UploadTest : public ::testing::Test {
 protected:
  // Each test gets a fresh site with one document whose name contains a space. The expected folder
  // is "assets-" plus the document name without ".html", beside it. SetUp does not create the
  // folder, so refusal tests can check that it never appears.
  void SetUp() override {
    doc = site.put("my notes.html", "<html><body>notes</body></html>");
    token = site.open(doc);
    assets = site.home() + "/assets-my notes";
  }
  // The token in the path picks the document, and through it the folder the file lands in.
  testsupport::HttpResponse upload(const std::string& body, const Headers& headers = kFormType) {
    return site.post("/_/upload/" + token, body, headers);
  }
  testsupport::HttpResponse uploadFile(const std::string& filename, const std::string& content) {
    return upload(form({{"file", filename, content}}));
  }

  servertest::Site site;
  std::string doc, token, assets;
};

TEST_F(UploadTest, StoredNamesAndURLs) {
  // stem plus ext is the stored name; urlStem is the stem as it appears percent-encoded in the
  // URL. Directory parts are dropped ("../../etc/passwd" keeps "passwd"), leading dots are removed
  // (".png" becomes stem "png" with no extension), a name of only dots becomes "file", and only
  // the last dot splits ("archive.tar.gz" keeps ".tar" in the stem). For "my photo (1).png" the
  // file is "my photo (1)-<hash>.png" and the URL stem encodes space, "(" and ")" as %20, %28 and
  // %29.
  struct Case {
    std::string filename, stem, ext, urlStem;
  } cases[] = {
      {"photo.png", "photo", ".png", "photo"},
      {"../../etc/passwd", "passwd", "", "passwd"},
      {"/abs/dir/Pic.JPG", "Pic", ".JPG", "Pic"},
      {".hidden", "hidden", "", "hidden"},
      {".png", "png", "", "png"},
      {"...", "file", "", "file"},
      {"archive.tar.gz", "archive.tar", ".gz", "archive.tar"},
      {"my photo (1).png", "my photo (1)", ".png", "my%20photo%20%281%29"},
      {"100%?#.webp", "100%?#", ".webp", "100%25%3F%23"},
      {"page.html.png", "page.html", ".png", "page.html"},
      {"Ünïcode.svg", "Ünïcode", ".svg", "%C3%9Cn%C3%AFcode"},
  };
  // Each case gets its own content, so each upload gets its own hash and its own file; the count
  // check below relies on that.
  int i = 0;
  for (auto& c : cases) {
    std::string content = "content " + std::to_string(i++);
    std::string h = hashPrefix(content);
    std::string name = c.stem + "-" + h + c.ext;
    auto r = uploadFile(c.filename, content);
    EXPECT_EQ(r.status, 200) << c.filename;
    // The URL is relative to the document: the folder name with its space encoded, then the
    // encoded stem, the hash and the extension unchanged.
    EXPECT_EQ(r.body, uploadedJSON(content.size(), name, "assets-my%20notes/" + c.urlStem + "-" + h + c.ext))
        << c.filename;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // On disk the raw, unencoded name is used.
    EXPECT_EQ(testsupport::readFile(assets + "/" + name), content) << c.filename;
  }
  // Equality with the case count shows no two cases shared a file and nothing else was written
  // into the folder.
  EXPECT_EQ(servertest::listDir(assets).size(), std::size(cases))
      << "every upload landed in the assets folder";
  // The traversal name created nothing above the assets folder.
  EXPECT_FALSE(util::pathExists(site.home() + "/etc"));

  // The folder is a read root of the site now, in its own right.
  auto root = site.sessions().assetRoot(assets + "/photo-" + hashPrefix("content 0") + ".png");
  // The root found for a stored file is the assets folder itself, not the site home.
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, assets);
}

// Same content and same client name must give the same stored name, so a second upload reuses the
// first file.
TEST_F(UploadTest, OneFilePerContent) {
  // A plain form field before the file part is skipped.
  auto a = upload(form({{"caption", std::nullopt, "holiday"}, {"file", "pic.png", "PNGDATA"}}));
  auto b = uploadFile("pic.png", "PNGDATA");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(servertest::listDir(assets).size(), 1u);

  // Other bytes under the same client name give a new hash and a second file; 9 is the length of
  // "OTHERDATA".
  auto c = uploadFile("pic.png", "OTHERDATA");
  EXPECT_EQ(c.body, uploadedJSON(9, "pic-" + hashPrefix("OTHERDATA") + ".png",
                                 "assets-my%20notes/pic-" + hashPrefix("OTHERDATA") + ".png"));
  EXPECT_EQ(servertest::listDir(assets).size(), 2u);

  // A file with other bytes already holds the short name: the longer one is taken, nothing overwritten.
  std::string h = util::sha256Hex("THIRD");
  // A different file already sits at the six-character name, so the server must take the
  // eight-character one instead.
  testsupport::writeFile(assets + "/pic-" + h.substr(0, 6) + ".png", "squatter");
  auto d = uploadFile("pic.png", "THIRD");
  EXPECT_EQ(d.body, uploadedJSON(5, "pic-" + h.substr(0, 8) + ".png",
                                 "assets-my%20notes/pic-" + h.substr(0, 8) + ".png"));
  // The file that held the name keeps its bytes.
  EXPECT_EQ(testsupport::readFile(assets + "/pic-" + h.substr(0, 6) + ".png"), "squatter");
}

// The extensions .ferncast, .HTM, .html and .xhtml are dropped case-insensitively and only the
// last one goes ("notes.v2.html" keeps ".v2"); ".txt" is not dropped, so "data.txt" keeps it.
// These names have no space, so the URL carries the folder name as it is.
TEST_F(UploadTest, AssetsFolderIsNamedAfterTheDocument) {
  struct Case {
    std::string doc, folder;
  } cases[] = {
      {"a/Plan.ferncast", "assets-Plan"},     {"a/page.HTM", "assets-page"},
      {"a/notes.v2.html", "assets-notes.v2"}, {"a/report.xhtml", "assets-report"},
      {"a/data.txt", "assets-data.txt"},
  };
  for (auto& c : cases) {
    std::string path = site.put(c.doc, "<html></html>");
    std::string tok = site.open(path);
    auto r = site.post("/_/upload/" + tok, form({{"file", "x.png", "X"}}), kFormType);
    std::string name = "x-" + hashPrefix("X") + ".png";
    EXPECT_EQ(r.body, uploadedJSON(1, name, c.folder + "/" + name)) << c.doc;
    // The folder is made beside each document inside "a/", not beside the SetUp document.
    EXPECT_EQ(testsupport::readFile(site.home() + "/a/" + c.folder + "/" + name), "X") << c.doc;
  }
}

// Refusal ignores letter case and looks only at the final extension: "page.html.png" was accepted
// above, while ".png.html" is refused here.
TEST_F(UploadTest, RefusedExtensions) {
  for (std::string ext : {".html", ".HTM", ".xhtml", ".FernCast", ".js", ".MJS", ".cjs", ".xml", ".xht",
                          ".xsl", ".XSLT", ".png.html"}) {
    auto r = uploadFile("evil" + ext, "<script>alert(1)</script>");
    EXPECT_EQ(r.status, 415) << ext;
    EXPECT_EQ(r.body, uploadErrorJSON("unsupported-type", "That kind of file cannot be uploaded")) << ext;
  }
  // A refused type never creates the assets folder.
  EXPECT_FALSE(util::pathExists(assets));
}

TEST_F(UploadTest, RefusedRequestsStoreNothing) {
  // The server's message contains quoted "file", so the JSON holds backslash-escaped quotes,
  // written here as \\\".
  const std::string noPart = uploadErrorJSON("bad-request", "Expected one file part named \\\"file\\\"");
  // The part has no Content-Type line, and its content ends without CRLF or a closing boundary, so
  // the body stops mid-part.
  std::string truncated =
      "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nabcdef";
  // An empty target means the upload route of the SetUp document.
  struct Case {
    std::string name, target, body;
    Headers headers;
    int status;
    std::string answer;
  } cases[] = {
      {"unknown token", "/_/upload/nope", form({{"file", "a.png", "A"}}), kFormType, 401,
       "{\"code\":\"unauthorized\",\"error\":\"invalid token\",\"msg\":\"invalid token\",\"ok\":false}\n"},
      {"not a form", "", "just bytes", {{"Content-Type", "image/png"}}, 400, noPart},
      {"form without boundary",
       "",
       form({{"file", "a.png", "A"}}),
       {{"Content-Type", "multipart/form-data"}},
       400,
       noPart},
      {"no part named file", "", form({{"upload", "a.png", "A"}}), kFormType, 400, noPart},
      {"file part without a file name", "", form({{"file", std::nullopt, "A"}}), kFormType, 400, noPart},
      {"empty file", "", form({{"file", "a.png", ""}}), kFormType, 400,
       uploadErrorJSON("bad-request", "Empty file")},
      {"truncated part", "", truncated, kFormType, 400,
       uploadErrorJSON("bad-request", "Could not read the upload")},
  };
  for (auto& c : cases) {
    // All cases other than the unknown token use the valid token, so each refusal comes from the
    // body or the headers alone.
    auto r = site.post(c.target.empty() ? "/_/upload/" + token : c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // No refused request created the folder.
  EXPECT_FALSE(util::pathExists(assets));

  // A document reached only through a link, with no trusted folder covering it, may not store files.
  std::string linked = site.put("l/linked.html", "<html></html>");
  auto r = site.post("/_/upload/" + site.open(linked, session::ViaLinked), form({{"file", "a.png", "A"}}),
                     kFormType);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(
      r.body,
      "{\"code\":\"unauthorized\",\"error\":\"invalid token\",\"msg\":\"invalid token\",\"ok\":false}\n");
  EXPECT_FALSE(util::pathExists(site.home() + "/l/assets-linked"));
}

TEST_F(UploadTest, TheCapCoversTheWholeBodyChunkedOrNot) {
  // 26214400 bytes is 25 × 1024 × 1024, the "25MB" of the message.
  const std::string tooLarge = uploadErrorJSON("too-large", "File too large (max 25MB)");
  Headers declaredOver = kFormType;
  // The declared length is one byte over the cap and the body is empty, so the refusal can only
  // come from the header.
  declaredOver.push_back({"Content-Length", "26214401"});
  auto r = upload("", declaredOver);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, tooLarge);

  // The content alone equals the cap, so the whole form body with part headers and boundaries
  // exceeds it. Chunked encoding declares no length, so the server has to count while reading.
  std::string body = form({{"file", "big.bin", std::string(26214400, 'b')}});
  std::string chunked;
  // One MiB per chunk: 25 full chunks and a short last one holding the part headers and
  // boundaries.
  for (size_t off = 0; off < body.size(); off += 1 << 20) {
    std::string chunk = body.substr(off, 1 << 20);
    char size[32];
    // Chunk sizes are written in hex, as chunked encoding requires.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunked += size + chunk + "\r\n";
  }
  // A zero-size chunk and an empty line end the body.
  chunked += "0\r\n\r\n";
  Headers chunkedType = kFormType;
  chunkedType.push_back({"Transfer-Encoding", "chunked"});
  r = upload(chunked, chunkedType);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, tooLarge);
  EXPECT_FALSE(util::pathExists(assets));

  // A whole body just under the cap is taken.
  std::string fits(26214400 - 400, 'f');
  // The whole body, not just the file, stays within the cap, so the 200 below shows the cap
  // applies to the body.
  ASSERT_LE(form({{"file", "fits.bin", fits}}).size(), 26214400u);
  EXPECT_EQ(uploadFile("fits.bin", fits).status, 200);
  EXPECT_EQ(testsupport::readFile(assets + "/fits-" + hashPrefix(fits) + ".bin"), fits);
}

TEST_F(UploadTest, StoreFailures) {
  const std::string cannotStore = uploadErrorJSON("error", "Could not store the file");
  // Something that is not a folder holds the folder's name.
  testsupport::writeFile(assets, "not a folder");
  auto r = uploadFile("a.png", "A");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, cannotStore);
  EXPECT_NE(site.log().find("Error creating assets dir " + assets + ": "), std::string::npos);

  // Every name the content could take is held by something that is not that content.
  ASSERT_EQ(::unlink(assets.c_str()), 0);
  std::string h = util::sha256Hex("A");
  // Folders take every even prefix length from 6 to 32; with all of them taken the server answers
  // 500 and logs that no name was free.
  for (size_t n = 6; n <= 32; n += 2) testsupport::makeDirs(assets + "/a-" + h.substr(0, n) + ".png");
  r = uploadFile("a.png", "A");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, cannotStore);
  EXPECT_NE(site.log().find("Error storing upload in " + assets + ": no free name for that file"),
            std::string::npos);
}

}  // namespace
