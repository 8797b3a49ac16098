// The one adapter over qpdf: opening, the page tree, resources and stream bytes. Every qpdf
// exception stops here and becomes an error value; the text rules never see qpdf.
#include "pdftext/pdftext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pdftext/content.h"
#include "pdftext/decoder.h"
#include "pdftext/limits.h"
#include "sys/unique_fd.h"

namespace pdftext {
namespace {

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  auto fail = [&](const char* what) {
    return errors::Fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  };
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail("open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("stat");
  std::string bytes;
  bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 65536);  // the size may have grown
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Thrown out of qpdf's decoding when a cap of the budget is passed; the budget keeps the why.
struct Spent : std::runtime_error {
  Spent() : std::runtime_error("budget spent") {}
};

// Where a stream's decoded bytes go: qpdf decodes through a chain of pipelines, so stopping
// here past the cap stops the inflating too, instead of holding the whole result first.
class CappedSink : public Pipeline {
 public:
  CappedSink(std::string& out, Budget& budget)
      : Pipeline("capped sink", nullptr), out_(out), budget_(budget) {}

  void write(unsigned char const* data, size_t len) override {
    if (out_.size() + len > budget_.limits().streamBytes) {
      budget_.Fail(
          fmt::format("a stream decodes to more than {} MiB", budget_.limits().streamBytes >> 20));
    }
    if (!budget_.AddDecoded(len) || !budget_.Tick()) throw Spent();
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}

