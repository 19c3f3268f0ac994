/*
 * Turns the Meta record into JSON text and back, and loads it from an open history folder.
 * readMeta opens meta.json without following a link, gathers at most kMaxMetaSize bytes and hands
 * them to decodeMeta, which builds the record member by member; a JSON null document decodes to an
 * all-empty record.
 */
#include "versions/meta.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "versions/dirfd_ops.hpp"

namespace versions {

std::string encodeMeta(const Meta& m) {
  util::JsonWriter w(util::JsonOptions{"  ", true});
  w.beginObject();
  w.key("name").value(m.name);
  w.key("absPath").value(m.absPath);
  w.key("key").value(m.key);
  w.key("updatedAt").value(m.updatedAt);
  if (m.provisional) w.key("provisional").value(true);
  w.endObject();
  return w.take(false);
}

// A parse failure keeps the parser's error, wrapped under kind Invalid. A null document returns an
// empty record, whose empty key makes Store::load skip the folder.
util::Result<Meta> decodeMeta(std::string_view text) {
  auto doc = util::parseJson(text);
  if (!doc) return util::fail(util::wrap("cannot decode meta.json", util::ErrorKind::Invalid, doc.error()));
  Meta m;
  if (doc->isNull()) return m;
  auto bad = [] { return util::fail("cannot decode meta.json: unexpected value", util::ErrorKind::Invalid); };
  if (!doc->isObject()) return bad();
  // Returns false only for a member that is present with a non-string type; an absent or null
  // member leaves `out` untouched.
  auto text_ = [&](const char* name, std::string& out) {
    const util::JsonValue* v = doc->find(name);
    if (!v || v->isNull()) return true;
    if (!v->isString()) return false;
    out = v->text;
    return true;
  };
  if (!text_("name", m.name) || !text_("absPath", m.absPath) || !text_("key", m.key) ||
      !text_("updatedAt", m.updatedAt))
    return bad();
  if (const util::JsonValue* p = doc->find("provisional"); p && !p->isNull()) {
    if (p->type != util::JsonValue::Type::Bool) return bad();
    m.provisional = p->boolean;
  }
  return m;
}

util::Result<Meta> readMeta(int histFd) {
  auto fd = openRegularAt(histFd, kMetaName);
  if (!fd) return util::fail(fd.error());
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::failErrno("read", kMetaName, errno);
    }
    if (n == 0) break;
    // The cap is checked before appending, so a file of kMaxMetaSize + 1 bytes fails while never
    // more than kMaxMetaSize bytes are held.
    if (data.size() + static_cast<size_t>(n) > kMaxMetaSize)
      return util::fail("meta.json is too large", util::ErrorKind::TooLarge);
    data.append(buf, static_cast<size_t>(n));
  }
  return decodeMeta(data);
}

}  // namespace versions
