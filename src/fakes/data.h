// The data the fakes serve: client accounts with their portal invoices, and the invoice
// records already stored in Salesforce. A built-in demo set and a generated one of any size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakes {

// How one invoice's import is made to fail, whatever the call number.
enum class InvoiceFault {
  kNone,
  kLinkRefused,    // the portal answers 500 to its link request
  kPdfMissing,     // the PDF host answers 404
  kNoTotals,       // the PDF holds no totals
  kRecordRefused,  // Salesforce refuses its Facture_Vadudo__c record
  kUploadRefused,  // Salesforce refuses the upload of its PDF
};

struct Invoice {
  std::string id;    // id_facture
  std::string num;   // num_facture
  std::string date;  // date_facture, as the portal writes it ("15/03/2024")
  std::string periode;
  bool hasDocument = true;
  std::int64_t htCents = 0;
  std::int64_t ttcCents = 0;  // as printed, which may disagree with HT × 1.2
  InvoiceFault fault = InvoiceFault::kNone;
};

struct Account {
  std::string id;  // Salesforce Account Id
  std::string name;
  std::string sageId;
  bool portalFails = false;  // the portal answers 500 for this client's invoice list
  std::vector<Invoice> invoices;
  std::string type = "Client";  // the Account Type; the job reads only clients
};

// One Facture_Vadudo__c record.
struct FactureRecord {
  std::string id;
  std::string name;
  std::string compte;
  std::string vadudoId;
  std::string date;
  double ht = 0;
  double ttc = 0;
  bool withFile = true;  // when stored before the run: a PDF is linked to it
};

struct DataSet {
  std::vector<Account> accounts;
  std::vector<FactureRecord> stored;  // already in Salesforce before the run
};

// A few clients with new, stored, document-less and failing invoices.
DataSet DemoData();
// `accounts` clients of `invoices` new invoices each, and `stored` records of other invoices.
DataSet ScaleData(int accounts, int invoices, int stored);

// The name the job gives an invoice's downloaded PDF: id and date, "/" made "_", ".pdf".
std::string PdfFileName(const Invoice& invoice);

}  // namespace fakes