 private:
  std::string& out_;
  Budget& budget_;
};

// The decoded bytes of a stream; a filter that cannot be undone or data that does not decode
// fails instead of giving partial text.
std::string StreamBytes(QPDF& q, QPDFObjectHandle stream, Budget& budget) {
  std::string out;
  CappedSink sink(out, budget);
  const size_t warnings = q.numWarnings();
  bool filtered = false;
  const bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized);
  if (!budget.ok()) throw Spent();
  if (!filtered) throw std::runtime_error("stream filter not supported");
  if (q.numWarnings() != warnings) throw q.getWarnings().back();
  if (!ok) throw std::runtime_error("stream data does not decode");
  return out;
}

// The number written at `at` (after white space), if any.
std::optional<size_t> NumberAt(std::string_view bytes, size_t at) {
  while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
  size_t value = 0;
  auto [end, ec] = std::from_chars(bytes.data() + at, bytes.data() + bytes.size(), value);
  if (ec != std::errc() || end == bytes.data() + at) return std::nullopt;
  return value;
}

std::optional<size_t> OffsetKey(QPDFObjectHandle dict, const char* key) {
  auto value = dict.getKey(key);
  if (!value.isInteger() || value.getIntValue() < 0) return std::nullopt;
  return static_cast<size_t>(value.getIntValue());
}

// qpdf decodes each cross-reference stream whole while it opens a file, before any cap of ours
// applies. So the sections that startxref, /Prev and /XRefStm lead to are looked at here first,
// and each stream among them is decoded through the capped sink; what does not parse is left for
// qpdf to refuse.
// Refused outright: a cross-reference stream filter the check cannot undo.
struct UncheckedFilter : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes one stream's raw bytes through its filters into the capped sink.
void DecodeCapped(std::string_view raw, QPDFObjectHandle dict, Budget& budget) {
  std::vector<std::string> filters;
  auto filter = dict.getKey("/Filter");
  if (filter.isName()) filters.push_back(filter.getName());
  if (filter.isArray()) {
    for (auto item : filter.aitems()) filters.push_back(item.isName() ? item.getName() : "?");
  }
  std::string out;
  CappedSink sink(out, budget);
  std::vector<std::unique_ptr<Pipeline>> chain;
  Pipeline* next = &sink;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    if (*it == "/FlateDecode") {
      chain.push_back(std::make_unique<Pl_Flate>("xref check", next, Pl_Flate::a_inflate));
    } else if (*it == "/RunLengthDecode") {
      chain.push_back(std::make_unique<Pl_RunLength>("xref check", next, Pl_RunLength::a_decode));
    } else {
      // qpdf would undo LZW here too, which can inflate as much; no real file needs it.
      throw UncheckedFilter("cross-reference stream filter not supported: " + *it);
    }
    next = chain.back().get();
  }
  next->write(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  next->finish();
}

// qpdf decodes each cross-reference stream whole while it opens a file, before any cap of ours
// applies. So the sections that startxref, /Prev and /XRefStm lead to are looked at here first,
// and each stream among them is decoded through the capped sink; what does not parse or decode
// is left for qpdf to refuse in its own words.
void CheckXrefStreams(std::string_view bytes, Budget& budget) {
  QPDF scratch;  // gives the indirect references in the dictionaries somewhere to point
  scratch.setSuppressWarnings(true);
  scratch.emptyPDF();
  auto parse = [&](size_t from, size_t to) {
    return QPDFObjectHandle::parse(&scratch, std::string(bytes.substr(from, to - from)));
  };
  std::deque<size_t> todo;
  std::set<size_t> seen;
  if (auto at = bytes.rfind("startxref"); at != std::string_view::npos) {
    if (auto offset = NumberAt(bytes, at + 9)) todo.push_back(*offset);
  }
  constexpr size_t kMaxSections = 1000;
  while (!todo.empty() && seen.size() < kMaxSections) {
    const size_t at = todo.front();
    todo.pop_front();
    if (at >= bytes.size() || !seen.insert(at).second) continue;
    try {
      if (bytes.substr(at, 4) == "xref") {
        // A table: its trailer may lead to a stream (/XRefStm) and to older sections (/Prev).
        const size_t trailer = bytes.find("trailer", at);
        if (trailer == std::string_view::npos) continue;
        const size_t end = bytes.find("startxref", trailer);
        auto dict = parse(trailer + 7, end == std::string_view::npos ? bytes.size() : end);
        for (const char* key : {"/XRefStm", "/Prev"}) {
          if (auto next = OffsetKey(dict, key)) todo.push_back(*next);
        }
        continue;
      }
      const size_t open = bytes.find("<<", at);
      if (open == std::string_view::npos || open - at > 64) continue;
      const size_t keyword = bytes.find("stream", open);
      if (keyword == std::string_view::npos) continue;
      auto dict = parse(open, keyword);
      if (!dict.isDictionary()) continue;
      if (auto next = OffsetKey(dict, "/Prev")) todo.push_back(*next);
      size_t data = keyword + 6;
      if (data < bytes.size() && bytes[data] == '\r') ++data;
      if (data < bytes.size() && bytes[data] == '\n') ++data;
      std::string_view raw = bytes.substr(std::min(data, bytes.size()));
      if (auto length = OffsetKey(dict, "/Length")) raw = raw.substr(0, *length);
      DecodeCapped(raw, dict, budget);
    } catch (const Spent&) {
      throw;
    } catch (const UncheckedFilter&) {
      throw;
    } catch (const std::exception&) {
      // Not a section that parses or decodes: qpdf's to report.
    }
  }
}

FontDesc DescribeFont(QPDF& q, QPDFObjectHandle font, Budget& budget) {
  FontDesc desc;
  if (!font.isDictionary()) {
    desc.encoding = FontDesc::Encoding::kUnicode;
    return desc;
  }
  auto encoding = font.getKey("/Encoding");
  if (encoding.isNull()) {
    desc.encoding = FontDesc::Encoding::kUnicode;
  } else if (encoding.isName()) {
    const std::string name = encoding.getName();
    if (name == "/WinAnsiEncoding") {
      desc.encoding = FontDesc::Encoding::kWinAnsi;
    } else if (name == "/MacRomanEncoding") {
      desc.encoding = FontDesc::Encoding::kMacRoman;
    } else if (name == "/Identity-H") {
      desc.encoding = FontDesc::Encoding::kUnicode;
    }
  } else if (encoding.isDictionary()) {
    desc.encoding = FontDesc::Encoding::kDifferences;
    auto differences = encoding.getKey("/Differences");
    if (differences.isArray()) {
      long long code = -1;
      for (auto item : differences.aitems()) {
        if (item.isInteger()) {
          code = item.getIntValue();
        } else if (item.isName()) {
          if (code >= 0 && code < 256) {
            desc.differences.emplace_back(static_cast<int>(code), item.getName().substr(1));
          }
          if (code >= 0) ++code;
        }
      }
    }
  }
  if (desc.encoding == FontDesc::Encoding::kUnicode) {
    auto toUnicode = font.getKey("/ToUnicode");
    if (toUnicode.isStream()) desc.toUnicode = StreamBytes(q, toUnicode, budget);
  }
  return desc;
}

}  // namespace

struct Document::Impl {
  std::string path;
  std::string bytes;  // qpdf reads the file from here
  QPDF qpdf;
};

namespace {

// A qpdf message without the file name that qpdf puts in front: the caller names the file.
std::string Message(const std::exception& e, const std::string& path) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) {
    std::string where = q->getObject();
    if (q->getFilePosition() > 0) {
      if (!where.empty()) where += ", ";
      where += fmt::format("offset {}", q->getFilePosition());
    }
    return where.empty() ? q->getMessageDetail() : where + ": " + q->getMessageDetail();
  }
  std::string_view what = e.what();
  if (!path.empty() && what.starts_with(path + ": ")) what.remove_prefix(path.size() + 2);
  return std::string(what);
}

