#include "fakes/data.h"

#include <fmt/format.h>

#include <cmath>

namespace fakes {
namespace {

std::int64_t WithTax(std::int64_t htCents) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(htCents) * 1.2));
}

Invoice NewInvoice(std::string id, std::string num, std::string date, std::int64_t htCents,
                   InvoiceFault fault = InvoiceFault::kNone) {
  Invoice invoice;
  invoice.id = std::move(id);
  invoice.num = std::move(num);
  invoice.date = std::move(date);
  invoice.periode = invoice.date.size() >= 10 ? invoice.date.substr(3) : invoice.date;
  invoice.htCents = htCents;
  invoice.ttcCents = WithTax(htCents);
  invoice.fault = fault;
  return invoice;
}

FactureRecord Stored(std::string id, std::string name, std::string compte, std::string vadudoId,
                     std::string date, std::int64_t htCents) {
  return {std::move(id),   std::move(name), std::move(compte),        std::move(vadudoId),
          std::move(date), htCents / 100.0, WithTax(htCents) / 100.0, true};
}

}  // namespace

std::string PdfFileName(const Invoice& invoice) {
  std::string name = invoice.id + "_" + invoice.date + ".pdf";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

DataSet DemoData() {
  DataSet data;
  Account martin{"001SBX000000000001", "Boulangerie Martin", "C001", false, {}};
  martin.invoices = {
      NewInvoice("F1001", "2024/0001", "15/03/2024", 102880),
      NewInvoice("F1002", "2024/0002", "15/02/2024", 98450),
      NewInvoice("F1003", "2024/0003", "15/03/2024", 1500),
  };
  martin.invoices[2].hasDocument = false;

  Account dupont{"001SBX000000000002", "Garage Dupont & Fils", "C 002", false, {}};
  dupont.invoices = {
      NewInvoice("F2001", "2024/0101", "31/03/2024", 25000),
      NewInvoice("F2002", "2024/0102", "31/03/2024", 7990, InvoiceFault::kPdfMissing),
  };

  Account pharmacie{"001SBX000000000003", "Pharmacie Centrale", "C003", false, {}};
  pharmacie.invoices = {
      NewInvoice("F3001", "2024/0201", "05/04/2024", 4590),
      NewInvoice("F3002", "2024/0202", "05/04/2024", 12000, InvoiceFault::kNoTotals),
  };
  data.accounts = {martin, dupont, pharmacie};
  data.stored = {
      Stored("a0BSBX000000000001", "FV-000001", martin.id, "F0901", "15/01/2024", 87000),
      Stored("a0BSBX000000000002", "FV-000002", dupont.id, "F0902", "31/01/2024", 24000),
      Stored("a0BSBX000000000003", "FV-000003", martin.id, "F1002", "15/02/2024", 98450),
  };
  return data;
}

DataSet ScaleData(int accounts, int invoices, int stored) {
  DataSet data;
  data.accounts.reserve(accounts);
  for (int a = 0; a < accounts; ++a) {
    Account account{fmt::format("001SBX{:012}", a + 1),
                    fmt::format("Client {:05}", a + 1),
                    fmt::format("S{:05}", a + 1),
                    false,
                    {}};
    for (int i = 0; i < invoices; ++i) {
      std::int64_t ht = 1000 + (static_cast<std::int64_t>(a) * 7919 + i * 104729) % 500000;
      account.invoices.push_back(NewInvoice(fmt::format("B{:05}-{:03}", a + 1, i + 1),
                                            fmt::format("2024/{:05}{:03}", a + 1, i + 1),
                                            fmt::format("{:02}/03/2024", i % 28 + 1), ht));
    }
    data.accounts.push_back(std::move(account));
  }
  data.stored.reserve(stored);
  for (int s = 0; s < stored; ++s) {
    data.stored.push_back(Stored(fmt::format("a0BSBX{:012}", s + 1), fmt::format("FV-{:06}", s + 1),
                                 fmt::format("001SBX{:012}", s % 1000 + 1),
                                 fmt::format("H{:07}", s + 1), "15/01/2023", 1000 + s % 90000));
  }
  return data;
}

}  // namespace fakes
