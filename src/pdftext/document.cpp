// The one adapter over qpdf: opening, the page tree, resources and stream bytes. Every qpdf
// exception stops here and becomes an error value; the text rules never see qpdf.
#include "pdftext/pdftext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pdftext/content.h"
#include "pdftext/decoder.h"

namespace pdftext {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  auto fail = [&](const char* what) {
    return errors::Fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

// The decoded bytes of a stream; a filter that cannot be undone or data that does not decode
// fails instead of giving partial text.
std::string StreamBytes(QPDF& q, QPDFObjectHandle stream) {
  const size_t warnings = q.numWarnings();
  auto data = stream.getStreamData(qpdf_dl_specialized);
  if (q.numWarnings() != warnings) throw q.getWarnings().back();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

FontDesc DescribeFont(QPDF& q, QPDFObjectHandle font) {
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
    auto to_unicode = font.getKey("/ToUnicode");
    if (to_unicode.isStream()) desc.to_unicode = StreamBytes(q, to_unicode);
  }
  return desc;
}

}  // namespace

struct Document::Impl {
  std::string bytes;  // qpdf reads the file from here
  QPDF qpdf;
};

namespace {

// The fonts named so far, by resource name: the first page that lists a name fixes its font.
class DocumentFonts : public FontResolver {
 public:
  explicit DocumentFonts(QPDF& q) : qpdf_(q) {}

  void ListPageFonts(QPDFObjectHandle resources) {
    if (!resources.isDictionary()) return;
    auto fonts = resources.getKeyIfDict("/Font");
    if (!fonts.isDictionary()) return;
    for (const auto& key : fonts.getKeys()) {
      fonts_.try_emplace(key.substr(1), Entry{fonts.getKey(key), std::nullopt});
    }
  }

  errors::Result<const Decoder*> Find(std::string_view name) override {
    auto it = fonts_.find(std::string(name));
    if (it == fonts_.end()) return nullptr;
    auto& entry = it->second;
    if (!entry.decoder) {
      try {
        entry.decoder = Decoder::ForFont(DescribeFont(qpdf_, entry.font));
      } catch (const std::exception& e) {
        return errors::Fail(e.what());
      }
    }
    return &*entry.decoder;
  }

 private:
  struct Entry {
    QPDFObjectHandle font;
    std::optional<Decoder> decoder;  // made when a Tf first selects it
  };
  QPDF& qpdf_;
  std::unordered_map<std::string, Entry> fonts_;
};

std::string PageContent(QPDF& q, QPDFObjectHandle page) {
  auto contents = page.getKey("/Contents");
  if (contents.isStream()) return StreamBytes(q, contents);
  if (contents.isNull()) return {};  // a page without content is empty
  if (!contents.isArray())
    throw std::runtime_error("page /Contents is neither a stream nor an array");
  // The streams of an array read as one, split at a white-space boundary.
  std::string joined;
  bool first = true;
  for (auto item : contents.aitems()) {
    if (!item.isStream()) throw std::runtime_error("page /Contents array holds a non-stream");
    if (!first) joined += '\n';
    joined += StreamBytes(q, item);
    first = false;
  }
  return joined;
}

}  // namespace

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

errors::Result<Document> Document::Open(const std::string& path) {
  try {
    auto bytes = ReadWholeFile(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = CheckRawBytes(*bytes); !ok) return std::unexpected(std::move(ok.error()));
    auto impl = std::make_unique<Impl>();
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
    return errors::Fail(e.what());
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
}

errors::Result<std::string> Document::PlainText() {
  QPDF& q = impl_->qpdf;
  size_t count = 0;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    auto declared = q.getRoot().getKey("/Pages").getKey("/Count");
    if (!declared.isInteger() || declared.getIntValue() < 0) {
      return errors::Fail("page tree: /Count is not a page count");
    }
    count = static_cast<size_t>(declared.getIntValue());
    pages = QPDFPageDocumentHelper(q).getAllPages();
  } catch (const std::exception& e) {
    return errors::Fail(e.what());
  }
  if (pages.size() < count) {
    return errors::Fail(
        fmt::format("page tree: /Count is {} but the tree holds {} pages", count, pages.size()));
  }
  DocumentFonts fonts(q);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    try {
      auto& page = pages[i];
      fonts.ListPageFonts(page.getAttribute("/Resources", false));
      const std::string content = PageContent(q, page.getObjectHandle());
      if (auto ok = AppendPageText(content, fonts, text); !ok) {
        return errors::Fail(fmt::format("page {}: {}", i + 1, ok.error().message()));
      }
    } catch (const std::exception& e) {
      return errors::Fail(fmt::format("page {}: {}", i + 1, e.what()));
    }
  }
  return text;
}

}  // namespace pdftext
