#include "fakes/salesforce.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {

Salesforce::Impl::Impl(SalesforceOptions o) : options(std::move(o)) {
  if (options.pageSize < 1) options.pageSize = 1;
  apiUsed = options.apiUsed;
  apiAllocation = options.apiAllocation;
  std::vector<MetadataFile> files = ShippedMetadata();
  if (!options.metadataDir.empty()) {
    auto read = ReadMetadataDir(options.metadataDir);
    if (!read) throw std::runtime_error(read.error());
    files = std::move(*read);
  }
  auto loaded = OrgSchema::Load(files, options.metadataChanges);
  if (!loaded) throw std::runtime_error("org metadata: " + loaded.error());
  schema = std::move(*loaded);
  if (SchemaObject* object = schema.MutableObject("Facture_Vadudo__c")) {
    for (SchemaField& f : object->fields) {
      // Without the guard, a plain text field.
      if (f.name == "Vadudo_Facture_Id__c" && !options.uniqueFactureId) {
        f.unique = f.externalId = false;
      }
    }
  }
}

Salesforce::Salesforce(SalesforceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->Routes();
}

Salesforce::~Salesforce() { Stop(); }

void Salesforce::Impl::Routes() {
  // Salesforce's REST answers come chunked.
  host.set_chunked_answers(true);
  // Any version: the answers' paths take the request's (see DataPathOf).
  const std::string data(kDataPattern);
  Route(
      "POST", R"(/services/Soap/u/[0-9.]+(/.*)?)",
      [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); },
      sfroute::kLogin);
  Route(
      "POST", "/services/oauth2/token",
      [this](const httplib::Request& req, httplib::Response& res) { Token(req, res); },
      sfroute::kToken);
  Route(
      "GET", data + "/query/?",
      [this](const httplib::Request& req, httplib::Response& res) {
        // The statement must arrive fully escaped as a query component.
        std::string_view target = req.target;
        std::string_view raw = target.substr(target.find('?') + 1);
        bool escaped = raw.starts_with("q=");
        for (unsigned char c : raw.substr(escaped ? 2 : 0)) {
          if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
                c == '%')) {
            escaped = false;
          }
        }
        std::string q = req.get_param_value("q");
        Rest(
            req, res,
            [this, escaped, q](const json&) {
              if (!escaped) return Error(400, "MALFORMED_QUERY", "unescaped query: " + q);
              return Query(q);
            },
            false);
      },
      sfroute::kQuery);
  using Req = const httplib::Request&;
  RestRoute("GET", data + "/query/(01g[A-Za-z0-9]+)-([0-9]+)", sfroute::kQueryMore,
            [this](Req req, const json&) {
              return QueryMore(req.matches[1], std::stoul(req.matches[2]));
            });
  RestRoute("POST", data + "/sobjects/Facture_Vadudo__c/?", sfroute::kCreate,
            [this](Req, const json& body) { return CreateFacture(body); });
  RestRoute("POST", data + "/sobjects/ContentVersion/?", sfroute::kUpload,
            [this](Req, const json& body) { return CreateVersion(body); });
  RestRoute("POST", data + "/sobjects/ContentDocumentLink/?", sfroute::kLink,
            [this](Req, const json& body) { return CreateLink(body); });
  // Before the read, whose pattern would take "describe" for a record id.
  RestRoute("GET", data + "/sobjects/([A-Za-z_]+)/describe/?", sfroute::kDescribe,
            [this](Req req, const json&) { return Describe(req.matches[1]); });
  RestRoute("GET", data + "/sobjects/([A-Za-z_]+)/([A-Za-z0-9]+)", sfroute::kRead,
            [this](Req req, const json&) {
              return Read(req.matches[1], req.matches[2], req.get_param_value("fields"));
            });
  RestRoute(
      "PATCH", data + "/sobjects/([A-Za-z_]+)/([A-Za-z0-9]+)", sfroute::kPatch,
      [this](Req req, const json& body) { return Patch(req.matches[1], req.matches[2], body); });
  Route(
      "POST", data + "/composite/?",
      [this](const httplib::Request& req, httplib::Response& res) { Composite(req, res); },
      sfroute::kComposite);
  host.Otherwise([this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      unexpected.push_back(req.method + " " + req.target);
      res.set_header("Date", HttpDate(Now()));
    }
    wire::SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  });
}

void Salesforce::Impl::Route(std::string method, const std::string& pattern, Host::Handler handler,
                             const char* name) {
  host.Route(
      std::move(method), pattern,
      [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (!AnswerCanned(req, res)) handler(req, res);
        // Every answer of Salesforce carries the time by its own clock.
        if (!res.has_header("Date")) {
          std::lock_guard lock(mutex);
          res.set_header("Date", HttpDate(Now()));
        }
      },
      name);
}

bool Salesforce::Impl::AnswerCanned(const httplib::Request& req, httplib::Response& res) {
  for (const Canned& c : canned) {
    if (c.method != req.method) continue;
    httplib::Request copy = req;
    if (std::regex_match(copy.path, copy.matches, c.pattern)) {
      c.handler(copy, res);
      return true;
    }
  }
  return false;
}