// The fonts named so far, by resource name: the first page that lists a name fixes its font.
class DocumentFonts : public FontResolver {
 public:
  DocumentFonts(QPDF& q, Budget& budget, const std::string& path)
      : qpdf_(q), budget_(budget), path_(path) {}

  void ListPageFonts(QPDFObjectHandle resources) {
    if (!resources.isDictionary()) return;
    auto fonts = resources.getKeyIfDict("/Font");
    if (!fonts.isDictionary()) return;
    // Pages that share their resources list the same names: once is enough.
    if (fonts.isIndirect() && !listed_.insert(fonts.getObjGen()).second) return;
    for (const auto& key : fonts.getKeys()) {
      names_.try_emplace(key.substr(1), fonts.getKey(key));
    }
  }

  errors::Result<const Decoder*> Find(std::string_view name) override {
    auto it = names_.find(std::string(name));
    if (it == names_.end()) return nullptr;
    const QPDFObjectHandle& font = it->second;
    // Names that share one font object share its decoder.
    const QPDFObjGen key = font.isIndirect() ? font.getObjGen() : QPDFObjGen();
    if (font.isIndirect()) {
      if (auto d = byObject_.find(key); d != byObject_.end()) return &d->second;
    } else if (auto d = byName_.find(it->first); d != byName_.end()) {
      return &d->second;
    }
    if (byObject_.size() + byName_.size() >= budget_.limits().fonts) {
      budget_.Fail(fmt::format("more than {} fonts", budget_.limits().fonts));
      return std::unexpected(budget_.status().error());
    }
    errors::Result<Decoder> made = errors::Fail("");
    try {
      made = Decoder::ForFont(DescribeFont(qpdf_, font, budget_), budget_);
    } catch (const std::exception& e) {
      if (!budget_.ok()) return std::unexpected(budget_.status().error());
      return errors::Fail(Message(e, path_));
    }
    if (!made) return std::unexpected(std::move(made.error()));
    if (font.isIndirect()) return &byObject_.emplace(key, std::move(*made)).first->second;
    return &byName_.emplace(it->first, std::move(*made)).first->second;
  }

 private:
  QPDF& qpdf_;
  Budget& budget_;
  const std::string& path_;
  std::unordered_map<std::string, QPDFObjectHandle> names_;
  std::set<QPDFObjGen> listed_;
  std::map<QPDFObjGen, Decoder> byObject_;  // made when a Tf first selects the font
  std::unordered_map<std::string, Decoder> byName_;
};

std::string PageContent(QPDF& q, QPDFObjectHandle page, Budget& budget) {
  auto contents = page.getKey("/Contents");
  if (contents.isStream()) return StreamBytes(q, contents, budget);
  if (contents.isNull()) return {};  // a page without content is empty
  if (!contents.isArray())
    throw std::runtime_error("page /Contents is neither a stream nor an array");
  // The streams of an array read as one, split at a white-space boundary.
  std::string joined;
  bool first = true;
  for (auto item : contents.aitems()) {
    if (!item.isStream()) throw std::runtime_error("page /Contents array holds a non-stream");
    if (!first) joined += '\n';
    joined += StreamBytes(q, item, budget);
    first = false;
    if (joined.size() > budget.limits().streamBytes) {
      budget.Fail(fmt::format("a page's content decodes to more than {} MiB",
                              budget.limits().streamBytes >> 20));
      throw Spent();
    }
  }
  return joined;
}

// qpdf decodes an object stream whole, into memory, the first time it needs an object from it.
// Each is decoded here first, through the capped sink, so that none is larger than a stream
// may be by the time qpdf does.
void CheckObjectStreams(QPDF& q, Budget& budget) {
  std::set<int> streams;
  for (const auto& [objgen, entry] : q.getXRefTable()) {
    if (entry.getType() == 2) streams.insert(entry.getObjStreamNumber());
  }
  for (int number : streams) {
    auto stream = q.getObjectByID(number, 0);
    if (stream.isStream()) StreamBytes(q, stream, budget);
  }
}

struct PageRef {
  QPDFObjectHandle page;
  QPDFObjectHandle resources;  // its own, else the nearest ancestor's
};

// The leaves of the page tree in order, the first `count` only; a node met again below itself
// is a loop. The walk is ours rather than qpdf's so that a tree listing one page a million
// times stops at the caps instead of being copied out whole.
class PageTree {
 public:
  PageTree(Budget& budget, size_t count) : budget_(budget), count_(count) {}

  std::vector<PageRef> Leaves(QPDFObjectHandle root) {
    Walk(root, QPDFObjectHandle::newNull(), 0);
    return std::move(leaves_);
  }

 private:
  static constexpr int kMaxDepth = 256;

  void Walk(QPDFObjectHandle node, QPDFObjectHandle resources, int depth) {
    if (leaves_.size() == count_) return;
    if (!node.isDictionary()) throw std::runtime_error("page tree: a node is not a dictionary");
    if (depth > kMaxDepth) {
      throw std::runtime_error(fmt::format("page tree: more than {} levels deep", kMaxDepth));
    }
    if (++visited_ > budget_.limits().pageTreeNodes) {
      budget_.Fail(
          fmt::format("page tree with more than {} nodes", budget_.limits().pageTreeNodes));
      throw Spent();
    }
    if (!budget_.Tick()) throw Spent();
    if (auto own = node.getKey("/Resources"); !own.isNull()) resources = own;
    auto kids = node.getKey("/Kids");
    if (!kids.isArray()) {
      leaves_.push_back({node, resources});
      return;
    }
    const bool indirect = node.isIndirect();
    if (indirect) {
      for (const auto& above : path_) {
        if (above == node.getObjGen()) throw std::runtime_error("page tree: loop in /Kids");
      }
      path_.push_back(node.getObjGen());
    }
    const int n = kids.getArrayNItems();
    for (int i = 0; i < n && leaves_.size() < count_; ++i) {
      Walk(kids.getArrayItem(i), resources, depth + 1);
    }
    if (indirect) path_.pop_back();
  }

  Budget& budget_;
  size_t count_;
  uint64_t visited_ = 0;
  std::vector<QPDFObjGen> path_;
  std::vector<PageRef> leaves_;
};

}  // namespace

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

errors::Result<Document> Document::Open(const std::string& path) { return Open(path, Limits()); }

errors::Result<Document> Document::Open(const std::string& path, const Limits& limits) {
  try {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = CheckRawBytes(*bytes); !ok) return std::unexpected(std::move(ok.error()));
    Budget budget(limits);
    try {
      CheckXrefStreams(*bytes, budget);
    } catch (const Spent&) {
      return std::unexpected(budget.status().error());
    } catch (const UncheckedFilter& e) {
      return errors::Fail(e.what());
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->bytes = std::move(*bytes);
    impl->qpdf.setSuppressWarnings(true);
    // Damaged cross-reference data is refused rather than reconstructed.
    impl->qpdf.setAttemptRecovery(false);
    impl->qpdf.processMemoryFile(path.c_str(), impl->bytes.data(), impl->bytes.size(), "");
    // A file whose owner password is empty opens with "" as owner; it still needs a password.
    if (impl->qpdf.isEncrypted() && !impl->qpdf.userPasswordMatched()) {
      return errors::Fail("encrypted PDF: invalid password");
    }
    return Document(std::move(impl));
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return errors::Fail("encrypted PDF: invalid password");
    return errors::Fail(Message(e, path));
  } catch (const std::exception& e) {
    return errors::Fail(Message(e, path));
  }
}

errors::Result<std::string> Document::PlainText() { return PlainText(Limits()); }

errors::Result<std::string> Document::PlainText(const Limits& limits) {
  QPDF& q = impl_->qpdf;
  const std::string& path = impl_->path;
  Budget budget(limits);
  auto failed = [&](const std::exception& e, std::string_view where) {
    if (!budget.ok()) return errors::Fail(budget.status().error().message());
    return errors::Fail(std::string(where) + Message(e, path));
  };
  std::vector<PageRef> pages;
  size_t count = 0;
  try {
    CheckObjectStreams(q, budget);
    auto tree = q.getRoot().getKey("/Pages");
    auto declared = tree.getKey("/Count");
    if (!declared.isInteger() || declared.getIntValue() < 0) {
      return errors::Fail("page tree: /Count is not a page count");
    }
    if (static_cast<unsigned long long>(declared.getIntValue()) > limits.pages) {
      return errors::Fail(fmt::format("pdf too large: {} pages, more than {}",
                                      declared.getIntValue(), limits.pages));
    }
    count = static_cast<size_t>(declared.getIntValue());
    pages = PageTree(budget, count).Leaves(tree);
  } catch (const std::exception& e) {
    return failed(e, "");
  }
  if (pages.size() < count) {
    return errors::Fail(
        fmt::format("page tree: /Count is {} but the tree holds {} pages", count, pages.size()));
  }
  DocumentFonts fonts(q, budget, path);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    const std::string where = fmt::format("page {}: ", i + 1);
    try {
      fonts.ListPageFonts(pages[i].resources);
      const std::string content = PageContent(q, pages[i].page, budget);
      if (auto ok = AppendPageText(content, fonts, text, budget); !ok) {
        if (!budget.ok()) return std::unexpected(budget.status().error());
        return errors::Fail(where + ok.error().message());
      }
      if (!budget.CheckTime()) return std::unexpected(budget.status().error());
    } catch (const std::exception& e) {
      return failed(e, where);
    }
  }
  return text;
}

}  // namespace pdftext