std::string Salesforce::Impl::IssueSession(std::string_view kind) {
  std::lock_guard lock(mutex);
  ++sessionCounter;
  std::string session = options.sessionPrefix.empty()
                            ? fmt::format("{}!SBX.{}.{:06}", kOrgId, kind, sessionCounter)
                            : options.sessionPrefix + std::to_string(sessionCounter);
  tokens.insert(session);
  sessions.push_back(session);
  return session;
}

void Salesforce::AddAccount(const Account& account) {
  std::lock_guard lock(impl_->mutex);
  Account a = account;
  a.invoices.clear();
  impl_->accountIndex[a.id] = impl_->accounts.size();
  impl_->accounts.push_back(std::move(a));
}

std::string Salesforce::AddRecord(FactureRecord record, std::chrono::system_clock::duration age) {
  std::lock_guard lock(impl_->mutex);
  if (record.id.empty()) record.id = impl_->NewId("a0B");
  if (record.name.empty()) record.name = fmt::format("FV-{:06}", impl_->records.size() + 1);
  impl_->createdDates[record.id] = SalesforceDateTime(impl_->Now() - age);
  if (record.withFile) {
    UploadedFile file;
    file.id = impl_->NewId("068");
    file.documentId = impl_->NewId("069");
    file.title = "Facture " + record.vadudoId;
    file.pathOnClient = record.vadudoId + ".pdf";
    file.ownerId = std::string(kUserId);
    file.bytes = "%PDF-1.4\n%stored before the run\n";
    file.createdDate = impl_->createdDates[record.id];
    DocumentLink link{impl_->NewId("06A"), file.documentId, record.id, "V", "AllUsers"};
    impl_->createdDates[link.id] = impl_->createdDates[record.id];
    impl_->PushLink(std::move(link));
    impl_->PushFile(std::move(file));
  }
  impl_->PushRecord(record);
  return record.id;
}

void Salesforce::RefuseRecord(const std::string& vadudoId, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuseRecord[vadudoId] = std::move(body);
}

void Salesforce::RefuseUpload(const std::string& pathOnClient, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuseUpload[pathOnClient] = std::move(body);
}

void Salesforce::Start() { impl_->host.Start(); }
void Salesforce::Stop() { impl_->host.Stop(); }
std::string Salesforce::BaseUrl() const { return impl_->host.BaseUrl(); }
std::string Salesforce::UserId() const { return std::string(kUserId); }
const SalesforceOptions& Salesforce::options() const { return impl_->options; }
Host& Salesforce::host() { return impl_->host; }
const Host& Salesforce::host() const { return impl_->host; }

void Salesforce::Fail(const std::string& route, int call, Fault fault) {
  impl_->host.Fail(route, call, std::move(fault));
}

void Salesforce::Script(const std::string& route, std::vector<Fault> answers) {
  impl_->host.Script(route, std::move(answers));
}

void Salesforce::Answer(std::string method, const std::string& pattern, Host::Handler handler) {
  impl_->canned.push_back({method, std::regex(pattern), handler});
  impl_->host.Route(std::move(method), pattern, std::move(handler));
}

void Salesforce::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

void Salesforce::ShiftClock(std::chrono::system_clock::duration offset) {
  SetClock([offset] { return std::chrono::system_clock::now() + offset; });
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(t - days));
  const unsigned weekday = std::chrono::weekday(days).c_encoding();
  return fmt::format(
      "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string SalesforceDateTime(std::chrono::system_clock::time_point t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::milliseconds>(t - days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+0000",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

void Salesforce::ExpireSessions() {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.clear();
}

void Salesforce::SetAPIUsage(std::int64_t used, std::int64_t allocation) {
  std::lock_guard lock(impl_->mutex);
  impl_->apiUsed = used;
  impl_->apiAllocation = allocation;
}

std::int64_t Salesforce::APIUsed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->apiUsed;
}

std::vector<FactureRecord> Salesforce::Records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<FactureRecord> Salesforce::RecordsFor(const std::string& vadudoId) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FactureRecord> out;
  for (const FactureRecord& r : impl_->records) {
    if (r.vadudoId == vadudoId) out.push_back(r);
  }
  return out;
}

std::vector<UploadedFile> Salesforce::Files() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files;
}

std::vector<DocumentLink> Salesforce::Links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links;
}

std::vector<std::string> Salesforce::LinkedDocuments(const std::string& record_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const DocumentLink& l : impl_->links) {
    if (l.linkedEntityId == record_id) out.push_back(l.documentId);
  }
  return out;
}

std::vector<FactureRecord> Salesforce::Created() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->created;
}

std::vector<std::string> Salesforce::Logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}

std::vector<std::string> Salesforce::Sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

std::vector<std::string> Salesforce::Unexpected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unexpected;
}

std::vector<std::string> Salesforce::RestCalls() const {
  std::vector<std::string> out;
  for (const Recorded& r : impl_->host.Requests()) {
    if (r.path.starts_with("/services/data")) out.push_back(r.method + " " + r.target);
  }
  return out;
}

}  // namespace fakes
